"""Dropping a kit pairing file on the window, end to end: a drag source of the test's own (another
program, as a file manager is) offers files or text, the pointer carries the drag onto the main
window and lets go; the test reads the alert, looks at the kits folder on disk, and asks the
page what it saw of the drag.

The page listens for every drag event and would take any drop; it must see none of them.
"""

import os

import pytest

from harness import App, services, stays_false, wait_until
from harness.drag_source import COPY, DragSource, uncovered_point
from harness.services import page
from harness.webpage import click_in_page, routed
from test_file_chooser import INPUT_STYLE, WATCH_JS, wait_dialog
from test_pairing_import import (CORRUPT, FAILED, PAIRED, QUIET_PERIOD, kits_folder,
                                 make_certificate, open_dialog, pairing, read_alert, stored_name,
                                 write)

# Reports every drag event the page is sent, and takes any drop that reaches it.
DRAG_WATCH_JS = """
for (const type of ['dragenter', 'dragover', 'dragleave', 'drop']) {
  window.addEventListener(type, (event) => {
    event.preventDefault();
    const files = event.dataTransfer ? [...event.dataTransfer.files].map((f) => f.name) : [];
    report({drag: type, files});
  }, true);
}
"""
WATCHING_PAGE = page("<h1>Stand-in workbench</h1><textarea id='notes'></textarea>",
                     DRAG_WATCH_JS + "report({loaded: location.href});")


def launch(session, tree):
    record = tree.install_service(services.recording(pages={"/": WATCHING_PAGE}))
    app = App.launch(session, tree)
    window = app.window()
    record.wait_report()
    return app, window, record


def shown_windows(app):
    """The application's windows on the screen. GTK 3 keeps a 1 by 1 window of its own off the
    screen once it has taken a drop's data, for taking the next one."""
    def on_screen(w):
        try:
            x, y, width, height = app.session.x.geometry(w)
        except RuntimeError:  # gone since the listing
            return False
        return x + width > 0 and y + height > 0
    return [w for w in app.x_windows() if on_screen(w)]


def dismiss(app, window, alert):
    alert.dismiss()
    wait_until(lambda: shown_windows(app) == [window], message="the alert stayed open")


def drag_reports(record):
    return [r for r in record.reports() if "drag" in r]


def framed(session, window):
    """Whether the page is framed as a drop target: the colour on its left edge, halfway down,
    is not the page's white."""
    x, y, _, height = session.x.geometry(window)
    shot = os.path.join(session.root, "while-dragging.png")
    session.screenshot(shot)
    pixel = session.run(["convert", shot, "-crop", f"1x1+{x + 1}+{y + height // 2}", "-format",
                         "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]", "info:"]).stdout
    return pixel.strip() != "255,255,255"


def drop(session, window, source, others=()):
    """Carry a drag from `source` onto a point of `window` no other window covers; returns the
    window's last answer while the drag was over it, which the page's frame shows too."""
    try:
        answer = source.drag_to(uncovered_point(session, window, [source.window, *others]),
                                while_over=lambda: framed(session, window))
    finally:
        source.close()
    assert source.target == window, f"the drag ended over {source.target}, not the window"
    assert source.seen_while_over == (answer == COPY), (answer, source.seen_while_over)
    return answer


def no_alert(app):
    return stays_false(lambda: [a for a in app.alerts() if a.labels], QUIET_PERIOD)


def test_a_dropped_pairing_file_is_imported_as_if_chosen(session, tree):
    pem, der = make_certificate(session, "dropped-kit")
    path = write(session, "dropped kit.json", pairing("dropped-kit.local", pem, notes=[1, None]))
    broken = write(session, "broken.json", pairing("kit", pem, token="0" * 63))
    app, window, record = launch(session, tree)

    # The window takes the file (the pointer shows copy over it), stores it and says so.
    assert drop(session, window, DragSource.files(session, [path])) == COPY
    alert = read_alert(app)
    assert (alert.message, alert.secondary) == PAIRED
    kits = kits_folder(session)
    assert os.listdir(kits) == [stored_name(der)]
    with open(path, "rb") as dropped, open(os.path.join(kits, stored_name(der)), "rb") as stored:
        assert stored.read() == dropped.read()
    assert os.stat(os.path.join(kits, stored_name(der))).st_mode & 0o777 == 0o600
    dismiss(app, window, alert)

    # A file that breaks a rule: the same failure alert the dialog gives, nothing stored.
    assert drop(session, window, DragSource.files(session, [broken])) == COPY
    alert = read_alert(app)
    assert (alert.message, alert.secondary) == (FAILED, CORRUPT)
    dismiss(app, window, alert)
    assert os.listdir(kits) == [stored_name(der)]

    # The page saw neither drag, and was neither reloaded nor told.
    assert drag_reports(record) == []
    assert record.requests() == ["/", "/report"] and app.running()


