#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""jalv, LV2's reference host, shows Quillon's true parameter values.

Usage: jalv_test.py --bundle PATH --presets PATH --renderer PATH

Runs the built Quillon.lv2 in Debian's jalv with its generic controls (jalv.gtk3 -g), which it
builds from the plug-in's LV2 parameters, and with -d, which prints every message the plug-in
sends those controls. jalv runs headless: on a JACK server of its own on the dummy back end
(under a private server name, so that it cannot meet another) and on a virtual display of its own
(Xvfb). Checks:
  - after start-up jalv prints every parameter, each at its default;
  - after a factory preset is chosen from jalv's Presets menu (with xdotool's key presses), it
    prints every parameter again, each at that preset's value, as quillon-render --list-presets
    lists it. The window's title names the preset jalv chose.
jalv's console mode cannot show the parameters at all (docs/host-quirks.md, jalv).

Every process the test starts is stopped on every way out, and dies with the test if the test is
killed; every wait has a time limit. Exit status 0 when every check passes, 1 when one fails, 77
(skipped) when jalv, jackd, Xvfb or xdotool is missing, except under CI=true, where that fails.
"""
import argparse
import ctypes
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
URI = "https://orvane-sound.example/plugins/quillon"
TOOLS = ["jalv.gtk3", "jackd", "jack_wait", "Xvfb", "xdotool"]

# A fresh Quillon: Peak Reduct 25, Gain 30, Comp, Emphasis 0, Meter GR, Mix 100, Power on,
# Master Bypass off. A choice is its index, a switch 0 or 1.
DEFAULTS = {"peakReduction": 25.0, "gain": 30.0, "compLimit": 0.0, "emphasis": 0.0, "meter": 1.0, "mix": 100.0,
            "power": 1.0, "bypass": 0.0}
# The parameters' names, and the choices' names in their order, as quillon-render lists them.
NAMES = {"Peak Reduct": "peakReduction", "Gain": "gain", "Comp/Limit": "compLimit", "Emphasis": "emphasis",
         "Meter": "meter", "Mix": "mix", "Power": "power", "Master Bypass": "bypass"}
CHOICES = {"compLimit": ["Comp", "Limit"], "meter": ["+10 dB", "GR", "+4 dB"], "power": ["Off", "On"],
           "bypass": ["Off", "On"]}

# One message jalv -d prints from the plug-in to its controls: a patch:Set of one parameter.
PATCH_SET = re.compile(r"## Plugin => UI \(\d+ bytes\) ##\s*\[\]\s*a patch:Set ;\s*"
                       r"patch:property <" + re.escape(URI) + r":(\w+)> ;\s*patch:value (\S+) \.")


def preset_values(renderer):
    """{preset name: {parameter: value}} from quillon-render --list-presets."""
    listing = subprocess.run([renderer, "--list-presets"], check=True, capture_output=True, text=True,
                             timeout=30).stdout
    presets = {}
    for name, settings in re.findall(r"^(\S.*)\n  .*\n  (.*)$", listing, re.MULTILINE):
        values = {}
        for setting in settings.split(", "):
            label = next(label for label in NAMES if setting.startswith(label + " "))
            parameter, text = NAMES[label], setting[len(label) + 1:]
            values[parameter] = float(CHOICES[parameter].index(text) if parameter in CHOICES else text)
        presets[name] = values
    if not presets:
        raise RuntimeError("quillon-render --list-presets listed no presets")
    return presets


def die_with_parent():
    """Has the child stopped when the test dies, however it dies (Linux's parent-death signal)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Processes:
    """The processes the test starts, stopped in reverse order when it leaves, whichever way."""

    def __init__(self):
        self.started = []

    def start(self, command, **options):
        process = subprocess.Popen(command, preexec_fn=die_with_parent, **options)
        self.started.append(process)
        return process

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for process in reversed(self.started):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


class Output:
    """What a process prints, gathered by a thread so that the test can wait for it."""

    def __init__(self, stream):
        self.text = ""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in iter(stream.readline, ""):
            with self.lock:
                self.text += line

    def values(self, start=0):
        """(end, [(parameter, value), ...]) of the patch:Sets printed from `start` on."""
        with self.lock:
            text = self.text
        sent = []
        for parameter, value in PATCH_SET.findall(text, start):
            number = {"true": 1.0, "false": 0.0}.get(value)
            sent.append((parameter, number if number is not None else float(value.split('"')[1])))
        return len(text), sent

    def wait_for_every_parameter(self, start, seconds):
        """Waits until each parameter was printed since `start` and jalv has been quiet for a
        moment; returns the end of what it printed and what it printed."""
        deadline = time.monotonic() + seconds
        last, quiet_since = None, time.monotonic()
        while time.monotonic() < deadline:
            end, sent = self.values(start)
            if len(sent) != last:
                last, quiet_since = len(sent), time.monotonic()
            if {parameter for parameter, _ in sent} >= set(DEFAULTS) and time.monotonic() - quiet_since > 0.5:
                return end, sent
            time.sleep(0.1)
        return self.values(start)


def check(what, sent, expected):
    """Every parameter printed, each value as expected; prints each failure and returns their count."""
    failures = [f"{parameter} was not printed" for parameter in expected
                if parameter not in {p for p, _ in sent}]
    failures += [f"{parameter} printed as {value}, expected {expected[parameter]}" for parameter, value in sent
                 if parameter in expected and abs(value - expected[parameter]) > 1e-4]
    print(f"{'PASS' if not failures else 'FAIL'}: {what}: {len(sent)} values printed")
    for failure in failures:
        print(f"  {failure}")
    return len(failures)


def start_display(processes):
    """A virtual display of our own: Xvfb picks a free number and writes it to a pipe."""
    read, write = os.pipe()
    processes.start(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                    pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    # The number and its newline may come in two writes; Xvfb gives up if the pipe closes between.
    text, deadline = b"", time.monotonic() + 15
    try:
        while not text.endswith(b"\n") and select.select([read], [], [], max(0.0, deadline - time.monotonic()))[0]:
            chunk = os.read(read, 64)
            if not chunk:
                break
            text += chunk
    finally:
        os.close(read)
    number = text.decode().strip() if text.endswith(b"\n") else ""
    if not number:
        raise RuntimeError("Xvfb gave no display within 15 s")
    return ":" + number


def start_jack(processes, name):
    processes.start(["jackd", "--no-realtime", "--name", name, "-d", "dummy", "-r", "48000", "-p", "1024"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if subprocess.run(["jack_wait", "--server", name, "--wait", "--timeout", "15"], capture_output=True,
                      timeout=30).returncode != 0:
        raise RuntimeError(f"the JACK server {name} did not start within 15 s")


def xdotool(display, *arguments):
    return subprocess.run(["xdotool", *arguments], env=dict(os.environ, DISPLAY=display), capture_output=True,
                          text=True, timeout=15).stdout.strip()


def choose_last_preset(display, window):
    """Opens jalv's Presets menu from the keyboard and chooses its last entry; returns the preset's
    name as jalv's window title then shows it ("Quillon - NAME"), or None. On a busy machine the
    menu can open after the key meant for it: each try leaves longer between the keys, and a try
    that chose nothing is closed with Escape before the next."""
    for pause in (0.3, 0.6, 1.2, 2.4, 4.8):
        xdotool(display, "windowfocus", "--sync", window)
        for key in ("alt+p", "End", "Return"):
            xdotool(display, "key", key)
            time.sleep(pause)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            title = xdotool(display, "getwindowname", window)
            if title.startswith("Quillon - "):
                return title[len("Quillon - "):]
            time.sleep(0.2)
        xdotool(display, "key", "Escape")
    return None


def run(args, work):
    presets = preset_values(args.renderer)
    plugins = work / "lv2"
    plugins.mkdir()
    for bundle in (args.bundle, args.presets / "lv2" / "Quillon-Factory-Presets.lv2"):
        (plugins / bundle.name).symlink_to(bundle.resolve())

    failures = 0
    with Processes() as processes:
        server = f"quillon-test-{os.getpid()}"
        start_jack(processes, server)
        display = start_display(processes)
        env = dict(os.environ, DISPLAY=display, HOME=str(work), LV2_PATH=str(plugins), JACK_DEFAULT_SERVER=server,
                   JACK_NO_START_SERVER="1")
        jalv = processes.start(["stdbuf", "-oL", "jalv.gtk3", "-g", "-d", "--jack-name", "quillon-test", URI], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = Output(jalv.stdout)

        end, sent = output.wait_for_every_parameter(0, 30)
        failures += check("after start-up, the defaults", sent, DEFAULTS)

        window = xdotool(display, "search", "--sync", "--onlyvisible", "--name", "^Quillon$").split("\n")[0]
        preset = choose_last_preset(display, window) if window else None
        if preset is None or preset not in presets:
            print(f"FAIL: no factory preset was chosen from jalv's Presets menu (window {window!r}, preset {preset!r})")
            failures += 1
        else:
            _, sent = output.wait_for_every_parameter(end, 30)
            failures += check(f"after choosing the preset {preset}, its values", sent, presets[preset])

        if failures:
            print("jalv printed:\n" + output.text[-4000:])
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bundle", type=pathlib.Path, required=True, help="the built Quillon.lv2")
    parser.add_argument("--presets", type=pathlib.Path, required=True, help="the built factory presets' folder")
    parser.add_argument("--renderer", required=True, help="the built quillon-render")
    args = parser.parse_args()
    return run_in_scratch(TOOLS, "quillon-jalv-", lambda work: run(args, work))


def run_in_scratch(tools, prefix, run_test):
    """Runs `run_test(work)` in a scratch folder of its own, removed afterwards, and returns its exit
    status; 77 (skipped) when one of `tools` is missing, except under CI=true, where that fails."""
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        print(f"{'error' if os.environ.get('CI') == 'true' else 'skipped'}: {', '.join(missing)} missing: "
              "run scripts/setup.sh test")
        return 1 if os.environ.get("CI") == "true" else SKIP

    # A signal ends the test through its clean-up, as an exception would.
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda number, _: sys.exit(128 + number))
    work = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    try:
        return run_test(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
