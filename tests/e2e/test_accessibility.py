"""What assistive technology reads and does in the application, through the session's real
accessibility bus (AT-SPI): the workbench page inside the main window, the alerts, the choosers.

A GTK 3 window embeds the page's accessible objects below its web view (an ATK socket whose child
is the root the web process exposes). A GTK 4 window can only do so through GtkAtSpiSocket, which
GTK added in 4.14; with an older GTK 4 the window's tree ends at the web view, and the tests of
the page are skipped with the versions found. The native windows are read with either toolkit.

Where the focus goes is judged by what a screen reader is told: the focus events, recorded by a
listener started before the application.
"""

import os
import re

import pytest

from harness import App, services, stays_false, toolkit, wait_until
from harness.a11y import ALERT_ROLES, CHOOSER_ROLES, Atspi, FocusEvents
from harness.app import WINDOW_TITLE
from harness.filechooser import PAIRING_TITLE, UPLOAD_TITLE
from harness.services import page
from harness.webpage import dialogs
from test_pairing_import import choose

Role = Atspi.Role

TITLE = "Kit bench"
HEADING = "Bench of kit one"
PARAGRAPH = "Connect the kit to read its boards."
FIELD_LABEL = "Kit name"
FIELD_VALUE = "kit-one"
BUTTON = "Connect kit"
BEFORE, AFTER = "Not connected", "Kit connected"

BENCH_PAGE = page(
    f"<h1>{HEADING}</h1><p>{PARAGRAPH}</p>"
    f"<label for=kit>{FIELD_LABEL}</label> <input id=kit type=text value='{FIELD_VALUE}'>"
    # The button's accessible name is its ARIA label, not its visible text.
    f"<button id=connect aria-label='{BUTTON}'>&#9654;</button><p id=status>{BEFORE}</p>",
    "document.getElementById('connect').addEventListener('click', () => {"
    f"  document.getElementById('status').textContent = '{AFTER}';"
    "  report({pressed: true});"
    "});"
    "report({ready: true});",
    title=TITLE)

ALERT_MESSAGE = "Orvelle could not start"
SERVICE_STOPPED = "The local service stopped. Reopen Orvelle to reconnect."


def first(nodes, role, name=None, text=None):
    """Index of the first (role, name, text) in `nodes` with that role and, when given, that
    name and text; None when there is none."""
    for i, (r, n, t) in enumerate(nodes):
        if r == role and name in (None, n) and text in (None, t):
            return i
    return None


def skip_unless_page_is_read(tree):
    kit = toolkit(tree)
    if not kit.embeds_web_accessibility:
        pytest.skip(f"the application uses {kit} ({kit.library}): before GTK 4.14 there is no "
                    "GtkAtSpiSocket, so the window's accessibility tree ends at the web view")


def test_page_is_read_below_the_window_and_its_button_pressed(session, tree):
    skip_unless_page_is_read(tree)
    record = tree.install_service(services.recording(pages={"/": BENCH_PAGE}))
    app = App.launch(session, tree)
    app.window()
    record.wait_report(lambda b: b.get("ready"))

    # Each object as assistive technology reads it, in the page's order; the page's tree is
    # built as it is asked for, so the first readings may miss parts.
    wanted = [(Role.DOCUMENT_WEB, TITLE, None), (Role.HEADING, HEADING, HEADING),
              (Role.PARAGRAPH, None, PARAGRAPH), (Role.ENTRY, FIELD_LABEL, FIELD_VALUE),
              (Role.PUSH_BUTTON, BUTTON, None), (Role.PARAGRAPH, None, BEFORE)]

    def found():
        try:
            nodes = app.accessible_content()
        except RuntimeError:  # the window is not read yet
            return None
        places = [first(nodes, *w) for w in wanted]
        return places if None not in places else None

    places = wait_until(found, timeout=20, message=lambda: (
        f"not all of {wanted} below the window: {app.accessible_content()}"))
    assert places == sorted(places)
    # The label itself is read too, but its field already carries its text as name.
    assert first(app.accessible_content(), Role.LABEL, text=FIELD_LABEL) is not None

    app.press_accessible(BUTTON)
    assert record.wait_report(lambda b: b.get("pressed")) == {"pressed": True}
    wait_until(lambda: first(app.accessible_content(), Role.PARAGRAPH, text=AFTER) is not None,
               message=lambda: f"the page's change is not read: {app.accessible_content()}")
    assert first(app.accessible_content(), Role.PARAGRAPH, text=BEFORE) is None

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0


