#!/usr/bin/python3
"""Launch benchmark: Orvelle, WebKitGTK's MiniBrowser and Chromium in app mode on the same page
from the same stand-in kit service, side by side, and Orvelle with its real kit service:

  bench/run-launch-bench.py [BUILD_DIR] [--gtk4-build DIR] [--runs N] [--cores 0,1] [--settle S]
                            [--cold] [--output FILE] [--only CONTENDER,...]

Contenders (see CONTENDERS): orvelle (BUILD_DIR), orvelle-real (BUILD_DIR with its real kit
service), orvelle-gtk4 (the second build, --gtk4-build), minibrowser (WebKitGTK 6.0, GTK 4),
minibrowser-4.1 (WebKit2GTK 4.1, GTK 3), chromium. Without --only: orvelle, minibrowser,
chromium and orvelle-real, and with --gtk4-build also orvelle-gtk4 and minibrowser-4.1.

BUILD_DIR (default build/) and the --gtk4-build folder must hold bin/orvelle and libexec/orvelle;
the second must be built with GTK 4. Needs what the end-to-end tests need (Xvfb, openbox, D-Bus);
installs the browsers the run needs when they are missing (Debian's chromium package; each
MiniBrowser comes with its WebKit library's package). No desktop is touched: every run gets its
own display session; each contender keeps a home of its own from run to run (caches, profile),
filled by a first round that is not counted.

Each round launches every contender once, in turn, so that a slow spell of the machine falls on
all of them; the medians of N rounds are compared. For each run:

- launch → page loaded: from just before the program is started to the moment the stand-in
  service receives the report that the page's script posts from its "load" event. Orvelle starts
  the service itself (as a user's launch does), so its figure includes the service's start-up;
  the browsers are given the address of a service that has just been started and has
  announced, and are timed both from their own start and from the service's.
- launch → first paint: from the same start to the page's first painted frame, as the page's
  script times it and reports (the first contentful paint where the engine times paints,
  otherwise its second animation frame).
- Where the time goes: the steps of one launch (STEPS), from Orvelle's start-up trace
  (glib/StartupTrace.h, its web process's included) and, for every contender, from the
  stand-in's record (the first request) and the page's reports; medians in a table.
- Cold (--cold): the kernel's caches are dropped before every launch (as root), in a section of
  its own.
- PSS at rest: --settle seconds after the page has loaded, the sum of Pss in
  /proc/PID/smaps_rollup over every process of the run (the program's descendants and every
  process carrying the run's environment mark), the service left out.
- Each page once: at the same moment, the physical pages resident in those processes, each
  counted once however many of them map it (from /proc/PID/pagemap; as root only): PSS as if
  nothing else on the machine mapped the same pages, so it does not move with other work on a
  busy machine. Also split by process (the program's own, web, network, others), a page that
  several of them map shared out among them.
- Orvelle with the real kit-backend: its page posts nothing, so the moment of the load is the
  application's own "first load finished" trace line (G_MESSAGES_DEBUG=Orvelle); in the
  stand-in runs the same line is read too, to show how it relates to the page's report.

The figures go to a section of --output (bench/RESULTS.md; "-" for none), which replaces that
section's text up to the next heading: "# Launch benchmark", or "# Launch benchmark: GTK 3 and
GTK 4" when the run has orvelle-gtk4 or minibrowser-4.1.
"""

import argparse
import array
import collections
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import AppTree, Session, procs, toolkit  # noqa: E402
from harness.services import page, recording  # noqa: E402

MARK = "ORVELLE_LAUNCH_BENCH_RUN"
# The same page for every contender: a little text, and a report once the page has loaded.
# Its first painted frame is reported too, on the wall clock: the first contentful paint where
# the engine times paints, otherwise the second animation frame (the first has been painted by
# then), and which of the two it was.
PAINT_JS = """
const wallClock = (t) => (performance.timeOrigin + t) / 1000;
if ((PerformanceObserver.supportedEntryTypes || []).includes('paint')) {
  new PerformanceObserver((list, observer) => {
    const paint = list.getEntries().find((e) => e.name === 'first-contentful-paint');
    if (paint === undefined) return;
    observer.disconnect();
    report({painted: wallClock(paint.startTime), by: 'paint timing'});
  }).observe({type: 'paint', buffered: true});
} else {
  requestAnimationFrame(() => requestAnimationFrame(
      (t) => report({painted: wallClock(t), by: 'animation frame'})));
}
"""
PAGE = page("<h1>Stand-in workbench</h1><p>Launch benchmark page.</p>",
            PAINT_JS + "addEventListener('load', () => report({loaded: location.href}));")
