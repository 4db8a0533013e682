"""Dictation end to end: the real application records from a private sound server's virtual
microphone, recognises on the device and streams states and transcripts to the workbench page.

The stand-in kit service serves a page driven from the test (see `harness.pagedriver`) that
posts the dictation commands and keeps a timed log of every event it receives
(`harness.dictation`). The test plays real recordings from Debian's pocketsphinx-testdata into
the sound server, changes its devices or kills it, and reads what the page saw. The listening
limit, which takes a minute of real time, is in test_dictation_limit.py.
"""

import os
import time

import pytest

from harness import App, wait_until
from harness.wait import Timeout
from harness.dictation import (ENDED, INPUT_CHANGED, LANGUAGE_UNSUPPORTED, MODEL,
                               NO_MICROPHONE, RECOGNITION_BUSY, EventStream, check_types, clipped,
                               dictation_page, model_mappings, noise, padded, recording_clients,
                               replaced_model, silence, speech, threads_waiting_for_a_fifo)
from harness.pagedriver import PageDriver, headed
from harness.pulse import DIGITS, GO_FORWARD, PulseServer

READY = {"state": "ready"}
REQUESTING = {"state": "requesting"}
LISTENING = {"state": "listening"}
STOPPING = {"state": "stopping"}


@pytest.fixture
def driver():
    with PageDriver() as d:
        yield d


def launch(session, tree, driver, first=READY, wrapper=()):
    """Start the application on one driven dictation page, give its window the keyboard focus
    (a "start" from a window that is not key is dropped) and wait for the page's first event,
    `first`. Returns (app, window, page id)."""
    tree.install_service(headed(pages={"/": dictation_page(driver)}))
    app = App.launch(session, tree, wrapper=wrapper)
    window = app.window()
    session.x.activate(window)
    main = driver.wait_loaded("main")
    assert driver.wait_events(main, 1) == [first]
    return app, window, main


def start_listening(driver, main, app, pulse):
    """Post "start" and wait until the page hears "requesting" then "listening" and the
    application records."""
    before = len(driver.events(main))
    driver.run(main, speech("start"))
    assert driver.wait_events(main, before + 2)[before:] == [REQUESTING, LISTENING]
    wait_until(lambda: recording_clients(pulse) == [app.pid], message="the application does "
               f"not record: {recording_clients(pulse)}")
    return before


def wait_final(driver, main, after):
    """Wait for the first event after index `after` that ends a session; return the events from
    `after` on, up to and including it."""
    def ended():
        events = driver.events(main)[after:]
        for i, event in enumerate(events):
            if event.get("final") or event["state"] in ("idle", "error"):
                return events[:i + 1]
        return None

    return driver.wait(ended, message=lambda: f"no final event: {driver.events(main)[after:]}")


def partials(events, state):
    return [e["transcript"] for e in events if e["state"] == state and set(e) == {"state",
                                                                                 "transcript"}]


# -- a recording to its exact transcript -----------------------------------------------------------

@pytest.mark.parametrize("recording, transcript", [
    (GO_FORWARD, "go forward ten meters"),
    (DIGITS, "two nine three four zero"),
])
def test_dictating_a_recording_streams_partials_then_the_exact_final_transcript(
        session, tree, driver, recording, transcript):
    pulse = PulseServer(session).start()
    app, _, main = launch(session, tree, driver)
    begin = start_listening(driver, main, app, pulse)

    # The whole recording, with a second of silence after it so that all of the speech has
    # reached the application when playback ends.
    pulse.play(padded(session.root, recording))
    driver.wait(lambda: partials(driver.events(main)[begin:], "listening"),
                message=lambda: f"no partial transcript: {driver.events(main)}")
    driver.run(main, speech("stop"))
    session_events = wait_final(driver, main, begin)

    assert session_events[:2] == [REQUESTING, LISTENING]
    assert session_events[-1] == {"state": "idle", "transcript": transcript, "final": True}
    # Partial transcripts while listening, "stopping", maybe late partials, then the end.
    stop = session_events.index(STOPPING)
    heard = partials(session_events[2:stop], "listening")
    assert heard and len(heard) == stop - 2, session_events
    assert len(partials(session_events[stop + 1:-1], "stopping")) == len(session_events) - stop - 2
    EventStream().feed(driver.events(main))
    check_types(driver, main)

    # Capture ended with the session; a new one starts at once.
    wait_until(lambda: recording_clients(pulse) == [], message="capture did not stop")
    start_listening(driver, main, app, pulse)


