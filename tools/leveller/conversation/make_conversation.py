#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Makes synthetic conversations recorded one track per person, with the truth of who speaks when.

Usage: /usr/bin/python3 tools/leveller/conversation/make_conversation.py OUTPUT_FOLDER [CASE...]
       (no CASE: every case below; --list prints them)

Each person speaks with a voice of espeak-ng's of their own. Every microphone hears its own
person, each other person `bleed_db` down and a few milliseconds late (the same delay both
ways), with the room's reverberation on that path, and room noise of its own. A microphone's
gain (`mic_db`) scales all it hears. Turns follow one another with short pauses, some start
before the last one ends (overlaps), and listeners answer "yes", "right" under a long turn.

A case's folder holds one 48 kHz 32-bit float WAV per track (track-1.wav, ..., music.wav),
truth.json (the case's settings and its tracks: file, kind, person, channels, how late it
started, length) and utterances.tsv (person, first sample, end sample, kind: one line per
sentence or answer, on the timeline of a track that started at 0). The same bytes on every run.
As a module: `record(Case(...))` returns the tracks and the truth, `write(folder, case)` writes them.
"""
import dataclasses
import json
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools" / "presets"))
sys.path.insert(0, str(ROOT / "tests" / "ardour"))
import make_material  # noqa: E402  (espeak-ng's speech, the music, the rate change)
import wavio  # noqa: E402

RATE = make_material.RATE

# (espeak-ng voice, words a minute, pitch): a voice each, as different as espeak-ng's allow.
VOICES = [
    ("en-gb", 165, 40),
    ("en-us+f3", 175, 62),
    ("en-gb-scotland+m3", 160, 30),
    ("en-029+f2", 170, 55),
    ("en-us+m1", 180, 45),
    ("en-gb-x-rp+f4", 160, 70),
    ("en-gb-x-gbclan+m4", 155, 35),
    ("en-us+f1", 185, 58),
]

SENTENCES = [
    "Welcome back to the show, it is good to have you here.",
    "Thanks, I have been looking forward to this all week.",
    "So tell me how the project started.",
    "It began with a notebook full of sketches and a borrowed microphone.",
    "That sounds like a lot of late nights.",
    "Far too many, but we learned something new every single time.",
    "What surprised you most along the way?",
    "Honestly, how patient people were with our first attempts.",
    "Fifty seven listeners wrote to us after the very first episode.",
    "Some of them still send letters every month.",
    "Did any of that feedback change the format?",
    "Yes, we cut the intro music and let the guests talk sooner.",
    "Shorter episodes, fewer tangents, and better sound.",
    "Speaking of sound, what do you record with now?",
    "A pair of small microphones and a quiet room with heavy curtains.",
    "The curtains made more difference than the new preamplifier.",
    "Where do you see it going next year?",
    "We would love to travel and record people in their own kitchens.",
    "Kitchens have the best stories and the worst echoes.",
    "That is true, but the stories are worth a little echo.",
    "Before we finish, is there anything you want to add?",
    "Only that anyone can start, you just have to press record.",
    "Sixty sizzling sausages hiss and spit in the pan.",
    "The river carries light down from the hills every evening.",
    "Then louder: we leave at seven, and nobody is late!",
    "She spoke softly, almost to herself, about the old harbour.",
    "Every chapter took longer than the one before it.",
    "We argued about commas for an entire afternoon.",
]
ANSWERS = ["Yes.", "Right.", "Mm hmm.", "Exactly.", "Oh, really?", "Sure."]


@dataclasses.dataclass
class Case:
    name: str
    people: int = 2
    seconds: float = 40.0  # turns are added until the script is this long
    speech_db: float = -23.0  # a voice's K-weighted RMS while it speaks, in its own microphone at mic_db 0
    voice_db: list = None  # each person's voice against speech_db (a louder or quieter talker)
    mic_db: list = None  # each microphone's gain
    bleed_db: float = -20.0  # another person's voice in a microphone, against in their own
    bleed_ms: float = 4.0  # and how late it arrives there
    room_seconds: float = 0.3  # the reverberation time on the bleed's path (0: none)
    noise_db: float = -62.0  # each microphone's room noise, RMS, at mic_db 0
    overlap_share: float = 0.2  # of the turns that start before the last one ends
    answers_share: float = 0.3  # of the long turns that hear an answer from a listener
    late: list = None  # seconds each track started after the first (the first: 0)
    ends: list = None  # seconds each track stops at (None: the end of the conversation)
    channels: list = None  # each track's: 1 or 2 (stereo: the same voice, a little apart)
    silent: list = None  # tracks that hold nothing at all: an input nobody spoke into
    music_db: float = None  # a music bed's RMS, as its own track (None: no music)
    lead_in: float = 1.0  # seconds of room tone before the first turn
    seed: int = 1

    def each(self, values, default):
        return list(values) if values is not None else [default] * self.people


CASES = {
    c.name: c
    for c in [
        # A guest's microphone 12 dB quieter than the host's, each microphone hearing
        # the other person 20 dB down.
        Case("quiet-guest", mic_db=[0.0, -12.0]),
        Case("bleed-10", bleed_db=-10.0, mic_db=[0.0, -6.0], seed=2),
        Case("bleed-30", bleed_db=-30.0, noise_db=-58.0, seed=3),
        Case("dry-bleed", bleed_db=-15.0, room_seconds=0.0, overlap_share=0.4, seed=4),
        Case("loud-talker", voice_db=[6.0, -6.0], bleed_db=-15.0, seed=5),
        Case("eight", people=8, seconds=60.0, bleed_db=-18.0, mic_db=[0, -4, 3, -8, 1, -2, -6, 2], seed=6),
        Case("mixed", people=3, mic_db=[0.0, -9.0, -3.0], channels=[1, 2, 1], ends=[None, 30.0, None],
             silent=[2], music_db=-30.0, seed=7),
    ]
}


def db(level):
    return 10.0 ** (level / 20.0)


_speech_cache = {}


# ITU-R BS.1770's K-weighting at 48 kHz: a high shelf, then a high-pass (b, a of each stage).
K_WEIGHTING = [
    ([1.53512485958697, -2.69169618940638, 1.19839281085285], [1.0, -1.69065929318241, 0.73248077421585]),
    ([1.0, -2.0, 1.0], [1.0, -1.99004745483398, 0.99007225036621]),
]


def k_weighted_energy(x):
    """The mean square of x through the K-weighting, from the filter's gain at each frequency
    (the energy needs no phase), for a stretch much longer than the filter's memory."""
    size = 1 << (len(x) - 1).bit_length()  # zeros after x change no energy, and transform fastest
    spectrum = np.abs(np.fft.rfft(x, size)) ** 2
    z = np.exp(-1j * 2 * np.pi * np.arange(len(spectrum)) / size)
    for b, a in K_WEIGHTING:
        spectrum *= np.abs(np.polyval(b[::-1], z) / np.polyval(a[::-1], z)) ** 2
    weights = np.full(len(spectrum), 2.0)
    weights[0] = weights[-1] = 1.0
    return float(np.sum(weights * spectrum)) / size / len(x)


