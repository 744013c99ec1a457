#!/bin/bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# Quillon's LV2 build in PipeWire's filter-chain, headless, on Debian 12's PipeWire: a PipeWire of
# its own (quillon-filter-chain.conf) with WirePlumber on a private D-Bus to link the streams;
# pw-cat plays SPEECH into the filter's sink and pw-record records the null sink's monitor, which
# the filter's output is linked to, into OUT. Says whether PipeWire survived. A manual trial
# (docs/live.md): scripts/setup.sh pipewire-trial installs what it needs.
# Usage: trial.sh LV2_FOLDER SPEECH.wav OUT.wav   (LV2_FOLDER holds Quillon.lv2)
set -u
[ $# -eq 3 ] || { echo "usage: $0 LV2_FOLDER SPEECH.wav OUT.wav" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
run=$(mktemp -d)
export XDG_RUNTIME_DIR=$run LV2_PATH=$1
pipewire -c "$here/quillon-filter-chain.conf" > "$run/pipewire.log" 2>&1 & pipewire=$!
for _ in $(seq 50); do [ -S "$run/pipewire-0" ] && break; sleep 0.1; done
dbus-run-session -- wireplumber > "$run/wireplumber.log" 2>&1 & wireplumber=$!
# WirePlumber links the filter's output to the null sink once it has seen both.
for _ in $(seq 50); do pw-link -l 2>/dev/null | grep -q 'quillon_output:output_FL' && break; sleep 0.1; done
pw-record --rate 48000 --channels 2 --format f32 --target null-sink -P '{ stream.capture.sink = true }' "$3" & record=$!
sleep 1
pw-cat --playback --target quillon_input "$2"
echo "pw-cat: exit status $?"
sleep 1
kill -INT $record; wait $record
if kill -0 $pipewire 2>/dev/null; then echo "PipeWire still runs"; else echo "PipeWire is gone:"; tail -3 "$run/pipewire.log"; fi
kill $wireplumber $pipewire 2>/dev/null
wait
rm -rf "$run"
