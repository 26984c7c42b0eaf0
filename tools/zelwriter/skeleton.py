"""Structurally valid placeholder records: every field filled with a small value, every weight
a one-element tensor. The reader only checks structure, so these decode; no network can be
built from them. Broken files start from a skeleton and override one field."""

from __future__ import annotations

import dataclasses

import numpy as np

from .encoding import (
    Arr, Count, Enum, Opt, Rec, Record, VariantIndex, _BoolType, _DurType, _F32Type, _IntType,
    _StrType, _TensorType, Duration,
)


def _value(t, present: bool, tensor):
    if isinstance(t, (Count, VariantIndex)):
        return None
    if isinstance(t, _IntType):
        return 1
    if isinstance(t, _BoolType):
        return False
    if isinstance(t, _F32Type):
        return 1.0
    if isinstance(t, _StrType):
        return ""
    if isinstance(t, _DurType):
        return Duration(0, 0)
    if isinstance(t, _TensorType):
        return tensor()
    if isinstance(t, Enum):
        return t.enum_cls(0)
    if isinstance(t, Opt):
        return _value(t.inner, present, tensor) if present else None
    if isinstance(t, Arr):
        return [_value(t.inner, present, tensor) for _ in range(t.n)]
    if isinstance(t, Rec):
        return skeleton(t.cls, present=present, tensor=tensor)
    raise TypeError(f"no placeholder for field type {t!r}")


def skeleton(cls: type[Record], *, present: bool = False, tensor=None, **fields) -> Record:
    """A `cls` record with placeholders; `present` also fills every optional field and slot.
    Keyword arguments set fields directly."""
    tensor = tensor or (lambda: np.zeros(1, dtype=np.float32))
    values = {}
    for f in dataclasses.fields(cls):
        if f.name in fields:
            values[f.name] = fields.pop(f.name)
        elif f.default is not dataclasses.MISSING and not isinstance(f.type, (Opt, Count)):
            values[f.name] = f.default
        else:
            values[f.name] = _value(f.type, present, tensor)
    if fields:
        raise TypeError(f"{cls.__name__} has no fields {sorted(fields)}")
    return cls(**values)
