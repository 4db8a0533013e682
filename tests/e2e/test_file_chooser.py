"""The upload file chooser: only the workbench page's own file inputs get a dialog, for one file.

The user activates a file input with the pointer or the keyboard; a chooser window of the
application appears (GTK's own dialog: the session has no desktop portal), modal on the main
window. The user types the file's full path into it (Ctrl+L, the path, Return) and the page
reports what its input now holds. A request the application refuses is answered at once with no
file, which the page sees as the input's "cancel" event; so does cancelling the dialog.
"""

import os

import pytest

from harness import App, Timeout, stays_false, wait_until
from harness.filechooser import UPLOAD_TITLE, enter_path
from harness.services import page
from harness.webpage import PLACE_JS, click_in_page, dialogs, routed

# After a refusal has been answered, how long the test watches for a dialog all the same.
QUIET_PERIOD = 0.5

WATCH_JS = PLACE_JS + """
function watch(input, where) {
  input.addEventListener('change', () =>
    report({where, files: [...input.files].map((f) => [f.name, f.size])}));
  input.addEventListener('cancel', () => report({where, cancelled: input.files.length}));
}
"""

INPUT_STYLE = "style='display:block;width:300px;height:60px'"


def workbench(input_attributes="", extra_body="", script=""):
    """A workbench page with one file input (id "file"), reporting its place once loaded."""
    return page(
        f"<input id=file type=file {input_attributes} {INPUT_STYLE}>{extra_body}",
        WATCH_JS + "const input = document.getElementById('file'); watch(input, 'main');" + script +
        "window.orvelleSpeechInput = (event) => report({shown: place(input)});")


