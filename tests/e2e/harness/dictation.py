"""Dictation from a test page: a page script that keeps a timed log of what it sends and receives,
the recordings the tests play into the virtual microphone, and a checker of the event stream.

A page made with `dictation_page(driver)` is driven by a `PageDriver` on the channel "main". On
top of the driver's reports it keeps `window.dictationLog`, one entry per dictation command it
posts ({"at", "sent"}) and per event it receives ({"at", "event"}), with `performance.now()`
times taken right around the post and at the start of the page's handler. `dictate(word)` posts
one command and logs it.

`EventStream` checks a sequence of events against the controller's state machine as the page
sees it: every event must be one the state reached so far allows, in the form it allows.
"""

import array
import os
import random
import shlex

from .pulse import GO_FORWARD
from .services import page

# The messages the application's dictation sends (dictation/DictationTexts.h); the tests read
# them from here only.
MICROPHONE_BLOCKED = "Allow orvelle to use the microphone in System Settings to dictate."
SPEECH_BLOCKED = "Allow orvelle to use Speech Recognition in System Settings to dictate."
LANGUAGE_UNSUPPORTED = "On-device dictation is unavailable for the current speech language."
RECOGNITION_BUSY = "Speech Recognition is currently unavailable. Try again or type your question."
SPEECH_PERMISSION_UNAVAILABLE = "Speech Recognition permission is unavailable."
SPEECH_PERMISSION_REFUSED = "Speech Recognition permission was not granted."
MICROPHONE_PERMISSION_UNAVAILABLE = "Microphone permission is unavailable."
MICROPHONE_PERMISSION_REFUSED = "Microphone permission was not granted."
RECOGNITION_UNAVAILABLE = "On-device dictation is currently unavailable."
NO_MICROPHONE = "No usable microphone input was found."
MICROPHONE_FAILED = "The microphone could not be started. Check the selected audio input."
ENDED = "Dictation ended unexpectedly. You can edit or finish your question by typing."
INPUT_CHANGED = "The audio input changed. Start dictation again or continue typing."
UNAVAILABLE_MESSAGES = (
    MICROPHONE_BLOCKED,
    SPEECH_BLOCKED,
    LANGUAGE_UNSUPPORTED,
    RECOGNITION_BUSY,
    SPEECH_PERMISSION_UNAVAILABLE,
    SPEECH_PERMISSION_REFUSED,
    MICROPHONE_PERMISSION_UNAVAILABLE,
    MICROPHONE_PERMISSION_REFUSED,
    RECOGNITION_UNAVAILABLE,
)

RATE = 16000  # the recordings: 16 kHz mono s16le

_LOG_JS = """
(function () {
  const deliver = window.orvelleSpeechInput;
  const log = [];
  window.dictationLog = log;
  window.orvelleSpeechInput = (event) => {
    log.push({at: performance.now(), event});
    deliver(event);
  };
  window.dictate = (word) => {
    const at = performance.now();
    window.webkit.messageHandlers.speechInput.postMessage(word);
    log.push({at, sent: word, posted: performance.now()});
  };
})();
"""


def dictation_page(driver, body="<h1>Workbench</h1><textarea id=notes></textarea>"):
    """A workbench page driven on the channel "main" that logs its dictation (see above)."""
    return page(body, driver.script("main") + _LOG_JS)


def speech(word):
    """Script that posts the dictation command `word` from the page (and logs it)."""
    return f"dictate({word!r});"


def recording_clients(pulse):
    """Process ids of the sound server's clients that record now."""
    out = pulse.pactl("list", "source-outputs").stdout
    return [int(line.split("=", 1)[1].strip().strip('"')) for line in out.splitlines()
            if line.strip().startswith("application.process.id = ")]


# -- the speech model ------------------------------------------------------------------------------

MODEL = "/usr/share/pocketsphinx/model/en-us"  # Debian's pocketsphinx-en-us


def model_mappings(pid):
    """The lines of /proc/PID/maps that map the speech model's acoustic model definition. The
    decoder maps that file for as long as a loaded model lives, so there is one such line per
    model loaded and none before."""
    with open(f"/proc/{pid}/maps") as f:
        return [line for line in f if line.rstrip().endswith(MODEL + "/en-us/mdef")]


def replaced_model(replacements):
    """A wrapper for `App.launch` that runs the application as on a system whose speech model is
    missing, damaged or out of reach: in a private mount namespace, each (installed path,
    replacement) pair of `replacements` is bind-mounted over the installed model's path; each step
    executes the next, so the process is the application's.

    Run as root (as in a chroot, where no user namespace can be made), the namespace is a plain
    private mount namespace. Otherwise it belongs to a user namespace of its own, and a nested one
    maps the caller's user and group back for the application."""
    mounts = " && ".join(f"mount --bind {shlex.quote(new)} {shlex.quote(old)}"
                         for old, new in replacements)
    if os.geteuid() == 0:
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                f'{mounts} && exec "$@"', "sh"]
    user = f"--map-user={os.getuid()} --map-group={os.getgid()}"
    return ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
            f'{mounts} && exec unshare --user {user} "$@"', "sh"]


