#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""The Debian package: built with cpack, clean under lintian, with every file where it belongs,
and usable as installed.

Usage: package_test.py --build-dir BUILD --cpack CPACK --out FOLDER --version VERSION
                       --programs NAME... --lua INSTALLED_PRESETS_LUA
Always: builds quillon_VERSION_amd64.deb into FOLDER, shows its computed dependencies, runs
lintian (no errors allowed), checks its file list against the layout, then unpacks it into a
temporary folder (dpkg-deb -x) and loads the unpacked bundles with the unpacked quillon-render
(and levels a file with the unpacked quillon-level, runs the live app and reads both desktop
entries),
without touching the system. Under CI=true it also installs the package with apt-get, shows that
Ardour finds both formats and their presets in the system's folders with an empty home, that
quillon-render runs from PATH and loads the installed bundle and that `man quillon-render`
shows its page; then purges it, and checks that none of its files is left and that a user's own
presets are as they were. Exit status 0 when every check passes, 1 when one fails.
"""
import argparse
import gzip
import hashlib
import math
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import wave

VST3 = "usr/lib/vst3/Quillon.vst3"
LV2 = "usr/lib/lv2/Quillon.lv2"
LV2_PRESETS = "usr/lib/lv2/Quillon-Factory-Presets.lv2"
VST3_PRESETS = "usr/share/vst3/presets/Orvane Sound/Quillon"
DOC = "usr/share/doc/quillon"
MAN = "usr/share/man/man1"
DESKTOP = "usr/share/applications/quillon-leveller.desktop"
APP_DESKTOP = "usr/share/applications/quillon.desktop"
ICON = "usr/share/icons/hicolor/256x256/apps/quillon.png"
LV2_URI = "https://orvane-sound.example/plugins/quillon"
# The folders of the package's own: a purge removes them with everything in them.
OWN_FOLDERS = (VST3, LV2, LV2_PRESETS, "usr/share/vst3/presets/Orvane Sound", DOC)


class Checks:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            self.passed += 1
            print(f"ok   {what}")
        else:
            self.failed += 1
            print(f"FAIL {what}" + (f"\n     {detail}" if detail else ""))
        return ok


def run(argv, env=None, check=True):
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace")
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    return done


def build_package(args):
    shutil.rmtree(args.out, ignore_errors=True)
    run([args.cpack, "--config", str(args.build_dir / "CPackConfig.cmake"), "-B", str(args.out)])
    return args.out / f"quillon_{args.version}_amd64.deb"


def package_files(deb):
    """Path -> (mode string, owner) of every file and folder, without the leading "./"."""
    entries = {}
    for line in run(["dpkg-deb", "-c", str(deb)]).stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.split(" -> ")[0].removeprefix("./").rstrip("/")
        if path:
            entries[path] = (mode, owner)
    return entries


def expected_files(programs, presets):
    """The files the package must hold, each at its place; bundle contents are matched apart."""
    files = {f"usr/bin/{p}" for p in programs} | {f"{MAN}/{p}.1.gz" for p in programs}
    if "quillon-level" in programs:
        files.add(DESKTOP)
    files |= {APP_DESKTOP, ICON}
    files |= {f"{DOC}/copyright", f"{DOC}/changelog.gz"}
    files |= {f"{VST3_PRESETS}/{name}.vstpreset" for name in presets}
    files |= {f"{VST3}/Contents/x86_64-linux/Quillon.so", f"{LV2}/manifest.ttl", f"{LV2_PRESETS}/manifest.ttl"}
    return files


def check_layout(checks, entries, programs, presets):
    files = {p for p, (mode, _) in entries.items() if not mode.startswith("d")}
    folders = {p for p, (mode, _) in entries.items() if mode.startswith("d")}
    expected = expected_files(programs, presets)
    checks.check(expected <= files, "the package holds each program, page, preset, bundle, copyright and changelog",
                 f"missing: {sorted(expected - files)}")
    inside_bundles = {p for p in files if p.startswith((VST3 + "/", LV2 + "/", LV2_PRESETS + "/"))}
    stray = files - expected - inside_bundles
    checks.check(not stray, "nothing else lies outside the bundles", f"also: {sorted(stray)}")
    lv2_files = {p.removeprefix(LV2 + "/") for p in inside_bundles if p.startswith(LV2 + "/")}
    checks.check({"manifest.ttl", "dsp.ttl"} <= lv2_files and any(f.endswith(".so") for f in lv2_files),
                 "the LV2 bundle holds its Turtle files and its library", f"holds: {sorted(lv2_files)}")
    preset_ttls = {p for p in inside_bundles if p.startswith(LV2_PRESETS + "/") and p.endswith(".ttl")}
    checks.check(len(preset_ttls) == len(presets) + 1, "the LV2 preset bundle holds a manifest and one file a preset",
                 f"holds: {sorted(preset_ttls)}")
    # Every folder on the way to a file, and no other.
    needed = {str(parent) for p in files for parent in pathlib.PurePosixPath(p).parents if str(parent) != "."}
    checks.check(folders == needed, "the package makes no empty folder", f"extra: {sorted(folders - needed)}")
    owners = {owner for _, owner in entries.values()}
    checks.check(owners == {"root/root"}, "root owns every file", f"owners: {owners}")
    modes = {p: mode for p, (mode, _) in entries.items()}
    wrong = [p for p in files if modes[p] != ("-rwxr-xr-x" if p.startswith("usr/bin/") else "-rw-r--r--")]
    wrong += [p for p in folders if modes[p] != "drwxr-xr-x"]
    checks.check(not wrong, "programs 0755, other files 0644, folders 0755",
                 ", ".join(f"{p} {modes[p]}" for p in sorted(wrong)))


def check_control(checks, deb, version):
    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Section"):
        fields[name] = run(["dpkg-deb", "-f", str(deb), name]).stdout.strip()
    print(f"     Depends: {fields['Depends']}")
    checks.check((fields["Package"], fields["Version"], fields["Architecture"]) == ("quillon", version, "amd64"),
                 f"the package is quillon {version} for amd64", str(fields))
    # dpkg-shlibdeps reads them from the binaries; the C library is a dependency of every one.
    checks.check("libc6 (>=" in fields["Depends"] and "libstdc++6" in fields["Depends"],
                 "its dependencies were computed from the binaries", fields["Depends"])


def check_lintian(checks, deb):
    done = run(["lintian", "--no-tag-display-limit", "--fail-on", "error", str(deb)], check=False)
    tags = [line for line in done.stdout.splitlines() if re.match(r"^[EWIPXO]: ", line)]
    for line in tags:
        print(f"     {line}")
    errors = [line for line in tags if line.startswith("E: ")]
    checks.check(done.returncode == 0 and not errors, "lintian reports no errors",
                 "\n     ".join(errors) or done.stdout + done.stderr)


def changelog_version(root):
    with gzip.open(root / DOC / "changelog.gz", "rt", encoding="utf-8") as f:
        first = f.readline()
    match = re.match(r"^quillon \(([^)]+)\)", first)
    return match.group(1) if match else first.strip()


def check_unpacked(checks, deb, programs, version):
    """Unpacked into a private folder, away from the system: the bundles load."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="quillon-deb-"))
    try:
        root = work / "root"
        run(["dpkg-deb", "-x", str(deb), str(root)])
        home = work / "home"
        home.mkdir()
        env = dict(os.environ, HOME=str(home))
        render = root / "usr/bin/quillon-render"
        for bundle in (VST3, LV2):
            done = run([render, "--plugin", root / bundle, "--info"], env=env, check=False)
            checks.check(done.returncode == 0 and "Parameters" in done.stdout,
                         f"the unpacked quillon-render loads the unpacked {bundle.rsplit('/', 1)[1]}",
                         done.stdout[-500:] + done.stderr[-500:])
        # With no --plugin and nothing in the home, a program finds the bundle of its own prefix.
        for fmt, bundle in (("vst3", VST3), ("lv2", LV2)):
            done = run([render, "--format", fmt, "--info"], env=env, check=False)
            checks.check(done.returncode == 0 and f"Bundle   {root / bundle}\n" in done.stdout,
                         f"unpacked and run with no --plugin, it finds and names its own prefix's {fmt} bundle",
                         done.stdout[:300] + done.stderr[-500:])
        if "quillon-level" in programs:
            check_unpacked_level(checks, root, work, env)
        if "quillon" in programs:
            check_unpacked_app(checks, root, env, version)
        # lilv sees the preset bundle beside the plug-in, with every factory preset.
        presets = preset_names(render, env)
        done = run(["lv2info", LV2_URI], env=dict(env, LV2_PATH=str(root / "usr/lib/lv2")), check=False)
        # lv2info: "Presets: NAME" and one NAME a line after it, up to a blank line.
        block = done.stdout.split("Presets:", 1)[-1].split("\n\n", 1)[0]
        listed = sorted(line.strip() for line in block.splitlines() if line.strip())
        checks.check(done.returncode == 0 and listed == presets, "lv2info lists the unpacked LV2 factory presets",
                     f"listed {listed}, not {presets}")
        for program in programs:
            page = run(["man", "-l", str(root / MAN / f"{program}.1.gz")], env=dict(env, MANPAGER="cat", MANWIDTH="80"),
                       check=False)
            checks.check(page.returncode == 0 and program in page.stdout and "--help" in page.stdout,
                         f"the manual page of {program} renders", page.stderr[-300:])
        checks.check(changelog_version(root) == version, f"the changelog's latest entry is version {version}",
                     f"it is {changelog_version(root)}")
        return presets
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_unpacked_level(checks, root, work, env):
    """The unpacked quillon-level, with no --plugin and nothing in the home, levels a file
    through its own prefix's VST3 bundle and names it."""
    folder = work / "level-in"
    folder.mkdir()
    with wave.open(str(folder / "tone.wav"), "wb") as f:
        f.setnchannels(2)
        f.setsampwidth(2)
        f.setframerate(48000)
        f.writeframes(b"".join(struct.pack("<hh", s, s)
                               for s in (round(3000 * math.sin(2 * math.pi * 440 * i / 48000)) for i in range(9600))))
    done = run([root / "usr/bin/quillon-level", "--no-progress", folder, "--out", work / "level-out"], env=env,
               check=False)
    checks.check(done.returncode == 0 and f", {root / VST3}\n" in done.stdout and (work / "level-out/tone.wav").is_file(),
                 "the unpacked quillon-level levels a file through its own prefix's VST3 bundle and names it",
                 done.stdout[:300] + done.stderr[-500:])


