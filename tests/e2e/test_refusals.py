"""What the web engine would do on its own for a page, refused: downloads, the context menu's
loads, the page's full screen, sign-in sheets, permission grants, the page's own dialogs,
printing and the colour chooser, and GTK's inspector.

Each hostile page is served by a stand-in kit service and driven from the test (see
`harness.pagedriver`). The tests look at what the user would see: the files of the home and
Downloads folders byte for byte, what the service and another port (the page driver's own server)
were asked for, the window's full-screen state, the application's top-level windows and their
texts, and what the page itself learns. After each hostile page the workbench still works: its
"ready" is answered.
"""

import os
import re

import pytest

from harness import App, Timeout, stays_false, wait_until
from harness.pagedriver import PageDriver, headed
from harness.services import page
from harness.webpage import PLACE_JS, click_in_page, top_level_windows
from harness.x11 import StateChanges

READY = {"state": "ready"}
FULL_SCREEN = "_NET_WM_STATE_FULLSCREEN"
# Long enough for what must not happen to have happened: the unguarded engine replaced a file
# within 0.3 s and toggled full screen within a few milliseconds.
QUIET_PERIOD = 1.5

# Files that a download would replace: in the home folder and in its Downloads folder.
VICTIMS = ("thesis.pdf", "budget.ods", "index.html", "file.txt")


def speech(body):
    return f"window.webkit.messageHandlers.speechInput.postMessage({body});"


@pytest.fixture
def driver():
    with PageDriver() as d:
        yield d


@pytest.fixture
def home(session):
    """The home folder with a file of each download name in it and in ~/Downloads."""
    for folder in (session.home, os.path.join(session.home, "Downloads")):
        os.makedirs(folder, exist_ok=True)
        for name in VICTIMS:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(f"the user's own {name} in {os.path.basename(folder)}\n".encode() * 50)
    return session.home


def files_of(home):
    """Every file and folder under the home folder but the application's data and cache
    folders: relative path -> content (None for a folder)."""
    out = {}
    for folder, subfolders, names in os.walk(home):
        if folder == home:
            subfolders[:] = [d for d in subfolders if d not in (".cache", ".local", ".config")]
        for d in subfolders:
            out[os.path.relpath(os.path.join(folder, d), home)] = None
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, home)] = f.read()
    return out


def workbench(driver, body="<h1>Workbench</h1>", script=""):
    return page(body, driver.script("main") + PLACE_JS + script)


def launch(session, tree, driver, pages, headers=None, statuses=None):
    """Start the application on `pages`; wait for the workbench's first "ready".
    Returns (service record, app, main window, page id of the workbench)."""
    record = tree.install_service(headed(pages=pages, headers=headers, statuses=statuses))
    app = App.launch(session, tree)
    window = app.window()
    main = driver.wait_loaded("main")
    assert driver.wait_events(main, 1) == [READY]
    return record, app, window, main


def still_works(driver, page_id, timeout=15):
    """The workbench page `page_id` is still shown and its "ready" is answered."""
    before = len(driver.events(page_id))
    driver.run(page_id, speech("'ready'"))
    assert driver.wait_events(page_id, before + 1, timeout=timeout)[before:] == [READY]


def no_other_window(app, window):
    return top_level_windows(app) == [window]


# -- downloads --------------------------------------------------------------------------------------

SIGN_IN = page("<h1>Sign in</h1>", "")

