"""A private desktop session for one end-to-end test.

Each `Session` has its own temporary HOME and XDG folders, its own X display (Xvfb) with a window
manager (openbox), its own D-Bus session bus (with the accessibility bus started on demand by it),
and a test default browser that records the addresses it is asked to open. Everything it starts is
marked in its environment and swept up at teardown, so no process outlives the test.
"""

import contextlib
import fcntl
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

from . import procs
from .wait import wait_until

MARKER_NAME = "ORVELLE_E2E_SESSION"

# Variables of the calling environment that would tie the session to the outer desktop, or turn
# accessibility off, or make the texts depend on the machine's language.
_DROPPED = (
    "DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS",
    "GTK_A11Y", "NO_AT_BRIDGE", "GDK_BACKEND", "GTK_THEME", "XAUTHORITY", "XDG_SESSION_TYPE",
    "XDG_SESSION_ID", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS", "XDG_STATE_HOME", "SESSION_MANAGER", "LANGUAGE", "LC_ALL", "LC_MESSAGES",
    "LC_CTYPE", "GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID", "BROWSER",
)

_OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy><center>yes</center></placement>
  <desktops><number>1</number></desktops>
  <keyboard>
    <keybind key="A-F4"><action name="Close"/></keybind>
  </keyboard>
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
    </context>
    <context name="Titlebar">
      <mousebind button="Left" action="Press"><action name="Focus"/><action name="Raise"/></mousebind>
      <mousebind button="Left" action="Drag"><action name="Move"/></mousebind>
    </context>
    <context name="Close">
      <mousebind button="Left" action="Click"><action name="Close"/></mousebind>
    </context>
  </mouse>
