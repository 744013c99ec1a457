#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""quillon-level --multitrack on synthetic conversations (tools/leveller/conversation/
make_conversation.py: a voice of espeak-ng's per person, each heard by the others' microphones
as bleed, with room noise), one table of cases, each read against what a listener needs:
  - the people within 1.5 dB of each other in the mix, over their own turns (ffmpeg's meter);
  - each idle microphone lowered by at least the set depth (15 dB);
  - the first 50 ms of every clear turn within 1 dB of the same stretch of that track levelled
    alone (quillon-level --target none on the track by itself), both times the track's gains;
  - the mix at the target within 0.1 LU with its true peak under the ceiling (ffmpeg's meter);
  - the mix as long as the longest track.
The table's conversations leave each track's voices as they are (--no-even-voices), so that a
stem is its track alone times its gains; a track that holds two voices is evened on its own.
None of these readings is the mix's own code: energies summed here, loudness by ffmpeg.

Run: QUILLON_LEVEL=... test_conversation.py -v Conversations
"""
import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools" / "leveller" / "conversation"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_conversation  # noqa: E402
import measure  # noqa: E402
from test_level import ffmpeg, ffmpeg_loudness, level  # noqa: E402

DEPTH_DB = 15.0
RATE = make_conversation.RATE
CASES = make_conversation.CASES


def case(base, **changes):
    return dataclasses.replace(CASES[base], **changes) if changes else CASES[base]


# name, conversation, quillon-level's options; what the table's columns vary is in the generator's
# case: the level difference between people (mic_db, voice_db), bleed level and delay, overlapping
# turns, track lengths (ends), an offset (late, with --align), a music bed, a silent track.
ROWS = [
    ("quiet-guest", case("quiet-guest"), []),
    ("bleed-30", case("bleed-30"), []),
    ("overlaps", case("dry-bleed"), []),
    ("loud-talker", case("loud-talker"), []),
    ("offset", case("quiet-guest", name="offset", late=[0.0, 1.25], seed=11), ["--align"]),
    ("mixed", case("mixed"), ["--music", "music*"]),
    ("eight", case("eight"), []),
]


def read(path, length):
    return measure.read(path, length)


class Conversations(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="quillon-conversation-test-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_table(self):
        results = []
        for name, conversation, options in ROWS:
            with self.subTest(name):
                results.append(self.check(name, conversation, options))
        print("\n  " + "\n  ".join(results), file=sys.stderr)

    def check(self, name, conversation, options):
        folder = self.dir / name
        make_conversation.write(folder, conversation)
        truth = measure.Case(folder)
        out = self.dir / f"out-{name}"
        report_path = self.dir / f"{name}.json"
        level("--multitrack", folder, "--out", out, "--stems", "--report", report_path, "--no-even-voices", *options)
        entry = json.loads(report_path.read_text())["files"][0]
        self.assertEqual(entry["status"], "done", entry.get("reason"))
        mix_path = Path(entry["output"])
        self.assertEqual(mix_path.name, f"{name}.wav")
        n = truth.length
        mix = read(mix_path, n)
        self.assertEqual(len(measure.wavio.read(mix_path)[0]), n, "the mix is as long as the longest track")

        integrated, peak = ffmpeg_loudness(mix_path, dual_mono=mix.shape[1] == 1)
        self.assertAlmostEqual(integrated, -16.0, delta=0.1)
        self.assertLessEqual(peak, -1.0)

        # Each speech track levelled alone, and as the mix holds it (its stem); the stem is the
        # track alone times its level gain, its idle gain and the mix's gain.
        tracks = {t["file"]: t for t in entry["tracks"]}
        speech = [t for t in truth.speech]
        alone, stems, silent = [], [], []
        for t in speech:
            row = tracks[t["file"]]
            lone = self.dir / f"alone-{name}-{t['file']}"
            level(folder / t["file"], "--out", lone, "--target", "none", "--no-even-voices")
            static = 10 ** ((row["level_change_db"] + entry["gain_db"]) / 20)
            late = t["late_samples"]
            samples = measure.wavio.read(lone / t["file"])[0].astype(np.float64)
            alone.append(measure.padded(np.concatenate([np.zeros((late, samples.shape[1])), samples]), n) * static)
            stems.append(read(out / name / t["file"], n))
            silent.append("left out" in row["note"] or t["person"] in (conversation.silent or []))

        # The people within 1.5 dB of each other over their own turns.
        levels = [measure.ffmpeg_lufs(mix[truth.alone(p)], self.dir) for p in range(truth.people)
                  if truth.alone(p).any() and not silent[p]]
        spread = max(levels) - min(levels)
        self.assertLessEqual(spread, 1.5, f"turn levels {levels}")

        # Each idle microphone down by the depth while another person speaks.
        lowered = []
        for p in range(truth.people):
            where = truth.idle_while_others_speak(p)
            if silent[p] or not where.any():
                continue
            lowered.append(measure.db(measure.energy(alone[p], where) / measure.energy(stems[p], where)))
        self.assertGreaterEqual(min(lowered), DEPTH_DB - 0.05, f"lowered {lowered}")

        # No onset cut: the speech tracks' sum over each clear turn's first 50 ms against the
        # speaker's track alone.
        channels = mix.shape[1]
        widen = lambda x: np.repeat(x, channels, axis=1) if x.shape[1] != channels else x  # noqa: E731
        speech_sum = sum(widen(x) for x in stems)
        errors = []
        for person, first in truth.clear_onsets():
            if silent[person]:
                continue
            span = slice(first, first + RATE // 20)
            errors.append(measure.db(measure.energy(speech_sum[span], slice(None))
                                     / measure.energy(widen(alone[person][span]), slice(None))))
        self.assertLessEqual(max(abs(e) for e in errors), 1.0, f"onsets {errors}")

        offsets = ""
        if conversation.late and "--align" in options:
            found = [tracks[t["file"]]["offset_ms"] for t in speech]
            wanted = [1000.0 * t["late_samples"] / RATE for t in speech]
            for f, w in zip(found, wanted):
                self.assertAlmostEqual(f, w, delta=1.0)
            offsets = f"; offsets {found} ms for {wanted}"
        if conversation.silent:
            self.assertIn("left out", entry["note"])
        plain = [measure.ffmpeg_lufs(sum(widen(read(folder / t["file"], n)) for t in speech)[truth.alone(p)], self.dir)
                 for p in range(truth.people) if truth.alone(p).any() and not silent[p]]
        return (f"{name:12} apart {max(plain) - min(plain):5.1f} dB plain, {spread:4.2f} dB mixed; idle lowered "
                f"{min(lowered):5.2f} dB or more; onsets within {max(abs(e) for e in errors):4.2f} dB; "
                f"mix {integrated:.1f} LUFS, {peak:.1f} dBTP{offsets}")

    def test_two_voices_on_one_track_are_evened(self):
        """Two people on one microphone, the second 10 dB under the first, beside a host on their
        own: in the mix all three within 1.5 dB of each other over their own turns (ffmpeg's
        meter), the mix at the target under the ceiling."""
        folder = self.dir / "made"
        make_conversation.write(folder, dataclasses.replace(CASES["quiet-guest"], name="shared", people=3,
                                                            voice_db=[0.0, 0.0, -10.0], mic_db=None, seed=12))
        truth = measure.Case(folder)
        episode = self.dir / "shared"
        episode.mkdir()
        shutil.copy(folder / "track-1.wav", episode / "host.wav")
        pair = read(folder / "track-2.wav", truth.length) + read(folder / "track-3.wav", truth.length)
        measure.wavio.write_float(episode / "guests.wav", pair.astype(np.float32), RATE)
        level("--multitrack", episode, "--out", self.dir / "out")
        mix = read(self.dir / "out" / "shared.wav", truth.length)
        plain = [measure.ffmpeg_lufs(pair[truth.alone(p)], self.dir) for p in (1, 2)]
        self.assertGreater(plain[0] - plain[1], 8.0, "the guests as recorded")
        levels = [measure.ffmpeg_lufs(mix[truth.alone(p)], self.dir) for p in range(3)]
        self.assertLessEqual(max(levels) - min(levels), 1.5, f"turn levels {levels}")
        integrated, peak = ffmpeg_loudness(self.dir / "out" / "shared.wav", dual_mono=mix.shape[1] == 1)
        self.assertAlmostEqual(integrated, -16.0, delta=0.1)
        self.assertLessEqual(peak, -1.0)

    def test_single_and_unreadable_tracks(self):
        """A single track is levelled as a file alone, byte for byte, and with --stems that file is
        its stem too; an episode with a track that cannot be read fails with the track's name and
        reason, and one whose stems would take one name is refused before any work; the other
        episodes go on."""
        make_conversation.write(self.dir / "pair", case("bleed-30"))
        (self.dir / "single").mkdir()
        shutil.copy(self.dir / "pair" / "track-1.wav", self.dir / "single" / "host.wav")
        (self.dir / "broken").mkdir()
        shutil.copy(self.dir / "pair" / "track-1.wav", self.dir / "broken" / "a.wav")
        (self.dir / "broken" / "b.wav").write_bytes(b"RIFF" + bytes(range(200)))
        (self.dir / "clash").mkdir()
        shutil.copy(self.dir / "pair" / "track-1.wav", self.dir / "clash" / "host.wav")
        ffmpeg("-i", self.dir / "pair" / "track-2.wav", self.dir / "clash" / "host.flac")
        out = self.dir / "out"
        result = level("--multitrack", self.dir / "single", self.dir / "broken", self.dir / "pair",
                       self.dir / "clash", "--out", out, "--stems", "--report", self.dir / "report.json", check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"quillon-level: broken: b\.wav: not a readable audio file")
        self.assertIn('quillon-level: clash: its tracks host.flac and host.wav would both have the stem ',
                      result.stderr)
        files = {f["file"]: f for f in json.loads((self.dir / "report.json").read_text())["files"]}
        self.assertEqual([files[name]["status"] for name in ("pair", "single", "broken", "clash")],
                         ["done", "done", "failed", "failed"])
        self.assertFalse((out / "broken.wav").exists())
        self.assertFalse((out / "clash.wav").exists() or (out / "clash").exists())
        self.assertEqual(sorted(p.name for p in (out / "pair").iterdir()), ["track-1.wav", "track-2.wav"])
        self.assertEqual([p.name for p in out.rglob(".*")], [])
        level(self.dir / "single" / "host.wav", "--out", self.dir / "alone")
        alone = (self.dir / "alone" / "host.wav").read_bytes()
        self.assertEqual((out / "single.wav").read_bytes(), alone)
        self.assertEqual((out / "single" / "host.wav").read_bytes(), alone)


if __name__ == "__main__":
    unittest.main()