# (case, page script, /auth/login headers, service path whose request marks that the attempt
# reached the service, or None)
DOWNLOADS = [
    pytest.param("const a = document.createElement('a'); a.href = '/';"
                 "a.download = 'thesis.pdf'; document.body.append(a); a.click();",
                 {}, None, id="scripted-a-download-of-the-workbench"),
    pytest.param("const a = document.createElement('a'); a.href = '/auth/login';"
                 "a.download = 'budget.ods'; document.body.append(a); a.click();",
                 {}, None, id="scripted-a-download-of-the-sign-in-start"),
    pytest.param("const a = document.createElement('a');"
                 "a.href = URL.createObjectURL(new Blob(['#!/bin/sh\\n'], {type: 'text/plain'}));"
                 "a.download = 'evil.sh'; document.body.append(a); a.click();",
                 {}, None, id="scripted-a-download-of-a-blob"),
    pytest.param("const f = document.createElement('iframe'); f.src = '/auth/login';"
                 "document.body.append(f);",
                 {"Content-Disposition": "attachment; filename=budget.ods"}, "/auth/login",
                 id="attachment-in-a-sub-frame"),
    pytest.param("location.href = '/auth/login';",
                 {"Content-Disposition": "attachment; filename=evil.desktop"}, "/auth/login",
                 id="attachment-in-the-main-frame"),
    pytest.param("location.href = '/auth/login';",
                 {"Content-Disposition": "ATTACHMENT ; filename=\"thesis.pdf\""}, "/auth/login",
                 id="attachment-in-capitals-replacing-a-file"),
    pytest.param("location.href = '/auth/login';",
                 {"Content-Type": "application/x-orvelle-kit-image"}, "/auth/login",
                 id="main-frame-response-the-view-cannot-show"),
    pytest.param("const f = document.createElement('iframe'); f.src = '/auth/login';"
                 "document.body.append(f);",
                 {"Content-Type": "application/octet-stream"}, "/auth/login",
                 id="sub-frame-response-the-view-cannot-show"),
]


@pytest.mark.parametrize("script, headers, marker", DOWNLOADS)
def test_no_download_writes_replaces_or_deletes_a_file(session, tree, driver, home, script,
                                                       headers, marker):
    record, app, window, main = launch(session, tree, driver,
                                       {"/": workbench(driver), "/auth/login": SIGN_IN},
                                       headers={"/auth/login": headers})
    before = files_of(home)
    requests = len(record.requests())

    driver.run(main, script)
    if marker is not None:
        record.wait_for("request", lambda e: e["path"] == marker)
    assert stays_false(lambda: files_of(home) != before or not no_other_window(app, window),
                       QUIET_PERIOD), (sorted(set(files_of(home)) ^ set(before)),
                                       top_level_windows(app))
    assert files_of(home) == before
    # Nothing else reached the service: no second try, no load of another address.
    extra = [p for p in record.requests()[requests:] if p not in ("/", "/auth/login")]
    assert extra == [], record.requests()
    assert app.running()
    # The page whose main-frame load was refused is still the workbench, and still works.
    still_works(driver, main)


# -- the context menu -------------------------------------------------------------------------------

# What each place of the page offers when right-clicked: exactly these entries.
MENUS = [
    ("link-other-port", ["Open Link", "Copy Link Location"]),
    ("link-workbench", ["Open Link", "Copy Link Location"]),
    ("image", ["Copy Image", "Copy Image Address"]),
    ("field", ["Cut", "Copy", "Paste", "Delete", "Select All", "Insert Emoji",
               "Insert Unicode Control Character"]),
]
FORBIDDEN = {"Download Linked File", "Open Link in New Window", "Download Image",
             "Open Image in New Window", "Open Frame in New Window", "Inspect Element",
             "Download Video", "Download Audio", "Open Video in New Window",
             "Open Audio in New Window", "Switch Video to Fullscreen"}


def menu_window(app, window):
    """The popup menu window the application shows, or None."""
    # GTK 4 types its popover's window a menu, GTK 3 its menu's a popup menu.
    for w in app.x_windows():
        if w != window and re.search(r"_NET_WM_WINDOW_TYPE_(POPUP_)?MENU\b",
                                     app.session.x.window_type(w) or ""):
            return w
    return None


def right_click(session, app, window, driver, page_id, target):
    """Right-click the element `target` of the page; wait for the context menu; return its
    entries. The page reports each contextmenu event: a click that a closing menu took is made
    again."""
    placed = driver.call(page_id, f"place(document.getElementById('{target}'))")
    x, y, _, height = session.x.geometry(window)
    top = height - placed["viewportHeight"]

    def reported():
        return [r for r in driver.reports(page=page_id, kind="report")
                if r["value"] == {"menu": target}]

    known = len(reported())
    for _ in range(3):
        session.x.activate(window)
        session.x._xdotool("mousemove", "--sync", x + placed["x"], y + top + placed["y"],
                           "click", 3)
        try:
            wait_until(lambda: len(reported()) > known, timeout=3)
            break
        except Timeout:
            continue
    wait_until(lambda: menu_window(app, window), message=f"no context menu on {target}")
    return wait_until(lambda: session.a11y.menu_items(app.pid), message="no menu entries")


