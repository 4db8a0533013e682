"""What the pytest folders that use this library share: a private desktop session per test that
keeps the screen and logs of a failing test, and fails a test in whose session a sanitizer
reported anything."""

import glob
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


# The first line of a report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer.
_SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: \w+Sanitizer|: runtime error: |"
                               r"^SUMMARY: \w+Sanitizer", re.MULTILINE)


def sanitizer_reports(logs):
    """The standard error logs under `logs` that hold a sanitizer report, with the report's first
    line. The application and the programs it starts write their standard error there."""
    found = []
    for path in sorted(glob.glob(os.path.join(logs, "*.stderr"))):
        with open(path, errors="replace") as f:
            match = _SANITIZER_REPORT.search(f.read())
        if match:
            found.append(f"{os.path.basename(path)}: {match.group(0)}")
    return found


# How much of each process's standard error a failed test prints.
_TAIL_LINES = 30


def describe_processes(session):
    """What became of each process the session started, and the end of what it wrote on its
    standard error: printed for a failed test, so a run's output tells what went wrong without
    its artifacts."""
    lines = []
    for name, proc in session.processes():
        status = proc.poll()
        state = "running" if status is None else f"ended with {status}"
        lines.append(f"--- {name} (pid {proc.pid}): {state}")
        try:
            with open(proc.log_prefix + ".stderr", errors="replace") as f:
                tail = f.read().splitlines()[-_TAIL_LINES:]
        except OSError:
            tail = []
        lines.extend("    " + line for line in tail)
    return "\n".join(lines)


def desktop_session(request, build_dir, artifacts, extras=()):
    """Yields a started Session and stops it (with every process it started) afterwards. For a
    failed test the screen, the session logs and the files `extras` (relative to the session
    folder) are kept under <build_dir>/<artifacts>/<test>/. A sanitizer report in any process's
    standard error fails the test."""
    s = Session().start()
    yield s
    failed = any(getattr(getattr(request.node, "rep_" + w, None), "failed", False)
                 for w in ("setup", "call"))
    reports = sanitizer_reports(s.logs)
    if failed:
        print("processes of the failed test's session:\n" + describe_processes(s))
    if failed or reports:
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
    if reports:
        pytest.fail("sanitizer reports: " + "; ".join(reports), pytrace=False)
