"""However the application is ended, nothing of its kit service outlives it, even a service that
ignores SIGTERM and keeps a child that ignores it too, which keeps a grandchild that has left
the service's process group and session: all three get SIGTERM, and what is left of them is
killed once the grace is over. The same kind of request repeated during the grace (Ctrl+C twice,
a session that asks again) does not cut the quit short."""

import signal
import time

import pytest

from harness import App, procs, services, stays_false, wait_until

# How long the service and what it started have after SIGTERM before they are killed.
GRACE = 2
# What a test allows beyond the grace for the end to be seen, on a loaded machine or in a
# sanitizer build.
MARGIN = 5

# (how the application is ended, what is sent again during the grace): each way of quitting
# alone, and followed by a second SIGTERM or SIGINT (a repeated Ctrl+C after SIGINT; a session
# repeating itself after SIGTERM; one of each after Ctrl+Q and SIGHUP); and the application
# killed outright, when the service guard alone is left to end the service.
CASES = [
    ("ctrl+q", None), ("ctrl+q", "SIGINT"),
    ("SIGTERM", None), ("SIGTERM", "SIGTERM"),
    ("SIGINT", None), ("SIGINT", "SIGINT"),
    ("SIGHUP", None), ("SIGHUP", "SIGTERM"),
    ("SIGKILL", None),
]


@pytest.mark.parametrize("how,again", CASES,
                         ids=[how + (f"-then-{again}" if again else "") for how, again in CASES])
def test_nothing_of_the_service_outlives_the_application(session, tree, how, again):
    record = tree.install_service(services.hard_to_end())
    app = App.launch(session, tree)
    app.window()
    record.wait_report()
    record.wait_for("child-start")
    record.wait_for("grandchild-start")
    processes = record.processes()
    assert len(processes) == 3

    def left():
        return [pid for pid in processes if procs.alive(pid)]

    asked = time.monotonic()
    if how == "ctrl+q":
        app.quit_with_ctrl_q()
    else:
        app.kill(getattr(signal, how))
    sigterm = record.wait_for("sigterm", timeout=MARGIN)
    if how != "SIGKILL":
        # The window goes at once; only then does the service cost its grace.
        wait_until(lambda: not app.x_windows(), message="the window stayed after quitting")
    if again:
        assert time.time() - sigterm["time"] < GRACE, "too late to be during the grace"
        app.kill(getattr(signal, again))

    if how == "SIGKILL":
        assert app.wait_exit() == -signal.SIGKILL
    else:
        assert app.wait_exit(timeout=GRACE + MARGIN) == 0, app.stderr()[-2000:]
        # The application ends only once the service guard has ended everything.
        assert left() == [], record.events()
    wait_until(lambda: not left(), timeout=GRACE + MARGIN,
               message=lambda: f"left behind: {left()}; record: {record.events()}")
    # Killed after the grace, and not long after it.
    assert GRACE <= time.monotonic() - asked <= GRACE + MARGIN
    for kind in ("child-sigterm", "grandchild-sigterm"):
        record.wait_for(kind, timeout=0)


def test_sighup_ignored_from_the_start_stays_ignored(session, tree):
    # nohup starts the application with SIGHUP ignored, so that it outlives its terminal.
    record = tree.install_service(services.recording())
    app = App.launch(session, tree, wrapper=("nohup",))
    app.window()
    record.wait_report()

    app.kill(signal.SIGHUP)
    assert stays_false(lambda: not app.running() or record.got_sigterm(), 2)
    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0
    record.wait_for("sigterm")
