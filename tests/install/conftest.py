"""Fixtures of the installation tests: the build folder, an installed prefix, a desktop session.

The build folder comes from ORVELLE_BUILD_DIR (set by CTest). On a failing test the screen and
the session logs are kept under <build>/install-artifacts/<test>/.
"""

import os
import shutil
import subprocess
import tempfile

import pytest

from harness.pytest_support import desktop_session, pytest_runtest_makereport  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))


def _env(name, default=None):
    value = os.environ.get(name, default)
    if value is None:
        pytest.fail(f"{name} is not set: run the tests through CTest")
    return value


@pytest.fixture(scope="session")
def build_dir():
    path = os.path.abspath(_env("ORVELLE_BUILD_DIR", os.path.join(HERE, "..", "..", "build")))
    if not os.path.exists(os.path.join(path, "bin", "orvelle")):
        pytest.fail(f"no application in {path}: build it first")
    return path


@pytest.fixture(scope="session")
def source_dir():
    return os.path.abspath(_env("ORVELLE_SOURCE_DIR", os.path.join(HERE, "..", "..")))


@pytest.fixture(scope="session")
def app_id():
    return _env("ORVELLE_APP_ID")


@pytest.fixture(scope="session")
def version():
    return _env("ORVELLE_VERSION")


@pytest.fixture(scope="session")
def installed(build_dir):
    """A fresh `cmake --install` of the build folder into a temporary prefix."""
    prefix = tempfile.mkdtemp(prefix="orvelle-install-")
    subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True,
                   capture_output=True, text=True, timeout=120)
    yield prefix
    shutil.rmtree(prefix, ignore_errors=True)


@pytest.fixture
def session(request, build_dir):
    """A started private desktop session, stopped (with every process it started) afterwards."""
    yield from desktop_session(request, build_dir, "install-artifacts", extras=())
