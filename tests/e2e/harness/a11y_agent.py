"""Accessibility agent: runs inside one test session and answers JSON requests on stdin.

It is a separate process because the accessibility library binds to the session bus of the
environment it starts in, once per process; each test session has its own bus.

Requests (one JSON object per line) and answers (one JSON object per line):
  {"op": "windows", "pid": N}   -> {"windows": [window, ...]} for the application with that pid
  {"op": "press", "pid": N, "window": I, "button": NAME} -> {"pressed": true} or {"error": ...}
  {"op": "texts", "pid": N, "window": I, "max_depth": D} -> {"texts": [...]} every name and text
  {"op": "menu_items", "pid": N} -> {"items": [...]} names of the items of the popup menus in
                                     every window (the menu bar left out), depth first
  {"op": "press_menu_item", "pid": N, "item": NAME} -> {"pressed": true} or {"error": ...}
  {"op": "content", "pid": N, "window": I or NAME} -> {"nodes": [[role, name, text], ...]} every
                                     object below the window, the web page included, depth first
  {"op": "press_in_content", "pid": N, "window": I or NAME, "role": ROLE, "name": NAME}
                                  -> {"pressed": true} or {"error": ...}: the first object below
                                     the window (web page included) with that role and name
  {"op": "focus", "pid": N, "window": I or NAME} -> {"focus": [role, name, text] or null} the
                                     object of that window (web page left out) that has the
                                     keyboard focus
  {"op": "set_focus_text", "pid": N, "window": I or NAME, "text": T}
                                  -> {"set": true} or {"error": ...}: the whole text of the
                                     focused object of that window replaced by T in one step,
                                     through its editable text interface
A window is {"role", "name", "labels": [texts of its labels], "buttons": [names of its buttons]}.
A role is an Atspi.Role value, never its name: the names change between versions of the library
(a push button became "button"), the values do not.
"""

import faulthandler
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG_ROLES = {Atspi.Role.DIALOG, Atspi.Role.ALERT, Atspi.Role.FILE_CHOOSER}
MENU_ITEM_ROLES = {Atspi.Role.MENU_ITEM, Atspi.Role.CHECK_MENU_ITEM, Atspi.Role.RADIO_MENU_ITEM}
# Deep content (the web page) is not walked when summarising windows.
STOP_ROLES = {Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME, Atspi.Role.EMBEDDED}


def role_of(acc):
    """The object's role as an Atspi.Role value, or INVALID for an object that went away."""
    try:
        return int(acc.get_role())
    except Exception:  # noqa: BLE001 - a vanished object answers with an error
        return int(Atspi.Role.INVALID)


def children(acc):
    """The object's children that can still be read."""
    try:
        n = acc.get_child_count()
    except Exception:  # noqa: BLE001
        return []
    out = []
    for i in range(n):
        try:
            c = acc.get_child_at_index(i)
        except Exception:  # noqa: BLE001
            c = None
        if c is not None:
            out.append(c)
    return out


def text_of(acc):
    """The whole text of an object with a text interface, else None."""
    try:
        if "Text" in acc.get_interfaces():
            return Atspi.Text.get_text(acc, 0, Atspi.Text.get_character_count(acc))
    except Exception:  # noqa: BLE001
        pass
    return None


def find_app(pid):
    """The accessible application whose process is `pid`, read afresh, or None."""
    desktop = Atspi.get_desktop(0)
    desktop.clear_cache()
    for app in children(desktop):
        try:
            if app.get_process_id() == pid:
                app.clear_cache()
                return app
        except Exception:  # noqa: BLE001
            continue
    return None


def walk(acc, visit, depth=0, max_depth=40, stop=STOP_ROLES):
    """Call `visit` on `acc` and its descendants, depth first, not entering `stop` roles."""
    visit(acc)
    if depth >= max_depth:
        return
    try:
        if acc.get_role() in stop:
            return
    except Exception:  # noqa: BLE001
        return
    for c in children(acc):
        walk(c, visit, depth + 1, max_depth, stop)


def summarise(win):
    """Role, name, dialog flag, label texts and button names of one window."""
    labels, buttons = [], []

    def visit(acc):
        # An object of a web process that has gone (its bus name with it) answers with errors.
        try:
            role = acc.get_role() if acc is not None else None
            if role == Atspi.Role.LABEL:
                t = text_of(acc)
                labels.append(t if t is not None else acc.get_name())
            elif role == Atspi.Role.PUSH_BUTTON:
                buttons.append(acc.get_name())
        except Exception:  # noqa: BLE001
            pass

    walk(win, visit, stop=STOP_ROLES | {Atspi.Role.PUSH_BUTTON})
    return {"role": role_of(win), "name": win.get_name(), "dialog": win.get_role() in DIALOG_ROLES,
            "labels": labels, "buttons": buttons}


