"""Primitive encoders against byte strings written out by hand."""

import struct

import numpy as np
import pytest

import zelwriter as z

VARINTS = [
    # value, forced width, bytes
    (0, None, "00"),
    (250, None, "fa"),
    (251, None, "fb fb 00"),
    (65535, None, "fb ff ff"),
    (65536, None, "fc 00 00 01 00"),
    (0xFFFFFFFF, None, "fc ff ff ff ff"),
    (1 << 32, None, "fd 00 00 00 00 01 00 00 00"),
    ((1 << 64) - 1, None, "fd ff ff ff ff ff ff ff ff"),
    (7, 3, "fb 07 00"),
    (7, 5, "fc 07 00 00 00"),
    (7, 9, "fd 07 00 00 00 00 00 00 00"),
    (7, 17, "fe 07" + " 00" * 15),
    (1 << 64, None, "fe" + " 00" * 8 + " 01" + " 00" * 7),
]


@pytest.mark.parametrize("value,width,expected", VARINTS)
def test_varint(value, width, expected):
    assert z.varint(value, width) == bytes.fromhex(expected)
    assert z.varint(z.Varint(value, width)) == bytes.fromhex(expected)


@pytest.mark.parametrize("value,width", [(251, 1), (65536, 3), (1 << 32, 5), (1 << 64, 9), (-1, None),
                                         (5, 2)])
def test_varint_refuses_what_does_not_fit(value, width):
    with pytest.raises(ValueError):
        z.varint(value, width)


def test_u32_refuses_plain_out_of_range_values_but_not_forced_ones():
    with pytest.raises(ValueError):
        z.u32(1 << 32)
    assert z.u32(z.Varint(1 << 32, 9)) == bytes.fromhex("fd 00 00 00 00 01 00 00 00")
    assert z.u32(z.Raw(b"\xff")) == b"\xff"
    assert z.usize(1 << 40) == bytes.fromhex("fd 00 00 00 00 00 01 00 00")


PRIMITIVES = [
    (z.boolean, False, "00"),
    (z.boolean, True, "01"),
    (z.boolean, 2, "02"),
    (z.f32, 1.0, "00 00 80 3f"),
    (z.f32, -2.5, "00 00 20 c0"),
    (z.f32, float("inf"), "00 00 80 7f"),
    (z.f32, z.Raw(b"\x00\x00\xc0\x7f"), "00 00 c0 7f"),
    (z.string, "", "00"),
    (z.string, "ab", "02 61 62"),
    (z.string, "\u00e9", "02 c3 a9"),
    (z.string, z.String(b"\xff"), "01 ff"),
    (z.string, z.String("ab", length=9), "09 61 62"),
    (z.string, z.String("a", length=z.Varint(1, 9)), "fd 01 00 00 00 00 00 00 00 61"),
    (z.string, "x" * 251, "fb fb 00" + " 78" * 251),
    (z.duration, z.Duration(0, 0), "00 00"),
    (z.duration, z.Duration(1, 1_500_000_000), "01 fc 00 2f 68 59"),
    (z.duration, 0.03, "00 fc 80 c3 c9 01"),
    (z.duration, 2.5, "02 fc 00 65 cd 1d"),
    (z.duration, (3, 251), "03 fb fb 00"),
]


@pytest.mark.parametrize("encoder,value,expected", PRIMITIVES)
def test_primitive(encoder, value, expected):
    assert encoder(value) == bytes.fromhex(expected)


def test_crc32_is_the_ieee_crc():
    # The standard check value of CRC-32.
    assert z.crc32(b"123456789") == 0xCBF43926
    assert z.crc32(b"") == 0


@pytest.mark.parametrize("shape,rank,slots,strides", [
    ((5,), 1, [1, 1, 1, 5], [5, 5, 5, 1]),
    ((3, 4), 2, [1, 1, 3, 4], [12, 12, 4, 1]),
    ((2, 3, 4), 3, [1, 2, 3, 4], [24, 12, 4, 1]),
    ((2, 3, 4, 5), 4, [2, 3, 4, 5], [60, 20, 5, 1]),
    ((3, 0), 2, [1, 1, 3, 0], [0, 0, 0, 1]),
])
def test_tensor_slots_right_aligned(shape, rank, slots, strides):
    assert z.tensor_slots(shape) == (rank, slots, strides)


@pytest.mark.parametrize("shape", [(), (1, 1, 1, 1, 1)])
def test_tensor_slots_refuse_rank(shape):
    with pytest.raises(ValueError):
        z.tensor_slots(shape)


def test_tensor_reference_bytes():
    assert z.tensor_reference(8, 32, 2, [1, 1, 2, 3], [6, 6, 3, 1]) == bytes.fromhex(
        "08 20 02 01 01 02 03 06 06 03 01")


def test_inline_tensor_reference_bytes():
    expected = (bytes.fromhex("02") + struct.pack("<2f", 1.0, 2.0)
                + bytes.fromhex("01 01 01 01 02 02 02 02 01"))
    assert z.inline_tensor_reference(np.array([1.0, 2.0])) == expected


def test_data_region_aligns_tensors():
    region = z.DataRegion()
    assert region.add(np.ones(3)) == (0, 12)
    assert region.add(np.ones((2, 2)), align=64) == (64, 80)
    assert region.add(np.zeros(0)) == (80, 80)
    assert region.add([[1, 2], [3, 4]]) == (80, 96)
    data = region.bytes()
    assert data[12:64] == b"\x00" * 52
    assert np.frombuffer(data[80:96], "<f4").tolist() == [1, 2, 3, 4]
    with pytest.raises(ValueError):
        region.add(np.ones(1), align=6)


def test_tensor_field_lays_out_array_and_writes_its_reference():
    region = z.DataRegion()
    region.add(np.ones(1))  # something before it
    rec = z.LinearParams(weight=np.arange(6, dtype=np.float32).reshape(2, 3), bias=None)
    assert rec.encode(region) == bytes.fromhex("04 1c 02 01 01 02 03 06 06 03 01 00")
    assert np.frombuffer(region.bytes()[4:28], "<f4").tolist() == [0, 1, 2, 3, 4, 5]


def test_tensor_ref_overrides_replace_single_fields():
    region = z.DataRegion()
    ref = z.TensorRef(array=np.ones(4), start=z.Varint(0, 9), rank=2, strides=[9, 9, 9, 9])
    rec = z.LinearParams(weight=ref)
    assert rec.encode(region) == bytes.fromhex(
        "fd 00 00 00 00 00 00 00 00 10 02 01 01 01 04 09 09 09 09 00")
    # Without an array the reference points where it is told and adds no data.
    region = z.DataRegion()
    rec = z.LinearParams(weight=z.TensorRef(start=8, end=4, rank=1, shape=[1, 1, 1, 1],
                                            strides=[1, 1, 1, 1]))
    assert rec.encode(region) == bytes.fromhex("08 04 01 01 01 01 01 01 01 01 01 00")
    assert region.bytes() == b""
