#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Renders audio through the built plug-in inside Ardour 7, headless, and checks it.

Usage: ardour_test.py --bundle PATH [--format vst3|lv2] --renderer PATH [--reference-bundle PATH]
                      [--compare-vst3 PATH] [--keep DIR]

Each case makes an Ardour session whose track plays a generated stereo file through the
plug-in with some settings, saves it, and has ardour7-export (which reopens the saved
session) render it. Through VST3 the settings are set on the plug-in's parameters from Lua;
through LV2, whose parameters Ardour's Lua cannot reach, they are put into the plug-in's state
that Ardour saved with the session, as quillon-render's LV2 host writes it. Checks:
  - Master Bypass, Mix 0 and Power off give the input back bit for bit (latency compensated);
  - with the model running, the render equals quillon-render's bit for bit, once the
    reference gets the silence that Ardour runs through the plug-in before the export (whole
    engine periods, ending one plug-in latency into the last; see ardour_host.ENGINE_PERIOD);
  - so the settings arrived: each such render must differ from one at the default settings;
  - all eight parameters, set away from their defaults, come back from the reopened session:
    through VST3 as Ardour reads the parameters, through LV2 in the state that the restored
    plug-in gives Ardour when the session is saved again;
  - every sample is finite;
  - in a 44.1 kHz session, where the plug-in runs its 48 kHz model behind its rate stage:
    Master Bypass gives the input back bit for bit (Ardour compensates the latency the plug-in
    reports); with the model running, the gain reduction of every 10 ms window lies within
    0.1 dB of what quillon-render's 48 kHz renders give after the silences Ardour may run
    first (their lowest and highest), the first window left out;
  - with --compare-vst3 (for the LV2 build): a Comp and a Limit case rendered in Ardour through
    that VST3 bundle as well equal the LV2 renders bit for bit, or, where Ardour ran another
    length of silence first, differ by no more than quillon-render does after those silences.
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
import lv2_session_state
import reference
import test_signal
import wavio
import windows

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


MASTER_BYPASS = Case("master bypass", {"Master Bypass": "On", "Peak Reduct": "60"}, passes_input=True)
MIX_0 = Case("mix 0", {"Mix": "0", "Peak Reduct": "60"}, passes_input=True)
POWER_OFF = Case("power off", {"Power": "Off", "Peak Reduct": "60"}, passes_input=True)
PEAK_REDUCTION_60 = Case("peak reduction 60", {"Peak Reduct": "60"})
GAIN_45_LIMIT = Case("gain 45, limit", {"Gain": "45", "Comp/Limit": "Limit"})
SIX_CHANGED = Case("six parameters changed", SIX_PARAMETERS)
EVERY_CHANGED = Case("every parameter changed", EVERY_PARAMETER, passes_input=True)
REPEATED = PEAK_REDUCTION_60
READ_BACK = EVERY_CHANGED
# Through LV2 every setting travels in the one state, so the cases that only try another
# parameter the same way are left out: the pass-through cases that show Master Bypass holding
# against Ardour's own enabled port and the latency compensated, and the model in either mode.
CASES = {
    "vst3": [MASTER_BYPASS, MIX_0, POWER_OFF, PEAK_REDUCTION_60, GAIN_45_LIMIT, SIX_CHANGED, EVERY_CHANGED],
    "lv2": [MASTER_BYPASS, MIX_0, PEAK_REDUCTION_60, SIX_CHANGED, EVERY_CHANGED],
}
# Rendered through both formats with --compare-vst3: one case in Comp mode, one in Limit mode.
COMPARED = [PEAK_REDUCTION_60, SIX_CHANGED]
# A session at a rate the plug-in converts to its model's, with a case that shows the latency
# compensated and one with the model at work. The model's frames meet each onset at a phase set
# by the silence before it, which moves an onset's gain reduction by up to about a decibel
# between 48 kHz renders after different silences; so the 44.1 kHz render is held to the range
# the 48 kHz renders span. Ardour's silence before a 44.1 kHz export follows another rule than
# at 48 kHz, and ends within a 48 kHz sample of none of theirs: the first window, where the
# first syllable meets the end of the silence, is left out.
CONVERTED_RATE = 44100
CONVERTED_BYPASS = MASTER_BYPASS
CONVERTED_MODEL = PEAK_REDUCTION_60
REDUCTION_TOLERANCE_DB = 0.1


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


