"""Quitting: every way the application ends stops its kit service and whatever it started; a
service that ignores SIGTERM costs at most a grace period after the window has gone (the ways of
ending it, with a service that is hard to end, are in test_quit_signals.py)."""

import os
import signal

import pytest

from harness import App, services, stays_false, wait_until
from harness.services import page
from harness.webpage import dialogs

# How long the application waits, after the window has gone, for the service to end on SIGTERM
# before it kills the service's process group.
GRACE = 2
QUIT_RUNS = 40
# How long the application is watched for an end that must not come.
QUIET_PERIOD = 1.0


@pytest.mark.parametrize("how", ["ctrl+q", "close-window"])
def test_quit_terminates_the_service_without_alert(session, tree, how):
    record = tree.install_service(services.recording(probe_window=True))
    app = App.launch(session, tree)
    app.window()
    record.wait_report()
    # The window was on screen before the service was started.
    assert record.wait_for("window-probe")["visible"] is True

    if how == "ctrl+q":
        app.quit_with_ctrl_q()
    else:
        app.close_window()
    # The application ends by itself: no alert waits for the user.
    assert app.wait_exit() == 0
    record.wait_for("sigterm")
    wait_until(lambda: not record.running())
    assert len(record.starts()) == 1


@pytest.mark.parametrize("child", ["default", "ignore_sigterm"])
def test_service_and_the_child_it_keeps_end_with_quit(session, tree, child):
    record = tree.install_service(services.forking(child=child))
    app = App.launch(session, tree)
    app.window()
    record.wait_report()
    record.wait_for("child-start")

    app.quit_with_ctrl_q()
    assert app.wait_exit(timeout=GRACE + 10) == 0
    record.wait_for("child-sigterm")
    wait_until(lambda: not record.running() and not record.child_running(),
               message=lambda: f"left behind; record: {record.events()}")


def test_child_left_by_a_service_that_exited_ends_with_quit(session, tree):
    # The service forks, announces and exits: its child, ignoring SIGTERM, keeps its group alive.
    record = tree.install_service(services.forking(child="ignore_sigterm", then="exit"))
    app = App.launch(session, tree)
    app.window()
    record.wait_for("child-start")
    alert = app.wait_alert()
    assert alert.secondary == "The local service stopped. Reopen Orvelle to reconnect."

    alert.dismiss()
    assert app.wait_exit(timeout=GRACE + 10) == 0
    record.wait_for("child-sigterm")
    wait_until(lambda: not record.child_running(), message="the child outlived the application")


def test_quit_while_the_service_announces_on_its_way_out(session, tree):
    # The service's only write comes 12 ms after SIGTERM, when the application is already ending:
    # its reader must not reach into an application that has gone. Enough quits in a row to see
    # a fault that shows in a few per cent of them.
    for run in range(QUIT_RUNS):
        record = tree.install_service(services.announce_on_sigterm(),
                                      record_path=os.path.join(tree.root, f"record-{run}.jsonl"))
        app = App.launch(session, tree, name=f"orvelle-{run}")
        app.window()
        record.wait_for("start")
        app.quit_with_ctrl_q()
        assert app.wait_exit() == 0, f"run {run}: {app.stderr()[-2000:]}"
        record.wait_for("sigterm")


def test_service_ends_when_the_application_is_killed(session, tree):
    record = tree.install_service(services.recording())
    app = App.launch(session, tree)
    app.window()
    record.wait_report()

    app.kill(signal.SIGKILL)
    assert app.wait_exit() == -signal.SIGKILL
    record.wait_for("sigterm")
    wait_until(lambda: not record.running(), message="the service outlived the application")


# A workbench page whose file input has the focus: Space opens the upload chooser.
CHOOSER_PAGE = page("<input id=file type=file>",
                    "document.getElementById('file').focus(); report({ready: true});")


# The choosers hold the main window only: the application's Quit key works in them, and the
# page's request is answered (with no file) on the way out.
@pytest.mark.parametrize("opens", [
    pytest.param("ctrl+i", id="pairing-chooser"),
    pytest.param("space", id="upload-chooser"),
])
def test_ctrl_q_quits_with_a_chooser_up(session, tree, opens):
    record = tree.install_service(services.recording(pages={"/": CHOOSER_PAGE}))
    app = App.launch(session, tree)
    window = app.window()
    record.wait_report(lambda b: b.get("ready"))

    session.x.key(opens, window)
    chooser, = wait_until(lambda: dialogs(app, window), message="no chooser opened")
    session.x.key("ctrl+q", chooser)
    assert app.wait_exit() == 0
    record.wait_for("sigterm")


def test_ctrl_q_does_nothing_while_the_service_stopped_alert_is_up(session, tree):
    tree.install_service(services.crash_at_once())
    app = App.launch(session, tree)
    window = app.window()
    app.wait_alert()
    alert, = wait_until(lambda: dialogs(app, window), message="the alert has no window")

    # The alert holds the whole application: only its answer ends it.
    session.x.key("ctrl+q", alert)
    assert stays_false(lambda: not app.running() or dialogs(app, window) != [alert], QUIET_PERIOD)
    session.x.key("Return", alert)
    assert app.wait_exit() == 0