def threads_waiting_for_a_fifo(pid):
    """How many threads of process `pid` wait in the open of a FIFO that nobody writes to."""
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/wchan") as f:
                count += f.read().strip() == "wait_for_partner"
        except OSError:
            pass
    return count


# -- recordings ------------------------------------------------------------------------------------

def _samples(path):
    data = array.array("h")
    with open(path, "rb") as f:
        data.frombytes(f.read())
    return data


def _write(path, samples):
    with open(path, "wb") as f:
        samples.tofile(f)
    return path


def padded(folder, recording=GO_FORWARD, seconds=1.0):
    """A copy of `recording` followed by `seconds` of silence: once it has played to the end, all
    of the speech has reached the microphone's listeners."""
    samples = _samples(recording)
    samples.extend([0] * int(seconds * RATE))
    return _write(os.path.join(folder, "padded-" + os.path.basename(recording)), samples)


def silence(folder, seconds=2.0):
    """Digital silence."""
    return _write(os.path.join(folder, "silence.raw"), array.array("h", [0] * int(seconds * RATE)))


def noise(folder, seconds=2.0, level=8000):
    """White noise at a fixed seed."""
    rng = random.Random(6)
    samples = array.array("h", (rng.randint(-level, level) for _ in range(int(seconds * RATE))))
    return _write(os.path.join(folder, "noise.raw"), samples)


def clipped(folder, recording=GO_FORWARD, gain=12):
    """`recording` amplified far past full scale and clipped, followed by a second of silence."""
    samples = array.array("h", (max(-32768, min(32767, s * gain)) for s in _samples(recording)))
    samples.extend([0] * RATE)
    return _write(os.path.join(folder, "clipped.raw"), samples)


def repeated(folder, seconds, recording=GO_FORWARD):
    """`recording` over and over for `seconds`."""
    one = _samples(recording)
    samples = array.array("h")
    while len(samples) < seconds * RATE:
        samples.extend(one)
    return _write(os.path.join(folder, f"repeated-{seconds}.raw"), samples[:int(seconds * RATE)])


# -- the event stream ------------------------------------------------------------------------------

def form(event):
    """The keys an event carries besides "state", as a sorted tuple."""
    return tuple(sorted(k for k in event if k != "state"))


# state -> {(state word, other keys): next state}
_TRANSITIONS = {
    "idle": {("ready", ()): "idle", ("unavailable", ("message",)): "idle",
             ("requesting", ()): "requesting"},
    "requesting": {("listening", ()): "listening", ("idle", ()): "idle",
                   ("error", ("message",)): "idle", ("unavailable", ("message",)): "idle"},
    "listening": {("listening", ("transcript",)): "listening", ("stopping", ()): "stopping",
                  ("idle", ("final", "transcript")): "idle",
                  ("error", ("final", "message", "transcript")): "idle"},
    "stopping": {("stopping", ("transcript",)): "stopping",
                 ("idle", ("final", "transcript")): "idle"},
}
_MESSAGES = {
    ("requesting", "error"): (NO_MICROPHONE, MICROPHONE_FAILED),
    ("listening", "error"): (ENDED, INPUT_CHANGED),
}


class EventStream:
    """Walks events through the controller's states; `state` is where the last one left it."""

    def __init__(self):
        self.state = "idle"
        self.count = 0

    def feed(self, events):
        for event in events:
            self._one(event)
        return self

    def _one(self, event):
        where = f"event {self.count} {event!r} in state {self.state}"
        assert isinstance(event, dict), where
        assert isinstance(event.get("state"), str), where
        for key in ("message", "transcript"):
            assert key not in event or isinstance(event[key], str), where
        assert "final" not in event or event["final"] is True, where
        step = (event["state"], form(event))
        assert step in _TRANSITIONS[self.state], f"not allowed: {where}"
        if "message" in event:
            allowed = _MESSAGES.get((self.state, event["state"]), UNAVAILABLE_MESSAGES)
            assert event["message"] in allowed, f"unknown message: {where}"
        self.state = _TRANSITIONS[self.state][step]
        self.count += 1


def check_types(driver, page_id):
    """Every value reached the page as a real string, and "final" as a real boolean."""
    for report in driver.reports(page=page_id, kind="event"):
        assert report["type"] == "object", report
        for key, kind in report["types"].items():
            assert kind == ("boolean" if key == "final" else "string"), report
