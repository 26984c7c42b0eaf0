"""A small pure-Python reader of model files, written apart from the encoders: it checks a
file the way the library's reader does, step by step, and decodes its records. The writer's
tests and the catalogue use it to confirm that every file fails exactly where it is meant to.

`read(data, misalign=0)` returns a dict of decoded values or raises `ReadError` with the
error kind, the decode kind and, for `Invalid`, the message."""

from __future__ import annotations

import dataclasses
import struct
import zlib

import numpy as np

from . import encoding as enc
from .metadata import METADATA
from .networks import NETWORKS

_MAGIC = b"\x9d\x4e\x27\xb3\x5a"
_U64_MAX = (1 << 64) - 1

OFFSETS_OUTSIDE = "Tensor offsets outside of data region"
NOT_MULTIPLE = "Tensor byte length is not a multiple of element size"
NOT_ALIGNED = "Tensor data is not properly aligned"
TRAILING = "Trailing bytes in model container section"


class ReadError(Exception):
    def __init__(self, kind: str, decode_kind: str | None = None, message: str | None = None,
                 payload=None) -> None:
        super().__init__(f"{kind} {decode_kind or ''} {message or ''} {payload!r}".strip())
        self.kind, self.decode_kind, self.message, self.payload = kind, decode_kind, message, payload


def _decode(kind: str, payload=None, message: str | None = None) -> ReadError:
    return ReadError("Decode", kind, message, payload)


class Reader:
    """Sequential reader over data[pos:end]; every failure is a decode error."""

    def __init__(self, data: bytes, pos: int = 0, end: int | None = None) -> None:
        self.data, self.pos = data, pos
        self.end = len(data) if end is None else end

    @property
    def remaining(self) -> int:
        return self.end - self.pos

    def take(self, n: int) -> bytes:
        if n > self.remaining:
            raise _decode("Truncated", n - self.remaining)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def byte(self) -> int:
        return self.take(1)[0]

    def varint(self, bits: int) -> int:
        b = self.byte()
        if b < 251:
            return b
        if b == 251:
            return struct.unpack("<H", self.take(2))[0]
        if b == 252:
            return struct.unpack("<I", self.take(4))[0]
        if b == 253:
            if bits < 64:
                raise _decode("BadIntegerWidth", ("u32", "u64"))
            return struct.unpack("<Q", self.take(8))[0]
        if b == 254:
            raise _decode("BadIntegerWidth", (f"u{bits}", "u128"))
        raise _decode("BadIntegerWidth", (f"u{bits}", "reserved"))

    def boolean(self) -> bool:
        b = self.byte()
        if b > 1:
            raise _decode("BadBool", b)
        return b == 1

    def f32(self) -> float:
        return struct.unpack("<f", self.take(4))[0]

    def string(self) -> str:
        n = self.varint(64)
        if n > self.remaining:
            raise _decode("Truncated", n - self.remaining)
        raw = bytes(self.take(n))
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            raise _decode("BadUtf8") from None

    def duration(self) -> tuple[int, int]:
        seconds = self.varint(64)
        nanos = self.varint(32)
        carry = nanos // 1_000_000_000
        if seconds + carry > _U64_MAX:
            raise _decode("BadDuration", (seconds, nanos))
        return seconds + carry, nanos % 1_000_000_000

    def tag(self, name: str) -> bool:
        t = self.byte()
        if t > 1:
            raise _decode("BadVariant", (name, 0, 1, t))
        return t == 1

    def variant(self, name: str, last: int) -> int:
        i = self.varint(32)
        if i > last:
            raise _decode("BadVariant", (name, 0, last, i))
        return i


@dataclasses.dataclass
class Region:
    offset: int  # offset of the region in the buffer
    length: int
    base: int  # address of the buffer start (its misalignment)


def read_tensor(r: Reader, region: Region | None, data: bytes):
    if region is not None:
        start = r.varint(64)
        end = r.varint(64)
        if end < start or end > region.length:
            raise _decode("Invalid", message=OFFSETS_OUTSIDE)
        if (end - start) % 4:
            raise _decode("Invalid", message=NOT_MULTIPLE)
        if (region.base + region.offset + start) % 4:
            raise _decode("Invalid", message=NOT_ALIGNED)
        count = (end - start) // 4
        at = region.offset + start
    else:
        count = r.varint(64)
        if count >= 1 << 62:
            raise _decode("TooLarge")
        if 4 * count > r.remaining:
            raise _decode("Truncated", 4 * count - r.remaining)
        at = r.pos
        r.pos += 4 * count
        if at % 4:
            raise _decode("Invalid", message=NOT_ALIGNED)
        start, end = None, None
    rank = r.varint(64)
    shape = [r.varint(64) for _ in range(4)]
    strides = [r.varint(64) for _ in range(4)]
    if not 1 <= rank <= 4:
        raise _decode("Invalid", message=None, payload=("rank", rank))
    dims, steps = shape[4 - rank:], strides[4 - rank:]
    if all(d >= 1 for d in dims):
        last = 0
        for d, s in zip(dims, steps):
            last += (d - 1) * s
        if last > _U64_MAX or last >= count:
            raise _decode("Invalid", message=None, payload=("extent", last, count))
    values = np.frombuffer(data, dtype="<f4", count=count, offset=at) if count else np.zeros(0)
    return {"start": start, "end": end, "rank": rank, "shape": shape, "strides": strides,
            "values": values}


