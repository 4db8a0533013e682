"""The page's content process: it is started while the window opens, before the service, and
is then the only one; when it ends, dictation is cancelled and the page is not reloaded.

In the crash test the workbench page starts dictation from a private sound server's virtual
microphone; the test then kills the application's web content processes by their pids, as a
crash would. The recording stream the dictation opened on the sound server goes away, the
service is not asked for the page again, no further dictation event reaches any page, and the
application keeps running without a word to the user; its log says the page's process crashed.
"""

from harness import App, services, stays_false, wait_until
from harness.procs import alive, kill, parent_of
from harness.pulse import PulseServer
from harness.services import page
from harness.webpage import routed, web_processes

# How long the test watches for a reload or an event that must not come.
QUIET_PERIOD = 1.5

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


def test_content_process_crash_cancels_dictation_and_does_not_reload(session, tree):
    pulse = PulseServer(session).start()
    record = tree.install_service(routed({"/": DICTATING}))
    app = App.launch(session, tree)
    window = app.window()
    session.x.activate(window)

    record.wait_report(lambda b: b.get("speech", {}).get("state") == "listening")
    wait_until(lambda: recording_streams(pulse), message="dictation opened no recording stream")
    pages = record.requests("GET")
    reports = len(record.reports())

    victims = web_processes(app)
    assert victims, "no web content process found"
    for pid in victims:
        kill(pid)
    wait_until(lambda: not any(alive(p) for p in victims), message="the web process lives on")

    wait_until(lambda: recording_streams(pulse) == [], timeout=10,
               message=lambda: f"dictation still records: {recording_streams(pulse)}")
    assert stays_false(lambda: record.requests("GET") != pages or len(record.reports()) > reports,
                       QUIET_PERIOD), f"after the crash: {record.events()[-5:]}"
    assert app.running()
    assert app.x_windows() == [window] and app.alerts() == []
    # The user is not told, but the log is.
    assert "the page's web process ended: it crashed" in app.stderr()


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
