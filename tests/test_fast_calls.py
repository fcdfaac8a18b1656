"""The per-point calls that bypass pybind11's dispatch (LasZipDll.read_point,
the getters of LasZipPoint.X, Y and Z) keep its refusals: a wrong self, and
an instance whose __init__ never ran, raise instead of reaching memory that
holds no object. Each case runs in a child process, so that a crash fails
one case instead of the run."""

import subprocess
import sys
import textwrap

import pytest

CASES = {
    "read_point-wrong-self": ("vantorix.LasZipDll.read_point(object())", "TypeError"),
    "read_point-uninitialised": (
        "vantorix.LasZipDll.read_point(vantorix.LasZipDll.__new__(vantorix.LasZipDll))",
        "ValueError: vantorix.LasZipDll object is not initialised",
    ),
    "X-getter-wrong-self": ("vantorix.LasZipPoint.X.fget(vantorix.LasZipDll())", "TypeError"),
    "Z-getter-uninitialised": (
        "vantorix.LasZipPoint.Z.fget(vantorix.LasZipPoint.__new__(vantorix.LasZipPoint))",
        "ValueError: vantorix.LasZipPoint object is not initialised",
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_fast_calls_refuse_what_pybind11_refused(name):
    call, expected = CASES[name]
    code = textwrap.dedent(f"""
        import vantorix
        try:
            {call}
        except Exception as error:
            print(f"{{type(error).__name__}}: {{error}}")
    """)
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(expected), result.stdout


def test_coordinates_read_what_was_set_on_own_and_handle_points():
    import vantorix

    for point in (vantorix.LasZipPoint(), vantorix.LasZipDll().point):
        point.X, point.Y, point.Z = -(2**31), 2**31 - 1, 12345
        assert (point.X, point.Y, point.Z) == (-(2**31), 2**31 - 1, 12345)
        with pytest.raises(TypeError):
            point.Y = 2**31
        assert point.Y == 2**31 - 1
