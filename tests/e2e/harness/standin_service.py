#!/usr/bin/python3
"""A stand-in for the local kit service, installed as `backend/kit-backend` in a test tree.

It reads its behaviour from `kit-backend.json` beside itself and appends what happens to it, one
JSON object per line, to the record file that configuration names:
  {"event": "start", "pid", "ppid"}      when it starts
  {"event": "window-probe", "visible"}   with probe_window, right after starting
  {"event": "process-probe", "processes"} with probe_processes, right after starting: the other
                                         descendants of the application (the parent of its
                                         parent, the service guard), as {"pid", "ppid", "argv"}
  {"event": "announced", "text"}         after its announcement write
  {"event": "request", "method", "path"} for every HTTP request
  {"event": "report", "path", "body"}    for every POST /report (body parsed as JSON if it is JSON)
  {"event": "flooded", "bytes"}          every MiB written to standard output while flooding
  {"event": "flood-stopped", "error"}    when writing to standard output fails
  {"event": "sigterm"}                   on SIGTERM (then it exits unless told to ignore it)
  {"event": "child-start", "pid"}        with fork_child, in the child it started
  {"event": "child-sigterm"}             in that child, on SIGTERM
  {"event": "grandchild-start", "pid", "sid"} with setsid_grandchild, in the grandchild
  {"event": "grandchild-sigterm"}        in that grandchild, on SIGTERM

Configuration keys:
  record          path of the record file
  announce        text to write as the announcement, with "{origin}" replaced by this service's
                  own address (http://127.0.0.1:PORT/) and "{port}" by its port; default
                  "{origin}\n"; null writes nothing
  then            "serve" (default), "exit" (exit 0 right after announcing) or "wait" (no server)
  serve           false: announce without listening anywhere
  pages           {path: html} served with status 200; other paths get 404
  flood           true: from the first HTTP request on, keep writing to standard output (a
                  request shows that the application has read the announcement; anything written
                  before that read would be part of it)
  ignore_sigterm  true: record SIGTERM and keep running
  sigterm_write   {"delay": seconds, "text": text}: on SIGTERM, wait, write `text` to standard
                  output in one write, then exit (a service that announces on its way out)
  fork_child      "default" or "ignore_sigterm": at start, fork a child that keeps running (in the
                  service's process group, holding its standard output) and ends on SIGTERM or
                  ignores it
  setsid_grandchild true (with fork_child): the child starts a grandchild that leaves the
                  service's process group and session (setsid) and ignores SIGTERM
  probe_window    true: at start, record whether a window titled "Orvelle" is visible
  probe_processes true: at start, record what else the application has started
"""

import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

CONFIG = json.load(open(os.path.abspath(sys.argv[0]) + ".json"))
RECORD = CONFIG["record"]
# Re-entrant: the SIGTERM handler records too, and it can run inside another record() call of
# the main thread (a dying parent may deliver its death signal more than once).
_lock = threading.RLock()


def record(event, **fields):
    """Append one event to the record file in a single write."""
    line = (json.dumps(dict(event=event, time=time.time(), **fields)) + "\n").encode()
    with _lock:
        fd = os.open(RECORD, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)


def on_sigterm(signum, frame):
    """Record SIGTERM; exit unless configured to ignore it."""
    record("sigterm")
    late = CONFIG.get("sigterm_write")
    if late:
        time.sleep(late["delay"])
        os.write(1, late["text"].encode())
    if not CONFIG.get("ignore_sigterm"):
        os._exit(0)


