"""Fixtures of the end-to-end tests: a private desktop session per test and the application tree.

The build folder is taken from ORVELLE_BUILD_DIR (set by CTest). On a failing test the screen,
the application's output and the session logs are kept under <build>/e2e-artifacts/<test>/.
"""

import os
import re
import shutil

import pytest

from harness import AppTree, Session

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def build_dir():
    """The build folder holding bin/orvelle and libexec/orvelle."""
    path = os.environ.get("ORVELLE_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
    path = os.path.abspath(path)
    if not os.path.exists(os.path.join(path, "bin", "orvelle")):
        pytest.fail(f"no application in {path}: build it first (ORVELLE_BUILD_DIR)")
    return path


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
        dest = os.path.join(build_dir, "e2e-artifacts", name)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest, exist_ok=True)
        try:
            s.screenshot(os.path.join(dest, "screen.png"))
        except Exception:  # noqa: BLE001 - the display may be what failed
            pass
        shutil.copytree(s.logs, os.path.join(dest, "logs"), dirs_exist_ok=True)
        for extra in ("tree/service-record.jsonl", "browser-opened.txt"):
            if os.path.exists(os.path.join(s.root, extra)):
                shutil.copy(os.path.join(s.root, extra), dest)
    s.stop()


@pytest.fixture
def tree(session, build_dir):
    """A private copy of the application's tree inside the session folder, ready to be changed."""
    return AppTree.copy_of(build_dir, os.path.join(session.root, "tree"))
