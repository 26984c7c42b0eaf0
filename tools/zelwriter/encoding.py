"""Primitive encodings of the model container and the field types records are built from.

Every record field is described by a field type (`U32`, `USIZE`, `Opt(...)`, `Arr(...)`, `TENSOR`,
`Rec(...)`, ...). A field type writes the field's value; instead of the normal value a field may
hold an override that breaks the file on purpose:

- `Raw(b"...")`: these bytes are written verbatim in place of the field (any field type);
- `Varint(value, width=...)`: an integer written with a forced prefix (non-minimal or refused forms);
- `Tag(t, value)`: an optional value written with tag byte `t` (absent value: nothing follows);
- an int where a bool is expected: that byte (2 makes a bad bool);
- an int where an enumeration is expected: that index, in range or not;
- `String(b"...", length=...)`: raw string bytes (bad UTF-8) and/or a wrong length prefix;
- `Duration(seconds, nanos)`: any pair, overflowing carries included.
"""

from __future__ import annotations

import dataclasses
import enum
import struct
import zlib
from typing import Any

import numpy as np

MAGIC = bytes([0x9D, 0x4E, 0x27, 0xB3, 0x5A])
CONTAINER_VERSION = 7

# Varint prefix bytes: values below 251 are stored in the first byte itself.
PREFIX_U16 = 251
PREFIX_U32 = 252
PREFIX_U64 = 253
PREFIX_U128 = 254
PREFIX_RESERVED = 255

_WIDTH_PREFIX = {3: (PREFIX_U16, "<H"), 5: (PREFIX_U32, "<I"), 9: (PREFIX_U64, "<Q")}


def crc32(data: bytes) -> int:
    """CRC-32 of IEEE 802.3 / zlib (reflected, initial all ones, final complement)."""
    return zlib.crc32(data) & 0xFFFFFFFF


# ---------------------------------------------------------------------------------------------
# Overrides


@dataclasses.dataclass(frozen=True)
class Raw:
    """Bytes written verbatim in place of a field."""

    data: bytes


@dataclasses.dataclass(frozen=True)
class Varint:
    """An integer with a forced encoded width: 1, 3 (251 + u16), 5 (252 + u32), 9 (253 + u64)
    or 17 (254 + u128, always refused by readers). `None` means the minimal width."""

    value: int
    width: int | None = None


@dataclasses.dataclass(frozen=True)
class Tag:
    """An optional value written with an explicit tag byte; `value` follows when not None."""

    tag: int
    value: Any = None


@dataclasses.dataclass(frozen=True)
class String:
    """A String with raw bytes (need not be UTF-8) and an optional forced length prefix."""

    data: bytes | str
    length: int | Varint | None = None