# -- silence, noise and clipping -------------------------------------------------------------------

@pytest.mark.parametrize("make, most_words", [
    (silence, 1),
    (noise, None),
    (clipped, None),
])
def test_bad_audio_still_ends_with_a_final_transcript(session, tree, driver, make, most_words):
    pulse = PulseServer(session).start()
    app, _, main = launch(session, tree, driver)
    begin = start_listening(driver, main, app, pulse)

    pulse.play(make(session.root))
    driver.run(main, speech("stop"))
    session_events = wait_final(driver, main, begin)

    final = session_events[-1]
    assert final["state"] == "idle" and final["final"] is True, session_events
    if most_words is not None:
        assert len(final["transcript"].split()) <= most_words, final
    assert STOPPING in session_events
    EventStream().feed(driver.events(main))
    check_types(driver, main)
    # Still working: a "ready" while idle is answered, and nothing else comes.
    driver.run(main, speech("ready"))
    after = begin + len(session_events)
    assert driver.wait_events(main, after + 1)[after:] == [READY]


# -- the audio input changes while listening -------------------------------------------------------

def switch_default_source(pulse):
    pulse.set_default_source("other_microphone")


def remove_microphone(pulse):
    pulse.remove_microphone()


def kill_server(pulse):
    pulse.kill()


@pytest.mark.parametrize("change, next_start", [
    (switch_default_source, LISTENING),
    (remove_microphone, LISTENING),
    (kill_server, {"state": "error", "message": NO_MICROPHONE}),
])
def test_an_input_change_while_listening_ends_with_the_transcript_so_far(
        session, tree, driver, change, next_start):
    pulse = PulseServer(session).start()
    app, _, main = launch(session, tree, driver)
    begin = start_listening(driver, main, app, pulse)

    player = pulse.play(GO_FORWARD, wait=False)
    driver.wait(lambda: partials(driver.events(main)[begin:], "listening"),
                message=lambda: f"no partial transcript: {driver.events(main)}")
    change(pulse)
    session_events = wait_final(driver, main, begin)

    heard = partials(session_events, "listening")
    assert session_events[-1] == {"state": "error", "message": INPUT_CHANGED,
                                  "transcript": heard[-1], "final": True}, session_events
    assert session_events[:2] == [REQUESTING, LISTENING]
    assert len(heard) == len(session_events) - 3, session_events
    player.wait(timeout=30)

    # The controller is idle again: "ready" is answered and "start" begins a new session,
    # which records from whatever input is there now.
    driver.run(main, speech("ready") + speech("start"))
    after = begin + len(session_events)
    assert driver.wait_events(main, after + 3)[after:] == [READY, REQUESTING, next_start]
    if next_start == LISTENING:
        wait_until(lambda: recording_clients(pulse) == [app.pid],
                   message="the new session does not record")
    EventStream().feed(driver.events(main))
    check_types(driver, main)