def test_alert_is_named_by_its_message_and_return_presses_its_default_button(session, tree):
    tree.install_service(services.crash_at_once())
    app = App.launch(session, tree)
    main_window = app.window()

    alert = app.wait_alert()
    assert (alert.message, alert.secondary) == (ALERT_MESSAGE, SERVICE_STOPPED)
    # One button, "OK" (GTK 4.8 reads its mnemonic label before its text: "_OK OK").
    assert len(alert.buttons) == 1 and "OK" in alert.buttons[0].split(), alert.buttons
    # Named by its message, for assistive technology and in its title.
    [shown] = [d for d in session.a11y.dialogs(app.pid) if d["labels"]]
    assert shown["role"] in ALERT_ROLES and shown["name"] == ALERT_MESSAGE, shown
    window, = wait_until(lambda: dialogs(app, main_window), message="the alert has no window")
    assert session.x.title(window) == ALERT_MESSAGE

    # The keyboard alone answers the alert; answering it ends the application.
    session.x.key("Return", window)
    assert app.wait_exit() == 0


CHOOSER_PAGE = page("<input id=file type=file style='display:block;width:300px;height:60px'>",
                    "document.getElementById('file').focus(); report({ready: true});")


# How the user opens each chooser: Ctrl+I for the pairing file; Space on the page's file input,
# which the page has focused, for an upload.
@pytest.mark.parametrize("keys, title", [
    pytest.param("ctrl+i", PAIRING_TITLE, id="pairing"),
    pytest.param("space", UPLOAD_TITLE, id="upload"),
])
def test_file_choosers_carry_their_titles(session, tree, keys, title):
    record = tree.install_service(services.recording(pages={"/": CHOOSER_PAGE}))
    app = App.launch(session, tree)
    main_window = app.window()
    record.wait_report(lambda b: b.get("ready"))

    session.x.key(keys, main_window)
    chooser, = wait_until(lambda: dialogs(app, main_window), message="no chooser opened")

    def others():
        # The chooser is the window besides the main one (GTK 4.8 gives it no dialog role).
        try:
            return [(w["name"], w["role"]) for w in session.a11y.windows(app.pid)
                    if w["name"] != WINDOW_TITLE]
        except RuntimeError:  # a window went while it was being read
            return None

    # What the screen reader announces for the window, and what the window manager shows.
    [(name, role)] = wait_until(others, message=lambda: f"the chooser is not read: "
                                f"{session.a11y.windows(app.pid)}")
    assert name == title
    assert session.x.title(chooser) == title

    session.x.key("Escape", chooser)
    wait_until(lambda: dialogs(app, main_window) == [], message="the chooser stayed open")
    assert app.running()
    kit = toolkit(tree)
    if role not in CHOOSER_ROLES and kit.major == 4 and not kit.embeds_web_accessibility:
        pytest.skip(f"the application uses {kit}: its file chooser has the role {role.value_nick}, "
                    "GTK 4.8 gives it no dialog role")
    assert role in CHOOSER_ROLES


# A name made of a toolkit class's name ("GtkPopoverMenuBar") is what GTK 4.8 reads for an object
# given none.
CLASS_NAME = re.compile(r"^(Gtk|WebKit)[A-Z]")
MENUS = {"Orvelle": ["Import Kit Pairing…", "Quit Orvelle"],
         "Edit": ["Cut", "Copy", "Paste", "Select All"]}


