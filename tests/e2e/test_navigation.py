"""The window stays on the workbench: every kind of navigation a page can try, seen from outside.

A stand-in kit service serves pages that try links, script loads, forms, reloads, history moves,
redirects, fragment changes, new windows and sub-frames. The tests look at what the service was
asked for (a refused navigation never reaches it), what the page reports about itself afterwards
(`location.href`, posted to /report), what the session's test default browser was asked to open,
and the dictation events each page was given (`window.orvelleSpeechInput`): a workbench page gets
exactly one availability event per finished load, the sign-in start none.
"""

import socket

import pytest

from harness import App, stays_false, wait_until
from harness.services import page
from harness.webpage import PLACE_JS, click_in_page, routed, top_level_windows

# Long enough for a navigation the application wrongly allowed to have reached the service.
QUIET_PERIOD = 1.0

# Every page reports each dictation event it is given, with the address it was shown at.
SPEECH_JS = "window.orvelleSpeechInput = (event) => report({speech: event, at: location.href});"

SIGN_IN = page("<h1>Sign in</h1>",
               "window.orvelleSpeechInput = (event) => report({signInSpeech: event});"
               "addEventListener('pageshow', () => report({signIn: location.href,"
               " top: window === top}));", title="Sign in")

# Helpers for page scripts: sleep, and trying one address the way a link activation does.
STEPS_JS = """
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
function follow(address, target) {
  const a = document.createElement('a');
  a.href = address;
  if (target) a.target = target;
  document.body.appendChild(a);
  a.click();
  a.remove();
}
"""


def speech_events(record, at=None):
    """The dictation events pages reported, optionally only those of pages shown at `at`."""
    return [b["speech"] for b in record.reports()
            if isinstance(b, dict) and "speech" in b and (at is None or b["at"] == at)]


def origin_of(record):
    return record.wait_for("announced")["origin"]


def launch(session, tree, pages, **routes):
    """Start the application on a routed stand-in; return (record, app, main window, origin)."""
    record = tree.install_service(routed(pages, **routes))
    app = App.launch(session, tree)
    window = app.window()
    return record, app, window, origin_of(record)


def count(items, value):
    return sum(1 for item in items if item == value)


