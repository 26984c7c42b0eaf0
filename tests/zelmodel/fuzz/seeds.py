"""Writes the seed corpus of the container fuzzer: small valid metadata
sections, each prefixed with the fuzzer's mode byte (odd: the fuzzer wraps the
section in a valid container with a data region of (byte >> 1) * 16 bytes),
plus the same models as whole containers (mode byte 0).

Usage: seeds.py OUT_DIR [CATALOGUE_DIR]

With a catalogue directory (the model-file writer's fixtures), every file under
it is added too, prefixed with mode byte 0 (a whole container).
"""
import os
import struct
import sys
import zlib

DATA_UNITS = 4  # data region of 4 * 16 bytes = 16 floats


def varint(v):
    if v < 251:
        return bytes([v])
    if v <= 0xFFFF:
        return bytes([251]) + struct.pack("<H", v)
    if v <= 0xFFFFFFFF:
        return bytes([252]) + struct.pack("<I", v)
    return bytes([253]) + struct.pack("<Q", v)


def string(s):
    b = s.encode()
    return varint(len(b)) + b


def tensor(index):
    # One element at `index`, rank 1.
    return b"".join(varint(v) for v in (4 * index, 4 * index + 4, 1, 1, 1, 1, 1, 1, 1, 1, 1))


def container(metadata, data):
    for h in range(5, 64):
        pad = (64 - (6 + h + len(metadata)) % 64) % 64
        body = struct.pack("<I", len(metadata)) + metadata + bytes(pad) + data
        fields = bytes([0x9D, 0x4E, 0x27, 0xB3, 0x5A]) + varint(7) + varint(len(body)) + varint(zlib.crc32(body))
        header = fields + varint(zlib.crc32(fields))
        if len(header) == h:
            return struct.pack("<H", h) + header + body
    raise RuntimeError("no consistent header length")


def stft(rate, fft, window, sym, hop):
    return varint(rate) + varint(fft) + varint(window) + varint(0) + varint(sym) + varint(hop)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    head = string("seed") + varint(1000) + varint(2000) + varint(3000)
    enrollment = varint(5) + stft(16000, 512, 400, 0, 160) + varint(500) + varint(1) + varint(2) + varint(3)
    seeds = {
        "passthrough_default": head + varint(1) + varint(4),
        "passthrough_enhancement": head + varint(1) + varint(0) + stft(48000, 960, 960, 0, 480) + varint(2)
        + b"\x01" + struct.pack("<f", 0.5) + b"\x00" + b"\x01" + struct.pack("<f", 6.0) + varint(0) + varint(0)
        + varint(0) + varint(30000000) + b"\x01" + varint(0) + varint(1) + varint(1) + varint(0) + varint(2)
        + varint(0) + struct.pack("<4f", 0.2, 0.8, 0.7, 0.0) + varint(0) + varint(0),
        "passthrough_vad": head + varint(1) + varint(2) + stft(16000, 320, 320, 1, 160) + varint(1)
        + struct.pack("<f", 3.0) + varint(1) + varint(1500000000) + varint(0) + varint(5),
        "passthrough_analysis": head + varint(1) + varint(3) + stft(16000, 512, 512, 0, 256) + varint(300)
        + varint(20) + struct.pack("<3f", 0.1, 0.2, 0.7) + b"\x01" + varint(5) + varint(6),
        "passthrough_enrollment": head + varint(1) + enrollment,
    }
    conv = lambda i: tensor(i) + b"\x01" + tensor(i + 1)
    norm = lambda i: tensor(i) + tensor(i + 1) + tensor(i + 2) + tensor(i + 3)
    titanet = tensor(0) + varint(1) + b"\x01" + varint(1) + b"\x01" + conv(1) + conv(2) + norm(3) + b"\x00\x00" \
        + conv(4) + conv(5) + b"\x00" + b"\x00" * 4 + conv(6) + norm(7) + conv(8) + norm(9) + conv(10)
    seeds["titanet"] = head + varint(6) + titanet + enrollment
    # The smallest record of every other network: every optional absent.
    cna = conv(0) + b"\x00\x00"
    gl = varint(1) + b"\x00" * 8
    gru = varint(1) + b"\x01" + tensor(0) + tensor(1) + b"\x00\x00" + b"\x00" * 3
    sq = gl + gru + b"\x00"
    enc = cna * 6 + gl + sq
    vad_dec = cna + conv(0) + conv(0) + varint(0) + b"\x00" * 4
    pool = b"\x00\x00" + conv(0) + varint(0) + b"\x00" * 3 + conv(0)
    headcfg = b"\x01" + varint(8) + b"\x00\x00" + varint(0) + varint(3) + struct.pack("<f", 1.0)
    meta_enh = varint(4)
    seeds["deep_filter_net"] = head + varint(2) + b"".join(varint(v) for v in range(7)) + varint(1) * 5 \
        + b"\x01" + varint(0) + varint(1) * 5 + b"\x00" * 4 + tensor(0) + enc + sq + cna * 8 + sq + cna + gl \
        + b"\x00\x00" + tensor(1) + meta_enh
    seeds["dfn_vad"] = head + varint(3) + varint(1) * 12 + b"\x00" + varint(1) * 3 + varint(1) * 6 + tensor(0) \
        + enc + vad_dec + meta_enh
    seeds["fast_enhancer"] = head + varint(4) + varint(1) * 15 + varint(0) + varint(0) + cna + b"\x00" * 8 \
        + conv(0) + conv(0) + cna + cna + varint(0) + b"\x00" * 8 + varint(0) + cna + cna + b"\x00" * 8 + meta_enh
    unet_block = conv(0) + norm(0) + conv(0) + norm(0)
    seeds["sondrel_crnn"] = head + varint(0) + varint(2) * 17 + headcfg + headcfg + (conv(0) + norm(0)) * 6 \
        + gru + pool + pool + meta_enh
    seeds["observability_unet"] = head + varint(5) + varint(2) * 8 + headcfg + headcfg + varint(1) + b"\x01" \
        + unet_block + b"\x00\x00" + unet_block + conv(0) + pool + pool + meta_enh
    data = struct.pack("<16f", *[float(i) for i in range(16)])
    for name, metadata in seeds.items():
        with open(os.path.join(out, name + ".section"), "wb") as f:
            f.write(bytes([2 * DATA_UNITS + 1]) + metadata)
        with open(os.path.join(out, name + ".zelmodel"), "wb") as f:
            f.write(b"\x00" + container(metadata, data))
    if len(sys.argv) > 2:
        for root, _, files in os.walk(sys.argv[2]):
            for name in files:
                if name.endswith(".json"):
                    continue
                with open(os.path.join(root, name), "rb") as f:
                    content = f.read()
                with open(os.path.join(out, "catalogue_" + name), "wb") as f:
                    f.write(b"\x00" + content)


if __name__ == "__main__":
    main()