def test_an_input_change_while_idle_is_no_error_and_the_next_session_uses_the_new_input(
        session, tree, driver):
    pulse = PulseServer(session).start()
    app, _, main = launch(session, tree, driver)
    begin = start_listening(driver, main, app, pulse)
    driver.run(main, speech("stop"))
    session_events = wait_final(driver, main, begin)
    assert session_events[-2:] == [STOPPING, {"state": "idle", "transcript": "",
                                              "final": True}], session_events

    switch_default_source(pulse)
    driver.run(main, speech("ready"))
    after = begin + len(session_events)
    assert driver.wait_events(main, after + 1)[after:] == [READY]
    start_listening(driver, main, app, pulse)
    sources = pulse.pactl("list", "short", "sources").stdout
    other = next(line.split("\t")[0] for line in sources.splitlines()
                 if line.split("\t")[1] == "other_microphone")
    outputs = pulse.pactl("list", "short", "source-outputs").stdout.splitlines()
    assert [line.split("\t")[1] for line in outputs if "protocol-native" in line] == [other]
    EventStream().feed(driver.events(main))


# -- no sound server, and the speech model on first use -------------------------------------------

def test_without_a_sound_server_start_reports_no_microphone_and_the_model_waits_for_dictation(
        session, tree, driver):
    app, _, main = launch(session, tree, driver)
    failed = {"state": "error", "message": NO_MICROPHONE}

    driver.run(main, speech("start"))
    assert driver.wait_events(main, 3)[1:] == [REQUESTING, failed]
    # Idle again: "ready" is answered, and "start" is answered the same way again.
    driver.run(main, speech("ready") + speech("start"))
    assert driver.wait_events(main, 6)[3:] == [READY, REQUESTING, failed]
    # Answering "ready" and "start" needed no speech model: nothing has been recognised yet.
    assert model_mappings(app.pid) == []

    # A sound server that appears later is used by the next "start", with no restart; the model
    # loads with that first dictation, and the later one uses it again.
    pulse = PulseServer(session).start()
    begin = 6
    for recording, transcript in [(GO_FORWARD, "go forward ten meters"),
                                  (DIGITS, "two nine three four zero")]:
        begin = start_listening(driver, main, app, pulse)
        pulse.play(padded(session.root, recording))
        driver.run(main, speech("stop"))
        assert wait_final(driver, main, begin)[-1] == {"state": "idle", "transcript": transcript,
                                                       "final": True}
        assert len(model_mappings(app.pid)) == 1, model_mappings(app.pid)
        wait_until(lambda: recording_clients(pulse) == [], message="capture did not stop")
    EventStream().feed(driver.events(main))
    check_types(driver, main)
    assert app.running()


# A model that is missing is known from its files, at once; one that is damaged shows when it
# loads, with the first dictation; from then on it is unavailable.
@pytest.mark.parametrize("replace, first, first_start, later", [
    pytest.param(lambda empty, junk: [(f"{MODEL}/en-us", empty)],
                 {"state": "unavailable", "message": LANGUAGE_UNSUPPORTED},
                 [{"state": "unavailable", "message": LANGUAGE_UNSUPPORTED}],
                 {"state": "unavailable", "message": LANGUAGE_UNSUPPORTED}, id="missing"),
    pytest.param(lambda empty, junk: [(f"{MODEL}/en-us.lm.bin", junk)],
                 READY,
                 [REQUESTING, LISTENING, {"state": "error", "message": ENDED, "transcript": "",
                                          "final": True}],
                 {"state": "unavailable", "message": RECOGNITION_BUSY}, id="damaged"),
])
def test_a_missing_or_damaged_speech_model_is_reported_by_start(session, tree, driver, replace,
                                                                first, first_start, later):
    empty = os.path.join(session.root, "empty-model")
    os.makedirs(empty)
    junk = os.path.join(session.root, "junk.lm.bin")
    with open(junk, "wb") as f:
        f.write(b"not a language model\n" * 1000)
    pulse = PulseServer(session).start()
    app, _, main = launch(session, tree, driver, first=first,
                          wrapper=replaced_model(replace(empty, junk)))

    driver.run(main, speech("start"))
    assert driver.wait_events(main, 1 + len(first_start))[1:] == first_start
    begin = len(driver.events(main))
    driver.run(main, speech("ready") + speech("start"))
    assert driver.wait_events(main, begin + 2)[begin:] == [later, later]
    wait_until(lambda: recording_clients(pulse) == [], message="capture did not stop")
    assert model_mappings(app.pid) == []
    EventStream().feed(driver.events(main))
    check_types(driver, main)
    assert app.running()


