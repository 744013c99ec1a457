#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Measures the conversation's mix on synthetic conversations, for the page (docs/conversations.md).

Usage: /usr/bin/python3 tools/leveller/conversation/measure.py [--work DIR] [--bench PROGRAM] [--hour]

Makes the conversations (make_conversation.py) in DIR (default build/conversation-measure),
mixes them with quillon-conversation-bench in each setting, and reads the results against the
generator's truth of who speaks when, with ffmpeg's loudness meter (ebur128) and plain energy
sums, none of them the mix's own code:
  - how far apart the people are in the mix over their own turns, before (a plain sum of the
    tracks) and after;
  - how far each idle microphone was lowered while someone else spoke;
  - each turn's first 50 ms in the mix against the same stretch of that track levelled alone;
  - idle gating against gain sharing, and the idle depth: the other microphones' bleed and noise
    under a voice, the speaker's own gain during their turn and in overlaps, the room tone in
    pauses;
  - with --hour, the CPU time per hour of audio (a conversation played over and over to an hour).
Prints the tables as Markdown.
"""
import argparse
import json
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(ROOT / "tests" / "ardour"))
import make_conversation  # noqa: E402
import wavio  # noqa: E402

RATE = make_conversation.RATE
FRAME = RATE // 100


class Case:
    """A generated conversation and its truth, frame by frame."""

    def __init__(self, folder):
        self.folder = folder
        self.truth = json.loads((folder / "truth.json").read_text())
        self.speech = [t for t in self.truth["tracks"] if t["kind"] == "speech"]
        self.music = [t for t in self.truth["tracks"] if t["kind"] == "music"]
        rows = [line.split("\t") for line in (folder / "utterances.tsv").read_text().splitlines()]
        self.utterances = [(int(p), int(a), int(b), kind) for p, a, b, kind in rows]
        self.length = max(t["late_samples"] + t["frames"] for t in self.truth["tracks"])
        self.people = len(self.speech)
        self.talks = np.zeros((self.people, self.length), bool)
        for person, first, end, _ in self.utterances:
            self.talks[person, first:end] = True
        self.recording = np.zeros((self.people, self.length), bool)
        for t in self.speech:
            self.recording[t["person"], t["late_samples"]:t["late_samples"] + t["frames"]] = True

    def files(self):
        return [str(self.folder / t["file"]) for t in self.speech] + sum(
            (["--music", str(self.folder / t["file"])] for t in self.music), [])

    def alone(self, person):
        """Samples where only this person speaks."""
        others = np.delete(self.talks, person, axis=0).any(axis=0)
        return self.talks[person] & ~others

    def idle_while_others_speak(self, person, settle=0.5):
        """Samples where someone else speaks and this person neither speaks nor has just
        stopped (`settle` seconds: the hold and the ramp down) or is about to start. Only
        where the speaker's own track is recording: elsewhere this microphone holds the only
        record of their voice, and rightly stays open."""
        others = np.delete(self.talks & self.recording, person, axis=0).any(axis=0)
        near = self.talks[person].copy()
        for p, first, end, _ in self.utterances:
            if p == person:
                near[max(0, first - RATE // 10):end + int(settle * RATE)] = True
        return others & ~near & self.recording[person]

    def pauses(self, settle=0.5):
        """Samples where nobody speaks, nor has just stopped or is about to start."""
        near = self.talks.any(axis=0).copy()
        for _, first, end, _ in self.utterances:
            near[max(0, first - RATE // 10):end + int(settle * RATE)] = True
        return ~near

    def clear_onsets(self):
        """Each utterance's first sample, where nobody else speaks in the 100 ms around it."""
        onsets = []
        for person, first, end, _ in self.utterances:
            others = np.delete(self.talks, person, axis=0).any(axis=0)
            if not others[max(0, first - RATE // 20):first + RATE // 20].any() and self.recording[person, first:first + RATE // 20].all():
                onsets.append((person, first))
        return onsets


def padded(x, length):
    out = np.zeros((length, x.shape[1]), dtype=np.float64)
    out[: min(length, len(x))] = x[:length]
    return out


def read(path, length):
    return padded(wavio.read(path)[0], length)


def energy(x, where):
    return float(np.sum(np.square(x[where]))) + 1e-30


def db(ratio):
    return 10.0 * np.log10(ratio)


def ffmpeg_lufs(samples, work):
    """Integrated loudness (ffmpeg's ebur128), a mono signal read as dual mono."""
    path = work / "segment.wav"
    wavio.write_float(path, samples.astype(np.float32), RATE)
    option = "ebur128=dualmono=true" if samples.shape[1] == 1 else "ebur128"
    out = subprocess.run(["ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", str(path), "-filter_complex", option, "-f",
                          "null", "-"], capture_output=True, text=True, check=True).stderr
    return float(re.search(r"I:\s+(-?[\d.]+) LUFS", out[out.rindex("Summary:"):]).group(1))


def turn_levels(case, mix, work):
    """Each person's loudness in a mix over the samples where they alone speak (of those who speak)."""
    return [ffmpeg_lufs(mix[case.alone(p)], work) for p in range(case.people) if case.alone(p).any()]


class Run:
    """One bench run on a case, with its outputs read back."""

    def __init__(self, bench, case, out, *options):
        self.case = case
        subprocess.run([bench, *case.files(), "--out", str(out), "--stems", *options], check=True,
                       capture_output=True, text=True)
        n = case.length
        self.mix = read(out / "mix.wav", n)
        self.levelled = [read(out / f"levelled-{i + 1}.wav", n) for i in range(case.people)]
        self.lowered = [read(out / f"lowered-{i + 1}.wav", n) for i in range(case.people)]
        # The speech tracks' sum, without the music beds: what the onsets are read on.
        self.speech_mix = sum(np.repeat(x, self.mix.shape[1], axis=1) if x.shape[1] == 1 else x for x in self.lowered)

    def lowering(self, person):
        where = self.case.idle_while_others_speak(person)
        return db(energy(self.levelled[person], where) / energy(self.lowered[person], where))

    def onset_errors(self):
        """The speech tracks' sum against the speaker's track levelled alone over each clear
        turn's first 50 ms."""
        errors = []
        for person, first in self.case.clear_onsets():
            span = slice(first, first + RATE // 20)
            own = self.levelled[person][span]
            if own.shape[1] != self.speech_mix.shape[1]:
                own = np.repeat(own, self.speech_mix.shape[1], axis=1)
            errors.append(db(energy(self.speech_mix[span], slice(None)) / energy(own, slice(None))))
        return errors

    def own_gain(self, person, where):
        """The speaker's own gain (energy after against before lowering) over `where`."""
        return db(energy(self.lowered[person], where) / energy(self.levelled[person], where))

    def others_under_voice(self, person):
        """The other tracks' bleed and noise in the mix against the speaker's own, while they alone speak."""
        where = self.case.alone(person)
        others = sum(energy(self.lowered[p], where) for p in range(self.case.people) if p != person)
        return db(others / energy(self.lowered[person], where))

    def pause_tone(self):
        """The mix's room tone in pauses against one levelled microphone's (the loudest)."""
        where = self.case.pauses()
        if not where.any():
            return float("nan")
        one = max(energy(x, where) for x in self.levelled)
        return db(energy(self.mix, where) / one)


def overlaps(case, person):
    others = np.delete(case.talks, person, axis=0).any(axis=0)
    return case.talks[person] & others


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def levels_table(cases, bench, work):
    rows = []
    for name in cases:
        case = Case(work / name)
        plain = sum(padded(wavio.read(case.folder / t["file"])[0], case.length)[:, :1] for t in case.speech)
        before = turn_levels(case, plain, work)
        run = Run(bench, case, work / "out" / name)
        after = turn_levels(case, run.mix, work)
        lowered = [run.lowering(p) for p in range(case.people)
                   if case.idle_while_others_speak(p).any() and case.alone(p).any()]
        onsets = run.onset_errors()
        rows.append([name, f"{max(before) - min(before):.1f}", f"{max(after) - min(after):.1f}",
                     f"{min(lowered):.1f}", f"{len(onsets)}", f"{max(np.abs(onsets)):.2f}"])
    return table(["case", "people apart, plain sum (dB)", "in the mix (dB)", "idle lowering, least (dB)",
                  "clear onsets", "first 50 ms of the speech against the track alone, worst (dB)"], rows)


def modes_table(cases, bench, work):
    rows = []
    for name in cases:
        case = Case(work / name)
        for mode in ("gate", "share"):
            run = Run(bench, case, work / "out" / f"{name}-{mode}", "--idle", mode)
            after = turn_levels(case, run.mix, work)
            people = range(case.people)
            own = [run.own_gain(p, case.alone(p)) for p in people]
            shared = [run.own_gain(p, overlaps(case, p)) for p in people if overlaps(case, p).any()]
            rows.append([name, mode, f"{max(after) - min(after):.1f}", f"{min(run.lowering(p) for p in people):.1f}",
                         f"{min(own):.1f}", f"{min(shared):.1f}" if shared else "-",
                         f"{max(run.others_under_voice(p) for p in people):.1f}",
                         f"{max(np.abs(run.onset_errors())):.2f}", f"{run.pause_tone():.1f}"])
    return table(["case", "lowering", "people apart (dB)", "idle lowering, least (dB)", "own turn's gain, least (dB)",
                  "gain in overlaps, least (dB)", "others under a voice, most (dB)", "onsets, worst (dB)",
                  "room tone in pauses (dB)"], rows)


def depth_table(cases, bench, work, depths):
    rows = []
    for name in cases:
        case = Case(work / name)
        for depth in depths:
            held = Run(bench, case, work / "out" / f"{name}-{depth}", "--depth", str(depth))
            dropped = Run(bench, case, work / "out" / f"{name}-{depth}-drop", "--depth", str(depth), "--no-pause-hold")
            under = max(held.others_under_voice(p) for p in range(case.people))
            rows.append([name, depth, f"{under:.1f}", f"{held.pause_tone():.1f}", f"{dropped.pause_tone():.1f}"])
    return table(["case", "depth (dB)", "others under a voice, most (dB)", "room tone in pauses, last speaker held (dB)",
                  "room tone in pauses, all lowered (dB)"], rows)


def cost_table(bench, work):
    case = Case(work / "quiet-guest")
    seconds = case.length / RATE
    repeat = int(np.ceil(3600.0 / seconds))
    rows = []
    for label, options in (("two tracks, an hour", []), ("with --align", ["--align"])):
        best = None
        for _ in range(3):
            out = subprocess.run([bench, *case.files(), "--repeat", str(repeat), *options], capture_output=True,
                                 text=True, check=True).stdout
            figures = [float(v) for v in re.findall(r"(\d+\.\d+)", out.splitlines()[-1])]
            best = figures if best is None or figures[-1] < best[-1] else best
        rows.append([label] + [f"{v:.2f}" for v in best])
    return table(["CPU seconds per hour of audio", "levels", "map and gains", "applied and summed", "alignment", "all"],
                 rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", type=Path, default=ROOT / "build" / "conversation-measure")
    parser.add_argument("--bench", default=str(ROOT / "build/tools/leveller/conversation/quillon-conversation-bench"))
    parser.add_argument("--hour", action="store_true", help="also time an hour of audio")
    args = parser.parse_args()
    cases = ["quiet-guest", "bleed-10", "bleed-30", "dry-bleed", "loud-talker", "eight", "mixed"]
    for name in cases:
        if not (args.work / name / "truth.json").exists():
            make_conversation.write(args.work / name, make_conversation.CASES[name])
    print("## The mix against the truth\n")
    print(levels_table(cases, args.bench, args.work))
    print("\n## Gating against gain sharing\n")
    print(modes_table(["quiet-guest", "bleed-10", "dry-bleed", "eight"], args.bench, args.work))
    print("\n## The idle depth\n")
    print(depth_table(["quiet-guest", "bleed-10", "eight"], args.bench, args.work, [6, 9, 12, 15, 18, 24]))
    if args.hour:
        print("\n## Cost\n")
        print(cost_table(args.bench, args.work))
    return 0


if __name__ == "__main__":
    sys.exit(main())
