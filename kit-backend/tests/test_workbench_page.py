#!/usr/bin/python3
"""Loads the kit service's workbench page in WebKitGTK and drives it the way the application does:
native message handlers receive what the page posts, and dictation events go to
window.orvelleSpeechInput. Run under a display (e.g. xvfb-run -a).

Usage: test_workbench_page.py PATH_TO_KIT_BACKEND
"""

import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("WebKit", "6.0")
from gi.repository import GLib, Gtk, WebKit  # noqa: E402

BINARY = None
TIMEOUT_MS = 20000

# Collects page errors from the first line of the document on.
ERROR_TRAP = """
window.__pageErrors = [];
window.addEventListener("error", (e) => window.__pageErrors.push(String(e.message)));
window.addEventListener("unhandledrejection", (e) => window.__pageErrors.push(String(e.reason)));
"""


# The elements whose text or boundary falls short of WCAG 2.1's contrast, as "why: element".
CONTRAST_FAULTS = """(() => {
  const rgb = (value) => (value.match(/[\\d.]+/g) || []).map(Number);
  const luminance = ([r, g, b]) => {
    const f = (c) => (c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  // The first opaque background at or above `element`.
  const behind = (element) => {
    for (let e = element; e; e = e.parentElement) {
      const colour = rgb(getComputedStyle(e).backgroundColor);
      if (colour.length === 3 || colour[3] === 1) return colour.slice(0, 3);
    }
    return [255, 255, 255];
  };
  const name = (e) => e.id ? `#${e.id}` : e.className ? `.${e.className}` : e.tagName;
  const faults = [];
  for (const e of document.querySelectorAll("body *")) {
    const style = getComputedStyle(e);
    if (e.disabled || style.display === "none" || e.closest("[hidden], .visually-hidden")) continue;
    const text = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
    const shown = text || e.matches("input, textarea");
    if (shown && ratio(rgb(style.color), behind(e)) < 4.5) faults.push(`text: ${name(e)}`);
    const bordered = e.matches("button, input, textarea, .card, .badge, .status, .kits li");
    if (bordered && parseFloat(style.borderTopWidth) > 0 && e.type !== "file" &&
        ratio(rgb(style.borderTopColor), behind(e.parentElement)) < 3) {
      faults.push(`border: ${name(e)}`);
    }
  }
  return faults;
})()"""


def run_until(predicate, what):
    context = GLib.MainContext.default()
    timed_out = []
    source = GLib.timeout_add(TIMEOUT_MS, lambda: timed_out.append(True) or False)
    while not predicate() and not timed_out:
        context.iteration(True)
    if timed_out:
        raise AssertionError(f"timed out waiting for {what}")
    GLib.source_remove(source)


class Page:
    """A web view on the workbench, with or without the application's message handlers."""

    def __init__(self, origin, with_handlers):
        self.messages = []
        manager = WebKit.UserContentManager()
        manager.add_script(WebKit.UserScript.new(
            ERROR_TRAP, WebKit.UserContentInjectedFrames.TOP_FRAME,
            WebKit.UserScriptInjectionTime.START, None, None))
        if with_handlers:
            for name in ("speechInput", "toggleFullscreen"):
                manager.connect(f"script-message-received::{name}", self._received, name)
                manager.register_script_message_handler(name, None)
        self.view = WebKit.WebView(user_content_manager=manager)
        self.window = Gtk.Window(default_width=1024, default_height=760)
        self.window.set_child(self.view)
        self.window.present()
        self.finished = False
        self.view.connect("load-changed", self._load_changed)
        self.view.load_uri(origin)
        run_until(lambda: self.finished, "the page to load")
        run_until(lambda: self.js("document.getElementById('kits').dataset.loaded") == "true",
                  "the kit list")

    def _received(self, _manager, value, name):
        self.messages.append((name, value.to_string() if value.is_string() else None))

    def _load_changed(self, _view, event):
        if event == WebKit.LoadEvent.FINISHED:
            self.finished = True

    def js(self, expression):
        """The JSON value of `expression` in the page."""
        result = []
        self.view.evaluate_javascript(f"JSON.stringify({expression})", -1, None, None, None,
                                      lambda view, res: result.append(
                                          view.evaluate_javascript_finish(res)))
        run_until(lambda: result, expression)
        text = result[0].to_string()
        return None if text in (None, "undefined") else json.loads(text)

    def send(self, event):
        """Delivers a dictation event the way the application does: as JSON parsed in the page."""
        self.js(f"window.orvelleSpeechInput?.(JSON.parse({json.dumps(json.dumps(event))})) ?? 0")

    def text(self, element_id):
        return self.js(f"document.getElementById('{element_id}').textContent")

    def close(self):
        self.window.destroy()


class WorkbenchPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="kit-page-test-")
        kits = os.path.join(cls.home, "data", "orvelle", "kits")
        os.makedirs(kits)
        with open(os.path.join(kits, "e" * 64 + ".json"), "w") as f:
            json.dump({"host": "bench-kit.local", "token": "tok_secret_value_0123456789"}, f)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(cls.home, "data"))
        cls.service = subprocess.Popen([BINARY], stdout=subprocess.PIPE, env=env)
        ready, _, _ = select.select([cls.service.stdout], [], [], 10)
        assert ready, "the service announced nothing"
        cls.origin = os.read(cls.service.stdout.fileno(), 4096).decode().strip()

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait(timeout=5)
        cls.service.stdout.close()
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.page = None

    def tearDown(self):
        if self.page is not None:
            self.assertEqual(self.page.js("window.__pageErrors"), [], "errors in the page")
            self.page.close()

    def test_dictation_follows_every_event_and_posts_start_and_stop(self):
        page = self.page = Page(self.origin, with_handlers=True)
        self.assertEqual(page.text("service-status"), "Connected to the kit service")
        self.assertIn("bench-kit.local", page.text("kits"))
        self.assertNotIn("tok_secret", page.text("kits"))
        self.assertEqual(page.js("document.getElementById('dictation-note').hidden"), True)

        def click_dictation():
            page.js("document.getElementById('dictation-button').click() ?? 0")

        def announced():
            return page.js("[...document.getElementById('announcer').children]"
                           ".map((a) => [a.getAttribute('role'), a.textContent])")

        input_changed = "The audio input changed. Start dictation again or continue typing."
        unavailable = "On-device dictation is currently unavailable."
        # (event, state shown, pressed, transcript shown, transcript final, message shown,
        #  what a screen reader is told of it, None for nothing new)
        steps = [
            ({"state": "ready"}, "ready", "false", "", "false", "", None),
            ({"state": "requesting"}, "requesting", "true", "", "false", "", None),
            ({"state": "listening"}, "listening", "true", "", "false", "", "Listening."),
            ({"state": "listening", "transcript": "go forward"}, "listening", "true",
             "go forward", "false", "", None),
            ({"state": "stopping"}, "stopping", "true", "go forward", "false", "", None),
            ({"state": "stopping", "transcript": "go forward ten"}, "stopping", "true",
             "go forward ten", "false", "", None),
            ({"state": "idle", "transcript": "go forward ten meters", "final": True}, "idle",
             "false", "go forward ten meters", "true", "",
             "Dictation stopped. Transcript: go forward ten meters"),
            ({"state": "requesting"}, "requesting", "true", "", "false", "", None),
            ({"state": "error", "message": input_changed, "transcript": "two nine",
              "final": True}, "error", "false", "two nine", "true", input_changed,
             f"{input_changed} Transcript: two nine"),
            ({"state": "unavailable", "message": unavailable}, "unavailable", "false",
             "two nine", "true", unavailable, unavailable),
            ({"state": "requesting"}, "requesting", "true", "", "false", "", None),
            ({"state": "idle"}, "idle", "false", "", "false", "", "Dictation stopped."),
            ({"state": "requesting"}, "requesting", "true", "", "false", "", None),
            ({"state": "listening"}, "listening", "true", "", "false", "", "Listening."),
            ({"state": "idle", "transcript": "", "final": True}, "idle", "false", "", "true", "",
             "Dictation stopped. Nothing was recognised."),
        ]
        posts = []
        for event, state, pressed, transcript, final, message, told in steps:
            with self.subTest(event=event):
                before = announced()
                page.send(event)
                self.assertEqual(page.text("dictation-state"), state)
                # One toggle with a fixed name, pressed while a session runs.
                self.assertEqual(page.text("dictation-button"), "Dictate")
                self.assertEqual(page.js("document.getElementById('dictation-button')"
                                         ".getAttribute('aria-pressed')"), pressed)
                self.assertEqual(page.text("transcript"), transcript)
                self.assertEqual(page.js("document.getElementById('transcript').dataset.final"),
                                 final)
                self.assertEqual(page.text("dictation-message"), message)
                if told is None:
                    self.assertEqual(announced(), before)
                else:
                    self.assertEqual(announced(), [["alert", told]])
                    # A new element each time: a screen reader hears an inserted alert.
                    page.js("document.getElementById('announcer').replaceChildren() ?? 0")
                if state in ("ready", "listening", "error", "unavailable"):
                    posted = len(page.messages)
                    click_dictation()
                    run_until(lambda: len(page.messages) > posted, "a posted message")
                    expected = "stop" if state == "listening" else "start"
                    self.assertEqual(page.messages[-1], ("speechInput", expected))
                    posts.append(expected)
                if state == "stopping":
                    # It does nothing then, yet stays enabled so that it keeps the focus.
                    self.assertFalse(page.js("document.getElementById('dictation-button')"
                                             ".disabled"))
                    self.assertEqual(page.js("document.getElementById('dictation-button')"
                                             ".getAttribute('aria-disabled')"), "true")
                    click_dictation()  # posts nothing: the whole list is compared below

        self.assertEqual([body for name, body in page.messages if name == "speechInput"], posts)
        logged = page.js("[...document.querySelectorAll('#event-log li')]"
                         ".map((li) => JSON.parse(li.textContent))")
        self.assertEqual(logged, [step[0] for step in steps])
        self.assertEqual(page.js("document.getElementById('notes').value"),
                         "go forward ten meters two nine")

        page.js("document.getElementById('fullscreen-button').click() ?? 0")
        run_until(lambda: page.messages[-1][0] == "toggleFullscreen", "the full-screen message")
        self.assertEqual(page.messages[-1], ("toggleFullscreen", "toggle"))

    def test_upload_shows_the_chosen_file_and_the_service_count(self):
        page = self.page = Page(self.origin, with_handlers=True)
        page.js("""(() => {
            const files = new DataTransfer();
            files.items.add(new File([new Uint8Array(1536)], "firmware.bin"));
            const input = document.getElementById("upload");
            input.files = files.files;
            input.dispatchEvent(new Event("change"));
            return 0;
        })()""")
        self.assertEqual(page.js("document.getElementById('upload-result').dataset.name"),
                         "firmware.bin")
        self.assertRegex(page.text("upload-result"), r"firmware\.bin .*1,536 bytes")
        run_until(lambda: page.js("document.getElementById('upload-status').dataset.bytes"),
                  "the upload answer")
        self.assertEqual(page.js("document.getElementById('upload-status').dataset.bytes"), "1536")
        # The result is announced as well as shown.
        self.assertEqual(page.js("[...document.getElementById('announcer').children]"
                                 ".map((a) => [a.getAttribute('role'), a.textContent])"),
                         [["alert", "The kit service received 1,536 bytes (1.5 KiB)."]])

    def test_text_and_control_borders_have_enough_contrast(self):
        # Measured on the styles WebKit computes, in the light and the dark scheme: each text
        # against what is behind it (4.5 : 1), each control's and card's border against the
        # background around it (3 : 1). A disabled control is exempt, and so is none here.
        settings = Gtk.Settings.get_default()
        for dark in (False, True):
            with self.subTest(dark=dark):
                settings.props.gtk_application_prefer_dark_theme = dark
                page = Page(self.origin, with_handlers=True)
                try:
                    self.assertEqual(page.js("matchMedia('(prefers-color-scheme: dark)').matches"),
                                     dark)
                    self.assertEqual(page.js(CONTRAST_FAULTS), [])
                finally:
                    page.close()
        settings.props.gtk_application_prefer_dark_theme = False

    def test_links_and_the_sign_in_page(self):
        page = self.page = Page(self.origin, with_handlers=True)
        self.assertEqual(page.js("document.getElementById('sign-in-link').href"),
                         self.origin + "auth/login")
        self.assertTrue(page.js("document.getElementById('external-link').href")
                        .startswith("https://"))
        page.finished = False
        page.js("document.getElementById('sign-in-link').click() ?? 0")
        run_until(lambda: page.finished, "the sign-in page")
        self.assertEqual(page.view.get_uri(), self.origin + "auth/login")
        self.assertEqual(page.js("document.getElementById('back-link').getAttribute('href')"), "/")

    def test_plain_browser_without_the_app_says_so(self):
        page = self.page = Page(self.origin, with_handlers=False)
        self.assertTrue(page.js("document.getElementById('dictation-button').disabled"))
        self.assertTrue(page.js("document.getElementById('fullscreen-button').disabled"))
        self.assertRegex(page.text("dictation-note"), re.compile("Orvelle app"))
        self.assertFalse(page.js("document.getElementById('dictation-note').hidden"))
        # Events still show, so the page stays usable.
        page.send({"state": "ready"})
        self.assertEqual(page.text("dictation-state"), "ready")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = sys.argv.pop(1)
    # WebKit keeps caches and data under HOME and the XDG folders: keep them in a throw-away place,
    # and keep the session bus and accessibility daemons out of the run.
    scratch = tempfile.mkdtemp(prefix="kit-page-home-")
    for variable, folder in (("HOME", ""), ("XDG_CACHE_HOME", "cache"), ("XDG_CONFIG_HOME", "config"),
                             ("XDG_DATA_HOME", "data"), ("XDG_RUNTIME_DIR", "run")):
        os.environ[variable] = os.path.join(scratch, folder)
        os.makedirs(os.environ[variable], mode=0o700, exist_ok=True)
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
    os.environ["GTK_A11Y"] = "none"
    Gtk.init()
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
