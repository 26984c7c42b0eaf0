"""Catalogue of model files, broken and odd, with the outcome the reader must give.

    python3 -m zelwriter.catalogue --out DIR      (or: python3 tools/zelwriter/catalogue.py --out DIR)

writes DIR/catalogue.json and the files under DIR/corpus/ (one file per case, nothing else, so
the folder serves as a fuzzing seed corpus). catalogue.json:

    {"cases": [{"name", "file" (relative to DIR), "misalign" (bytes past a 64-byte boundary at
                which the reader must place the file), "expect": "ok" | "error",
                "error" (kind of zelmodel::error::Error), "decode_kind" (for Decode),
                "message" (the fixed Invalid message, where there is one),
                "fields" (for ok cases: id, metadata_kind, network_kind, state_bytes,
                stack_bytes, heap_bytes)}]}

Before writing, every case is read back with the writer's own reference reader and must give
exactly the expected outcome.
"""

import argparse
import dataclasses
import json
import os
import struct
import sys
import zlib

if __package__ in (None, ""):  # run as a script: make the package importable
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from zelwriter import validator  # noqa: E402
from zelwriter.container import Framing, Model, padding_length  # noqa: E402
from zelwriter.encoding import (  # noqa: E402
    MAGIC, Activation, Duration, Enum, Raw, String, Tag, TensorRef, Varint, WindowSymmetry, crc32,
    minimal_varint_width, u32, u64,
)
from zelwriter.factories import (  # noqa: E402
    passthrough_default_enhancement_model, passthrough_enhancement_model,
)
from zelwriter.metadata import (  # noqa: E402
    Analysis, DefaultEnhancement, Enhancement, Enrollment, MemoryRequirements,
    TseEnhancement, Vad, VadConfig,
)
from zelwriter.networks import (  # noqa: E402
    NETWORKS, DeepFilterNet, DfnVad, FastEnhancer, ObservabilityUnet, Passthrough, SondrelCrnn,
    TitaNet,
)
from zelwriter.layers import GruParams  # noqa: E402
from zelwriter.skeleton import skeleton  # noqa: E402

OFFSETS_OUTSIDE = "Tensor offsets outside of data region"
NOT_MULTIPLE = "Tensor byte length is not a multiple of element size"
NOT_ALIGNED = "Tensor data is not properly aligned"
TRAILING = "Trailing bytes in model container section"

U64_MAX = (1 << 64) - 1
# The first network index no network has: the writer's table of network kinds decides it.
UNUSED_NETWORK_INDEX = len(NETWORKS)


@dataclasses.dataclass
class Case:
    name: str
    data: bytes
    expect: str = "ok"
    error: str | None = None
    decode_kind: str | None = None
    message: str | None = None
    fields: dict | None = None
    misalign: int = 0

    def entry(self) -> dict:
        return {"name": self.name, "file": f"corpus/{self.name}.zelmodel",
                "misalign": self.misalign, "expect": self.expect, "error": self.error,
                "decode_kind": self.decode_kind, "message": self.message,
                "fields": self.fields}


def _plain(x) -> int:
    return x.value if isinstance(x, Varint) else int(x)


def model_fields(model: Model) -> dict:
    mem = model.memory
    return {"id": model.id if isinstance(model.id, str) else model.id.data.decode("utf-8"),
            "metadata_kind": int(type(model.metadata).INDEX),
            "network_kind": int(type(model.network).INDEX),
            "state_bytes": _plain(mem.state_bytes), "stack_bytes": _plain(mem.stack_bytes),
            "heap_bytes": _plain(mem.heap_bytes)}


class Catalogue:
    def __init__(self) -> None:
        self.cases: list[Case] = []

    def ok(self, name: str, model: Model, data: bytes | None = None, **framing) -> None:
        data = model.to_bytes(**framing) if data is None else data
        self.cases.append(Case(name, data, fields=model_fields(model)))

    def error(self, name: str, data: bytes, error: str, decode_kind: str | None = None,
              message: str | None = None, misalign: int = 0) -> None:
        if error != "Decode" and decode_kind is not None:
            raise ValueError("decode_kind belongs to Decode errors")
        self.cases.append(Case(name, data, "error", error, decode_kind, message,
                               misalign=misalign))

    def decode(self, name: str, data: bytes, decode_kind: str, message: str | None = None,
               misalign: int = 0) -> None:
        self.error(name, data, "Decode", decode_kind, message, misalign)


# ---------------------------------------------------------------------------------------------
# Base models


def base_model() -> Model:
    return passthrough_enhancement_model(
        id="catalogue-passthrough", memory=MemoryRequirements(
            state_bytes=1024, stack_bytes=2048, heap_bytes=300_000))


def paired_model(network_cls, metadata_cls, *, present=False, id=None, **network_fields) -> Model:
    net = skeleton(network_cls, present=present, **network_fields)
    meta = skeleton(metadata_cls, present=present)
    return Model(id=id or f"{network_cls.__name__.lower()}-{metadata_cls.__name__.lower()}",
                 memory=MemoryRequirements(state_bytes=64, stack_bytes=4096, heap_bytes=8192),
                 network=net, metadata=meta)


