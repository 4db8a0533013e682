"""The main window: its size, its minimum, and the single running instance."""

from harness import App, services, stays_false, wait_until
from harness.services import page

# The page reports its viewport when it loads and whenever it is resized.
SIZE_PAGE = page(
    "<h1>Size</h1>",
    "const send = () => report({width: innerWidth, height: innerHeight});"
    "send(); addEventListener('resize', send);")


def test_web_view_content_is_1024_by_760_and_window_has_a_minimum(session, tree):
    record = tree.install_service(services.recording(pages={"/": SIZE_PAGE}))
    app = App.launch(session, tree)
    window = app.window()
    assert session.x.title(window) == "Orvelle"

    assert record.wait_report() == {"width": 1024, "height": 760}

    # Try to make it smaller than allowed in both directions; the window stops at 640 by 480.
    session.x.resize(window, 300, 200)
    wait_until(lambda: session.x.size(window)[0] < 1024, message="the window did not shrink")
    width, height = session.x.size(window)
    assert (width, height) == (640, 480)
    # The web view still fills the window: the page's viewport follows, as wide as the window.
    body = record.wait_report(lambda b: b["width"] < 1024)
    assert body["width"] == width and 0 < body["height"] < height

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0


def test_second_launch_presents_the_window_and_starts_no_second_service(session, tree):
    record = tree.install_service(services.recording())
    first = App.launch(session, tree)
    window = first.window()
    record.wait_report()
    session.x.minimize(window)
    wait_until(lambda: not session.x.is_viewable(window), message="the window was not minimised")

    second = App.launch(session, tree, name="orvelle-second")
    assert second.wait_exit() == 0
    wait_until(lambda: session.x.is_viewable(window), message="the window was not presented")
    assert first.running()
    assert len(record.starts()) == 1
    assert session.x.search(name="^Orvelle$") == [window]

    first.quit_with_ctrl_q()
    assert first.wait_exit() == 0
    record.wait_for("sigterm")


# A text field filling the top left of the page, reporting its value on every change.
EDIT_PAGE = page(
    "<textarea id='field' style='position:absolute;left:0;top:0;width:600px;height:300px'>"
    "</textarea>",
    "const field = document.getElementById('field');"
    "field.addEventListener('input', () => report({value: field.value}));"
    "field.addEventListener('focus', () => report({focused: true}));"
    "report({ready: true});")


def test_edit_shortcuts_act_on_the_focused_field_of_the_page(session, tree):
    record = tree.install_service(services.recording(pages={"/": EDIT_PAGE}))
    app = App.launch(session, tree)
    window = app.window()
    record.wait_report(lambda b: b.get("ready"))
    x, y, _, _ = session.x.geometry(window)
    session.x.activate(window)
    session.x.click(x + 100, y + 150)
    record.wait_report(lambda b: b.get("focused"))
    session.x.type("kit one")
    record.wait_report(lambda b: b.get("value") == "kit one")

    for keys, value in [("ctrl+a ctrl+x", ""), ("ctrl+v ctrl+v", "kit onekit one"),
                        ("ctrl+a ctrl+c ctrl+v ctrl+v", "kit onekit onekit onekit one")]:
        for combo in keys.split():
            session.x.key(combo)
        record.wait_report(lambda b: b.get("value") == value)

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0


FULL_SCREEN = "_NET_WM_STATE_FULLSCREEN"
# How long the page is watched for a change that must not come.
QUIET_PERIOD = 0.5


def test_f11_enters_and_leaves_full_screen_and_escape_leaves_it_too(session, tree):
    record = tree.install_service(services.recording(pages={"/": SIZE_PAGE}))
    app = App.launch(session, tree)
    window = app.window()
    record.wait_report()

    for leave in ("F11", "Escape"):
        session.x.key("F11", window)
        wait_until(lambda: FULL_SCREEN in session.x.net_wm_state(window),
                   message="F11 did not make the window full screen")
        record.wait_report(lambda b: b["width"] == session.screen[0])
        session.x.key(leave, window)
        wait_until(lambda: FULL_SCREEN not in session.x.net_wm_state(window),
                   message=f"{leave} did not leave full screen")
        record.wait_report(lambda b: b == {"width": 1024, "height": 760})

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0


def test_zoom_keys_step_the_page_in_and_out_and_reset_it(session, tree):
    record = tree.install_service(services.recording(pages={"/": SIZE_PAGE}))
    app = App.launch(session, tree)
    window = app.window()
    assert record.wait_report() == {"width": 1024, "height": 760}

    # The page's viewport, in its own pixels, is the view's size over the zoom level: it shrinks
    # as the page is magnified, a step at a time, and comes back whole at its own size.
    for keys, level in [("ctrl+plus", 1.1), ("ctrl+plus", 1.25), ("ctrl+minus", 1.1),
                        ("ctrl+0", 1), ("ctrl+minus", 0.9), ("KP_Subtract", 0.9),
                        ("ctrl+minus", 0.8), ("ctrl+equal", 0.9), ("ctrl+0", 1)]:
        seen = len(record.reports())
        session.x.key(keys, window)
        if "ctrl" not in keys:  # not a zoom key: the page stays as it is
            assert stays_false(lambda: record.reports()[seen:], QUIET_PERIOD)
            continue
        size = wait_until(lambda: record.reports()[seen:],
                          message=f"{keys}: the page was not resized")[-1]
        assert abs(size["width"] - 1024 / level) < 1 and abs(size["height"] - 760 / level) < 1, (
            keys, size)

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0
