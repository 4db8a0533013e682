"""What assistive technology reads and does in the application, through the session's real
accessibility bus (AT-SPI): the workbench page inside the main window, the alerts, the choosers.

A GTK 3 window embeds the page's accessible objects below its web view (an ATK socket whose child
is the root the web process exposes). A GTK 4 window can only do so through GtkAtSpiSocket, which
GTK added in 4.14; with an older GTK 4 the window's tree ends at the web view, and the page test
is skipped with the versions found. The native windows are read with either toolkit.
"""

import pytest

from harness import App, services, toolkit, wait_until
from harness.app import WINDOW_TITLE
from harness.filechooser import PAIRING_TITLE, UPLOAD_TITLE
from harness.services import page
from harness.webpage import dialogs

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


def test_page_is_read_below_the_window_and_its_button_pressed(session, tree):
    kit = toolkit(tree)
    if not kit.embeds_web_accessibility:
        pytest.skip(f"the application uses {kit} ({kit.library}): before GTK 4.14 there is no "
                    "GtkAtSpiSocket, so the window's accessibility tree ends at the web view")
    record = tree.install_service(services.recording(pages={"/": BENCH_PAGE}))
    app = App.launch(session, tree)
    app.window()
    record.wait_report(lambda b: b.get("ready"))

    # Each object as assistive technology reads it, in the page's order; the page's tree is
    # built as it is asked for, so the first readings may miss parts.
    wanted = [("document web", TITLE, None), ("heading", HEADING, HEADING),
              ("paragraph", None, PARAGRAPH), ("entry", FIELD_LABEL, FIELD_VALUE),
              ("push button", BUTTON, None), ("paragraph", None, BEFORE)]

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
    assert first(app.accessible_content(), "label", text=FIELD_LABEL) is not None

    app.press_accessible(BUTTON)
    assert record.wait_report(lambda b: b.get("pressed")) == {"pressed": True}
    wait_until(lambda: first(app.accessible_content(), "paragraph", text=AFTER) is not None,
               message=lambda: f"the page's change is not read: {app.accessible_content()}")
    assert first(app.accessible_content(), "paragraph", text=BEFORE) is None

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0


def test_alert_texts_are_read_and_return_presses_its_default_button(session, tree):
    tree.install_service(services.crash_at_once())
    app = App.launch(session, tree)
    main_window = app.window()

    alert = app.wait_alert()
    assert (alert.message, alert.secondary) == (ALERT_MESSAGE, SERVICE_STOPPED)
    # One button, "OK" (GTK 4.8 reads its mnemonic label before its text: "_OK OK").
    assert len(alert.buttons) == 1 and "OK" in alert.buttons[0].split(), alert.buttons
    window, = wait_until(lambda: dialogs(app, main_window), message="the alert has no window")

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

    def names():
        # The chooser is the window besides the main one (GTK 4.8 gives it no dialog role).
        try:
            return [w["name"] for w in session.a11y.windows(app.pid) if w["name"] != WINDOW_TITLE]
        except RuntimeError:  # a window went while it was being read
            return None

    # What the screen reader announces for the window, and what the window manager shows.
    assert wait_until(names, message=lambda: f"the chooser is not read: "
                      f"{session.a11y.windows(app.pid)}") == [title]
    assert session.x.title(chooser) == title

    session.x.key("Escape", chooser)
    wait_until(lambda: dialogs(app, main_window) == [], message="the chooser stayed open")
    assert app.running()


def test_menu_bar_is_read_with_its_menus(session, tree):
    record = tree.install_service(services.recording())
    app = App.launch(session, tree)
    app.window()
    record.wait_report()

    def menus():
        try:
            nodes = app.accessible_content()
        except RuntimeError:  # the window is not read yet
            return None
        bar = first(nodes, "menu bar")
        if bar is None:
            return None
        # GTK 3 lists each menu's items too; GTK 4 makes them when the menu opens.
        names = [n for r, n, _ in nodes[bar + 1:] if r in ("menu", "menu item")]
        return [n for n in names if n in ("Orvelle", "Edit")] == ["Orvelle", "Edit"]

    wait_until(menus, timeout=10, message=lambda: f"no menu bar: {app.accessible_content()}")
