#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""The live app on ALSA: a device that goes away under it, and comes back.

Usage: live_alsa_test.py --app PATH

A machine without a sound card has no device to unplug, so the device here is PipeWire's ALSA
device (pipewire-alsa) on a PipeWire of its own (a dummy driver and a null sink, alsa-pipewire.conf,
with WirePlumber on a private D-Bus to link the streams). The app starts on it by itself (no JACK
server; the settings file is new, so no device was ever chosen), and then:
  - PipeWire stopped: the app keeps running, says the device is gone, and holds its memory
    (PipeWire's ALSA device, its server gone, fails every transfer and grows with every attempt
    to recover it);
  - PipeWire started again: the app runs on the device again.

Every wait waits for a line the app prints, or a socket, with a time limit. Exit status 0 when
every check passes, 1 when one fails, 77 (skipped) when PipeWire, WirePlumber, D-Bus, Xvfb or
PipeWire's ALSA device is missing, except under CI=true, where that fails.
"""
import argparse
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "lv2"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from jalv_test import Processes, run_in_scratch, start_display  # noqa: E402
from live_jack_test import Lines  # noqa: E402

TOOLS = ["pipewire", "wireplumber", "dbus-daemon", "Xvfb"]
ALSA_PLUGIN = pathlib.Path("/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pipewire.so")
RUNNING = re.compile(r"^Quillon: ALSA, \d+ Hz, \d+ samples; \d+ in, [1-9]\d* out")
GONE = "Quillon: The audio device (ALSA) is gone."
# Far above the app's own tens of megabytes, far below what the looping recovery reached (gigabytes).
MEMORY_LIMIT_KB = 300_000


class PipeWire:
    """PipeWire and WirePlumber of the test's own, in a runtime folder of their own."""

    def __init__(self, processes, runtime):
        self.processes, self.runtime, self.started = processes, runtime, []
        self.env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime))

    def start(self):
        socket = self.runtime / "pipewire-0"
        conf = pathlib.Path(__file__).resolve().parent / "alsa-pipewire.conf"
        self.started = [self.processes.start(["pipewire", "-c", str(conf)], env=self.env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        deadline = time.monotonic() + 15
        while not socket.exists():
            if time.monotonic() > deadline:
                raise RuntimeError("PipeWire did not open its socket within 15 s")
            time.sleep(0.05)
        # A session bus of its own, started here rather than by dbus-run-session, so that stopping
        # it stops it.
        bus = self.processes.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.started.append(bus)
        address = bus.stdout.readline().strip()
        self.started.append(self.processes.start(["wireplumber"], env=dict(self.env, DBUS_SESSION_BUS_ADDRESS=address),
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def stop(self):
        for process in reversed(self.started):
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=10)
        (self.runtime / "pipewire-0").unlink(missing_ok=True)


def resident_kb(process):
    status = pathlib.Path(f"/proc/{process.pid}/status").read_text()
    return int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M)[1])


def run(args, work):
    if not ALSA_PLUGIN.exists():
        print(f"{'error' if os.environ.get('CI') == 'true' else 'skipped'}: {ALSA_PLUGIN} missing: "
              "run scripts/setup.sh test")
        return 1 if os.environ.get("CI") == "true" else 77
    failures = []
    runtime, home = work / "runtime", work / "home"
    runtime.mkdir(mode=0o700)
    home.mkdir()
    with Processes() as processes:
        display = start_display(processes)
        pipewire = PipeWire(processes, runtime)
        pipewire.start()
        # No JACK server under this name, so the app takes ALSA.
        env = dict(pipewire.env, HOME=str(home), DISPLAY=display, JACK_DEFAULT_SERVER=f"quillon-none-{os.getpid()}",
                   JACK_NO_START_SERVER="1")
        app = processes.start([str(args.app)], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        output = Lines(app.stdout)

        def check(ok, what):
            print(f"{'PASS' if ok else 'FAIL'}: {what}")
            failures.extend([] if ok else [what])
            return ok

        if not check(output.wait(RUNNING.match, 30) is not None,
                     "the app runs on PipeWire's ALSA device: " + " | ".join(output.seen[-2:])):
            return 1
        pipewire.stop()
        gone = output.wait(lambda line: line.startswith(GONE), 20)
        check(gone is not None and app.poll() is None, "PipeWire stopped: the app runs on and says the device is gone")
        check(resident_kb(app) < MEMORY_LIMIT_KB, f"the app holds its memory meanwhile ({resident_kb(app)} kB)")
        pipewire.start()
        check(output.wait(RUNNING.match, 30) is not None, "PipeWire started again: the app runs on the device again")
        app.send_signal(signal.SIGINT)
        app.wait(timeout=10)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", type=pathlib.Path, required=True, help="the built Quillon program")
    args = parser.parse_args()
    return run_in_scratch(TOOLS, "quillon-live-alsa-", lambda work: run(args, work))


if __name__ == "__main__":
    sys.exit(main())
