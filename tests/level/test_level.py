#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""quillon-level as a user runs it: bit for bit quillon-render at 48 kHz, loudness read back by
an independent meter (ffmpeg's ebur128 filter), the meter's wiring, other sample rates, the
same bytes however the run is split, and bad files.

Run one group: QUILLON_LEVEL=... QUILLON_RENDER=... test_level.py -v Rates
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "ardour"))
sys.path.insert(0, str(ROOT / "tools" / "presets"))
sys.path.insert(0, str(ROOT / "tests" / "support"))
import headless  # noqa: E402
import make_material  # noqa: E402  (the project's reference speech)
import spill_gate  # noqa: E402
import wavio  # noqa: E402

LEVEL = os.environ.get("QUILLON_LEVEL", str(ROOT / "build/tools/quillon-level/quillon-level"))
RENDER = os.environ.get("QUILLON_RENDER", str(ROOT / "build/tools/quillon-render/quillon-render"))
headless.without_display()


def level(*args, check=True):
    result = subprocess.run([LEVEL, "--no-progress", *map(str, args)], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"quillon-level {' '.join(map(str, args))} failed ({result.returncode}):\n"
                             f"{result.stdout}\n{result.stderr}")
    return result


def report(folder, *args):
    """Runs quillon-level with a JSON report and returns the report's files by name."""
    path = Path(folder) / "report.json"
    level(*args, "--report", path)
    return {f["file"]: f for f in json.loads(path.read_text())["files"]}


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *map(str, args)], check=True)


def db(x):
    return 10.0 ** (x / 20.0)


def tone(freq, level_db, seconds, rate, channels):
    t = np.arange(int(seconds * rate)) / rate
    x = db(level_db) * np.sin(2 * np.pi * freq * t)
    return np.repeat(x[:, None], channels, axis=1)


def band_limited_noise(rng, frames, rate, top_hz, scale):
    """Stereo white noise with nothing above `top_hz`, `scale` times a unit normal's."""
    spectrum = np.fft.rfft(rng.standard_normal((frames, 2)), axis=0)
    spectrum[np.fft.rfftfreq(frames, 1 / rate) > top_hz] = 0
    return scale * np.fft.irfft(spectrum, frames, axis=0)


def faded(x, rate, seconds=0.05):
    """Raised-cosine fades at both ends, so a converter meets no step at the file's edges."""
    n = int(seconds * rate)
    ramp = 0.5 - 0.5 * np.cos(np.pi * np.arange(n) / n)
    x = x.copy()
    x[:n] *= ramp[:, None]
    x[-n:] *= ramp[::-1, None]
    return x


def ffmpeg_loudness(path, dual_mono):
    """Integrated loudness (LUFS) and true peak (dBTP) by ffmpeg's ebur128 filter."""
    options = "ebur128=peak=true" + (":dualmono=true" if dual_mono else "")
    out = subprocess.run(["ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", str(path), "-filter_complex", "[0:a:0]" + options,
                          "-f", "null", "-"], capture_output=True, text=True, check=True).stderr
    summary = out[out.rindex("Summary:"):]
    integrated = float(re.search(r"I:\s+(-?[\d.]+) LUFS", summary).group(1))
    peak = float(re.search(r"Peak:\s+(-?[\d.]+|-inf) dBFS", summary).group(1))
    return integrated, peak


_speech = None


def reference_speech():
    """The reference speech the presets are tuned on (48 kHz stereo), made once per run."""
    global _speech
    if _speech is None:
        _speech = make_material.speech()[0].astype(np.float32)
    return _speech


def resample(x, rate, new_rate):
    return np.stack([make_material.resampled(x[:, c], rate, new_rate) for c in range(x.shape[1])], axis=1)


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="quillon-level-test-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def wav(self, name, samples, rate):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        wavio.write_float(path, samples, rate)
        return path


class BitForBit(Folder):
    """At 48 kHz the levelled audio (no loudness gain: --target none, the voices left as they are:
    --no-even-voices) is quillon-render's, sample for sample, as 32-bit float WAV, for several
    files through one job's plug-in instance; a 24-bit input is read to the same samples by both
    (each writes float: --bits 32)."""

    def test_same_samples_as_the_renderer(self):
        speech = reference_speech()
        inputs = {
            "speech.wav": speech,
            "mono.wav": speech[: 5 * 48000, :1] * 2.0,
            "loud-tone.wav": tone(220.0, -3.0, 2.0, 48000, 2) + tone(3000.0, -12.0, 2.0, 48000, 2),
        }
        for name, samples in inputs.items():
            self.wav(f"in/{name}", samples, 48000)
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(self.dir / "in/speech.wav"), "-c:a", "pcm_s24le",
                        str(self.dir / "in/speech-24-bit.wav")], check=True)
        inputs["speech-24-bit.wav"] = None
        settings = [[], ["--preset", "Vocal Leveller", "--set", "peakReduction=65", "--set", "emphasis=30"]]
        for extra in settings:
            with self.subTest(settings=extra):
                out = self.dir / "out"
                level(self.dir / "in", "--out", out, "--target", "none", "--no-even-voices", "--jobs", "1", "--force",
                      "--bits", "32", *extra)
                for name in inputs:
                    rendered = self.dir / f"rendered-{name}"
                    preset = [] if extra else ["--preset", "Spoken Word"]
                    subprocess.run([RENDER, "--no-progress", "--bits", "32", *preset, *extra, self.dir / "in" / name,
                                    rendered], check=True, capture_output=True)
                    ours, rate = wavio.read(out / name)
                    theirs, _ = wavio.read(rendered)
                    self.assertEqual(rate, 48000)
                    self.assertEqual(ours.shape, theirs.shape, name)
                    self.assertTrue(np.array_equal(ours.view(np.uint32), theirs.view(np.uint32)),
                                    f"{name}: {np.count_nonzero(ours != theirs)} samples differ")


