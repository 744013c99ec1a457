# SPDX-License-Identifier: AGPL-3.0-or-later
"""Ardour 7 as a headless host: sessions made with ardour7-lua, renders with ardour7-export.

Everything runs under a private home (config, cache, plug-in folders), so the user's own
Ardour setup is neither read nor touched, and nothing needs a display. The plug-in format is
a parameter: a PluginFormat says where the bundle goes, how Ardour finds it and how the
settings are handed to it.
"""
import dataclasses
import os
import pathlib
import shutil
import signal
import subprocess
import time

import lv2_session_state
import session_audio
import wavio

HERE = pathlib.Path(__file__).resolve().parent
ARDOUR_LUA = "ardour7-lua"
ARDOUR_EXPORT = "ardour7-export"
ARDOUR_LIBRARIES = pathlib.Path("/usr/lib/ardour7")
VST3_SCANNER = ARDOUR_LIBRARIES / "ardour-vst3-scanner"
SNAPSHOT = "quillon"
ATTEMPTS = 3
EXPORT_ATTEMPTS = 5
# ardour7-export runs the dummy engine at its default period. Before the first sample of the
# session range reaches the plug-in, Ardour has run it over whole periods of silence: the idle
# cycles since the session loaded (how many depends on timing), a second of export pre-roll,
# and the latency pre-roll, which ends as the range starts, one plug-in latency into a period.
ENGINE_PERIOD = 1024
FIRST_PERIOD = 48
# The plug-in's output depends on a long silence only through where it ends within the
# plug-in's own frame cycles, so a run of consecutive periods stands for every count.
CANDIDATE_PERIODS = 30
# A run takes about 5 s; now and then one hangs, and is stopped.
SECONDS_PER_RUN = 40


class HostError(Exception):
    pass


@dataclasses.dataclass(frozen=True)
class PluginFormat:
    name: str
    ardour_type: str  # the name in ARDOUR.PluginType
    home_folder: str  # the folder under $HOME that Ardour searches for this format
    plugin_id: str  # what ARDOUR.LuaAPI.new_plugin looks up: name or unique id, or URI
    # (reference.Parameter, text) -> the number the host's parameter takes; None where the
    # format gives the host no parameter to set, and the settings go in the plug-in's state.
    host_value: object = None
    scanner: pathlib.Path = None  # run on the installed bundle so Ardour's cache lists it

    @property
    def settings_in_state(self):
        return self.host_value is None


VST3 = PluginFormat("vst3", "VST3", ".vst3", "Quillon", lambda parameter, text: parameter.normalised(text),
                    VST3_SCANNER)
# JUCE's LV2 client makes the parameters LV2 parameters (patch:writable), which Ardour 7's Lua
# cannot set; the plug-in's settings are its state, which Ardour keeps in the session folder.
# Hosts store the URI in their sessions, so the test holds it here, as a saved session would.
LV2 = PluginFormat("lv2", "LV2", ".lv2", "https://orvane-sound.example/plugins/quillon")
FORMATS = {f.name: f for f in (VST3, LV2)}


def missing_programs(plugin_format):
    """The Ardour programs this host needs that are not installed."""
    needed = [ARDOUR_LUA, ARDOUR_EXPORT]
    missing = [p for p in needed if shutil.which(p) is None]
    if plugin_format.scanner and not plugin_format.scanner.exists():
        missing.append(str(plugin_format.scanner))
    return missing


def skip_status(plugin_formats, skip):
    """None when Ardour is there for each of the formats; else says so and gives the exit
    status: `skip`, or 1 under CI=true, where a missing Ardour is a failure."""
    missing = sorted({program for f in plugin_formats for program in missing_programs(f)})
    if not missing:
        return None
    message = f"Ardour 7 is not installed (missing {', '.join(missing)}; Debian package 'ardour')"
    if os.environ.get("CI", "").lower() == "true":
        print(f"FAIL: {message}, and CI needs it")
        return 1
    print(f"SKIP: {message}")
    return skip


