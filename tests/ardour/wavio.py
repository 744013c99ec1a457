# SPDX-License-Identifier: AGPL-3.0-or-later
"""WAV files as float32 arrays: 32-bit float in and out, and 16/24-bit integer PCM in.

Python's wave module knows integer PCM only; Ardour and quillon-render write IEEE float,
sometimes in the extensible header, so this reads the RIFF chunks itself.
"""
import struct

import numpy as np

FORMAT_PCM = 1
FORMAT_FLOAT = 3
FORMAT_EXTENSIBLE = 0xFFFE


class WavError(Exception):
    pass


def read(path):
    """Returns (samples as float32 [frames, channels], sample rate)."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise WavError(f"{path}: not a RIFF WAVE file")
    fmt = None
    payload = None
    pos = 12
    while pos + 8 <= len(data):
        chunk_id, size = struct.unpack_from("<4sI", data, pos)
        body = data[pos + 8 : pos + 8 + size]
        if chunk_id == b"fmt ":
            fmt = body
        elif chunk_id == b"data":
            payload = body
        pos += 8 + size + (size & 1)
    if fmt is None or payload is None or len(fmt) < 16:
        raise WavError(f"{path}: no fmt or data chunk")
    tag, channels, rate, _, block_align, bits = struct.unpack_from("<HHIIHH", fmt)
    if tag == FORMAT_EXTENSIBLE and len(fmt) >= 26:
        tag = struct.unpack_from("<H", fmt, 24)[0]
    frames = len(payload) // block_align
    payload = payload[: frames * block_align]
    if tag == FORMAT_FLOAT and bits == 32:
        samples = np.frombuffer(payload, dtype="<f4")
    elif tag == FORMAT_PCM and bits == 16:
        samples = np.frombuffer(payload, dtype="<i2").astype(np.float32) / 32768.0
    elif tag == FORMAT_PCM and bits == 24:
        raw = np.frombuffer(payload, dtype=np.uint8).reshape(-1, 3).astype(np.int32)
        ints = (raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)) << 8 >> 8
        samples = ints.astype(np.float32) / 8388608.0
    else:
        raise WavError(f"{path}: format {tag} with {bits} bits is not read here")
    return samples.reshape(frames, channels).astype(np.float32), rate


def write_float(path, samples, rate):
    """Writes [frames, channels] (or [frames]) as 32-bit IEEE float."""
    samples = np.asarray(samples, dtype="<f4")
    if samples.ndim == 1:
        samples = samples[:, None]
    channels = samples.shape[1]
    payload = samples.tobytes()
    fmt = struct.pack("<HHIIHH", FORMAT_FLOAT, channels, rate, rate * channels * 4, channels * 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(payload)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(payload)) + payload)