@dataclasses.dataclass(frozen=True)
class Duration:
    """A Duration as written: u64 seconds, then u32 nanoseconds (no carry applied here)."""

    seconds: int | Varint | Raw = 0
    nanos: int | Varint | Raw = 0

    @staticmethod
    def from_seconds(value: float) -> "Duration":
        seconds = int(value // 1)
        nanos = int(round((value - seconds) * 1e9))
        if nanos >= 1_000_000_000:
            seconds, nanos = seconds + 1, nanos - 1_000_000_000
        return Duration(seconds, nanos)


# ---------------------------------------------------------------------------------------------
# Primitive encoders (pure functions, each returns the bytes of one value)


def minimal_varint_width(value: int) -> int:
    if value < 251:
        return 1
    if value < 1 << 16:
        return 3
    if value < 1 << 32:
        return 5
    if value < 1 << 64:
        return 9
    return 17


def varint(value: int | Varint, width: int | None = None) -> bytes:
    """Unsigned varint; `width` forces 1, 3, 5, 9 or 17 bytes."""
    if isinstance(value, Varint):
        value, width = value.value, value.width
    if value < 0:
        raise ValueError(f"varint of negative value {value}")
    if width is None:
        width = minimal_varint_width(value)
    if width == 1:
        if value >= 251:
            raise ValueError(f"value {value} does not fit a one-byte varint")
        return bytes([value])
    if width == 17:
        if value >= 1 << 128:
            raise ValueError(f"value {value} does not fit u128")
        return bytes([PREFIX_U128]) + value.to_bytes(16, "little")
    if width not in _WIDTH_PREFIX:
        raise ValueError(f"varint width {width} is not one of 1, 3, 5, 9, 17")
    prefix, fmt = _WIDTH_PREFIX[width]
    if value >= 1 << (8 * (width - 1)):
        raise ValueError(f"value {value} does not fit a {width}-byte varint")
    return bytes([prefix]) + struct.pack(fmt, value)


def _int_field(value: int | Varint | Raw, bits: int, what: str) -> bytes:
    if isinstance(value, Raw):
        return value.data
    if isinstance(value, Varint):
        return varint(value)
    value = int(value)
    if not 0 <= value < 1 << bits:
        raise ValueError(f"{what} value {value} out of range (use Varint or Raw to force it)")
    return varint(value)


def u32(value: int | Varint | Raw) -> bytes:
    return _int_field(value, 32, "u32")


def u64(value: int | Varint | Raw) -> bytes:
    return _int_field(value, 64, "u64")


usize = u64  # usize is read as u64


def boolean(value: bool | int | Raw) -> bytes:
    """True/False as 1/0; a plain int is written as that byte (2 makes a refused bool)."""
    if isinstance(value, Raw):
        return value.data
    if isinstance(value, (bool, np.bool_)):
        return b"\x01" if value else b"\x00"
    return bytes([int(value)])


def f32(value: float | Raw) -> bytes:
    if isinstance(value, Raw):
        return value.data
    return struct.pack("<f", float(np.float32(value)))


def string(value: str | bytes | String | Raw) -> bytes:
    if isinstance(value, Raw):
        return value.data
    if not isinstance(value, String):
        value = String(value)
    data = value.data.encode("utf-8") if isinstance(value.data, str) else bytes(value.data)
    length = len(data) if value.length is None else value.length
    return u64(length) + data


def duration(value: Duration | float | tuple | Raw) -> bytes:
    if isinstance(value, Raw):
        return value.data
    if isinstance(value, tuple):
        value = Duration(*value)
    elif not isinstance(value, Duration):
        value = Duration.from_seconds(float(value))
    return u64(value.seconds) + u32(value.nanos)


def optional_tag(present: bool) -> bytes:
    return b"\x01" if present else b"\x00"


# ---------------------------------------------------------------------------------------------
# Tensors and the data region


def contiguous_strides(shape4) -> list[int]:
    s = [int(x) for x in shape4]
    return [s[1] * s[2] * s[3], s[2] * s[3], s[3], 1]


def tensor_slots(shape) -> tuple[int, list[int], list[int]]:
    """Rank, right-aligned four-slot shape (leading 1s) and its contiguous strides."""
    shape = [int(x) for x in shape]
    if not 1 <= len(shape) <= 4:
        raise ValueError(f"tensor rank {len(shape)} is not 1 to 4")
    shape4 = [1] * (4 - len(shape)) + shape
    return len(shape), shape4, contiguous_strides(shape4)


def as_f32_array(array) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(array, dtype="<f4"))


class DataRegion:
    """The data region being laid out: weights appended in order, each at `align` bytes
    (4 by default) from the region start, which the container places on a 64-byte boundary."""

    def __init__(self) -> None:
        self.buf = bytearray()

    def add(self, array, align: int = 4) -> tuple[int, int]:
        if align < 4 or align % 4:
            raise ValueError("tensor alignment must be a positive multiple of 4")
        data = as_f32_array(array).tobytes()
        self.buf.extend(b"\x00" * (-len(self.buf) % align))
        start = len(self.buf)
        self.buf.extend(data)
        return start, len(self.buf)

    def add_bytes(self, data: bytes, align: int = 1) -> tuple[int, int]:
        self.buf.extend(b"\x00" * (-len(self.buf) % align))
        start = len(self.buf)
        self.buf.extend(data)
        return start, len(self.buf)

    def bytes(self) -> bytes:
        return bytes(self.buf)


@dataclasses.dataclass(kw_only=True)
class TensorRef:
    """A weight tensor with every encoded field overridable.

    `array` (any shape of rank 1 to 4) is added to the data region; `start`, `end`, `rank`,
    `shape` and `strides` (the four right-aligned slots) replace what would be written.
    Without an array, `start`/`end` must be given and the tensor defaults to rank 1 over
    (end - start) / 4 elements."""

    array: Any = None
    start: int | Varint | None = None
    end: int | Varint | None = None
    rank: int | Varint | None = None
    shape: list | None = None
    strides: list | None = None
    align: int = 4