class ArdourHost:
    def __init__(self, plugin_format, bundle, work_dir, settings_state=None, log=print):
        """`settings_state`, (settings) -> a Turtle state of the plug-in with those settings,
        is needed where the format takes the settings in the plug-in's state."""
        if plugin_format.settings_in_state and settings_state is None:
            raise ValueError(f"{plugin_format.name} takes its settings in a state: give settings_state")
        self.format = plugin_format
        self.settings_state = settings_state
        self.bundle = pathlib.Path(bundle)
        self.work_dir = pathlib.Path(work_dir)
        self.home = self.work_dir / "home"
        self.log = log
        self.broken_runs = 0
        self.rejected = 0
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # LV2_PATH too, so an LV2 bundle of the same URI installed elsewhere cannot stand in.
        self.env.update(HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / ".config"),
                        XDG_CACHE_HOME=str(self.home / ".cache"), XDG_DATA_HOME=str(self.home / ".local/share"),
                        LV2_PATH=str(self.home / LV2.home_folder))

    def install(self):
        """Copies the bundle into the private home and, where the format needs it, scans it."""
        if not self.bundle.is_dir():
            raise HostError(f"no plug-in bundle at {self.bundle}")
        target = self.home / self.format.home_folder / self.bundle.name
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(self.bundle, target)
        if self.format.scanner is None:
            return
        # Ardour takes a cache entry only when it is strictly newer than the module, and the
        # scanner stamps it with the module's time, so the copy is made a minute older.
        stamp = time.time() - 60
        for path in target.rglob("*"):
            os.utime(path, (stamp, stamp))
        done = self._run([str(self.format.scanner), "-f", str(target)], {"LD_LIBRARY_PATH": str(ARDOUR_LIBRARIES)})
        if done.returncode != 0:
            raise HostError(f"the VST3 scanner failed on {target}:\n{done.stdout}")

    def prerolls(self, latency):
        """The lengths of silence an export may run through a plug-in of `latency` samples."""
        return [n * ENGINE_PERIOD - latency for n in range(FIRST_PERIOD, FIRST_PERIOD + CANDIDATE_PERIODS)]

    def make_session(self, name, audio_file, settings, parameters):
        """A saved session at `audio_file`'s sample rate whose track plays the file through the
        plug-in, set to `settings` (parameter name -> text, as quillon-render takes them)."""
        unknown = [label for label in settings if label not in parameters]
        if unknown:
            raise HostError(f"the plug-in has no parameter {', '.join(unknown)}")
        samples, rate = wavio.read(audio_file)
        session_dir = self.work_dir / name
        values = [] if self.format.settings_in_state else [
            f"{label}={self.format.host_value(parameters[label], text)!r}" for label, text in settings.items()]
        argv = [ARDOUR_LUA, str(HERE / "lua" / "make_session.lua"), str(session_dir), SNAPSHOT, str(rate),
                self.format.ardour_type, self.format.plugin_id] + values
        for attempt in range(1, ATTEMPTS + 1):
            shutil.rmtree(session_dir, ignore_errors=True)
            done = self._run(argv)
            if done.returncode == 0 and (session_dir / f"{SNAPSHOT}.ardour").exists():
                break
            refusal = [line for line in done.stdout.splitlines() if line.startswith("make_session:")]
            if refusal:
                raise HostError(refusal[0])
            self._note_failure("ardour7-lua (making the session)", attempt, done, ATTEMPTS)
        if self.format.settings_in_state:
            lv2_session_state.put_settings(session_dir, SNAPSHOT, self.format.plugin_id, self.settings_state(settings))
        session_audio.place_audio(session_dir, SNAPSHOT, audio_file, samples.shape[0], samples.shape[1], rate)
        return session_dir

    def export(self, session_dir, out_file, frames, accept=lambda samples: True):
        """Renders the session range through the master bus into a 32-bit float WAV.
        Faults of ardour7-export 7.3 come and go from run to run, also with LSP's compressor in
        place of our plug-in: now and then it aborts (a corrupted heap) or hangs, sometimes after
        writing a file of full length whose samples may be damaged, and on a loaded machine it
        has lined a clean render up 16 samples early. So a run counts only when it exits
        cleanly with all `frames` and `accept` takes its samples; others are repeated, and after
        the last attempt the last clean render is returned for the caller to judge."""
        argv = [ARDOUR_EXPORT, "-b", "float", "-o", str(out_file), str(session_dir), SNAPSHOT]
        last = None
        for attempt in range(1, EXPORT_ATTEMPTS + 1):
            pathlib.Path(out_file).unlink(missing_ok=True)
            done = self._run(argv)
            if done.returncode == 0 and _frames_in(out_file) == frames:
                last = wavio.read(out_file)[0]
                if accept(last):
                    return last
                self.rejected += 1
                self.log("  ardour7-export's render is not the one expected, exporting again")
                continue
            self.broken_runs += 1
            if attempt < EXPORT_ATTEMPTS or last is None:
                self._note_failure("ardour7-export", attempt, done, EXPORT_ATTEMPTS)
        return last

    def read_parameters(self, session_dir):
        """The plug-in's parameters (label -> host value) after Ardour reopens the session."""
        argv = [ARDOUR_LUA, str(HERE / "lua" / "reopen_session.lua"), str(session_dir), SNAPSHOT]
        for attempt in range(1, ATTEMPTS + 1):
            done = self._run(argv)
            values = {}
            for line in done.stdout.splitlines():
                if line.startswith("parameter "):
                    label, value = line[len("parameter "):].rsplit("=", 1)
                    values[label] = float(value)
            if done.returncode == 0 and values:
                return values
            self._note_failure("ardour7-lua (reading the parameters back)", attempt, done, ATTEMPTS)

    def restored_state(self, session_dir):
        """The plug-in's state (Turtle) as the plug-in gives it back after Ardour reopens the
        session and restores it: Ardour saves the session again, and keeps the state it loaded
        only when the plug-in reports the same."""
        argv = [ARDOUR_LUA, str(HERE / "lua" / "reopen_session.lua"), str(session_dir), SNAPSHOT, "save"]
        for attempt in range(1, ATTEMPTS + 1):
            done = self._run(argv)
            if done.returncode == 0 and "reopen_session: saved" in done.stdout:
                break
            self._note_failure("ardour7-lua (saving the reopened session)", attempt, done, ATTEMPTS)
        path = lv2_session_state.state_file(session_dir, SNAPSHOT, self.format.plugin_id)
        return path.read_text(encoding="utf-8")

    def _note_failure(self, what, attempt, done, attempts):
        detail = done.stdout.strip().splitlines()[-5:]
        if attempt == attempts:
            raise HostError(f"{what} failed {attempts} times; last exit status {done.returncode}:\n" + "\n".join(detail))
        self.log(f"  {what} failed (exit status {done.returncode}), trying again")

    def _run(self, argv, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        # A session of its own, so a timeout ends Ardour together with anything it started.
        process = subprocess.Popen(argv, env=env, cwd=self.work_dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, errors="replace", start_new_session=True)
        try:
            out, _ = process.communicate(timeout=SECONDS_PER_RUN)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, _ = process.communicate()
            out += f"\n(stopped after {SECONDS_PER_RUN} s)"
        except BaseException:
            os.killpg(process.pid, signal.SIGKILL)
            raise
        return subprocess.CompletedProcess(argv, process.returncode, out.replace("\r", "\n"))


def _frames_in(path):
    try:
        return wavio.read(path)[0].shape[0]
    except (OSError, wavio.WavError):
        return -1
