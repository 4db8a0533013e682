"""Quitting: every way the application ends stops its kit service, and nothing waits for it."""

import signal

import pytest

from harness import App, services, wait_until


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


def test_service_ignoring_sigterm_does_not_delay_quit(session, tree):
    record = tree.install_service(services.ignore_sigterm())
    app = App.launch(session, tree)
    app.window()
    record.wait_report()

    app.quit_with_ctrl_q()
    assert app.wait_exit(timeout=5) == 0
    record.wait_for("sigterm")
    # Not waited for: it is still running after the application has gone.
    assert record.running()


def test_service_ends_when_the_application_is_killed(session, tree):
    record = tree.install_service(services.recording())
    app = App.launch(session, tree)
    app.window()
    record.wait_report()

    app.kill(signal.SIGKILL)
    assert app.wait_exit() == -signal.SIGKILL
    record.wait_for("sigterm")
    wait_until(lambda: not record.running(), message="the service outlived the application")
