# SPDX-License-Identifier: AGPL-3.0-or-later
"""quillon-render, the project's own host, as the reference for what a DAW should get.

A DAW runs silence through the plug-in before it exports: Ardour runs its export pre-roll
(a second) and whatever its engine processed while idle. `render` can put the same silence in
front of the input and cut it off the result, so the reference starts where the DAW's does.
"""
import dataclasses
import pathlib
import re
import subprocess

import numpy as np

import wavio

LATENCY_LINE = re.compile(r"^Latency\s+(?P<samples>\d+) samples")
SETTINGS_LINE = re.compile(r"^Settings\s+(?P<settings>.*)$", re.MULTILINE)
PARAMETER_LINE = re.compile(r"^\s*\d+\.\s+(?P<name>.+?)\s+VST3 id \d+\s+range (?P<low>.+?) \.\. (?P<high>.+?)\s+"
                       r"default (?P<default>.+?)\s*$")


class ReferenceError(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class Parameter:
    """A parameter as quillon-render --info lists it: a number range, or named values."""
    name: str
    low: str
    high: str
    default: str

    @property
    def numeric(self):
        return _is_number(self.low) and _is_number(self.high)

    def normalised(self, text):
        """The 0..1 value of `text`; of the named values only the first and last have one here,
        since --info names no others."""
        if self.numeric:
            return (float(text) - float(self.low)) / (float(self.high) - float(self.low))
        if text in (self.low, self.high):
            return 0.0 if text == self.low else 1.0
        raise ReferenceError(f"{self.name}: '{text}' is neither {self.low} nor {self.high}")


class Renderer:
    def __init__(self, executable, bundle, work_dir):
        self.executable = str(executable)
        self.bundle = str(bundle)
        self.work_dir = pathlib.Path(work_dir)

    def info(self, rate=48000):
        """The plug-in's parameters (name -> Parameter) and its latency at `rate`, in samples."""
        parameters = {}
        latency = None
        for line in self._run(["--info", "--rate", str(rate)]).splitlines():
            m = PARAMETER_LINE.match(line)
            if m:
                parameters[m["name"]] = Parameter(m["name"], m["low"], m["high"], m["default"])
            m = LATENCY_LINE.match(line)
            if m:
                latency = int(m["samples"])
        if not parameters or latency is None:
            raise ReferenceError("quillon-render --info listed no parameters or no latency")
        return parameters, latency

    def settings(self, parameters, settings=None, state=None):
        """Every parameter's value (name -> text, as --info shows it) after restoring `state`
        (a file holding the plug-in's state in any form quillon-render reads) and setting
        `settings` (name -> text)."""
        args = ["--info"] + _set_arguments(settings or {})
        if state is not None:
            args += ["--state-in", str(state)]
        m = SETTINGS_LINE.search(self._run(args))
        if m is None:
            raise ReferenceError("quillon-render --info showed no settings")
        values = {}
        for item in m["settings"].split(", "):
            names = [name for name in parameters if item.startswith(name + " ")]
            if len(names) != 1:
                raise ReferenceError(f"quillon-render --info shows a setting of no known parameter: {item}")
            values[names[0]] = item[len(names[0]) + 1:]
        return values

    def state(self, settings):
        """The plug-in's state with `settings` (name -> text), as the bundle's format's host
        keeps it: for LV2 a Turtle document."""
        path = self.work_dir / "settings-state"
        path.unlink(missing_ok=True)
        self._run(["--info"] + _set_arguments(settings) + ["--state-out", str(path)])
        return path.read_text(encoding="utf-8")

    def render(self, samples, rate, settings, preroll=0):
        """The plug-in's output for `samples` ([frames, channels]) with `settings` (name -> text),
        after `preroll` samples of silence, lined up with the input."""
        padded = np.concatenate([np.zeros((preroll, samples.shape[1]), np.float32), samples])
        source = self.work_dir / "reference-in.wav"
        result = self.work_dir / "reference-out.wav"
        wavio.write_float(source, padded, rate)
        self._run([str(source), str(result)] + _set_arguments(settings))
        out, _ = wavio.read(result)
        return out[preroll:]

    def _run(self, args):
        argv = [self.executable, "--plugin", self.bundle, "--no-progress"] + args
        done = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise ReferenceError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()}")
        return done.stdout


class AfterSilence:
    """Renders of one signal after each of the silences a host may run through the plug-in first."""

    def __init__(self, renderer, source, rate, prerolls):
        self.renderer = renderer
        self.source = source
        self.rate = rate
        self.prerolls = list(prerolls)
        self.renders = {}

    def render(self, settings, preroll=0):
        key = (tuple(sorted(settings.items())), preroll)
        if key not in self.renders:
            self.renders[key] = self.renderer.render(self.source, self.rate, settings, preroll)
        return self.renders[key]

    def matching_preroll(self, out, settings):
        """The silence after which quillon-render gives `out` bit for bit, or None."""
        for preroll in self.prerolls:
            if np.array_equal(out, self.render(settings, preroll)):
                return preroll
        return None

    def envelope(self, settings):
        """The lowest and highest value of each sample over the renders after every silence."""
        renders = [self.render(settings, preroll) for preroll in self.prerolls]
        return np.min(renders, axis=0), np.max(renders, axis=0)


def _set_arguments(settings):
    return [argument for name, text in settings.items() for argument in ("--set", f"{name}={text}")]


def _is_number(text):
    try:
        float(text)
        return True
    except ValueError:
        return False
