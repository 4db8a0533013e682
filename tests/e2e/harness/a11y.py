"""Client of the accessibility agent: reads an application's windows, alerts and their texts,
and presses buttons the way assistive technology (and so a user) does. Roles are Atspi.Role
values, compared as such: their names differ between versions of the accessibility library."""

import json
import os
import subprocess

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

from .wait import wait_until  # noqa: E402

# The roles a screen reader announces an alert by (GTK 3 makes a message dialog an alert; GTK 4
# up to 4.8 a dialog), and a file chooser by (GTK 4 has no file chooser role: a dialog).
ALERT_ROLES = (Atspi.Role.ALERT, Atspi.Role.DIALOG)
CHOOSER_ROLES = (Atspi.Role.FILE_CHOOSER, Atspi.Role.DIALOG)


class A11y:
    """Talks to one agent process running in a session's environment."""

    def __init__(self, session):
        self.session = session
        self._proc = None
        self._start()

    def _start(self):
        agent = os.path.join(os.path.dirname(os.path.abspath(__file__)), "a11y_agent.py")
        self._proc = subprocess.Popen(
            ["/usr/bin/python3", agent], env=self.session.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, bufsize=1,
            stderr=open(os.path.join(self.session.logs, "a11y-agent.stderr"), "ab"))
        if not self._proc.stdout.readline():
            raise RuntimeError("the accessibility agent did not start")

    def _ask(self, **request):
        # The accessibility library can crash on an object that vanishes while it is read (an
        # alert closing, an application ending): start a new agent and ask again.
        for attempt in range(3):
            try:
                self._proc.stdin.write(json.dumps(request) + "\n")
                self._proc.stdin.flush()
                line = self._proc.stdout.readline()
            except BrokenPipeError:
                line = ""
            if line:
                return json.loads(line)
            status = self._proc.wait()
            with open(os.path.join(self.session.logs, "a11y-agent.stderr"), "a") as f:
                f.write(f"agent ended with status {status} on {request}\n")
            self._start()
        raise RuntimeError("the accessibility agent keeps ending")

    def windows(self, pid):
        """Summaries of the top-level windows the application with `pid` exposes.

        Each is a dict with "role" (an Atspi.Role), "name", "dialog" (an alert or dialog),
        "labels", "buttons".
        """
        answer = self._ask(op="windows", pid=pid)
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return [dict(w, role=Atspi.Role(w["role"])) for w in answer["windows"]]

    def dialogs(self, pid):
        """The application's dialog and alert windows, as in `windows`, each with its "index"."""
        out = []
        for i, w in enumerate(self.windows(pid)):
            if w["dialog"]:
                out.append(dict(w, index=i))
        return out

    def wait_dialog(self, pid, timeout=15):
        """Wait until the application shows at least one dialog with text, and return the list."""
        return wait_until(lambda: [d for d in self.dialogs(pid) if d["labels"]], timeout=timeout,
                          message=lambda: f"no dialog; windows: {self.windows(pid)}")

    def press(self, pid, window_index, button):
        """Press the button named `button` in the application's window number `window_index`."""
        answer = self._ask(op="press", pid=pid, window=window_index, button=button)
        if "error" in answer:
            raise RuntimeError(answer["error"])

    def texts(self, pid, window_index=0, max_depth=60):
        """Every accessible name and text in one window, depth first (the web page included)."""
        answer = self._ask(op="texts", pid=pid, window=window_index, max_depth=max_depth)
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer["texts"]

    def menu_items(self, pid):
        """Names of the items of the application's popup menus (a context menu; not the menu
        bar), in order. A menu that was shown before may still be listed: look for its window
        first."""
        answer = self._ask(op="menu_items", pid=pid)
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer["items"]

    def press_menu_item(self, pid, item):
        """Activate the popup menu item named `item`, as assistive technology does."""
        answer = self._ask(op="press_menu_item", pid=pid, item=item)
        if "error" in answer:
            raise RuntimeError(answer["error"])

    def content(self, pid, window=0):
        """Every object below one window of the application (`window`: its index or its name),
        depth first, the web page of a web view included: a list of (role, name, text), the role
        an Atspi.Role, text None for an object without text."""
        answer = self._ask(op="content", pid=pid, window=window)
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return [_node(n) for n in answer["nodes"]]

    def press_in_content(self, pid, name, role=Atspi.Role.PUSH_BUTTON, window=0):
        """Do the click action of the first object below the window (the web page included)
        with the role `role` (an Atspi.Role) and the name `name`."""
        answer = self._ask(op="press_in_content", pid=pid, window=window, role=int(role),
                           name=name)
        if "error" in answer:
            raise RuntimeError(answer["error"])

    def focus(self, pid, window=0):
        """(role, name, text) of the object of one window (`window`: its index or its name) that
        has the keyboard focus, or None; its web page is not looked into."""
        answer = self._ask(op="focus", pid=pid, window=window)
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return _node(answer["focus"]) if answer["focus"] else None

    def set_focus_text(self, pid, text, window=0):
        """Replace the whole text of the focused object of one window with `text` in one step,
        as assistive technology does (its editable text interface)."""
        answer = self._ask(op="set_focus_text", pid=pid, window=window, text=text)
        if "error" in answer:
            raise RuntimeError(answer["error"])

    def close(self):
        """End the agent."""
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()


class FocusEvents:
    """What a screen reader is told as the focus moves: the focus events on the session's
    accessibility bus, recorded by a listener (a11y_listener.py). Start it before the
    application: toolkits send events only while someone listens, and none is missed.

    `kinds`: further kinds of event to record besides the focus ones (see a11y_listener.py)."""

    def __init__(self, session, kinds=()):
        listener = os.path.join(os.path.dirname(os.path.abspath(__file__)), "a11y_listener.py")
        self._proc = session.spawn(["/usr/bin/python3", listener, *kinds], name="a11y-listener",
                                   log_prefix="a11y-listener")
        self._path = self._proc.log_prefix + ".stdout"
        wait_until(self._records, timeout=15, message="the accessibility listener did not start")

    def _records(self):
        try:
            with open(self._path) as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return []
        return [json.loads(line) for line in lines[:-1] if line]  # the last may be unfinished

    def events(self):
        """Every event since the listener started, in order: dicts with "type" ("focus",
        "window:activate", "unreadable" or one of the further kinds), "role" (an Atspi.Role),
        "name", "pid" and "page" (the object is a web page, in one, or the view holding one);
        the further kinds with "detail1" and maybe "child" ({"role" (an Atspi.Role), "name",
        "text"})."""
        out = []
        for r in self._records()[1:]:
            if "role" in r:
                r = dict(r, role=Atspi.Role(r["role"]))
            if "child" in r:
                r["child"] = dict(r["child"], role=Atspi.Role(r["child"]["role"]))
            out.append(r)
        return out

    def mark(self):
        """A place in the record: `focus_since` takes the events after it."""
        return len(self.events())

    def focus_since(self, mark=0):
        """The focus events after `mark`, in order."""
        return [e for e in self.events()[mark:] if e["type"] == "focus"]

    def last_focus(self, mark=0):
        """The last focus event after `mark`, or None."""
        found = self.focus_since(mark)
        return found[-1] if found else None


def _node(fields):
    role, name, text = fields
    return Atspi.Role(role), name, text
