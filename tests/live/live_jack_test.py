#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""The live app on JACK: it levels a voice as the plug-in does, and survives its server.

Usage: live_jack_test.py --app PATH --jack-io PATH --renderer PATH --vst3 PATH --lv2 PATH

Runs the built Quillon program headless: on a JACK server of its own on the dummy back end
(under a private server name) and a virtual display of its own (Xvfb), with a private home, so
that its settings file is the test's. Checks:
  - for each factory preset named in its saved settings: it starts as a JACK client by itself,
    connected to nothing; quillon-test-jack-io plays speech into it and records its output, and
    that output, after the latency the app reports, equals quillon-render's render of the same
    input through the VST3 build at that preset, to float precision;
  - the JACK server stopped under it: the app keeps running and says the server stopped;
    started again: the app is a JACK client again and levels again;
  - the state the app saved loads into the VST3 and the LV2 build with every value, and a state
    that each of those builds saved loads into the app;
  - a link planted at its settings file's name: the app runs, says its settings are not saved,
    and leaves the link a link and the file it leads to as it was;
  - the user's presets, clicked in its window (xdotool): one the VST3 build saved loads with the
    state the VST3 build gives it, Save preset... writes the file the VST3 build writes for that
    state, and a broken one is refused with the reason and changes nothing.

Every process the test starts is stopped on every way out; every wait waits for a state (a
line printed, a port listed) with a time limit. Exit status 0 when every check passes, 1 when
one fails, 77 (skipped) when jackd, jack_wait, Xvfb or espeak-ng is missing, except under
CI=true, where that fails.
"""
import argparse
import os
import pathlib
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "ardour"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "lv2"))
import wavio  # noqa: E402
from jalv_test import Processes, preset_values, run_in_scratch, start_display  # noqa: E402
from window_clicks import AppWindow  # noqa: E402

RATE = 48000
PERIOD = 256  # the JACK server's period, in frames
TOOLS = ["jackd", "jack_wait", "Xvfb", "espeak-ng", "xdotool"]
APP_INPUTS = ["Quillon:input_1", "Quillon:input_2"]
APP_OUTPUTS = ["Quillon:levelled_1", "Quillon:levelled_2"]
RUNNING = re.compile(r"^Quillon: JACK, 48000 Hz, \d+ samples; (\d+) in, (\d+) out; latency (\d+) \+ (\d+)")
STOPPED = "Quillon: The JACK server stopped."
# Float precision: the app and quillon-render run the same code on the same samples, in blocks of
# other sizes; the model works sample by sample, so they agree to the last bit but for rounding.
TOLERANCE = 1e-6

# JUCE's MemoryBlock text form, as its standalone programs keep a plug-in's state in their settings:
# the size, a dot, then the bytes as one little-endian bit string in six-bit digits of this alphabet.
JUCE_DIGITS = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_decode(text):
    size, _, digits = text.partition(".")
    value = sum(JUCE_DIGITS.index(d) << (6 * i) for i, d in enumerate(digits))
    return value.to_bytes(int(size), "little")


def juce_encode(data):
    value, digits = int.from_bytes(data, "little"), (len(data) * 8 + 5) // 6
    return f"{len(data)}." + "".join(JUCE_DIGITS[(value >> (6 * i)) & 63] for i in range(digits))


class Lines:
    """A process's output lines, gathered by a thread so that the test can wait for one."""

    def __init__(self, stream):
        self.lines, self.seen = queue.Queue(), []
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in iter(stream.readline, ""):
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait(self, matches, seconds):
        """The first line from now on that `matches` (a function of the line), or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                self.lines.put(None)
                break
            self.seen.append(line)
            if matches(line):
                return line
        return None


def speech(work):
    """One second of espeak-ng's voice at 48 kHz in stereo (the right channel another take of it),
    never exactly zero, so that silence in it cannot pass for the app's restart."""
    wav = work / "speech-22k.wav"
    subprocess.run(["espeak-ng", "-w", str(wav), "Quillon levels a live voice."], check=True, timeout=30)
    voice, rate = wavio.read(wav)
    voice = voice[:, 0].astype(np.float64)
    times = np.arange(int(len(voice) * RATE / rate)) * rate / RATE
    mono = np.interp(times, np.arange(len(voice)), voice)[:RATE]
    mono = 0.5 * mono / np.abs(mono).max() + 2e-5
    return np.stack([mono, 0.6 * np.roll(mono, 113)], axis=1).astype(np.float32)


def write_settings(home, entries):
    folder = home / ".config"
    folder.mkdir(parents=True, exist_ok=True)
    values = "".join(f'  <VALUE name="{name}" val="{value}"/>\n' for name, value in entries.items())
    (folder / "Quillon.settings").write_text(f'<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n{values}</PROPERTIES>\n')


