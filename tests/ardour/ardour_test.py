#!/usr/bin/env python3
"""Renders audio through the built plug-in inside Ardour 7, headless, and checks it.

Usage: ardour_test.py --bundle PATH [--format vst3] --renderer PATH [--reference-bundle PATH]
                      [--keep DIR]

Each case makes an Ardour session whose track plays a generated stereo file through the
plug-in with some settings, saves it, and has ardour7-export (which reopens the saved
session) render it. Checks:
  - Master Bypass, Mix 0 and Power off give the input back bit for bit (latency compensated);
  - with the model running, the render equals quillon-render's bit for bit, once the
    reference gets the silence that Ardour runs through the plug-in before the export (whole
    engine periods, ending one plug-in latency into the last; see ardour_host.ENGINE_PERIOD);
  - so the settings arrived: each such render must differ from one at the default settings;
  - all eight parameters, set away from their defaults, read back the same from the
    reopened session;
  - every sample is finite.
The bound is zero: Ardour's render is the plug-in's output for the silence and the file, and
nothing else, so a reset or re-prepare by the host, a sample lost in latency compensation or
a setting that did not arrive all show. Against a plain quillon-render, with no silence in
front, renders differ (most in the first 0.1 s) by an amount that depends on the signal; the
test prints it, and how far repeated exports of one session lie apart and can lie at most.

Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when Ardour is not
installed, except under CI=true, where a missing Ardour is a failure.
"""
import argparse
import pathlib
import shutil
import signal
import sys
import tempfile
import time

import numpy as np

import ardour_host
import reference
import test_signal
import wavio

RATE = 48000
SKIP = 77
SIX_PARAMETERS = {"Peak Reduct": "60", "Gain": "45", "Comp/Limit": "Limit", "Emphasis": "40", "Meter": "+4 dB",
                  "Mix": "70"}
EVERY_PARAMETER = dict(SIX_PARAMETERS, **{"Power": "Off", "Master Bypass": "On"})


class Case:
    def __init__(self, name, settings, passes_input=False):
        self.name = name
        self.settings = settings
        self.passes_input = passes_input


CASES = [
    Case("master bypass", {"Master Bypass": "On", "Peak Reduct": "60"}, passes_input=True),
    Case("mix 0", {"Mix": "0", "Peak Reduct": "60"}, passes_input=True),
    Case("power off", {"Power": "Off", "Peak Reduct": "60"}, passes_input=True),
    Case("peak reduction 60", {"Peak Reduct": "60"}),
    Case("gain 45, limit", {"Gain": "45", "Comp/Limit": "Limit"}),
    Case("six parameters changed", SIX_PARAMETERS),
    Case("every parameter changed", EVERY_PARAMETER, passes_input=True),
]
REPEATED = CASES[3]
READ_BACK = CASES[-1]


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        print(f"  {'PASS' if ok else 'FAIL'}  {what}{'  (' + detail + ')' if detail else ''}", flush=True)


def deviation(a, b):
    d = np.abs(a.astype(np.float64) - b)
    head = RATE // 10
    return f"max {d.max():.3g}, first 0.1 s {d[:head].max():.3g}, after {d[head:].max():.3g}"


def expected_render(case, source, ref):
    """Whether a render is the one this case expects, for the exporter to try again when not."""
    if case.passes_input:
        return lambda out: np.array_equal(out, source)
    return lambda out: ref.matching_preroll(out, case.settings) is not None


def check_against_reference(checks, ref, out, settings, what="the render"):
    preroll = ref.matching_preroll(out, settings)
    checks.check(preroll is not None, f"{what} equals quillon-render's after Ardour's pre-roll",
                 f"as after {preroll} samples of silence" if preroll is not None else "after none of the candidates")
    return preroll


