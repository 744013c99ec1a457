#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Every program that writes a final name, over every kind of thing at that name: nothing, a
regular file, a link to someone else's file, a FIFO, a character device of our own (mknod c 1 3,
never the system's /dev/null), and a link planted at the old fixed temporary name. A regular or
missing target gets the whole new file; a FIFO or a device gets the bytes written into it and
stays what it was; a link is refused, and neither it nor its target is touched; no temporary is
left beside the target or in the temporary folder.

Run: QUILLON_LEVEL=... QUILLON_RENDER=... test_targets.py -v
"""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "ardour"))
import wavio  # noqa: E402

LEVEL = os.environ.get("QUILLON_LEVEL", str(ROOT / "build/tools/quillon-level/quillon-level"))
RENDER = os.environ.get("QUILLON_RENDER", str(ROOT / "build/tools/quillon-render/quillon-render"))
VICTIM = b"someone else's file\n"


# Each program as a user runs it, with the final name it is asked to write: (its name, the
# target's name, its command for an input folder, an output folder and the target).
PROGRAMS = [
    ("render audio", "node.wav", lambda inp, out, t: [RENDER, inp / "talk.wav", t]),
    ("render --state-out .quillon", "node.quillon", lambda inp, out, t: [RENDER, "--info", "--state-out", t]),
    ("render --state-out .vstpreset", "node.vstpreset", lambda inp, out, t: [RENDER, "--info", "--state-out", t]),
    ("render --state-out other name", "node.state", lambda inp, out, t: [RENDER, "--info", "--state-out", t]),
    ("level --report", "node.json", lambda inp, out, t: [LEVEL, "--no-progress", inp, "--out", out, "--report", t]),
    ("level output", "talk.wav", lambda inp, out, t: [LEVEL, "--no-progress", "--force", inp, "--out", t.parent]),
]

# The kinds of thing at the target, and what becomes of it.
ROWS = ["missing", "regular file", "link to a file", "fifo", "character device", "link at the old temporary name"]


def reading(path, keeper):
    """Reads a FIFO to its end on a thread of its own; the returned join() gives the bytes."""
    os.link(path, keeper)  # a second name for the FIFO, should a program replace the first
    got = {}
    thread = threading.Thread(target=lambda: got.setdefault("bytes", Path(path).read_bytes()), daemon=True)
    thread.start()

    def join():
        # A reader still waiting for a writer that never came gets its end of file.
        try:
            os.close(os.open(keeper, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        thread.join(timeout=60)
        return got.get("bytes", b"")
    return join


class Targets(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="quillon-targets-test-"))
        self.inputs = self.dir / "in"
        self.inputs.mkdir()
        t = np.arange(48000) / 48000
        tone = 0.3 * np.sin(2 * np.pi * 440 * t)
        wavio.write_float(self.inputs / "talk.wav", np.stack([tone, tone], axis=1), 48000)
        self.temporary = self.dir / "tmp"
        self.temporary.mkdir()
        self.env = dict(os.environ, TMPDIR=str(self.temporary))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_program(self, command, target):
        """Runs it with its target at FOLDER/t/NAME and any other output in FOLDER/out."""
        target.parent.mkdir(parents=True, exist_ok=True)
        out = target.parent.parent / "out"
        return subprocess.run([str(c) for c in command(self.inputs, out, target)], capture_output=True,
                              env=self.env, timeout=120)

    def plant(self, row, target, victim):
        if row == "regular file":
            target.write_bytes(b"the old output\n")
        elif row == "link to a file":
            target.symlink_to(victim)
        elif row == "fifo":
            os.mkfifo(target)
        elif row == "character device":
            os.mknod(target, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        elif row == "link at the old temporary name":
            (target.parent / f".{target.name}.quillon-part").symlink_to(victim)

    def test_every_program_over_every_kind_of_target(self):
        for program, name, command in PROGRAMS:
            # What the program writes at a fresh name, for the FIFO and the device to compare with.
            fresh = self.dir / program.replace(" ", "-") / "fresh" / "t" / name
            made = self.run_program(command, fresh)
            self.assertEqual(made.returncode, 0, made.stderr.decode())
            expected = fresh.read_bytes()
            for row in ROWS:
                with self.subTest(program=program, target=row):
                    self.check(program, name, command, row, expected)

    def check(self, program, name, command, row, expected):
        target = self.dir / program.replace(" ", "-") / row.replace(" ", "-") / "t" / name
        target.parent.mkdir(parents=True)
        victim = self.dir / "elsewhere" / f"{program}-{row}".replace(" ", "-")
        victim.parent.mkdir(exist_ok=True)
        victim.write_bytes(VICTIM)
        try:
            self.plant(row, target, victim)
        except PermissionError as e:
            self.skipTest(f"cannot make a {row} here: {e}")
        planted = {p.name for p in target.parent.iterdir()}
        before = os.lstat(target) if os.path.lexists(target) else None

        join = reading(target, victim.with_name(victim.name + "-fifo")) if row == "fifo" else None
        result = self.run_program(command, target)
        fifo_bytes = join() if join else None
        said = (result.stdout + result.stderr).decode()

        after = os.lstat(target)
        if row == "link to a file":
            self.assertIn("symbolic link", said)
            if program != "level --report":  # the report's own exit status is not this table's concern
                self.assertNotEqual(result.returncode, 0, said)
            self.assertTrue(stat.S_ISLNK(after.st_mode))
            self.assertEqual(os.readlink(target), str(victim))
        elif row in ("fifo", "character device"):
            self.assertEqual(result.returncode, 0, said)
            self.assertEqual(stat.S_IFMT(after.st_mode), stat.S_IFMT(before.st_mode))
            self.assertEqual((after.st_ino, after.st_rdev), (before.st_ino, before.st_rdev))
            if row == "fifo":
                self.assertEqual(self.comparable(program, fifo_bytes), self.comparable(program, expected))
        else:
            self.assertEqual(result.returncode, 0, said)
            self.assertTrue(stat.S_ISREG(after.st_mode))
            self.assertEqual(self.comparable(program, target.read_bytes()), self.comparable(program, expected))
        self.assertEqual(victim.read_bytes(), VICTIM)
        self.assertEqual({p.name for p in target.parent.iterdir()}, planted | {name})
        self.assertEqual(list(self.temporary.iterdir()), [])

    @staticmethod
    def comparable(program, data):
        """The bytes, or for a report its rows without the output's path, which differs by run."""
        if program != "level --report":
            return data
        return [{k: v for k, v in r.items() if k != "output"} for r in json.loads(data)["files"]]


if __name__ == "__main__":
    unittest.main()
