#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Makes the reference signals the factory presets are tuned and measured on.

Usage: /usr/bin/python3 tools/presets/make_material.py OUTPUT_FOLDER

Writes four 48 kHz stereo 32-bit float WAV files, the same bytes on every run:
  speech.wav  four sentences from espeak-ng (voice, speed, pitch and text pinned), each at
              its own level, 10 dB apart at most, as a voice that comes and goes
  bass.wav    a bass line in eighth notes whose notes vary by up to 12 dB
  drums.wav   kick, snare, hi-hats and ghost notes at varying strength, 120 beats a minute
  mix.wav     the three together, as on a mix bus, as long as the band plays
espeak-ng (Debian's package, which measure-presets.sh and the test command install) speaks each sentence twice;
the script stops when the two differ, since the material would then change from run to run.
Noise and velocities come from generators with fixed seeds.
"""
import json
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np

# The project's one WAV reader and writer lives with the Ardour test, which needs it too.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tests" / "ardour"))
import wavio  # noqa: E402  (found through the path above)

RATE = 48000
VOICE, WORDS_PER_MINUTE, PITCH = "en-gb", 165, 45
# Each sentence with its RMS level in dBFS while it speaks.
SENTENCES = [
    ("The river carries light down from the hills.", -24.0),
    ("She spoke softly, almost to herself.", -33.0),
    ("Then louder: we leave at seven!", -23.0),
    ("Sixty sizzling sausages hiss and spit.", -28.0),
]
PAUSE_SECONDS = 0.4
# Silence before each file, in which a fresh instance settles at its gain at rest, as it does
# in a host before playback; otherwise the first onset would meet the gain still settling.
LEAD_IN = RATE // 5
BEAT_SECONDS = 0.5  # 120 beats a minute
BARS = 4


def db(level):
    return 10.0 ** (level / 20.0)


def rms(x):
    return float(np.sqrt(np.mean(np.square(x))))


def spoken(text, voice=VOICE, words_per_minute=WORDS_PER_MINUTE, pitch=PITCH):
    """One sentence from espeak-ng, as mono float64 at RATE."""
    takes = []
    with tempfile.TemporaryDirectory() as folder:
        for take in (1, 2):
            path = Path(folder) / f"take{take}.wav"
            subprocess.run(["espeak-ng", "-v", voice, "-s", str(words_per_minute), "-p", str(pitch), "-w", str(path),
                            text], check=True)
            takes.append(path.read_bytes())
        if takes[0] != takes[1]:
            sys.exit(f"make_material: espeak-ng spoke \"{text}\" differently twice; the material would not repeat")
        with wave.open(str(Path(folder) / "take1.wav")) as w:
            rate = w.getframerate()
            samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2") / 32768.0
    return resampled(samples, rate, RATE)


def resampled(x, rate, new_rate):
    """Band-limited change of rate through the spectrum: exact for the speech band, no library needed."""
    n = len(x)
    m = int(round(n * new_rate / rate))
    spectrum = np.fft.rfft(x)
    bins = min(len(spectrum), m // 2 + 1)
    out = np.zeros(m // 2 + 1, dtype=complex)
    out[:bins] = spectrum[:bins]
    return np.fft.irfft(out, m) * (m / n)


def speech():
    """The sentences one after another, and where each one lies (first and end sample)."""
    parts, spans, start = [], [], 0
    for text, level in SENTENCES:
        voice = spoken(text)
        voiced = voice[np.abs(voice) > 1e-3]
        parts += [voice * db(level) / rms(voiced), np.zeros(int(PAUSE_SECONDS * RATE))]
        spans.append((start, start + len(voice)))
        start += len(voice) + len(parts[-1])
    mono = np.concatenate(parts)
    return np.stack([mono, mono], axis=1), spans


def envelope(length, attack, decay):
    t = np.arange(length) / RATE
    return np.minimum(1.0, t / attack) * np.exp(-t / decay)


def place(track, start, sound):
    end = min(len(track), start + len(sound))
    track[start:end] += sound[: end - start]


def bass(seconds):
    """The bass line, and where each note lies."""
    rng = np.random.default_rng(11)
    # Two bars of eighth notes (MIDI note numbers), played over and over.
    riff = [28, 28, 40, 28, 31, 28, 33, 35, 28, 28, 40, 28, 36, 35, 33, 31]
    track = np.zeros(int(seconds * RATE))
    step = BEAT_SECONDS / 2
    spans = []
    for i in range(int(seconds / step)):
        note = riff[i % len(riff)]
        frequency = 440.0 * 2.0 ** ((note - 69) / 12)
        length = int(step * 0.9 * RATE)
        t = np.arange(length) / RATE
        tone = sum(np.sin(2 * np.pi * k * frequency * t) / k ** 1.5 for k in range(1, 9))
        gate = np.minimum(1.0, (length - np.arange(length)) / (0.01 * RATE))
        velocity = db(-12.0 * rng.random())
        place(track, int(i * step * RATE), velocity * tone * envelope(length, 0.004, 0.35) * gate)
        spans.append((int(i * step * RATE), int(i * step * RATE) + length))
    track *= db(-8.0) / np.max(np.abs(track))
    return np.stack([track, track], axis=1), spans


def noise(rng, length):
    return rng.random(length) * 2.0 - 1.0


def drums(seconds):
    rng = np.random.default_rng(7)
    left = np.zeros(int(seconds * RATE))
    right = np.zeros_like(left)
    sixteenth = BEAT_SECONDS / 4

    def kick(strength):
        length = int(0.35 * RATE)
        t = np.arange(length) / RATE
        phase = 2 * np.pi * (45.0 * t + (120.0 - 45.0) * 0.03 * (1 - np.exp(-t / 0.03)))
        return strength * np.sin(phase) * envelope(length, 0.001, 0.12)

    def snare(strength):
        length = int(0.25 * RATE)
        t = np.arange(length) / RATE
        rattle = np.diff(noise(rng, length + 1))  # a first difference tilts the noise upwards
        return strength * (0.5 * np.sin(2 * np.pi * 190.0 * t) * envelope(length, 0.001, 0.05)
                           + 0.6 * rattle * envelope(length, 0.001, 0.07))

    def hat(strength):
        length = int(0.08 * RATE)
        return strength * 0.25 * np.diff(noise(rng, length + 1), 2, prepend=0.0) * envelope(length, 0.0005, 0.015)

    for s in range(int(seconds / sixteenth)):
        start = int(s * sixteenth * RATE)
        beat, position = divmod(s, 4)
        if position == 0 and beat % 2 == 0 or s % 32 == 14:
            place(left, start, kick(db(-2.0 * rng.random())))
            place(right, start, kick(db(-2.0 * rng.random())))
        if position == 0 and beat % 2 == 1:
            hit = snare(db(-3.0 * rng.random()))
            place(left, start, hit)
            place(right, start, hit)
        elif position == 3 and rng.random() < 0.3:
            ghost = snare(db(-20.0 - 6.0 * rng.random()))
            place(left, start, ghost)
            place(right, start, ghost)
        if position % 2 == 0:
            hit = hat(db(-4.0 * rng.random() - (0.0 if position == 0 else 5.0)))
            place(left, start, 0.8 * hit)
            place(right, start, 1.2 * hit)
    stereo = np.stack([left, right], axis=1)
    return stereo * db(-3.0) / np.max(np.abs(stereo))


def mix(voice, low, kit):
    """The three together as on a mix bus, as long as the band plays: the voice enters over it."""
    length = min(len(low), len(kit))
    voice = np.concatenate([np.zeros((RATE // 2, 2)), voice])[:length]
    voice = np.concatenate([voice, np.zeros((length - len(voice), 2))])
    together = voice * db(3.0) + low[:length] * db(-2.0) + kit[:length] * db(-4.0)
    return together * db(-1.0) / np.max(np.abs(together))


def make(folder):
    """Writes the four files into folder, with segments.json: where each sentence of the speech
    and each note of the bass lies, as [first sample, end sample] pairs."""
    folder.mkdir(parents=True, exist_ok=True)
    voice, sentences = speech()
    seconds = BARS * 4 * BEAT_SECONDS
    (low, notes), kit = bass(seconds), drums(seconds)
    for name, signal in (("speech", voice), ("bass", low), ("drums", kit), ("mix", mix(voice, low, kit))):
        path = folder / f"{name}.wav"
        wavio.write_float(path, np.concatenate([np.zeros((LEAD_IN, 2)), signal]).astype(np.float32), RATE)
        print(f"wrote {path} ({(LEAD_IN + len(signal)) / RATE:.1f} s)")
    spans = {"speech": sentences, "bass": notes}
    lead_in = {name: [[a + LEAD_IN, b + LEAD_IN] for a, b in found] for name, found in spans.items()}
    (folder / "segments.json").write_text(json.dumps(lead_in) + "\n")


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(sys.argv) == 2 else 2
    make(Path(sys.argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
