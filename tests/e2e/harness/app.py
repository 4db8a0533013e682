"""The application under test: its installed-layout tree and a running instance of it.

The application finds its resource directory from its own executable, so a test copies the tree
(`bin/orvelle`, `libexec/orvelle`, `lib*/orvelle`) to a temporary folder and changes the copy:
swaps `libexec/orvelle/backend/kit-backend` for a stand-in, or removes `libexec/orvelle`.
"""

import glob
import os
import shutil
import signal
import subprocess

from . import procs
from .a11y import Atspi
from .wait import wait_until

WINDOW_TITLE = "Orvelle"
# Rows at the top of the window left out when judging the web view's content: the menu bar.
MENU_BAR_ALLOWANCE = 40


class AppTree:
    """A folder with the application's relocatable layout."""

    def __init__(self, root):
        self.root = root

    @classmethod
    def copy_of(cls, source_root, dest):
        """Copy the application's files from a build tree or an installed prefix into `dest`."""
        os.makedirs(os.path.join(dest, "bin"), exist_ok=True)
        exe = os.path.join(source_root, "bin", "orvelle")
        if not os.path.exists(exe):
            raise FileNotFoundError(f"{exe} is missing: build the application first")
        shutil.copy2(exe, os.path.join(dest, "bin", "orvelle"))
        resources = os.path.join(source_root, "libexec", "orvelle")
        if os.path.isdir(resources):
            shutil.copytree(resources, os.path.join(dest, "libexec", "orvelle"), symlinks=True)
        # The web process extension: lib/orvelle or lib<suffix>/orvelle or lib/<multiarch>/orvelle.
        candidates = glob.glob(os.path.join(source_root, "lib*", "orvelle")) + glob.glob(
            os.path.join(source_root, "lib", "*", "orvelle"))
        for ext in sorted(set(candidates)):
            rel = os.path.relpath(ext, source_root)
            if rel.startswith("libexec") or not os.path.isdir(ext):
                continue
            shutil.copytree(ext, os.path.join(dest, rel), symlinks=True)
        return cls(dest)

    @property
    def executable(self):
        """Path of the application's executable in this tree."""
        return os.path.join(self.root, "bin", "orvelle")

    @property
    def resource_dir(self):
        """Path of the resource directory the application looks for."""
        return os.path.join(self.root, "libexec", "orvelle")

    @property
    def backend(self):
        """Path of the kit service the application starts."""
        return os.path.join(self.resource_dir, "backend", "kit-backend")

    def install_service(self, standin, record_path=None):
        """Put a stand-in service (see `services`) in place of the kit service; returns its
        `ServiceRecord`."""
        os.makedirs(os.path.dirname(self.backend), exist_ok=True)
        record_path = record_path or os.path.join(self.root, "service-record.jsonl")
        return standin.install(self.backend, record_path)

    def remove_resource_dir(self):
        """Delete the resource directory, so the application has none."""
        shutil.rmtree(self.resource_dir)


class Alert:
    """An alert window of the application, as assistive technology reads it."""

    def __init__(self, app, summary):
        self.app = app
        self.index = summary["index"]
        self.labels = summary["labels"]
        self.buttons = summary["buttons"]

    @property
    def message(self):
        """The alert's message text (its first label)."""
        return self.labels[0] if self.labels else None

    @property
    def secondary(self):
        """The alert's secondary (informative) text, or None."""
        return self.labels[1] if len(self.labels) > 1 else None

    def dismiss(self):
        """Press the alert's one button."""
        assert len(self.buttons) == 1, f"expected one button, got {self.buttons}"
        self.app.session.a11y.press(self.app.pid, self.index, self.buttons[0])


