"""Accessibility listener: runs inside one test session and writes what a screen reader is told as
the focus moves, one JSON object a line, to standard output, until it is ended.

It listens as a screen reader does, for the focus events of every application on the session's
accessibility bus, and is started before the application, so that the application knows from its
first window that someone listens (toolkits send events only then) and no event is missed.

The first line is {"ready": true}. Then each event is
  {"type": "focus" | "window:activate", "role": ROLE (an Atspi.Role value), "name": NAME,
   "pid": PID of the process that exposes the object, "page": true when the object is a web
   page's document, lies inside one, or holds one (the web view showing it)}

Arguments name further kinds of event to record, as a screen reader registers them (e.g.
"object:state-changed:pressed", "object:children-changed"). Their records carry "type" (the
event's own, such as "object:children-changed:add"), the source's fields as above, "detail1"
and, when the event names an object (the child added or removed), "child": {"role", "name",
"text"}, the text being everything the object and its descendants read.
"""

import faulthandler
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

PAGE_ROLES = {Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME}
WINDOW_ROLES = {Atspi.Role.FRAME, Atspi.Role.WINDOW, Atspi.Role.DIALOG, Atspi.Role.ALERT,
                Atspi.Role.FILE_CHOOSER, Atspi.Role.APPLICATION}


def in_page(acc):
    """True when `acc` is a web page's document or one of its descendants."""
    for _ in range(200):
        if acc is None:
            return False
        try:
            if acc.get_role() in PAGE_ROLES:
                return True
            acc = acc.get_parent()
        except Exception:  # noqa: BLE001 - an object that went away is in no page
            return False
    return False


def holds_page(acc, depth=4):
    """True when `acc`, not a window, holds a web page's document as its first child, or its
    first child's first child, a few levels down: the web view showing the page."""
    try:
        if acc.get_role() in WINDOW_ROLES:
            return False
        for _ in range(depth):
            if acc.get_child_count() < 1:
                return False
            acc = acc.get_child_at_index(0)
            if acc is None:
                return False
            if acc.get_role() in PAGE_ROLES:
                return True
    except Exception:  # noqa: BLE001
        pass
    return False


def text_below(acc, depth=0):
    """The texts of `acc` and of its descendants, depth first, joined by spaces."""
    parts = []
    try:
        if "Text" in acc.get_interfaces():
            parts.append(Atspi.Text.get_text(acc, 0, Atspi.Text.get_character_count(acc)))
        if depth < 8:
            for i in range(acc.get_child_count()):
                child = acc.get_child_at_index(i)
                if child is not None:
                    parts.append(text_below(child, depth + 1))
    except Exception:  # noqa: BLE001 - an object gone while it was read
        pass
    # Text of a parent holds an object replacement character for each of its children.
    return " ".join(" ".join(p.replace("\ufffc", " ").split()) for p in parts if p.strip())


def write(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def on_event(event):
    try:
        if event.type.startswith("object:state-changed:focused"):
            if event.detail1 != 1:
                return  # the focus leaving an object: a reader announces where it arrives
            kind = "focus"
        elif event.type.startswith("focus:"):
            kind = "focus"
        else:
            kind = event.type.rstrip(":")
        source = event.source
        record = {"type": kind, "role": int(source.get_role()), "name": source.get_name(),
                  "pid": source.get_process_id(), "page": in_page(source) or holds_page(source)}
        if kind not in ("focus", "window:activate"):
            record["detail1"] = event.detail1
            child = event.any_data
            if isinstance(child, Atspi.Accessible):
                record["child"] = {"role": int(child.get_role()), "name": child.get_name(),
                                   "text": text_below(child)}
        write(record)
    except Exception as e:  # noqa: BLE001 - an object gone before it was read
        write({"type": "unreadable", "event": event.type, "error": f"{type(e).__name__}: {e}"})


def main():
    faulthandler.enable()
    Atspi.init()
    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:state-changed:focused", "focus:", "window:activate", *sys.argv[1:]):
        listener.register(kind)
    write({"ready": True})
    Atspi.event_main()


if __name__ == "__main__":
    main()