def fork_child(how):
    """Start a child that outlives nothing on its own: it waits for signals until it is ended."""
    if os.fork() != 0:
        return

    def on_child_sigterm(signum, frame):
        record("child-sigterm")
        if how != "ignore_sigterm":
            os._exit(0)

    signal.signal(signal.SIGTERM, on_child_sigterm)
    if CONFIG.get("setsid_grandchild") and os.fork() == 0:
        os.setsid()
        signal.signal(signal.SIGTERM, lambda signum, frame: record("grandchild-sigterm"))
        record("grandchild-start", pid=os.getpid(), sid=os.getsid(0))
    else:
        record("child-start", pid=os.getpid())
    while True:
        signal.pause()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, content_type="text/html; charset=utf-8"):
        """Send a complete response with a body."""
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        """Serve a configured page, or 404."""
        record("request", method="GET", path=self.path)
        start_flood_once()
        page = CONFIG.get("pages", {}).get(self.path.split("?", 1)[0].split("#", 1)[0])
        if page is None:
            self._send(404, "not found", "text/plain")
        else:
            self._send(200, page)

    def do_POST(self):
        """Record a page's report (POST /report); anything else is 404."""
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace")
        record("request", method="POST", path=self.path)
        if self.path == "/report":
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw
            record("report", path=self.headers.get("Referer", ""), body=body)
            self._send(204, b"", "text/plain")
        else:
            self._send(404, "not found", "text/plain")


def flood():
    """Write to standard output for ever, recording every MiB, until a write fails."""
    chunk = b"kit service log line that nobody reads\n" * 1680  # about 64 KiB
    written, next_mark = 0, 1 << 20
    try:
        while True:
            written += os.write(1, chunk)
            if written >= next_mark:
                record("flooded", bytes=written)
                next_mark += 1 << 20
            time.sleep(0.002)
    except OSError as e:
        record("flood-stopped", error=str(e), bytes=written)


_flood_started = threading.Event()


def start_flood_once():
    """Start the flood thread at the first request, if this stand-in floods."""
    with _lock:
        if not CONFIG.get("flood") or _flood_started.is_set():
            return
        _flood_started.set()
    threading.Thread(target=flood, daemon=True).start()


def sibling_processes():
    """The living descendants of the application (its guard's parent) but itself, each with its
    argv."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read().decode("utf-8", "replace")
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] not in ("Z", "X"):
            parents[int(name)] = (int(fields[1]), argv)
    application = parents.get(os.getppid(), (os.getppid(), []))[0]
    found, todo = [], [application]
    while todo:
        parent = todo.pop()
        for pid, (ppid, argv) in parents.items():
            if ppid == parent and pid != os.getpid():
                found.append({"pid": pid, "ppid": ppid, "argv": argv})
                todo.append(pid)
    return found


def main():
    """Start, announce, then serve, wait or exit as configured."""
    signal.signal(signal.SIGTERM, on_sigterm)
    record("start", pid=os.getpid(), ppid=os.getppid())
    if CONFIG.get("fork_child"):
        fork_child(CONFIG["fork_child"])
    if CONFIG.get("probe_window"):
        # Whether the application's window is already on screen when the service is started.
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Orvelle$"],
                               capture_output=True, text=True).stdout.split()
        record("window-probe", visible=bool(found))
    if CONFIG.get("probe_processes"):
        record("process-probe", processes=sibling_processes())
    server = None
    origin = None
    if CONFIG.get("serve", True) and CONFIG.get("then", "serve") == "serve":
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        origin = f"http://127.0.0.1:{server.server_address[1]}/"
    elif CONFIG.get("serve", True):
        # Announce an address where nothing listens: reserve a free port and release it.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            origin = f"http://127.0.0.1:{s.getsockname()[1]}/"
    announce = CONFIG.get("announce", "{origin}\n")
    if announce is not None:
        port = origin.rsplit(":", 1)[1].rstrip("/") if origin else ""
        text = announce.replace("{origin}", origin or "").replace("{port}", port)
        data = text.encode("utf-8", "surrogateescape")
        os.write(1, data)  # the announcement is exactly one write
        record("announced", text=text, origin=origin)
    then = CONFIG.get("then", "serve")
    if then == "exit":
        sys.exit(0)
    if server is not None:
        server.serve_forever(poll_interval=0.05)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