def check_unpacked_app(checks, root, env, version):
    """The live app runs (its --version needs no display) and both desktop entries start their
    program and show the package's icon."""
    done = run([root / "usr/bin/quillon", "--version"], env=env, check=False)
    checks.check(done.returncode == 0 and done.stdout == f"quillon {version}\n", "the unpacked live app runs",
                 done.stdout + done.stderr[-300:])
    for entry, command in ((APP_DESKTOP, "quillon"), (DESKTOP, "quillon-level --serve")):
        text = (root / entry).read_text() if (root / entry).is_file() else ""
        checks.check(f"\nExec={command}\n" in text and "\nIcon=quillon\n" in text,
                     f"{entry.rsplit('/', 1)[1]} starts {command} and shows the icon {ICON.rsplit('/', 1)[1]}", text)


def preset_names(render, env):
    listing = run([render, "--list-presets"], env=env).stdout
    return sorted(re.findall(r"^(\S.*)\n  ", listing, re.MULTILINE))


def digest(folder):
    return {str(p.relative_to(folder)): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in sorted(folder.rglob("*")) if p.is_file()}


def check_installed(checks, deb, entries, lua, presets):
    """Installed with apt (CI only): hosts find it with an empty home, the programs run from
    PATH, and a purge takes back every file and leaves the user's own presets."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="quillon-installed-"))
    home = work / "home"
    # A preset of the user's own, in the folder hosts save them to.
    own = home / ".vst3/presets/Orvane Sound/Quillon"
    own.mkdir(parents=True)
    (own / "My Leveller.vstpreset").write_bytes(b"VST3 preset of the user's own")
    before = digest(home)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LV2_PATH")}
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_CACHE_HOME=str(home / ".cache"),
               XDG_DATA_HOME=str(home / ".local/share"), DEBIAN_FRONTEND="noninteractive")
    installed = False
    try:
        done = run(["apt-get", "install", "-y", "-q", "--no-install-recommends", str(deb.resolve())], env=env,
                   check=False)
        installed = checks.check(done.returncode == 0, "apt-get installs the package", done.stdout[-800:] + done.stderr)
        if not installed:
            return
        check_ardour(checks, env, work, lua, presets)
        which = shutil.which("quillon-render", path=env.get("PATH"))
        checks.check(which == "/usr/bin/quillon-render", "quillon-render is on PATH", str(which))
        for fmt, bundle in (("vst3", VST3), ("lv2", LV2)):
            done = run(["quillon-render", "--format", fmt, "--info"], env=env, check=False)
            checks.check(done.returncode == 0 and f"Bundle   /{bundle}\n" in done.stdout and "Parameters" in done.stdout,
                         f"quillon-render --info from PATH loads and names /{bundle}",
                         done.stdout[:300] + done.stderr[-500:])
        page = run(["man", "quillon-render"], env=dict(env, MANPAGER="cat", MANWIDTH="80"), check=False)
        checks.check(page.returncode == 0 and "quillon-render" in page.stdout and "--plugin" in page.stdout,
                     "man quillon-render shows its page", page.stderr[-300:])
    finally:
        if installed or run(["dpkg-query", "-W", "quillon"], check=False).returncode == 0:
            done = run(["apt-get", "remove", "--purge", "-y", "-q", "quillon"], env=env, check=False)
            checks.check(done.returncode == 0, "apt-get remove --purge removes it", done.stdout[-800:] + done.stderr)
            left = sorted(p for p in entries if p.startswith(OWN_FOLDERS + ("usr/bin/", MAN + "/"))
                          and os.path.lexists("/" + p))
            checks.check(not left, "the purge leaves none of the package's files or folders", f"left: {left}")
            state = run(["dpkg-query", "-W", "-f", "${db:Status-Status}", "quillon"], check=False).stdout
            checks.check(state in ("", "not-installed"), "dpkg knows the package no more", state)
        checks.check(digest(home) == before, "the user's own presets in ~/.vst3/presets are as they were")
        shutil.rmtree(work, ignore_errors=True)


def check_ardour(checks, env, work, lua, presets):
    """Ardour 7, headless with an empty home, finds both formats in the system's folders, and
    each instance offers the factory presets installed in the system's preset folders."""
    scanner = pathlib.Path("/usr/lib/ardour7/ardour-vst3-scanner")
    if not checks.check(shutil.which("ardour7-lua") and scanner.exists(), "Ardour 7 is installed"):
        return
    home = work / "ardour-home"
    env = dict(env, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), XDG_CACHE_HOME=str(home / ".cache"),
               XDG_DATA_HOME=str(home / ".local/share"))

    def start(session):
        argv = ["timeout", "120", "ardour7-lua", str(lua), str(work / session), "Quillon", LV2_URI] + presets
        return run(argv, env=env, check=False).stdout.splitlines()

    # Its first start discovers the plug-ins: LV2 bundles through lilv, VST3 modules as new ones
    # for its scanner to describe.
    start("first")
    log = (home / ".config/ardour7/plugin_metadata/scan_log").read_text(encoding="utf-8", errors="replace")
    discovered = re.findall(r'type="VST3" path="([^"]*Quillon[^"]*)"', log)
    checks.check(discovered == [f"/{VST3}"], f"Ardour discovers the VST3 bundle in /{VST3.rsplit('/', 1)[0]}",
                 f"discovered {discovered}")
    checks.check(f"Bundle: file:///{LV2}/" in log, f"Ardour discovers the LV2 bundle in /{LV2.rsplit('/', 1)[0]}")
    for path in discovered:
        done = run([scanner, path], env=dict(env, LD_LIBRARY_PATH=str(scanner.parent)), check=False)
        checks.check(done.returncode == 0, f"Ardour's VST3 scanner describes {path}", done.stdout[-500:])
    # ardour7-lua now and then dies or hangs on its own (tests/ardour/ardour_host.py): a start
    # that put neither plug-in on a track is tried again, three times at most.
    for attempt in range(3):
        lines = start(f"second-{attempt}")
        if any(line.startswith("loaded ") for line in lines):
            break
    checks.check(f"loaded VST3 /{VST3}/Contents/x86_64-linux/Quillon.so" in lines,
                 "Ardour puts the installed VST3 plug-in on a track", "\n".join(lines[-5:]))
    checks.check(any(line.startswith("loaded LV2 ") for line in lines), "Ardour puts the installed LV2 plug-in on a track",
                 "\n".join(lines[-5:]))
    for kind in ("VST3", "LV2"):
        offered = [name for name in presets if f"preset {kind} {name} true" in lines]
        checks.check(offered == presets, f"its {kind} instance offers every factory preset from the system's folders",
                     f"offers {offered}, not {presets}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", type=pathlib.Path, required=True)
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--out", type=pathlib.Path, required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--programs", nargs="+", required=True)
    parser.add_argument("--lua", type=pathlib.Path, required=True)
    args = parser.parse_args()

    checks = Checks()
    deb = build_package(args)
    if not checks.check(deb.is_file(), f"cpack builds {deb.name}", f"in {args.out}: {os.listdir(args.out)}"):
        return 1
    print(f"     {deb} ({deb.stat().st_size // 1024} KiB)")
    entries = package_files(deb)
    check_control(checks, deb, args.version)
    check_lintian(checks, deb)
    presets = check_unpacked(checks, deb, args.programs, args.version)
    check_layout(checks, entries, args.programs, presets)
    if os.environ.get("CI", "").lower() == "true":
        check_installed(checks, deb, entries, args.lua, presets)
    else:
        print("     (off CI: the package is not installed; CI=true installs, uses and purges it)")
    print(f"{checks.passed} passed, {checks.failed} failed")
    return 0 if checks.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