def utterance(text, person):
    """A sentence in a person's voice, cut to its voiced part, at a K-weighted RMS of 1 (so that
    voices at one level are equally loud, whatever their timbre)."""
    key = (text, person)
    if key not in _speech_cache:
        voice, words_per_minute, pitch = VOICES[person % len(VOICES)]
        x = make_material.spoken(text, voice, words_per_minute, pitch)
        envelope = np.sqrt(np.convolve(x * x, np.ones(240) / 240, mode="same"))
        voiced = np.nonzero(envelope > 1e-3 * envelope.max())[0]
        x = x[voiced[0]:voiced[-1] + 1]
        _speech_cache[key] = x / np.sqrt(k_weighted_energy(x))
    return _speech_cache[key]


def script(case, rng):
    """Who says what when: (person, first sample, sound, kind) on the conversation's timeline."""
    lines, start, last = [], int(case.lead_in * RATE), None
    sentence = int(rng.integers(len(SENTENCES)))
    speakers = [p for p in range(case.people) if p not in (case.silent or [])]
    while start < case.seconds * RATE:
        person = speakers[int(rng.integers(len(speakers)))]
        while len(speakers) > 1 and person == last:
            person = speakers[int(rng.integers(len(speakers)))]
        at = start
        for sentence_in_turn in range(int(rng.integers(1, 3))):
            if sentence_in_turn:
                at += int(rng.uniform(0.2, 0.45) * RATE)
            sound = utterance(SENTENCES[sentence % len(SENTENCES)], person)
            sentence += 1
            lines.append((person, at, sound, "sentence"))
            at += len(sound)
        if len(speakers) > 1 and at - start > 3 * RATE and rng.random() < case.answers_share:
            listener = [p for p in speakers if p != person][int(rng.integers(len(speakers) - 1))]
            answer = utterance(ANSWERS[int(rng.integers(len(ANSWERS)))], listener)
            lines.append((listener, start + int(rng.uniform(0.4, 0.7) * (at - start)), answer, "answer"))
        if rng.random() < case.overlap_share:
            start = at - int(rng.uniform(0.2, 0.6) * RATE)
        else:
            start = at + int(rng.uniform(0.15, 0.8) * RATE)
        last = person
    return lines


def room_response(case, rng):
    """The path from a person to another's microphone: the direct sound late by bleed_ms, then
    a reverberant tail decaying by 60 dB in room_seconds, 3 dB below the direct sound in energy."""
    delay = int(round(case.bleed_ms * RATE / 1000))
    if case.room_seconds <= 0:
        response = np.zeros(delay + 1)
        response[delay] = 1.0
        return response
    tail_length = int(case.room_seconds * RATE)
    t = np.arange(tail_length) / RATE
    tail = rng.standard_normal(tail_length) * 10.0 ** (-3.0 * t / case.room_seconds)
    tail[: int(0.002 * RATE)] = 0.0  # the first reflections come a little after the direct sound
    tail *= np.sqrt(db(-3.0)) / np.sqrt(np.sum(tail * tail))
    response = np.zeros(delay + tail_length)
    response[delay] = 1.0
    response[delay:] += tail
    return response


