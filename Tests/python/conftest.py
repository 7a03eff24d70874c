"""Shared fixtures: the C library and orvolimit of a CMake build, to compare the package against.

ORVO_C_LIBRARY and ORVO_ORVOLIMIT name them; by default they come from build/release. Without them the tests
that need them are skipped, unless ORVO_REQUIRE_PYTHON_TOOLS=1 (the suite sets it), which makes that an error.
"""

import os
import pathlib

import pytest

from support import CLibrary

ROOT = pathlib.Path(__file__).resolve().parents[2]
REQUIRE = os.environ.get("ORVO_REQUIRE_PYTHON_TOOLS") == "1"


def _tool(variable, default):
    path = pathlib.Path(os.environ.get(variable, ROOT / default))
    if not path.exists():
        if REQUIRE:
            pytest.fail(f"{path} is missing ({variable}); build the release preset first")
        pytest.skip(f"{path} is missing ({variable})")
    return path



@pytest.fixture(scope="session")
def clib():
    return CLibrary(_tool("ORVO_C_LIBRARY", "build/release/Source/APO/OrvoLimiter/libOrvoLimiter.so"))


@pytest.fixture(scope="session")
def orvolimit():
    return _tool("ORVO_ORVOLIMIT", "build/release/Source/Host/orvolimit")