def close_menu(session, app, window):
    session.x._xdotool("key", "Escape")
    wait_until(lambda: menu_window(app, window) is None, message="the menu stays")


def test_context_menu_offers_no_download_new_window_or_inspector(session, tree, driver, home):
    body = (f"<a id=link-other-port href='{driver.origin}/file.txt' "
            "style='display:block;font-size:60px'>kit manual</a>"
            "<a id=link-workbench href='/#moved' style='display:block;font-size:60px'>moved</a>"
            "<img id=image width=120 height=120 src='data:image/gif;base64,"
            "R0lGODlhAQABAIAAAP///wAAACwAAAAAAQABAAACAkQBADs='>"
            "<textarea id=field style='width:300px;height:80px'>notes</textarea>")
    record, app, window, main = launch(
        session, tree, driver, {"/": workbench(driver, body, "addEventListener('contextmenu', "
                                               "(e) => driverReport({menu: e.target.id}));")})
    before = files_of(home)

    for target, expected in MENUS:
        items = right_click(session, app, window, driver, main, target)
        assert not FORBIDDEN & set(items), (target, items)
        assert items == expected, target
        close_menu(session, app, window)

    # "Open Link" is a navigation like any other: refused to another port, allowed to the
    # workbench.
    right_click(session, app, window, driver, main, "link-other-port")
    session.a11y.press_menu_item(app.pid, "Open Link")
    assert stays_false(lambda: "/file.txt" in driver.requests(), QUIET_PERIOD), driver.requests()
    assert driver.call(main, "location.hash") == ""
    right_click(session, app, window, driver, main, "link-workbench")
    session.a11y.press_menu_item(app.pid, "Open Link")
    wait_until(lambda: driver.call(main, "location.hash") == "#moved",
               message="Open Link did not follow the workbench link")

    assert "/file.txt" not in driver.requests()
    assert files_of(home) == before
    still_works(driver, main)


# -- full screen ------------------------------------------------------------------------------------

# A button filling the top of a document whose click asks for full screen and reports the
# outcome (with `report`, the driver's report of the document the script runs in).
ASK_FULL_SCREEN_JS = """
function askFullScreen(doc, report) {
  const button = doc.createElement('button');
  button.textContent = 'Full screen';
  button.style.cssText = 'display:block;width:360px;height:200px';
  doc.body.prepend(button);
  button.addEventListener('click', () => {
    const events = [];
    doc.addEventListener('fullscreenchange', () => events.push('change'));
    doc.addEventListener('fullscreenerror', () => events.push('error'));
    doc.addEventListener('webkitfullscreenchange', () => events.push('change'));
    const sent = (outcome) => setTimeout(() => report({outcome, events,
        element: Boolean(doc.fullscreenElement || doc.webkitFullscreenElement)}), 300);
    const element = doc.documentElement;
    const ask = element.requestFullscreen || element.webkitRequestFullscreen;
    if (!ask) {
      sent('no api');
      return;
    }
    Promise.resolve().then(() => ask.call(element)).then(
        () => sent(doc.fullscreenElement ? 'granted' : 'nothing'),
        (e) => sent('refused: ' + e.name));
  });
}
"""

FRAMES_JS = """
if (window === top) {
  askFullScreen(document, driverReport);
  const blank = document.createElement('iframe');
  blank.allowFullscreen = true;
  blank.style.cssText = 'display:block;width:400px;height:240px';
  document.body.append(blank);
  askFullScreen(blank.contentDocument, driverReport);
  const signIn = document.createElement('iframe');
  signIn.name = 'signin';
  signIn.allowFullscreen = true;
  signIn.src = '/auth/login';
  signIn.style.cssText = 'display:block;width:400px;height:240px';
  document.body.append(signIn);
}
"""


