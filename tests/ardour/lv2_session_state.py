# SPDX-License-Identifier: AGPL-3.0-or-later
"""The LV2 plug-in's saved state inside a saved Ardour 7 session.

Ardour keeps an LV2 plug-in's state in the session folder, as lilv writes it:
plugins/<processor id>/<state-dir>/state.ttl, named by the processor's <lv2 state-dir>
in the session file. On saving it asks the plug-in for its state and writes a new stateN
folder only when that differs from the state it last loaded or saved. Quillon's settings are
one literal in it, the property "<plug-in URI>:StateString".
"""
import pathlib
import re
import xml.etree.ElementTree as ET

SETTINGS_LITERAL = re.compile(r'(:StateString>\s+")([^"]*)(")')


class StateError(Exception):
    pass


def state_file(session_dir, snapshot, plugin_uri):
    """The state.ttl that the session names for the plug-in `plugin_uri`."""
    session_dir = pathlib.Path(session_dir)
    root = ET.parse(session_dir / f"{snapshot}.ardour").getroot()
    found = [p for p in root.iter("Processor") if p.get("type") == "lv2" and p.get("unique-id") == plugin_uri]
    if len(found) != 1:
        raise StateError(f"{session_dir}: expected one LV2 processor {plugin_uri}, found {len(found)}")
    lv2 = found[0].find("lv2")
    if lv2 is None or not lv2.get("state-dir"):
        raise StateError(f"{session_dir}: Ardour saved no state for {plugin_uri}")
    path = session_dir / "plugins" / found[0].get("id") / lv2.get("state-dir") / "state.ttl"
    if not path.is_file():
        raise StateError(f"the session names a state that is not there: {path}")
    return path


def settings_literal(turtle):
    """The plug-in's settings block (JUCE's base-64 text) in a Turtle state."""
    found = SETTINGS_LITERAL.findall(turtle)
    if len(found) != 1:
        raise StateError(f"expected one settings property in the state, found {len(found)}")
    return found[0][1]


def put_settings(session_dir, snapshot, plugin_uri, turtle):
    """Replaces the plug-in's settings in the session's saved state by those of another
    Turtle state of the same plug-in; the rest of Ardour's state stays as Ardour wrote it."""
    path = state_file(session_dir, snapshot, plugin_uri)
    settings = settings_literal(turtle)
    text = path.read_text(encoding="utf-8")
    settings_literal(text)
    path.write_text(SETTINGS_LITERAL.sub(lambda m: m[1] + settings + m[3], text), encoding="utf-8")
