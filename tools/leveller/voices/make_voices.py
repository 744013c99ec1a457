#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Makes single-track recordings of several voices, with the truth of who speaks when.

Usage: /usr/bin/python3 tools/leveller/voices/make_voices.py OUTPUT_FOLDER [CASE...]
       (no CASE: every case below; --list prints them)

Each voice is one of espeak-ng's (make_conversation.VOICES), at its own level. Turns of one to
three sentences follow one another with short pauses; the quiet room's own tone runs under all
of it, and a case may add mains hum, breaths before sentences, a cough in a pause, a telephone
band on one voice (a call's far end), and music: an intro before the first turn and a bed
under the speech.

A case's folder holds mix.wav (48 kHz mono, 32-bit float), truth.json (the case's settings),
phrases.tsv (voice, first sample, end sample: one line per sentence), sounds.tsv (kind, first,
end: each breath, cough and music stretch) and frames.tsv (one line per 10 ms frame: the voice
speaking, -1 for none, then 1 where music plays). The same bytes on every run.
"""
import dataclasses
import json
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools" / "leveller" / "conversation"))
sys.path.insert(0, str(ROOT / "tests" / "ardour"))
import make_conversation  # noqa: E402  (the voices, the sentences, the room's noise)
import make_material  # noqa: E402  (the music)
import wavio  # noqa: E402

RATE = make_conversation.RATE
FRAME = RATE // 100
SENTENCES = make_conversation.SENTENCES
db = make_conversation.db


@dataclasses.dataclass
class Case:
    name: str
    voice_db: list  # each voice's K-weighted RMS while it speaks, in dBFS (the first is the main one)
    voices: list = None  # which of make_conversation.VOICES each one speaks with
    seconds: float = 45.0  # turns are added until the script is this long
    main_turns: tuple = (1, 3)  # sentences in a turn of the main voice (fewest, most)
    other_turns: tuple = (1, 3)  # and of the others
    room_db: float = -60.0  # the room tone's RMS
    hum_db: float = None  # 50 Hz mains hum with its harmonics, RMS
    telephone: list = None  # the voices heard through a 300 to 3400 Hz band
    breaths: bool = True  # a breath before some sentences, 22 dB under the voice
    cough: bool = True  # one cough, in a pause between turns
    music_db: float = None  # an intro, then a bed under the speech, at this RMS (None: no music)
    intro_seconds: float = 6.0
    bed_db: float = -18.0  # the bed under the speech, against the intro
    seed: int = 1


CASES = {
    c.name: c
    for c in [
        # An interview on one microphone, the guest 12 dB under the host.
        Case("interview", voice_db=[-20.0, -32.0], voices=[0, 1]),
        # A call recorded as one file: the far end 9 dB under and through the telephone band,
        # with the line's hum.
        Case("call", voice_db=[-20.0, -29.0], voices=[4, 5], telephone=[1], hum_db=-56.0, seed=2),
        # A lecture with questions from the floor, 20 dB under the lecturer.
        Case("lecture", voice_db=[-20.0, -40.0, -40.0], voices=[2, 3, 7], main_turns=(2, 4), other_turns=(1, 2),
             seed=3),
        # An audiobook's narration: one voice, a quiet room.
        Case("narration", voice_db=[-22.0], voices=[6], main_turns=(3, 6), cough=False, seed=4),
        # A show with a music intro and a bed under two voices 8 dB apart.
        Case("music", voice_db=[-20.0, -28.0], voices=[1, 2], music_db=-22.0, seed=5),
    ]
}


def spectrum_shaped(x, gain_at):
    """x through a zero-phase filter whose gain at each frequency (Hz, an array) gain_at gives."""
    size = 1 << (len(x) - 1).bit_length()
    frequency = np.arange(size // 2 + 1) * RATE / size
    return np.fft.irfft(np.fft.rfft(x, size) * gain_at(frequency), size)[: len(x)]


def telephone_band(x):
    """The 300 to 3400 Hz of a telephone line, each edge falling 24 dB an octave."""
    return spectrum_shaped(x, lambda f: 1.0 / np.sqrt((1 + (300.0 / np.maximum(f, 1.0)) ** 8) * (1 + (f / 3400.0) ** 8)))


def breath(rng, level):
    """An in-breath: 0.35 s of noise in the band of a breath's hiss, rising and falling."""
    length = int(0.35 * RATE)
    x = spectrum_shaped(rng.standard_normal(length),
                        lambda f: 1.0 / np.sqrt((1 + (600.0 / np.maximum(f, 1.0)) ** 4) * (1 + (f / 3000.0) ** 4)))
    x *= np.hanning(length) ** 0.7
    return x * db(level) / make_material.rms(x)


def cough(rng, level):
    """A cough: a sharp burst of low-mid noise with a rough, voiced decay, 0.3 s."""
    length = int(0.3 * RATE)
    t = np.arange(length) / RATE
    burst = spectrum_shaped(rng.standard_normal(length),
                            lambda f: 1.0 / np.sqrt((1 + (200.0 / np.maximum(f, 1.0)) ** 4) * (1 + (f / 2500.0) ** 4)))
    voiced = np.sign(np.sin(2 * np.pi * 140.0 * t)) * 0.3
    x = (burst + voiced) * np.minimum(1.0, t / 0.005) * np.exp(-t / 0.08)
    return x * db(level) / make_material.rms(x[: int(0.1 * RATE)])


def hum(length, level):
    t = np.arange(length) / RATE
    x = sum(np.sin(2 * np.pi * 50.0 * k * t + k) / k for k in range(1, 8))
    return x * db(level) / make_material.rms(x)


