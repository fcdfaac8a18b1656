import faulthandler
import pathlib

import pytest

faulthandler.enable()

# Real files written by other software live beside the clone, never in it.
DATA_DIR = pathlib.Path(__file__).resolve().parents[1].parent / "shared" / "data"

LAS_FILES = [
    "simple.las",
    "simple1_3.las",
    "test1_4.las",
    "simple1_4.las",
    "1_4_w_evlr.las",
    "extrabytes.las",
]
LAZ_FILES = [
    "simple.laz",
    "autzen_trim.laz",
    "1_4_w_evlr.laz",
    "extra.laz",
    "append-bug.laz",
    "fullwave.laz",
]
# LAZ files whose points are also stored uncompressed by the same software.
TWINS = {"simple.laz": "simple.las", "1_4_w_evlr.laz": "1_4_w_evlr.las", "extra.laz": "extrabytes.las"}


def data_path(name):
    path = DATA_DIR / name
    if not path.is_file():
        pytest.skip(f"real data not available: {path} is absent (it sits beside a CI clone only)")
    return path


@pytest.fixture(params=LAS_FILES + LAZ_FILES)
def data_file(request):
    return data_path(request.param)


@pytest.fixture(params=LAZ_FILES)
def laz_file(request):
    return data_path(request.param)
