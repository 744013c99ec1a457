# SPDX-License-Identifier: AGPL-3.0-or-later
"""A run of quillon-level caught at a known point, whatever the machine's load: the gate of
tests/support/SpillGate.cpp, preloaded, holds each job that opens a file's temporary levelled
audio, after the first `passed` ones, until the test opens the gate."""
import os
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
LIBRARY = os.environ.get("QUILLON_SPILL_GATE", str(ROOT / "build/tests/support/libquillon_spill_gate.so"))


class Gate:
    def __init__(self, folder, passed=0):
        self.path = Path(folder) / "gate"
        self.passed = passed

    def env(self):
        """What the program's environment needs for the gate to hold it."""
        # Under AddressSanitizer its runtime checks that it comes first of the libraries; the gate
        # wraps no memory call, so that order does not matter here and its check is turned off.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        return {"LD_PRELOAD": LIBRARY, "QUILLON_GATE": str(self.path), "QUILLON_GATE_PASS": str(self.passed),
                "ASAN_OPTIONS": asan}

    def wait_until_held(self, process, limit=600):
        """Returns once a job waits at the gate; `limit` seconds only keep a broken run from
        hanging the test."""
        held = Path(f"{self.path}.held")
        deadline = time.monotonic() + limit
        while not held.exists():
            if process.poll() is not None:
                raise AssertionError(f"the run ended ({process.returncode}) before a job reached the gate")
            if time.monotonic() > deadline:
                raise AssertionError(f"no job reached the gate in {limit} s")
            time.sleep(0.02)

    def open(self):
        self.path.touch()