def menu_items(wins):
    """The popup menu items of `wins` (not the menu bar's), as (accessible, name), depth first."""
    out = []

    def visit(acc):
        try:
            if acc.get_role() in MENU_ITEM_ROLES:
                out.append((acc, acc.get_name()))
        except Exception:  # noqa: BLE001
            pass

    for win in wins:
        walk(win, visit, stop=STOP_ROLES | {Atspi.Role.MENU_BAR})
    return out


def do_click(target):
    """Do the click action of an accessible object."""
    if "Action" not in target.get_interfaces():
        return {"error": f"{target.get_name()!r} has no action"}
    for i in range(Atspi.Action.get_n_actions(target)):
        if Atspi.Action.get_action_name(target, i) in ("click", "press", "activate"):
            Atspi.Action.do_action(target, i)
            return {"pressed": True}
    Atspi.Action.do_action(target, 0)
    return {"pressed": True}


def press(win, name):
    """Do the click action of the button named `name` in `win`."""
    target = []

    def visit(acc):
        if not target and acc.get_role() == Atspi.Role.PUSH_BUTTON and acc.get_name() == name:
            target.append(acc)

    walk(win, visit)
    if not target:
        return {"error": f"no button {name!r}"}
    return do_click(target[0])


def texts(win, max_depth):
    """Every name and text in `win`, depth first."""
    out = []

    def visit(acc):
        name = acc.get_name()
        if name:
            out.append(name)
        t = text_of(acc)
        if t:
            out.append(t)

    walk(win, visit, max_depth=max_depth, stop=set())
    return out


def descendants(win, max_depth=200):
    """Every object below `win`, depth first in document order: the window's own widgets and,
    through the web view, the objects of the page its web process exposes."""
    out = []
    walk(win, out.append, max_depth=max_depth, stop=set())
    return out[1:]


def node(acc):
    """(role, name, text) of one object."""
    try:
        name = acc.get_name()
    except Exception:  # noqa: BLE001
        name = None
    return [role_of(acc), name, text_of(acc)]


def focused(win):
    """The object of `win` (its web page left out) that has the keyboard focus, or None."""
    found = []

    def visit(acc):
        try:
            if not found and acc.get_state_set().contains(Atspi.StateType.FOCUSED):
                found.append(acc)
        except Exception:  # noqa: BLE001 - an object that went away has no focus
            pass

    walk(win, visit)
    return found[0] if found else None


def pick_window(wins, which):
    """The window with index `which`, or the first named `which`; None when there is none."""
    if isinstance(which, str):
        return next((w for w in wins if w.get_name() == which), None)
    return wins[which] if 0 <= which < len(wins) else None


def handle(req):
    """Answer one request."""
    app = find_app(req["pid"])
    if app is None:
        return {"windows": []} if req["op"] == "windows" else {"error": "application not found"}
    wins = children(app)
    if req["op"] == "windows":
        return {"windows": [summarise(w) for w in wins]}
    if req["op"] == "menu_items":
        return {"items": [name for _, name in menu_items(wins)]}
    if req["op"] == "press_menu_item":
        for acc, name in menu_items(wins):
            if name == req["item"]:
                return do_click(acc)
        return {"error": f"no menu item {req['item']!r}"}
    if req["op"] in ("focus", "set_focus_text"):
        win = pick_window(wins, req.get("window", 0))
        if win is None:
            return {"error": f"no window {req.get('window', 0)!r}"}
        acc = focused(win)
        if req["op"] == "focus":
            return {"focus": node(acc) if acc is not None else None}
        if acc is None:
            return {"error": "nothing has the focus"}
        if "EditableText" not in acc.get_interfaces():
            return {"error": f"the focused {role_name(acc)} has no editable text"}
        if not Atspi.EditableText.set_text_contents(acc, req["text"]):
            return {"error": f"the focused {role_name(acc)} refused the text"}
        return {"set": True}
    if req["op"] in ("content", "press_in_content"):
        win = pick_window(wins, req.get("window", 0))
        if win is None:
            return {"error": f"no window {req.get('window', 0)!r}"}
        found = descendants(win)
        if req["op"] == "content":
            return {"nodes": [node(acc) for acc in found]}
        for acc in found:
            if role_of(acc) == req["role"] and acc.get_name() == req["name"]:
                return do_click(acc)
        return {"error": f"no {req['role']} {req['name']!r}"}
    i = req.get("window", 0)
    if i >= len(wins):
        return {"error": f"no window {i}"}
    if req["op"] == "press":
        return press(wins[i], req["button"])
    if req["op"] == "texts":
        return {"texts": texts(wins[i], req.get("max_depth", 60))}
    return {"error": f"unknown op {req['op']!r}"}


def main():
    """Answer requests from standard input until it closes."""
    faulthandler.enable()
    Atspi.init()
    sys.stdout.write(json.dumps({"ready": True}) + "\n")
    sys.stdout.flush()
    for line in sys.stdin:
        try:
            answer = handle(json.loads(line))
        except Exception as e:  # noqa: BLE001 - report to the test instead of dying
            answer = {"error": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
