#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""quillon-level delivers what its spec names: one table of material x spec x output format,
each delivered file read by an independent meter (ffmpeg's ebur128 filter; for the audiobook
spec, RMS and sample peak worked out here from ffmpeg's decoding), and --analyze, which gives
the same figures and writes nothing.

Run one group: QUILLON_LEVEL=... test_delivery.py -v Delivery
"""
import json
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_level import Folder, db, ffmpeg_loudness, level, reference_speech, report, resample  # noqa: E402

SPECS = {
    # name: (target, ceiling, kind)
    "podcast": (-16.0, -1.0, "lufs"),
    "streaming": (-14.0, -1.0, "lufs"),
    "ebu-r128": (-23.0, -1.0, "lufs"),
    "atsc-a85": (-24.0, -2.0, "lufs"),
    "audiobook": (-20.0, -3.0, "rms"),
}


def decoded(path):
    """The delivered file's samples as ffmpeg decodes them, as 32-bit floats."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:a:0", "-f", "f32le", "-"],
                         capture_output=True, check=True).stdout
    channels = int(subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                   "stream=channels", "-of", "csv=p=0", str(path)], capture_output=True, text=True,
                                  check=True).stdout.strip())
    return np.frombuffer(raw, dtype=np.float32).reshape(-1, channels).astype(np.float64)


def rms_and_peak(path):
    """RMS level over every sample of every channel (dB) and the sample peak (dBFS)."""
    x = decoded(path)
    return 10 * np.log10(np.mean(x ** 2)), 20 * np.log10(np.max(np.abs(x)))


def materials():
    """Speech as the presets were tuned on it; the same at 44.1 kHz in mono with claps in it that
    stand 6 dB over its own peaks, so that the target takes limiting."""
    speech = reference_speech()
    mono = resample(speech[:, :1], 48000, 44100)
    clap = 0.9 * np.hanning(441) * np.sin(2 * np.pi * 3000.0 * np.arange(441) / 44100)
    peaky = mono * db(-6.0)
    for start in range(30000, len(peaky) - 441, 3 * 44100):
        peaky[start:start + 441, 0] += clap
    return {"speech.wav": (speech, 48000), "claps-mono.wav": (peaky, 44100)}


class Delivery(Folder):
    """Each spec with each output format: lossless files read the target within 0.1 LU and lossy
    ones within 0.2 LU, by ffmpeg's meter, with the true peak at or below the ceiling plus 0.1 dB;
    the audiobook spec's files hold an RMS level of -20 dB (the store's window is -23 to -18) and
    sample peaks at or below -3 dBFS, as MP3 at 44.1 kHz."""

    def test_specs_and_formats(self):
        for name, (samples, rate) in materials().items():
            self.wav(f"in/{name}", samples, rate)
        rows = [(spec, fmt) for spec in SPECS for fmt in ("flac", "mp3", "aac", "opus") if spec != "audiobook"]
        rows += [("audiobook", None), ("audiobook", "flac")]
        results = []
        for spec, fmt in rows:
            out = self.dir / f"out-{spec}-{fmt}"
            files = report(self.dir, self.dir / "in", "--out", out, "--spec", spec,
                           *(["--format", fmt] if fmt else []))
            target, ceiling, kind = SPECS[spec]
            for name, entry in files.items():
                with self.subTest(spec=spec, format=fmt, file=name):
                    self.assertEqual(entry["status"], "done", entry.get("reason"))
                    self.assertEqual(entry["set_by"], "target", entry.get("note"))
                    path = Path(entry["output"])
                    lossy = path.suffix in (".mp3", ".m4a", ".opus")
                    if kind == "rms":
                        rms, peak = rms_and_peak(path)
                        results.append(f"{spec:10} {fmt or 'mp3':5} {name:15} RMS {rms:6.2f} dB  peak {peak:6.2f} dBFS")
                        self.assertAlmostEqual(rms, target, delta=0.2 if lossy else 0.1)
                        self.assertLessEqual(peak, ceiling)
                        self.assertTrue(entry["audiobook"]["met"])
                        if fmt is None:
                            info = json.loads(subprocess.run(
                                ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                 "stream=codec_name,sample_rate,bit_rate", "-of", "json", str(path)],
                                capture_output=True, text=True, check=True).stdout)["streams"][0]
                            self.assertEqual((info["codec_name"], info["sample_rate"], info["bit_rate"]),
                                             ("mp3", "44100", "192000"))
                        continue
                    integrated, peak = ffmpeg_loudness(path, dual_mono="mono" in name)
                    results.append(f"{spec:10} {fmt:5} {name:15} {integrated:6.1f} LUFS  {peak:5.1f} dBTP")
                    self.assertAlmostEqual(integrated, target, delta=0.2 if lossy else 0.1)
                    self.assertLessEqual(peak, ceiling + 0.1)
                    self.assertAlmostEqual(entry["out"]["integrated_lufs"], integrated, delta=0.1)
        print("\n  " + "\n  ".join(results), file=sys.stderr)

    def test_limiting_stops_at_its_cap(self):
        # Claps 20 dB over quiet speech: the target would take far more than 6 dB of limiting.
        speech = reference_speech() * db(-20.0)
        burst = 0.9 * np.hanning(240) * np.sin(2 * np.pi * 2000.0 * np.arange(240) / 48000)
        for start in range(24000, len(speech) - 240, 48000):
            speech[start:start + 240] += burst[:, None]
        self.wav("in/claps.wav", speech, 48000)
        for cap in (6.0, 3.0):
            with self.subTest(cap=cap):
                out = self.dir / f"out-{cap}"
                result = level(self.dir / "in", "--out", out, "--max-limiting", cap, "--report", out / "r.json")
                entry = json.loads((out / "r.json").read_text())["files"][0]
                self.assertEqual(entry["set_by"], "ceiling")
                self.assertIn("was not met", entry["note"])
                self.assertIn("was not met", result.stdout)
                self.assertAlmostEqual(entry["limiter_reduction_db"]["max"], cap, delta=0.3)
                integrated, peak = ffmpeg_loudness(out / "claps.wav", dual_mono=False)
                self.assertLess(integrated, -16.0 - 0.1)
                self.assertLessEqual(peak, -1.0 + 0.1)


class Analyze(Folder):
    """--analyze prints the figures that levelling gives, to the hundredth, and writes nothing,
    not even an output folder."""

    def test_same_figures_nothing_written(self):
        for name, (samples, rate) in materials().items():
            self.wav(f"in/{name}", samples, rate)
        levelled = report(self.dir, self.dir / "in", "--out", self.dir / "out", "--spec", "streaming")
        (self.dir / "report.json").unlink()
        before = sorted(p for p in self.dir.rglob("*"))
        analysed = report(self.dir, self.dir / "in", "--analyze", "--spec", "streaming")
        self.assertEqual(sorted(p for p in self.dir.rglob("*") if p.name != "report.json"), before)
        for name, entry in levelled.items():
            with self.subTest(name):
                other = analysed[name]
                self.assertNotIn("output", other)
                for key in ("in", "out", "gain_reduction_db", "limiter_reduction_db"):
                    self.assertEqual(other[key], entry[key], key)
                self.assertEqual((other["gain_db"], other["set_by"]), (entry["gain_db"], entry["set_by"]))


if __name__ == "__main__":
    unittest.main()
