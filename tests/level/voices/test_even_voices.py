#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""quillon-level with its defaults (the voices evened) on the recordings that make_voices.py writes (a ctest fixture):
the voices within 1.5 dB of each other over their own turns, the pauses raised no more than
1 dB beyond the main voice's own change, the riding inside phrases no more than 0.2 dB beyond the
plug-in's own on the voices evened by their labels (and window by window within 0.5 dB of it), the main voice over the room within 1 dB of where it
was, the delivered loudness within 0.1 LU of the target under the ceiling; and the report's
figures agreeing with the file; --no-even-voices turns it off. Each case read by
measure_voices.py's plain energies and ffmpeg's meter, none of them the leveller's own code.

Run: QUILLON_LEVEL=... QUILLON_RENDER=... QUILLON_VOICES=... test_even_voices.py -v
"""
import dataclasses
import json
import os
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools" / "leveller" / "voices"))
import measure_voices  # noqa: E402
import make_voices  # noqa: E402

CASES = ["interview", "call", "lecture", "narration"]
TARGET, CEILING = -16.0, -1.0  # the podcast spec, the default


class EvenVoices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.material = Path(os.environ["QUILLON_VOICES"]).resolve()
        cls.work = tempfile.TemporaryDirectory()
        inputs, out = Path(cls.work.name) / "in", Path(cls.work.name) / "out"
        inputs.mkdir()
        for case in CASES:
            (inputs / f"{case}.wav").symlink_to(cls.material / case / "mix.wav")
        subprocess.run([os.environ["QUILLON_LEVEL"], str(inputs), "--out", str(out), "--bits", "32",
                        "--report", str(out / "report.json")], check=True, capture_output=True, text=True)
        reports = {r["file"]: r for r in json.loads((out / "report.json").read_text())["files"]}
        cls.results, cls.reports = {}, {}
        for case in CASES:
            folder = cls.material / case
            truth = measure_voices.Truth(folder, (len(measure_voices.mono(folder / "mix.wav")) + 479) // 480)
            reference = Path(cls.work.name) / f"{case}-plugin-alone.wav"
            measure_voices.plugin_alone(os.environ["QUILLON_RENDER"], folder / "mix.wav", reference)
            cls.results[case] = measure_voices.measure(folder / "mix.wav", out / f"{case}.wav", truth, reference)
            cls.reports[case] = reports[f"{case}.wav"]

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_voices_come_within_one_and_a_half_db(self):
        for case in CASES:
            with self.subTest(case=case):
                self.assertLessEqual(self.results[case]["apart"], 1.5)

    def test_pauses_are_not_lifted_beyond_the_main_voice(self):
        for case in CASES:
            with self.subTest(case=case):
                self.assertLessEqual(self.results[case]["pauses"], 1.0)

    def test_phrases_ride_as_the_plugin_alone_rides_them(self):
        for case in CASES:
            with self.subTest(case=case):
                self.assertLessEqual(self.results[case]["riding beyond"], 0.2)
                # Window by window too: the plug-in's own riding hides a gain that moves inside
                # phrases (1.5 dB up and down every 0.4 s raised the riding by 0.14 dB, but moved
                # the interview 0.61 dB apart from the plug-in alone).
                self.assertLessEqual(self.results[case]["riding apart"], 0.5)

    def test_the_room_stays_where_it_was_under_the_main_voice(self):
        for case in CASES:
            with self.subTest(case=case):
                r = self.results[case]
                self.assertLessEqual(abs(r["room"] - r["room in"]), 1.0)

    def test_delivery_meets_the_target_under_the_ceiling(self):
        for case in CASES:
            with self.subTest(case=case):
                self.assertLessEqual(abs(self.results[case]["lufs"] - TARGET), 0.1)
                self.assertLessEqual(self.results[case]["peak"], CEILING)

    def test_report_says_what_was_done(self):
        for case in CASES:
            with self.subTest(case=case):
                voices = self.reports[case]["voices"]
                r = self.results[case]
                # The quiet voices raised by about as much as they lay under the main one, and
                # never past the limit.
                self.assertGreaterEqual(voices["largest_raise_db"], r["apart in"] - 3.0)
                self.assertLessEqual(voices["largest_raise_db"], 24.0)
                self.assertLessEqual(voices["spread_out_db"], voices["spread_in_db"])
                # The room as delivered moved as the main voice did.
                self.assertAlmostEqual(voices["room_out_db"] - voices["room_in_db"], r["main change"], delta=1.5)


def floor_and_rms(samples, rate):
    """The store's noise floor (the quietest 500 ms, read every 100 ms) and RMS level, in dB."""
    segment = rate // 10
    energy = np.square(samples[: len(samples) // segment * segment]).reshape(-1, segment).sum(axis=1)
    quietest = np.convolve(energy, np.ones(5), "valid").min() / (5 * segment)
    return 10 * np.log10(quietest), 10 * np.log10(np.mean(np.square(samples)))


class AudiobookFloor(unittest.TestCase):
    """--spec audiobook on make_voices.py's narration, a -60 dBFS room tone under a voice whose RMS
    lies under the store's -20 dB (as made, -23.7 dB; 4 dB quieter, under its window too, where
    the floor keeps the rule only with the room held lower) and over it (6 dB louder): the
    delivered MP3, decoded by ffmpeg, meets the store's rules wherever the input met its noise
    floor, the report says the floor it delivers, and the voice over the room is where it was or
    higher (the room lowered, never lifted)."""

    def test_a_floor_that_met_the_rule_still_meets_it(self):
        for voice_db in (-26.0, -22.0, -16.0):
            with self.subTest(voice_db=voice_db), tempfile.TemporaryDirectory() as work:
                source = Path(work) / "narration"
                make_voices.write(source, dataclasses.replace(make_voices.CASES["narration"], voice_db=[voice_db]))
                floor_in, _ = floor_and_rms(measure_voices.mono(source / "mix.wav"), 48000)
                self.assertLessEqual(floor_in, -60.0)
                subprocess.run([os.environ["QUILLON_LEVEL"], str(source / "mix.wav"), "--out", str(Path(work) / "out"),
                                "--spec", "audiobook", "--even-voices", "--report", str(Path(work) / "r.json")],
                               check=True, capture_output=True)
                entry = json.loads((Path(work) / "r.json").read_text())["files"][0]
                decoded = Path(work) / "decoded.wav"
                subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(Path(work) / "out" / "mix.mp3"),
                                "-ar", "48000", "-c:a", "pcm_f32le", str(decoded)], check=True)
                floor, rms = floor_and_rms(measure_voices.mono(decoded), 48000)
                print(f"\n  narration, voice at {voice_db} dB: floor {floor_in:.1f} -> {floor:.1f} dB, RMS {rms:.1f} dB",
                      file=sys.stderr)
                self.assertLessEqual(floor, -60.0)
                self.assertTrue(-23.0 <= rms <= -18.0, rms)
                self.assertTrue(entry["audiobook"]["met"])
                self.assertAlmostEqual(entry["audiobook"]["noise_floor_db"], floor, delta=0.2)
                truth = measure_voices.Truth(source, (len(measure_voices.mono(source / "mix.wav")) + 479) // 480)
                r = measure_voices.measure(source / "mix.wav", decoded, truth)
                self.assertGreaterEqual(r["room"] - r["room in"], -1.0)


class EvenVoicesOption(unittest.TestCase):
    def test_on_unless_the_last_word_is_off(self):
        """Of --even-voices and --no-even-voices the last given wins, and without either the voices
        are evened: the same bytes for each way of saying on, and for each of saying off, with the
        lecture's voices within 1.5 dB when on and still apart (over 4 dB; 20 dB as recorded) when off."""
        folder = Path(os.environ["QUILLON_VOICES"]).resolve() / "lecture"
        truth = measure_voices.Truth(folder, (len(measure_voices.mono(folder / "mix.wav")) + 479) // 480)
        cases = [([], True), (["--even-voices"], True), (["--no-even-voices", "--even-voices"], True),
                 (["--no-even-voices"], False), (["--even-voices", "--no-even-voices"], False)]
        outputs = {True: set(), False: set()}
        with tempfile.TemporaryDirectory() as work:
            for i, (options, on) in enumerate(cases):
                with self.subTest(options=options):
                    out = Path(work) / str(i)
                    subprocess.run([os.environ["QUILLON_LEVEL"], str(folder / "mix.wav"), "--out", str(out), "--bits",
                                    "32", *options], check=True, capture_output=True)
                    outputs[on].add((out / "mix.wav").read_bytes())
                    apart = measure_voices.measure(folder / "mix.wav", out / "mix.wav", truth)["apart"]
                    if on:
                        self.assertLessEqual(apart, 1.5)
                    else:
                        self.assertGreater(apart, 4.0)
        self.assertEqual([len(outputs[True]), len(outputs[False])], [1, 1])


if __name__ == "__main__":
    unittest.main()