def titanet_with(mel, **framing) -> bytes:
    """An Enrollment model whose first tensor (the mel filterbank) is `mel`."""
    return paired_model(TitaNet, Enrollment, mel_filterbank=mel).to_bytes(**framing)


def section_cut(model: Model, path: str, keep: int) -> bytes:
    """The model with its metadata section ending `keep` bytes into the field at `path`."""
    section, region, ctx = model.encode_sections()
    start, _ = ctx.offset_of(path)
    return _frame(section[:start + keep], region)


def section_with(model: Model, path: str, replacement: bytes) -> bytes:
    """The model with the bytes of the field at `path` replaced."""
    section, region, ctx = model.encode_sections()
    start, end = ctx.offset_of(path)
    return _frame(section[:start] + replacement + section[end:], region)


def _frame(section: bytes, region: bytes, **framing) -> bytes:
    from zelwriter.container import frame
    return frame(section, region, Framing(**framing))


def reserved_for_zero_padding(model: Model, data: bytes = b"") -> bytes:
    """Reserved header bytes that make the metadata section end on a 64-byte boundary."""
    section, _, _ = model.encode_sections()
    for extra in range(64):
        blob = model.to_bytes(reserved=b"\x00" * extra, data=data)
        h = struct.unpack_from("<H", blob)[0]
        if padding_length(h, len(section)) == 0:
            return b"\x00" * extra
    raise RuntimeError("no reserved length gives zero padding")


# ---------------------------------------------------------------------------------------------
# CRC forging, for the files whose header CRC is written in a wider form than needed


def forge_crc_suffix(prefix: bytes, target: int) -> bytes:
    """Four bytes that, appended to `prefix`, make its CRC-32 equal `target` (the CRC is affine
    in the appended bits, and these 32 columns are independent)."""
    base = zlib.crc32(prefix + b"\x00\x00\x00\x00")
    columns = []
    for bit in range(32):
        suffix = (1 << bit).to_bytes(4, "little")
        columns.append(zlib.crc32(prefix + suffix) ^ base)
    # Gaussian elimination over GF(2): rows are (column value, bit mask of suffix bits).
    rows = [(columns[i], 1 << i) for i in range(32)]
    want, solution = target ^ base, 0
    pivots = []
    for bit in range(31, -1, -1):
        idx = next((i for i, (v, _) in enumerate(rows) if (v >> bit) & 1), None)
        if idx is None:
            raise RuntimeError("CRC columns are dependent")
        pv, pm = rows.pop(idx)
        rows = [((v ^ pv, m ^ pm) if (v >> bit) & 1 else (v, m)) for v, m in rows]
        pivots.append((bit, pv, pm))
    for bit, pv, pm in pivots:  # pivots are in echelon form from the top bit down
        if (want >> bit) & 1:
            want ^= pv
            solution ^= pm
    assert want == 0
    suffix = solution.to_bytes(4, "little")
    assert zlib.crc32(prefix + suffix) == target
    return suffix


def wide_header_crc_file(valid: bool) -> bytes:
    """A Passthrough file whose header_crc is written as 252 + u32 although its value needs
    only three bytes: the checked range then runs two bytes into the header_crc field. With
    `valid`, the CRC is the one over that range (found by searching body CRCs, each forced
    with four extra data bytes); otherwise it is the CRC over the first three fields only."""
    section, _, _ = base_model().encode_sections()
    h = 5 + 1 + 1 + 5 + 5  # magic, version, body_len (< 251), body_crc (252+u32), header_crc
    pad = padding_length(h, len(section))
    body_len = 4 + len(section) + pad + 4
    assert body_len < 251
    head = MAGIC + u32(7) + u64(body_len)
    # The range's CRC is affine in the last byte: crc(P + [x]) = crc(P + [0]) ^ L(x).
    zero = zlib.crc32(b"\x00")
    low_byte_terms = {}
    for x in range(256):
        term = zlib.crc32(bytes([x])) ^ zero
        low_byte_terms.setdefault(term >> 16, []).append((x, term))
    # Start where the search ended last time; any start finds one, this one at once.
    body_crc = 0x5EF0CAD8 if valid else 0x5EED0000
    while True:
        fields = head + bytes([252]) + struct.pack("<I", body_crc)
        if valid:
            base = zlib.crc32(fields + bytes([252, 0]))
            found = None
            for x, term in low_byte_terms.get(base >> 16, ()):
                value = base ^ term
                if value & 0xFF == x and 251 <= value < 1 << 16:
                    found = value
            if found is not None:
                header_crc = found
                break
        else:
            value = crc32(fields)
            if 251 <= value < 1 << 16:
                header_crc = value
                break
        body_crc += 1
    assert minimal_varint_width(header_crc) == 3
    header = fields + bytes([252]) + struct.pack("<I", header_crc)
    assert len(header) == h
    body_prefix = struct.pack("<I", len(section)) + section + b"\x00" * pad
    body = body_prefix + forge_crc_suffix(body_prefix, body_crc)
    return struct.pack("<H", h) + header + body


