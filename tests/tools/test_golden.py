"""Golden files: whole model files whose bytes are written out here by hand, field by field,
from the container layout, independent of the writer's code."""

import numpy as np

import zelwriter as z


def crc32_bitwise(data: bytes) -> int:
    """Reflected CRC-32 (polynomial 0xEDB88320), initial all ones, final complement."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def h(text: str) -> bytes:
    return bytes.fromhex(text)


# Passthrough network, DefaultEnhancement metadata, id "g", no working memory.
#   metadata section (M = 7): id "g" = 01 67; memory 00 00 00; network 01; metadata 04
#   header: magic, version 07, body_len 2d (45 = 4 + 7 + 34), body_crc and header_crc as u32 varints
#   H = 5 + 1 + 1 + 5 + 5 = 17; 6 + H + M = 30, so 34 bytes of padding put the (empty) data
#   region at offset 64.
GOLDEN_DEFAULT_SECTION = h("01 67 00 00 00 01 04")
GOLDEN_DEFAULT_BODY = h("07 00 00 00") + GOLDEN_DEFAULT_SECTION + bytes(34)
GOLDEN_DEFAULT = (
    h("11 00")                      # header_len 17
    + h("9d 4e 27 b3 5a")           # magic
    + h("07")                       # version 7
    + h("2d")                       # body_len 45
    + h("fc c4 a4 81 42")           # body_crc 0x4281a4c4
    + h("fc ea ec 50 7b")           # header_crc 0x7b50ecea
    + GOLDEN_DEFAULT_BODY
)

# Passthrough network, Enhancement metadata, 16 kHz.
GOLDEN_ENHANCEMENT_SECTION = (
    h("02 70 74")                   # id "pt"
    + h("40")                       # state_bytes 64
    + h("fb 2c 01")                 # stack_bytes 300
    + h("fc 70 11 01 00")           # heap_bytes 70000
    + h("01")                       # network: Passthrough
    + h("00")                       # metadata: Enhancement
    + h("fb 80 3e")                 #   sample_rate 16000
    + h("fb 00 02")                 #   fft_size 512
    + h("fb 00 02")                 #   window_size 512
    + h("00")                       #   window_type Hann
    + h("00")                       #   window_symmetry periodic
    + h("fb 00 01")                 #   hop_size 256
    + h("02")                       #   lookahead 2
    + h("01 00 00 00 3f")           #   default_enhancement_level Some(0.5)
    + h("00")                       #   enhancement_level_factor None
    + h("01")                       #   vad_config Some:
    + h("00 00 c0 40")              #     sensitivity 6.0
    + h("00 00")                    #     minimum_speech_duration 0 s 0 ns
    + h("00 fc 80 c3 c9 01")        #     speech_hold_duration 0 s 30 000 000 ns
    + h("00")                       #   mixer_config None
)
# M = 49; H = 17; 6 + 17 + 49 = 72, padding 56; body_len = 4 + 49 + 56 = 109 (6d).
GOLDEN_ENHANCEMENT_BODY = h("31 00 00 00") + GOLDEN_ENHANCEMENT_SECTION + bytes(56)
GOLDEN_ENHANCEMENT = (
    h("11 00") + h("9d 4e 27 b3 5a") + h("07") + h("6d")
    + h("fc 5e d6 88 3b")           # body_crc 0x3b88d65e
    + h("fc a9 29 9b 09")           # header_crc 0x099b29a9
    + GOLDEN_ENHANCEMENT_BODY
)


def test_golden_checksums_are_the_crcs_of_their_ranges():
    for blob, body in ((GOLDEN_DEFAULT, GOLDEN_DEFAULT_BODY),
                       (GOLDEN_ENHANCEMENT, GOLDEN_ENHANCEMENT_BODY)):
        assert blob[19:] == body
        assert int.from_bytes(blob[10:14], "little") == crc32_bitwise(body)
        assert int.from_bytes(blob[15:19], "little") == crc32_bitwise(blob[2:14])
        assert len(blob) % 64 == 0


def test_golden_default_enhancement_file():
    model = z.Model(id="g", network=z.Passthrough(), metadata=z.DefaultEnhancement())
    assert model.to_bytes() == GOLDEN_DEFAULT
    assert z.passthrough_default_enhancement_model(id="g").to_bytes() == GOLDEN_DEFAULT


def test_golden_enhancement_file():
    model = z.passthrough_enhancement_model(
        id="pt", memory=z.MemoryRequirements(state_bytes=64, stack_bytes=300, heap_bytes=70000),
        stft=z.StftConfig(sample_rate=16000, fft_size=512, window_size=512, hop_size=256),
        lookahead=2, default_enhancement_level=0.5, vad_config=z.VadConfig())
    assert model.to_bytes() == GOLDEN_ENHANCEMENT


def test_golden_linear_record_with_data_region():
    # A linear layer [2, 3] with bias [3], laid out after one unrelated 4-byte value, and a
    # second weight aligned to 64.
    region = z.DataRegion()
    region.add(np.array([9.0]))
    rec = z.LinearParams(weight=np.array([[1, 2, 3], [4, 5, 6]], np.float32),
                         bias=np.array([0.5, -0.5, 0.25], np.float32))
    conv = z.Conv2dParams(weight=z.TensorRef(array=np.ones((1, 1, 2, 2)), align=64))
    assert rec.encode(region) + conv.encode(region) == h(
        "04 1c"                      # weight: bytes 4 to 28
        " 02 01 01 02 03 06 06 03 01"  # rank 2, shape (1, 1, 2, 3), strides (6, 6, 3, 1)
        " 01"                        # bias present
        " 1c 28 01 01 01 01 03 03 03 03 01"  # bytes 28 to 40, rank 1, shape 3
        " 40 50 04 01 01 02 02 04 04 02 01"  # conv weight at 64 to 80, rank 4
        " 00")                       # no bias
    expected = (np.array([9, 1, 2, 3, 4, 5, 6, 0.5, -0.5, 0.25], "<f4").tobytes() + bytes(24)
                + np.ones(4, "<f4").tobytes())
    assert region.bytes() == expected