@pytest.fixture
def unused_listener():
    """A port on 127.0.0.1 where the test listens, to see whether anything connects to it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    s.setblocking(False)
    yield s
    s.close()


def asked(listener):
    """What was sent to the listener over every connection made to it so far.

    The web engine may open a bare connection to where a navigation would go while the decision
    is pending (a speculative preconnect); only a request sent over it would be a load.
    """
    sent = b""
    while True:
        try:
            conn, _ = listener.accept()
        except BlockingIOError:
            return sent
        conn.settimeout(0.2)
        try:
            sent += conn.recv(4096)
        except OSError:
            pass
        conn.close()


# (address, opened in the default browser as); "{port}" is the service's port, "{other}" a port
# where only the test listens.
MAIN_FRAME_ATTEMPTS = [
    ("/docs", None),
    ("/index.html", None),
    ("/?q=1", None),
    ("/?", None),
    ("/auth/login?next=%2F", None),
    ("/auth/login/next", None),
    ("/auth/logout", None),
    ("http://localhost:{port}/", None),
    ("http://user:secret@127.0.0.1:{port}/", None),
    ("http://127.0.0.1:{other}/", None),
    ("http://example.org/", None),
    ("ftp://127.0.0.1:{port}/", None),
    ("file:///etc/hostname", None),
    ("data:text/html,<h1>data</h1>", None),
    ("about:blank", None),
    ("blob", None),  # a blob: address the page makes of its own content
    ("mailto:someone@example.org", None),
    ("https://example.org/docs?a=1#part", "https://example.org/docs?a=1#part"),
    ("HTTPS://Example.ORG/Caps", "https://example.org/Caps"),
    ("https://127.0.0.1:{port}/", "https://127.0.0.1:{port}/"),
    # A "%" that starts no escape, which the web view accepts.
    ("/?q=50%", None),
    ("/50%", None),
    ("https://example.org/search?q=50%", "https://example.org/search?q=50%"),
]


def test_main_frame_leaves_only_for_the_browser(session, tree, unused_listener):
    other = unused_listener.getsockname()[1]
    attempts = [(a.replace("{other}", str(other)), b) for a, b in MAIN_FRAME_ATTEMPTS]
    workbench = page("<h1>Workbench</h1>", STEPS_JS + SPEECH_JS + f"""
      const attempts = {[a for a, _ in attempts]!r};
      let started = false;
      const run = async () => {{
        for (let address of attempts) {{
          address = address.replace('{{port}}', location.port);
          if (address === 'blob')
            address = URL.createObjectURL(new Blob(['<h1>blob</h1>'], {{type: 'text/html'}}));
          follow(address);
          await sleep(100);
          await report({{tried: address, now: location.href}});
        }}
        report({{done: true}});
      }};
      addEventListener('load', () => {{ if (!started) {{ started = true; run(); }} }});
    """)
    record, app, _, origin = launch(session, tree, {"/": workbench})
    port = origin.rsplit(":", 1)[1].rstrip("/")

    record.wait_report(lambda b: b.get("done"), timeout=20)
    tried = [b for b in record.reports() if "tried" in b]
    assert len(tried) == len(attempts)
    assert all(b["now"] == origin for b in tried), tried
    expected = [b.replace("{port}", port) for _, b in attempts if b]
    wait_until(lambda: len(session.browser_opened()) >= len(expected),
               message=lambda: f"browser got {session.browser_opened()}")
    assert session.browser_opened() == expected
    # The service saw its page once and the reports; nothing else reached it or the other port.
    assert [p for p in record.requests() if p != "/report"] == ["/"]
    assert asked(unused_listener) == b""
    assert speech_events(record) == [{"state": "ready"}]
    assert app.running()


# A large link or button the user clicks; its action is given per case. The page reports the
# click itself, so a click that missed cannot pass for one that was refused.
def clickable(element):
    return page(element, PLACE_JS + SPEECH_JS.replace(
        "report({", "report({place: place(document.getElementById('go')), ") +
        "document.getElementById('go').addEventListener('click', () => report({clicked: true}));")


@pytest.mark.parametrize("element, opened", [
    pytest.param("<a id=go target=_blank href='/' style='display:block;height:300px'>new</a>",
                 [], id="blank-link-to-workbench"),
    pytest.param("<a id=go target=_blank href='/docs' style='display:block;height:300px'>new</a>",
                 [], id="blank-link-to-other-path"),
    pytest.param("<a id=go target=_blank href='https://example.org/new' "
                 "style='display:block;height:300px'>new</a>",
                 ["https://example.org/new"], id="blank-link-to-https"),
    pytest.param("<button id=go style='width:400px;height:300px' "
                 "onclick=\"report({opened: String(window.open('/'))})\">open</button>",
                 [], id="window-open-workbench"),
    pytest.param("<button id=go style='width:400px;height:300px' "
                 "onclick=\"report({opened: String(window.open('https://example.org/popup'))})\">"
                 "open</button>", [], id="window-open-https"),
])
def test_new_window_requests_open_no_window(session, tree, element, opened):
    record, app, window, origin = launch(session, tree, {"/": clickable(element)})
    placed = record.wait_report(lambda b: "speech" in b)["place"]

    click_in_page(session, window, placed)
    record.wait_report(lambda b: b.get("clicked"))
    if "window.open" in element:
        assert record.wait_report(lambda b: "opened" in b) == {"opened": "null"}
    if opened:
        wait_until(lambda: session.browser_opened() == opened,
                   message=lambda: f"browser got {session.browser_opened()}")
    assert stays_false(lambda: top_level_windows(app) != [window] or
                       [p for p in record.requests() if p != "/report"] != ["/"], QUIET_PERIOD), (
        f"windows {top_level_windows(app)} (main {window}); requests {record.requests()}")
    assert session.browser_opened() == opened
    assert speech_events(record) == [{"state": "ready"}]


# (method, action, field, what the service gets as (method, path, body) or None, browser)
FORMS = [
    ("get", "/", "q=1", None, []),
    ("get", "/auth/login", "user=kit", None, []),
    ("post", "/", "q=1", ("POST", "/", "q=1"), []),
    ("post", "/auth/login", "user=kit", ("POST", "/auth/login", "user=kit"), []),
    ("post", "/docs", "q=1", None, []),
    ("get", "https://example.org/search", "q=1", None, ["https://example.org/search?q=1"]),
    ("post", "https://example.org/submit", "q=1", None, ["https://example.org/submit"]),
]


@pytest.mark.parametrize("method, action, field, served, opened", FORMS,
                         ids=[f"{m}-{a}" for m, a, *_ in FORMS])
def test_form_submission(session, tree, method, action, field, served, opened):
    name, value = field.split("=")
    workbench = page(
        f"<form id=form method={method} action='{action}'>"
        f"<input name={name} value={value}></form>",
        STEPS_JS + SPEECH_JS + """
        if (!sessionStorage.submitted) {
          sessionStorage.submitted = 1;
          addEventListener('load', async () => {
            document.getElementById('form').submit();
            await sleep(300);
            report({stayed: location.href});
          });
        }""")
    record, app, _, origin = launch(session, tree, {"/": workbench, "/auth/login": SIGN_IN})

    if served is None:
        assert record.wait_report(lambda b: "stayed" in b) == {"stayed": origin}
        assert [p for p in record.requests() if p != "/report"] == ["/"]
        assert record.events("form") == []
        wait_until(lambda: session.browser_opened() == opened,
                   message=lambda: f"browser got {session.browser_opened()}")
        assert speech_events(record) == [{"state": "ready"}]
    else:
        sent = record.wait_for("form")
        assert (sent["method"], sent["path"], sent["body"]) == served
        if served[1] == "/":
            # The answer is the workbench again: a finished load, so one more availability event.
            wait_until(lambda: len(speech_events(record)) == 2,
                       message=lambda: f"reports {record.reports()}")
        else:
            assert record.wait_report(lambda b: "signIn" in b)["signIn"] == origin + "auth/login"
    assert stays_false(lambda: len(session.browser_opened()) > len(opened), QUIET_PERIOD)
    assert session.browser_opened() == opened
    assert app.running()


def test_reload_loads_again_and_https_sub_frame_goes_to_the_browser_each_time(session, tree):
    workbench = page(
        "<h1>Workbench</h1><iframe id=frame src='https://example.org/frame'></iframe>",
        SPEECH_JS + """
        addEventListener('load', () => report({frame: document.getElementById('frame')
                                                 .contentWindow.location.href}));
        if (!sessionStorage.reloaded) {
          sessionStorage.reloaded = 1;
          addEventListener('load', () => setTimeout(() => location.reload(), 100));
        }""")
    record, app, _, origin = launch(session, tree, {"/": workbench})

    wait_until(lambda: len(speech_events(record)) == 2, message=lambda: f"{record.reports()}")
    assert [p for p in record.requests() if p != "/report"] == ["/", "/"]
    wait_until(lambda: len(session.browser_opened()) == 2,
               message=lambda: f"browser got {session.browser_opened()}")
    assert session.browser_opened() == ["https://example.org/frame"] * 2
    # The sub-frame itself stays empty.
    assert [b["frame"] for b in record.reports() if "frame" in b] == ["about:blank"] * 2
    assert stays_false(lambda: len(speech_events(record)) > 2 or len(record.requests("GET")) > 2,
                       QUIET_PERIOD)
    assert app.running()


def test_sign_in_start_back_and_forward(session, tree):
    workbench = page(
        "<h1>Workbench</h1><a id=signin href='/auth/login'>Sign in</a>",
        SPEECH_JS + """
        addEventListener('pageshow', () => {
          report({workbench: location.href});
          const step = Number(sessionStorage.step || 0);
          sessionStorage.step = step + 1;
          if (step === 0) setTimeout(() => document.getElementById('signin').click(), 100);
          if (step === 1) setTimeout(() => history.forward(), 100);
        });""")
    sign_in = page(
        "<h1>Sign in</h1>",
        """window.orvelleSpeechInput = (event) => report({signInSpeech: event});
        addEventListener('pageshow', () => {
          report({signIn: location.href});
          const step = Number(sessionStorage.signInStep || 0);
          sessionStorage.signInStep = step + 1;
          if (step === 0) setTimeout(() => history.back(), 300);
        });""", title="Sign in")
    record, app, _, origin = launch(session, tree, {"/": workbench, "/auth/login": sign_in})

    def shown():
        return [b.get("workbench") or b.get("signIn") for b in record.reports()
                if "workbench" in b or "signIn" in b]

    sign_in_address = origin + "auth/login"
    wait_until(lambda: len(shown()) >= 4, message=lambda: f"{record.reports()}")
    assert shown() == [origin, sign_in_address, origin, sign_in_address]
    # Every stop on the workbench is a finished load with its availability event; the sign-in
    # start is never told anything.
    wait_until(lambda: len(speech_events(record)) == 2, message=lambda: f"{record.reports()}")
    assert speech_events(record, at=origin) == [{"state": "ready"}] * 2
    assert stays_false(lambda: any("signInSpeech" in b for b in record.reports()) or
                       len(speech_events(record)) > 2, QUIET_PERIOD)
    requested = [p for p in record.requests() if p != "/report"]
    # Back and forward may come from the page cache; whatever reaches the service is one of the two.
    assert requested[:2] == ["/", "/auth/login"] and set(requested) == {"/", "/auth/login"}


# (what the link asks for, redirects, where the page is afterwards, paths the service gets,
#  browser)
REDIRECTS = [
    pytest.param("/auth/login", {"/auth/login": "/docs"}, "/", ["/", "/auth/login"], [],
                 id="sign-in-to-other-path"),
    pytest.param("/auth/login", {"/auth/login": "https://example.org/after"}, "/",
                 ["/", "/auth/login"], ["https://example.org/after"], id="sign-in-to-https"),
    pytest.param("/auth/login", {"/auth/login": "/"}, "/", ["/", "/auth/login", "/"], [],
                 id="sign-in-to-workbench"),
    pytest.param("/docs", {"/docs": "/"}, "/", ["/"], [], id="other-path-to-workbench"),
]


@pytest.mark.parametrize("link, redirects, after, requested, opened", REDIRECTS)
def test_redirects_are_judged_at_every_hop(session, tree, link, redirects, after, requested,
                                           opened):
    workbench = page(
        "<h1>Workbench</h1>", STEPS_JS + SPEECH_JS + f"""
        const load = Number(sessionStorage.load || 0) + 1;
        sessionStorage.load = load;
        addEventListener('load', async () => {{
          if (load > 1) {{ report({{arrived: location.href, load}}); return; }}
          follow({link!r});
          await sleep(400);
          report({{stayed: location.href, load}});
        }});""")
    record, app, _, origin = launch(session, tree, {"/": workbench, "/docs": page("docs")},
                                    redirects=redirects)

    end = record.wait_report(lambda b: "stayed" in b or "arrived" in b)
    assert end == ({"stayed": origin + after[1:], "load": 1} if len(requested) < 3 else
                   {"arrived": origin + after[1:], "load": 2})
    loads = 1 + count(requested[1:], "/")
    wait_until(lambda: len(speech_events(record)) == loads, message=lambda: f"{record.reports()}")
    wait_until(lambda: session.browser_opened() == opened,
               message=lambda: f"browser got {session.browser_opened()}")
    assert stays_false(lambda: len(speech_events(record)) > loads or
                       len(session.browser_opened()) > len(opened), QUIET_PERIOD)
    assert [p for p in record.requests() if p != "/report"] == requested
    assert app.running()


def test_fragment_changes_stay_on_the_page(session, tree):
    workbench = page(
        "<h1 id=top>Workbench</h1><a id=part href='#part'>part</a><p id=part-target>part</p>",
        STEPS_JS + SPEECH_JS + """
        const me = Math.random();
        addEventListener('load', async () => {
          document.getElementById('part').click();
          await sleep(100);
          report({link: location.href, me});
          location.hash = 'other';
          await sleep(100);
          report({script: location.href, me});
          follow(location.origin + '/#full');
          await sleep(100);
          report({full: location.href, me});
          location.hash = '50%';
          await sleep(100);
          report({percent: location.href, me});
        });""")
    record, app, _, origin = launch(session, tree, {"/": workbench})

    percent = record.wait_report(lambda b: "percent" in b)
    full = record.wait_report(lambda b: "full" in b)
    link = record.wait_report(lambda b: "link" in b)
    scripted = record.wait_report(lambda b: "script" in b)
    assert (link["link"], scripted["script"], full["full"], percent["percent"]) == (
        origin + "#part", origin + "#other", origin + "#full", origin + "#50%")
    assert link["me"] == scripted["me"] == full["me"] == percent["me"]  # one document throughout
    assert [p for p in record.requests() if p != "/report"] == ["/"]
    assert stays_false(lambda: len(speech_events(record)) > 1, QUIET_PERIOD)
    assert speech_events(record) == [{"state": "ready"}]


def test_sub_frames_load_only_the_sign_in_start(session, tree, unused_listener):
    other = unused_listener.getsockname()[1]
    frames = {
        "other-path": "src='/docs'",
        "query": "src='/?frame=1'",
        "other-port": f"src='http://127.0.0.1:{other}/'",
        "https": "src='https://example.org/frame'",
        "data": "src='data:text/html,<script>parent.postMessage(\"data ran\", \"*\")</script>'",
        "srcdoc": "srcdoc='<script>parent.postMessage(\"srcdoc ran\", \"*\")</script>'",
        "sign-in": "src='/auth/login'",
    }
    workbench = page(
        "<h1>Workbench</h1>" +
        "".join(f"<iframe id='{k}' {v}></iframe>" for k, v in frames.items()),
        SPEECH_JS + """
        addEventListener('message', (event) => report({message: event.data}));
        addEventListener('load', () => setTimeout(() => {
          const shown = {};
          for (const frame of document.querySelectorAll('iframe'))
            shown[frame.id] = frame.contentWindow.location.href;
          report({shown});
        }, 300));""")
    record, app, _, origin = launch(session, tree, {"/": workbench, "/docs": page("docs"),
                                                    "/auth/login": SIGN_IN})

    shown = record.wait_report(lambda b: "shown" in b)["shown"]
    assert shown == {k: (origin + "auth/login" if k == "sign-in" else "about:blank")
                     for k in frames}
    assert record.wait_report(lambda b: "signIn" in b) == {"signIn": origin + "auth/login",
                                                            "top": False}
    assert session.browser_opened() == ["https://example.org/frame"]
    assert sorted(p for p in record.requests() if p != "/report") == ["/", "/auth/login"]
    assert asked(unused_listener) == b""
    assert not any("message" in b for b in record.reports())
    assert speech_events(record) == [{"state": "ready"}]


def test_failed_load_shows_no_error_page_and_is_not_a_finished_one(session, tree):
    # The second request for "/" has its connection closed unanswered. The page keeps ticking
    # from the same document: an error page would have replaced it.
    workbench = page(
        "<h1>Workbench</h1>", SPEECH_JS + """
        const me = Math.random();
        let tick = 0;
        setInterval(() => report({tick: tick++, me}), 100);
        if (!sessionStorage.reloaded) {
          sessionStorage.reloaded = 1;
          addEventListener('load', () => setTimeout(() => location.reload(), 100));
        }""")
    record, app, _, origin = launch(session, tree, {"/": workbench}, drop={"/": 2})

    record.wait_for("dropped")
    # A tick of the first document (the page's speech events are reports too).
    first = record.wait_report(lambda b: "me" in b)
    body = record.wait_report(lambda b: b.get("tick", -1) >= first["tick"] + 5)
    assert body["me"] == first["me"]
    assert len({b["me"] for b in record.reports() if "me" in b}) == 1
    assert stays_false(lambda: len(speech_events(record)) > 1, QUIET_PERIOD)
    assert speech_events(record) == [{"state": "ready"}]


def test_failed_first_load_leaves_the_window_empty(session, tree):
    record, app, window, origin = launch(session, tree, {"/": page("<h1>Workbench</h1>")},
                                         drop={"/": 1})
    record.wait_for("dropped")
    # No error page is painted: the web view stays one flat colour.
    assert stays_false(lambda: app.content_colours() > 16, QUIET_PERIOD)
    assert app.running() and app.alerts() == []
