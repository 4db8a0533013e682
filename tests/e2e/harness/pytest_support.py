"""What the pytest folders that use this library share: a private desktop session per test that
keeps the screen and logs of a failing test."""

import os
import re
import shutil

import pytest

from .session import Session


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """Remembers each phase's report on the test item, so fixtures can tell a failed test."""
    outcome = yield
    report = outcome.get_result()
    setattr(item, "rep_" + report.when, report)


def desktop_session(request, build_dir, artifacts, extras=()):
    """Yields a started Session and stops it (with every process it started) afterwards. For a
    failed test the screen, the session logs and the files `extras` (relative to the session
    folder) are kept under <build_dir>/<artifacts>/<test>/."""
    s = Session().start()
    yield s
    failed = any(getattr(getattr(request.node, "rep_" + w, None), "failed", False)
                 for w in ("setup", "call"))
    if failed:
        name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.nodeid)
        dest = os.path.join(build_dir, artifacts, name)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest, exist_ok=True)
        try:
            s.screenshot(os.path.join(dest, "screen.png"))
        except Exception:  # noqa: BLE001 - the display may be what failed
            pass
        shutil.copytree(s.logs, os.path.join(dest, "logs"), dirs_exist_ok=True)
        for extra in extras:
            if os.path.exists(os.path.join(s.root, extra)):
                shutil.copy(os.path.join(s.root, extra), dest)
    s.stop()
