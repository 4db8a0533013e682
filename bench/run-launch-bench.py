#!/usr/bin/python3
"""Launch benchmark: Orvelle, WebKitGTK's MiniBrowser and Chromium in app mode on the same page
from the same stand-in kit service, side by side, and Orvelle with its real kit service:

  bench/run-launch-bench.py [BUILD_DIR] [--runs N] [--cores 0,1] [--settle S] [--output FILE]
                            [--only orvelle,minibrowser,chromium,orvelle-real]

BUILD_DIR (default build/) must hold bin/orvelle and libexec/orvelle. Needs what the end-to-end
tests need (Xvfb, openbox, D-Bus); installs the two other browsers itself when they are missing
(Debian's chromium package; MiniBrowser comes with libwebkitgtk-6.0-4). No desktop is touched:
every run gets its own display session; each contender keeps a home of its own from run to run
(caches, profile), filled by a first round that is not counted.

Each round launches every contender once, in turn, so that a slow spell of the machine falls on
all of them; the medians of N rounds are compared. For each run:

- launch → page loaded: from just before the program is started to the moment the stand-in
  service receives the report that the page's script posts from its "load" event. Orvelle starts
  the service itself (as a user's launch does), so its figure includes the service's start-up;
  the browsers are given the address of a service that has just been started and has
  announced, and are timed both from their own start and from the service's.
- PSS at rest: --settle seconds after the page has loaded, the sum of Pss in
  /proc/PID/smaps_rollup over every process of the run (the program's descendants and every
  process carrying the run's environment mark), the service left out.
- Orvelle with the real kit-backend: its page posts nothing, so the moment of the load is the
  application's own "first load finished" trace line (G_MESSAGES_DEBUG); in the stand-in runs
  the same line is read too, to show how it relates to the page's report.
"""

import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import AppTree, Session, procs  # noqa: E402
from harness.services import page, recording  # noqa: E402

MARK = "ORVELLE_LAUNCH_BENCH_RUN"
# The same page for every contender: a little text, and a report once the page has loaded.
PAGE = page("<h1>Stand-in workbench</h1><p>Launch benchmark page.</p>",
            "addEventListener('load', () => report({loaded: location.href}));")
TRACE = re.compile(r"start-up: (.*) at \+[\d.]+ ms \(([\d.]+)\)")


def ensure_browsers():
    """Paths of MiniBrowser and Chromium, installing Debian's packages when one is missing."""
    def minibrowser():
        found = glob.glob("/usr/lib/*/webkitgtk-6.0/MiniBrowser")
        return found[0] if found else None

    missing = []
    if minibrowser() is None:
        missing.append("libwebkitgtk-6.0-4")
    if shutil.which("chromium") is None:
        missing.append("chromium")
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        subprocess.run(sudo + ["apt-get", "install", "-y", "--no-install-recommends", *missing],
                       check=True, env=env)
    if minibrowser() is None or shutil.which("chromium") is None:
        raise SystemExit("MiniBrowser or chromium is still missing")
    return minibrowser(), shutil.which("chromium")


def is_service(pid):
    """True for the kit service (the real one or the stand-in, run by its interpreter)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return False
    return any(arg.endswith(b"backend/kit-backend") for arg in argv)


def pss_mib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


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
        env["G_MESSAGES_DEBUG"] = "all"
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


def wait_report(record, since, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for event in record.events("report"):
            if event["time"] >= since:
                return event["time"]
        time.sleep(0.01)
    raise TimeoutError("the page posted no report")


def trace_time(log_path, step, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(log_path, errors="replace") as f:
            for line in f:
                m = TRACE.search(line)
                if m and m.group(1) == step:
                    return float(m.group(2))
        time.sleep(0.01)
    raise TimeoutError(f"no trace of {step!r}")


def settle(run, args, result):
    """PSS of the run's processes but the service, once the page has settled."""
    time.sleep(args.settle)
    pids = run.processes(service=False)
    result["pss"] = pss_mib(pids)
    result["processes"] = len(pids)