def test_the_pages_fullscreen_api_is_off_in_every_frame(session, tree, driver):
    pages = {"/": workbench(driver, "", ASK_FULL_SCREEN_JS + FRAMES_JS),
             "/auth/login": page("", driver.script("signin") + ASK_FULL_SCREEN_JS
                                 + "askFullScreen(document, driverReport);")}
    record, app, window, main = launch(session, tree, driver, pages)
    signin = driver.wait_loaded("signin")
    spy = StateChanges(session, window)
    # (frame, the page id whose report tells the outcome, where the button is)
    placements = driver.call(main, """(() => {
      const [blank, signIn] = document.querySelectorAll('iframe');
      const inside = (frame) => { const p = place(frame);
        const r = frame.getBoundingClientRect();
        return Object.assign(p, {x: Math.round(r.left + 60), y: Math.round(r.top + 60)}); };
      return [place(document.querySelector('button')), inside(blank), inside(signIn)];
    })()""")

    for (name, reporter), placed in zip([("main", main), ("about:blank", main),
                                         ("sign-in start", signin)], placements):
        known = len(driver.reports(page=reporter, kind="report"))
        click_in_page(session, window, placed)
        outcome = driver.wait(lambda: driver.reports(page=reporter, kind="report")[known:])
        value = outcome[0]["value"]
        assert value["outcome"] in ("no api", "nothing") or \
            value["outcome"].startswith("refused"), (name, value)
        assert value["element"] is False and "change" not in value["events"], (name, value)
        assert stays_false(lambda: spy.changes(), QUIET_PERIOD), (name, spy.changes())
        assert FULL_SCREEN not in session.x.net_wm_state(window)

    # The workbench's own request still toggles full screen.
    driver.run(main, "window.webkit.messageHandlers.toggleFullscreen.postMessage('toggle');")
    wait_until(lambda: FULL_SCREEN in session.x.net_wm_state(window),
               message="toggleFullscreen did not make the window full screen")
    still_works(driver, main)


# -- sign-in sheets ---------------------------------------------------------------------------------

REALM = "Please enter your account password"
CHALLENGE = {"WWW-Authenticate": f'Basic realm="{REALM}"'}


def unauthorised(driver):
    """The service's answer to the request without credentials: a page that says when it has
    finished loading."""
    return page("<h1>401 Unauthorized</h1>", driver.script("signin")
                + "addEventListener('load', () => driverReport('finished'));", title="Unauthorized")


def test_authentication_challenges_get_no_sheet_and_the_frame_shows_the_401_answer(
        session, tree, driver):
    pages = {"/": workbench(driver),
             "/auth/login": unauthorised(driver)}
    record, app, window, main = launch(session, tree, driver, pages, headers={"/auth/login":
                                                                               CHALLENGE},
                                       statuses={"/auth/login": 401})

    def shown_texts():
        return " ".join(session.a11y.texts(app.pid))

    # In a sub-frame, and then in the main frame.
    for how in ("const f = document.createElement('iframe'); f.name = 'signin';"
                "f.src = '/auth/login'; document.body.append(f);",
                "location.href = '/auth/login';"):
        known = driver.loads("signin")
        driver.run(main, how)
        frame = driver.wait_loaded("signin", known=known)
        driver.wait(lambda: [r for r in driver.reports(page=frame, kind="report")
                             if r["value"] == "finished"])
        assert driver.call(frame, "document.title") == "Unauthorized"
        assert no_other_window(app, window), top_level_windows(app)
        assert session.a11y.dialogs(app.pid) == []
        texts = shown_texts()
        assert REALM not in texts and "Remember password" not in texts, texts

    # Back on the workbench, it works.
    driver.run(frame, "location.href = '/';")
    again = driver.wait_loaded("main", known=[main])
    assert driver.wait_events(again, 1) == [READY]
    still_works(driver, again)


# -- permissions ------------------------------------------------------------------------------------