class Loudness(Folder):
    """Each output, read by ffmpeg's meter, sits within 0.1 LU of the target, and its true peak at
    or below the ceiling plus 0.1 dB. A mono file is read as dual mono, as documented."""

    def test_outputs_meet_target_and_ceiling(self):
        speech = reference_speech()
        rng = np.random.default_rng(7)
        # Quiet speech with short, loud bursts (5 ms of 2 kHz at -1 dBFS, as a clap might be): the
        # ceiling, not the target, sets the gain.
        claps = resample(speech, 48000, 44100) * db(-20.0)
        burst = 0.9 * np.hanning(220) * np.sin(2 * np.pi * 2000.0 * np.arange(220) / 44100)
        for start in range(22050, len(claps) - 220, 44100):
            claps[start:start + 220] += burst[:, None]
        cases = [
            # name, samples, rate, target, ceiling, format args, bound
            ("speech.wav", speech, 48000, -16.0, -1.0, [], "target"),
            ("speech-r128.wav", speech, 48000, -23.0, -1.0, ["--format", "flac"], "target"),
            ("speech-mono-22k.wav", resample(speech[:, :1], 48000, 22050), 22050, -16.0, -1.0, [], "target"),
            ("noise-44k.wav", faded(0.05 * rng.standard_normal((6 * 44100, 2)), 44100), 44100, -24.0, -2.0, [],
             "target"),
            ("claps.wav", claps, 44100, -16.0, -1.0, [], "ceiling"),
        ]
        for name, samples, rate, target, ceiling, extra, bound in cases:
            with self.subTest(name):
                self.wav(f"in/{name}", samples, rate)
                out = self.dir / "out"
                files = report(self.dir, self.dir / "in" / name, "--out", out, "--target", target, "--ceiling",
                               ceiling, *extra)
                entry = files[name]
                self.assertEqual(entry["set_by"], bound)
                path = Path(entry["output"])
                integrated, peak = ffmpeg_loudness(path, dual_mono=samples.shape[1] == 1)
                self.assertLessEqual(peak, ceiling + 0.1)
                if bound == "target":
                    self.assertAlmostEqual(integrated, target, delta=0.1)
                else:
                    self.assertLess(integrated, target - 0.1)
                    self.assertAlmostEqual(peak, ceiling, delta=0.2)
                # The report's own reading of the output agrees with ffmpeg's.
                self.assertAlmostEqual(entry["out"]["integrated_lufs"], integrated, delta=0.1)

    def test_silence_gets_no_gain(self):
        self.wav("in/silence.wav", np.zeros((48000, 2)), 48000)
        files = report(self.dir, self.dir / "in", "--out", self.dir / "out")
        self.assertEqual(files["silence.wav"]["set_by"], "silent")
        self.assertEqual(files["silence.wav"]["gain_db"], 0.0)
        self.assertIn("silent", level(self.dir / "in", "--out", self.dir / "out", "--force").stdout)


class Meter(Folder):
    """The meter's wiring, on the input column of the report: a stereo 1 kHz sine at -23 dBFS on
    each channel reads -23.0 LUFS; a mono one counts as dual mono and reads the same; on one
    channel of a stereo file (the other silent) it reads 3 dB less."""

    def test_sine_readings(self):
        one_side = tone(1000.0, -23.0, 10.0, 48000, 2)
        one_side[:, 1] = 0.0
        cases = [
            ("stereo.wav", tone(1000.0, -23.0, 10.0, 48000, 2), -23.0),
            ("mono.wav", tone(1000.0, -23.0, 10.0, 48000, 1), -23.0),
            ("left-only.wav", one_side, -26.0),
            ("stereo-44k.wav", tone(1000.0, -23.0, 10.0, 44100, 2), -23.0),
        ]
        for name, samples, _ in cases:
            self.wav(f"in/{name}", samples, 44100 if "44k" in name else 48000)
        files = report(self.dir, self.dir / "in", "--out", self.dir / "out", "--target", "none")
        for name, _, expected in cases:
            with self.subTest(name):
                self.assertAlmostEqual(files[name]["in"]["integrated_lufs"], expected, delta=0.1)
                self.assertAlmostEqual(files[name]["in"]["true_peak_dbtp"], -23.0, delta=0.2)


