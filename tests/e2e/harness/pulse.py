"""A private, headless PulseAudio server inside a `Session`, with a virtual microphone.

The server listens in the session's runtime folder ($XDG_RUNTIME_DIR/pulse/native), where the
application finds it without being told; `PULSE_SERVER` is set in the session's environment as
well, for the tools. Devices (the same as the C++ fixture tests/audio/PulseServerFixture.h):

  sink "speech"        -> source "microphone"        (the default source; 48 kHz mono)
  sink "other_speech"  -> source "other_microphone"  (44.1 kHz stereo)
  a loopback from the speech sink's monitor into the sink "keepalive", which keeps the null sink
  running so that a new recorder's first buffer is not delayed by a second or two.

    pulse = PulseServer(session).start()
    pulse.play("/usr/share/pocketsphinx/test/data/goforward.raw")   # heard on "microphone"
    pulse.set_default_source("other_microphone")                    # an input change
    pulse.freeze()                                                  # the server hangs
    pulse.kill()                                                    # the server goes away

Start it before the application so that the application sees it; without `start()` there is no
server in the session at all.
"""

import os
import signal
import subprocess

from . import procs
from .wait import wait_until

GO_FORWARD = "/usr/share/pocketsphinx/test/data/goforward.raw"  # "go forward ten meters"
DIGITS = "/usr/share/pocketsphinx/test/data/tidigits/dhd.2934z.raw"  # "two nine three four zero"

_SCRIPT = """\
load-module module-native-protocol-unix auth-anonymous=1 socket={socket}
load-module module-null-sink sink_name=speech
load-module module-remap-source source_name=microphone master=speech.monitor rate=48000 channels=1 channel_map=mono
load-module module-null-sink sink_name=other_speech
load-module module-remap-source source_name=other_microphone master=other_speech.monitor rate=44100 channels=2
load-module module-null-sink sink_name=keepalive
load-module module-loopback source=speech.monitor sink=keepalive
set-default-sink speech
set-default-source microphone
"""


class PulseServer:
    def __init__(self, session):
        self.session = session
        self.folder = os.path.join(session.root, "pulse-server")
        self.socket = os.path.join(session.runtime_dir, "pulse", "native")
        self.address = "unix:" + self.socket
        self.process = None

    def start(self, timeout=15):
        """Start the server and wait until it answers."""
        os.makedirs(os.path.join(self.folder, "home"), mode=0o700, exist_ok=True)
        os.makedirs(os.path.dirname(self.socket), mode=0o700, exist_ok=True)
        script = os.path.join(self.folder, "server.pa")
        with open(script, "w") as f:
            f.write(_SCRIPT.format(socket=self.socket))
        env = dict(self.session.env, HOME=os.path.join(self.folder, "home"),
                   DBUS_SESSION_BUS_ADDRESS="disabled:")
        env.pop("DISPLAY", None)
        self.process = self.session.spawn(
            ["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
             "--log-target=stderr"], name="pulseaudio", env=env)
        self.session.env["PULSE_SERVER"] = self.address

        def answers():
            if self.process.poll() is not None:
                raise RuntimeError(f"pulseaudio exited with {self.process.returncode}; see "
                                   f"{self.process.log_prefix}.stderr")
            return self.pactl("info", check=False).returncode == 0

        wait_until(answers, timeout=timeout, message="pulseaudio did not answer")
        return self

    def pactl(self, *args, check=True):
        """Run pactl against this server."""
        return self.session.run(["pactl", *args], check=check, timeout=15)

    def play(self, raw_file=GO_FORWARD, wait=True):
        """Play a raw 16 kHz mono s16le recording into the speech sink (heard on "microphone").

        With `wait` it returns when playback has ended; otherwise it returns the player's Popen.
        """
        argv = ["paplay", "--raw", "--rate=16000", "--channels=1", "--format=s16le",
                "--device=speech", raw_file]
        if wait:
            self.session.run(argv, timeout=60)
            return None
        return self.session.spawn(argv, name="paplay")

    def set_default_source(self, name):
        self.pactl("set-default-source", name)

    def remove_microphone(self):
        """Remove the source "microphone" (unload its module)."""
        modules = self.pactl("list", "short", "modules").stdout.splitlines()
        for line in modules:
            if "module-remap-source" in line and "source_name=microphone " in line:
                self.pactl("unload-module", line.split("\t", 1)[0])
                return
        raise AssertionError("the microphone's module is not loaded")

    def freeze(self, frozen=True):
        """Stop the server (SIGSTOP): it still accepts connections but answers nothing, as a
        hung server does; `freeze(False)` lets it go on (SIGCONT). pactl hangs meanwhile."""
        if self.process is not None and self.process.poll() is None:
            procs.kill(self.process.pid, signal.SIGSTOP if frozen else signal.SIGCONT)

    def kill(self):
        """End the server at once (SIGKILL), as a crash would, and wait until it is gone."""
        if self.process is not None and self.process.poll() is None:
            procs.kill(self.process.pid, signal.SIGKILL)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
