#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Writes the media fuzzer's starting files, with ffmpeg.

Usage: media_seeds.py SEED_DIR [NAME...]

One small file (a few kilobytes, a fraction of a second) in every container the tools read, with
what the media layer carries over where the container holds it: tags, cover art, chapters and a
video stream. Besides: five channels for the down-mixer, and its layout changing part way; a
timestamp gap; MPEG-TS and FLV, whose streams may appear while they are read. With NAMEs, only
those files.
"""
import pathlib
import subprocess
import sys
import tempfile

BITEXACT = ["-fflags", "+bitexact", "-flags:a", "+bitexact", "-flags:v", "+bitexact"]


def tone(rate=8000, seconds=0.25, channels=1):
    layout = {1: "mono", 2: "stereo", 5: "5.0", 6: "5.1"}[channels]
    return f"sine=frequency=440:sample_rate={rate}:duration={seconds},aformat=channel_layouts={layout}"


X264 = ["-c:v", "libx264", "-preset", "ultrafast", "-g", "2"]


def command(audio, codec, video=None, tags=False, cover=False):
    """ffmpeg's arguments for a file of `audio` (a lavfi source) in `codec` (output options),
    with a 16x16 video encoded by `video`, the tags and chapters, or a cover picture."""
    inputs, maps = ["-f", "lavfi", "-i", audio], ["-map", "0:a"]
    if video:
        inputs += ["-f", "lavfi", "-i", "testsrc=size=16x16:rate=10:duration=0.3"]
        maps += ["-map", "1:v", *video]
    if tags:
        inputs += ["-i", "{meta}"]
        maps += ["-map_metadata", str(inputs.count("-i") - 1), "-map_chapters", str(inputs.count("-i") - 1)]
    if cover:
        inputs += ["-i", "{cover}"]
        maps += ["-map", f"{inputs.count('-i') - 1}:v", "-c:v", "copy", "-disposition:v", "attached_pic"]
    return inputs + maps + codec


def seeds():
    yield "pcm.wav", command(tone(), ["-c:a", "pcm_s16le"])
    yield "float-stereo.wav", command(tone(channels=2, seconds=0.05), ["-c:a", "pcm_f32le"])
    yield "pcm.aiff", command(tone(seconds=0.1), ["-c:a", "pcm_s24be"])
    yield "pcm.w64", command(tone(seconds=0.1), ["-c:a", "pcm_s16le"])
    yield "pcm.caf", command(tone(seconds=0.1), ["-c:a", "pcm_s16le"])
    yield "tagged.flac", command(tone(), ["-c:a", "flac"], tags=True, cover=True)
    yield "five-channels.flac", command(tone(channels=5, seconds=0.1), ["-c:a", "flac"])
    yield "id3-cover.mp3", command(tone(), ["-c:a", "libmp3lame", "-b:a", "8k"], tags=True, cover=True)
    yield "vorbis.ogg", command(tone(), ["-c:a", "libvorbis", "-q:a", "0"], tags=True)
    yield "opus.opus", command(tone(rate=48000), ["-c:a", "libopus", "-b:a", "6k"], tags=True)
    yield "speex.spx", command(tone(), ["-c:a", "libspeex", "-f", "ogg"])
    yield "aac.m4a", command(tone(), ["-c:a", "aac", "-b:a", "8k"], tags=True, cover=True)
    yield "alac.m4a", command(tone(seconds=0.1), ["-c:a", "alac"], tags=True)
    yield "video.mp4", command(tone(), ["-c:a", "aac", "-b:a", "8k"], video=X264, tags=True)
    yield "pcm-video.mov", command(tone(seconds=0.1), ["-c:a", "pcm_s16le"], video=X264)
    yield "video-flac.mkv", command(tone(), ["-c:a", "flac"], video=X264, tags=True)
    yield "pcm.mka", command(tone(seconds=0.1), ["-c:a", "pcm_s16le", "-f", "matroska"])
    yield "video-opus.webm", command(tone(rate=48000), ["-c:a", "libopus", "-b:a", "6k"],
                                     video=["-c:v", "libvpx", "-deadline", "realtime"])
    yield "video-aac.ts", command(tone(), ["-c:a", "aac", "-b:a", "8k", "-f", "mpegts"], video=X264)
    yield "video-aac.flv", command(tone(), ["-c:a", "aac", "-b:a", "8k"], video=X264)
    yield "wmav2.wma", command(tone(), ["-c:a", "wmav2", "-b:a", "24k"])
    yield "adts.aac", command(tone(), ["-c:a", "aac", "-b:a", "8k", "-f", "adts"])
    yield "surround.ac3", command(tone(rate=32000, channels=6, seconds=0.1), ["-c:a", "ac3", "-b:a", "96k"])
    yield "mp2.mp2", command(tone(rate=16000), ["-c:a", "mp2", "-b:a", "32k"])
    yield "wavpack.wv", command(tone(seconds=0.1), ["-c:a", "wavpack"])
    yield "tta.tta", command(tone(seconds=0.1), ["-c:a", "tta"])
    yield "aac.3gp", command(tone(), ["-c:a", "aac", "-b:a", "8k"])
    # A second of the timeline missing after the first packets.
    yield "gap.mka", command(tone(seconds=0.3) + ",asetpts='if(gte(T,0.1),PTS+SR,PTS)'",
                             ["-c:a", "flac", "-f", "matroska"])


def run(args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *map(str, args)], check=True)


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out = pathlib.Path(sys.argv[1])
    wanted = set(sys.argv[2:])
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        files = {"cover": scratch / "cover.png", "meta": scratch / "meta.txt"}
        run(["-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", files["cover"]])
        files["meta"].write_text(";FFMETADATA1\ntitle=Seed\nartist=Fuzz\n"
                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=100\ntitle=One\n"
                                 "[CHAPTER]\nTIMEBASE=1/1000\nSTART=100\nEND=250\ntitle=Two\n")
        for name, args in seeds():
            if name in wanted or not wanted:
                run([*(str(a).format(**files) for a in args), *BITEXACT, out / name])
        if wanted and "layout-change.ac3" not in wanted:
            return 0
        # An AC-3 stream whose layout turns from 5.0 into 4.1 (five channels each) part way.
        for layout in ("5.0", "4.1"):
            run([*command(tone(rate=32000, channels=5, seconds=0.1).replace("5.0", layout), ["-c:a", "ac3", "-b:a", "96k"]),
                 *BITEXACT, scratch / f"{layout}.ac3"])
        (out / "layout-change.ac3").write_bytes((scratch / "5.0.ac3").read_bytes() + (scratch / "4.1.ac3").read_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