def music(length, level):
    low, _ = make_material.bass(length / RATE + 1.0)
    kit = make_material.drums(length / RATE + 1.0)
    bed = low[:length, 0] * db(-2.0) + kit[:length, 0] * db(-4.0)
    return bed * db(level) / make_material.rms(bed)


def script(case, rng):
    """Who says what when: (voice, first sample, sound) on the track's timeline, and the pauses
    between turns (first, end)."""
    lines, gaps = [], []
    start = int(((case.intro_seconds + 1.0) if case.music_db is not None else 1.0) * RATE)
    sentence, last = int(rng.integers(len(SENTENCES))), None
    voices = len(case.voice_db)
    while start < case.seconds * RATE:
        voice = 0 if voices == 1 or last != 0 else int(rng.integers(1, voices))
        fewest, most = case.main_turns if voice == 0 else case.other_turns
        at = start
        for n in range(int(rng.integers(fewest, most + 1))):
            if n:
                at += int(rng.uniform(0.25, 0.5) * RATE)
            sound = make_conversation.utterance(SENTENCES[sentence % len(SENTENCES)], case.voices[voice])
            sentence += 1
            lines.append((voice, at, sound))
            at += len(sound)
        pause = int(rng.uniform(0.6, 1.3) * RATE)
        gaps.append((at, at + pause))
        start = at + pause
        last = voice
    return lines, gaps


def record(case):
    """The mix (mono), each voice alone as heard in it, the phrases (voice, first, end) and the
    other sounds (kind, first, end)."""
    rng = np.random.default_rng(case.seed)
    lines, gaps = script(case, rng)
    length = lines[-1][1] + len(lines[-1][2]) + int(1.5 * RATE)
    voices = np.zeros((len(case.voice_db), length))
    sounds = []
    for voice, at, sound in lines:
        voices[voice, at:at + len(sound)] += sound * db(case.voice_db[voice])
        if case.breaths and rng.random() < 0.4:
            b = breath(rng, case.voice_db[voice] - 22.0)
            first = at - len(b) - int(0.08 * RATE)
            if first > 0 and not voices[:, first:first + len(b)].any():
                voices[voice, first:first + len(b)] += b
                sounds.append(("breath", first, first + len(b)))
    for v in case.telephone or []:
        voices[v] = telephone_band(voices[v])
    mix = voices.sum(axis=0)
    if case.cough:
        first, end = max(gaps[:-1], key=lambda g: g[1] - g[0])
        c = cough(rng, case.voice_db[0] + 2.0)
        at = (first + end - len(c)) // 2
        mix[at:at + len(c)] += c
        sounds.append(("cough", at, at + len(c)))
    mix += db(case.room_db) * make_conversation.room_noise(rng, length)
    if case.hum_db is not None:
        mix += hum(length, case.hum_db)
    if case.music_db is not None:
        bed = music(length, case.music_db)
        intro = int(case.intro_seconds * RATE)
        fade = int(1.0 * RATE)
        shape = np.full(length, db(case.bed_db))
        shape[:intro] = 1.0
        shape[intro:intro + fade] = np.linspace(1.0, db(case.bed_db), fade)
        mix += bed * shape
        sounds.append(("music", 0, length))
    phrases = [(voice, at, at + len(sound)) for voice, at, sound in lines]
    return mix, voices, phrases, sorted(sounds, key=lambda s: s[1])


def frame_labels(voices, phrases, sounds):
    """Per 10 ms frame: the voice speaking (-1: none), and whether music plays. A phrase speaks
    in its frames within 40 dB of its loudest, the gaps of up to 100 ms between them (a stop's
    closure, the space between words) included; its longer pauses, at a comma, are not speech."""
    length = voices.shape[1]
    frames = (length + FRAME - 1) // FRAME
    voice = np.full(frames, -1)
    music_on = np.zeros(frames, int)
    for v, first, end in phrases:
        a, b = first // FRAME, (end + FRAME - 1) // FRAME
        own = np.zeros((b - a) * FRAME)
        own[: min(len(own), length - a * FRAME)] = voices[v, a * FRAME:b * FRAME]
        energy = np.mean(np.square(own).reshape(-1, FRAME), axis=1)
        sounding = np.nonzero(energy > energy.max() * 1e-4)[0]
        for f, g in zip(sounding[:-1], sounding[1:]):
            voice[a + f] = v
            if g - f <= 10:
                voice[a + f:a + g] = v
        voice[a + sounding[-1]] = v
    middles = np.arange(frames) * FRAME + FRAME // 2
    for kind, first, end in sounds:
        if kind == "music":
            music_on[(middles >= first) & (middles < end)] = 1
    return voice, music_on


def write(folder, case):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    mix, voices, phrases, sounds = record(case)
    wavio.write_float(folder / "mix.wav", mix[:, None].astype(np.float32), RATE)
    (folder / "truth.json").write_text(json.dumps({"rate": RATE, "case": dataclasses.asdict(case)}, indent=1) + "\n")
    (folder / "phrases.tsv").write_text("".join(f"{v}\t{a}\t{b}\n" for v, a, b in phrases))
    (folder / "sounds.tsv").write_text("".join(f"{k}\t{a}\t{b}\n" for k, a, b in sounds))
    voice, music_on = frame_labels(voices, phrases, sounds)
    (folder / "frames.tsv").write_text("".join(f"{v}\t{m}\n" for v, m in zip(voice, music_on)))


def main(argv):
    return make_conversation.cases_main(argv, __doc__, CASES, write, "make_voices")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
