"""The page's content process: it is started while the window opens, before the service, and
is then the only one; when it ends, dictation is cancelled, the user is told, and the page is
loaded again only when the user asks for it.

The tests kill the application's web content processes by their pids, as a crash would. In the
first the workbench page dictates from a private sound server's virtual microphone: the
recording stream goes away, the service is not asked for the page again, no further dictation
event reaches any page, and an alert in front of the main window says the page stopped working;
the log says the page's process crashed. The others answer that alert from the keyboard: Return
reloads the workbench page, whose messages are then answered as before (it is driven from the
test, see `harness.pagedriver`); Escape leaves the window as it is; Ctrl+Q quits.
"""

import pytest

from harness import App, services, stays_false, wait_until
from harness.a11y import ALERT_ROLES
from harness.pagedriver import PageDriver, headed
from harness.procs import alive, kill, parent_of
from harness.pulse import PulseServer
from harness.services import page
from harness.webpage import dialogs, routed, web_processes

# How long the test watches for a reload or an event that must not come.
QUIET_PERIOD = 1.5

PAGE_STOPPED = "The workbench page stopped working."
PAGE_STOPPED_SECONDARY = "Reload it to go on. Anything not saved on the page is lost."
READY = {"state": "ready"}

DICTATING = page("<h1>Workbench</h1>", """
  window.orvelleSpeechInput = (event) => {
    report({speech: event});
    if (event.state === 'ready' && !window.started) {
      window.started = true;
      window.webkit.messageHandlers.speechInput.postMessage('start');
    }
  };""")


def recording_streams(pulse):
    """The record streams clients have open on the sound server (its own modules' left out)."""
    return [line for line in pulse.pactl("list", "short", "source-outputs").stdout.splitlines()
            if "protocol-native" in line]


def kill_web_processes(app):
    """Kill the application's web content processes, as a crash would; wait until they are
    gone."""
    victims = web_processes(app)
    assert victims, "no web content process found"
    for pid in victims:
        kill(pid)
    wait_until(lambda: not any(alive(p) for p in victims), message="the web process lives on")


def page_stopped_alert(session, app, main_window):
    """Wait for the alert that the page stopped working; check what assistive technology and the
    window manager see of it, and return its X window."""
    alert = app.wait_alert()
    assert (alert.message, alert.secondary) == (PAGE_STOPPED, PAGE_STOPPED_SECONDARY)
    # One button (GTK 4.8 reads its mnemonic label before its text: "Reload Reload").
    assert len(alert.buttons) == 1 and "Reload" in alert.buttons[0].split(), alert.buttons
    [shown] = [d for d in session.a11y.dialogs(app.pid) if d["labels"]]
    assert shown["name"] == PAGE_STOPPED and shown["role"] in ALERT_ROLES, shown
    window, = wait_until(lambda: dialogs(app, main_window), message="the alert has no window")
    assert session.x.transient_for(window) == main_window
    assert "_NET_WM_STATE_MODAL" in session.x.net_wm_state(window)
    return window


def test_content_process_crash_cancels_dictation_tells_the_user_and_does_not_reload(session,
                                                                                     tree):
    pulse = PulseServer(session).start()
    record = tree.install_service(routed({"/": DICTATING}))
    app = App.launch(session, tree)
    window = app.window()
    session.x.activate(window)

    record.wait_report(lambda b: b.get("speech", {}).get("state") == "listening")
    wait_until(lambda: recording_streams(pulse), message="dictation opened no recording stream")
    pages = record.requests("GET")
    reports = len(record.reports())

    kill_web_processes(app)
    wait_until(lambda: recording_streams(pulse) == [], timeout=10,
               message=lambda: f"dictation still records: {recording_streams(pulse)}")
    page_stopped_alert(session, app, window)
    # With the alert up, nothing is loaded until the user asks for it.
    assert stays_false(lambda: record.requests("GET") != pages or len(record.reports()) > reports,
                       QUIET_PERIOD), f"after the crash: {record.events()[-5:]}"
    assert app.running()
    assert "the page's web process ended: it crashed" in app.stderr()


@pytest.fixture
def driver():
    with PageDriver() as d:
        yield d


def launch_driven(session, tree, driver):
    """Start the application on a driven workbench page; wait for its first "ready". Returns
    (app, service record, main window, page id)."""
    record = tree.install_service(headed(pages={"/": page("<h1>Workbench</h1>",
                                                          driver.script("main"))}))
    app = App.launch(session, tree)
    window = app.window()
    main = driver.wait_loaded("main")
    assert driver.wait_events(main, 1) == [READY]
    return app, record, window, main


def test_return_reloads_the_workbench_and_escape_leaves_the_window_as_it_is(session, tree,
                                                                            driver):
    app, record, window, first = launch_driven(session, tree, driver)

    kill_web_processes(app)
    alert = page_stopped_alert(session, app, window)
    session.x.key("Return", alert)
    wait_until(lambda: dialogs(app, window) == [], message="the alert stayed open")
    # The page loaded again is a workbench page like the first: it learns dictation's state,
    # and the application answers its messages.
    again = driver.wait_loaded("main", known={first})
    assert driver.wait_events(again, 1) == [READY]
    driver.run(again, "window.webkit.messageHandlers.speechInput.postMessage('ready');")
    assert driver.wait_events(again, 2) == [READY, READY]
    assert driver.loads("main") == [first, again]

    # The new web process ending is told as the first one was.
    kill_web_processes(app)
    alert = page_stopped_alert(session, app, window)
    pages = record.requests("GET")
    session.x.key("Escape", alert)
    wait_until(lambda: dialogs(app, window) == [], message="Escape left the alert open")
    assert stays_false(lambda: record.requests("GET") != pages or len(driver.loads("main")) > 2,
                       QUIET_PERIOD), f"reloaded after Escape: {record.requests('GET')}"
    assert app.running() and app.x_windows() == [window]


def test_quit_with_the_alert_up(session, tree, driver):
    app, record, window, _ = launch_driven(session, tree, driver)
    kill_web_processes(app)
    alert = page_stopped_alert(session, app, window)
    # The alert holds the main window only: the application's shortcuts work from it.
    session.x.key("ctrl+q", alert)
    assert app.wait_exit() == 0
    record.wait_for("sigterm")


def ancestry(pid):
    """`pid` and its ancestors."""
    line = []
    while pid:
        line.append(pid)
        pid = parent_of(pid)
    return line


def test_the_web_process_started_before_the_service_is_the_only_one_once_the_page_loaded(
        session, tree):
    record = tree.install_service(services.recording(
        pages={"/": page("<h1>Workbench</h1>", "report({history: history.length});")},
        probe_processes=True))
    app = App.launch(session, tree)
    # The page is the first the window has shown: nothing came before it in its history.
    assert record.wait_report() == {"history": 1}

    # When the service starts, a web process is on its way: the sandbox that runs it, or itself.
    [probe] = record.events("process-probe")
    early = {p["pid"] for p in probe["processes"]
             if any(arg.endswith("/WebKitWebProcess") for arg in p["argv"])}
    assert early, f"no web process when the service started: {probe['processes']}"

    # Once the page has loaded, the page's process is the only one, and it is that one.
    wait_until(lambda: len(web_processes(app)) == 1,
               message=lambda: f"web processes once loaded: {web_processes(app)}")
    [shown] = web_processes(app)
    assert early & set(ancestry(shown)), (shown, probe["processes"])
    assert app.running()