# ---------------------------------------------------------------------------------------------
# The cases


def framing_cases(c: Catalogue) -> None:
    model = base_model()
    good = model.to_bytes()
    c.ok("ok_passthrough_enhancement", model, good)
    c.ok("ok_passthrough_default_enhancement", passthrough_default_enhancement_model())
    c.ok("ok_reserved_header_bytes", model, reserved=b"\xde\xad\xbe\xef\x00\xff")
    c.ok("ok_version_nonminimal", model, version=Varint(7, 3))
    c.ok("ok_version_nonminimal_u32", model, version=Varint(7, 5))
    c.ok("ok_body_len_prefix_253", model, body_len=lambda n: Varint(n, 9))
    c.ok("ok_body_len_prefix_252", model, body_len=lambda n: Varint(n, 5))
    c.ok("ok_padding_not_zero", model, padding_fill=0xA5)
    c.ok("ok_header_crc_wide_encoding", model, wide_header_crc_file(valid=True))

    # Step 1: alignment, checked before anything else.
    c.error("misaligned_by_4", good, "Misaligned", misalign=4)
    c.error("misaligned_by_32", good, "Misaligned", misalign=32)
    c.error("misaligned_short_file", b"\x00", "Misaligned", misalign=4)
    # Steps 2 to 4: header length.
    c.decode("empty_file", b"", "Truncated")
    c.decode("one_byte_file", b"\x11", "Truncated")
    c.decode("header_len_beyond_file", struct.pack("<H", 200) + good[2:40], "Truncated")
    c.decode("header_len_4_with_magic", model.to_bytes(header_len=4), "Truncated")
    c.decode("header_len_0", struct.pack("<H", 0) + good[2:], "Truncated")
    # Step 5: header fields running out of header bytes.
    c.decode("header_only_magic", model.to_bytes(header_len=5), "Truncated")
    c.decode("header_ends_in_version", model.to_bytes(header_len=6, version=Varint(7, 3)),
             "Truncated")
    h = struct.unpack_from("<H", good)[0]
    c.decode("header_ends_in_header_crc", model.to_bytes(header_len=h - 1), "Truncated")
    for prefix, name in ((253, "253"), (254, "254"), (255, "255")):
        c.decode(f"version_prefix_{name}", model.to_bytes(version=Raw(bytes([prefix]) + b"\x07" * 8)),
                 "BadIntegerWidth")
        c.decode(f"body_crc_prefix_{name}",
                 model.to_bytes(body_crc=Raw(bytes([prefix]) + b"\x00" * 8)), "BadIntegerWidth")
        c.decode(f"header_crc_prefix_{name}",
                 model.to_bytes(header_crc=Raw(bytes([prefix]) + b"\x00" * 8)), "BadIntegerWidth")
    for prefix in (254, 255):
        c.decode(f"body_len_prefix_{prefix}",
                 model.to_bytes(body_len=Raw(bytes([prefix]) + b"\x00" * 16)), "BadIntegerWidth")
    c.decode("version_prefix_253_and_bad_magic",
             model.to_bytes(version=Raw(b"\xfd" + b"\x07" * 8), magic=b"ZELMO"), "BadIntegerWidth")
    # Steps 6 and 7: magic, then version.
    c.error("bad_magic", model.to_bytes(magic=b"\x9d\x4e\x27\xb3\x5b"), "InvalidMagic")
    c.error("bad_magic_and_version_8", model.to_bytes(magic=b"\x00" * 5, version=8),
            "InvalidMagic")
    for version in (6, 8, 0, 0xFFFFFFFF):
        c.error(f"version_{version}", model.to_bytes(version=version), "UnsupportedVersion")
    # Step 8: header CRC.
    c.error("header_crc_flipped", model.to_bytes(header_crc=lambda v: v ^ 0x00010000),
            "HeaderChecksumMismatch")
    changed = bytearray(good)
    changed[8] ^= 0x01  # body_len's byte, after the CRC was taken
    c.error("header_field_changed_after_crc", bytes(changed), "HeaderChecksumMismatch")
    c.error("header_crc_wide_encoding_over_fields", wide_header_crc_file(valid=False),
            "HeaderChecksumMismatch")
    # Step 9: total length.
    c.error("file_one_byte_longer", model.to_bytes(trailing=b"\x00"), "LengthMismatch")
    c.error("file_one_byte_shorter", good[:-1], "LengthMismatch")
    c.error("body_len_wraps", model.to_bytes(body_len=U64_MAX), "LengthMismatch")
    # Step 10: body too short for metadata_len.
    for body_len in (0, 3):
        blob = model.to_bytes(body_len=body_len)
        hh = struct.unpack_from("<H", blob)[0]
        c.decode(f"body_len_{body_len}", blob[:2 + hh + body_len], "Truncated")
    # Step 11: metadata_len beyond the body.
    body_len = len(good) - 2 - h
    c.decode("metadata_len_beyond_body", model.to_bytes(metadata_len=body_len - 3), "Truncated")
    c.decode("metadata_len_u32_max", model.to_bytes(metadata_len=0xFFFFFFFF), "Truncated")
    # Step 12: body CRC.
    c.error("body_crc_flipped", model.to_bytes(body_crc=lambda v: v ^ 0x80000000),
            "BodyChecksumMismatch")
    changed = bytearray(good)
    changed[2 + h + 10] ^= 0x40  # inside the id
    c.error("metadata_byte_changed_after_crc", bytes(changed), "BodyChecksumMismatch")
    changed = bytearray(good)
    changed[-1] ^= 0x01  # last padding byte
    c.error("padding_byte_changed_after_crc", bytes(changed), "BodyChecksumMismatch")
    weights = paired_model(TitaNet, Enrollment)
    blob = bytearray(weights.to_bytes())
    blob[-2] ^= 0x10  # inside the last weight
    c.error("weight_byte_changed_after_crc", bytes(blob), "BodyChecksumMismatch")
    # Step 13: padding that does not fit, with a matching body CRC.
    c.decode("padding_truncated", model.to_bytes(padding=b"\x00" * 3), "Truncated")
    c.decode("padding_missing", model.to_bytes(padding=b""), "Truncated")
    # An empty data region without padding: fine for Passthrough, not for a tensor.
    c.ok("ok_empty_data_region_without_padding", model,
         reserved=reserved_for_zero_padding(model))
    tensor_model = paired_model(TitaNet, Enrollment,
                                mel_filterbank=TensorRef(start=0, end=4))
    c.decode("empty_data_region_with_tensor",
             tensor_model.to_bytes(data=b"", reserved=reserved_for_zero_padding(tensor_model)),
             "Invalid", OFFSETS_OUTSIDE)