class Rates(Folder):
    """Files at 44.1 and 96 kHz come back at their own rate, as long as the input and lined up with
    it. With Power off the round trip through both converters (and the plug-in's delayed dry
    path) differs from the input by less than -80 dB, and a sweep shows nothing else above -100 dB."""

    def round_trip(self, name, samples, rate, *extra):
        self.wav(f"in/{name}", samples, rate)
        level(self.dir / "in" / name, "--out", self.dir / "out", "--target", "none", "--set", "power=Off", *extra)
        return wavio.read(self.dir / "out" / name)

    def test_round_trip_below_18k(self):
        rng = np.random.default_rng(3)
        for rate in (44100, 96000):
            with self.subTest(rate=rate):
                # Noise band-limited to 18 kHz, plus tones across the band.
                x = band_limited_noise(rng, 3 * rate, rate, 18000, 0.1)
                x += tone(100.0, -20.0, 3.0, rate, 2) + tone(17000.0, -20.0, 3.0, rate, 2)
                x = faded(x, rate)
                y, out_rate = self.round_trip(f"mix-{rate}.wav", x, rate)
                self.assertEqual(out_rate, rate)
                self.assertEqual(y.shape, x.shape)
                error_db = 10 * np.log10(np.sum((y - x) ** 2) / np.sum(x ** 2))
                print(f"\n  {rate} Hz round trip with Power off: difference {error_db:.1f} dB", file=sys.stderr)
                self.assertLess(error_db, -80.0)
                # One sample early or late would leave a difference far above that.
                shifted = 10 * np.log10(np.sum((y[1:] - x[:-1]) ** 2) / np.sum(x ** 2))
                self.assertGreater(shifted, -40.0)

    def test_sweep_has_no_image_or_alias(self):
        for rate, top in ((44100, 21000.0), (96000, 45000.0)):
            with self.subTest(rate=rate):
                seconds = 4.0
                t = np.arange(int(seconds * rate)) / rate
                # A linear sweep from 20 Hz, up past 48 kHz's Nyquist frequency where the input has room.
                freq = 20.0 + (top - 20.0) * t / seconds
                phase = 2 * np.pi * np.cumsum(freq) / rate
                x = faded(np.repeat((0.5 * np.sin(phase))[:, None], 2, axis=1), rate)
                y, _ = self.round_trip(f"sweep-{rate}.wav", x, rate)
                frame = 4096
                window = np.kaiser(frame, 20.0)
                bins = np.fft.rfftfreq(frame, 1 / rate)
                worst = -np.inf
                for start in range(rate // 10, len(x) - frame - rate // 10, frame // 2):
                    spectrum = np.abs(np.fft.rfft(y[start:start + frame, 0] * window)) / (np.sum(window) / 2)
                    f0 = freq[start + frame // 2]
                    # Away from the sweep's own frequency (its movement over the frame and the window's lobe).
                    span = (top / seconds) * frame / rate / 2 + 8 * rate / frame
                    away = np.abs(bins - f0) > span
                    worst = max(worst, 20 * np.log10(np.max(spectrum[away]) / 0.5 + 1e-30))
                print(f"\n  {rate} Hz sweep: largest component off the sweep {worst:.1f} dB", file=sys.stderr)
                self.assertLess(worst, -100.0)

    def test_evening_converts_as_the_pass_does(self):
        """With voices evened, a file not at 48 kHz reaches 48 kHz in the analysis, which measures
        its input, and the levelling converts it no more. On a file with no voice in it, where
        evening moves no gain, the output and the input's readings are those of a run without
        it, byte for byte and figure for figure."""
        rng = np.random.default_rng(5)
        for rate in (44100, 96000):
            with self.subTest(rate=rate):
                x = faded(band_limited_noise(rng, 7 * rate, rate, 15000, 0.05), rate)
                self.wav(f"in-{rate}/noise.wav", x, rate)
                runs = {}
                for name, options in (("even", ()), ("plain", ("--no-even-voices",))):
                    out = self.dir / f"out-{rate}-{name}"
                    files = report(self.dir, self.dir / f"in-{rate}" / "noise.wav", "--out", out, *options)
                    runs[name] = (files["noise.wav"], (out / "noise.wav").read_bytes())
                self.assertEqual(runs["even"][0]["voices"]["largest_raise_db"], 0.0)
                self.assertEqual(runs["even"][0]["in"], runs["plain"][0]["in"])
                self.assertEqual(runs["even"][1], runs["plain"][1])

    def test_other_output_rate(self):
        x = faded(tone(1000.0, -20.0, 2.0, 44100, 2), 44100)
        self.wav("in/a.wav", x, 44100)
        level(self.dir / "in", "--out", self.dir / "out", "--target", "none", "--set", "power=Off", "--rate", "48000")
        y, rate = wavio.read(self.dir / "out" / "a.wav")
        self.assertEqual(rate, 48000)
        self.assertEqual(len(y), 96000)
        expected = faded(tone(1000.0, -20.0, 2.0, 48000, 2), 48000)
        self.assertLess(10 * np.log10(np.sum((y - expected) ** 2) / np.sum(expected ** 2)), -80.0)


class SameBytes(Folder):
    """The same bytes from --jobs 1 and --jobs 2, and from a run stopped by Ctrl-C and resumed."""

    def make_inputs(self):
        speech = reference_speech()
        self.wav("in/a/one.wav", speech, 48000)
        self.wav("in/a/two.wav", resample(speech[: 6 * 48000], 48000, 44100), 44100)
        self.wav("in/b/three.wav", speech[::-1, :1].copy(), 48000)
        self.wav("in/four.wav", speech * 0.3, 48000)

    def outputs(self, folder):
        return {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}

    def test_jobs_and_resume(self):
        self.make_inputs()
        args = [self.dir / "in", "--format", "flac"]
        level(*args, "--out", self.dir / "one", "--jobs", "1")
        level(*args, "--out", self.dir / "two", "--jobs", "2")
        reference = self.outputs(self.dir / "one")
        self.assertEqual(len(reference), 4)
        self.assertEqual(self.outputs(self.dir / "two"), reference)

        out = self.dir / "stopped"
        # Ctrl-C as the second file starts, the first one published.
        gate = spill_gate.Gate(self.dir, passed=1)
        process = subprocess.Popen([LEVEL, "--no-progress", *map(str, args), "--out", str(out), "--jobs", "1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env={**os.environ, **gate.env()})
        gate.wait_until_held(process)
        process.send_signal(signal.SIGINT)
        gate.open()
        _, stderr = process.communicate()
        self.assertEqual(process.returncode, 130, stderr)
        left = self.outputs(out)
        self.assertEqual(len(left), 1)
        self.assertFalse([p for p in left if p.name.startswith(".")], "a temporary file was left behind")
        for name, data in left.items():
            self.assertEqual(data, reference[name])
        resumed = level(*args, "--out", out, "--jobs", "1")
        self.assertEqual(resumed.stdout.count("skipped: its output is already there"), len(left))
        self.assertEqual(self.outputs(out), reference)


def probe(path):
    """ffprobe's reading of a file: its streams, tags (the file's and its streams') and chapters."""
    out = subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format",
                          "-show_chapters", str(path)], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def tags_of(info):
    tags = {k.lower(): v for k, v in info["format"].get("tags", {}).items()}
    for stream in info["streams"]:
        tags.update({k.lower(): v for k, v in stream.get("tags", {}).items()})
    return tags


def video_frames(path):
    """The video stream's packets as ffmpeg's framemd5 lists them, stream-copied."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:v:0", "-c", "copy", "-f", "framemd5",
                          "-"], capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if not line.startswith("#")]


TAGS = {"title": "Episode 12: Levels", "artist": "The Host", "album": "The Show", "genre": "Podcast",
        "comment": "kept through levelling", "date": "2026"}


class Media(Folder):
    """One table of containers, codecs and tags, made with ffmpeg from the reference speech. For
    each row the delivered file, read by ffmpeg's meter, agrees with the report within 0.1 LU and
    peaks at or below the ceiling plus 0.1 dB; ffprobe reads back the tags, cover art and chapters
    that the output's format holds; and a video comes back with its stream's packets exactly as
    ffmpeg's own stream copy (-c copy) gives them."""

    def make(self, name, *args, tags=True, cover=False, chapters=False, video=None):
        inputs = ["-i", self.dir / "speech.wav"]
        maps = ["-map", "0:a"]
        if video:
            inputs += ["-f", "lavfi", "-i", "testsrc=s=160x120:r=25"]
            maps = ["-map", "1:v", "-map", "0:a", "-c:v", *video]
        if cover:
            inputs += ["-i", self.dir / "cover.jpg"]
            maps += ["-map", f"{inputs.count('-i') - 1}:v", "-c:v:0", "copy", "-disposition:v:0", "attached_pic"]
        if tags or chapters:
            inputs += ["-i", self.dir / "meta.txt"]
            index = inputs.count("-i") - 1
            maps += ["-map_metadata", str(index) if tags else "-1", "-map_chapters", str(index) if chapters else "-1"]
        ffmpeg(*inputs, *maps, "-t", "6", *args, self.dir / "in" / name)

    def test_containers_codecs_and_tags(self):
        wavio.write_float(self.dir / "speech.wav", reference_speech()[: 6 * 48000], 48000)
        ffmpeg("-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", self.dir / "cover.jpg")
        (self.dir / "meta.txt").write_text(";FFMETADATA1\n" + "".join(f"{k}={v}\n" for k, v in TAGS.items())
                                           + "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\ntitle=Intro\n"
                                           + "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=6000\ntitle=Talk\n")
        (self.dir / "in").mkdir()
        x264 = ["libx264", "-preset", "ultrafast"]
        rows = [
            # input, how ffmpeg makes it, quillon-level's options, output, what it keeps
            ("tagged.flac", ["-c:a", "flac"], dict(cover=True), [], "tagged.flac", "tags cover"),
            ("id3.mp3", ["-ar", "44100", "-c:a", "libmp3lame", "-b:a", "128k"], dict(cover=True, chapters=True), [],
             "id3.flac", "tags cover chapters"),
            ("call.m4a", ["-ar", "44100", "-c:a", "aac", "-b:a", "96k"], dict(cover=True, chapters=True),
             ["--format", "same"], "call.m4a", "tags cover chapters"),
            ("phone.m4a", ["-ar", "32000", "-ac", "1", "-c:a", "aac"], {}, [], "phone.flac", "tags"),
            ("lossless.m4a", ["-c:a", "alac"], dict(chapters=True), [], "lossless.flac", "tags chapters"),
            ("talk.ogg", ["-c:a", "libvorbis"], {}, ["--format", "opus"], "talk.opus", "tags"),
            ("book.m4b", ["-c:a", "aac"], dict(chapters=True), ["--format", "opus"], "book.opus", "tags chapters"),
            ("talk.wav", ["-c:a", "pcm_s16le"], {}, ["--format", "mp3"], "talk.mp3", "tags"),
            ("talk.wma", ["-c:a", "wmav2"], {}, ["--format", "aac"], "talk.m4a", "tags"),
            ("episode.mp4", ["-c:a", "aac", "-ar", "44100"], dict(chapters=True, video=x264), [], "episode.mp4",
             "tags chapters video"),
            ("episode.webm", ["-c:a", "libopus"], dict(chapters=True, video=["libvpx", "-deadline", "realtime"]), [],
             "episode.webm", "tags chapters video"),
            ("episode.mkv", ["-c:a", "flac"], dict(video=x264), ["--audio-only"], "episode.flac", "tags"),
        ]
        for name, made, kept, _, _, _ in rows:
            self.make(name, *made, **kept)
        # One run for each set of options.
        files = {}
        for options in sorted({tuple(row[3]) for row in rows}):
            names = [row[0] for row in rows if tuple(row[3]) == options]
            files.update(report(self.dir, *[self.dir / "in" / n for n in names], "--out", self.dir / "out",
                                *options))
        for name, _, _, _, output, keeps in rows:
            with self.subTest(name):
                entry = files[name]
                self.assertEqual(entry["status"], "done", entry.get("reason"))
                path = Path(entry["output"])
                self.assertEqual(path.name, output)
                info = probe(path)
                mono = any(s.get("channels") == 1 for s in info["streams"])
                integrated, peak = ffmpeg_loudness(path, dual_mono=mono)
                self.assertAlmostEqual(entry["out"]["integrated_lufs"], integrated, delta=0.1)
                self.assertLessEqual(peak, -1.0 + 0.1)
                tags = tags_of(info)
                for key in ("title", "artist", "album") if "tags" in keeps else ():
                    self.assertEqual(tags.get(key), TAGS[key], f"{key} in {tags}")
                self.assertEqual(any(s["disposition"].get("attached_pic") for s in info["streams"]), "cover" in keeps)
                self.assertEqual([c["tags"]["title"] for c in info["chapters"]],
                                 ["Intro", "Talk"] if "chapters" in keeps else [])
                if "video" in keeps:
                    remuxed = self.dir / f"remuxed-{name}"
                    ffmpeg("-i", self.dir / "in" / name, "-map", "0", "-c", "copy", remuxed)
                    self.assertEqual(video_frames(path), video_frames(remuxed))

    def test_lossy_peak_over_the_ceiling_is_encoded_again(self):
        # A loud square wave: AAC's encoding rings 2.5 dB above the audio that went into it, far
        # over the ceiling; the file is encoded again with its peaks held lower, and says so.
        ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.9*sgn(sin(2*PI*220*t)):s=48000:d=4", "-ac", "2",
               self.dir / "square.wav")
        entry = report(self.dir, self.dir / "square.wav", "--out", self.dir / "out", "--format", "aac", "--target",
                       "-3", "--set", "power=Off")["square.wav"]
        self.assertRegex(entry.get("note", ""), r"encoded (twice|3 times): the first AAC 128 kbps read -?[\d.]+ LUFS "
                                                r"and peaked at -?[\d.]+ dBTP")
        self.assertGreater(entry["limiter_reduction_db"]["max"], 0.0)
        integrated, peak = ffmpeg_loudness(entry["output"], dual_mono=False)
        self.assertLessEqual(peak, -1.0 + 0.1)
        self.assertAlmostEqual(entry["out"]["true_peak_dbtp"], peak, delta=0.2)
        self.assertAlmostEqual(entry["out"]["integrated_lufs"], integrated, delta=0.1)
        # Either it reads the target as delivered, or a note says why not: what the encoder moves,
        # or the limiting's cap, named with the target asked for.
        if abs(integrated + 3.0) > 0.2:
            self.assertRegex(entry["note"], r"the encoder still moves it|the target of -3 was not met")

    def test_strip_metadata_and_streams(self):
        wavio.write_float(self.dir / "speech.wav", reference_speech()[: 3 * 48000], 48000)
        (self.dir / "meta.txt").write_text(";FFMETADATA1\ntitle=Gone\n")
        (self.dir / "in").mkdir()
        # Two audio streams: the second, quieter by 20 dB, is the one --stream 2 names.
        ffmpeg("-i", self.dir / "speech.wav", "-i", self.dir / "meta.txt", "-filter_complex",
               "[0:a]asplit[a][b];[b]volume=-20dB[q]", "-map", "[a]", "-map", "[q]", "-map_metadata", "1",
               "-c:a", "flac", self.dir / "in/two.mkv")
        first = report(self.dir, self.dir / "in/two.mkv", "--out", self.dir / "first", "--strip-metadata",
                       "--target", "none")["two.mkv"]
        second = report(self.dir, self.dir / "in/two.mkv", "--out", self.dir / "second", "--stream", "1",
                        "--target", "none")["two.mkv"]
        self.assertAlmostEqual(first["in"]["integrated_lufs"] - second["in"]["integrated_lufs"], 20.0, delta=0.1)
        self.assertNotIn("title", tags_of(probe(first["output"])))
        self.assertEqual(tags_of(probe(second["output"])).get("title"), "Gone")
        wrong = level(self.dir / "in/two.mkv", "--out", self.dir / "third", "--stream", "5", check=False)
        self.assertIn("it has no stream 5", wrong.stderr)
        # Six channels are refused unless mixed down.
        ffmpeg("-i", self.dir / "speech.wav", "-ac", "6", "-c:a", "flac", self.dir / "in/surround.flac")
        refused = level(self.dir / "in/surround.flac", "--out", self.dir / "fourth", check=False)
        self.assertIn("6 channels: only mono and stereo files are levelled (--downmix", refused.stderr)
        mixed = report(self.dir, self.dir / "in/surround.flac", "--out", self.dir / "fifth", "--downmix")
        self.assertEqual(probe(mixed["surround.flac"]["output"])["streams"][0]["channels"], 2)


def audio_packets(path):
    """The first audio stream's packets as ffprobe lists them: (position, size) each."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pos,size",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True).stdout
    return [(int(p["pos"]), int(p["size"])) for p in json.loads(out)["packets"]]


def audio_end(path):
    """Where the first audio stream's last packet ends, in seconds, by ffprobe."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "packet=pts_time,duration_time", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True).stdout
    return max(float(p["pts_time"]) + float(p["duration_time"]) for p in json.loads(out)["packets"])


def decoded(path):
    """A file's audio as ffmpeg decodes it: float frames, one column per channel."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", "0:a:0", "-f", "f32le", "-"],
                         capture_output=True, check=True).stdout
    channels = [s for s in probe(path)["streams"] if s["codec_type"] == "audio"][0]["channels"]
    return np.frombuffer(raw, np.float32).reshape(-1, channels)


def rms_db(x):
    return 20 * np.log10(np.sqrt(np.mean(np.square(x, dtype=np.float64))) + 1e-12)


class BadFiles(Folder):
    """Each bad file is refused with its reason on one line naming it; the rest of the run
    completes, the exit status says a file failed, and nothing partial is left behind. A file with
    a few damaged packets or a gap in its timestamps is levelled, and its row says what was
    concealed; one that is mostly damage fails. FFmpeg's own log stays quiet."""

    def damaged_packets(self, source, name, which):
        """A copy of `source` with the audio packets `which` picks (by number) overwritten with
        zeros, which FFmpeg's AAC decoder refuses."""
        data = bytearray(source.read_bytes())
        for number, (position, size) in enumerate(audio_packets(source)):
            if which(number):
                data[position:position + size] = bytes(size)
        (self.dir / "in" / name).write_bytes(data)

    def test_table_of_bad_files(self):
        good = tone(440.0, -20.0, 1.0, 48000, 2)
        self.wav("in/good.wav", good, 48000)
        (self.dir / "in/empty.wav").write_bytes(b"")
        whole = self.wav("in/truncated.wav", good, 48000).read_bytes()
        (self.dir / "in/truncated.wav").write_bytes(whole[: len(whole) // 3])
        (self.dir / "in/corrupt.flac").write_bytes(b"fLaC" + bytes(range(256)) * 40)
        self.wav("in/six-channels.wav", np.zeros((4800, 6)), 48000)
        (self.dir / "in/notes.txt").write_text("not audio\n")
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(self.dir / "in/good.wav"), "-c:a", "flac",
                        str(self.dir / "cut.flac")], check=True)
        flac = (self.dir / "cut.flac").read_bytes()
        (self.dir / "in/cut-short.flac").write_bytes(flac[: len(flac) // 2])
        # A video without sound, an M4A cut short (its index at the front, its audio half gone) and a
        # video whose index at the end is overwritten.
        ffmpeg("-f", "lavfi", "-i", "testsrc=s=160x120:r=25", "-t", "2", "-c:v", "libx264", "-preset", "ultrafast",
               self.dir / "in/no-audio.mp4")
        ffmpeg("-i", self.dir / "in/good.wav", "-c:a", "aac", "-movflags", "+faststart", self.dir / "whole.m4a")
        m4a = (self.dir / "whole.m4a").read_bytes()
        (self.dir / "in/truncated.m4a").write_bytes(m4a[: len(m4a) * 6 // 10])
        ffmpeg("-i", self.dir / "in/good.wav", "-f", "lavfi", "-i", "testsrc=s=160x120:r=25", "-map", "1:v", "-map",
               "0:a", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", self.dir / "whole.mp4")
        mp4 = bytearray((self.dir / "whole.mp4").read_bytes())
        index = mp4.rfind(b"moov")
        mp4[index - 4:index + 400] = bytes(404)
        (self.dir / "in/corrupt-video.mp4").write_bytes(mp4)
        # A playlist, named as audio, that names another file to read: a stranger's file must not
        # make the tools read files of ours.
        ffmpeg("-i", self.dir / "in/good.wav", "-c:a", "libmp3lame", self.dir / "private.mp3")
        (self.dir / "in/playlist.m4a").write_text("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                                  f"#EXTINF:1.0,\n{self.dir / 'private.mp3'}\n#EXT-X-ENDLIST\n")
        # Its output folder cannot be made: a plain file already stands where out/blocked goes.
        self.wav("in/blocked/inside.wav", good, 48000)
        (self.dir / "out").mkdir()
        (self.dir / "out/blocked").write_text("in the way\n")

        # A phone recording of speech in AAC with one damaged packet, at 4.6 s, and one with every
        # fourth damaged.
        self.wav("speech.wav", reference_speech(), 48000)
        ffmpeg("-i", self.dir / "speech.wav", "-ac", "1", "-ar", "44100", "-c:a", "aac", "-movflags", "+faststart",
               self.dir / "phone.m4a")
        self.damaged_packets(self.dir / "phone.m4a", "one-bad-packet.m4a", lambda n: n == 200)
        self.damaged_packets(self.dir / "phone.m4a", "mostly-damaged.m4a", lambda n: n % 4 == 3)
        packets = len(audio_packets(self.dir / "phone.m4a"))
        # A video whose audio has 0.3 s missing at 4 s: the new audio keeps its place beside the
        # video, to its end.
        ffmpeg("-i", self.dir / "speech.wav", "-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=12", "-map", "1:v",
               "-map", "0:a", "-af", "asetpts='if(gte(T,4),PTS+0.3*SR,PTS)'", "-c:v", "libx264", "-preset", "ultrafast",
               "-c:a", "aac", self.dir / "in/gap.mp4")
        # PCM in Matroska, 1.0005 s long: the container's length is in milliseconds.
        ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=48000:d=1.0005", "-c:a", "pcm_s16le", self.dir / "in/pcm.mkv")
        # A recording in FLV, named .mp4, whose caption stream starts at 7 s: the container adds it
        # while it is read, after the streams were counted.
        (self.dir / "late.srt").write_text("1\n00:00:07,000 --> 00:00:08,000\nLate words\n")
        ffmpeg("-i", self.dir / "speech.wav", "-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=9", "-i",
               self.dir / "late.srt", "-map", "1:v", "-map", "0:a", "-map", "2:s", "-t", "9", "-c:v", "libx264",
               "-preset", "ultrafast", "-c:a", "aac", "-c:s", "text", "-flvflags", "no_metadata", "-f", "flv",
               self.dir / "in/late-captions.mp4")
        # AC-3 whose layout turns from 5.0 to 4.1 (five channels each) at 3 s, mixed down: the
        # second part's tone is in its LFE channel, which the mix leaves out.
        for layout, tone_in in (("5.0", "0.3*sin(2*PI*440*t)|0|0|0|0"), ("4.1", "0|0|0|0.3*sin(2*PI*60*t)|0")):
            ffmpeg("-f", "lavfi", "-i", f"aevalsrc={tone_in}:c={layout}:s=48000:d=3", "-c:a", "ac3",
                   self.dir / f"{layout}.ac3")
        (self.dir / "mixed").mkdir()
        (self.dir / "mixed/layout-change.ac3").write_bytes((self.dir / "5.0.ac3").read_bytes()
                                                          + (self.dir / "4.1.ac3").read_bytes())

        def pcm_whole(entry):
            self.assertEqual(len(decoded(entry["output"])), 48024)

        def gap_filled(entry):
            self.assertEqual(entry.get("note"), "a gap of 0.3 s filled with silence at 0:04.0")
            self.assertAlmostEqual(audio_end(entry["output"]), audio_end(self.dir / "in/gap.mp4"), delta=0.03)

        def one_concealed(entry):
            self.assertRegex(entry.get("note", ""), r"^1 damaged packet concealed at 0:04\.[56]$")

        def video_kept(entry):
            def pictures(path):  # each packet's size and hash, whatever its container's clock
                return [line.split(",")[-2:] for line in video_frames(path)]
            self.assertEqual(pictures(entry["output"]), pictures(self.dir / "in/late-captions.mp4"))

        def lfe_left_out(entry):
            x = decoded(entry["output"])
            self.assertGreater(rms_db(x[48000:2 * 48000]), -30.0)
            self.assertLess(rms_db(x[4 * 48000:5 * 48000]), -90.0)

        cases = [
            # file, the reason it fails with, or what shows it levelled as it should
            ("blocked/inside.wav", "cannot make the folder"),
            ("empty.wav", "empty file"),
            ("truncated.wav", "cut short"),
            ("corrupt.flac", "not a readable audio file"),
            ("six-channels.wav", "6 channels"),
            ("cut-short.flac", "cut short"),
            ("no-audio.mp4", "no audio stream in it"),
            ("truncated.m4a", "cut short"),
            ("corrupt-video.mp4", "not a readable audio file"),
            ("playlist.m4a", "it names other files to read, as hls does; they are not read"),
            ("mostly-damaged.m4a", f"mostly damaged: {packets // 4} of its {packets} audio packets could not be decoded"),
            ("one-bad-packet.m4a", one_concealed),
            ("gap.mp4", gap_filled),
            ("pcm.mkv", pcm_whole),
            ("late-captions.mp4", video_kept),
            ("layout-change.ac3", lfe_left_out),
        ]
        if os.geteuid() != 0:  # root reads any file
            self.wav("in/locked.wav", good, 48000).chmod(0)
            cases.append(("locked.wav", "cannot read"))
        result = level(self.dir / "in", "--out", self.dir / "out", "--report", self.dir / "report.json", check=False)
        mixed = level(self.dir / "mixed", "--out", self.dir / "out", "--downmix", "--target", "none", "--set",
                      "power=Off", "--report", self.dir / "mixed.json")
        self.assertEqual(result.returncode, 1, result.stderr)
        files = {f["file"]: f for name in ("report.json", "mixed.json")
                 for f in json.loads((self.dir / name).read_text())["files"]}
        lines = result.stderr.splitlines() + mixed.stderr.splitlines()
        self.assertEqual([x for x in lines if not x.startswith("quillon-level: ")], [], "FFmpeg's log")
        for name, expected in cases:
            with self.subTest(name):
                line = [x for x in lines if name in x]
                if callable(expected):
                    self.assertEqual(files[name]["status"], "done", files[name].get("reason"))
                    self.assertEqual(line, [])
                    expected(files[name])
                    continue
                self.assertEqual(len(line), 1, result.stderr)
                self.assertIn(expected, line[0])
                self.assertFalse((self.dir / "out" / name).exists())
        self.assertIn("skipped notes.txt: not an audio file", result.stdout)
        self.assertEqual(sorted(p.name for p in (self.dir / "out").iterdir()),
                         ["blocked", "gap.mp4", "good.wav", "late-captions.mp4", "layout-change.flac",
                          "one-bad-packet.flac", "pcm.mkv"])
        self.assertEqual((self.dir / "out/blocked").read_text(), "in the way\n")

    def test_damaged_copies(self):
        """Speech in the containers podcasters have, each cut short, with header bytes flipped,
        with bytes flipped anywhere, with a run of bytes overwritten, and with a header's rate or
        length made absurd: none crashes the run, hangs or leaves a file behind (nor, in the
        sanitizer build, makes a sanitizer report), and each one levels or fails with a reason
        whose times make sense."""
        self.wav("speech.wav", reference_speech()[: 4 * 48000], 48000)
        video = ["-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=4", "-map", "1:v", "-map", "0:a"]
        x264 = ["-c:v", "libx264", "-preset", "ultrafast"]
        ffmpeg("-f", "lavfi", "-i", "color=c=red:s=64x64", "-frames:v", "1", self.dir / "cover.png")
        sources = {
            "m4a": ["-c:a", "aac", "-movflags", "+faststart"],
            "mp4": [*video, *x264, "-c:a", "aac"],
            "mkv": [*video, *x264, "-c:a", "aac"],
            "webm": [*video, "-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libopus"],
            "mp3": ["-i", self.dir / "cover.png", "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-disposition:v",
                    "attached_pic", "-c:a", "libmp3lame"],
            "opus": ["-c:a", "libopus"],
            "flac": ["-c:a", "flac"],
            "wav": [],
        }
        for kind, made in sources.items():
            (self.dir / "in" / kind).mkdir(parents=True)
            ffmpeg("-i", self.dir / "speech.wav", *made, self.dir / f"whole.{kind}")
            whole = (self.dir / f"whole.{kind}").read_bytes()
            middle = len(whole) * 2 // 5
            damaged = {
                "cut": whole[: len(whole) // 3],
                "header": whole[:8] + bytes(b ^ 0x5A for b in whole[8:72]) + whole[72:],
                "flipped": bytes(b ^ 0xFF if i > 200 and i % 97 == 0 else b for i, b in enumerate(whole)),
                "overwritten": whole[:middle] + bytes(range(256)) * 8 + whole[middle + 2048:],
                "absurd": whole[:24] + b"\x00\x00\x00\x80" + whole[28:40] + b"\xff\xff\xff\x7f" + whole[44:],
            }
            for damage, data in damaged.items():
                (self.dir / "in" / kind / f"{damage}.{kind}").write_bytes(data)
        result = subprocess.run([LEVEL, "--no-progress", self.dir / "in", "--out", self.dir / "out", "--report",
                                 self.dir / "report.json"], capture_output=True, text=True, timeout=600)
        for report in ("runtime error:", "AddressSanitizer", "LeakSanitizer"):
            self.assertNotIn(report, result.stderr)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        # The whole run's length is the files' lengths, each of them credible.
        self.assertRegex(result.stdout, r"(?m)^Files +40 \(\d+:\d\d of audio\)", "an hour or more")
        files = json.loads((self.dir / "report.json").read_text())["files"]
        self.assertEqual(len(files), 40)
        for f in files:
            with self.subTest(f["file"]):
                self.assertIn(f["status"], ("done", "failed"))
                name = Path(f["file"])
                outputs = list((self.dir / "out" / name.parent).glob(name.stem + ".*"))
                if f["status"] == "failed":
                    self.assertNotRegex(f["reason"], r"-\d+:|\d{5,}:", "a length nobody checked")
                    self.assertEqual([x for x in result.stderr.splitlines() if f["file"] in x],
                                     [f"quillon-level: {f['file']}: {f['reason']}"])
                    self.assertEqual(outputs, [])
                else:
                    self.assertLess(f["seconds"], 10.0)
                    self.assertEqual(outputs, [Path(f["output"])])
        left = [p.name for p in (self.dir / "out").rglob("*") if p.name.startswith(".")]
        self.assertEqual(left, [])

    def test_output_inside_input_is_refused(self):
        self.wav("in/good.wav", tone(440.0, -20.0, 1.0, 48000, 2), 48000)
        result = level(self.dir / "in", "--out", self.dir / "in" / "levelled", check=False)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1)
        self.assertIn("lies inside the input folder", result.stderr)
        self.assertFalse((self.dir / "in" / "levelled").exists())

    def test_full_disk(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        disk = self.dir / "small"
        disk.mkdir()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(disk)]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            self.wav("in/long.wav", tone(440.0, -20.0, 4.0, 48000, 2), 48000)
            self.wav("in/short.wav", tone(440.0, -20.0, 0.05, 48000, 1), 48000)
            # One job: the long file (taken first) fails and removes its temporary file before
            # the short one starts, so the short one always finds room.
            result = level(self.dir / "in", "--out", disk, "--jobs", "1", check=False)
            self.assertEqual(result.returncode, 1)
            self.assertRegex(result.stderr, r"long\.wav: .*No space left on device")
            self.assertEqual([p.name for p in disk.iterdir()], ["short.wav"])
        finally:
            subprocess.run(["umount", str(disk)])


class CommandLine(Folder):
    """The command line's rules, as every tool's: a mistake exits 2 with one line naming it and
    pointing at --help, before any file is touched; work that cannot be done exits 1."""

    def test_mistakes(self):
        self.wav("in/a.wav", tone(440.0, -20.0, 0.2, 48000, 2), 48000)
        common = [self.dir / "in", "--out", self.dir / "out"]
        cases = [
            ([], "no input files or folders named"),
            ([self.dir / "in"], "no output folder named (--out DIR)"),
            ([*common, "--jobs", "0"], '--jobs takes a whole number from 1 to 256, not "0"'),
            ([*common, "--rate", "44.1k"], '--rate takes a whole number from 8000 to 384000, not "44.1k"'),
            ([*common, "--target", "loud"], '--target takes a number from -70 to 0 or none, not "loud"'),
            ([*common, "--ceiling", "0.5"], '--ceiling takes a number from -30 to 0 or none, not "0.5"'),
            ([*common, "--ceiling", "nan"], '--ceiling takes a number from -30 to 0 or none, not "nan"'),
            ([*common, "--spec", "radio"], '--spec takes podcast, streaming, ebu-r128, atsc-a85 or audiobook, '
                                           'not "radio"'),
            ([*common, "--max-limiting", "-1"], '--max-limiting takes a number from 0 to 24, not "-1"'),
            ([self.dir / "in", "--analyze", "--jobs", "0"], '--jobs takes a whole number from 1 to 256, not "0"'),
            ([*common, "--shard", "3/2"], '--shard takes K/N with 1 <= K <= N, not "3/2"'),
            ([*common, "--shard", "1"], '--shard takes K/N with 1 <= K <= N, not "1"'),
            ([*common, "--format", "ogg"], '--format takes wav, flac, mp3, opus, vorbis, aac or same, not "ogg"'),
            ([*common, "--bits", "20"], "--bits takes 16, 24 or 32, not 20"),
            ([*common, "--bitrate", "96"], "--bitrate is for --format mp3, opus, vorbis, aac or same"),
            ([*common, "--report", "r.txt"], '--report writes a .csv or a .json file, not "r.txt"'),
            ([*common, "--preset", "Loudest"], 'no factory preset "Loudest"; quillon-render --list-presets lists them'),
            ([*common, "--set", "gain"], '--set takes ID=VALUE, not "gain"'),
            ([*common, "--set", "=5"], '--set takes ID=VALUE, not "=5"'),
            ([*common, "--louder"], 'unknown option "--louder"'),
            ([self.dir / "in", "--out"], "--out needs a value"),
        ]
        for args, message in cases:
            with self.subTest(message):
                result = level(*args, check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr, f"quillon-level: {message} (see --help)\n")
                self.assertEqual(result.stdout, "")
                self.assertFalse((self.dir / "out").exists())

    def test_help(self):
        # Asked for anywhere, even after a mistake further on.
        result = level("--help", "--jobs", "0", check=False)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(result.stdout.startswith("Usage: quillon-level [options] --out DIR INPUT..."))
        self.assertIn("Exit status:", result.stdout)

    def test_work_that_cannot_be_done(self):
        self.wav("in/a.wav", tone(440.0, -20.0, 0.2, 48000, 2), 48000)
        cases = [
            (["--set", "loudness=5"], 'the plug-in has no parameter "loudness"'),
            (["--set", "peakReduction=150"], "Peak Reduct takes a number from 0"),
            (["--plugin", self.dir / "Missing.vst3"], "Missing.vst3"),
        ]
        for args, message in cases:
            with self.subTest(message):
                result = level(self.dir / "in", "--out", self.dir / "out", *args, check=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertFalse((self.dir / "out" / "a.wav").exists())


    def test_report_that_cannot_be_written(self):
        self.wav("in/a.wav", tone(440.0, -20.0, 0.2, 48000, 2), 48000)
        (self.dir / "taken.json").mkdir()
        for report_path in [self.dir / "missing" / "r.json", self.dir / "taken.json"]:
            with self.subTest(report_path.name):
                result = level(self.dir / "in", "--out", self.dir / "out", "--force", "--report", report_path,
                               check=False)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("quillon-level: cannot write the report: ", result.stderr)
                self.assertTrue((self.dir / "out" / "a.wav").is_file())  # the levelling stands
        self.assertFalse((self.dir / "missing").exists())
        self.assertEqual(list((self.dir / "taken.json").iterdir()), [])


class FindsBundle(Folder):
    """With no --plugin, a copy of the program out of its build finds the bundle in the user's
    ~/.vst3 and names it; with no bundle anywhere it says where it looked and exits 1."""

    def test_copy_out_of_the_build(self):
        program = self.dir / "bin" / "quillon-level"
        program.parent.mkdir()
        shutil.copy2(LEVEL, program)
        self.wav("in/a.wav", tone(440.0, -20.0, 0.2, 48000, 2), 48000)
        home = self.dir / "home"
        home.mkdir()

        def run(out):
            return subprocess.run([program, "--no-progress", self.dir / "in", "--out", self.dir / out],
                                  capture_output=True, text=True, env=dict(os.environ, HOME=str(home)))

        if not any(Path(p, "vst3/Quillon.vst3").exists() for p in ("/usr/lib", "/usr/local/lib")):
            result = run("none")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("quillon-level: found no Quillon.vst3 in ", result.stderr)
            self.assertIn(f"{home}/.vst3/Quillon.vst3, {self.dir}/lib/vst3/Quillon.vst3, /usr/lib/vst3/Quillon.vst3, "
                          "/usr/local/lib/vst3/Quillon.vst3 (--plugin names a bundle)", result.stderr)
        (home / ".vst3").mkdir()
        (home / ".vst3/Quillon.vst3").symlink_to(os.environ["QUILLON_VST3_BUNDLE"], target_is_directory=True)
        result = run("out")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout,
                         rf"(?m)^Plug-in   Quillon .* by Orvane Sound, {re.escape(str(home))}/\.vst3/Quillon\.vst3$")
        self.assertTrue((self.dir / "out/a.wav").is_file())


class Headless(Folder):
    """With no DISPLAY both programs run headless: neither they nor the plug-in they host opens
    an X connection. Before, the plug-in fell back to :0, so a run beside a test's own X server
    there died with it when that server exited."""

    def test_no_x_connection_without_display(self):
        source = self.wav("a.wav", tone(440.0, -20.0, 0.2, 48000, 2), 48000)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for name, command in [("quillon-level", [LEVEL, "--no-progress", source, "--out", self.dir / "out"]),
                              ("quillon-render", [RENDER, source, self.dir / "rendered.wav"])]:
            with self.subTest(name):
                trace = self.dir / f"{name}.trace"
                result = subprocess.run(["strace", "-f", "-qq", "-e", "trace=connect", "-o", trace, *command],
                                        capture_output=True, text=True, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("X11-unix", trace.read_text())


if __name__ == "__main__":
    unittest.main()