def encode_tensor_reference(value, ctx: "EncodeContext") -> None:
    if isinstance(value, Raw):
        ctx.out += value.data
        return
    if not isinstance(value, TensorRef):
        value = TensorRef(array=value)
    if value.array is not None:
        array = as_f32_array(value.array)
        rank, shape4, strides4 = tensor_slots(array.shape if array.ndim else (array.size,))
        if ctx.region is None:
            start = end = None
        else:
            start, end = ctx.region.add(array, value.align)
    else:
        if value.start is None or value.end is None:
            raise ValueError("a tensor without array needs start and end")
        start, end = value.start, value.end
        n = max(_plain(end) - _plain(start), 0) // 4
        rank, shape4, strides4 = tensor_slots([n])
    start = start if value.start is None else value.start
    end = end if value.end is None else value.end
    rank = rank if value.rank is None else value.rank
    shape4 = shape4 if value.shape is None else list(value.shape)
    strides4 = strides4 if value.strides is None else list(value.strides)
    if len(shape4) != 4 or len(strides4) != 4:
        raise ValueError("shape and strides overrides are the four right-aligned slots")
    if ctx.region is None:
        # Decoding outside a container: element count, then the elements inline.
        data = as_f32_array(value.array).tobytes() if value.array is not None else b""
        ctx.out += u64(len(data) // 4) + data
    else:
        ctx.out += u64(start) + u64(end)
    ctx.out += usize(rank)
    for x in shape4:
        ctx.out += usize(x)
    for x in strides4:
        ctx.out += usize(x)


def _plain(x) -> int:
    return x.value if isinstance(x, Varint) else int(x)


def tensor_reference(start, end, rank, shape4, strides4) -> bytes:
    """The bytes of one tensor reference with a registered data region."""
    out = u64(start) + u64(end) + usize(rank)
    for x in list(shape4) + list(strides4):
        out += usize(x)
    return out


def inline_tensor_reference(array, rank=None, shape4=None, strides4=None) -> bytes:
    """The bytes of one tensor reference as decoded without a registered data region."""
    a = as_f32_array(array)
    r, s4, st4 = tensor_slots(a.shape if a.ndim else (a.size,))
    out = u64(a.size) + a.tobytes()
    out += usize(r if rank is None else rank)
    for x in list(s4 if shape4 is None else shape4) + list(st4 if strides4 is None else strides4):
        out += usize(x)
    return out


# ---------------------------------------------------------------------------------------------
# Encoding context


class EncodeContext:
    """Output of one encode: the bytes, the data region the tensors go to, and a trace of
    (path, start, end) of every field (nested ones included) so tests can find and break it."""

    def __init__(self, region: DataRegion | None = None) -> None:
        self.out = bytearray()
        self.region = region
        self.path: list[str] = []
        self.trace: list[tuple[str, int, int]] = []
        # (start, end, owner record name, field name, field type) of every field and every
        # optional tag (type None), to find each kind of field once.
        self.fields: list[tuple[int, int, str, str, "FieldType | None"]] = []

    def note(self, start: int, owner, field_type) -> None:
        name = next((p for p in reversed(self.path) if not p.isdigit() and p != "tag"), "")
        self.fields.append((start, len(self.out), type(owner).__name__, name, field_type))

    def offset_of(self, path: str) -> tuple[int, int]:
        """Byte range of the field at `path` (dotted, e.g. "network.gru.layers.1.tag"), or
        of the first field whose path ends with it."""
        for p, s, e in self.trace:
            if p == path:
                return s, e
        for p, s, e in self.trace:
            if p.endswith("." + path):
                return s, e
        raise KeyError(path)


# ---------------------------------------------------------------------------------------------
# Field types


class FieldType:
    name = "?"

    def encode(self, value, ctx: EncodeContext, owner=None) -> None:
        start = len(ctx.out)
        if isinstance(value, Raw):
            ctx.out += value.data
        else:
            self.write(value, ctx, owner)
        ctx.trace.append((".".join(ctx.path), start, len(ctx.out)))
        ctx.note(start, owner, self)

    def write(self, value, ctx, owner) -> None:  # pragma: no cover - abstract
        raise NotImplementedError

    def __repr__(self) -> str:
        return self.name


class _IntType(FieldType):
    def __init__(self, name: str, bits: int) -> None:
        self.name, self.bits = name, bits

    def write(self, value, ctx, owner) -> None:
        ctx.out += _int_field(value, self.bits, self.name)


U32 = _IntType("u32", 32)
U64 = _IntType("u64", 64)
USIZE = _IntType("usize", 64)


class _BoolType(FieldType):
    name = "bool"

    def write(self, value, ctx, owner) -> None:
        ctx.out += boolean(value)


class _F32Type(FieldType):
    name = "f32"

    def write(self, value, ctx, owner) -> None:
        ctx.out += f32(value)


class _StrType(FieldType):
    name = "String"

    def write(self, value, ctx, owner) -> None:
        ctx.out += string(value)


class _DurType(FieldType):
    name = "Duration"

    def write(self, value, ctx, owner) -> None:
        ctx.out += duration(value)


class _TensorType(FieldType):
    name = "Tensor"

    def write(self, value, ctx, owner) -> None:
        encode_tensor_reference(value, ctx)


BOOL = _BoolType()
F32 = _F32Type()
STRING = _StrType()
DURATION = _DurType()
TENSOR = _TensorType()


class Enum(FieldType):
    """An enumeration without fields: the variant index as a u32 varint."""

    def __init__(self, enum_cls: type[enum.IntEnum]) -> None:
        self.enum_cls = enum_cls
        self.name = enum_cls.__name__

    def write(self, value, ctx, owner) -> None:
        ctx.out += u32(value if isinstance(value, Varint) else int(value))


class Opt(FieldType):
    """An optional value: tag 0 (absent) or tag 1 followed by the value."""

    def __init__(self, inner: FieldType) -> None:
        self.inner = inner
        self.name = f"Option<{inner.name}>"

    def write(self, value, ctx, owner) -> None:
        start = len(ctx.out)
        if isinstance(value, Tag):
            ctx.out += bytes([value.tag])
            ctx.trace.append((".".join(ctx.path + ["tag"]), start, start + 1))
            ctx.note(start, owner, None)
            if value.value is not None:
                self.inner.encode(value.value, ctx, owner)
            return
        ctx.out += optional_tag(value is not None)
        ctx.trace.append((".".join(ctx.path + ["tag"]), start, start + 1))
        ctx.note(start, owner, None)
        if value is not None:
            self.inner.encode(value, ctx, owner)


class Arr(FieldType):
    """A fixed array of n elements without a count (a pair is n = 2). A list of optional
    slots shorter than n is padded with absent slots."""

    def __init__(self, inner: FieldType, n: int) -> None:
        self.inner, self.n = inner, n
        self.name = f"[{inner.name}; {n}]"

    def items(self, value) -> list:
        items = list(value)
        if len(items) < self.n and isinstance(self.inner, Opt):
            items += [None] * (self.n - len(items))
        if len(items) != self.n:
            raise ValueError(f"{self.name} needs {self.n} elements, got {len(items)}")
        return items

    def write(self, value, ctx, owner) -> None:
        for i, item in enumerate(self.items(value)):
            ctx.path.append(str(i))
            self.inner.encode(item, ctx, owner)
            ctx.path.pop()


def Pair(inner: FieldType) -> Arr:
    return Arr(inner, 2)


class Count(FieldType):
    """The count in front of a slot list; None writes the number of used slots (the index of
    the last present slot + 1). Readers keep it but never use it."""

    name = "usize"

    def __init__(self, slots_field: str) -> None:
        self.slots_field = slots_field

    def write(self, value, ctx, owner) -> None:
        if value is None:
            slots = list(getattr(owner, self.slots_field))
            value = max((i + 1 for i, s in enumerate(slots) if s is not None), default=0)
        ctx.out += usize(value)


class Rec(FieldType):
    """A nested record, encoded in place without any framing."""

    def __init__(self, cls: type) -> None:
        self.cls = cls
        self.name = cls.__name__

    def write(self, value, ctx, owner) -> None:
        if not isinstance(value, Record):
            raise TypeError(f"expected {self.cls.__name__}, got {type(value).__name__}")
        value.encode_into(ctx)


class VariantIndex(FieldType):
    """The index of an enumeration variant with fields; None writes the record's own index."""

    name = "u32"

    def write(self, value, ctx, owner) -> None:
        ctx.out += u32(type(owner).INDEX if value is None else value)


# ---------------------------------------------------------------------------------------------
# Records


class Record:
    """Base of every record: a keyword-only dataclass whose annotations are field types."""

    def encode_into(self, ctx: EncodeContext) -> None:
        for f in dataclasses.fields(self):
            ctx.path.append(f.name)
            f.type.encode(getattr(self, f.name), ctx, self)
            ctx.path.pop()

    def encode(self, region: DataRegion | None = None) -> bytes:
        """The record's bytes; its tensors go to `region` (inline form when None)."""
        ctx = EncodeContext(region)
        self.encode_into(ctx)
        return bytes(ctx.out)

    @classmethod
    def schema(cls) -> list[tuple[str, FieldType]]:
        return [(f.name, f.type) for f in dataclasses.fields(cls)]


def record(cls):
    """Decorator: a keyword-only dataclass record."""
    return dataclasses.dataclass(kw_only=True)(cls)


class Activation(enum.IntEnum):
    ReLU = 0
    LeakyReLU = 1
    GELU = 2
    Sigmoid = 3
    SiLU = 4
    Tanh = 5
    Linear = 6


class UpsampleConv(enum.IntEnum):
    SubPixel = 0
    Transposed = 1


class WindowType(enum.IntEnum):
    Hann = 0


class WindowSymmetry(enum.IntEnum):
    Periodic = 0
    Symmetric = 1