class App:
    """One launched application process, with its standard output and error captured to files."""

    def __init__(self, session, executable, name="orvelle", wrapper=()):
        self.session = session
        self.executable = executable
        self.proc = session.spawn([*wrapper, executable], name=name)
        self.pid = self.proc.pid

    @classmethod
    def launch(cls, session, tree, name="orvelle", wrapper=()):
        """Start the application of `tree` (an AppTree or a build/prefix folder) in `session`.

        `wrapper`: a command that ends by executing the command line it is given (so the process
        stays the application's), such as `harness.dictation.replaced_model`.
        """
        root = tree.root if isinstance(tree, AppTree) else tree
        return cls(session, os.path.join(root, "bin", "orvelle"), name=name, wrapper=wrapper)

    # -- process ------------------------------------------------------------------------------------

    def running(self):
        """True while the application process has not ended."""
        return self.proc.poll() is None

    def wait_exit(self, timeout=10):
        """Wait for the process to end and return its exit status (negative: killed by signal)."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the application did not exit within {timeout} s; "
                                 f"windows: {self.session.a11y.windows(self.pid)}") from None

    def kill(self, sig=signal.SIGKILL):
        """Send the application process a signal (default SIGKILL)."""
        procs.kill(self.pid, sig)

    def stdout(self):
        """What the application wrote on its standard output so far."""
        with open(self.proc.log_prefix + ".stdout", errors="replace") as f:
            return f.read()

    def stderr(self):
        """What the application wrote on its standard error so far."""
        with open(self.proc.log_prefix + ".stderr", errors="replace") as f:
            return f.read()

    def service_pids(self):
        """Pids of the living processes that run `backend/kit-backend` as children of the
        application's service guard."""
        return [pid for pid, argv in procs.guarded(self.pid)
                if any(a.endswith(b"backend/kit-backend") for a in argv)]

    # -- windows ------------------------------------------------------------------------------------

    def window(self, timeout=15):
        """Wait for the main window (visible, titled "Orvelle") and return its X window id."""
        return self.session.x.wait_window(pid=self.pid, name=f"^{WINDOW_TITLE}$", timeout=timeout)

    def content_colours(self, path=None):
        """Screenshot the main window to `path` and count the distinct colours below its menu bar.

        An empty web view is one flat colour; a painted page has many (text is anti-aliased).
        """
        window = self.window()
        path = path or os.path.join(self.session.root, f"window-{self.pid}.png")
        self.session.screenshot(path, window)
        width, height = self.session.x.size(window)
        out = subprocess.run(
            ["convert", path, "-crop", f"{width}x{max(height - MENU_BAR_ALLOWANCE, 1)}+0+"
             f"{MENU_BAR_ALLOWANCE}", "+repage", "-format", "%k", "info:"],
            capture_output=True, text=True, check=True, timeout=10).stdout
        return int(out)

    def wait_painted(self, path=None, timeout=20):
        """Wait until the web view shows a painted page (see `content_colours`); return the path
        of the last screenshot."""
        path = path or os.path.join(self.session.root, f"window-{self.pid}.png")
        wait_until(lambda: self.content_colours(path) > 16, timeout=timeout, interval=0.2,
                   message="the window shows no page")
        return path

    def x_windows(self):
        """The application's visible X windows."""
        return self.session.x.search(pid=self.pid)

    def alerts(self):
        """The alerts the application shows now, as `Alert` objects."""
        return [Alert(self, d) for d in self.session.a11y.dialogs(self.pid)]

    def wait_alert(self, timeout=15):
        """Wait until the application shows exactly one alert and return it."""
        def one():
            found = [a for a in self.alerts() if a.labels]
            assert len(found) <= 1, f"more than one alert: {[a.labels for a in found]}"
            return found[0] if found else None

        return wait_until(one, timeout=timeout, message=lambda: (
            f"no alert; windows: {self.session.a11y.windows(self.pid)}; stderr: {self.stderr()}"))

    def accessible_content(self):
        """What assistive technology reads below the main window, the page included: a list of
        (role, name, text), depth first (see `A11y.content`)."""
        return self.session.a11y.content(self.pid, WINDOW_TITLE)

    # -- user actions -------------------------------------------------------------------------------

    def press_keys(self, combo):
        """Press a key combination in the main window, as the user does."""
        self.session.x.key(combo, self.window())

    def press_accessible(self, name, role=Atspi.Role.PUSH_BUTTON):
        """Press a button of the main window or of its page through its accessible action, as
        assistive technology does (`role`: an Atspi.Role)."""
        self.session.a11y.press_in_content(self.pid, name, role, WINDOW_TITLE)

    def quit_with_ctrl_q(self):
        """Press Ctrl+Q in the main window."""
        self.press_keys("ctrl+q")

    def close_window(self):
        """Close the main window through the window manager."""
        self.session.x.close(self.window())