def test_menu_bar_and_its_menus_are_read_by_their_names(session, tree):
    focus = FocusEvents(session)
    record = tree.install_service(services.recording())
    app = App.launch(session, tree)
    window = app.window()
    record.wait_report()

    def bar():
        try:
            nodes = app.accessible_content()
        except RuntimeError:  # the window is not read yet
            return None
        return next(((n,) for r, n, _ in nodes if r == Role.MENU_BAR), None)

    name, = wait_until(bar, timeout=10, message=lambda: f"no menu bar: {app.accessible_content()}")
    assert not CLASS_NAME.match(name), name

    def items_of(menu):
        """The items read below the menu named `menu` (GTK 3 lists every menu's items at all
        times; GTK 4 those of an open one), or None while it is not read. The next menu, or the
        menu bar's next title, ends them."""
        nodes = app.accessible_content()
        start = first(nodes, Role.MENU, menu)
        if start is None:
            return None
        items = []
        for r, n, _ in nodes[start + 1:]:
            if r in (Role.MENU, Role.MENU_BAR) or (r == Role.MENU_ITEM and n in MENUS):
                break
            if r == Role.MENU_ITEM:
                items.append(n)
        return items or None

    # F10 takes the focus to the first menu (GTK 4.24: to its title in the bar, where Down opens
    # it): what the reader announces is named, and so is every item.
    mark = focus.mark()
    session.x.key("F10", window)
    heard = wait_until(lambda: focus.last_focus(mark), message="F10 moved no focus")
    assert heard["role"] in (Role.MENU, Role.MENU_ITEM), heard
    assert heard["name"] in ("Orvelle", MENUS["Orvelle"][0]), heard
    if (heard["role"], heard["name"]) == (Role.MENU_ITEM, "Orvelle"):
        mark = focus.mark()
        session.x.key("Down")
        heard = wait_until(lambda: focus.last_focus(mark), message="Down moved no focus")
        assert (heard["role"], heard["name"]) == (Role.MENU_ITEM, MENUS["Orvelle"][0]), heard
    for menu, items in MENUS.items():
        assert wait_until(lambda: items_of(menu), timeout=10, message=lambda: (
            f"the menu {menu} is not read: {app.accessible_content()}")) == items
        session.x._xdotool("key", "Right")  # on to the next menu

    session.x._xdotool("key", "Escape")
    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0


# -- where the focus goes after Escape --------------------------------------------------------------

FOCUS_PAGE = page(f"<h1>{HEADING}</h1><label for=kit>{FIELD_LABEL}</label> "
                  f"<input id=kit type=text value='{FIELD_VALUE}'>",
                  "document.getElementById('kit').focus(); report({ready: true});", title=TITLE)


def open_menu(session, app, window):
    session.x.key("F10", window)


def open_context_menu(session, app, window):
    session.x.key("shift+F10", window)  # the keyboard's way, on the page's focused field


def open_chooser(session, app, window):
    session.x.key("ctrl+i", window)
    wait_until(lambda: dialogs(app, window), message="no chooser opened")


def open_alert(session, app, window):
    damaged = os.path.join(session.home, "damaged.json")
    with open(damaged, "w") as f:
        f.write("not a pairing")
    choose(session, app, window, damaged)
    app.wait_alert()


@pytest.mark.parametrize("open_it", [
    pytest.param(open_menu, id="menu"),
    pytest.param(open_context_menu, id="context-menu"),
    pytest.param(open_chooser, id="chooser"),
    pytest.param(open_alert, id="alert"),
])
def test_focus_is_back_on_the_page_when_escape_closes(session, tree, open_it):
    skip_unless_page_is_read(tree)
    focus = FocusEvents(session)
    record = tree.install_service(services.recording(pages={"/": FOCUS_PAGE}))
    app = App.launch(session, tree)
    window = app.window()
    record.wait_report(lambda b: b.get("ready"))

    def on_page(mark):
        heard = focus.last_focus(mark)
        return heard is not None and heard["page"]

    # The page's objects reach the bus through the web process: under load that takes a while.
    wait_until(lambda: on_page(0), timeout=20, message=lambda: f"the page never had the focus: "
               f"{focus.focus_since()}")
    mark = focus.mark()
    open_it(session, app, window)
    # What opened has the focus: Escape goes to it, not to the page.
    wait_until(lambda: focus.last_focus(mark) and not on_page(mark), message=lambda: (
        f"the focus did not leave the page: {focus.focus_since(mark)}"))

    mark = focus.mark()
    session.x._xdotool("key", "Escape")
    wait_until(lambda: on_page(mark), message=lambda: (
        f"after Escape the focus is not back on the page: {focus.focus_since(mark)}"))
    assert stays_false(lambda: not on_page(mark), 1.0), focus.focus_since(mark)
    assert dialogs(app, window) == []
    assert app.running()
