"""The test library itself: the pieces later tests rely on without seeing them."""

import os

from harness import Session, procs, wait_until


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