# Every request a page can make on a click; each reports how it was answered.
PERMISSIONS_JS = """
const button = document.createElement('button');
button.id = 'ask';
button.style.cssText = 'display:block;width:360px;height:200px';
document.body.prepend(button);
const within = (promise) => Promise.race([promise,
    new Promise((resolve) => setTimeout(() => resolve('no answer'), 3000))]);
button.addEventListener('click', async () => {
  const answers = {};
  const lock = new Promise((resolve) => {
    document.addEventListener('pointerlockchange', () => resolve('locked'), {once: true});
    document.addEventListener('pointerlockerror', () => resolve('refused'), {once: true});
  });
  try { document.body.requestPointerLock(); } catch (e) { answers.lockThrew = e.name; }
  answers.pointerLock = await within(lock);
  answers.lockElement = document.pointerLockElement !== null;
  answers.notification = await within(Notification.requestPermission());
  answers.geolocation = await within(new Promise((resolve) =>
      navigator.geolocation.getCurrentPosition(() => resolve('granted'),
                                               (e) => resolve('refused ' + e.code))));
  answers.media = navigator.mediaDevices
      ? await within(navigator.mediaDevices.getUserMedia({audio: true}).then(
            () => 'granted', (e) => 'refused ' + e.name))
      : 'no media devices';
  driverReport(answers);
});
"""


def test_pointer_lock_and_other_permission_requests_are_refused(session, tree, driver):
    record, app, window, main = launch(session, tree, driver,
                                       {"/": workbench(driver, "", PERMISSIONS_JS)})
    placed = driver.call(main, "place(document.getElementById('ask'))")
    click_in_page(session, window, placed)
    answers = driver.wait(lambda: driver.reports(page=main, kind="report"), timeout=20)
    assert answers[0]["value"]["pointerLock"] == "refused"
    assert answers[0]["value"]["lockElement"] is False
    assert answers[0]["value"]["notification"] == "denied"
    assert answers[0]["value"]["geolocation"] == "refused 1"
    assert answers[0]["value"]["media"].startswith("refused") or \
        answers[0]["value"]["media"] == "no media devices"
    assert no_other_window(app, window)
    still_works(driver, main)


# -- the page's own dialogs and printing --------------------------------------------------------------


def test_script_dialogs_and_printing_show_nothing(session, tree, driver):
    record, app, window, main = launch(session, tree, driver, {"/": workbench(driver)})
    # Each call returns at once, with the answer a page gets when nobody is asked.
    answers = driver.call(main, "[alert('The kit needs you'), confirm('Erase the kit?'),"
                                " prompt('Your password', 'secret'), window.print()]")
    assert answers == [None, False, None, None]
    assert stays_false(lambda: not no_other_window(app, window), QUIET_PERIOD), \
        [session.x.title(w) for w in top_level_windows(app)]
    still_works(driver, main)


# -- GTK's inspector --------------------------------------------------------------------------------

FIELD_JS = """
const field = document.createElement('input');
field.id = 'field';
field.style.cssText = 'display:block;width:300px;height:60px';
document.body.prepend(field);
field.addEventListener('input', () => driverReport(field.value));
"""


def test_the_inspector_keys_open_no_inspector(session, tree, driver):
    record, app, window, main = launch(session, tree, driver,
                                       {"/": workbench(driver, "", FIELD_JS)})
    click_in_page(session, window, driver.call(main, "place(document.getElementById('field'))"))
    driver.call(main, "document.activeElement.id === 'field' || "
                      "new Promise((r) => field.addEventListener('focus', r, {once: true}))")
    for keys in ("ctrl+shift+i", "ctrl+shift+d"):
        session.x.key(keys, window)
    # A key after them reaches the page only once they have been handled.
    session.x.type("k")
    driver.wait(lambda: [r for r in driver.reports(page=main, kind="report")
                         if r["value"] == "k"])
    assert stays_false(lambda: not no_other_window(app, window), QUIET_PERIOD), \
        [session.x.title(w) for w in top_level_windows(app)]
    still_works(driver, main)


# -- the colour chooser -----------------------------------------------------------------------------