def metadata_section_cases(c: Catalogue) -> None:
    model = base_model()

    def with_(**fields):
        return dataclasses.replace(model, **fields)

    meta = model.metadata
    # The id.
    c.decode("id_length_beyond_section", with_(id=String("abc", length=200)).to_bytes(),
             "Truncated")
    for name, raw in (("invalid_bytes", b"\xff\xfe"), ("overlong", b"\xc0\x80"),
                      ("surrogate", b"\xed\xa0\x80"), ("cut_sequence", b"ab\xe2\x82")):
        c.decode(f"id_bad_utf8_{name}", with_(id=String(raw)).to_bytes(), "BadUtf8")
    c.decode("id_length_prefix_254", with_(id=Raw(b"\xfe" + b"\x00" * 16)).to_bytes(),
             "BadIntegerWidth")
    c.ok("ok_id_empty", with_(id=""))
    c.ok("ok_id_utf8", with_(id="d\u00e9bruit-\u97f3-\U0001f50a"))
    # Memory requirements: usize fields take the u64 form.
    mem = MemoryRequirements(state_bytes=Varint(5, 9), stack_bytes=Varint(300, 5),
                             heap_bytes=Varint(1 << 40, 9))
    c.ok("ok_memory_nonminimal_varints", with_(memory=mem))
    c.ok("ok_memory_large", with_(memory=MemoryRequirements(
        state_bytes=U64_MAX, stack_bytes=1 << 32, heap_bytes=65535)))
    for prefix in (254, 255):
        c.decode(f"memory_prefix_{prefix}",
                 with_(memory=MemoryRequirements(stack_bytes=Raw(bytes([prefix]) + b"\0" * 16))
                       ).to_bytes(), "BadIntegerWidth")
    # Network index.
    c.decode(f"network_index_{UNUSED_NETWORK_INDEX}",
             with_(network=Passthrough(kind=UNUSED_NETWORK_INDEX)).to_bytes(), "BadVariant")
    c.decode("network_index_u32_max",
             with_(network=Passthrough(kind=Varint(0xFFFFFFFF, 5))).to_bytes(), "BadVariant")
    c.decode("network_index_prefix_253",
             with_(network=Passthrough(kind=Raw(b"\xfd" + struct.pack("<Q", 1)))).to_bytes(),
             "BadIntegerWidth")
    c.ok("ok_network_index_nonminimal", with_(network=Passthrough(kind=Varint(1, 5))))
    # Metadata index and fields.
    c.decode("metadata_index_6", with_(metadata=DefaultEnhancement(kind=6)).to_bytes(),
             "BadVariant")
    c.decode("metadata_index_prefix_253",
             with_(metadata=DefaultEnhancement(kind=Raw(b"\xfd" + b"\x04" + b"\0" * 7))
                   ).to_bytes(), "BadIntegerWidth")
    c.ok("ok_metadata_index_nonminimal", with_(metadata=dataclasses.replace(meta,
                                                                         kind=Varint(0, 3))))

    def stft(**kw):
        return with_(metadata=dataclasses.replace(meta, stft=dataclasses.replace(meta.stft, **kw)))

    c.decode("sample_rate_prefix_253", stft(sample_rate=Raw(b"\xfd" + struct.pack("<Q", 48000)))
             .to_bytes(), "BadIntegerWidth")
    c.ok("ok_fft_size_prefix_253", stft(fft_size=Varint(960, 9)))
    c.decode("window_type_1", stft(window_type=1).to_bytes(), "BadVariant")
    c.decode("window_symmetry_2", stft(window_symmetry=2).to_bytes(), "BadVariant")
    c.ok("ok_window_symmetric", stft(window_symmetry=WindowSymmetry.Symmetric))

    def meta_with(**kw):
        return with_(metadata=dataclasses.replace(meta, **kw))

    c.decode("enhancement_level_tag_2", meta_with(default_enhancement_level=Tag(2, 0.5))
             .to_bytes(), "BadVariant")
    c.decode("vad_config_tag_255", meta_with(vad_config=Tag(255)).to_bytes(), "BadVariant")
    c.decode("mixer_config_tag_2", meta_with(mixer_config=Tag(2)).to_bytes(), "BadVariant")
    c.ok("ok_enhancement_levels", meta_with(default_enhancement_level=0.5,
                                            enhancement_level_factor=2.0))
    # Durations: the nanosecond carry, and its overflow.
    vad = VadConfig(sensitivity=3.0, minimum_speech_duration=Duration(1, 1_500_000_000),
                    speech_hold_duration=Duration(0, 999_999_999))
    c.ok("ok_duration_carry", meta_with(vad_config=vad))
    vad_max = VadConfig(minimum_speech_duration=Duration(U64_MAX - 4, 0xFFFFFFFF))
    c.ok("ok_duration_carry_to_max", meta_with(vad_config=vad_max))
    vad_over = VadConfig(minimum_speech_duration=Duration(U64_MAX, 1_000_000_000))
    c.decode("duration_carry_overflow", meta_with(vad_config=vad_over).to_bytes(), "BadDuration")
    vad_over = VadConfig(speech_hold_duration=Duration(U64_MAX - 3, 0xFFFFFFFF))
    c.decode("duration_carry_overflow_u32_nanos", meta_with(vad_config=vad_over).to_bytes(),
             "BadDuration")
    vad_wide = VadConfig(speech_hold_duration=Duration(0, Raw(b"\xfd" + b"\0" * 8)))
    c.decode("duration_nanos_prefix_253", meta_with(vad_config=vad_wide).to_bytes(),
             "BadIntegerWidth")
    c.ok("ok_duration_seconds_prefix_253",
         meta_with(vad_config=VadConfig(speech_hold_duration=Duration(Varint(2, 9), 0))))
    # Section ends inside a value.
    vad_model = meta_with(vad_config=VadConfig())
    c.decode("section_ends_in_sensitivity", section_cut(vad_model, "vad_config.sensitivity", 3),
             "Truncated")
    c.decode("section_ends_before_metadata", section_cut(vad_model, "metadata.kind", 0),
             "Truncated")
    c.decode("section_ends_in_id", section_cut(model, "id", 5), "Truncated")
    # Step 17: bytes after the last record.
    c.decode("trailing_byte_in_section", with_(extra=b"\x00").to_bytes(), "Invalid", TRAILING)
    c.decode("trailing_record_in_section", with_(extra=DefaultEnhancement().encode()).to_bytes(),
             "Invalid", TRAILING)


