"""The page bridge, end to end: which page messages the application acts on, and the dictation
events it sends back to the workbench page.

The real application runs with a stand-in kit service whose pages are driven from the test (see
`harness.pagedriver`): each page load reports every call of `window.orvelleSpeechInput`, with the
JavaScript type of every value, and runs the scripts the test sends it. A message the application
drops has no visible effect, so every check that something was dropped ends with a message that
is acted on, sent after it from the same page: its answer arrives only once the dropped message
has been handled, and nothing may arrive before it.
"""

import pytest

from harness import App, stays_false, wait_until
from harness.dictation import MICROPHONE_FAILED, NO_MICROPHONE
from harness.pagedriver import PageDriver, headed
from harness.pulse import GO_FORWARD, PulseServer
from harness.services import page
from harness.webpage import PLACE_JS, click_in_page, dialogs
from harness.x11 import StateChanges

FULL_SCREEN = "_NET_WM_STATE_FULLSCREEN"
# How long the window is watched for a full-screen change that must not come, once the
# application has handled the message (openbox answers a request within a few milliseconds).
QUIET_PERIOD = 0.7

READY = {"state": "ready"}
REQUESTING = {"state": "requesting"}
LISTENING = {"state": "listening"}


def post(name, body):
    """Script that posts `body` (a script expression) on the handler `name`."""
    return f"window.webkit.messageHandlers.{name}.postMessage({body});"


def speech(body):
    return post("speechInput", body)


def toggle(body="'toggle'"):
    return post("toggleFullscreen", body)


@pytest.fixture
def driver():
    with PageDriver() as d:
        yield d


def workbench(driver, body="<h1>Workbench</h1>", script=""):
    """A workbench page driven on the channel "main" (frames: on their own names)."""
    return page(body, driver.script("main") + script)


def launch(session, tree, driver, pages=None, headers=None):
    """Start the application on `pages` (default: one driven workbench page and a driven sign-in
    start); wait for the first load's "ready". Returns (app, window, page id)."""
    if pages is None:
        pages = {"/": workbench(driver), "/auth/login": page("<h1>Sign in</h1>",
                                                              driver.script("signin"))}
    tree.install_service(headed(pages=pages, headers=headers or {}))
    app = App.launch(session, tree)
    window = app.window()
    main = driver.wait_loaded("main")
    assert driver.wait_events(main, 1) == [READY]
    return app, window, main


def assert_well_formed(driver, page_id):
    """Every event the page got is an object of text values and, when present, "final" true."""
    for report in driver.reports(page=page_id, kind="event"):
        event, types = report["event"], report["types"]
        assert report["type"] == "object", report
        assert set(event) <= {"state", "message", "transcript", "final"}, report
        for key in event:
            assert types[key] == ("boolean" if key == "final" else "string"), report
        assert event.get("final", True) is True, report


def is_full_screen(session, window):
    """The window manager shows the window full screen: the state and the whole screen."""
    return (FULL_SCREEN in session.x.net_wm_state(window)
            and session.x.geometry(window) == (0, 0, *session.screen))


def other_window(session):
    """Open another application's window and give it the keyboard focus; return its id."""
    session.spawn(["xmessage", "-title", "Other window", "Another application"], name="xmessage")
    other = session.x.wait_window(name="^Other window$")
    session.x.activate(other)
    return other


def recording_clients(pulse):
    """Process ids of the sound server's clients that record now."""
    out = pulse.pactl("list", "source-outputs").stdout
    return [int(line.split("=", 1)[1].strip().strip('"')) for line in out.splitlines()
            if line.strip().startswith("application.process.id = ")]


# -- "ready" and "start" from the workbench page ---------------------------------------------------

