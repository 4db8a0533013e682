"""Driving test pages from the test: a small HTTP server in the test process that test pages
poll for script to run, and that records what they report.

A page includes `PageDriver.script(channel)`. Each load of it gets a fresh random id and reports
{"kind": "loaded", ...}; it then long-polls the driver for commands addressed to that id and runs
each one in its own (page) world. The page's `window.orvelleSpeechInput` reports every call as
{"kind": "event", "event": ..., "type": typeof event, "types": {key: typeof value}}. Every report
carries the page id, the channel name and a sequence number, so reports that reach the server out
of order are put back in order.

The driver also serves pages of its own (`pages`), which makes it another origin for frames.
`headed` is a recording stand-in kit service that adds response headers to its pages.
"""

import http.server
import json
import queue
import threading
import urllib.parse

from .services import StandIn
from .wait import wait_until

_PAGE_SCRIPT = """
(function () {
  'use strict';
  const driver = %(driver)s;
  const channel = window.name || %(channel)s;
  const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
  let seq = 0;
  // keepalive lets a report leave a page that is going away, but WebKit refuses it once the
  // keepalive bodies in flight pass 64 KiB; such a report is sent again without it. A report
  // that still fails (the engine's network process restarting on a loaded machine) is sent
  // again a few times: the driver keeps one copy of each.
  const post = (kind, fields) => {
    const body = JSON.stringify(Object.assign({page, channel, seq: seq++, kind}, fields));
    const send = (keepalive) => fetch(driver + '/report', {method: 'POST', body, keepalive});
    const retry = (tries) => send(false).catch(() => tries > 0 &&
        new Promise((resolve) => setTimeout(resolve, 200)).then(() => retry(tries - 1)));
    return send(true).catch(() => retry(10));
  };
  window.driverReport = (value) => post('report', {value});
  window.orvelleSpeechInput = (event) => {
    const types = {};
    if (event !== null && typeof event === 'object') {
      for (const key of Object.keys(event)) types[key] = typeof event[key];
    }
    post('event', {event, type: typeof event, types});
  };
  const run = async (command) => {
    const cut = command.indexOf('\\n');
    const token = command.slice(0, cut);
    try {
      const value = await (0, eval)(command.slice(cut + 1));
      post('done', {token, value: value === undefined ? null : value});
    } catch (e) {
      post('failed', {token, error: String(e)});
    }
  };
  (async () => {
    for (;;) {
      try {
        const answer = await fetch(driver + '/next?page=' + page);
        if (answer.status === 200) run(await answer.text());
      } catch (e) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    }
  })();
  post('loaded', {href: location.href, top: window === window.top, origin: self.origin});
})();
"""

# How long one poll waits for a command before the page asks again.
_POLL_SECONDS = 2.0


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