TRACE = re.compile(r"start-up: (.*) at \+[\d.]+ ms \(([\d.]+)\)")


def minibrowser_argv(path, origin, run):
    return [path, origin]


def chromium_argv(path, origin, run):
    argv = [path, f"--app={origin}", f"--user-data-dir={os.path.join(run.home, 'profile')}",
            "--no-first-run", "--no-default-browser-check", "--password-store=basic",
            "--window-size=1024,760"]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")  # Chromium refuses to run as root otherwise
    return argv


@dataclass(frozen=True)
class Contender:
    """A program the benchmark launches. Orvelle runs from the build named by the option
    `build` and starts its service itself (the stand-in, or with `real_service` its own); a
    browser (`program`: a path pattern or a command, from Debian's `package`) is started with
    `argv(path, origin, run)` on a stand-in that was started just before it. `name` is the row's
    name in the tables, `short` the name in the ratios; "{toolkit}" in either is the build's
    GTK ("GTK 3")."""

    name: str
    short: str
    build: str | None = None
    real_service: bool = False
    program: str | None = None
    package: str | None = None
    argv: object = None
    # The WebKit library package whose version the results name.
    webkit: str | None = None

    @property
    def is_orvelle(self):
        return self.build is not None

    def find(self):
        """Path of the browser's executable, or None when it is not installed."""
        if "/" not in self.program:
            return shutil.which(self.program)
        found = glob.glob(self.program)
        return found[0] if found else None


CONTENDERS = {
    "orvelle": Contender("Orvelle ({toolkit} build), stand-in service", "Orvelle ({toolkit})",
                         build="build_dir"),
    "orvelle-gtk4": Contender("Orvelle ({toolkit} build), stand-in service",
                              "Orvelle ({toolkit})", build="gtk4_build"),
    "minibrowser": Contender("MiniBrowser (WebKitGTK 6.0, GTK 4)", "MiniBrowser 6.0",
                             program="/usr/lib/*/webkitgtk-6.0/MiniBrowser",
                             package="libwebkitgtk-6.0-4", argv=minibrowser_argv,
                             webkit="libwebkitgtk-6.0-4"),
    "minibrowser-4.1": Contender("MiniBrowser (WebKit2GTK 4.1, GTK 3)", "MiniBrowser 4.1",
                                 program="/usr/lib/*/webkit2gtk-4.1/MiniBrowser",
                                 package="libwebkit2gtk-4.1-0", argv=minibrowser_argv,
                                 webkit="libwebkit2gtk-4.1-0"),
    "chromium": Contender("Chromium, app mode", "Chromium", program="chromium",
                          package="chromium", argv=chromium_argv),
    "orvelle-real": Contender("Orvelle ({toolkit} build), real kit-backend",
                              "Orvelle ({toolkit}), real kit-backend", build="build_dir",
                              real_service=True),
}
# Contenders that belong to the comparison of the two toolkits.
TOOLKIT_CONTENDERS = ("orvelle-gtk4", "minibrowser-4.1")
# The ratios the results give, where both contenders ran: Orvelle against the others, and the
# two bare windows against each other.
RATIOS = [("orvelle", "orvelle-gtk4"), ("orvelle", "minibrowser-4.1"),
          ("orvelle-gtk4", "minibrowser"), ("orvelle", "minibrowser"), ("orvelle", "chromium"),
          ("minibrowser-4.1", "minibrowser")]
# Where the memory of a run is, by process.
KINDS = ("program", "web", "network", "other")
KIND_NAMES = {"program": "UI process", "web": "Web process", "network": "Network process",
              "other": "Others (sandbox, D-Bus proxy, GPU, helpers)"}


