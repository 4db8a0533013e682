"""The listening limit end to end: a page that starts dictation and never says "stop" hears
"stopping" a minute later and the final transcript right after it.

The application is not shortened in any way, so this test listens for a real minute (CTest label
"slow"; `ctest -LE slow` leaves it out). The controller's timers are also covered without waiting,
by the unit tests of the dictation controller.
"""

from harness import App, wait_until
from harness.dictation import (EventStream, check_types, dictation_page, recording_clients,
                               repeated, speech)
from harness.pagedriver import PageDriver, headed
from harness.pulse import PulseServer

LIMIT = 60.0
GRACE = 3.0
# Room for delivering two events to the page on a loaded machine.
SLACK = 0.5


def test_a_minute_of_speech_without_stop_ends_at_the_listening_limit(session, tree):
    pulse = PulseServer(session).start()
    with PageDriver() as driver:
        tree.install_service(headed(pages={"/": dictation_page(driver)}))
        app = App.launch(session, tree)
        session.x.activate(app.window())
        main = driver.wait_loaded("main")
        assert driver.wait_events(main, 1) == [{"state": "ready"}]

        # Speech for longer than the limit, so that the minute is one long utterance.
        player = pulse.play(repeated(session.root, LIMIT + 5), wait=False)
        driver.run(main, speech("start"))
        driver.wait(lambda: any(e.get("final") for e in driver.events(main)),
                    timeout=LIMIT + GRACE + 20,
                    message=lambda: f"the session did not end: {driver.events(main)[-5:]}")
        log = driver.call(main, "dictationLog")
        player.kill()

    events = [entry["event"] for entry in log if "event" in entry]
    EventStream().feed(events)
    check_types(driver, main)
    at = {}
    for entry in log:
        state = entry.get("event", {}).get("state")
        if state and set(entry["event"]) == {"state"}:
            at.setdefault(state, entry["at"] / 1000)
    final = next(entry for entry in log if entry.get("event", {}).get("final"))

    assert final["event"]["state"] == "idle", final
    assert "go forward ten meters" in final["event"]["transcript"], final
    # Partial transcripts flowed during the minute.
    assert sum(1 for e in events if e["state"] == "listening" and "transcript" in e) >= 10
    listened = at["stopping"] - at["listening"]
    assert LIMIT - SLACK <= listened <= LIMIT + SLACK, listened
    assert final["at"] / 1000 - at["stopping"] <= GRACE + SLACK
    wait_until(lambda: recording_clients(pulse) == [], message="capture did not stop")
    assert app.running()