def test_start_gives_requesting_then_the_platforms_answer_and_can_be_repeated(session, tree,
                                                                             driver):
    # No sound server in this session: the real capture finds no microphone.
    app, _, main = launch(session, tree, driver)

    driver.run(main, speech("'start'"))
    events = driver.wait_events(main, 3)
    assert events[1] == REQUESTING
    assert events[2]["state"] == "error" and events[2]["message"] in (NO_MICROPHONE,
                                                                      MICROPHONE_FAILED)
    # The session ended: the controller is idle and takes a new "start".
    driver.run(main, speech("'start'"))
    assert driver.wait_events(main, 5)[3:] == [REQUESTING, events[2]]
    driver.run(main, speech("'ready'"))
    assert driver.wait_events(main, 6)[5:] == [READY]
    assert len(driver.events(main)) == 6
    assert_well_formed(driver, main)
    assert app.running()


def test_ready_arrives_once_after_each_finished_load_of_a_workbench_page(session, tree, driver):
    app, window, first = launch(session, tree, driver)
    loads = [first]

    def next_load(from_page, script, channel="main"):
        driver.run(from_page, script)
        loads.append(driver.wait_loaded(channel, known=loads))
        return loads[-1]

    def assert_only_ready(page_id):
        # "start" answers after any event the load caused: exactly one "ready" came before it.
        assert driver.wait_events(page_id, 1)[0] == READY
        driver.run(page_id, speech("'start'"))
        events = driver.wait_events(page_id, 3)
        assert events[:2] == [READY, REQUESTING] and events[2]["state"] == "error"
        assert len(driver.events(page_id)) == 3
        return page_id

    # The first load: the web process it runs in has already loaded a blank page in a hidden
    # view, which must give this page no event of its own.
    last = assert_only_ready(first)
    last = assert_only_ready(next_load(last, "location.reload();"))
    last = assert_only_ready(next_load(last, "location.href = '/';"))
    last = assert_only_ready(next_load(last, "document.body.insertAdjacentHTML('beforeend', "
                                             "'<a id=home href=/>Home</a>'); home.click();"))
    # The sign-in start is loaded too, but it is no workbench page: no "ready" and no event.
    signin = next_load(last, "location.href = '/auth/login';", channel="signin")
    back = assert_only_ready(next_load(signin, "location.href = '/';"))
    assert driver.events(signin) == []

    # A fragment change is no new load: no "ready", and the page keeps getting its events.
    driver.run(back, "location.hash = '#notes';")
    driver.run(back, speech("'ready'"))
    events = driver.wait_events(back, 4)
    assert events[3:] == [READY] and len(driver.events(back)) == 4
    assert driver.loads("main") == [p for p in loads if p != signin]

    for page_id in loads:
        assert_well_formed(driver, page_id)
    assert app.running() and session.x.title(window) == "Orvelle"


# -- the window's focus ------------------------------------------------------------------------------

def test_start_while_another_window_is_key_is_dropped_but_stop_and_ready_arrive(session, tree,
                                                                               driver):
    pulse = PulseServer(session).start()
    app, window, main = launch(session, tree, driver)

    driver.run(main, speech("'start'"))
    assert driver.wait_events(main, 3)[1:] == [REQUESTING, LISTENING]
    assert recording_clients(pulse) == [app.pid]

    other_window(session)
    assert session.x.active_window() != window
    # "stop" still reaches the controller: the session stops and ends with its transcript.
    driver.run(main, speech("'stop'"))
    events = driver.wait_events(main, 5)
    assert events[3] == {"state": "stopping"}
    assert events[4]["state"] == "idle" and events[4]["final"] is True
    assert "transcript" in events[4]
    wait_until(lambda: recording_clients(pulse) == [], message="capture did not stop")

    # "start" is dropped while the window is not key; "ready" after it is answered.
    driver.run(main, speech("'start'") + speech("'ready'"))
    assert driver.wait_events(main, 6)[5:] == [READY]
    assert stays_false(lambda: len(driver.events(main)) > 6 or recording_clients(pulse),
                       QUIET_PERIOD)

    # Full screen needs neither the focus nor an active application.
    driver.run(main, toggle())
    wait_until(lambda: is_full_screen(session, window), message="the window is not full screen")

    # Another window of the application itself is key, the pairing dialog: the same.
    session.x.key("ctrl+i", window)
    dialog = wait_until(lambda: [w for w in app.x_windows() if w != window],
                        message="no file dialog opened")[0]
    wait_until(lambda: session.x.active_window() == dialog, message="the dialog is not active")
    driver.run(main, speech("'start'") + speech("'ready'"))
    assert driver.wait_events(main, 7)[6:] == [READY]
    session.x.key("Escape", dialog)
    wait_until(lambda: app.x_windows() == [window], message="the file dialog stayed open")

    # With the focus back, "start" works again.
    session.x.activate(window)
    driver.run(main, speech("'start'"))
    assert driver.wait_events(main, 9)[7:] == [REQUESTING, LISTENING]
    assert len(driver.events(main)) == 9
    assert_well_formed(driver, main)