def ensure_browsers(names):
    """Paths of the browsers among contenders `names`, installing Debian's packages of those
    that are missing."""
    browsers = {n: CONTENDERS[n] for n in names if not CONTENDERS[n].is_orvelle}
    missing = sorted({c.package for c in browsers.values() if c.find() is None})
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends", *missing],
                       check=True, env=env)
    paths = {n: c.find() for n, c in browsers.items()}
    if None in paths.values():
        raise SystemExit(f"still missing: {[n for n, p in paths.items() if p is None]}")
    return paths


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def is_service(pid):
    """True for the kit service (the real one or the stand-in, run by its interpreter)."""
    return any(arg.endswith(b"backend/kit-backend") for arg in command_line(pid))


def process_kind(pid, program):
    """Which of KINDS the process `pid` of a run whose program is `program` is."""
    if pid == program:
        return "program"
    # Chromium rewrites its processes' command lines into one string.
    words = b" ".join(command_line(pid)).split()
    executable = os.path.basename(words[0]) if words else b""
    if executable == b"WebKitWebProcess" or b"--type=renderer" in words:
        return "web"
    if executable == b"WebKitNetworkProcess" or any(b"network.mojom" in w for w in words):
        return "network"
    return "other"


PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
MIB = 1024 * 1024
_PRESENT, _FRAME = 1 << 63, (1 << 55) - 1


