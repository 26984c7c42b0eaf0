"""The catalogue of broken and odd files: its format, its coverage of the reader's steps and
error kinds, and that each file fails (or passes) exactly as it says."""

import json
import os
import subprocess
import sys

import pytest

from zelwriter import catalogue, validator
from zelwriter.networks import NETWORKS

TOOLS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "tools"))

KEYS = ["name", "file", "misalign", "expect", "error", "decode_kind", "message", "fields"]
ERRORS = {"Misaligned", "Decode", "InvalidMagic", "UnsupportedVersion", "HeaderChecksumMismatch",
          "LengthMismatch", "BodyChecksumMismatch"}
DECODE_KINDS = {"Truncated", "BadIntegerWidth", "BadVariant", "BadUtf8", "BadBool",
                "BadDuration", "TooLarge", "Invalid"}
FIELD_KEYS = {"id", "metadata_kind", "network_kind", "state_bytes", "stack_bytes", "heap_bytes"}


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    out = tmp_path_factory.mktemp("catalogue")
    catalogue.write(str(out))
    with open(out / "catalogue.json", encoding="utf-8") as fh:
        return out, json.load(fh)["cases"]


def test_format(written):
    out, cases = written
    for case in cases:
        assert list(case) == KEYS
        assert (out / case["file"]).is_file()
        assert case["expect"] in ("ok", "error")
        if case["expect"] == "ok":
            assert case["error"] is None and case["decode_kind"] is None
            assert set(case["fields"]) == FIELD_KEYS
            assert case["misalign"] == 0
        else:
            assert case["error"] in ERRORS and case["fields"] is None
            assert (case["decode_kind"] in DECODE_KINDS) == (case["error"] == "Decode")
            assert case["message"] is None or case["decode_kind"] == "Invalid"


def test_corpus_folder_holds_only_the_case_files(written):
    out, cases = written
    assert sorted(os.listdir(out / "corpus")) == sorted(os.path.basename(c["file"]) for c in cases)
    assert all(os.path.getsize(out / c["file"]) <= 16384 for c in cases)


def test_every_case_behaves_as_listed(written):
    out, cases = written
    for case in cases:
        data = (out / case["file"]).read_bytes()
        try:
            got = validator.read(data, case["misalign"])
        except validator.ReadError as e:
            assert case["expect"] == "error", (case["name"], str(e))
            assert (e.kind, e.decode_kind) == (case["error"], case["decode_kind"]), case["name"]
            if case["message"] is not None:
                assert e.message == case["message"], case["name"]
            continue
        assert case["expect"] == "ok", case["name"]
        for key, value in case["fields"].items():
            assert got[key] == value, (case["name"], key)


def test_coverage_of_error_kinds_and_messages(written):
    _, cases = written
    errors = {c["error"] for c in cases if c["expect"] == "error"}
    kinds = {c["decode_kind"] for c in cases if c["error"] == "Decode"}
    messages = {c["message"] for c in cases if c["message"]}
    assert errors == ERRORS
    # TooLarge belongs to inline tensors, which a container never holds.
    assert kinds == DECODE_KINDS - {"TooLarge"}
    assert messages == {catalogue.OFFSETS_OUTSIDE, catalogue.NOT_MULTIPLE, catalogue.NOT_ALIGNED,
                        catalogue.TRAILING}
    assert {c["metadata_kind"] for c in (x["fields"] for x in cases if x["fields"])} == set(range(6))
    assert {c["network_kind"] for c in (x["fields"] for x in cases if x["fields"])} == set(NETWORKS)


REQUIRED = [
    "misaligned_by_4", "empty_file", "one_byte_file", "header_len_4_with_magic", "bad_magic",
    "version_6", "version_8", "header_crc_flipped", "body_crc_flipped", "file_one_byte_longer",
    "file_one_byte_shorter", "metadata_len_beyond_body", "padding_truncated",
    "version_prefix_253", "version_prefix_254", "version_prefix_255", "memory_prefix_254",
    "deepfilternet_separable_2", "id_bad_utf8_invalid_bytes", "duration_carry_overflow",
    f"network_index_{catalogue.UNUSED_NETWORK_INDEX}", "metadata_index_6", "window_type_1",
    "gru_second_slot_tag_2",
    "titanet_jasper_slot_tag_2", "tensor_end_before_start", "tensor_length_not_multiple_of_4",
    "tensor_start_misaligned", "tensor_rank_0", "tensor_shape_beyond_elements",
    "trailing_byte_in_section", "ok_memory_nonminimal_varints", "ok_reserved_header_bytes",
    "ok_tensor_empty_zero_slot", "ok_gru_count_1_four_slots", "ok_header_crc_wide_encoding",
    "ok_empty_data_region_without_padding", "empty_data_region_with_tensor",
]


def test_required_cases_exist(written):
    names = {c["name"] for c in written[1]}
    assert not [n for n in REQUIRED if n not in names]


def test_catalogue_is_deterministic(tmp_path):
    a = [(c.name, c.data) for c in catalogue.build()]
    b = [(c.name, c.data) for c in catalogue.build()]
    assert a == b


def test_wrong_expectation_fails_the_build(tmp_path, monkeypatch):
    real = catalogue.build

    def wrong():
        cases = real()
        cases[0].expect, cases[0].error = "error", "InvalidMagic"
        return cases

    monkeypatch.setattr(catalogue, "build", wrong)
    with pytest.raises(SystemExit):
        catalogue.write(str(tmp_path))


@pytest.mark.parametrize("args", [
    [os.path.join(TOOLS, "zelwriter", "catalogue.py")],
    ["-m", "zelwriter.catalogue"],
], ids=["script", "module"])
def test_command_line(tmp_path, args):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    cwd = TOOLS if args[0] == "-m" else str(tmp_path)
    subprocess.run([sys.executable, *args, "--out", str(tmp_path / "out")], check=True, env=env,
                   cwd=cwd, capture_output=True)
    assert (tmp_path / "out" / "catalogue.json").is_file()


def test_forged_crc_suffix():
    for target in (0, 0xFFFFFFFF, 0x12345678):
        suffix = catalogue.forge_crc_suffix(b"some prefix", target)
        import zlib
        assert zlib.crc32(b"some prefix" + suffix) == target