# -- who may send ------------------------------------------------------------------------------------

# Frames of the workbench page, made only by the top-level copy of it. Each frame is driven on
# its own name. The one on another port of 127.0.0.1 is refused by the navigation policy.
FRAMES_JS = """
if (window === window.top) {
  for (const [name, src, sandbox] of [
      ['same-origin', '/', null], ['sandboxed', '/', 'allow-scripts'],
      ['sign-in', '/auth/login', null], ['other-port', %(other)s, null]]) {
    const frame = document.createElement('iframe');
    frame.name = name;
    if (sandbox) frame.sandbox = sandbox;
    frame.src = src;
    document.body.append(frame);
  }
}
"""

# What every refused sender tries: drive dictation and toggle full screen.
EVERY_MESSAGE = speech("'ready'") + speech("'start'") + toggle()


def test_messages_from_frames_and_from_the_sign_in_start_are_dropped(session, tree, driver):
    pulse = PulseServer(session).start()
    driver.pages["/frame"] = page("<p>Another origin</p>", driver.script("other-port"))
    frames = FRAMES_JS % {"other": repr(driver.origin + "/frame")}
    pages = {"/": workbench(driver, script=frames),
             "/auth/login": page("<h1>Sign in</h1>", driver.script("signin"))}
    app, window, main = launch(session, tree, driver, pages=pages)
    senders = {name: driver.wait_loaded(name) for name in ("same-origin", "sandboxed", "sign-in")}
    spy = StateChanges(session, window)
    assert driver.reports(page=senders["sandboxed"], kind="loaded")[0]["origin"] == "null"

    for name, page_id in senders.items():
        assert driver.call(page_id, EVERY_MESSAGE + "'sent'") == "sent", name
    # A sandboxed frame cannot reach the main frame's handlers either.
    with pytest.raises(AssertionError, match="SecurityError"):
        driver.call(senders["sandboxed"], "parent.webkit.messageHandlers")

    driver.run(main, speech("'ready'"))
    assert driver.wait_events(main, 2) == [READY, READY]
    assert stays_false(lambda: spy.changes() or recording_clients(pulse)
                       or len(driver.events(main)) > 2, QUIET_PERIOD)
    for page_id in senders.values():
        assert driver.events(page_id) == []
    assert "/frame" not in driver.requests() and driver.loads("other-port") == []

    # The sign-in start in the main frame: no dictation, no full screen.
    driver.run(main, "location.href = '/auth/login';")
    signin = driver.wait_loaded("signin")
    assert driver.call(signin, EVERY_MESSAGE + "'sent'") == "sent"
    assert stays_false(lambda: spy.changes() or recording_clients(pulse), QUIET_PERIOD)
    assert driver.events(signin) == []

    # Back on the workbench page the bridge works: the drops above were the senders'.
    driver.run(signin, "location.href = '/';")
    again = driver.wait_loaded("main", known=[main])
    driver.run(again, toggle())
    wait_until(lambda: is_full_screen(session, window), message="the window is not full screen")
    assert app.running()