def resident_frames(pid):
    """The physical page frames of the process `pid` that are resident, from /proc/PID/pagemap
    (only the mappings that have any); None when the kernel hides the frame numbers (it gives
    them to root only)."""
    frames = set()
    hidden = False
    try:
        with open(f"/proc/{pid}/smaps") as smaps, open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            span = None
            for line in smaps:
                field = line.split(None, 2)
                if not field[0].endswith(":"):  # a mapping's first line: "start-end perms ..."
                    span = [int(x, 16) for x in field[0].split("-")]
                elif field[0] == "Rss:" and int(field[1]) > 0:
                    pagemap.seek(span[0] // PAGE_SIZE * 8)
                    entries = array.array("Q")
                    entries.frombytes(pagemap.read((span[1] - span[0]) // PAGE_SIZE * 8))
                    present = [e & _FRAME for e in entries if e & _PRESENT]
                    hidden = hidden or (bool(present) and not any(present))
                    frames.update(present)
    except OSError:
        pass
    return None if hidden else frames


def pss_mib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class Run:
    """One launch of one contender in a display session of its own, with the contender's home
    (kept from run to run, as a user's is: caches are warm after the first)."""

    def __init__(self, session, number, home):
        self.session = session
        self.mark = f"{MARK}={number}"
        self.home = home
        self.folder = tempfile.mkdtemp(prefix="run-", dir=session.root)
        env = dict(session.env)
        for name, rel in (("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"),
                          ("XDG_DATA_HOME", "home/.local/share"),
                          ("XDG_CACHE_HOME", "home/.cache"), ("XDG_STATE_HOME", "home/.state")):
            path = os.path.join(self.home, rel)
            os.makedirs(path, exist_ok=True)
            env[name] = path
        env[MARK] = self.mark.split("=", 1)[1]
        env["G_MESSAGES_DEBUG"] = "Orvelle"  # its start-up trace, none of GTK's or WebKit's lines
        self.env = env
        self.proc = None
        self.launched_at = None

    def start(self, argv, log):
        self.launched_at = time.time()
        self.proc = subprocess.Popen(argv, env=self.env, cwd=self.home, stdin=subprocess.DEVNULL,
                                     stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def processes(self, service=True):
        """The run's living processes; without the kit service when `service` is false."""
        pids = set(procs.pids_with_marker(self.mark.encode()))
        pids |= set(procs.descendants(self.proc.pid)) | {self.proc.pid}
        return {p for p in pids if procs.alive(p) and (service or not is_service(p))}

    def stop(self):
        for pid in self.processes():
            procs.kill(pid)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        procs.reap_zombie_children()


def start_service(session, run, folder):
    """The stand-in service on its own, as the browsers get it; returns (process, origin,
    record) and notes when it was started in `run.service_started_at`."""
    os.makedirs(folder, exist_ok=True)
    run.service_started_at = time.time()
    record = recording(pages={"/": PAGE}).install(os.path.join(folder, "kit-backend"),
                                                  os.path.join(folder, "record.jsonl"))
    service = subprocess.Popen([os.path.join(folder, "kit-backend")], env=session.env,
                               stdout=subprocess.PIPE, start_new_session=True)
    origin = service.stdout.readline().decode().strip()
    return service, origin, record


def wait_report(record, since, key="loaded", timeout=30):
    """The first report since `since` that has `key`: (when the service got it, its body)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for event in record.events("report"):
            body = event.get("body")
            if event["time"] >= since and isinstance(body, dict) and key in body:
                return event["time"], body
        time.sleep(0.01)
    raise TimeoutError(f"the page posted no report of {key!r}")


def traces(log_path):
    """Each start-up trace step of the log (the application's and its web process's) and the
    wall-clock time it was first traced at."""
    found = {}
    with open(log_path, errors="replace") as f:
        for line in f:
            m = TRACE.search(line)
            if m:
                found.setdefault(m.group(1), float(m.group(2)))
    return found


def trace_time(log_path, step, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = traces(log_path).get(step)
        if found is not None:
            return found
        time.sleep(0.01)
    raise TimeoutError(f"no trace of {step!r}")


# The steps of one launch, in order: (name, Orvelle's trace step, the stand-in's record event).
# A step with a record event is read from the service's record for every contender (the first
# such event after the launch), the others from Orvelle's trace; "first paint" and "page loaded"
# are the page's own reports.
STEPS = [
    ("main entered", "main", None),
    ("GTK ready (application started up)", "startup", None),
    ("window created", "window created", None),
    ("window mapped", "window mapped", None),
    ("window's first frame", "first frame painted", None),
    ("service spawned (running its program)", "service started", None),
    ("service running (its first line)", None, "start"),
    ("service announced", None, "announced"),
    ("web process starting", "starting a web process", None),
    ("web process running (extension loaded)", "web process extension loaded", None),
    ("web process ready (warm-up's blank page loaded)", "web process warmed up", None),
    ("announcement read, load requested", "load requested", None),
    ("first request at the service", None, "request"),
    ("page committed", "first load committed", None),
    ("first paint of the page", None, "painted"),
    ("page loaded (its report)", None, "loaded"),
]


def launch_steps(run, log_path, record, loaded, painted, service=True):
    """Seconds from the launch to each step of STEPS that was seen in this run; without the
    service's own steps unless `service` (a browser gets a service that has announced)."""
    traced = traces(log_path)
    steps = {}
    for name, trace, event in STEPS:
        if not service and event in ("start", "announced"):
            continue
        if event == "loaded":
            at = loaded
        elif event == "painted":
            at = painted
        elif event is not None:
            at = next((e["time"] for e in record.events(event) if e["time"] >= run.launched_at),
                      None)
        else:
            at = traced.get(trace)
        if at is not None:
            steps[name] = at - run.launched_at
    return steps


def settle(run, args, result):
    """Memory of the run's processes but the service, once the page has settled: PSS, and
    each resident page counted once."""
    time.sleep(args.settle)
    pids = run.processes(service=False)
    result["pss"] = sum(pss_mib(pid) for pid in pids)
    result["processes"] = len(pids)
    # PSS counts the pages the run shares with other programs in part to those; counted among
    # the run's own processes only, the figures do not move with what else the machine runs.
    frames = {pid: resident_frames(pid) for pid in pids}
    if None in frames.values():
        return
    mappers = collections.Counter()
    for own in frames.values():
        mappers.update(own)
    result["own_by"] = dict.fromkeys(KINDS, 0.0)
    for pid, own in frames.items():
        share = sum(1 / mappers[frame] for frame in own) * PAGE_SIZE / MIB
        result["own_by"][process_kind(pid, run.proc.pid)] += share
    result["own"] = len(mappers) * PAGE_SIZE / MIB


def measure(contender, session, number, args, paths, home):
    """One run of the contender named `contender`; returns a dict of its figures."""
    spec = CONTENDERS[contender]
    run = Run(session, number, home)
    folder = os.path.join(run.folder, "backend")
    log_path = os.path.join(run.folder, "log.txt")
    result = {}
    with open(log_path, "w") as log:
        if spec.is_orvelle:
            tree = AppTree.copy_of(getattr(args, spec.build), os.path.join(run.folder, "tree"))
            record = None
            if not spec.real_service:
                record = tree.install_service(recording(pages={"/": PAGE}),
                                              os.path.join(run.folder, "record.jsonl"))
            run.start([tree.executable], log)
            if record is not None:
                loaded, _ = wait_report(record, run.launched_at)
                result["launch"] = loaded - run.launched_at
                painted, body = wait_report(record, run.launched_at, "painted")
                result["paint"] = body["painted"] - run.launched_at
                result["paint_by"] = body["by"]
                result["trace_finished"] = trace_time(log_path, "first load finished") - \
                    run.launched_at
                result["steps"] = launch_steps(run, log_path, record, loaded, body["painted"])
            else:
                result["launch"] = trace_time(log_path, "first load finished") - run.launched_at
            result["with_service"] = result["launch"]
            if "paint" in result:
                result["paint_with_service"] = result["paint"]
            settle(run, args, result)
        else:
            service, origin, record = start_service(session, run, folder)
            try:
                run.start(spec.argv(paths[contender], origin, run), log)
                loaded, _ = wait_report(record, run.launched_at)
                result["launch"] = loaded - run.launched_at
                result["with_service"] = loaded - run.service_started_at
                _, body = wait_report(record, run.launched_at, "painted")
                result["paint"] = body["painted"] - run.launched_at
                result["paint_with_service"] = body["painted"] - run.service_started_at
                result["paint_by"] = body["by"]
                result["steps"] = launch_steps(run, log_path, record, loaded, body["painted"],
                                               service=False)
                settle(run, args, result)
            finally:
                procs.kill(service.pid)
                service.wait()
    run.stop()
    return result


def drop_caches():
    """Write back and drop the page cache, dentries and inodes, so that the next launch reads
    its programs and libraries from the disk."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def median(values):
    return statistics.median(values) if values else float("nan")


def summary(results):
    """Medians and ranges of one contender's runs."""
    def spread(key):
        values = [r[key] for r in results]
        return median(values), (min(values), max(values))

    row = {}
    row["launch"], row["launch_range"] = spread("launch")
    row["with_service"] = median([r["with_service"] for r in results])
    row["pss"], row["pss_range"] = spread("pss")
    row["processes"] = median([r["processes"] for r in results])
    if all("own" in r for r in results):
        row["own"], row["own_range"] = spread("own")
        row["own_by"] = {k: median([r["own_by"][k] for r in results]) for k in KINDS}
    if all("trace_finished" in r for r in results):
        row["trace"] = median([r["trace_finished"] for r in results])
    if all("paint" in r for r in results):
        row["paint"], row["paint_range"] = spread("paint")
        row["paint_with_service"] = median([r["paint_with_service"] for r in results])
        row["paint_by"] = "/".join(sorted({r["paint_by"] for r in results}))
    if all("steps" in r for r in results):
        row["steps"] = {name: median([r["steps"][name] for r in results])
                        for name, _, _ in STEPS if all(name in r["steps"] for r in results)}
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--gtk4-build", help="a second build of Orvelle, with GTK 4")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--cores", help="run on these cores only, e.g. 0,1")
    parser.add_argument("--only", help="contenders to run, comma-separated: " +
                        ", ".join(CONTENDERS))
    parser.add_argument("--cold", action="store_true",
                        help="drop the kernel's caches before every launch (as root)")
    parser.add_argument("--output", default=os.path.join(HERE, "RESULTS.md"))
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.only:
        contenders = args.only.split(",")
    elif args.gtk4_build:
        contenders = ["orvelle", "orvelle-gtk4", "minibrowser", "minibrowser-4.1", "chromium",
                      "orvelle-real"]
    else:
        contenders = ["orvelle", "minibrowser", "chromium", "orvelle-real"]
    unknown = [c for c in contenders if c not in CONTENDERS]
    if unknown:
        parser.error(f"unknown contenders {unknown}; known: {', '.join(CONTENDERS)}")
    if "orvelle-gtk4" in contenders:
        if not args.gtk4_build:
            parser.error("orvelle-gtk4 needs --gtk4-build DIR")
        args.gtk4_build = os.path.abspath(args.gtk4_build)
        if toolkit(args.gtk4_build).major != 4:
            parser.error(f"{args.gtk4_build} is built with {toolkit(args.gtk4_build)}, not GTK 4")
    if args.cores:
        os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})
    paths = ensure_browsers(contenders)
    # The toolkit of each Orvelle build, for the names in the tables.
    toolkits = {c: toolkit(getattr(args, CONTENDERS[c].build)) for c in contenders
                if CONTENDERS[c].is_orvelle}
    gtk = {c: f"GTK {toolkits[c].major}" if c in toolkits else "" for c in contenders}
    names = {c: CONTENDERS[c].name.format(toolkit=gtk[c]) for c in contenders}
    shorts = {c: CONTENDERS[c].short.format(toolkit=gtk[c]) for c in contenders}
    load_before = os.getloadavg()

    figures = {c: [] for c in contenders}
    homes = tempfile.mkdtemp(prefix="orvelle-launch-bench-")
    number = 0
    # Round 0 fills each contender's caches (fonts, shaders, profile) and is not counted.
    for round_number in range(-1, args.runs):
        for contender in contenders:
            number += 1
            home = os.path.join(homes, contender)
            os.makedirs(home, exist_ok=True)
            with Session() as session:
                if args.cold:
                    drop_caches()
                result = measure(contender, session, number, args, paths, home)
            if round_number < 0:
                continue
            figures[contender].append(result)
            own = ""
            if "own" in result:
                by = "  ".join(f"{k} {result['own_by'][k]:.0f}" for k in KINDS)
                own = f"  each page once {result['own']:.0f} MiB ({by})"
            paint = (f"first paint {result['paint']:.3f} s ({result['paint_with_service']:.3f} s)  "
                     if "paint" in result else "")
            print(f"round {round_number + 1} {contender:15} launch {result['launch']:.3f} s "
                  f"({result['with_service']:.3f} s with the service's start)  {paint}"
                  f"PSS {result['pss']:.0f} MiB{own}  processes {result['processes']}",
                  flush=True)
    shutil.rmtree(homes, ignore_errors=True)

    rows = {c: summary(figures[c]) for c in contenders}
    own = all("own" in r for r in rows.values())
    for c in contenders:
        print(f"{c:15} launch {rows[c]['launch']:.3f} s ({rows[c]['with_service']:.3f} s)  "
              f"PSS {rows[c]['pss']:.0f} MiB" +
              (f"  each page once {rows[c]['own']:.0f} MiB" if own else ""))
    print(steps_table(rows, contenders, shorts))
    for a, b in RATIOS:
        if a in rows and b in rows:
            paint = (f"first paint × {rows[a]['paint'] / rows[b]['paint']:.2f} "
                     f"(× {rows[a]['paint_with_service'] / rows[b]['paint_with_service']:.2f}), "
                     if "paint" in rows[a] and "paint" in rows[b] else "")
            print(f"{shorts[a]} / {shorts[b]}: "
                  f"launch × {rows[a]['launch'] / rows[b]['launch']:.2f} "
                  f"(× {rows[a]['with_service'] / rows[b]['with_service']:.2f}), {paint}"
                  f"PSS × {rows[a]['pss'] / rows[b]['pss']:.2f}" +
                  (f", each page once × {rows[a]['own'] / rows[b]['own']:.2f}" if own else ""))
    if args.output != "-":
        write_results(args, rows, contenders, names, shorts, toolkits,
                      (load_before, os.getloadavg()))


def steps_table(rows, contenders, shorts):
    """A Markdown table of the medians of each step of STEPS, in ms from the launch, one column
    for each contender that has steps; a step not seen in a contender's runs is "–"."""
    shown = [c for c in contenders if "steps" in rows[c]]
    lines = ["| Step (ms from the launch, medians) | " + " | ".join(shorts[c] for c in shown) + " |",
             "|---" * (len(shown) + 1) + "|"]
    for name, _, _ in STEPS:
        cells = [f"{rows[c]['steps'][name] * 1000:.0f}" if name in rows[c]["steps"] else "–"
                 for c in shown]
        if any(cell != "–" for cell in cells):
            lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


# The WebKit library each toolkit's builds and bare window use.
WEBKIT_OF_GTK = {3: "libwebkit2gtk-4.1-0", 4: "libwebkitgtk-6.0-4"}
WEBKIT_NAMES = {"libwebkit2gtk-4.1-0": "WebKit2GTK 4.1", "libwebkitgtk-6.0-4": "WebKitGTK 6.0"}


def package_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                          text=True).stdout or "?"