# -- a speech model out of reach, a sound server that hangs ----------------------------------------

# How long the application may take, after the window has gone, to end its kit service (see
# test_quit.py); the stand-in service here ends at once on SIGTERM.
QUIT_GRACE = 2


def test_quit_while_the_speech_model_never_loads_exits_within_the_grace(session, tree, driver):
    # The model on a mount that does not answer: its definition is a FIFO nobody writes to, so
    # loading the model waits in open for ever. Dictation listens all the same, and stop ends
    # after the grace period with the transcript so far (none).
    fifo = os.path.join(session.root, "mdef")
    os.mkfifo(fifo)
    pulse = PulseServer(session).start()
    app, _, main = launch(session, tree, driver,
                          wrapper=replaced_model([(f"{MODEL}/en-us/mdef", fifo)]))
    begin = start_listening(driver, main, app, pulse)
    wait_until(lambda: threads_waiting_for_a_fifo(app.pid) == 1,
               message="the model's load does not wait on the FIFO")
    pulse.play(padded(session.root))
    driver.run(main, speech("stop"))
    assert wait_final(driver, main, begin)[-2:] == [
        STOPPING, {"state": "idle", "transcript": "", "final": True}]
    assert threads_waiting_for_a_fifo(app.pid) == 1

    app.quit_with_ctrl_q()
    assert app.wait_exit(timeout=QUIT_GRACE + 5) == 0


# Posts `commands` in one go followed by a request the window itself carries out, full screen,
# which the page sees as a resize; the page's dictation log records the resize in its place.
TOGGLE_FULL_SCREEN_JS = """
window.addEventListener('resize', () => dictationLog.push({at: performance.now(), resized: true}),
                        {once: true});
%s
window.webkit.messageHandlers.toggleFullscreen.postMessage('toggle');
"""


def page_log(driver, main):
    """The page's dictation log, events and resizes, in the order the page saw them."""
    return [("resized" if "resized" in e else e["event"]) for e in
            driver.call(main, "window.dictationLog") if "resized" in e or "event" in e]


def test_a_sound_server_that_hangs_never_holds_up_the_window(session, tree, driver):
    pulse = PulseServer(session).start()
    app, window, main = launch(session, tree, driver)
    failed = {"state": "error", "message": NO_MICROPHONE}
    pulse.freeze()
    try:
        # The server takes the connection and answers nothing: while "start" waits for it, the
        # window goes full screen and the page is resized, and only then does "start" give up.
        driver.run(main, TOGGLE_FULL_SCREEN_JS % speech("start"))
        assert driver.wait_events(main, 3)[1:] == [REQUESTING, failed]
        driver.wait(lambda: "resized" in page_log(driver, main), message="no resize")
        assert page_log(driver, main)[1:] == [REQUESTING, "resized", failed]

        # A "stop" while "start" waits ends the session at once.
        driver.run(main, speech("start") + speech("stop"))
        assert driver.wait_events(main, 5)[3:] == [REQUESTING, {"state": "idle"}]
    finally:
        pulse.freeze(False)

    # Once the server answers again, dictation works; a server that hangs while listening
    # costs "stop" nothing either.
    begin = start_listening(driver, main, app, pulse)
    pulse.play(padded(session.root))
    pulse.freeze()
    try:
        driver.run(main, TOGGLE_FULL_SCREEN_JS % speech("stop"))
        assert wait_final(driver, main, begin)[-1] == {
            "state": "idle", "transcript": "go forward ten meters", "final": True}
        driver.wait(lambda: page_log(driver, main).count("resized") == 2, message="no resize")
    finally:
        pulse.freeze(False)
    EventStream().feed(driver.events(main))
    check_types(driver, main)
    assert app.running() and session.x.title(window) == "Orvelle"


