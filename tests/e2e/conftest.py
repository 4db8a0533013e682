"""Fixtures of the end-to-end tests: a private desktop session per test and the application tree.

The build folder is taken from ORVELLE_BUILD_DIR (set by CTest). On a failing test the screen,
the application's output and the session logs are kept under <build>/e2e-artifacts/<test>/.
"""

import os

import pytest

from harness import AppTree
from harness.pytest_support import desktop_session, pytest_runtest_makereport  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def build_dir():
    """The build folder holding bin/orvelle and libexec/orvelle."""
    path = os.environ.get("ORVELLE_BUILD_DIR") or os.path.join(HERE, "..", "..", "build")
    path = os.path.abspath(path)
    if not os.path.exists(os.path.join(path, "bin", "orvelle")):
        pytest.fail(f"no application in {path}: build it first (ORVELLE_BUILD_DIR)")
    return path


@pytest.fixture
def session(request, build_dir):
    """A started private desktop session, stopped (with every process it started) afterwards."""
    yield from desktop_session(request, build_dir, "e2e-artifacts", extras=("tree/service-record.jsonl", "browser-opened.txt"))


@pytest.fixture
def tree(session, build_dir):
    """A private copy of the application's tree inside the session folder, ready to be changed."""
    return AppTree.copy_of(build_dir, os.path.join(session.root, "tree"))