def metadata_kind_cases(c: Catalogue) -> None:
    # Every metadata kind with its own network kind, minimal and with every optional present.
    pairs = [(Enhancement, DeepFilterNet), (Enhancement, FastEnhancer),
             (TseEnhancement, DeepFilterNet), (Vad, DfnVad), (Analysis, SondrelCrnn),
             (Analysis, ObservabilityUnet), (Enrollment, TitaNet),
             (DefaultEnhancement, FastEnhancer)]
    for meta_cls, net_cls in pairs:
        for present in (False, True):
            suffix = "full" if present else "minimal"
            name = f"ok_{net_cls.__name__.lower()}_{meta_cls.__name__.lower()}_{suffix}"
            c.ok(name, paired_model(net_cls, meta_cls, present=present))
    # A pair no runner accepts still decodes.
    c.ok("ok_analysis_with_deepfilternet", paired_model(DeepFilterNet, Analysis))
    c.ok("ok_vad_with_passthrough", paired_model(Passthrough, Vad))
    analysis = paired_model(SondrelCrnn, Analysis)
    c.decode("analysis_streaming_tag_2", dataclasses.replace(
        analysis, metadata=dataclasses.replace(analysis.metadata, streaming=Tag(2))).to_bytes(),
        "BadVariant")
    tse = paired_model(DeepFilterNet, TseEnhancement)
    c.decode("tse_voiceprint_id_prefix_255", dataclasses.replace(
        tse, metadata=dataclasses.replace(tse.metadata, voiceprint_id=Raw(b"\xff"))).to_bytes(),
        "BadIntegerWidth")