def measure(contender, session, number, args, paths, home):
    """One run of `contender`; returns a dict of its figures."""
    run = Run(session, number, home)
    folder = os.path.join(run.folder, "backend")
    log_path = os.path.join(run.folder, "log.txt")
    result = {}
    with open(log_path, "w") as log:
        if contender in ("orvelle", "orvelle-real"):
            tree = AppTree.copy_of(args.build_dir, os.path.join(run.folder, "tree"))
            record = None
            if contender == "orvelle":
                record = tree.install_service(recording(pages={"/": PAGE}),
                                              os.path.join(run.folder, "record.jsonl"))
            run.start([tree.executable], log)
            if record is not None:
                result["launch"] = wait_report(record, run.launched_at) - run.launched_at
                result["with_service"] = result["launch"]
                result["trace_finished"] = trace_time(log_path, "first load finished") - \
                    run.launched_at
            else:
                result["launch"] = trace_time(log_path, "first load finished") - run.launched_at
                result["with_service"] = result["launch"]
            settle(run, args, result)
        else:
            service, origin, record = start_service(session, run, folder)
            try:
                if contender == "minibrowser":
                    argv = [paths["minibrowser"], origin]
                else:
                    argv = [paths["chromium"], f"--app={origin}",
                            f"--user-data-dir={os.path.join(run.home, 'profile')}",
                            "--no-first-run", "--no-default-browser-check",
                            "--password-store=basic", "--window-size=1024,760"]
                    if os.geteuid() == 0:
                        argv.append("--no-sandbox")  # Chromium refuses to run as root otherwise
                run.start(argv, log)
                loaded = wait_report(record, run.launched_at)
                result["launch"] = loaded - run.launched_at
                result["with_service"] = loaded - run.service_started_at
                settle(run, args, result)
            finally:
                procs.kill(service.pid)
                service.wait()
    run.stop()
    return result


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--cores", help="run on these cores only, e.g. 0,1")
    parser.add_argument("--only", help="contenders to run, comma-separated")
    parser.add_argument("--output", default=os.path.join(HERE, "RESULTS.md"))
    args = parser.parse_args()
    args.build_dir = os.path.abspath(args.build_dir)
    if args.cores:
        os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})
    minibrowser, chromium = ensure_browsers()
    paths = {"minibrowser": minibrowser, "chromium": chromium}
    contenders = (args.only.split(",") if args.only else
                  ["orvelle", "minibrowser", "chromium", "orvelle-real"])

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
                result = measure(contender, session, number, args, paths, home)
            if round_number < 0:
                continue
            figures[contender].append(result)
            last = figures[contender][-1]
            print(f"round {round_number + 1} {contender:13} launch {last['launch']:.3f} s "
                  f"({last['with_service']:.3f} s with the service's start)  "
                  f"PSS {last['pss']:.0f} MiB  processes {last['processes']}", flush=True)

    rows = {c: {"launch": median([r["launch"] for r in figures[c]]),
                "with_service": median([r["with_service"] for r in figures[c]]),
                "pss": median([r["pss"] for r in figures[c]]),
                "launch_range": (min(r["launch"] for r in figures[c]),
                                 max(r["launch"] for r in figures[c])),
                "pss_range": (min(r["pss"] for r in figures[c]), max(r["pss"] for r in figures[c])),
                "processes": median([r["processes"] for r in figures[c]])}
            for c in contenders}
    shutil.rmtree(homes, ignore_errors=True)
    if "orvelle" in figures:
        rows["orvelle"]["trace"] = median([r["trace_finished"] for r in figures["orvelle"]])
    for c in contenders:
        print(f"{c:13} launch {rows[c]['launch']:.3f} s ({rows[c]['with_service']:.3f} s)  "
              f"PSS {rows[c]['pss']:.0f} MiB")
    if args.output != "-":
        write_results(args, rows, contenders)