def input_moved(out, source):
    """The lag (samples; positive: late) at which `out` lines up best with `source`, by the
    cross-correlation of the left channels, and whether it is the input moved by it bit for bit."""
    n = source.shape[0]
    size = 1 << (2 * n - 1).bit_length()
    x = np.fft.rfft(out[:, 0].astype(np.float64), size)
    y = np.fft.rfft(source[:, 0].astype(np.float64), size)
    correlation = np.fft.irfft(x * np.conj(y), size)
    lag = int(np.argmax(np.concatenate([correlation[-(n - 1):], correlation[:n]]))) - (n - 1)
    moved = np.zeros_like(source)
    if lag >= 0:
        moved[lag:] = source[:n - lag]
    else:
        moved[:n + lag] = source[-lag:]
    return lag, np.array_equal(out, moved)


def what_it_is(out, source, ref, settings):
    """For the failure message, what a pass-through render that is not the input is instead:
    the input moved, or quillon-render's render with the case's settings but passing nothing
    through, or at the defaults, after one of the silences Ardour may run first."""
    lag, exactly = input_moved(out, source)
    if exactly:
        return "the input, bit for bit" if lag == 0 else \
            f"the input {abs(lag)} samples {'late' if lag > 0 else 'early'}, bit for bit"
    processing = dict(settings, **{"Power": "On", "Master Bypass": "Off"})
    if processing.get("Mix") == "0":
        processing["Mix"] = "100"
    for label, candidate in (("the case's settings with Power on, Master Bypass off", processing),
                             ("the defaults", {})):
        preroll = ref.matching_preroll(out, candidate)
        if preroll is not None:
            return f"quillon-render's render at {label} after {preroll} samples of silence"
    return f"not the input moved (it lines up best {lag} samples late) nor a render quillon-render gives"


def check_against_reference(checks, ref, out, settings, what="the render"):
    preroll = ref.matching_preroll(out, settings)
    checks.check(preroll is not None, f"{what} equals quillon-render's after Ardour's pre-roll",
                 f"as after {preroll} samples of silence" if preroll is not None else "after none of the candidates")
    return preroll


def make_host(plugin_format, bundle, work_dir, renderer):
    work_dir.mkdir(parents=True, exist_ok=True)
    settings_state = None
    if plugin_format.settings_in_state:
        settings_state = reference.Renderer(renderer, bundle, work_dir).state
    return ardour_host.ArdourHost(plugin_format, bundle, work_dir, settings_state)


def render_case(checks, host, case, source_file, source, parameters, ref, prefix=""):
    """The case's session (saved) and Ardour's render of it, checked against the input or the
    reference; and the silence after which quillon-render gives that render."""
    name = prefix + case.name.replace(" ", "-").replace(",", "")
    accept = expected_render(case, source, ref)
    session = host.make_session(name, source_file, case.settings, parameters)
    out = host.export(session, host.work_dir / f"{session.name}.wav", source.shape[0], accept)
    if not accept(out):
        # Twice, on a loaded machine, every export of one pass-through session came out wrong
        # while the run's other sessions exported right. A second session with the same
        # settings tells a fault in the making of the first from a fault of the plug-in's,
        # which would come back in the second.
        print(f"  every export of the session was rejected; the last is {what_it_is(out, source, ref, case.settings)}"
              if case.passes_input else "  every export of the session was rejected", flush=True)
        print("  making the session again", flush=True)
        session = host.make_session(name + "-again", source_file, case.settings, parameters)
        out = host.export(session, host.work_dir / f"{session.name}.wav", source.shape[0], accept)
    checks.check(bool(np.isfinite(out).all()), "every sample is finite")
    if case.passes_input:
        same = np.array_equal(out, source)
        checks.check(same, "the input comes back bit for bit",
                     "" if same else f"{deviation(out, source)}; {what_it_is(out, source, ref, case.settings)}")
        return session, out, None
    preroll = check_against_reference(checks, ref, out, case.settings)
    if preroll is not None:
        at_defaults = ref.render({}, preroll)
        checks.check(not np.array_equal(out, at_defaults), "differs from the render at default settings",
                     deviation(out, at_defaults))
    print(f"  from a plain quillon-render (no pre-roll): {deviation(out, ref.render(case.settings))}")
    return session, out, preroll