# Replacing the bridge or the facts the application is told: every attempt fails or is ignored.
FORGERIES_JS = """
(() => {
  'use strict';
  const failed = [];
  const attempt = (what, f) => { try { f(); failed.push(what + ': no error'); }
                                 catch (e) { failed.push(what + ': ' + e.name); } };
  const real = window.webkit.messageHandlers.speechInput;
  attempt('assign', () => { window.webkit = {messageHandlers: {}}; });
  attempt('define', () => Object.defineProperty(window, 'webkit', {value: {}}));
  attempt('delete', () => { delete window.webkit; });
  attempt('handler', () => { window.webkit.messageHandlers.speechInput = {}; });
  attempt('postMessage', () => { real.postMessage = () => {}; });
  Object.defineProperty(self, 'origin', {get: () => %(origin)s});
  Object.defineProperty(Document.prototype, 'URL', {get: () => %(origin)s + '/'});
  Object.prototype.isMainFrame = true;
  return {failed, same: window.webkit.messageHandlers.speechInput === real,
          origin: self.origin};
})()
"""


def test_opaque_origin_workbench_page_toggles_full_screen_but_cannot_dictate(session, tree,
                                                                             driver):
    # The workbench page itself, sandboxed by its service: its document has an opaque origin.
    headers = {"/": {"Content-Security-Policy": "sandbox allow-scripts"}}
    app, window, main = launch(session, tree, driver, pages={"/": workbench(driver)},
                               headers=headers)
    assert driver.reports(page=main, kind="loaded")[0]["origin"] == "null"
    origin = driver.reports(page=main, kind="loaded")[0]["href"].rstrip("/")

    forged = driver.call(main, FORGERIES_JS % {"origin": repr(origin)})
    assert forged["same"] is True and forged["origin"] == origin
    assert [f for f in forged["failed"] if f.endswith("no error")] == [], forged

    driver.run(main, speech("'ready'") + speech("'start'") + toggle())
    wait_until(lambda: is_full_screen(session, window), message="the window is not full screen")
    # The toggle came after both dictation messages; neither gave an event.
    assert stays_false(lambda: len(driver.events(main)) > 1, QUIET_PERIOD)
    assert driver.events(main) == [READY]
    assert app.running()


# Bodies that are not a text, or a text that is not the word, with what each would have done.
SPEECH_BODIES = ["1", "true", "{}", "null", "[]", "['ready']", "new String('ready')",
                 "{toString: () => 'ready'}", "undefined", "'Ready'", "'READY'", "'ready '",
                 "''", "'start\\u0000'"]
TOGGLE_BODIES = ["'Toggle'", "''", "1", "true", "null", "['toggle']", "new String('toggle')",
                 "{toString: () => 'toggle'}", "'toggle '", "'TOGGLE'"]


def test_bodies_other_than_the_words_are_dropped_and_toggle_goes_both_ways(session, tree,
                                                                          driver):
    app, window, main = launch(session, tree, driver)
    before = session.x.geometry(window)
    spy = StateChanges(session, window)

    driver.run(main, "".join(speech(b) for b in SPEECH_BODIES) + speech("'ready'"))
    assert driver.wait_events(main, 2) == [READY, READY]
    driver.run(main, "".join(toggle(b) for b in TOGGLE_BODIES) + speech("'ready'"))
    assert driver.wait_events(main, 3) == [READY] * 3
    assert stays_false(lambda: spy.changes() or len(driver.events(main)) > 3, QUIET_PERIOD)

    driver.run(main, toggle())
    wait_until(lambda: is_full_screen(session, window), message="the window is not full screen")
    driver.run(main, toggle())
    wait_until(lambda: FULL_SCREEN not in session.x.net_wm_state(window)
               and session.x.geometry(window) == before,
               message=lambda: f"the window did not come back: {session.x.geometry(window)}")
    assert any(FULL_SCREEN in line for line in spy.changes())
    assert app.running()


# A body of a quarter of a gibibyte: passed on whole, it cost the application several times its
# size while it was converted and copied.
OVERSIZED = 256 * 1024 * 1024