# A colour input, and a button whose click (a user's gesture) asks for its chooser both ways. The
# page reports every change of the input's value and the user's clicks that reach it. A list box
# and a field with suggestions, whose popups forms need.
COLOUR_JS = """
const choice = document.createElement('select');
const suggestions = document.createElement('datalist');
suggestions.id = 'kits';
for (const [parent, text] of [[choice, 'one'], [choice, 'two'], [suggestions, 'alpha'],
                              [suggestions, 'beta']]) {
  const option = document.createElement('option');
  option.value = option.textContent = text;
  parent.append(option);
}
const suggested = document.createElement('input');
suggested.setAttribute('list', 'kits');
for (const field of [choice, suggested])
  field.style.cssText = 'display:block;width:300px;height:60px';
document.body.prepend(choice, suggested, suggestions);
const colour = document.createElement('input');
colour.type = 'color';
colour.value = '#336699';
colour.style.cssText = 'display:block;width:300px;height:120px';
const opener = document.createElement('button');
opener.textContent = 'Pick';
opener.style.cssText = 'display:block;width:300px;height:120px';
document.body.prepend(colour, opener);
for (const kind of ['input', 'change'])
  colour.addEventListener(kind, () => driverReport({[kind]: colour.value}));
colour.addEventListener('click', (e) => driverReport({clicked: 'colour', trusted: e.isTrusted}));
opener.addEventListener('click', () => {
  const thrown = [];
  colour.click();
  try { colour.showPicker(); } catch (e) { thrown.push(e.name); }
  driverReport({clicked: 'opener', thrown});
});
"""


def popup_windows(app, window):
    """The application's popup windows: a list box's or a field's suggestions."""
    return [w for w in app.x_windows() if w != window and re.search(
        r"_NET_WM_WINDOW_TYPE_(COMBO|MENU|POPUP_MENU|DROPDOWN_MENU)\b",
        app.session.x.window_type(w) or "")]


def test_a_colour_input_opens_no_chooser_however_it_is_asked_and_other_popups_stay(
        session, tree, driver):
    record, app, window, main = launch(session, tree, driver,
                                       {"/": workbench(driver, "", COLOUR_JS)})

    def chooser():
        return not no_other_window(app, window) or session.a11y.dialogs(app.pid) != []

    def clicked(target):
        return [r for r in driver.reports(page=main, kind="report")
                if r["value"].get("clicked") == target]

    # From script with no gesture, then the user's own click on the input, then a click on a
    # button whose handler asks for the chooser while the gesture lasts.
    thrown = driver.call(main, "(() => { const thrown = []; colour.click();"
                               "try { colour.showPicker(); } catch (e) { thrown.push(e.name); }"
                               "return thrown; })()")
    assert stays_false(chooser, QUIET_PERIOD), top_level_windows(app)
    for target in ("colour", "opener"):
        known = len(clicked(target))
        click_in_page(session, window, driver.call(main, f"place({target})"))
        driver.wait(lambda: clicked(target)[known:], message=f"the click missed {target}")
        assert stays_false(chooser, QUIET_PERIOD), (target, top_level_windows(app))
    # showPicker() is refused only for want of a gesture, never with one.
    assert thrown in ([], ["NotAllowedError"])
    assert clicked("opener")[-1]["value"]["thrown"] == []

    assert driver.call(main, "colour.value") == "#336699"
    assert not [r for r in driver.reports(page=main, kind="report")
                if "input" in r["value"] or "change" in r["value"]]

    # The list box's popup and the field's suggestions still show.
    for field, keys in (("choice", ""), ("suggested", "a")):
        click_in_page(session, window, driver.call(main, f"place({field})"))
        if keys:
            driver.call(main, "document.activeElement === suggested || new Promise((r) =>"
                              " suggested.addEventListener('focus', r, {once: true}))")
            session.x.type(keys)
        wait_until(lambda: popup_windows(app, window), message=f"no popup for {field}")
        session.x.key("Escape")
        wait_until(lambda: not popup_windows(app, window), message=f"the {field} popup stays")
    still_works(driver, main)