NAMES = {"orvelle": "Orvelle, stand-in service", "minibrowser": "MiniBrowser (WebKitGTK 6.0)",
         "chromium": "Chromium, app mode", "orvelle-real": "Orvelle, real kit-backend"}


def write_results(args, rows, contenders):
    """Replace the launch section of RESULTS.md (everything from its heading on) with this run's."""
    def ratio(contender, other, key):
        if contender not in rows or other not in rows:
            return "–"
        return f"× {rows[contender][key] / rows[other][key]:.2f}"

    version = subprocess.run(["chromium", "--version"], capture_output=True,
                             text=True).stdout.strip().split(" built")[0]
    webkit = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libwebkitgtk-6.0-4"],
                            capture_output=True, text=True).stdout
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    lines = [
        "# Launch benchmark",
        "",
        f"Written by `bench/run-launch-bench.py`; machine: {cpu}, "
        f"{len(os.sched_getaffinity(0))} cores available, no GPU (Xvfb, Mesa llvmpipe); "
        f"WebKitGTK {webkit}, {version}. Medians of {args.runs} alternating rounds; PSS "
        f"{args.settle:g} s after the page loaded.",
        "",
        "    bench/run-launch-bench.py build             # installs chromium if it is missing",
        "",
        "| | Launch → page loaded | Range | … from the service's start | PSS at rest | Range "
        "| Processes |",
        "|---|---|---|---|---|---|---|",
    ]
    for c in contenders:
        r = rows[c]
        lines.append(f"| {NAMES[c]} | {r['launch']:.3f} s | {r['launch_range'][0]:.3f}–"
                     f"{r['launch_range'][1]:.3f} s | {r['with_service']:.3f} s | "
                     f"{r['pss']:.0f} MiB | {r['pss_range'][0]:.0f}–"
                     f"{r['pss_range'][1]:.0f} MiB | {r['processes']:.0f} |")
    lines += [
        "",
        "| Ratio | Launch (browser started on a running service) | Launch (service's start "
        "included for all) | PSS at rest |",
        "|---|---|---|---|",
        f"| Orvelle / MiniBrowser | {ratio('orvelle', 'minibrowser', 'launch')} | "
        f"{ratio('orvelle', 'minibrowser', 'with_service')} | "
        f"{ratio('orvelle', 'minibrowser', 'pss')} |",
        f"| Orvelle / Chromium | {ratio('orvelle', 'chromium', 'launch')} | "
        f"{ratio('orvelle', 'chromium', 'with_service')} | "
        f"{ratio('orvelle', 'chromium', 'pss')} |",
        "",
        "Orvelle starts the service itself, so both of its launch figures include the service's "
        "start-up (the stand-in, a Python program, takes about 80 ms to announce; the real "
        "kit-backend about 13 ms). The browsers are given the address of a stand-in that was "
        "started just before them and has announced: the first launch column leaves its "
        "start-up out, the second counts it, as a script that starts the service and then the "
        "browser would. The real kit-backend serves its own workbench page, which loads more "
        "than the benchmark page, so its row is Orvelle's own figure and no ratio. PSS counts a "
        "shared page in part to each process that maps it, also to other programs' processes: "
        "on a busy machine the absolute figures move (by a quarter between two runs here), the "
        "ratios much less.",
        "",
    ]
    if "trace" in rows.get("orvelle", {}):
        lines += [f"In the stand-in runs Orvelle's own \"first load finished\" trace came at "
                  f"{rows['orvelle']['trace']:.3f} s (median), against {rows['orvelle']['launch']:.3f}"
                  " s for the page's report; the real kit-backend row uses the trace.", ""]
    section = "\n".join(lines)

    text = open(args.output).read() if os.path.exists(args.output) else ""
    start = text.find("# Launch benchmark")
    if start >= 0:
        end = text.find("\n# ", start + 1)
        text = text[:start] + section + ("\n" + text[end + 1:] if end >= 0 else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(args.output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
