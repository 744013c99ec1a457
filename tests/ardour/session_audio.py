# SPDX-License-Identifier: AGPL-3.0-or-later
"""Puts an audio file on the track of a saved Ardour 7 session.

Ardour 7.3's Lua cannot import audio, so this edits the session file: the file goes into the
session's interchange folder as one source per channel, a whole-file region at position 0
goes onto the track's playlist, and the session range covers exactly the file, which is what
an export renders. Region and transport fades are switched off so no sample is touched on
the way to the plug-in.
"""
import pathlib
import shutil
import xml.etree.ElementTree as ET

# Ardour 7 writes audio-time positions as "a" and superclock ticks, lengths as
# "a<ticks>@<position>".
SUPERCLOCK_TICKS_PER_SECOND = 282240000
FADE_OPTIONS = ("use-region-fades", "use-transport-fades", "use-monitor-fades")


class SessionError(Exception):
    pass


def place_audio(session_dir, snapshot, audio_file, frames, channels, rate):
    session_dir = pathlib.Path(session_dir)
    state_file = session_dir / f"{snapshot}.ardour"
    tree = ET.parse(state_file)
    root = tree.getroot()
    ids = _IdCounter(root)

    def position(samples):
        return f"a{samples * SUPERCLOCK_TICKS_PER_SECOND // rate}"

    def length(samples):
        return f"{position(samples)}@{position(0)}"

    name = "input.wav"
    shutil.copyfile(audio_file, _audio_folder(session_dir) / name)

    sources = _child(root, "Sources")
    source_ids = []
    for channel in range(channels):
        source_ids.append(ids.next())
        ET.SubElement(sources, "Source", {"name": name, "type": "audio", "flags": "", "id": source_ids[-1],
                                          "captured-for": "", "take-id": "", "channel": str(channel),
                                          "origin": "", "gain": "1"})

    def region():
        attributes = {"name": "input", "type": "audio", "id": ids.next(), "channels": str(channels),
                      "start": position(0), "position": position(0), "sync-position": position(0),
                      "length": length(frames), "ancestral-start": position(0), "ancestral-length": length(0),
                      "whole-file": "1", "opaque": "1", "muted": "0", "locked": "0", "video-locked": "0",
                      "automatic": "0", "import": "0", "external": "0", "hidden": "0", "position-locked": "0",
                      "sync-marked": "0", "left-of-split": "0", "right-of-split": "0", "valid-transients": "0",
                      "stretch": "1", "shift": "1", "layering-index": "0", "tags": "", "first-edit": "nothing",
                      "scale-amplitude": "1", "envelope-active": "0", "default-fade-in": "0",
                      "default-fade-out": "0", "fade-in-active": "0", "fade-out-active": "0"}
        for channel, source_id in enumerate(source_ids):
            attributes[f"source-{channel}"] = source_id
            attributes[f"master-source-{channel}"] = source_id
        return attributes

    ET.SubElement(_child(root, "Regions"), "Region", region())
    playlists = root.findall("Playlists/Playlist")
    if len(playlists) != 1:
        raise SessionError(f"{state_file}: expected one playlist, found {len(playlists)}")
    ET.SubElement(playlists[0], "Region", region())

    ET.SubElement(_child(root, "Locations"), "Location",
                  {"id": ids.next(), "name": "session", "start": position(0), "end": position(frames),
                   "flags": "IsSessionRange", "locked": "0", "timestamp": "0", "cue": "0"})
    for option in _child(root, "Config"):
        if option.get("name") in FADE_OPTIONS:
            option.set("value", "0")

    ids.store()
    tree.write(state_file, encoding="UTF-8", xml_declaration=True)


class _IdCounter:
    """Ardour's object ids: new ones continue the session's counter, which is saved with it."""

    def __init__(self, root):
        self.root = root
        self.value = int(root.get("id-counter"))

    def next(self):
        self.value += 1
        return str(self.value)

    def store(self):
        self.root.set("id-counter", str(self.value))


def _child(root, tag):
    node = root.find(tag)
    if node is None:
        raise SessionError(f"the session has no <{tag}>")
    return node


def _audio_folder(session_dir):
    # Ardour refuses a session whose interchange folder holds more than one subfolder.
    folders = [p for p in (session_dir / "interchange").iterdir() if p.is_dir()]
    if len(folders) != 1:
        raise SessionError(f"{session_dir}: expected one interchange folder, found {len(folders)}")
    return folders[0] / "audiofiles"