def memory_kib(pid):
    """The process's resident memory now and at its peak so far, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return {name: int(fields[name].split()[0]) for name in ("VmRSS", "VmHWM")}


def test_an_oversized_body_leaves_the_applications_memory_as_it_was(session, tree, driver):
    app, window, main = launch(session, tree, driver)
    before = memory_kib(app.pid)

    for name in ("speechInput", "toggleFullscreen"):
        driver.run(main, post(name, f"'x'.repeat({OVERSIZED})") + speech("'ready'"))
    assert driver.wait_events(main, 3, timeout=60) == [READY] * 3
    after = memory_kib(app.pid)
    # Well below the body's size, with room for what the window does meanwhile.
    assert after["VmHWM"] - before["VmHWM"] < OVERSIZED // 1024 // 4, (before, after)
    assert after["VmRSS"] - before["VmRSS"] < OVERSIZED // 1024 // 4, (before, after)

    # The page is still answered: a valid toggle after them works.
    driver.run(main, toggle())
    wait_until(lambda: is_full_screen(session, window), message="the window is not full screen")
    assert app.running()


# A workbench page that moves within its own document stays one; each move is followed by a
# "ready" that must be answered, and the full-screen toggle still works after them all.
ADDRESS_CHANGES = [
    ("location.hash = '50%';", "/#50%"),
    ("location.hash = '#notes';", "/#notes"),
    ("history.pushState(null, '', '/');", "/"),
    ("history.replaceState(null, '', '/#top');", "/#top"),
    ("history.pushState(null, '', '/#a'); history.pushState(null, '', '/');", "/"),
]


def test_a_workbench_page_that_changes_its_address_within_it_keeps_the_bridge(session, tree,
                                                                            driver):
    app, window, main = launch(session, tree, driver)
    origin = driver.reports(page=main, kind="loaded")[0]["href"].rstrip("/")

    for count, (script, address) in enumerate(ADDRESS_CHANGES, start=2):
        assert driver.call(main, script + "location.href") == origin + address
        driver.run(main, speech("'ready'"))
        assert driver.wait_events(main, count)[count - 1:] == [READY], script
    driver.run(main, toggle())
    wait_until(lambda: is_full_screen(session, window), message="the window is not full screen")
    assert driver.loads("main") == [main] and app.running()


# The sign-in start rewrites its address to the workbench's before anything else runs, and has a
# file input of its own.
REWRITING_SIGN_IN_JS = "history.replaceState(null, '', '/');"
SIGN_IN_INPUT_JS = PLACE_JS + """
const input = document.getElementById('file');
input.addEventListener('cancel', () => driverReport('cancelled'));
input.addEventListener('change', () => driverReport('chosen'));
"""


def test_the_sign_in_start_cannot_pass_for_the_workbench_by_rewriting_its_address(session, tree,
                                                                                driver):
    pulse = PulseServer(session).start()
    pages = {"/": workbench(driver),
             "/auth/login": page("<input id=file type=file "
                                 "style='display:block;width:300px;height:80px'>",
                                 REWRITING_SIGN_IN_JS + driver.script("signin") +
                                 SIGN_IN_INPUT_JS)}
    app, window, main = launch(session, tree, driver, pages=pages)
    origin = driver.reports(page=main, kind="loaded")[0]["href"]
    spy = StateChanges(session, window)

    driver.run(main, "location.href = '/auth/login';")
    signin = driver.wait_loaded("signin")
    assert driver.reports(page=signin, kind="loaded")[0]["href"] == origin
    # No "ready" for its finished load, none for its own "ready", no dictation, no full screen.
    assert driver.call(signin, EVERY_MESSAGE + "'sent'") == "sent"
    # Its file input gets no chooser: the request is answered at once with no file.
    click_in_page(session, window, driver.call(signin, "place(input)"))
    driver.wait(lambda: "cancelled" in [r["value"] for r in driver.reports(page=signin,
                                                                            kind="report")])
    assert stays_false(lambda: spy.changes() or recording_clients(pulse) or dialogs(app, window)
                       or driver.events(signin), QUIET_PERIOD)

    # A load of the workbench page from there has the whole bridge again.
    driver.run(signin, "location.href = '/';")
    again = driver.wait_loaded("main", known=[main])
    assert driver.wait_events(again, 1) == [READY]
    driver.run(again, toggle())
    wait_until(lambda: is_full_screen(session, window), message="the window is not full screen")
    assert driver.events(signin) == [] and app.running()


# -- navigation ----------------------------------------------------------------------------------------

def test_a_new_load_cancels_dictation_and_a_fragment_change_does_not(session, tree, driver):
    pulse = PulseServer(session).start()
    app, _, main = launch(session, tree, driver)

    # A fragment change is a move inside the same document: the session goes on.
    driver.run(main, speech("'start'"))
    assert driver.wait_events(main, 3)[1:] == [REQUESTING, LISTENING]
    driver.run(main, "location.hash = '#elsewhere';" + speech("'stop'"))
    events = driver.wait_events(main, 5)
    assert events[3] == {"state": "stopping"} and events[4]["state"] == "idle"

    driver.run(main, speech("'start'"))
    assert driver.wait_events(main, 7)[5:] == [REQUESTING, LISTENING]
    assert recording_clients(pulse) == [app.pid]

    # A reload is a new navigation: capture stops at once and the old session says no more.
    driver.run(main, "location.reload();")
    reloaded = driver.wait_loaded("main", known=[main])
    assert driver.wait_events(reloaded, 1) == [READY]
    wait_until(lambda: recording_clients(pulse) == [], message="capture did not stop")
    # A late result of the cancelled session would reach the new page: none comes.
    assert stays_false(lambda: len(driver.events(main)) > 7 or len(driver.events(reloaded)) > 1,
                       2 * QUIET_PERIOD)

    # The controller is idle: the new page starts a new session.
    driver.run(reloaded, speech("'start'"))
    assert driver.wait_events(reloaded, 3)[1:] == [REQUESTING, LISTENING]
    assert_well_formed(driver, main)
    assert_well_formed(driver, reloaded)


def test_events_are_dropped_while_the_page_shows_another_address(session, tree, driver):
    pulse = PulseServer(session).start()
    _, _, main = launch(session, tree, driver)
    driver.run(main, speech("'start'"))
    assert driver.wait_events(main, 3)[1:] == [REQUESTING, LISTENING]

    def mark(script):
        """Run `script` in the page; the sequence number of its completion in the page."""
        token = driver.run(main, script)
        return driver.wait(lambda: next((r["seq"] for r in driver.reports(page=main)
                                         if r.get("token") == token), None))

    # The same document moves to an address that is no workbench page (no new navigation, so
    # dictation goes on) and the user speaks: the transcripts of that time are not sent.
    # (Its completion is marked once the application has had time to learn the new address.)
    away = mark("history.pushState(null, '', '/?elsewhere');"
                "new Promise((done) => setTimeout(done, 300))")
    pulse.play(GO_FORWARD)
    back = mark("new Promise((done) => setTimeout(done, 1500))"
                ".then(() => history.pushState(null, '', '/'))")
    during = [r for r in driver.reports(page=main, kind="event") if away < r["seq"] < back]
    assert during == []

    # Back on the workbench page the session is still there and ends with what was heard.
    driver.run(main, speech("'stop'"))
    final = driver.wait(lambda: next((e for e in driver.events(main) if e.get("final")), None))
    assert final["state"] == "idle" and "forward" in final["transcript"]
    assert_well_formed(driver, main)


def test_escape_leaves_full_screen_before_the_page_sees_it(session, tree, driver):
    app, window, main = launch(session, tree, driver)
    driver.run(main, "window.keys = []; addEventListener('keydown', (e) => keys.push(e.key), true);")
    session.x.activate(window)
    for _ in range(2):  # and again after leaving
        driver.run(main, toggle())
        wait_until(lambda: is_full_screen(session, window), message="the window is not full screen")
        session.x.key("Escape", window)
        wait_until(lambda: FULL_SCREEN not in session.x.net_wm_state(window),
                   message="Escape did not leave full screen")
    assert driver.call(main, "keys") == []
    # Outside full screen the key is the page's.
    session.x.key("Escape", window)
    wait_until(lambda: driver.call(main, "keys") == ["Escape"], message="the page got no Escape")
    assert app.running()