# -- a page that hammers start and stop ------------------------------------------------------------

# Posts "start" and "stop" alternately, `burst` at a time every few milliseconds, for `seconds`;
# resolves to the number posted and the longest gap between two of the page's timer ticks.
# Posts for `seconds`, and on until `sessions` sessions have begun (a slow build or a loaded
# machine runs fewer in the same time), within a minute.
HAMMER_JS = """
new Promise((done) => {
  const begin = performance.now();
  let sent = 0, last = begin, longest = 0, begun = 0;
  const deliver = window.orvelleSpeechInput;
  window.orvelleSpeechInput = (event) => {
    if (event.state === 'requesting') begun++;
    return deliver(event);
  };
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    for (let i = 0; i < %(burst)d; i++) dictate(sent++ %% 2 ? 'stop' : 'start');
    const more = now - begin < %(seconds)d * 1000 ||
        (begun < %(sessions)d && now - begin < 60000);
    if (more) setTimeout(tick, 4); else done({sent, longest});
  };
  tick();
})
"""


def test_a_page_hammering_start_and_stop_keeps_it_consistent_and_the_window_responsive(
        session, tree, driver):
    pulse = PulseServer(session).start()
    app, window, main = launch(session, tree, driver)
    player = pulse.play(GO_FORWARD, wait=False)

    token = driver.run(main, HAMMER_JS % {"burst": 3, "seconds": 3, "sessions": 50})
    # While the page posts, the application's main loop still answers the accessibility bus.
    answers = 0
    deadline = time.monotonic() + 90
    while not any(r.get("token") == token for r in driver.reports(page=main)):
        assert time.monotonic() < deadline, "the page's posting did not end"
        assert [w["name"] for w in session.a11y.windows(app.pid)] == ["Orvelle"]
        answers += 1
    result = next(r for r in driver.reports(page=main) if r.get("token") == token)
    assert result["kind"] == "done", result
    sent = result["value"]["sent"]
    assert sent >= 600 and answers >= 1, result

    # Whatever state the last command left, "stop" ends it; then "ready" is answered, which
    # happens only while idle.
    driver.run(main, speech("stop"))

    def settled():
        stream = EventStream().feed(driver.events(main))
        return stream.state == "idle"

    driver.wait(settled, message=lambda: f"never idle: {driver.events(main)[-6:]}")
    # The page's reports travel on their own, so an "idle" seen here may still be followed by
    # events of commands the application had not yet taken; a "ready" that meets a session is
    # not answered. Asked again until the answer comes, it must come.
    def answered_ready():
        asked = len(driver.events(main))
        driver.run(main, speech("ready"))
        try:
            return driver.wait(lambda: READY in driver.events(main)[asked:], timeout=3)
        except Timeout:
            return False

    wait_until(answered_ready, timeout=45, interval=0,
               message=lambda: f"no answer to ready: {driver.events(main)[-6:]}")
    driver.wait(settled, message=lambda: f"not idle at the end: {driver.events(main)[-6:]}")
    events = driver.events(main)
    stream = EventStream().feed(events)
    assert stream.state == "idle"
    check_types(driver, main)
    # Many sessions ran: most starts were accepted, and each ended with the page told so.
    sessions = events.count(REQUESTING)
    assert sessions >= 50, sessions
    assert sessions == sum(1 for e in events if e.get("final") or e in (
        {"state": "idle"}, {"state": "error", "message": NO_MICROPHONE}))
    wait_until(lambda: recording_clients(pulse) == [], message="capture did not stop")
    player.wait(timeout=30)

    # Dictation still works normally.
    begin = start_listening(driver, main, app, pulse)
    pulse.play(padded(session.root))
    driver.run(main, speech("stop"))
    assert wait_final(driver, main, begin)[-1]["transcript"] == "go forward ten meters"
    assert app.running() and session.x.title(window) == "Orvelle"