</openbox_config>
"""

SCREEN_SIZE = (1280, 1024)

# An X server looking for a free display binds and then unlinks the socket files of displays it
# cannot take; one that ends closes its abstract socket before it unlinks its socket file. A
# display taken in that gap loses its socket file to the ending server, and a client that can
# reach only the file (the web process in its sandbox) then cannot open the display. Starting and
# ending displays one at a time across every test process on the machine closes the gap.
_DISPLAYS_LOCK = os.path.join(tempfile.gettempdir(), "orvelle-e2e-displays.lock")


@contextlib.contextmanager
def _displays_locked():
    fd = os.open(_DISPLAYS_LOCK, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def _read_line_from(fd, timeout, what):
    """Read one line written by a child on `fd` (its -displayfd / --print-address pipe)."""
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError(f"{what} did not start within {timeout} s")
        chunk = os.read(fd, 4096)
        if not chunk:
            raise RuntimeError(f"{what} exited before it was ready")
        data += chunk
    return data.split(b"\n", 1)[0].decode().strip()


class Session:
    """One private desktop: temporary folders, X display, window manager, session bus, browser.

    Use as a context manager or call `start()` and `stop()`. `env` is the environment to run the
    application and every tool with. With `private_home=False` the caller's own HOME, XDG folders
    and language are kept (display, bus and runtime folder are still private), and no test
    browser is installed.
    """

    def __init__(self, parent_dir=None, screen=SCREEN_SIZE, private_home=True):
        self.private_home = private_home
        self.root = tempfile.mkdtemp(prefix="orvelle-e2e-", dir=parent_dir)
        os.chmod(self.root, 0o700)
        self.screen = screen
        self.marker = f"{MARKER_NAME}={uuid.uuid4().hex}"
        self.home = self._dir("home")
        self.config_home = self._dir("home/.config")
        self.data_home = self._dir("home/.local/share")
        self.cache_home = self._dir("home/.cache")
        self.state_home = self._dir("home/.local/state")
        self.runtime_dir = self._dir("runtime")
        self.logs = self._dir("logs")
        self.browser_log = os.path.join(self.root, "browser-opened.txt")
        self.display = None
        self.env = None
        self._procs = []  # (name, Popen) in start order
        self._a11y = None
        self._stopped = False

    # -- set-up -----------------------------------------------------------------------------------

    def _dir(self, rel):
        path = os.path.join(self.root, rel)
        os.makedirs(path, mode=0o700, exist_ok=True)
        os.chmod(path, 0o700)
        return path

    def _base_env(self):
        env = {k: v for k, v in os.environ.items() if k not in _DROPPED}
        if self.private_home:
            env.update(HOME=self.home, XDG_CONFIG_HOME=self.config_home,
                       XDG_DATA_HOME=self.data_home, XDG_CACHE_HOME=self.cache_home,
                       XDG_STATE_HOME=self.state_home, LANG="C.UTF-8")
        env.update(XDG_RUNTIME_DIR=self.runtime_dir, GDK_BACKEND="x11", GSETTINGS_BACKEND="memory")
        # The tools below are the system's; a language manager's shims first in PATH must not
        # replace the system Python the stand-in services run on.
        env["PATH"] = "/usr/local/bin:/usr/bin:/bin:" + env.get("PATH", "")
        name, value = self.marker.split("=", 1)
        env[name] = value
        return env

    def start(self):
        """Start the display, the window manager, the session bus and install the test browser."""
        procs.become_subreaper()
        self.env = self._base_env()
        try:
            self._start_xvfb()
            self._start_openbox()
            self._start_dbus()
            if self.private_home:
                self._install_browser()
        except BaseException:
            self.stop()
            raise
        return self

    def _spawn_reporting(self, name, argv_for_fd, log):
        """Start a daemon that writes one line (its display or address) to the pipe whose
        descriptor `argv_for_fd(fd)` passes it, and return that line."""
        r, w = os.pipe()
        try:
            p = subprocess.Popen(
                argv_for_fd(w), env=self.env, pass_fds=(w,), start_new_session=True,
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.logs, log), "wb"))
            self._procs.append((name, p))
            os.close(w)
            w = None
            return _read_line_from(r, 15, name)
        finally:
            os.close(r)
            if w is not None:
                os.close(w)

    def _start_xvfb(self):
        with _displays_locked():
            number = self._spawn_reporting(
                "Xvfb", lambda fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0",
                                    f"{self.screen[0]}x{self.screen[1]}x24", "-nolisten", "tcp",
                                    "-noreset", "-dpi", "96"], "xvfb.log")
        if not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            raise RuntimeError(f"Xvfb reported display :{number} but made no socket file for it")
        self.display = f":{number}"
        self.env["DISPLAY"] = self.display

    def _start_openbox(self):
        rc = os.path.join(self.root, "openbox-rc.xml")
        with open(rc, "w") as f:
            f.write(_OPENBOX_RC)
        p = subprocess.Popen(["openbox", "--config-file", rc], env=self.env, start_new_session=True,
                             stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(self.logs, "openbox.log"), "wb"))
        self._procs.append(("openbox", p))

        def managed():
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                 capture_output=True, text=True).stdout
            return "window id" in out

        wait_until(managed, timeout=15, message="openbox did not take over the display")

    def _start_dbus(self):
        address = self._spawn_reporting(
            "dbus-daemon", lambda fd: ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--nosyslog", f"--address=unix:path={self.runtime_dir}/bus",
                                       f"--print-address={fd}"], "dbus.log")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _install_browser(self):
        """Make a recorder the default handler of http and https addresses for this session."""
        recorder = os.path.join(self.root, "test-browser")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nfor url in \"$@\"; do printf '%s\\n' \"$url\" >> "
                    f"'{self.browser_log}'; done\n")
        os.chmod(recorder, 0o755)
        apps = self._dir("home/.local/share/applications")
        with open(os.path.join(apps, "orvelle-test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test Browser\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
                    "NoDisplay=true\nTerminal=false\n")
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/http=orvelle-test-browser.desktop\n"
                    "x-scheme-handler/https=orvelle-test-browser.desktop\n")

    # -- use ----------------------------------------------------------------------------------------

    def spawn(self, argv, name=None, log_prefix=None, **kwargs):
        """Start a process in this session's environment; it is killed at teardown if still alive.

        Its standard output and error go to files under `logs` unless given; returns the Popen.
        """
        name = name or os.path.basename(argv[0])
        prefix = os.path.join(self.logs, log_prefix or f"{name}-{len(self._procs)}")
        kwargs.setdefault("stdout", open(prefix + ".stdout", "wb"))
        kwargs.setdefault("stderr", open(prefix + ".stderr", "wb"))
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        kwargs.setdefault("cwd", self.env["HOME"] if "HOME" in self.env else self.root)
        p = subprocess.Popen(argv, env=kwargs.pop("env", self.env), **kwargs)
        p.log_prefix = prefix
        self._procs.append((name, p))
        return p

    def processes(self):
        """(name, Popen) of every process started with `spawn`, in start order."""
        return [(name, p) for name, p in self._procs if hasattr(p, "log_prefix")]

    def run(self, argv, check=True, timeout=30, **kwargs):
        """Run a tool to completion in this session's environment and return its CompletedProcess."""
        return subprocess.run(argv, env=self.env, check=check, timeout=timeout, capture_output=True,
                              text=True, **kwargs)

    def browser_opened(self):
        """The addresses the test default browser has been asked to open, in order."""
        try:
            with open(self.browser_log) as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def screenshot(self, path, window="root"):
        """Save a PNG of the whole screen (or of one X window id) to `path`."""
        self.run(["import", "-window", str(window), path], timeout=10)
        return path

    @property
    def a11y(self):
        """The accessibility client of this session (started on first use)."""
        if self._a11y is None:
            from .a11y import A11y

            self._a11y = A11y(self)
        return self._a11y

    @property
    def x(self):
        """X window helpers bound to this session's display."""
        from .x11 import X11

        return X11(self)

    def session_pids(self):
        """Pids of every living process started in this session (found by its environment mark)."""
        return [p for p in procs.pids_with_marker(self.marker.encode()) if procs.alive(p)]

    # -- teardown -----------------------------------------------------------------------------------

    def stop(self, keep_files=False):
        """Kill everything the session started, wait for it to be gone and remove its folder."""
        if self._stopped:
            return
        self._stopped = True
        if self._a11y is not None:
            self._a11y.close()
        # Clients are killed; then the bus and window manager are asked to end, and killed if
        # they do not; the display last, the same way, while no other display starts or ends.
        infrastructure = ("openbox", "dbus-daemon")
        rest = [(name, p) for name, p in reversed(self._procs) if name != "Xvfb"]
        self._end(rest, infrastructure)
        displays = [(name, p) for name, p in self._procs if name == "Xvfb" and p.poll() is None]
        if displays:
            with _displays_locked():
                self._end(displays, ("Xvfb",))
        marker = self.marker.encode()
        deadline = time.monotonic() + 10
        while True:
            left = [pid for pid in procs.pids_with_marker(marker) if procs.alive(pid)]
            for pid in left:
                procs.kill(pid, signal.SIGKILL)
            procs.reap_zombie_children(keep={p.pid for _, p in self._procs})
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        if not keep_files and not os.environ.get("ORVELLE_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def _end(processes, asked):
        """Kill `processes` (those named in `asked` with SIGTERM, SIGKILL after 3 s) and reap them."""
        for name, p in processes:
            if p.poll() is None:
                procs.kill(p.pid, signal.SIGTERM if name in asked else signal.SIGKILL)
        for _, p in processes:
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                procs.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
