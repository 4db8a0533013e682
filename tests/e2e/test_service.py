"""The application supervises its local kit service: start, announcement, unexpected end, quit.

Every test runs the real application in its own desktop session with a real child process in
place of the kit service, and watches from outside: windows and alerts through the display and
accessibility, the service through what it records.
"""

import os
import urllib.request

import pytest

from harness import App, procs, services, stays_false, wait_until
from harness.services import page

ALERT_MESSAGE = "Orvelle could not start"
SERVICE_STOPPED = "The local service stopped. Reopen Orvelle to reconnect."

# How long an absence is watched for, once the application had every chance to act.
QUIET_PERIOD = 1.5
# An empty web view is one flat colour.
EMPTY_PAGE_COLOURS = 2


def no_alert(app):
    return not [a for a in app.alerts() if a.labels]


def assert_modal_on_main_window(session, app, main_window):
    """The alert is its own window, transient for (in front of) the main window and modal."""
    others = [w for w in app.x_windows() if w != main_window]
    assert len(others) == 1, f"expected one alert window besides the main window: {others}"
    assert session.x.transient_for(others[0]) == main_window
    assert "_NET_WM_STATE_MODAL" in session.x.net_wm_state(others[0])


@pytest.mark.parametrize("service", [
    pytest.param(services.crash_at_once(), id="crashes-at-once"),
    # A script without a "#!" line runs with /bin/sh, as from a shell: it starts, then ends.
    pytest.param(services.StandIn(script="kill -SEGV $$\n"), id="script-without-interpreter-line"),
    pytest.param(services.exit_after_announcing(), id="exits-after-announcing"),
    pytest.param(services.StandIn(dict(announce="not an address\n", then="exit")),
                 id="exits-after-garbage"),
])
def test_service_that_ends_gives_one_alert_then_quit(session, tree, service):
    record = tree.install_service(service)
    app = App.launch(session, tree)
    main_window = app.window()

    alert = app.wait_alert()
    assert (alert.message, alert.secondary) == (ALERT_MESSAGE, SERVICE_STOPPED)
    assert_modal_on_main_window(session, app, main_window)
    assert len(record.starts()) <= 1

    alert.dismiss()
    assert app.wait_exit() == 0


def test_unexecutable_service_gives_start_failure_alert_then_quit(session, tree):
    record = tree.install_service(services.recording())
    os.chmod(tree.backend, 0o644)
    app = App.launch(session, tree)
    main_window = app.window()

    alert = app.wait_alert()
    assert alert.message == ALERT_MESSAGE
    # The launch error's own text: it names the file and the reason.
    assert tree.backend in alert.secondary and "Permission denied" in alert.secondary
    assert_modal_on_main_window(session, app, main_window)

    alert.dismiss()
    # Exactly one alert: dismissing it quits, no service-stopped alert follows.
    assert app.wait_exit() == 0
    assert record.starts() == []


def test_missing_resource_directory_leaves_an_empty_window(session, tree):
    tree.remove_resource_dir()
    app = App.launch(session, tree)
    app.window()

    assert stays_false(lambda: not no_alert(app), QUIET_PERIOD)
    assert app.running() and app.service_pids() == []
    assert app.content_colours() <= EMPTY_PAGE_COLOURS
    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0


@pytest.mark.parametrize("service", [
    pytest.param(services.never_announce(), id="never-announces"),
    pytest.param(services.announce("\udcff\udcfe kit \udc80 garbage\n"), id="ill-formed-utf8"),
    # The address is real and served, but the first write holds a log line before it.
    pytest.param(services.announce("kit service starting\n{origin}\n"), id="log-line-first"),
    pytest.param(services.announce("http://localhost:{port}/\n"), id="not-a-workbench-origin"),
])
def test_unusable_announcement_is_ignored_until_quit(session, tree, service):
    record = tree.install_service(service)
    app = App.launch(session, tree)
    app.window()
    record.wait_for("start")
    if service.config.get("announce") is not None:
        record.wait_for("announced")

    assert stays_false(lambda: record.requests() or not no_alert(app), QUIET_PERIOD)
    assert app.running()
    assert app.content_colours() <= EMPTY_PAGE_COLOURS

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0
    record.wait_for("sigterm")
    wait_until(lambda: not record.running(), message="the service did not end on SIGTERM")


def test_flooding_service_keeps_running_and_serving(session, tree):
    ticking = page("<h1>Flood</h1>",
                   "let n = 0; report({tick: n}); setInterval(() => report({tick: ++n}), 100);")
    record = tree.install_service(services.flood(pages={"/": ticking}))
    app = App.launch(session, tree)
    window = app.window()
    record.wait_report()

    # Far more than a pipe holds: the application keeps reading and discarding.
    record.wait_for("flooded", lambda e: e["bytes"] >= 16 << 20, timeout=30)
    assert record.events("flood-stopped") == []
    # The page, its service and the window still work while the flood goes on.
    ticks = record.reports()[-1]["tick"]
    record.wait_report(lambda body: body["tick"] >= ticks + 3)
    assert [w["name"] for w in session.a11y.windows(app.pid)] == ["Orvelle"]
    assert session.x.size(window)[0] >= 1024

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0
    record.wait_for("sigterm")


def test_reference_service_page_loads(session, build_dir):
    # The build tree itself, as the README's run command starts it.
    app = App.launch(session, build_dir)
    app.window()
    service = wait_until(app.service_pids, message="the reference service did not start")[0]
    port = wait_until(lambda: procs.listening_ports(service),
                      message="the reference service does not listen")[0]

    # The web view asked the service for its page (and the page for its style and script).
    wait_until(lambda: procs.connections_to(port) > 0, message="the web view never connected")
    app.wait_painted()
    # What it was served there is the workbench page.
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as response:
        assert 'id="dictation-state"' in response.read().decode()

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0
    wait_until(lambda: not procs.alive(service), message="the reference service did not end")