def huge(session):
    path = write(session, "huge.json", b" " * (8 << 20) + b"{}")
    return path


def fifo(session):
    path = os.path.join(session.home, "pipe.json")
    os.mkfifo(path)
    return path


def folder(session):
    path = os.path.join(session.home, "kit folder.json")
    os.mkdir(path)
    return path


# Files the window takes and checks like a chosen one, with the failure alert's text: the
# corrupt-file text, or (None) a file error of its own.
@pytest.mark.parametrize("make, text", [(huge, CORRUPT), (fifo, None), (folder, None)],
                         ids=["huge file", "fifo", "folder"])
def test_files_that_are_no_pairing_get_the_failure_alert(session, tree, make, text):
    path = make(session)
    app, window, record = launch(session, tree)
    assert drop(session, window, DragSource.files(session, [path])) == COPY
    alert = read_alert(app)
    assert alert.message == FAILED
    if text is not None:
        assert alert.secondary == text
    else:
        assert alert.secondary and alert.secondary != CORRUPT, alert.secondary
    dismiss(app, window, alert)
    assert not os.path.exists(kits_folder(session))
    assert drag_reports(record) == [] and app.running()


def several(session):
    pem, _ = make_certificate(session, "kit")
    return DragSource.files(session, [write(session, "one.json", pairing("one", pem)),
                                      write(session, "two.json", pairing("two", pem))])


# Drags the window refuses: the pointer shows it while over the window, and letting go there
# changes nothing: no alert, no folder, nothing for the page.
@pytest.mark.parametrize("source", [
    lambda session: DragSource.text(session, '{"host": "kit", "token": "00"}'),
    lambda session: DragSource.uris(session, ["https://kit.example/pairing.json"]),
    several,
], ids=["text", "web address", "several files"])
def test_other_drags_are_refused_and_change_nothing(session, tree, source):
    app, window, record = launch(session, tree)
    before = sorted(os.listdir(session.data_home))
    assert drop(session, window, source(session)) == 0
    assert no_alert(app)
    assert sorted(os.listdir(session.data_home)) == before
    assert drag_reports(record) == [] and app.running()


def test_drops_are_refused_while_a_dialog_holds_the_window(session, tree):
    pem, der = make_certificate(session, "kit")
    path = write(session, "kit.json", pairing("kit", pem))
    app, window, record = launch(session, tree)

    # The pairing dialog is up: the drop is refused and the dialog stays, waiting.
    dialog = open_dialog(session, app, window)
    # The dialog is as large as the window: the user moves it aside to reach the window.
    session.run(["xdotool", "windowmove", "--sync", str(dialog), "700", "300"])
    assert drop(session, window, DragSource.files(session, [path]), [dialog]) == 0
    assert session.x.is_viewable(dialog)
    session.x.key("Escape", dialog)
    wait_until(lambda: shown_windows(app) == [window], message="the file dialog stayed open")
    assert no_alert(app)
    assert not os.path.exists(kits_folder(session))

    # An alert is up: refused too, and the alert is the only one.
    assert drop(session, window, DragSource.files(session, [path])) == COPY
    alert = read_alert(app)
    assert (alert.message, alert.secondary) == PAIRED
    shown = [w for w in shown_windows(app) if w != window]
    assert drop(session, window, DragSource.files(session, [path]), shown) == 0
    assert len([a for a in app.alerts() if a.labels]) == 1
    dismiss(app, window, alert)
    assert os.listdir(kits_folder(session)) == [stored_name(der)]
    assert drag_reports(record) == [] and app.running()


def test_a_drop_while_the_upload_chooser_is_up_is_refused(session, tree):
    pem, _ = make_certificate(session, "kit")
    path = write(session, "kit.json", pairing("kit", pem))
    html = page(f"<input id=file type=file {INPUT_STYLE}>",
                WATCH_JS + DRAG_WATCH_JS + "const input = document.getElementById('file');"
                "watch(input, 'main'); window.orvelleSpeechInput = () => "
                "report({shown: place(input)});")
    record = tree.install_service(routed({"/": html}))
    app = App.launch(session, tree)
    window = app.window()
    click_in_page(session, window, record.wait_report(lambda b: "shown" in b)["shown"])
    dialog = wait_dialog(session, app, window)
    session.run(["xdotool", "windowmove", "--sync", str(dialog), "700", "300"])

    assert drop(session, window, DragSource.files(session, [path]), [dialog]) == 0
    assert session.x.is_viewable(dialog)
    # The upload gets its one answer from the chooser alone: cancelled, no file.
    session.x.key("Escape", dialog)
    assert record.wait_report(lambda b: b.get("where") == "main") == {"where": "main",
                                                                      "cancelled": 0}
    wait_until(lambda: shown_windows(app) == [window], message="the file dialog stayed open")
    assert no_alert(app)
    assert not os.path.exists(kits_folder(session))
    assert drag_reports(record) == [] and app.running()