def read_field(t, r: Reader, region, data):
    """Decodes one field by its declared type."""
    if isinstance(t, (enc.Count,)):
        return r.varint(64)
    if isinstance(t, enc._IntType):
        return r.varint(t.bits)
    if isinstance(t, enc._BoolType):
        return r.boolean()
    if isinstance(t, enc._F32Type):
        return r.f32()
    if isinstance(t, enc._StrType):
        return r.string()
    if isinstance(t, enc._DurType):
        return r.duration()
    if isinstance(t, enc._TensorType):
        return read_tensor(r, region, data)
    if isinstance(t, enc.Enum):
        return r.variant(t.name, max(t.enum_cls))
    if isinstance(t, enc.Opt):
        return read_field(t.inner, r, region, data) if r.tag(t.name) else None
    if isinstance(t, enc.Arr):
        return [read_field(t.inner, r, region, data) for _ in range(t.n)]
    if isinstance(t, enc.Rec):
        return read_record(t.cls, r, region, data)
    raise TypeError(t)


def read_record(cls, r: Reader, region, data) -> dict:
    out = {}
    for f in dataclasses.fields(cls):
        if isinstance(f.type, enc.VariantIndex):
            continue  # read by the enumeration's decoder
        out[f.name] = read_field(f.type, r, region, data)
    return out


def read(data: bytes, misalign: int = 0) -> dict:
    """Validates a whole container placed at `misalign` bytes past a 64-byte boundary."""
    data = bytes(data)
    if misalign % 64:
        raise ReadError("Misaligned", payload=64)
    n = len(data)
    if n < 2:
        raise _decode("Truncated", 2 - n)
    h = struct.unpack_from("<H", data, 0)[0]
    if h > n - 2:
        raise _decode("Truncated", h - (n - 2))
    if h < 5:
        raise _decode("Truncated", 5 - h)
    hr = Reader(data, 7, 2 + h)
    version = hr.varint(32)
    body_len = hr.varint(64)
    body_crc = hr.varint(32)
    header_crc = hr.varint(32)
    if data[2:7] != _MAGIC:
        raise ReadError("InvalidMagic")
    if version != 7:
        raise ReadError("UnsupportedVersion", payload=version)
    crc_end = hr.pos - enc.minimal_varint_width(header_crc)
    if zlib.crc32(data[2:crc_end]) & 0xFFFFFFFF != header_crc:
        raise ReadError("HeaderChecksumMismatch")
    expected = 2 + h + body_len
    if expected != n:
        raise ReadError("LengthMismatch", payload=(expected, n))
    if body_len < 4:
        raise _decode("Truncated", 4 - body_len)
    m = struct.unpack_from("<I", data, 2 + h)[0]
    if m > body_len - 4:
        raise _decode("Truncated", m - (body_len - 4))
    if zlib.crc32(data[2 + h:]) & 0xFFFFFFFF != body_crc:
        raise ReadError("BodyChecksumMismatch")
    p = (64 - ((6 + h + m) % 64)) % 64
    if p > body_len - 4 - m:
        raise _decode("Truncated", p - (body_len - 4 - m))
    region = Region(6 + h + m + p, body_len - 4 - m - p, misalign)
    r = Reader(data, 6 + h, 6 + h + m)
    model_id = r.string()
    memory = [r.varint(64) for _ in range(3)]
    network_kind = r.variant("ModelNetwork", len(NETWORKS) - 1)
    network = read_record(NETWORKS[network_kind], r, region, data)
    metadata_kind = r.variant("ModelMetadata", 5)
    metadata = read_record(METADATA[metadata_kind], r, region, data)
    if r.pos != r.end:
        raise _decode("Invalid", message=TRAILING)
    return {"id": model_id, "state_bytes": memory[0], "stack_bytes": memory[1],
            "heap_bytes": memory[2], "network_kind": network_kind, "network": network,
            "metadata_kind": metadata_kind, "metadata": metadata,
            "header_len": h, "metadata_len": m, "padding": p, "data_start": region.offset,
            "data_len": region.length}
