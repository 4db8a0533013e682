"""X window helpers on a session's display, through xdotool and xprop (real input, XTEST)."""

import re
import subprocess
import threading

from .wait import wait_until


def parse_plain_keycodes(keymap):
    """Key name -> keycode, from a keymap as xkbcomp writes it: each key's first symbol of its
    first group, by the key's code."""
    codes = {m[1]: int(m[2]) for m in re.finditer(r"^\s*<([^>]+)>\s*=\s*(\d+)\s*;", keymap, re.M)}
    found = {}
    for m in re.finditer(r"\bkey\s+<([^>]+)>\s*\{([^}]*)\}", keymap):
        code = codes.get(m[1])
        # "{ [ F10, ... ] }" or "{ type= ..., symbols[Group1]= [ F10, ... ] }"
        first = re.search(r"(?:^|[{,]|symbols\[Group1\]\s*=)\s*\[\s*([^\s,\]]+)", m[2])
        if code is None or first is None or first[1] == "NoSymbol":
            continue
        if first[1] not in found or code < found[first[1]]:
            found[first[1]] = code
    return found


class X11:
    """Finding, measuring and driving windows on one session's display."""

    def __init__(self, session):
        self.session = session
        self._plain_keycodes = None

    def _xdotool(self, *args, check=True):
        r = subprocess.run(["xdotool", *map(str, args)], env=self.session.env, capture_output=True,
                           text=True, timeout=30)
        if check and r.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(map(str, args))} failed: {r.stderr.strip()}")
        return r

    def search(self, pid=None, name=None, visible=True):
        """X window ids matching all given criteria (`name` is a regular expression on the title)."""
        args = ["search", "--all"]
        if visible:
            args.append("--onlyvisible")
        if pid is not None:
            args += ["--pid", pid]
        if name is not None:
            args += ["--name", name]
        elif pid is None:
            args += ["--name", ""]
        out = self._xdotool(*args, check=False).stdout
        return [int(w) for w in out.split()]

    def wait_window(self, pid=None, name=None, timeout=15):
        """Wait for a visible window matching the criteria and return its id."""
        found = wait_until(lambda: self.search(pid=pid, name=name), timeout=timeout,
                           message=f"no visible window for pid={pid} name={name!r}")
        return found[0]

    def geometry(self, window):
        """(x, y, width, height) of a window's client area, in root coordinates."""
        out = self._xdotool("getwindowgeometry", "--shell", window).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def size(self, window):
        """(width, height) of a window's client area."""
        return self.geometry(window)[2:]

    def title(self, window):
        """The window's title."""
        return self._xdotool("getwindowname", window).stdout.rstrip("\n")

    def pid(self, window):
        """The process id the window's owner announced (_NET_WM_PID), or None."""
        r = self._xdotool("getwindowpid", window, check=False)
        return int(r.stdout) if r.returncode == 0 and r.stdout.strip() else None

    def activate(self, window):
        """Ask the window manager to focus and raise the window, and wait until it is active."""
        self._xdotool("windowactivate", "--sync", window, check=False)
        wait_until(lambda: self.active_window() == window, timeout=10,
                   message=f"window {window} did not become active")

    def active_window(self):
        """The window the window manager reports as active, or None."""
        r = self._xdotool("getactivewindow", check=False)
        return int(r.stdout) if r.returncode == 0 and r.stdout.strip() else None

    def key(self, combo, window=None):
        """Press a key combination such as "ctrl+q" as a user would, into `window` once it is
        active (or into whatever has the focus): the modifiers it names and the key that gives
        its last part unshifted, nothing else."""
        if window is not None:
            self.activate(window)
        *modifiers, name = combo.split("+")
        # xdotool finds a key name's key itself, and may choose a level that takes a modifier
        # nobody asked for: with xkb-data 2.48 "F10" comes as Alt+F10. A keyboard sends the key.
        # Keycodes below 10 stay named: xdotool would read "9" as the digit.
        code = self.plain_keycodes().get(name)
        if code is not None and code >= 10:
            name = str(code)
        self._xdotool("key", "--clearmodifiers", "+".join([*modifiers, name]))

    def plain_keycodes(self):
        """Key name -> the keycode whose first level gives it, in the display's keymap (the
        lowest such keycode); empty when the keymap cannot be read."""
        if self._plain_keycodes is None:
            r = subprocess.run(["xkbcomp", self.session.env["DISPLAY"], "-"], env=self.session.env,
                               capture_output=True, text=True, timeout=30)
            self._plain_keycodes = parse_plain_keycodes(r.stdout) if r.returncode == 0 else {}
        return self._plain_keycodes

    def type(self, text):
        """Type text into the focused window."""
        self._xdotool("type", "--delay", "5", text)

    def close(self, window):
        """Close a window the way a user does: the window manager's close (Alt+F4 in openbox)."""
        self.key("alt+F4", window)

    def resize(self, window, width, height):
        """Ask for a new client size, as dragging the frame would; the window's hints may refuse."""
        self._xdotool("windowsize", window, width, height)

    def minimize(self, window):
        """Iconify the window."""
        self._xdotool("windowminimize", "--sync", window, check=False)

    def is_viewable(self, window):
        """True when the window is mapped and visible on the screen."""
        r = subprocess.run(["xwininfo", "-id", str(window)], env=self.session.env,
                           capture_output=True, text=True)
        return "IsViewable" in r.stdout

    def click(self, x, y, button=1):
        """Move the pointer to root coordinates and click."""
        self._xdotool("mousemove", "--sync", x, y, "click", button)

    def prop(self, window, name):
        """The raw xprop text of one property of a window."""
        r = subprocess.run(["xprop", "-id", str(window), name], env=self.session.env,
                           capture_output=True, text=True)
        return r.stdout.strip()

    def window_type(self, window):
        """The xprop text of the window's _NET_WM_WINDOW_TYPE, or None once the window is gone."""
        r = subprocess.run(["xprop", "-id", str(window), "_NET_WM_WINDOW_TYPE"],
                           env=self.session.env, capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else None

    def net_wm_state(self, window):
        """The set of _NET_WM_STATE atoms of a window (e.g. {"_NET_WM_STATE_FULLSCREEN"})."""
        return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", self.prop(window, "_NET_WM_STATE")))

    def transient_for(self, window):
        """The window id `window` is transient for, or None."""
        m = re.search(r"window id # (0x[0-9a-f]+)", self.prop(window, "WM_TRANSIENT_FOR"))
        return int(m.group(1), 16) if m else None


class StateChanges:
    """Every change of a window's _NET_WM_STATE from now on, as `xprop -spy` sees it: a toggle
    shows here even when a second one undoes it before anyone looks."""

    def __init__(self, session, window):
        self.lines = []
        self._proc = session.spawn(["xprop", "-spy", "-id", str(window), "_NET_WM_STATE"],
                                   name="xprop-spy", stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        # The first line is the state at the start.
        wait_until(lambda: self.lines, message="xprop -spy printed nothing")
        self._first = len(self.lines)

    def _read(self):
        for line in self._proc.stdout:
            self.lines.append(line.strip())

    def changes(self):
        return self.lines[self._first:]
