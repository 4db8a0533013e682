"""The test library itself: the pieces later tests rely on without seeing them."""

import os

from harness import App, Session, procs, services, toolkit, wait_until
from harness.pytest_support import sanitizer_reports


def test_default_browser_records_what_the_desktop_opens(session):
    # GIO's own launcher, as the application's "open in the default browser" uses it.
    session.run(["gio", "open", "https://example.org/docs?a=1#part"])
    wait_until(lambda: session.browser_opened() == ["https://example.org/docs?a=1#part"])


def test_teardown_leaves_no_process_and_no_folder():
    s = Session().start()
    # A daemonised grandchild (new session, parent gone) and the accessibility bus it activates.
    s.spawn(["/bin/sh", "-c", "setsid sleep 300 & exit 0"])
    s.a11y.windows(os.getpid())
    wait_until(lambda: len(s.session_pids()) >= 5)
    root = s.root
    s.stop()
    assert s.session_pids() == [] and not os.path.exists(root)
    assert [p for p in procs.descendants() if procs.alive(p)] == []


def test_a_sanitizer_report_in_a_session_is_found(session):
    # Reports as AddressSanitizer and UndefinedBehaviorSanitizer write them; the fixture fails
    # the test on any of them.
    clean = session.spawn(["/bin/sh", "-c", "echo 'runtime is fine: no error' >&2"], name="clean")
    clean.wait(timeout=10)
    assert sanitizer_reports(session.logs) == []
    logs = []
    for line in ["==4242==ERROR: AddressSanitizer: stack-use-after-return on address 0x7f",
                 "gtk/main.cpp:12:3: runtime error: member call on null pointer"]:
        p = session.spawn(["/bin/sh", "-c", f"echo '{line}' >&2"], name="reporting")
        p.wait(timeout=10)
        logs.append(p.log_prefix + ".stderr")
    found = sanitizer_reports(session.logs)
    assert [f.split(":", 1)[0] for f in found] == [os.path.basename(p) for p in logs], found
    # Leave no report behind for the fixture.
    for path in logs:
        os.unlink(path)


def mapped_gtk(pid):
    """The GTK library files process `pid` has mapped."""
    with open(f"/proc/{pid}/maps") as f:
        paths = {line.split(None, 5)[-1].strip() for line in f if "/libgtk-" in line}
    return {os.path.realpath(p) for p in paths}


def test_toolkit_is_the_gtk_the_running_application_maps(session, tree):
    kit = toolkit(tree)
    tree.install_service(services.recording())
    app = App.launch(session, tree)
    app.window()
    # The library's version was read from the very file the application runs with.
    found = mapped_gtk(app.pid)
    assert [os.path.basename(p).startswith(kit.library) for p in found] == [True], found
    assert found == mapped_gtk(os.getpid())