def network_cases(c: Catalogue) -> None:
    def net(cls, meta_cls, **fields):
        return paired_model(cls, meta_cls, **fields)

    dfn = net(DeepFilterNet, Enhancement)
    cfg = dfn.network.config

    def dfn_with(**kw):
        return dataclasses.replace(dfn, network=dataclasses.replace(
            dfn.network, config=dataclasses.replace(cfg, **kw)))

    c.decode("deepfilternet_separable_2", dfn_with(separable=2).to_bytes(), "BadBool")
    c.ok("ok_deepfilternet_separable_true", dfn_with(separable=True))
    c.decode("dfnvad_separable_255", net(DfnVad, Vad, separable=255).to_bytes(), "BadBool")
    c.decode("deepfilternet_upsample_2", dfn_with(upsample=2).to_bytes(), "BadVariant")
    c.ok("ok_deepfilternet_upsample_transposed", dfn_with(upsample=1))
    c.decode("deepfilternet_mask_activation_7", dfn_with(mask_activation=7).to_bytes(),
             "BadVariant")
    c.decode("deepfilternet_filter_activation_tag_2",
             dfn_with(filter_activation=Tag(2, Activation.Tanh)).to_bytes(), "BadVariant")
    c.ok("ok_deepfilternet_activations", dfn_with(mask_activation=Activation.Linear,
                                                  filter_activation=Activation.ReLU))
    full = net(DeepFilterNet, Enhancement, present=True)
    c.decode("speaker_fusion_hidden_size_tag_2", section_with(
        full, "network.config.speaker_fusion.hidden_size.tag", b"\x02"), "BadVariant")
    # Speech head settings and weights need not agree when decoding.
    c.ok("ok_deepfilternet_vad_decoder_without_vad", dataclasses.replace(
        full, network=dataclasses.replace(full.network, config=dataclasses.replace(
            full.network.config, vad=None))))
    c.ok("ok_deepfilternet_vad_without_vad_decoder", dataclasses.replace(
        full, network=dataclasses.replace(full.network, params=dataclasses.replace(
            full.network.params, vad_decoder=None))))
    fe = net(FastEnhancer, Enhancement)
    c.decode("fastenhancer_activation_7",
             dataclasses.replace(fe, network=dataclasses.replace(fe.network, activation=7))
             .to_bytes(), "BadVariant")
    c.decode("fastenhancer_activation_prefix_253",
             dataclasses.replace(fe, network=dataclasses.replace(
                 fe.network, activation=Raw(b"\xfd" + b"\0" * 8))).to_bytes(), "BadIntegerWidth")
    fe_full = net(FastEnhancer, Enhancement, present=True)
    c.ok("ok_fastenhancer_unused_slots_present", dataclasses.replace(
        fe_full, network=dataclasses.replace(fe_full.network, encoder_layers=2,
                                             encoder=dataclasses.replace(
                                                 fe_full.network.encoder, num_blocks=2))))
    # Slot lists: every slot is read whatever the count says.
    crnn = net(SondrelCrnn, Analysis, present=True)
    layer = crnn.network.gru.layers[0]
    gru = GruParams(num_layers=1, layers=[layer, layer, layer, layer])
    c.ok("ok_gru_count_1_four_slots",
         dataclasses.replace(crnn, network=dataclasses.replace(crnn.network, gru=gru)))
    gru = GruParams(num_layers=4, layers=[layer])
    c.ok("ok_gru_count_4_one_slot",
         dataclasses.replace(crnn, network=dataclasses.replace(crnn.network, gru=gru)))
    gru = GruParams(num_layers=2, layers=[layer, Tag(2, layer)])
    c.decode("gru_second_slot_tag_2",
             dataclasses.replace(crnn, network=dataclasses.replace(crnn.network, gru=gru))
             .to_bytes(), "BadVariant")
    c.decode("crnn_head_activation_7", section_with(
        crnn, "network.head1.hidden_activation", b"\x07"), "BadVariant")
    c.decode("crnn_head_temperature_cut", section_cut(crnn, "network.head2.temperature", 2),
             "Truncated")
    c.ok("ok_crnn_head_odd_values", dataclasses.replace(crnn, network=dataclasses.replace(
        crnn.network, head1=dataclasses.replace(crnn.network.head1, hidden_sizes=[1, None, 3],
                                                temperature=0.0))))
    c.decode("crnn_pool_hidden_slot_tag_2", section_with(
        crnn, "network.pool1.hidden.2.tag", b"\x02"), "BadVariant")
    c.decode("crnn_layer_norm_tag_3", section_with(
        crnn, "network.pool2.norm.weight.tag", b"\x03"), "BadVariant")
    unet = net(ObservabilityUnet, Analysis, present=True)
    c.ok("ok_unet_one_stage_count_3", dataclasses.replace(unet, network=dataclasses.replace(
        unet.network, num_stages=1, stage_count=3)))
    c.decode("unet_stage_tag_2", section_with(unet, "network.stages.1.tag", b"\x02"),
             "BadVariant")
    tita = net(TitaNet, Enrollment, present=True)
    c.decode("titanet_jasper_slot_tag_2", section_with(
        tita, "network.encoder.blocks.0.repeats.1.tag", b"\x02"), "BadVariant")
    c.decode("titanet_residual_tag_2", section_with(
        tita, "network.encoder.blocks.4.residual.tag", b"\x02"), "BadVariant")
    c.decode("titanet_bias_tag_2", section_with(
        tita, "network.output_conv.bias.tag", b"\x02"), "BadVariant")
    dfnvad = net(DfnVad, Vad, present=True)
    c.decode("dfnvad_grouped_linear_slot_tag_2", section_with(
        dfnvad, "network.encoder.spectrum_projection.group_layers.7.tag", b"\x02"), "BadVariant")
    c.decode("dfnvad_section_ends_in_tensor", section_cut(
        dfnvad, "network.vad_decoder.blocks.3", 5), "Truncated")