def saved_state(home):
    text = (home / ".config" / "Quillon.settings").read_text()
    found = re.search(r'<VALUE name="filterState" val="([^"]*)"', text)
    return juce_decode(found.group(1)) if found else None


class Jack:
    """The run's JACK server on the dummy back end, in sync mode, so that a client slowed by a busy
    machine delays a cycle rather than missing it. One server name for the whole run: JACK keeps
    a machine-wide table of a few server names, and a name left behind holds its place."""

    def __init__(self, processes):
        self.processes, self.name, self.process = processes, f"quillon-live-{os.getpid()}", None

    def start(self):
        self.process = self.processes.start(["jackd", "--no-realtime", "--name", self.name, "--sync", "--timeout",
                                             "2000", "-d", "dummy", "-r", str(RATE), "-p", str(PERIOD)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if subprocess.run(["jack_wait", "--server", self.name, "--wait", "--timeout", "15"], capture_output=True,
                          timeout=30).returncode != 0:
            raise RuntimeError(f"the JACK server {self.name} did not start within 15 s")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Session:
    """The app on the run's JACK server and display, with a private home."""

    def __init__(self, processes, args, work, name, jack):
        self.processes, self.args, self.work = processes, args, work
        self.home = work / name
        self.home.mkdir()
        self.env = dict(os.environ, HOME=str(self.home), JACK_DEFAULT_SERVER=jack.name, JACK_NO_START_SERVER="1")
        self.app = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        """Stops the app as a user quits it (Ctrl+C)."""
        if self.app is not None and self.app.poll() is None:
            self.app.send_signal(signal.SIGINT)
            try:
                self.app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.app.kill()
                self.app.wait()

    def start_app(self, display):
        self.app = self.processes.start([str(self.args.app)], env=dict(self.env, DISPLAY=display),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.output = Lines(self.app.stdout)

    def wait_running(self, inputs, outputs, seconds=20):
        line = self.output.wait(lambda l: (m := RUNNING.match(l)) and (int(m[1]), int(m[2])) == (inputs, outputs),
                                seconds)
        return RUNNING.match(line) if line else None

    def play_and_record(self, voice):
        """Plays `voice` into the app and records its output; (played, recorded, latency)."""
        (self.work / "speech.f32").write_bytes(voice.tobytes())
        played, recorded = self.home / "played.f32", self.home / "recorded.f32"
        io = self.processes.start([str(self.args.jack_io), str(self.work / "speech.f32"), str(played), str(recorded),
                                   "--to", ",".join(APP_INPUTS), "--from", ",".join(APP_OUTPUTS)], env=self.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        io_output = Lines(io.stdout)
        if io_output.wait(lambda l: l == "ready", 20) is None:
            raise RuntimeError("quillon-test-jack-io did not connect")
        running = self.wait_running(2, 2)
        if running is None:
            raise RuntimeError("the app did not report its two inputs and outputs connected: "
                               + " | ".join(self.output.seen[-3:]))
        io.stdin.write("go\n")
        io.stdin.flush()
        if io_output.wait(lambda l: l.startswith("done "), 60) is None:
            raise RuntimeError("quillon-test-jack-io did not finish")
        io.wait(timeout=10)
        frames = lambda path: np.frombuffer(path.read_bytes(), dtype=np.float32).reshape(-1, 2)
        return frames(played), frames(recorded), int(running[3])


def last_restart(recorded, latency):
    """Where the app's last start afresh first met sound: the end of its output's last run of at
    least `latency` exact zeros, less the latency (the noise it is given is never zero, so
    nothing else makes such a run)."""
    silent = np.all(recorded == 0.0, axis=1)
    ends = [i for i in range(latency, len(silent)) if silent[i - latency:i].all() and not silent[i]]
    return ends[-1] - latency if ends else None


def render(args, work, name, samples, preset=None, plugin=None):
    source, result = work / f"{name}.wav", work / f"{name}-out.wav"
    wavio.write_float(source, samples, RATE)
    command = [str(args.renderer), "--plugin", str(plugin or args.vst3), "--bits", "32", str(source), str(result)]
    subprocess.run(command + (["--preset", preset] if preset else []), check=True, capture_output=True, timeout=60)
    return wavio.read(result)[0]


def compare(args, work, name, preset, played, recorded, latency):
    """How far the app's output, from its last restart on and after its latency, is from
    quillon-render's render of what it was given since then; None without a restart.

    The app restarts when a connection is made, and JACK may put the connection in force a cycle
    or two later: the app's first cycles then read silence, which lengthens the run of zeros in
    its output by whole cycles. So the render is of those cycles' silence and then the input,
    for no, one, two or three cycles of silence: the closest is the app's."""
    first_sound = last_restart(recorded, latency)
    if first_sound is None:
        return None, 0, 0
    closest = None
    for silent_cycles in range(4):
        silence = np.zeros((silent_cycles * PERIOD, 2), dtype=np.float32)
        start = first_sound - silent_cycles * PERIOD
        if start < 0:
            break
        expected = render(args, work, name, np.concatenate([silence, played[first_sound:]]), preset)
        got = recorded[start + latency:]
        length = min(len(got), len(expected))
        error = float(np.abs(got[:length] - expected[:length]).max())
        if closest is None or error < closest[0]:
            closest = (error, length, silent_cycles)
        if error <= TOLERANCE:
            break
    return closest


def check_preset(processes, args, work, display, jack, voice, preset):
    with Session(processes, args, work, re.sub(r"\W+", "-", preset.lower()), jack) as session:
        write_settings(session.home, {"factoryPreset": preset, "shouldMuteInput": "0"})
        session.start_app(display)
        if session.wait_running(0, 0) is None:
            return [f"{preset}: the app did not start as a JACK client connected to nothing"]
        played, recorded, latency = session.play_and_record(voice)
    error, length, silent_cycles = compare(args, work, session.home.name, preset, played, recorded, latency)
    if error is None:
        return [f"{preset}: no restart of the app found in its output"]
    print(f"{'PASS' if error <= TOLERANCE else 'FAIL'}: {preset}: {length} frames after a latency of {latency} "
          f"(and {silent_cycles} cycles of silence), largest difference {error:.3g}")
    return [] if error <= TOLERANCE else [f"{preset}: the output differs from the render by {error:.3g}"]


def check_server_restart(processes, args, work, display, jack, voice):
    preset = "Vocal Leveller"
    with Session(processes, args, work, "restart", jack) as session:
        write_settings(session.home, {"factoryPreset": preset, "shouldMuteInput": "0"})
        session.start_app(display)
        if session.wait_running(0, 0) is None:
            return ["restart: the app did not start as a JACK client"]
        jack.stop()
        if session.output.wait(lambda l: l.startswith(STOPPED), 20) is None or session.app.poll() is not None:
            return ["restart: with its JACK server stopped, the app did not say so and keep running"]
        jack.start()
        if session.wait_running(0, 0) is None:
            return ["restart: the app did not come back on the JACK server started again"]
        played, recorded, latency = session.play_and_record(voice)
    error, _, _ = compare(args, work, "restart", preset, played, recorded, latency)
    if error is None or error > TOLERANCE:
        return [f"restart: after the server came back, the app did not level as before (difference {error})"]
    print("PASS: the JACK server stopped under the app and started again: it said so, and levels as before")
    return []


def plugin_state(args, plugin, work, name, preset=None, state_in=None):
    """The plug-in's own settings (a .quillon file's bytes) as `plugin` saves them after loading
    `state_in` or the preset."""
    out = work / f"{name}.quillon"
    command = [str(args.renderer), "--plugin", str(plugin), "--info", "--state-out", str(out)]
    command += ["--preset", preset] if preset else []
    command += ["--state-in", str(state_in)] if state_in else []
    subprocess.run(command, check=True, capture_output=True, timeout=60)
    return out.read_bytes()


def app_state(processes, args, work, display, jack, name, settings):
    """The state the app has saved, read while it runs after starting from `settings`: it writes
    its settings file after every change, so that a crash would lose nothing."""
    with Session(processes, args, work, name, jack) as session:
        write_settings(session.home, settings)
        session.start_app(display)
        if session.wait_running(0, 0) is None:
            raise RuntimeError(f"{name}: the app did not start")
        return saved_state(session.home)


def check_states(processes, args, work, display, jack):
    failures = []
    saved = app_state(processes, args, work, display, jack, "state-from-app", {"factoryPreset": "Steady Bass"})
    (work / "app.quillon").write_bytes(saved or b"")
    for build, plugin in (("VST3", args.vst3), ("LV2", args.lv2)):
        reference = plugin_state(args, plugin, work, f"{build}-steady-bass", preset="Steady Bass")
        loaded = plugin_state(args, plugin, work, f"{build}-from-app", state_in=work / "app.quillon")
        ok = saved == reference and loaded == reference
        print(f"{'PASS' if ok else 'FAIL'}: the app's saved state (Steady Bass) is the {build} build's, and loads there")
        failures += [] if ok else [f"the app's state does not carry into the {build} build"]

        given = plugin_state(args, plugin, work, f"{build}-peak-limiter", preset="Peak Limiter")
        back = app_state(processes, args, work, display, jack, f"state-from-{build.lower()}",
                         {"filterState": juce_encode(given)})
        ok = back == given
        print(f"{'PASS' if ok else 'FAIL'}: a state the {build} build saved (Peak Limiter) loads into the app")
        failures += [] if ok else [f"the {build} build's state does not carry into the app"]
    return failures


def check_settings_link(processes, args, work, display, jack):
    with Session(processes, args, work, "settings-link", jack) as session:
        elsewhere = session.home / "elsewhere.settings"
        write_settings(session.home, {"factoryPreset": "Peak Limiter"})
        (session.home / ".config" / "Quillon.settings").rename(elsewhere)
        before = elsewhere.read_bytes()
        link = session.home / ".config" / "Quillon.settings"
        link.symlink_to(elsewhere)
        session.start_app(display)
        said = session.output.wait(lambda l: RUNNING.match(l) and "settings not saved" in l, 20)
        ok = said is not None and link.is_symlink() and elsewhere.read_bytes() == before
        print(f"{'PASS' if ok else 'FAIL'}: a link at the settings file's name is left alone, and the window says so"
              + (f" ({said})" if said else ""))
        return [] if ok else ["a link at the settings file's name was followed or replaced, or not reported"]


def check_user_presets(processes, args, work, display, jack):
    failures = []

    def check(ok, what):
        print(f"{'PASS' if ok else 'FAIL'}: {what}")
        failures.extend([] if ok else [what])

    with Session(processes, args, work, "user-presets", jack) as session:
        folder = session.home / ".vst3" / "presets" / "Orvane Sound" / "Quillon"
        folder.mkdir(parents=True)
        mine = folder / "Mine.vstpreset"  # the VST3 build's, away from every factory preset
        subprocess.run([str(args.renderer), "--plugin", str(args.vst3), "--info", "--preset", "Spoken Word", "--set",
                        "gain=41.5", "--set", "mix=70", "--state-out", str(mine)], check=True, capture_output=True,
                       timeout=60)
        (folder / "Broken.vstpreset").write_bytes(mine.read_bytes()[:100])
        expected = plugin_state(args, args.vst3, work, "mine", state_in=mine)
        vst3_file = work / "mine-again.vstpreset"
        subprocess.run([str(args.renderer), "--plugin", str(args.vst3), "--info", "--state-in", str(mine),
                        "--state-out", str(vst3_file)], check=True, capture_output=True, timeout=60)
        write_settings(session.home, {"factoryPreset": "Steady Bass"})
        session.start_app(display)
        if session.wait_running(0, 0) is None:
            raise RuntimeError("user presets: the app did not start")
        window = AppWindow(display)

        window.choose_preset(0)  # the menu ends with the user's presets, by name: Broken, Mine
        loaded = session.output.wait(lambda line: line == 'Quillon: loaded the preset "Mine"', 20)
        check(loaded is not None and saved_state(session.home) == expected,
              "a preset the VST3 build saved loads into the app with the VST3 build's state")

        window.save_preset("Saved")
        saved = session.output.wait(lambda line: line == 'Quillon: saved the preset "Saved"', 20)
        written = folder / "Saved.vstpreset"
        check(saved is not None and written.exists() and written.read_bytes() == vst3_file.read_bytes(),
              "Save preset... writes the file the VST3 build writes for those settings")

        before = saved_state(session.home)
        window.choose_preset(2)  # Broken, Mine, Saved
        refused = session.output.wait(lambda line: "is not a preset Quillon can load" in line, 20)
        check(refused is not None and "Broken.vstpreset" in refused and saved_state(session.home) == before,
              f"a broken preset is refused with the reason and changes nothing ({refused})")
    return failures


def run(args, work):
    voice = speech(work)
    failures = []
    with Processes() as processes:
        display = start_display(processes)
        jack = Jack(processes)
        jack.start()
        for preset in preset_values(args.renderer):
            failures += check_preset(processes, args, work, display, jack, voice, preset)
        failures += check_states(processes, args, work, display, jack)
        failures += check_settings_link(processes, args, work, display, jack)
        failures += check_user_presets(processes, args, work, display, jack)
        failures += check_server_restart(processes, args, work, display, jack, voice)
    for failure in failures:
        print(f"FAIL: {failure}")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for name, what in (("app", "the built Quillon program"), ("jack-io", "the built quillon-test-jack-io"),
                       ("renderer", "the built quillon-render"), ("vst3", "the built Quillon.vst3"),
                       ("lv2", "the built Quillon.lv2")):
        parser.add_argument(f"--{name}", type=pathlib.Path, required=True, help=what)
    args = parser.parse_args()
    return run_in_scratch(TOOLS, "quillon-live-", lambda work: run(args, work))


if __name__ == "__main__":
    sys.exit(main())