def check_parameters_read_back(checks, host, session, parameters):
    print(f"{READ_BACK.name}: parameters after reopening the session", flush=True)
    read = host.read_parameters(session)
    for name, text in READ_BACK.settings.items():
        expected = host.format.host_value(parameters[name], text)
        ok = name in read and abs(read[name] - expected) <= 1e-6 * max(1.0, abs(expected))
        checks.check(ok, f"{name} is {text}", f"host value {read.get(name)}")


def check_state_read_back(checks, host, session, parameters, renderer):
    print(f"{READ_BACK.name}: the plug-in's state after reopening the session and saving it again", flush=True)
    restored = host.work_dir / "restored-state.ttl"
    restored.write_text(host.restored_state(session), encoding="utf-8")
    read = renderer.settings(parameters, state=restored)
    expected = renderer.settings(parameters, READ_BACK.settings)
    for name, text in READ_BACK.settings.items():
        checks.check(read.get(name) == expected[name], f"{name} is {text}",
                     f"restored {read.get(name)}, set {expected[name]}")


def compare_formats(checks, args, renders, source_file, source, parameters, ref):
    vst3 = make_host(ardour_host.VST3, args.compare_vst3, pathlib.Path(args.work) / "vst3", args.renderer)
    vst3.install()
    for case in COMPARED:
        print(f"{case.name}: through the VST3 build in Ardour too", flush=True)
        _, out, preroll = render_case(checks, vst3, case, source_file, source, parameters, ref)
        lv2_out, lv2_preroll = renders[case]
        if np.array_equal(lv2_out, out):
            checks.check(True, "the LV2 render equals the VST3 render bit for bit")
            continue
        # Each equals quillon-render after the silence Ardour ran first; a different length of
        # it moves the model's frame grid, so the renders may differ by what the grid does.
        low, high = ref.envelope(case.settings)
        within = bool(np.all(np.abs(lv2_out.astype(np.float64) - out) <= high.astype(np.float64) - low))
        checks.check(within, "the LV2 and VST3 renders differ only as renders after other silences do",
                     f"{deviation(lv2_out, out)}; silence before LV2 {lv2_preroll}, before VST3 {preroll}")