def upload_file(session, name="upload.txt", content=b"kit firmware notes\n"):
    path = os.path.join(session.root, "files", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    return path


def launch(session, tree, pages):
    record = tree.install_service(routed(pages))
    app = App.launch(session, tree)
    return record, app, app.window()


def wait_dialog(session, app, window):
    """Wait for the chooser and check it is one window, modal and in front of the main window."""
    found = wait_until(lambda: dialogs(app, window), timeout=10,
                       message=lambda: f"no dialog; windows {app.x_windows()}")
    assert len(found) == 1, found
    dialog = found[0]
    assert session.x.transient_for(dialog) == window
    assert "_NET_WM_STATE_MODAL" in session.x.net_wm_state(dialog)
    return dialog


def choose(session, app, dialog, path, closes=True):
    """Type a full path into the chooser's location field and accept it, as a user does. GTK 3's
    dialog may take the first Return for the location field's completion; a user presses it
    again, as this does while the dialog stays (when it is meant to close)."""
    enter_path(session, app, dialog, UPLOAD_TITLE, path)
    session.x.key("Return")
    for _ in range(3 if closes else 0):
        try:
            wait_until(lambda: not session.x.is_viewable(dialog), timeout=2)
            return
        except Timeout:
            pass
        try:
            session.x.key("Return", dialog)
        except Timeout:  # it went while being made active again
            return


def answered(record, where):
    return record.wait_report(lambda b: b.get("where") == where)


# How the user activates the input: (what to add to the page, what to do).
ACTIVATIONS = {
    "pointer": ("", lambda s, w, shown: click_in_page(s, w, shown["input"])),
    "keyboard": ("input.focus();", lambda s, w, shown: s.x.key("space", w)),
    "label": ("", lambda s, w, shown: click_in_page(s, w, shown["label"])),
    "show-picker": ("document.getElementById('picker').onclick = () => input.showPicker();",
                    lambda s, w, shown: click_in_page(s, w, shown["picker"])),
}


@pytest.mark.parametrize("activation", list(ACTIVATIONS))
def test_workbench_input_gets_the_dialog_and_the_chosen_file(session, tree, activation):
    script, act = ACTIVATIONS[activation]
    extra = (f"<label id=label for=file {INPUT_STYLE}>Choose a file</label>"
             f"<button id=picker {INPUT_STYLE}>Pick</button>")
    place_all = ("report({shown: {input: place(input), label: place(document.getElementById("
                 "'label')), picker: place(document.getElementById('picker'))}});")
    html = page(f"<input id=file type=file {INPUT_STYLE}>{extra}",
                WATCH_JS + "const input = document.getElementById('file'); watch(input, 'main');"
                + script + f"window.orvelleSpeechInput = () => {{ {place_all} }};")
    record, app, window = launch(session, tree, {"/": html})
    shown = record.wait_report(lambda b: "shown" in b)["shown"]
    path = upload_file(session)

    act(session, window, shown)
    dialog = wait_dialog(session, app, window)
    choose(session, app, dialog, path)

    assert answered(record, "main") == {"where": "main", "files": [["upload.txt", 19]]}
    wait_until(lambda: dialogs(app, window) == [], message="the dialog stayed open")


@pytest.mark.parametrize("attributes", ["multiple", "webkitdirectory", "accept='.json' multiple"])
def test_every_input_kind_gets_the_same_one_file_dialog(session, tree, attributes):
    record, app, window = launch(session, tree, {"/": workbench(attributes)})
    shown = record.wait_report(lambda b: "shown" in b)["shown"]
    path = upload_file(session)

    click_in_page(session, window, shown)
    choose(session, app, wait_dialog(session, app, window), path)

    assert answered(record, "main") == {"where": "main", "files": [["upload.txt", 19]]}
    wait_until(lambda: dialogs(app, window) == [], message="the dialog stayed open")


def test_a_folder_cannot_be_chosen_even_for_a_folder_input(session, tree):
    record, app, window = launch(session, tree, {"/": workbench("webkitdirectory")})
    shown = record.wait_report(lambda b: "shown" in b)["shown"]
    # An empty folder: the location field has no file name to complete the typed path with.
    folder = os.path.join(session.root, "files", "empty")
    os.makedirs(folder)

    click_in_page(session, window, shown)
    dialog = wait_dialog(session, app, window)
    # Accepting a folder only opens it: the dialog stays and the page gets nothing.
    choose(session, app, dialog, folder + "/", closes=False)
    seen = []

    def changed():
        # The dialog is asked for by its id: a listing of all windows can miss it while a popup
        # closes during the listing.
        others = [w for w in dialogs(app, window) if w != dialog]
        answers = [b for b in record.reports() if "where" in b]
        if not session.x.is_viewable(dialog) or others or answers:
            seen.append((session.x.is_viewable(dialog), others, answers))
        return seen

    assert stays_false(changed, QUIET_PERIOD), seen
    session.x.close(dialog)

    assert answered(record, "main") == {"where": "main", "cancelled": 0}
    wait_until(lambda: dialogs(app, window) == [], message="the dialog stayed open")


def test_cancelling_the_dialog_gives_no_file(session, tree):
    record, app, window = launch(session, tree, {"/": workbench()})
    shown = record.wait_report(lambda b: "shown" in b)["shown"]

    click_in_page(session, window, shown)
    dialog = wait_dialog(session, app, window)
    session.x.key("Escape", dialog)

    assert answered(record, "main") == {"where": "main", "cancelled": 0}
    wait_until(lambda: dialogs(app, window) == [], message="the dialog stayed open")
    # The input still works afterwards.
    click_in_page(session, window, shown)
    choose(session, app, wait_dialog(session, app, window), upload_file(session))
    record.wait_report(lambda b: b.get("files") == [["upload.txt", 19]])


# A sub-frame's input: in a frame the page fills itself, or in the sign-in start shown in a frame.
SIGN_IN_WITH_INPUT = page(
    f"<input id=file type=file {INPUT_STYLE}>",
    WATCH_JS + "const input = document.getElementById('file');"
    "watch(input, top === window ? 'sign-in' : 'sign-in-frame');"
    "addEventListener('load', () => report({signIn: place(input), top: top === window}));",
    title="Sign in")

FRAME_JS = """
function frameInputPlace(frame, input) {
  const f = frame.getBoundingClientRect(), i = input.getBoundingClientRect();
  return {x: Math.round(f.left + frame.clientLeft + i.left + i.width / 2),
          y: Math.round(f.top + frame.clientTop + i.top + i.height / 2),
          viewportHeight: innerHeight};
}
"""


@pytest.mark.parametrize("frame", ["filled-by-page", "sign-in-start"])
def test_sub_frame_input_gets_no_dialog(session, tree, frame):
    if frame == "filled-by-page":
        body = "<iframe id=frame style='width:400px;height:120px'></iframe>"
        script = (f"const frame = document.getElementById('frame');"
                  f"frame.contentDocument.body.innerHTML = \"<input type=file {INPUT_STYLE}>\";"
                  "const inner = frame.contentDocument.querySelector('input');"
                  "watch(inner, 'frame');"
                  "window.orvelleSpeechInput = () =>"
                  " report({inner: frameInputPlace(frame, inner)});")
        where = "frame"
    else:
        body = "<iframe id=frame src='/auth/login' style='width:400px;height:120px'></iframe>"
        script = ("const frame = document.getElementById('frame');"
                  "window.orvelleSpeechInput = () => { const inner = "
                  "frame.contentDocument.querySelector('input');"
                  "report({inner: frameInputPlace(frame, inner)}); };")
        where = "sign-in-frame"
    html = page(body, WATCH_JS + FRAME_JS + script)
    record, app, window = launch(session, tree, {"/": html, "/auth/login": SIGN_IN_WITH_INPUT})
    inner = record.wait_report(lambda b: "inner" in b)["inner"]

    click_in_page(session, window, inner)

    assert answered(record, where) == {"where": where, "cancelled": 0}
    assert stays_false(lambda: dialogs(app, window), QUIET_PERIOD)
    assert not any("files" in b for b in record.reports())


def test_sign_in_page_input_gets_no_dialog(session, tree):
    html = page("<h1>Workbench</h1>",
                "window.orvelleSpeechInput = () => { location.href = '/auth/login'; };")
    record, app, window = launch(session, tree, {"/": html, "/auth/login": SIGN_IN_WITH_INPUT})
    placed = record.wait_report(lambda b: b.get("top") is True)["signIn"]

    click_in_page(session, window, placed)

    assert answered(record, "sign-in") == {"where": "sign-in", "cancelled": 0}
    assert stays_false(lambda: dialogs(app, window), QUIET_PERIOD)
    assert not any("files" in b for b in record.reports())


# Hostile attributions: the workbench page lends a main-frame activation of its own (a click()
# on a disabled file input of its document, "seed") to a request of another frame's input. Each
# request is refused (the input sees "cancel") and no dialog opens; the page's ordinary input
# still gets one afterwards.
HOSTILE_JS = FRAME_JS + """
const frame = document.getElementById('frame');
const doc = frame.contentDocument;
doc.body.innerHTML =
    "<input type=file style='position:absolute;left:10px;top:10px;width:200px;height:40px'>" +
    "<div id=host style='position:absolute;left:10px;top:60px;width:200px;height:100px'></div>";
const inner = doc.querySelector('input');
watch(inner, 'frame');
const shadow = doc.getElementById('host').attachShadow({mode: 'closed'});
shadow.innerHTML = "<input type=file style='display:block;width:200px;height:100px;margin:0'>";
const hidden = shadow.querySelector('input');
watch(hidden, 'shadow');
const seed = document.getElementById('seed');
const go = document.getElementById('go');
"""

HOSTILE = {
    # The user presses the page's button; its handler seeds, then opens the frame's input.
    "show-picker-on-a-frame-input": (
        "go.onclick = () => { seed.click(); HTMLInputElement.prototype.showPicker.call(inner); };",
        "go", "frame"),
    "dom-activate-on-a-frame-input": (
        "go.onclick = () => { seed.click(); inner.dispatchEvent(new Event('DOMActivate')); };",
        "go", "frame"),
    # The page seeds every 0.5 s while the user clicks an input behind a frame's closed shadow
    # root.
    "timer-while-clicking-a-closed-shadow-input": (
        "setInterval(() => seed.click(), 500);", "hidden", "shadow"),
}


@pytest.mark.parametrize("case", list(HOSTILE))
def test_another_frames_request_is_not_credited_to_the_workbench(session, tree, case):
    script, target, where = HOSTILE[case]
    body = (f"<input id=file type=file {INPUT_STYLE}>"
            f"<input id=seed type=file disabled {INPUT_STYLE}>"
            f"<button id=go {INPUT_STYLE}>Go</button>"
            "<iframe id=frame style='width:400px;height:180px'></iframe>")
    places = ("report({shown: {file: place(input), go: place(go),"
              " hidden: frameInputPlace(frame, hidden)}});")
    html = page(body, WATCH_JS + "const input = document.getElementById('file');"
                "watch(input, 'main');" + HOSTILE_JS + script +
                f"window.orvelleSpeechInput = () => {{ {places} }};")
    record, app, window = launch(session, tree, {"/": html})
    shown = record.wait_report(lambda b: "shown" in b)["shown"]

    click_in_page(session, window, shown[target])

    assert answered(record, where) == {"where": where, "cancelled": 0}
    assert stays_false(lambda: dialogs(app, window), QUIET_PERIOD)
    # The workbench's own input still opens the chooser.
    click_in_page(session, window, shown["file"])
    choose(session, app, wait_dialog(session, app, window), upload_file(session))
    assert answered(record, "main") == {"where": "main", "files": [["upload.txt", 19]]}
    assert not any("files" in b and b["where"] != "main" for b in record.reports())


# The sign-in start's input behind a closed shadow root, clicked by the user right after the
# workbench seeded and went there.
SIGN_IN_WITH_HIDDEN_INPUT = page(
    "<div id=host style='width:300px;height:100px'></div>",
    WATCH_JS + "const shadow = document.getElementById('host').attachShadow({mode: 'closed'});"
    "shadow.innerHTML = \"<input type=file style='display:block;width:300px;height:100px'>\";"
    "const hidden = shadow.querySelector('input'); watch(hidden, 'sign-in-shadow');"
    "addEventListener('load', () => report({signIn: place(hidden)}));",
    title="Sign in")


def test_a_seed_does_not_carry_over_to_the_sign_in_start(session, tree):
    html = page(f"<input id=seed type=file disabled {INPUT_STYLE}>"
                f"<button id=go {INPUT_STYLE}>Sign in</button>",
                PLACE_JS + "const seed = document.getElementById('seed');"
                "const go = document.getElementById('go');"
                "go.onclick = () => { seed.click(); location.href = '/auth/login'; };"
                "window.orvelleSpeechInput = () => report({go: place(go)});")
    record, app, window = launch(session, tree,
                                 {"/": html, "/auth/login": SIGN_IN_WITH_HIDDEN_INPUT})
    click_in_page(session, window, record.wait_report(lambda b: "go" in b)["go"])
    placed = record.wait_report(lambda b: "signIn" in b)["signIn"]

    click_in_page(session, window, placed)

    assert answered(record, "sign-in-shadow") == {"where": "sign-in-shadow", "cancelled": 0}
    assert stays_false(lambda: dialogs(app, window), QUIET_PERIOD)
    assert not any("files" in b for b in record.reports())



# A frame that may run no script reports nothing of what happens in it. The workbench page keeps
# making fresh activations of its own input that open nothing (no user gesture yet) and stops the
# moment the user's press moves the focus into the frame, whose input the user then clicks.
SCRIPTLESS_FRAME = page(f"<input type=file {INPUT_STYLE}>", title="Sign in")


def test_a_press_into_a_frame_that_runs_no_script_voids_the_workbench_activations(session,
                                                                                 tree):
    html = page(f"<input id=file type=file {INPUT_STYLE}>"
                "<iframe id=frame sandbox src='/auth/login' style='width:400px;height:120px'>"
                "</iframe>",
                WATCH_JS + "const input = document.getElementById('file'); watch(input, 'main');"
                "const seeding = setInterval(() => input.click(), 10);"
                "addEventListener('blur', () => { clearInterval(seeding); report({blur: 1}); });"
                "window.orvelleSpeechInput = () => {"
                " const f = document.getElementById('frame').getBoundingClientRect();"
                " report({shown: place(input), inner: {x: Math.round(f.left + 110),"
                " y: Math.round(f.top + 40), viewportHeight: innerHeight}}); };")
    record, app, window = launch(session, tree, {"/": html, "/auth/login": SCRIPTLESS_FRAME})
    shown = record.wait_report(lambda b: "inner" in b)

    click_in_page(session, window, shown["inner"])

    record.wait_report(lambda b: "blur" in b)
    assert stays_false(lambda: dialogs(app, window), 2 * QUIET_PERIOD)
    # The workbench's own input still opens the chooser.
    click_in_page(session, window, shown["shown"])
    choose(session, app, wait_dialog(session, app, window), upload_file(session))
    assert answered(record, "main") == {"where": "main", "files": [["upload.txt", 19]]}
