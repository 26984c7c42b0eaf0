"""Container framing: layout and alignment, every framing override, and the reference reader's
view of each."""

import struct

import numpy as np
import pytest

import zelwriter as z
from zelwriter import validator


def model(id="m", **kw):
    return z.passthrough_enhancement_model(id=id, **kw)


@pytest.mark.parametrize("id_len", range(0, 140, 7))
def test_data_region_starts_on_64_bytes_whatever_the_section_length(id_len):
    m = z.Model(id="x" * id_len, network=z.skeleton(z.TitaNet), metadata=z.skeleton(z.Enrollment))
    blob = m.to_bytes()
    lay = z.layout(blob)
    got = validator.read(blob)
    assert lay["data_start"] % 64 == 0
    assert got["data_start"] == lay["data_start"]
    assert len(blob) == lay["data_start"] + got["data_len"]
    assert got["id"] == "x" * id_len


def test_padding_length():
    assert z.padding_length(17, 41) == 0
    assert z.padding_length(17, 42) == 63
    assert z.padding_length(0, 58) == 0


def test_header_fields_and_checksums():
    blob = model().to_bytes()
    h = struct.unpack_from("<H", blob)[0]
    assert blob[2:7] == z.MAGIC
    assert blob[7] == 7
    body = blob[2 + h:]
    assert len(body) == blob[8]
    assert blob[9] == 252 and int.from_bytes(blob[10:14], "little") == z.crc32(body)
    assert blob[14] == 252 and int.from_bytes(blob[15:19], "little") == z.crc32(blob[2:14])
    assert h == 17


@pytest.mark.parametrize("overrides,check", [
    (dict(version=8), lambda b: b[7] == 8),
    (dict(version=z.Varint(7, 5)), lambda b: b[7:12] == bytes.fromhex("fc 07 00 00 00")),
    (dict(magic=b"ABCDE"), lambda b: b[2:7] == b"ABCDE"),
    (dict(reserved=b"\x01\x02"), lambda b: struct.unpack_from("<H", b)[0] == 19),
    (dict(header_len=4), lambda b: b[:2] == b"\x04\x00"),
    (dict(trailing=b"xyz"), lambda b: b.endswith(b"xyz")),
    (dict(truncate=10), lambda b: len(b) == 10),
    (dict(padding_fill=0xEE), lambda b: b[-1] == 0xEE),
    (dict(padding=b""), lambda b: len(b) % 64 != 0),
    (dict(metadata_len=z.Raw(b"\x00\x00\x00\x00\x00")), lambda b: b[19:24] == bytes(5)),
    (dict(header=b"\x9d\x4e\x27\xb3\x5a\x07"), lambda b: b[:8] == bytes.fromhex("06 00 9d 4e 27 b3 5a 07")),
])
def test_framing_overrides(overrides, check):
    assert check(model().to_bytes(**overrides))


def test_checksum_overrides_take_the_correct_value():
    good = model().to_bytes()
    flipped = model().to_bytes(body_crc=lambda c: c ^ 1)
    assert flipped[10] == good[10] ^ 1
    # The header CRC follows the changed body_crc field unless it is overridden too.
    with pytest.raises(validator.ReadError) as e:
        validator.read(flipped)
    assert e.value.kind == "BodyChecksumMismatch"
    with pytest.raises(validator.ReadError) as e:
        validator.read(model().to_bytes(header_crc=lambda c: c ^ 1))
    assert e.value.kind == "HeaderChecksumMismatch"


def test_wide_body_len_moves_the_padding():
    blob = model().to_bytes(body_len=lambda n: z.Varint(n, 9))
    got = validator.read(blob)
    assert got["header_len"] == 25
    assert got["data_start"] % 64 == 0


def test_model_extra_bytes_are_trailing_section_bytes():
    with pytest.raises(validator.ReadError) as e:
        validator.read(z.Model(id="m", network=z.Passthrough(), metadata=z.DefaultEnhancement(),
                               extra=b"\x00").to_bytes())
    assert (e.value.decode_kind, e.value.message) == ("Invalid", validator.TRAILING)


def test_raw_records_replace_whole_items():
    m = z.Model(id=z.Raw(b"\x01a"), memory=z.Raw(b"\x00\x00\x00"), network=z.Raw(b"\x01"),
                metadata=z.Raw(b"\x04"))
    assert validator.read(m.to_bytes())["id"] == "a"


def test_write_to_file(tmp_path):
    path = tmp_path / "m.zelmodel"
    data = model().write(path)
    assert path.read_bytes() == data


def test_tensors_with_wider_alignment():
    mel = z.TensorRef(array=np.ones(3), align=256)
    m = z.Model(id="t", network=z.skeleton(z.TitaNet, mel_filterbank=mel),
                metadata=z.skeleton(z.Enrollment))
    got = validator.read(m.to_bytes())
    assert got["network"]["mel_filterbank"]["start"] % 256 == 0
    assert (got["data_start"] + got["network"]["mel_filterbank"]["start"]) % 64 == 0


# The reader's payloads for the documented examples.
@pytest.mark.parametrize("blob,kind,decode_kind,payload", [
    (b"", "Decode", "Truncated", 2),
    (b"\x05", "Decode", "Truncated", 1),
    (model().to_bytes(header_len=4), "Decode", "Truncated", 1),
    (model().to_bytes(header_len=0), "Decode", "Truncated", 5),
    (model().to_bytes(version=8, magic=b"xxxxx"), "InvalidMagic", None, None),
    (model().to_bytes(version=6), "UnsupportedVersion", None, 6),
    (model().to_bytes(trailing=b"\x00"), "LengthMismatch", None, (64, 65)),
    (model().to_bytes(padding=b""), "Decode", "Truncated", 15),  # 6 + 17 + 26 -> 15
], ids=["empty", "one_byte", "header_len_4", "header_len_0", "magic_before_version",
        "version", "length", "padding"])
def test_reader_payloads(blob, kind, decode_kind, payload):
    with pytest.raises(validator.ReadError) as e:
        validator.read(blob)
    assert (e.value.kind, e.value.decode_kind, e.value.payload) == (kind, decode_kind, payload)


def test_reader_reads_values_back():
    m = model(id="v", lookahead=3, default_enhancement_level=0.25,
              vad_config=z.VadConfig(minimum_speech_duration=z.Duration(1, 1_500_000_000)))
    got = validator.read(m.to_bytes())
    meta = got["metadata"]
    assert meta["lookahead"] == 3
    assert meta["default_enhancement_level"] == 0.25
    assert meta["vad_config"]["minimum_speech_duration"] == (2, 500_000_000)
    assert meta["vad_config"]["speech_hold_duration"] == (0, 30_000_000)
