#!/usr/bin/python3
"""Dictation benchmark, all parts in one run, printed side by side and written to bench/RESULTS.md:

  bench/run-page-bench.py [BUILD_DIR] [--sessions N] [--cores 0,1] [--output FILE]

BUILD_DIR (default build/) must hold bin/orvelle, bin/orvelle-dictation-bench and
bin/orvelle-page-bench (built with the tests, which give them the private sound server). Needs
what the end-to-end tests need (Xvfb, openbox, PulseAudio, pocketsphinx-testdata); no desktop is
touched. `--cores 0,1` runs everything on those two cores, as on a two-core CI machine.

Parts:
  1. the recognizer: orvelle-dictation-bench (real-time factor and end-of-audio → final latency
     on fixed recordings, and the native path of the controller on a private sound server,
     with the first recognised words while the model loads and with it loaded);
  2. the real application, seen by its workbench page: the page posts "stop" and takes
     performance.now() right before postMessage("stop") and as its handler receives the final
     "idle" event; the recording "go forward ten meters" is played into the virtual microphone
     of a private sound server, as in tests/e2e/test_dictation.py;
  3. partial result leaving the recognizer → the page's handler running: the application has no
     timing hooks, so orvelle-page-bench runs the same controller and adapters and delivers
     through the application's web view adapter (bridge/PageEvents.h's script), with the
     application's toolkit, in a small host that takes the time on the recognition thread, on
     the main thread and in the page (see bench/PageDeliveryBench.cpp for how the clocks are
     matched).
"""

import argparse
import contextlib
import io
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from harness import App, AppTree, Session  # noqa: E402
from harness.dictation import dictation_page, padded, speech  # noqa: E402
from harness.pagedriver import PageDriver, headed  # noqa: E402
from harness.pulse import PulseServer  # noqa: E402


def page_stop_to_final(session, build_dir, sessions):
    """Part 2: per session, milliseconds from the page's postMessage("stop") to its handler
    receiving the final event, and the final transcripts."""
    pulse = PulseServer(session).start()
    tree = AppTree.copy_of(build_dir, os.path.join(session.root, "tree"))
    recording = padded(session.root)
    with PageDriver() as driver:
        tree.install_service(headed(pages={"/": dictation_page(driver)}))
        app = App.launch(session, tree)
        window = app.window()
        session.x.activate(window)
        main = driver.wait_loaded("main")
        driver.wait_events(main, 1)
        for _ in range(sessions):
            count = len(driver.events(main))
            driver.run(main, speech("start"))
            driver.wait(lambda: {"state": "listening"} in driver.events(main)[count:])
            pulse.play(recording)
            driver.wait(lambda: any("transcript" in e for e in driver.events(main)[count:]))
            driver.run(main, speech("stop"))
            driver.wait(lambda: any(e.get("final") for e in driver.events(main)[count:]))
        log = driver.call(main, "dictationLog")
    times, transcripts = [], []
    stop_at = None
    for entry in log:
        if entry.get("sent") == "stop":
            stop_at = entry["at"]
        elif stop_at is not None and entry.get("event", {}).get("final"):
            times.append(entry["at"] - stop_at)
            transcripts.append(entry["event"].get("transcript"))
            stop_at = None
    app.kill()
    return times, transcripts


def host_delivery(session, build_dir, sessions):
    """Part 3: the rows orvelle-page-bench prints."""
    out = subprocess.run([os.path.join(build_dir, "bin", "orvelle-page-bench"), str(sessions)],
                         env=session.env, capture_output=True, text=True, timeout=300)
    rows = [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]
    if out.returncode != 0 or not rows or "error" in rows[-1]:
        raise SystemExit(f"orvelle-page-bench failed: {out.stdout[-2000:]} {out.stderr[-2000:]}")
    return rows[:-1], rows[-1]


def recognizer_report(build_dir):
    """Part 1: the Markdown report of orvelle-dictation-bench."""
    with tempfile.NamedTemporaryFile(suffix=".md") as f:
        subprocess.run([os.path.join(build_dir, "bin", "orvelle-dictation-bench"), f.name],
                       check=True, stdout=subprocess.DEVNULL, timeout=900)
        return open(f.name).read()


def cell(report, row_start, column):
    """A cell of the Markdown table row beginning with `row_start`."""
    for line in report.splitlines():
        if line.startswith(row_start):
            return [c.strip() for c in line.strip("|").split("|")][column]
    return "?"


def ms(values):
    return f"{statistics.median(values):.1f} ms" if values else "?"