def run(args, checks):
    work = pathlib.Path(args.work)
    source = test_signal.syllables(RATE)
    source_file = work / "input.wav"
    wavio.write_float(source_file, source, RATE)
    renderer = reference.Renderer(args.renderer, args.reference_bundle, work)
    parameters, latency = renderer.info()
    host = ardour_host.ArdourHost(args.format, args.bundle, work)
    ref = reference.AfterSilence(renderer, source, RATE, host.prerolls(latency))
    host.install()
    sessions = {}
    renders = {}

    for case in CASES:
        print(f"{case.name}: {', '.join(f'{k} {v}' for k, v in case.settings.items())}", flush=True)
        session = host.make_session(case.name.replace(" ", "-").replace(",", ""), source_file, case.settings,
                                    parameters)
        sessions[case] = session
        out = renders[case] = host.export(session, work / f"{session.name}.wav", source.shape[0],
                                          expected_render(case, source, ref))
        checks.check(bool(np.isfinite(out).all()), "every sample is finite")
        if case.passes_input:
            same = np.array_equal(out, source)
            checks.check(same, "the input comes back bit for bit", "" if same else deviation(out, source))
            continue
        preroll = check_against_reference(checks, ref, out, case.settings)
        if preroll is not None:
            at_defaults = ref.render({}, preroll)
            checks.check(not np.array_equal(out, at_defaults), "differs from the render at default settings",
                         deviation(out, at_defaults))
        print(f"  from a plain quillon-render (no pre-roll): {deviation(out, ref.render(case.settings))}")

    print(f"{READ_BACK.name}: parameters after reopening the session", flush=True)
    read = host.read_parameters(sessions[READ_BACK])
    for name, text in READ_BACK.settings.items():
        expected = host.format.host_value(parameters[name], text)
        ok = name in read and abs(read[name] - expected) <= 1e-6 * max(1.0, abs(expected))
        checks.check(ok, f"{name} is {text}", f"host value {read.get(name)}")

    print(f"{REPEATED.name}: exported twice more", flush=True)
    first = renders[REPEATED]
    for n in (2, 3):
        again = host.export(sessions[REPEATED], work / f"repeat-{n}.wav", source.shape[0],
                            expected_render(REPEATED, source, ref))
        check_against_reference(checks, ref, again, REPEATED.settings, f"export {n}")
        print(f"  from export 1: {deviation(again, first)}")
    low, high = ref.envelope(REPEATED.settings)
    print(f"  quillon-render after the {len(ref.prerolls)} candidate pre-rolls: {deviation(high, low)}")
    print(f"ardour7-export runs repeated: {host.broken_runs} that ended abnormally (abort, crash, hang, short "
          f"file), {host.rejected} that ended cleanly with a render other than the expected one")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bundle", required=True, help="the built plug-in bundle")
    parser.add_argument("--format", choices=sorted(ardour_host.FORMATS), default="vst3",
                        help="the bundle's plug-in format (default vst3)")
    parser.add_argument("--renderer", required=True, help="the built quillon-render")
    parser.add_argument("--reference-bundle", metavar="PATH",
                        help="the VST3 bundle quillon-render loads (default: --bundle)")
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep it (sessions, renders)")
    args = parser.parse_args()
    args.reference_bundle = args.reference_bundle or args.bundle
    for path in (args.bundle, args.reference_bundle, args.renderer):
        if not pathlib.Path(path).exists():
            parser.error(f"{path} does not exist")
    # The build names a bundle through its binary's folder (.../Contents/x86_64-linux/../..).
    args.bundle = pathlib.Path(args.bundle).resolve()
    args.reference_bundle = pathlib.Path(args.reference_bundle).resolve()

    args.format = ardour_host.FORMATS[args.format]
    status = ardour_host.skip_status(args.format, SKIP)
    if status is not None:
        return status

    # Stopped with SIGTERM (a CI runner ending the job), the test still removes its private home.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    args.work = args.keep or tempfile.mkdtemp(prefix="quillon-ardour-")
    pathlib.Path(args.work).mkdir(parents=True, exist_ok=True)
    checks = Checks()
    started = time.monotonic()
    try:
        run(args, checks)
    except (ardour_host.HostError, reference.ReferenceError, wavio.WavError) as e:
        checks.check(False, "the renders ran", str(e))
    finally:
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)
    print(f"{time.monotonic() - started:.0f} s")
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
