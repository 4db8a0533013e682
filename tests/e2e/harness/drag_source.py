"""Dragging onto a window of the application from another program, as a user drags a file from a
file manager: a small GTK 3 window of the test's own offers files (as a URI list) or text, and the
pointer, driven through XTEST, carries the drag from it across the display (XDND between two
processes).

The drag source prints, one JSON object a line, what it sees of the drag: the window under the
pointer and the action it answers ("status": what the user sees on the pointer while dragging: 2
for copy, 0 for refused) and how the drag ended.

Run as a program it is the drag source: `drag_source.py uris URI...` or `drag_source.py text TEXT`.
"""

import json
import os
import subprocess
import sys
import threading
import time

if __name__ != "__main__":
    from .wait import wait_until

TITLE = "Drag source"
SIZE = (220, 140)
COPY = 2  # GDK_ACTION_COPY


class DragSource:
    """A running drag source window in a session."""

    def __init__(self, session, kind, items):
        self.session = session
        self.lines = []
        self.target = None
        self.seen_while_over = None
        self._proc = session.spawn([sys.executable, os.path.abspath(__file__), kind, *items],
                                   name="drag-source", stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.window = session.x.wait_window(pid=self._proc.pid, name=f"^{TITLE}$")
        wait_until(lambda: self.events("ready"), message="the drag source did not start")

    @classmethod
    def files(cls, session, paths):
        """A source that drags the files at `paths` (file: URIs)."""
        return cls(session, "uris", ["file://" + _quote(p) for p in paths])

    @classmethod
    def uris(cls, session, uris):
        return cls(session, "uris", uris)

    @classmethod
    def text(cls, session, text):
        return cls(session, "text", [text])

    def _read(self):
        # GLib writes debug and info messages to standard output too (with G_MESSAGES_DEBUG set):
        # only the source's own lines, one JSON object each, are events.
        for line in self._proc.stdout:
            if line.startswith("{"):
                self.lines.append(json.loads(line))

    def events(self, kind):
        return [e for e in list(self.lines) if e["event"] == kind]

    def _xdotool(self, *args):
        self.session.run(["xdotool", *map(str, args)])

    def drag_to(self, point, while_over=None):
        """Press on the source, carry the drag to `point` (root coordinates) in small moves and let
        go there. Returns the action the window under the pointer answered last before the drop,
        keeps that window's id in `target`, and waits for the drag to end. `while_over` is called
        just before letting go; what it returns is kept in `seen_while_over`."""
        x, y, w, h = self.session.x.geometry(self.window)
        start = (x + w // 2, y + h // 2)
        ended = len(self.events("end"))
        self._xdotool("mousemove", "--sync", *start)
        self._xdotool("mousedown", 1)
        try:
            wait_until(lambda: self._moved_until_begun(start), timeout=10,
                       message="the drag did not begin")
            steps = 24
            for i in range(1, steps + 1):
                self._xdotool("mousemove", start[0] + (point[0] - start[0]) * i // steps,
                              start[1] + (point[1] - start[1]) * i // steps)
                time.sleep(0.03)
            # A few more moves on the spot: the target answers each one, once it has looked at the
            # drag's content.
            for i in range(20):
                self._xdotool("mousemove", point[0] + i % 2, point[1])
                time.sleep(0.05)
            last = self.events("status")[-1] if self.events("status") else {}
            answered, self.target = last.get("action"), last.get("target")
            if while_over is not None:
                self.seen_while_over = while_over()
        finally:
            self._xdotool("mouseup", 1)
        wait_until(lambda: len(self.events("end")) > ended, timeout=10,
                   message="the drag did not end")
        return answered

    def _moved_until_begun(self, start):
        if self.events("begin"):
            return True
        self._xdotool("mousemove", start[0] + 12, start[1] + 12)
        time.sleep(0.05)
        self._xdotool("mousemove", start[0] + 24, start[1] + 20)
        time.sleep(0.05)
        return bool(self.events("begin"))

    def close(self):
        if self._proc.poll() is None:
            self._proc.terminate()
            self._proc.wait(timeout=10)


def _quote(path):
    from urllib.parse import quote
    return quote(path)


def uncovered_point(session, window, others=()):
    """A point of `window` (X id) that none of the windows `others` covers, away from its menu
    bar; root coordinates."""
    x, y, w, h = session.x.geometry(window)
    rects = [session.x.geometry(o) for o in others]
    candidates = [(x + w // 2, y + h // 2)] + [(x + fx * w // 10, y + fy * h // 10)
                                               for fy in (8, 5, 2, 9) for fx in (1, 5, 9, 2, 8)]
    for px, py in candidates:
        if not any(ox <= px < ox + ow and oy <= py < oy + oh for ox, oy, ow, oh in rects):
            return px, py
    raise AssertionError(f"every point of the window is covered by {rects}")


def _run(kind, items):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import GLib, Gdk, GdkX11, Gtk

    def say(event, **fields):
        print(json.dumps(dict(event=event, **fields)), flush=True)

    window = Gtk.Window(title=TITLE)
    window.set_default_size(*SIZE)
    # Beside the application's window (1024 wide from the left edge) on the 1280 wide display.
    window.move(1050, 40)
    window.connect("destroy", Gtk.main_quit)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="\n".join(items) if kind == "text" else f"{len(items)} file(s)"))
    window.add(box)

    targets = Gtk.TargetList.new([])
    if kind == "uris":
        targets.add_uri_targets(0)
    else:
        targets.add_text_targets(0)
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    box.drag_source_set_target_list(targets)

    def on_get(widget, context, data, info, time):
        if kind == "uris":
            data.set_uris(items)
        else:
            data.set_text(items[0], -1)

    state = {"context": None, "seen": None}

    def watch():
        context = state["context"]
        if context is None:
            return False
        dest = context.get_dest_window()
        seen = (int(context.get_selected_action()),
                GdkX11.X11Window.get_xid(dest) if dest is not None else None)
        if seen != state["seen"]:
            state["seen"] = seen
            say("status", action=seen[0], target=seen[1])
        return True

    def on_begin(widget, context):
        state.update(context=context, seen=None)
        say("begin")
        GLib.timeout_add(10, watch)

    def on_end(widget, context):
        watch()
        state["context"] = None
        say("end", action=int(context.get_selected_action()))

    def on_failed(widget, context, result):
        say("failed", result=int(result))
        return False

    box.connect("drag-data-get", on_get)
    box.connect("drag-begin", on_begin)
    box.connect("drag-end", on_end)
    box.connect("drag-failed", on_failed)
    window.connect("map-event", lambda *a: say("ready"))
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    _run(sys.argv[1], sys.argv[2:])