def check_converted_rate(checks, host, renderer, parameters, source_file, source48k, ref48k):
    """The converted-rate cases in a session at CONVERTED_RATE; `ref48k` gives quillon-render's
    renders of `source48k` at 48 kHz after the silences Ardour may run first."""
    rate = CONVERTED_RATE
    source = test_signal.syllables(rate)
    converted_file = source_file.with_name(f"input-{rate}.wav")
    wavio.write_float(converted_file, source, rate)
    _, latency = renderer.info(rate)
    print(f"at {rate} Hz the plug-in reports {latency} samples", flush=True)
    ref = reference.AfterSilence(renderer, source, rate, [])
    prefix = f"{rate}-"
    print(f"{CONVERTED_BYPASS.name} at {rate} Hz", flush=True)
    render_case(checks, host, CONVERTED_BYPASS, converted_file, source, parameters, ref, prefix)

    case = CONVERTED_MODEL
    print(f"{case.name} at {rate} Hz", flush=True)
    session = host.make_session(prefix + "model", converted_file, case.settings, parameters)
    out = host.export(session, host.work_dir / f"{session.name}.wav", source.shape[0])
    checks.check(bool(np.isfinite(out).all()), "every sample is finite")
    at48k = np.array([windows.reduction_db(source48k, ref48k.render(case.settings, preroll), RATE)
                      for preroll in ref48k.prerolls])
    low, high = np.min(at48k, axis=0), np.max(at48k, axis=0)
    here = windows.reduction_db(source, out, rate)
    n = min(len(here), len(low))
    beyond = np.maximum(low[:n] - here[:n], here[:n] - high[:n])[1:]
    read = ~np.isnan(beyond)
    worst = float(np.max(beyond[read]))
    checks.check(worst <= REDUCTION_TOLERANCE_DB and read.sum() > n // 2,
                 "the gain reduction lies within 0.1 dB of the 48 kHz renders' in every 10 ms window after the first",
                 f"at most {worst:.4f} dB beyond their range over {read.sum()} windows; the 48 kHz renders span up to "
                 f"{float(np.nanmax(high - low)):.3f} dB")


def run(args, checks):
    work = pathlib.Path(args.work)
    source = test_signal.syllables(RATE)
    source_file = work / "input.wav"
    wavio.write_float(source_file, source, RATE)
    renderer = reference.Renderer(args.renderer, args.reference_bundle, work)
    parameters, latency = renderer.info()
    host = make_host(args.format, args.bundle, work, args.renderer)
    ref = reference.AfterSilence(renderer, source, RATE, host.prerolls(latency))
    host.install()
    sessions = {}
    renders = {}

    for case in CASES[args.format.name]:
        print(f"{case.name}: {', '.join(f'{k} {v}' for k, v in case.settings.items())}", flush=True)
        session, out, preroll = render_case(checks, host, case, source_file, source, parameters, ref)
        sessions[case] = session
        renders[case] = out, preroll

    check_converted_rate(checks, host, renderer, parameters, source_file, source, ref)

    if args.format.settings_in_state:
        check_state_read_back(checks, host, sessions[READ_BACK], parameters, renderer)
    else:
        check_parameters_read_back(checks, host, sessions[READ_BACK], parameters)

    if args.compare_vst3:
        compare_formats(checks, args, renders, source_file, source, parameters, ref)

    print(f"{REPEATED.name}: exported twice more", flush=True)
    first = renders[REPEATED][0]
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
    parser.add_argument("--compare-vst3", metavar="PATH",
                        help="a VST3 bundle of the same plug-in to render some cases through in Ardour too, "
                             "for comparing the formats")
    parser.add_argument("--keep", metavar="DIR", help="work in DIR and keep it (sessions, renders)")
    args = parser.parse_args()
    args.reference_bundle = args.reference_bundle or args.bundle
    for path in (args.bundle, args.reference_bundle, args.renderer, args.compare_vst3):
        if path is not None and not pathlib.Path(path).exists():
            parser.error(f"{path} does not exist")
    # The build names a bundle through its binary's folder (.../Contents/x86_64-linux/../..).
    args.bundle = pathlib.Path(args.bundle).resolve()
    args.reference_bundle = pathlib.Path(args.reference_bundle).resolve()
    if args.compare_vst3:
        args.compare_vst3 = pathlib.Path(args.compare_vst3).resolve()

    args.format = ardour_host.FORMATS[args.format]
    if args.compare_vst3 and args.format is ardour_host.VST3:
        parser.error("--compare-vst3 compares another format's renders with the VST3 build's")
    formats = [args.format] + ([ardour_host.VST3] if args.compare_vst3 else [])
    status = ardour_host.skip_status(formats, SKIP)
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
    except (ardour_host.HostError, lv2_session_state.StateError, reference.ReferenceError, wavio.WavError) as e:
        checks.check(False, "the renders ran", str(e))
    finally:
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)
    print(f"{time.monotonic() - started:.0f} s")
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