class PageDriver:
    """The command and report server of one test. Use as a context manager or call `close()`."""

    def __init__(self, pages=None):
        self.pages = dict(pages or {})
        self._lock = threading.Condition()
        self._reports = []
        self._seen = set()  # (page, seq) of every report kept: a report sent again is dropped
        self._requests = []
        self._queues = {}
        self._tokens = 0
        driver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def _send(self, status, body=b"", content_type="text/plain; charset=utf-8"):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/next":
                    page = urllib.parse.parse_qs(url.query).get("page", [""])[0]
                    try:
                        command = driver._queue(page).get(timeout=_POLL_SECONDS)
                    except queue.Empty:
                        self._send(204)
                        return
                    try:
                        self._send(200, command, "text/javascript; charset=utf-8")
                    except OSError:
                        # The page went away with the request open: keep the command for it.
                        driver._queue(page).put(command)
                    return
                with driver._lock:
                    driver._requests.append(url.path)
                    driver._lock.notify_all()
                html = driver.pages.get(url.path)
                if html is None:
                    self._send(404, "not found")
                else:
                    self._send(200, html, "text/html; charset=utf-8")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length).decode("utf-8", "replace")
                if self.path == "/report":
                    try:
                        body = json.loads(raw)
                    except ValueError:
                        body = None
                    if not isinstance(body, dict):
                        body = {"kind": "unreadable", "raw": raw}
                    with driver._lock:
                        key = (body.get("page"), body.get("seq"))
                        if body.get("kind") == "unreadable" or key not in driver._seen:
                            driver._seen.add(key)
                            driver._reports.append(body)
                        driver._lock.notify_all()
                self._send(204)

        self._server = _Server(("127.0.0.1", 0), Handler)
        self.origin = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def _queue(self, page):
        with self._lock:
            return self._queues.setdefault(page, queue.Queue())

    # -- pages --------------------------------------------------------------------------------------

    def script(self, channel):
        """The script a test page includes to be driven on `channel` (a name the test picks; in a
        named frame the frame's name is the channel)."""
        return _PAGE_SCRIPT % {"driver": json.dumps(self.origin), "channel": json.dumps(channel)}

    def requests(self):
        """Paths of the pages the driver was asked for, in order."""
        with self._lock:
            return list(self._requests)

    # -- reports ------------------------------------------------------------------------------------

    def reports(self, page=None, channel=None, kind=None):
        """Reports in page order (by sequence number within each page load), filtered."""
        with self._lock:
            found = [r for r in self._reports
                     if (page is None or r.get("page") == page)
                     and (channel is None or r.get("channel") == channel)
                     and (kind is None or r.get("kind") == kind)]
        return sorted(found, key=lambda r: (r.get("page", ""), r.get("seq", 0)))

    def events(self, page=None, channel=None):
        """The dictation events pages received, each as the object the page was called with.

        Only each page's reports up to the first one still on its way count: a later event seen
        before an earlier one has arrived would read as a sequence the page was never given.
        """
        arrived, expected = [], {}
        for r in self.reports(page=page, channel=channel):
            key = r.get("page")
            if r.get("seq") != expected.get(key, 0):
                expected[key] = None  # a gap: nothing later of this page counts yet
                continue
            expected[key] = r["seq"] + 1
            if r.get("kind") == "event":
                arrived.append(r["event"])
        return arrived

    def wait(self, condition, timeout=15, message=None):
        """Wait until `condition()` (called with the lock free) is truthy; return its value."""
        return wait_until(condition, timeout=timeout, message=message or (
            lambda: f"condition not met; reports: {self.reports()}"))

    def wait_loaded(self, channel, known=(), timeout=30):
        """Wait for a load of `channel` whose page id is not in `known`; return its page id.
        A first load includes the application's start, which the sanitizer build on a busy
        machine can stretch to many seconds."""
        def fresh():
            for r in self.reports(channel=channel, kind="loaded"):
                if r["page"] not in known:
                    return r["page"]
            return None

        return self.wait(fresh, timeout=timeout,
                         message=lambda: f"no new load of {channel!r}; reports: {self.reports()}")

    def loads(self, channel):
        """Page ids of every load of `channel` so far, in the order they reported."""
        with self._lock:
            return [r["page"] for r in self._reports
                    if r.get("channel") == channel and r.get("kind") == "loaded"]

    def wait_events(self, page, count, timeout=15):
        """Wait until the page load `page` has received at least `count` events; return them."""
        return self.wait(lambda: (lambda e: e if len(e) >= count else None)(self.events(page)),
                         timeout=timeout, message=lambda: (
                             f"page {page} got fewer than {count} events: {self.events(page)}; "
                             f"reports: {self.reports()}"))

    # -- commands -----------------------------------------------------------------------------------

    def run(self, page, source):
        """Have the page load `page` run `source` (script, evaluated in its global scope; a
        promise is awaited); returns the command's token."""
        with self._lock:
            self._tokens += 1
            token = str(self._tokens)
        self._queue(page).put(f"{token}\n{source}")
        return token

    def call(self, page, source, timeout=15):
        """Run `source` in the page and wait for its completion; return its value (or raise)."""
        token = self.run(page, source)

        def finished():
            for r in self.reports(page=page):
                if r["kind"] in ("done", "failed") and r.get("token") == token:
                    return r
            return None

        r = self.wait(finished, timeout=timeout)
        if r["kind"] == "failed":
            raise AssertionError(f"page script failed: {r['error']}")
        return r["value"]

    def close(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def headed(pages, headers=None, statuses=None, **config):
    """Serves `pages` like `services.recording`, adding `headers` {path: {name: value}} and
    answering with `statuses` {path: code} in place of 200."""
    return StandIn(dict(config, pages=pages, headers=headers or {}, statuses=statuses or {}),
                   module="header_service")