FULL_PAIRS = [(DeepFilterNet, TseEnhancement), (DfnVad, Vad), (FastEnhancer, Enhancement),
              (SondrelCrnn, Analysis), (ObservabilityUnet, Analysis), (TitaNet, Enrollment)]


def every_variant_cases(c: Catalogue) -> None:
    """One refused optional tag for every optional field of every record, and one index past
    the last variant for every enumeration field, each in a model where all optionals are
    present (so each field is reached)."""
    seen = set()
    tag_values = [2, 3, 0x80, 0xFF]
    for net_cls, meta_cls in FULL_PAIRS:
        model = paired_model(net_cls, meta_cls, present=True)
        section, region, ctx = model.encode_sections()
        for start, end, owner, field, ftype in ctx.fields:
            if ftype is None:
                key = ("optional_tag", owner, field)
                replacement = bytes([tag_values[len(seen) % len(tag_values)]])
                end = start + 1
            elif isinstance(ftype, Enum):
                key = ("enum_past_last", owner, field)
                replacement = u32(max(ftype.enum_cls) + 1)
            else:
                continue
            if key in seen:
                continue
            seen.add(key)
            name = f"{key[0]}_{owner}_{field}".lower()
            c.decode(name, _frame(section[:start] + replacement + section[end:], region),
                     "BadVariant")
    # Enumeration indices that need the long form.
    for net_cls, meta_cls in FULL_PAIRS[:1]:
        model = paired_model(net_cls, meta_cls, present=True)
        section, region, ctx = model.encode_sections()
        start, end = ctx.offset_of("network.config.upsample")
        c.decode("enum_u32_max_upsample",
                 _frame(section[:start] + u32(0xFFFFFFFF) + section[end:], region), "BadVariant")


