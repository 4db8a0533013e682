"""Fixtures of the installation tests: the build folder, an installed prefix, a desktop session.

The build folder comes from ORVELLE_BUILD_DIR (set by CTest). On a failing test the screen and
the session logs are kept under <build>/install-artifacts/<test>/.
"""

import os
import re
import shutil
import subprocess
import tempfile

import pytest

from harness import Session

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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)


@pytest.fixture
def session(request, build_dir):
    """A started private desktop session, stopped (with every process it started) afterwards."""
    s = Session().start()
    yield s
    failed = any(getattr(getattr(request.node, "rep_" + w, None), "failed", False)
                 for w in ("setup", "call"))
    if failed:
        name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.nodeid)
        dest = os.path.join(build_dir, "install-artifacts", name)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest, exist_ok=True)
        try:
            s.screenshot(os.path.join(dest, "screen.png"))
        except Exception:  # noqa: BLE001 - the display may be what failed
            pass
        shutil.copytree(s.logs, os.path.join(dest, "logs"), dirs_exist_ok=True)
    s.stop()
