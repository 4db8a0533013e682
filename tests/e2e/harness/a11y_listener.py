"""Accessibility listener: runs inside one test session and writes what a screen reader is told as
the focus moves, one JSON object a line, to standard output, until it is ended.

It listens as a screen reader does, for the focus events of every application on the session's
accessibility bus, and is started before the application, so that the application knows from its
first window that someone listens (toolkits send events only then) and no event is missed.

The first line is {"ready": true}. Then each event is
  {"type": "focus" | "window:activate", "role": ROLE (an Atspi.Role value), "name": NAME,
   "pid": PID of the process that exposes the object, "page": true when the object is a web
   page's document, lies inside one, or holds one (the web view showing it)}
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
        write({"type": kind, "role": int(source.get_role()), "name": source.get_name(),
               "pid": source.get_process_id(),
               "page": in_page(source) or holds_page(source)})
    except Exception as e:  # noqa: BLE001 - an object gone before it was read
        write({"type": "unreadable", "event": event.type, "error": f"{type(e).__name__}: {e}"})


def main():
    faulthandler.enable()
    Atspi.init()
    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:state-changed:focused", "focus:", "window:activate"):
        listener.register(kind)
    write({"ready": True})
    Atspi.event_main()


if __name__ == "__main__":
    main()
