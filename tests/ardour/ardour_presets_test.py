#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Ardour 7 lists Quillon's factory presets in its preset menu, from the folders where
scripts/run.sh installs them: the .vstpreset files for the VST3 build and the preset bundle
beside the LV2 build; and it loads each LV2 preset into an instance.

Usage: ardour_presets_test.py --vst3 BUNDLE --lv2 BUNDLE --presets FOLDER --renderer QUILLON_RENDER
FOLDER is the build's presets folder (quillon-presets' output). The expected names come from
quillon-render --list-presets. Runs under a private home, like the Ardour render test. Exit status
0 when every check passes, 1 when one fails, 77 (skipped) when Ardour is not installed, except
under CI=true, where a missing Ardour is a failure.
"""
import argparse
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import ardour_host

SKIP = 77
LV2_URI = "https://orvane-sound.example/plugins/quillon"


def expected_names(renderer):
    listing = subprocess.run([renderer, "--list-presets"], check=True, capture_output=True, text=True).stdout
    return sorted(re.findall(r"^(\S.*)\n  ", listing, re.MULTILINE))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vst3", type=pathlib.Path, required=True)
    parser.add_argument("--lv2", type=pathlib.Path, required=True)
    parser.add_argument("--presets", type=pathlib.Path, required=True)
    parser.add_argument("--renderer", required=True)
    args = parser.parse_args()

    status = ardour_host.skip_status([ardour_host.VST3, ardour_host.LV2], SKIP)
    if status is not None:
        return status

    names = expected_names(args.renderer)
    work = pathlib.Path(tempfile.mkdtemp(prefix="quillon-ardour-presets-"))
    try:
        host = ardour_host.ArdourHost(ardour_host.VST3, args.vst3.resolve(), work)
        host.install()
        # Where scripts/run.sh puts them.
        shutil.copytree(args.presets / "vst3/presets", host.home / ".vst3/presets")
        for bundle in (args.lv2, args.presets / "lv2/Quillon-Factory-Presets.lv2"):
            shutil.copytree(bundle, host.home / ".lv2" / bundle.name)
        done = host._run([ardour_host.ARDOUR_LUA, str(ardour_host.HERE / "lua" / "list_presets.lua"),
                          str(work / "session"), "Quillon", LV2_URI])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = done.stdout.splitlines()
    passed = failed = 0
    # (what, the lines' start, the preset's name in the rest of the line or None)
    checks = [(f"Ardour lists the {kind} presets", f"preset {kind} ", lambda rest: rest) for kind in ("VST3", "LV2")]
    checks.append(("Ardour loads each LV2 preset", "loaded LV2 ",
                   lambda rest: rest[: -len(" true")] if rest.endswith(" true") else None))
    for what, start, name_of in checks:
        found = sorted(filter(None, (name_of(line[len(start):]) for line in lines if line.startswith(start))))
        if found == names:
            passed += 1
            print(f"ok   {what}: {', '.join(found)}")
        else:
            failed += 1
            print(f"FAIL {what}: {found}, not {names}")
    if done.returncode != 0:
        failed += 1
        print(f"FAIL ardour7-lua ended with status {done.returncode}:\n" + "\n".join(lines[-5:]))
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
