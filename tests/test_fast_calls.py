"""The per-point calls that bypass pybind11's dispatch (LasZipDll.read_point,
the getters of LasZipPoint.X, Y and Z) keep its refusals: a wrong self, and
an instance whose __init__ never ran, raise instead of reaching memory that
holds no object. Each case runs in a child process, so that a crash fails
one case instead of the run."""

import pytest
from childrun import outcome, run_child

import vantorix

CASES = {
    "read_point-wrong-self": (
        lambda: vantorix.LasZipDll.read_point(object()),
        ["TypeError", None],
    ),
    "read_point-uninitialised": (
        lambda: vantorix.LasZipDll.read_point(vantorix.LasZipDll.__new__(vantorix.LasZipDll)),
        ["ValueError", "vantorix.LasZipDll object is not initialised"],
    ),
    "X-getter-wrong-self": (
        lambda: vantorix.LasZipPoint.X.fget(vantorix.LasZipDll()),
        ["TypeError", None],
    ),
    "Z-getter-uninitialised": (
        lambda: vantorix.LasZipPoint.Z.fget(vantorix.LasZipPoint.__new__(vantorix.LasZipPoint)),
        ["ValueError", "vantorix.LasZipPoint object is not initialised"],
    ),
}


def fast_call(name):
    result = outcome(CASES[name][0])
    return result if result[0] != "ok" else ["ok", repr(result[1])]


@pytest.mark.parametrize("name", list(CASES))
def test_fast_calls_refuse_what_pybind11_refused(name):
    result = run_child(fast_call, name)
    error, text = CASES[name][1]
    assert result[0] == error, result
    assert text is None or result[1].startswith(text), result


def test_coordinates_read_what_was_set_on_own_and_handle_points():
    for point in (vantorix.LasZipPoint(), vantorix.LasZipDll().point):
        point.X, point.Y, point.Z = -(2**31), 2**31 - 1, 12345
        assert (point.X, point.Y, point.Z) == (-(2**31), 2**31 - 1, 12345)
        with pytest.raises(TypeError):
            point.Y = 2**31
        assert point.Y == 2**31 - 1