def spread(values):
    return f"{min(values):.1f}–{max(values):.1f} ms" if values else "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sessions", type=int, default=8)
    parser.add_argument("--cores", help="run on these cores only, e.g. 0,1")
    parser.add_argument("--output", default=os.path.join(HERE, "RESULTS.md"))
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    if args.cores:
        os.sched_setaffinity(0, {int(c) for c in args.cores.split(",")})

    report = recognizer_report(build_dir)
    # (The test page's command server reports the page going away as a broken pipe, from its
    # own threads and a little later.)
    with contextlib.redirect_stderr(io.StringIO()):
        with Session() as session:
            stops, transcripts = page_stop_to_final(session, build_dir, args.sessions)
        with Session() as session:
            rows, totals = host_delivery(session, build_dir, args.sessions)

    partial_rows = [r for r in rows if "recognizer_to_page_ms" in r]
    to_main = [r["recognizer_to_main_ms"] for r in partial_rows]
    delivery = [r["delivery_ms"] for r in partial_rows]
    to_page = [r["recognizer_to_page_ms"] for r in partial_rows]
    round_trip = [r["round_trip_ms"] for r in partial_rows if "round_trip_ms" in r]
    host_stops = [r["stop_to_page_ms"] for r in rows if "stop_to_page_ms" in r]
    rtf_short = cell(report, '| "go forward ten meters" (short)', 2)
    rtf_long = cell(report, "| LibriVox reading, repeated", 2)
    final_long = cell(report, "| LibriVox reading, repeated", 4)
    first_lazy = cell(report, "| at once |", 1)
    first_loaded = cell(report, "| at once |", 3)
    first_ratio = cell(report, "| at once |", 5)
    toolkit = totals["toolkit"]
    page_clock = ("in whole milliseconds (WebKit coarsens `performance.now()`)"
                  if totals["page_tick_ms"] else "to a fraction of a millisecond")
    machine = re.search(r"machine: (.*?)\.\n", report)
    cores = len(os.sched_getaffinity(0))
    exact = sum(1 for t in transcripts if t == "go forward ten meters")

    summary = f"""\
| Measured in this run | Median | Range | Samples |
|---|---|---|---|
| Recognizer real-time factor, "go forward ten meters" (2.8 s) | {rtf_short} | | 5 |
| Recognizer real-time factor, 60 s of read speech | {rtf_long} | | 1 |
| "stop" posted → final event in the page's handler (application) | {ms(stops)} | \
{spread(stops)} | {len(stops)} |
| Partial result leaves the recognizer → page's handler runs | {ms(to_page)} | \
{spread(to_page)} | {len(to_page)} |
| … of which recognizer → main thread | {ms(to_main)} | {spread(to_main)} | {len(to_main)} |
| … of which main thread → page's handler | {ms(delivery)} | {spread(delivery)} | \
{len(delivery)} |
| Playback → first words, model loading with the first dictation / already loaded \
(speech at once) | {first_lazy} / {first_loaded} ({first_ratio}) | | 5 + 5 |
"""
    text = f"""\
# Dictation benchmark

Written by `bench/run-page-bench.py`; machine: {machine.group(1) if machine else "?"}; \
{cores} cores used for this run.
Regenerate from a build with the tests (`scripts/build.sh build`):

    bench/run-page-bench.py build                 # all cores
    bench/run-page-bench.py build --cores 0,1     # a two-core budget, as in CI

{summary}
How each figure is taken:

- Real-time factor: `orvelle-dictation-bench` decodes the recording in 1024-frame buffers, as
  captured, and divides the decoding time by the audio's length (details below).
- "stop" → final event: the real application with a stand-in kit service and a private
  PulseAudio server. The workbench page takes `performance.now()` right before
  `postMessage("stop")` and again when its `window.orvelleSpeechInput` receives the final "idle"
  event (the page's clock counts whole milliseconds); "go forward ten meters" is played into the
  virtual microphone before each "stop". Final transcripts: {exact} of {len(transcripts)}
  exactly "go forward ten meters".
- Partial result → page's handler: the application has no timing hooks, so
  `orvelle-page-bench` (bench/PageDeliveryBench.cpp) runs the same controller on the same
  adapters and delivers each event into a page through the application's own web view adapter
  (built with {toolkit}). It takes the time on the recognition thread as a partial result is handed
  to the controller, on the main thread as the event is published, and in the page as its
  handler starts. The page's clock reads {page_clock}; the host matches
  it to its own by 100 call-and-answer round trips, to within ±{totals["clock_error_ms"]:.2f} ms,
  and takes each page reading as the middle of its millisecond, so a single figure is good to
  about ±{0.5 * totals["page_tick_ms"] + totals["clock_error_ms"]:.1f} ms and the median of
  {len(to_page)} much better. As a check without a shared clock, the page answers every event at
  once with a message on the application's page channel: the round trip publish → page → host has a median of
  {ms(round_trip)}, above the one-way figure. {totals["partials_paired"]} of
  {totals["partials_left_recognizer"]} partial results were matched to the events published.
  In the same host, "stop" → final event in the page: {ms(host_stops)}.
- First words: `orvelle-dictation-bench` on the same native path, the model loaded by the first
  dictation's recognition task or beforehand (details below, with the same figures for speech
  that begins half a second later).
- The recognizer's final passes are off, so the final transcript follows the end of audio in
  {final_long} even after 60 s of read speech, well inside the 3-second grace period.

"""
    # The recognizer's own report, one heading level down.
    text += re.sub(r"^(#+) ", r"#\1 ", report.split("\n", 1)[0], flags=re.M) + "\n"
    text += re.sub(r"^(#+) ", r"#\1 ", report.split("\n", 1)[1], flags=re.M)
    print(text)
    # Other benchmarks' sections (from the next top-level heading on) stay as they are.
    with contextlib.suppress(FileNotFoundError), open(args.output) as f:
        old = f.read()
        if (kept := old.find("\n# ", 1)) >= 0:
            text = text.rstrip("\n") + "\n" + old[kept:]
    with open(args.output, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
