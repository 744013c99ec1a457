#!/usr/bin/env bash
# SPDX-License-Identifier: AGPL-3.0-or-later
# The page tests' files, made once per build into the folder named:
#   speech.wav              the reference speech (12 s, 48 kHz stereo float)
#   Gäste – Folge 1.flac    the same 9 dB quieter, as FLAC, under a name that is not ASCII
#   notes.wav               text under an audio file's name, which the leveller must refuse
#   conversation/quiet-guest/track-1.wav, track-2.wav
#                           a two-person conversation, a track each (make_conversation.py)
#   long.mp3                the speech looped for PAGE_LONG_SECONDS (default an hour), 12 dB
#                           quieter, as a podcast's MP3
# Usage: tests/page/make-material.sh FOLDER
set -euo pipefail
# ffmpeg takes keys from its standard input ('q' stops it): whatever a caller's input holds must
# not cut a file short.
exec < /dev/null

here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make-material.sh FOLDER}
mkdir -p "$out"
cd "$out"
/usr/bin/python3 "$here/../../tools/presets/make_material.py" reference > /dev/null
cp reference/speech.wav speech.wav
ffmpeg -v error -y -i speech.wav -af volume=-9dB -c:a flac -sample_fmt s16 "Gäste – Folge 1.flac"
echo "These are the show notes, not a recording." > notes.wav
/usr/bin/python3 "$here/../../tools/leveller/conversation/make_conversation.py" conversation quiet-guest > /dev/null
# Encoded once and its frames repeated: an hour of encoding would take minutes. Copying a loop,
# FFmpeg 5.1 reports each restart as a harmless error with a packet dump: fatal ones only.
ffmpeg -v error -y -i speech.wav -af volume=-12dB -ac 1 -ar 44100 -c:a libmp3lame -b:a 64k loop.mp3
ffmpeg -v fatal -y -stream_loop -1 -i loop.mp3 -t "${PAGE_LONG_SECONDS:-3600}" -c copy long.mp3
rm loop.mp3
