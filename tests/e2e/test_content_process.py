"""The end of the page's content process: dictation is cancelled and the page is not reloaded.

The workbench page starts dictation from a private sound server's virtual microphone; the test
then kills the application's web content processes by their pids, as a crash would. The
recording stream the dictation opened on the sound server goes away, the service is not asked
for the page again, no further dictation event reaches any page, and the application keeps
running without a word to the user.
"""

from harness import App, stays_false, wait_until
from harness.procs import alive, kill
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
