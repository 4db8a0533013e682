"""Stand-in kit services and the record through which a test sees what happened to them.

A stand-in is installed into an application tree (see `AppTree.install_service`) as
`backend/kit-backend`. Most are the configurable program `standin_service.py`; the page helpers
below give test pages a way to report what they observe (`POST /report`).
"""

import json
import os
import shutil

from . import procs
from .wait import wait_until

_PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin_service.py")

# Script for test pages: report(value) posts value as JSON to the service, which records it.
# keepalive lets a report leave a page that is going away, but WebKit refuses it once the
# keepalive bodies in flight pass 64 KiB; such a report is sent again without it.
REPORT_JS = """
function report(value) {
  const body = JSON.stringify(value);
  const send = (keepalive) => fetch('/report', {method: 'POST', body, keepalive});
  return send(true).catch(() => send(false));
}
"""


def page(body="", script="", title="Stand-in workbench"):
    """A small HTML page with the `report()` helper and the given body and script."""
    return (f"<!doctype html><html><head><meta charset='utf-8'><title>{title}</title>"
            f"<script>{REPORT_JS}</script></head><body>{body}<script>{script}</script>"
            "</body></html>")


_MODULE_LAUNCHER = """#!/usr/bin/python3
import sys
sys.path.insert(0, {harness!r})
import {module}
{module}.main()
"""


class StandIn:
    """A stand-in service description: a config for the stand-in program (or for another harness
    module with a main() that reads the same config), or a raw script."""

    def __init__(self, config=None, script=None, module=None):
        self.config = dict(config or {})
        self.script = script
        self.module = module

    def install(self, path, record_path):
        """Write the service to `path` (made executable) with its record at `record_path`."""
        if os.path.lexists(path):
            os.unlink(path)
        if self.script is not None:
            with open(path, "w") as f:
                f.write(self.script.replace("{record}", record_path))
        else:
            if self.module is not None:
                with open(path, "w") as f:
                    f.write(_MODULE_LAUNCHER.format(harness=os.path.dirname(_PROGRAM),
                                                    module=self.module))
            else:
                shutil.copyfile(_PROGRAM, path)
            with open(path + ".json", "w") as f:
                json.dump(dict(self.config, record=record_path), f)
        os.chmod(path, 0o755)
        return ServiceRecord(record_path)


def recording(pages=None, **config):
    """Serves `pages` ({path: html}; default a plain reporting page at "/") on 127.0.0.1,
    announces its address in one write, records requests, reports and SIGTERM, exits on SIGTERM."""
    if pages is None:
        pages = {"/": page("<h1>Stand-in workbench</h1>", "report({loaded: location.href});")}
    return StandIn(dict(config, pages=pages))


def crash_at_once():
    """Dies from a signal as soon as it starts, without writing anything."""
    return StandIn(script="#!/bin/sh\nkill -SEGV $$\n")


def exit_after_announcing():
    """Announces a well-formed address (where nothing listens) and exits with status 0."""
    return StandIn(dict(then="exit"))


def announce(text, serve=True):
    """Writes `text` ("{origin}" = its own address) as its one announcement, then keeps running
    (serving its reporting page when `serve`)."""
    if serve:
        return recording(announce=text)
    return StandIn(dict(announce=text, then="wait"))


def never_announce():
    """Runs without ever writing to standard output."""
    return StandIn(dict(announce=None, then="wait"))


def flood(pages=None):
    """Announces, serves its pages, and from the first request on writes to standard output
    for ever."""
    return recording(pages=pages, flood=True)


def ignore_sigterm(pages=None):
    """Announces and serves, records SIGTERM but keeps running."""
    return recording(pages=pages, ignore_sigterm=True)


def announce_on_sigterm(delay=0.012, text="http://127.0.0.1:9/\n"):
    """Writes nothing until SIGTERM; then waits `delay` seconds, writes `text` and exits."""
    return StandIn(dict(announce=None, then="wait", sigterm_write=dict(delay=delay, text=text)))


def forking(child="default", then="serve", **config):
    """Forks a child at start that keeps running (it ends on SIGTERM, or with child=
    "ignore_sigterm" ignores it); the service itself then serves as `recording` does, or with
    then="exit" announces and exits at once, leaving the child behind."""
    if then == "serve":
        return recording(fork_child=child, **config)
    return StandIn(dict(config, fork_child=child, then=then))


def hard_to_end():
    """Ignores SIGTERM and keeps a child that ignores it too, which keeps a grandchild that has
    left the service's process group and session (setsid) and ignores it as well."""
    return forking(child="ignore_sigterm", ignore_sigterm=True, setsid_grandchild=True)


class ServiceRecord:
    """What a stand-in recorded: its starts, requests, page reports, SIGTERM."""

    def __init__(self, path):
        self.path = path

    def events(self, kind=None):
        """Every recorded event (optionally only those of one kind), in order."""
        try:
            with open(self.path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = [json.loads(line) for line in lines if line.strip()]
        return [e for e in out if kind is None or e["event"] == kind]

    def starts(self):
        """The start events (one per service process started)."""
        return self.events("start")

    @property
    def pid(self):
        """The pid of the (first) service process, waiting for it to start."""
        return self.wait_for("start")["pid"]

    def requests(self, method=None):
        """Paths of the HTTP requests received, optionally only one method's."""
        return [e["path"] for e in self.events("request") if method in (None, e["method"])]

    def reports(self):
        """Bodies the pages posted to /report, in order."""
        return [e["body"] for e in self.events("report")]

    def got_sigterm(self):
        """True once the service has received SIGTERM."""
        return bool(self.events("sigterm"))

    def running(self):
        """True while the (first) service process is alive."""
        starts = self.starts()
        return bool(starts) and procs.alive(starts[0]["pid"])

    def child_running(self):
        """True while the child a forking service started is alive."""
        started = self.events("child-start")
        return bool(started) and procs.alive(started[0]["pid"])

    def processes(self):
        """Pids of the service and of every child and grandchild it recorded starting."""
        return [e["pid"] for kind in ("start", "child-start", "grandchild-start")
                for e in self.events(kind)]

    def wait_for(self, kind, where=lambda e: True, timeout=15):
        """Wait for an event of `kind` matching `where`; return it."""
        def found():
            for e in self.events(kind):
                if where(e):
                    return e
            return None

        return wait_until(found, timeout=timeout,
                          message=lambda: f"no {kind!r} event; record: {self.events()}")

    def wait_report(self, where=lambda body: True, timeout=15):
        """Wait for a page report whose body matches `where`; return the body."""
        return self.wait_for("report", lambda e: where(e["body"]), timeout=timeout)["body"]