def tensor_cases(c: Catalogue) -> None:
    region_len = len(paired_model(TitaNet, Enrollment).encode_sections()[1])
    four = np.arange(4, dtype=np.float32)
    c.ok("ok_tensor_rank_2", paired_model(TitaNet, Enrollment,
                                          mel_filterbank=np.ones((3, 5), np.float32)))
    c.ok("ok_tensor_rank_4", paired_model(TitaNet, Enrollment,
                                          mel_filterbank=np.ones((2, 1, 3, 2), np.float32)))
    c.ok("ok_tensor_aligned_64", paired_model(TitaNet, Enrollment,
                                              mel_filterbank=TensorRef(array=four, align=64)))
    c.ok("ok_tensor_empty_zero_slot", paired_model(
        TitaNet, Enrollment, mel_filterbank=np.zeros((3, 0), np.float32)))
    # Without its own element the mel filterbank leaves a region 4 bytes shorter.
    c.ok("ok_tensor_empty_at_region_end", paired_model(
        TitaNet, Enrollment, mel_filterbank=TensorRef(start=region_len - 4, end=region_len - 4,
                                                      rank=1, shape=[1, 1, 1, 0],
                                                      strides=[0, 0, 0, 1])))
    c.ok("ok_tensor_zero_slot_huge_dims", paired_model(
        TitaNet, Enrollment, mel_filterbank=TensorRef(start=0, end=0, rank=3,
                                                      shape=[1, U64_MAX, 0, U64_MAX],
                                                      strides=[1, U64_MAX, U64_MAX, U64_MAX])))
    c.ok("ok_tensor_leading_slots_ignored", paired_model(
        TitaNet, Enrollment, mel_filterbank=TensorRef(array=four, shape=[7, 9, 2, 4],
                                                      strides=[0, 5, 1, 1])))
    c.ok("ok_tensor_zero_stride", paired_model(
        TitaNet, Enrollment, mel_filterbank=TensorRef(array=four, rank=2, shape=[1, 1, 6, 4],
                                                      strides=[24, 24, 0, 1])))
    c.ok("ok_tensor_transposed_strides", paired_model(
        TitaNet, Enrollment, mel_filterbank=TensorRef(array=np.ones(6, np.float32), rank=2,
                                                      shape=[1, 1, 3, 2], strides=[6, 6, 1, 3])))
    c.ok("ok_tensor_nonminimal_varints", paired_model(
        TitaNet, Enrollment, mel_filterbank=TensorRef(
            start=Varint(0, 9), end=Varint(16, 5), rank=Varint(1, 3),
            shape=[Varint(1, 9), 1, 1, Varint(4, 5)], strides=[4, 4, 4, Varint(1, 9)])))

    def bad(name, ref, decode_kind="Invalid", message=None):
        c.decode(name, titanet_with(ref), decode_kind, message)

    bad("tensor_end_before_start", TensorRef(start=8, end=4), message=OFFSETS_OUTSIDE)
    bad("tensor_end_beyond_region", TensorRef(start=0, end=region_len + 4),
        message=OFFSETS_OUTSIDE)
    bad("tensor_start_and_end_beyond_region",
        TensorRef(start=region_len + 4, end=region_len + 8), message=OFFSETS_OUTSIDE)
    bad("tensor_end_u64_max", TensorRef(start=0, end=U64_MAX, rank=1, shape=[1, 1, 1, 1],
                                        strides=[1, 1, 1, 1]), message=OFFSETS_OUTSIDE)
    bad("tensor_length_not_multiple_of_4", TensorRef(start=0, end=6, rank=1, shape=[1, 1, 1, 1],
                                                     strides=[1, 1, 1, 1]),
        message=NOT_MULTIPLE)
    bad("tensor_misaligned_and_odd_length", TensorRef(start=2, end=7, rank=1,
                                                      shape=[1, 1, 1, 1], strides=[1, 1, 1, 1]),
        message=NOT_MULTIPLE)
    bad("tensor_start_misaligned", TensorRef(start=2, end=6), message=NOT_ALIGNED)
    bad("tensor_rank_0", TensorRef(array=four, rank=0))
    bad("tensor_rank_5", TensorRef(array=four, rank=5))
    bad("tensor_shape_beyond_elements", TensorRef(array=four, shape=[1, 1, 1, 5]))
    bad("tensor_stride_beyond_elements", TensorRef(array=four, rank=1, shape=[1, 1, 1, 2],
                                                   strides=[4, 4, 4, 4]))
    bad("tensor_rank_2_beyond_elements", TensorRef(array=four, rank=2, shape=[1, 1, 2, 3],
                                                   strides=[6, 6, 3, 1]))
    bad("tensor_extent_overflows", TensorRef(array=four, rank=2, shape=[1, 1, 1 << 33, 2],
                                             strides=[1, 1, 1 << 33, 1]))
    bad("tensor_empty_without_zero_slot", TensorRef(start=0, end=0, rank=1,
                                                    shape=[1, 1, 1, 1], strides=[1, 1, 1, 1]))
    bad("tensor_start_prefix_254", TensorRef(array=four, start=Raw(b"\xfe" + b"\0" * 16)),
        "BadIntegerWidth")
    bad("tensor_rank_prefix_255", TensorRef(array=four, rank=Raw(b"\xff")), "BadIntegerWidth")
    tita = paired_model(TitaNet, Enrollment)
    c.decode("tensor_cut_in_strides", section_cut(tita, "network.mel_filterbank", 13),
             "Truncated")


def build() -> list[Case]:
    c = Catalogue()
    framing_cases(c)
    metadata_section_cases(c)
    metadata_kind_cases(c)
    network_cases(c)
    every_variant_cases(c)
    tensor_cases(c)
    names = [case.name for case in c.cases]
    duplicates = {n for n in names if names.count(n) > 1}
    if duplicates:
        raise ValueError(f"duplicate case names {sorted(duplicates)}")
    return c.cases


def check(case: Case) -> str | None:
    """Reads a case with the reference reader; returns a description of any disagreement."""
    try:
        got = validator.read(case.data, case.misalign)
    except validator.ReadError as e:
        if case.expect != "error":
            return f"expected ok, got {e}"
        if (e.kind, e.decode_kind) != (case.error, case.decode_kind):
            return f"expected {case.error}/{case.decode_kind}, got {e.kind}/{e.decode_kind}"
        if case.message is not None and e.message != case.message:
            return f"expected message {case.message!r}, got {e.message!r}"
        return None
    if case.expect != "ok":
        return f"expected {case.error}/{case.decode_kind}, got ok"
    for key, value in (case.fields or {}).items():
        if got[key] != value:
            return f"field {key}: expected {value!r}, got {got[key]!r}"
    return None


def write(out_dir: str) -> list[Case]:
    cases = build()
    problems = [f"{case.name}: {p}" for case in cases if (p := check(case))]
    if problems:
        raise SystemExit("catalogue cases disagree with the reference reader:\n"
                         + "\n".join(problems))
    corpus = os.path.join(out_dir, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for stale in os.listdir(corpus):
        if stale.endswith(".zelmodel"):
            os.remove(os.path.join(corpus, stale))
    for case in cases:
        with open(os.path.join(out_dir, case.entry()["file"]), "wb") as fh:
            fh.write(case.data)
    with open(os.path.join(out_dir, "catalogue.json"), "w", encoding="utf-8") as fh:
        json.dump({"cases": [case.entry() for case in cases]}, fh, indent=1, ensure_ascii=False)
        fh.write("\n")
    return cases


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="output folder")
    args = parser.parse_args(argv)
    cases = write(args.out)
    print(f"wrote {len(cases)} catalogue cases to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