def replace_section(text, heading, section):
    """`text` with the section that starts at the line `heading` (up to the next heading of any
    level, so that subsections written by hand stay) replaced by `section`, or with `section`
    added at the end."""
    lines = text.split("\n")
    if heading not in lines:
        return text.rstrip("\n") + "\n\n" + section
    start = lines.index(heading)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("#")), len(lines))
    return "\n".join(lines[:start] + section.split("\n") + lines[end:])


def write_results(args, rows, contenders, names, shorts, toolkits, load):
    """Write this run's section of RESULTS.md (see the module's description)."""
    def ratio(a, b, key):
        return f"× {rows[a][key] / rows[b][key]:.2f}"

    own = all("own" in r for r in rows.values())

    toolkit_run = any(c in TOOLKIT_CONTENDERS for c in contenders)
    heading = "# Launch benchmark: GTK 3 and GTK 4" if toolkit_run else "# Launch benchmark"
    if args.cold:
        heading += ", cold"
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    gtks = sorted({str(t) for t in toolkits.values()})
    webkits = sorted({WEBKIT_OF_GTK[t.major] for t in toolkits.values()} |
                     {CONTENDERS[c].webkit for c in contenders if CONTENDERS[c].webkit})
    versions = gtks + [f"{WEBKIT_NAMES[w]} {package_version(w)}" for w in webkits]
    if "chromium" in contenders:
        versions.append(subprocess.run([shutil.which("chromium"), "--version"],
                                       capture_output=True, text=True)
                        .stdout.strip().split(" built")[0])
    command = " ".join(["bench/run-launch-bench.py"] + sys.argv[1:])
    lines = [
        heading,
        "",
        f"Written by `bench/run-launch-bench.py`; machine: {cpu}, "
        f"{len(os.sched_getaffinity(0))} of its {os.cpu_count()} cores used, no GPU (Xvfb, Mesa "
        f"llvmpipe); {', '.join(versions)}. Medians of {args.runs} alternating rounds; PSS "
        f"{args.settle:g} s after the page loaded" +
        ("; the kernel's caches dropped before every launch" if args.cold else "; warm caches") +
        f". Load average of the machine at the start and "
        f"the end of the run: {load[0][0]:.1f} and {load[1][0]:.1f}.",
        "",
        f"    {command}",
        "",
        "| | Launch → page loaded | Range | … from the service's start | PSS at rest | Range "
        + ("| Each page once | Range " if own else "") + "| Processes |",
        "|---" * (9 if own else 7) + "|",
    ]

    def spread(r, key, unit, digits):
        low, high = r[f"{key}_range"]
        return f"{r[key]:.{digits}f} {unit} | {low:.{digits}f}–{high:.{digits}f} {unit}"

    for c in contenders:
        r = rows[c]
        lines.append(f"| {names[c]} | {spread(r, 'launch', 's', 3)} | {r['with_service']:.3f} s "
                     f"| {spread(r, 'pss', 'MiB', 0)} | " +
                     (f"{spread(r, 'own', 'MiB', 0)} | " if own else "") +
                     f"{r['processes']:.0f} |")
    if own:
        lines += ["", "Each page once, by process (medians of each, so they need not add up to "
                  "the median of the sums; a page that several of the run's processes map is "
                  "shared out among them):", "",
                  "| | " + " | ".join(KIND_NAMES[k] for k in KINDS) + " |",
                  "|---" * (len(KINDS) + 1) + "|"]
        for c in contenders:
            lines.append(f"| {names[c]} | " +
                         " | ".join(f"{rows[c]['own_by'][k]:.0f} MiB" for k in KINDS) + " |")
    painted = [c for c in contenders if "paint" in rows[c]]
    if painted:
        lines += ["", "Launch → the page's first painted frame (as the page times it: "
                  f"{'; '.join(sorted({rows[c]['paint_by'] for c in painted}))}):", "",
                  "| | Launch → first paint | Range | … from the service's start |",
                  "|---|---|---|---|"]
        for c in painted:
            lines.append(f"| {names[c]} | {spread(rows[c], 'paint', 's', 3)} | "
                         f"{rows[c]['paint_with_service']:.3f} s |")
    if any("steps" in rows[c] for c in contenders):
        lines += ["", "Where one launch's time goes: each step's median in ms from the launch "
                  "(Orvelle's from its start-up trace and the stand-in's record, the browsers' "
                  "from the record and the page; \"–\" where a step cannot be observed):", "",
                  steps_table(rows, contenders, shorts)]
    lines += [
        "",
        "| Ratio | Launch (browser started on a running service) | Launch (service's start "
        "included for all) | First paint (service's start included) | PSS at rest |" +
        (" Each page once |" if own else ""),
        "|---" * (6 if own else 5) + "|",
    ]
    for a, b in RATIOS:
        if a in rows and b in rows:
            paint = (ratio(a, b, "paint_with_service")
                     if "paint" in rows[a] and "paint" in rows[b] else "–")
            lines.append(f"| {shorts[a]} / {shorts[b]} | {ratio(a, b, 'launch')} | "
                         f"{ratio(a, b, 'with_service')} | {paint} | {ratio(a, b, 'pss')} |" +
                         (f" {ratio(a, b, 'own')} |" if own else ""))

    notes = ["Orvelle starts the service itself, so both of its launch figures include the "
             "service's start-up (the stand-in, a Python program, takes about 80 ms to announce; "
             "the real kit-backend about 13 ms)."]
    if any(not CONTENDERS[c].is_orvelle for c in contenders):
        notes.append("The browsers are given the address of a stand-in that was started just "
                     "before them and has announced: the first launch column leaves its start-up "
                     "out, the second counts it, as a script that starts the service and then "
                     "the browser would.")
    if "orvelle-real" in contenders:
        notes.append("The real kit-backend serves its own workbench page, which loads more than "
                     "the benchmark page, so its row is Orvelle's own figure and no ratio.")
    if toolkit_run:
        notes.append("Each build of Orvelle uses its toolkit's WebKit (GTK 3 with WebKit2GTK "
                     "4.1, GTK 4 with WebKitGTK 6.0); each MiniBrowser is that WebKit's own bare "
                     "window with WebKit's and GTK's defaults, whereas Orvelle, on a machine "
                     "without a GPU, has WebKit draw pages without compositing and GTK 4 draw "
                     "with Cairo (see \"Renderer and compositing without a GPU\").")
    notes.append("PSS counts a shared page in part to each process that maps it, also to other "
                 "programs' processes, so on a busy machine it moves with what else runs there.")
    if own:
        notes.append("\"Each page once\" counts the physical pages resident in the run's "
                     "processes (from /proc/PID/pagemap), each once however many of them map it: "
                     "PSS as if nothing else on the machine mapped the same pages. It does not "
                     "move with what else runs, and is the larger figure where other programs "
                     "share the libraries.")
    lines += ["", " ".join(notes), ""]
    # A build's toolkit is named only when the run has builds of both.
    two_builds = len({t.major for t in toolkits.values()}) > 1
    traces = {c: f"GTK {toolkits[c].major}" if two_builds else ""
              for c in contenders if "trace" in rows[c]}
    if traces:
        lines += ["In the stand-in runs Orvelle's own \"first load finished\" trace came at " +
                  "; ".join(f"{rows[c]['trace']:.3f} s (median) against {rows[c]['launch']:.3f} s"
                            f" for the page's report" + (f" in the {gtk} build" if gtk else "")
                            for c, gtk in traces.items()) +
                  (". The real kit-backend row uses the trace." if "orvelle-real" in contenders
                   else "."), ""]

    text = open(args.output).read() if os.path.exists(args.output) else ""
    with open(args.output, "w") as f:
        f.write(replace_section(text, heading, "\n".join(lines)))


if __name__ == "__main__":
    main()
