"""Dictation on the kit service's own workbench page, as a screen reader follows it: the real
application and service, keyboard only, and what the accessibility bus carries from launch on.

What a reader speaks of a change it was not asked to read is an event: the toggle's pressed state
changing, or an alert inserted into the page (which WebKit reports as a notification added). The
page's texts that change in place (the partial transcript, the state badge) send nothing: they are
read on demand, in the accessibility tree. GTK 4 before 4.14 cannot embed the page's tree; there
the test is skipped with the versions found.
"""

import pytest

from harness import App, stays_false, toolkit, wait_until
from harness.a11y import Atspi, FocusEvents
from harness.dictation import NO_MICROPHONE, padded, recording_clients
from harness.pulse import GO_FORWARD, PulseServer

Role = Atspi.Role

TOGGLE = "Dictate"
LISTENING = "Listening."
STOPPED = "Dictation stopped. Transcript: go forward ten meters"
KINDS = ("object:state-changed:pressed", "object:children-changed:add")


class Reader:
    """What a screen reader is told on the bus, from before the application's launch."""

    def __init__(self, session):
        self.events = FocusEvents(session, KINDS)

    def mark(self):
        return self.events.mark()

    def pressed(self, mark):
        """The toggle's pressed states after `mark`, in order (True: pressed)."""
        return [bool(e["detail1"]) for e in self.events.events()[mark:]
                if e["type"] == "object:state-changed:pressed" and e["page"]
                and (e["role"], e["name"]) == (Role.TOGGLE_BUTTON, TOGGLE)]

    def alerts(self, mark):
        """The texts of the alerts the page inserted after `mark`, in order."""
        return [e["child"]["text"] for e in self.events.events()[mark:]
                if e["type"] == "object:children-changed:add" and e["page"]
                and e.get("child", {}).get("role") in (Role.NOTIFICATION, Role.ALERT)]

    def focus(self, mark):
        return [(e["role"], e["name"]) for e in self.events.focus_since(mark)]

    def wait(self, what, mark, wanted):
        """Wait until `what(mark)` (pressed or alerts) ends with the list `wanted`."""
        return wait_until(lambda: what(mark)[-len(wanted):] == wanted, timeout=20,
                          message=lambda: f"wanted {wanted}, told {what(mark)}; every event: "
                          f"{self.events.events()[mark:]}")


def launch_on_the_toggle(session, build_dir):
    """Start the application with a listener running, wait for its page in the accessibility
    tree, and Tab to the dictation toggle. Returns (app, window, reader)."""
    kit = toolkit(build_dir)
    if not kit.embeds_web_accessibility:
        pytest.skip(f"the application uses {kit} ({kit.library}): before GTK 4.14 there is no "
                    "GtkAtSpiSocket, so the window's accessibility tree ends at the web view")
    reader = Reader(session)
    app = App.launch(session, build_dir)
    window = app.window()
    session.x.activate(window)

    def page_ready():
        try:
            nodes = app.accessible_content()
        except RuntimeError:  # the window is not read yet
            return False
        return ((Role.TOGGLE_BUTTON, TOGGLE, None) in nodes
                and (Role.PARAGRAPH, "", "ready") in nodes)

    wait_until(page_ready, timeout=30, message=lambda: f"the page is not read: "
               f"{app.accessible_content()}")
    for _ in range(4):
        mark = reader.mark()
        session.x.key("Tab", window)
        heard = wait_until(lambda: reader.focus(mark), message="Tab moved no focus")
        if heard[-1] == (Role.TOGGLE_BUTTON, TOGGLE):
            break
    else:
        pytest.fail(f"Tab never reached the toggle: {reader.focus(0)}")
    return app, window, reader


def texts_after(nodes, label):
    """The texts of the paragraphs right after the paragraph `label`, up to another object."""
    out = []
    for i, (role, _, text) in enumerate(nodes):
        if (role, text) == (Role.PARAGRAPH, label):
            for r, _, t in nodes[i + 1:]:
                if r != Role.PARAGRAPH:
                    break
                out.append(t)
            break
    return out


def test_dictating_from_the_keyboard_is_told_and_keeps_the_focus(session, build_dir):
    pulse = PulseServer(session).start()
    app, window, reader = launch_on_the_toggle(session, build_dir)
    # Every status text the page shows is read: the service's, the transcript's label and the
    # number of dictation events (the state badge was waited for).
    texts = [t for r, _, t in app.accessible_content() if r == Role.PARAGRAPH]
    for status in ("Connected to the kit service", "Transcript", "1 event"):
        assert status in texts, texts

    start = reader.mark()
    session.x.key("space", window)
    reader.wait(reader.pressed, start, [True])
    reader.wait(reader.alerts, start, [LISTENING])
    wait_until(lambda: recording_clients(pulse) == [app.pid], message="the application does "
               "not record")

    pulse.play(padded(session.root, GO_FORWARD))
    # The partial transcript is read on demand below its label, and is not announced.
    live = wait_until(lambda: [t for t in texts_after(app.accessible_content(), "Live transcript")
                               if t], message=lambda: f"no partial transcript is read: "
                      f"{app.accessible_content()}")
    assert live[0].split()[0] == "go", live  # the recording's first word
    assert reader.alerts(start) == [LISTENING]

    stop = reader.mark()
    session.x.key("space", window)
    reader.wait(reader.pressed, stop, [False])
    reader.wait(reader.alerts, stop, [STOPPED])
    nodes = app.accessible_content()
    assert texts_after(nodes, "Final transcript") == ["go forward ten meters"], nodes
    assert (Role.PARAGRAPH, "", "idle") in nodes, nodes
    # No focus went anywhere while stopping: the toggle keeps it, and the next key is its own.
    assert stays_false(lambda: reader.focus(stop), 1.0), reader.focus(stop)
    again = reader.mark()
    session.x.key("space", window)
    reader.wait(reader.pressed, again, [True])
    reader.wait(reader.alerts, again, [LISTENING])
    session.x.key("space", window)
    reader.wait(reader.pressed, again, [True, False])
    assert reader.focus(stop) == [], reader.focus(stop)

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0


def test_no_microphone_is_told_as_an_error(session, build_dir):
    # No sound server in the session at all.
    app, window, reader = launch_on_the_toggle(session, build_dir)

    start = reader.mark()
    session.x.key("space", window)
    reader.wait(reader.alerts, start, [NO_MICROPHONE])
    # The session began and failed at once: the toggle is told as not pressed in the end (WebKit
    # reads the state as it sends the events, so both of them may say so).
    reader.wait(reader.pressed, start, [False])
    nodes = app.accessible_content()
    assert (Role.PARAGRAPH, "", "error") in nodes and (Role.PARAGRAPH, "", NO_MICROPHONE) in nodes
    assert reader.focus(start) == [], reader.focus(start)

    app.quit_with_ctrl_q()
    assert app.wait_exit() == 0