def convolved(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    return np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:n]


def room_noise(rng, length):
    """Steady noise falling 3 dB an octave above 200 Hz, as a quiet room's, at an RMS of 1
    (shaped over a power-of-two length, which the FFT takes fastest, and cut)."""
    size = 1 << (length - 1).bit_length()
    spectrum = rng.standard_normal(size // 2 + 1) + 1j * rng.standard_normal(size // 2 + 1)
    frequency = np.arange(len(spectrum)) * RATE / size
    spectrum *= 1.0 / np.sqrt(np.maximum(frequency, 200.0))
    spectrum[0] = 0.0
    noise = np.fft.irfft(spectrum, size)[:length]
    return noise / make_material.rms(noise)


def record(case):
    """The tracks as they would come from the recorder (a list of (name, kind, person, samples
    [frames, channels], late in samples)) and the utterances (person, first, end, kind)."""
    rng = np.random.default_rng(case.seed)
    lines = script(case, rng)
    length = max(at + len(sound) for _, at, sound, _ in lines) + int(1.5 * RATE)
    voice_db = case.each(case.voice_db, 0.0)
    mic_db = case.each(case.mic_db, 0.0)
    voices = np.zeros((case.people, length))
    for person, at, sound, _ in lines:
        voices[person, at:at + len(sound)] += sound * db(case.speech_db + voice_db[person])
    response = room_response(case, rng)
    heard_elsewhere = [convolved(v, response)[:length] for v in voices]
    channels = case.each(case.channels, 1)
    silent = set(case.silent or [])
    late = case.each(case.late, 0.0)
    ends = case.each(case.ends, None)
    tracks = []
    for mic in range(case.people):
        own = voices[mic] + db(case.bleed_db) * sum(heard_elsewhere[p] for p in range(case.people) if p != mic)
        mono = db(mic_db[mic]) * (own + db(case.noise_db) * room_noise(rng, length))
        if channels[mic] == 2:
            # A stereo microphone: the right channel a little later and quieter, with noise of its own.
            right = np.concatenate([np.zeros(12), mono[:-12]]) * db(-1.0)
            right += db(mic_db[mic] + case.noise_db - 3.0) * room_noise(rng, length)
            samples = np.stack([mono, right], axis=1)
        else:
            samples = mono[:, None]
        if mic in silent:
            samples = np.zeros_like(samples)
        tracks.append((f"track-{mic + 1}.wav", "speech", mic, samples, int(round(late[mic] * RATE)), ends[mic]))
    if case.music_db is not None:
        low, _ = make_material.bass(length / RATE)
        kit = make_material.drums(length / RATE)
        bed = np.zeros((length, 2))
        bed[: len(low)] += low * db(-2.0)
        bed[: len(kit)] += kit * db(-4.0)
        bed *= db(case.music_db) / make_material.rms(bed)
        tracks.append(("music.wav", "music", None, bed, 0, None))
    recorded = []
    for name, kind, person, samples, late_samples, end in tracks:
        stop = length if end is None else int(end * RATE)
        recorded.append((name, kind, person, samples[late_samples:stop], late_samples))
    return recorded, sorted(((person, at, at + len(sound), kind) for person, at, sound, kind in lines),
                            key=lambda u: u[1])


def write(folder, case):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    tracks, utterances = record(case)
    listed = []
    for name, kind, person, samples, late in tracks:
        wavio.write_float(folder / name, samples.astype(np.float32), RATE)
        listed.append({"file": name, "kind": kind, "person": person, "channels": samples.shape[1],
                       "late_samples": late, "frames": len(samples)})
    truth = {"rate": RATE, "case": dataclasses.asdict(case), "tracks": listed}
    (folder / "truth.json").write_text(json.dumps(truth, indent=1) + "\n")
    with open(folder / "utterances.tsv", "w") as f:
        for person, first, end, kind in utterances:
            f.write(f"{person}\t{first}\t{end}\t{kind}\n")


def cases_main(argv, doc, cases, write_case, program):
    """A case generator's command line: OUTPUT_FOLDER [CASE...], or --list; every case by default."""
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(doc)
        return 0 if len(argv) == 2 else 2
    if argv[1] == "--list":
        for case in cases.values():
            print(case)
        return 0
    names = argv[2:] or list(cases)
    unknown = [n for n in names if n not in cases]
    if unknown:
        print(f"{program}: no case {', '.join(unknown)} (known: {', '.join(cases)})", file=sys.stderr)
        return 2
    for name in names:
        write_case(Path(argv[1]) / name, cases[name])
        print(f"wrote {Path(argv[1]) / name}")
    return 0


def main(argv):
    return cases_main(argv, __doc__, CASES, write, "make_conversation")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
