"""Container framing: header, body, metadata section and the 64-byte-aligned data region.

File layout (little-endian):

    0        u16     header_len H (bytes of header after this field)
    2        5       magic 9D 4E 27 B3 5A
    7        varint  version (u32, 7)
             varint  body_len (u64)
             varint  body_crc (u32): CRC-32 of the body
             varint  header_crc (u32): CRC-32 from offset 2 up to this field
             ...     reserved bytes up to 2+H (not checked, not covered)
    2+H      u32     metadata_len M (first field of the body)
    6+H      M       metadata section: id, memory requirements, network, metadata
    6+H+M    P       padding to a 64-byte file offset
    6+H+M+P  ...     data region (raw f32 weights), to the end of the body
"""

from __future__ import annotations

import dataclasses
import struct
from typing import Any

from .encoding import (
    MAGIC, CONTAINER_VERSION, DataRegion, EncodeContext, Raw, Record, String, Varint, crc32, string,
    u32, u64,
)
from .metadata import MemoryRequirements, Metadata
from .networks import Network


def _field(value, default, encoder) -> bytes:
    """Encodes a header field: `None` takes the default, `Raw` is verbatim, else the encoder."""
    if value is None:
        value = default
    if isinstance(value, Raw):
        return value.data
    return encoder(value)


def padding_length(header_len: int, metadata_len: int) -> int:
    return (64 - ((6 + header_len + metadata_len) % 64)) % 64


@dataclasses.dataclass(kw_only=True)
class Framing:
    """Every framing field, overridable. `None` means "what a correct file has".

    Integers may be `Varint` (forced widths) or `Raw` (verbatim bytes). `body_len`, `body_crc`
    and `header_crc` may also be a callable taking the correct value and returning the one to
    write (for instance `lambda c: c ^ 1` or `lambda n: Varint(n, 9)`)."""

    header_len: int | None = None  # u16 written at offset 0
    magic: bytes = MAGIC
    version: Any = CONTAINER_VERSION
    body_len: Any = None
    body_crc: Any = None
    header_crc: Any = None
    reserved: bytes = b""  # bytes after header_crc inside the header
    header: bytes | None = None  # the whole header (offsets 2 to 2+H) verbatim
    metadata_len: Any = None  # u32 (int) or Raw
    padding: bytes | None = None  # None: the zero bytes that align the data region
    padding_fill: int = 0
    data: bytes | None = None  # the data region verbatim (default: the laid-out weights)
    trailing: bytes = b""  # bytes appended after the body (not counted in body_len)
    truncate: int | None = None  # cut the finished file to this many bytes


def frame(metadata: bytes, data: bytes = b"", framing: Framing | None = None) -> bytes:
    """A whole container around an encoded metadata section and a data region."""
    f = framing or Framing()
    m = len(metadata)
    metadata_len = _field(f.metadata_len, m, lambda v: struct.pack("<I", v))
    data = data if f.data is None else f.data

    def body_for(h: int) -> bytes:
        if f.padding is not None:
            pad = f.padding
        else:
            pad = bytes([f.padding_fill]) * padding_length(h, m)
        return metadata_len + metadata + pad + data

    # The padding depends on the header length, which depends on the varint widths of the
    # body length and CRCs: iterate until the header length no longer changes.
    h = 5 + 1 + 1 + 1 + 1 + len(f.reserved)
    for _ in range(16):
        body = body_for(h)
        header = _header(f, body)
        if len(header) == h or f.header is not None:
            break
        h = len(header)
    else:  # pragma: no cover - widths always settle
        raise RuntimeError("header length does not settle")
    body = body_for(len(header))
    header = _header(f, body)
    header_len = len(header) if f.header_len is None else f.header_len
    out = struct.pack("<H", header_len) + header + body + f.trailing
    if f.truncate is not None:
        out = out[: f.truncate]
    return out


def _header(f: Framing, body: bytes) -> bytes:
    if f.header is not None:
        return f.header
    correct_crc = crc32(body)
    body_crc = f.body_crc(correct_crc) if callable(f.body_crc) else f.body_crc
    body_len = f.body_len(len(body)) if callable(f.body_len) else f.body_len
    fields = (f.magic + _field(f.version, CONTAINER_VERSION, u32)
              + _field(body_len, len(body), u64) + _field(body_crc, correct_crc, u32))
    # The reader checks the CRC over the bytes before header_crc (for a minimally encoded
    # header_crc; a wider encoding moves the range into the field itself).
    correct_hcrc = crc32(fields)
    header_crc = f.header_crc(correct_hcrc) if callable(f.header_crc) else f.header_crc
    return fields + _field(header_crc, correct_hcrc, u32) + f.reserved


@dataclasses.dataclass(kw_only=True)
class Model:
    """A whole model file: id, working-memory sizes, network record, metadata record.

    `extra` is appended to the metadata section (trailing bytes the reader refuses)."""

    id: str | String | Raw = "model"
    memory: MemoryRequirements | Raw = dataclasses.field(default_factory=MemoryRequirements)
    network: Network | Raw
    metadata: Metadata | Raw
    extra: bytes = b""

    def encode_sections(self) -> tuple[bytes, bytes, EncodeContext]:
        """The metadata section, the data region and the trace of every field's offset
        within the metadata section."""
        region = DataRegion()
        ctx = EncodeContext(region)
        start = len(ctx.out)
        ctx.out += string(self.id)
        ctx.trace.append(("id", start, len(ctx.out)))
        for name in ("memory", "network", "metadata"):
            value = getattr(self, name)
            ctx.path.append(name)
            if isinstance(value, Raw):
                ctx.out += value.data
            elif isinstance(value, Record):
                value.encode_into(ctx)
            else:
                raise TypeError(f"{name} must be a record or Raw, got {type(value).__name__}")
            ctx.path.pop()
        ctx.out += self.extra
        return bytes(ctx.out), region.bytes(), ctx

    def to_bytes(self, framing: Framing | None = None, **overrides) -> bytes:
        """The file's bytes; `overrides` are `Framing` fields."""
        if framing is None:
            framing = Framing(**overrides)
        elif overrides:
            framing = dataclasses.replace(framing, **overrides)
        metadata, data, _ = self.encode_sections()
        return frame(metadata, data, framing)

    def write(self, path, framing: Framing | None = None, **overrides) -> bytes:
        data = self.to_bytes(framing, **overrides)
        with open(path, "wb") as fh:
            fh.write(data)
        return data


def layout(file: bytes) -> dict:
    """Offsets of a well-formed file's parts (for tests and for breaking files by hand)."""
    h = struct.unpack_from("<H", file, 0)[0]
    m = struct.unpack_from("<I", file, 2 + h)[0]
    p = padding_length(h, m)
    return {"header_len": h, "metadata_len": m, "metadata_start": 6 + h, "padding": p,
            "data_start": 6 + h + m + p, "body_start": 2 + h}


__all__ = ["Framing", "Model", "frame", "layout", "padding_length", "Varint"]
