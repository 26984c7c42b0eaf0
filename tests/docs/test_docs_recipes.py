"""core/README's recipes, "Where to add things", against the places they name: every file that
holds a count or a table of network kinds follows NetworkKind (so the recipe's list of files is the
list that must change), the networks the enhancement runner drives meet the contract the recipe
states, and the metric recipe names the id kInstrumentCount counts up to."""

import os
import re

import docs_markdown as md

ROOT = md.ROOT


def recipe(title: str) -> str:
    text = md.read("core/README.md")
    m = re.search(rf"\*\*{re.escape(title)}\*\*(.*?)(?=\n\*\*|\Z)", text, re.S)
    assert m, title
    return " ".join(m.group(1).split())


def network_kinds() -> list[str]:
    body = re.search(r"enum class NetworkKind : std::uint32_t \{(.*?)\};", md.read("core/zelmodel/network.h"),
                     re.S).group(1)
    kinds = re.findall(r"(\w+) = (\d+),", body)
    assert [int(i) for _, i in kinds] == list(range(len(kinds)))
    return [k for k, _ in kinds]


def test_every_place_that_counts_network_kinds_is_in_the_recipe():
    n = len(network_kinds())
    text = recipe("A network kind")
    # The writer's pairing table covers every kind.
    import zelwriter.metadata as meta
    accepted = set().union(*meta.ACCEPTED_NETWORKS.values())
    assert accepted == set(range(n))
    assert "`ACCEPTED_NETWORKS` (`tools/zelwriter/metadata.py`" in text
    # The writer's table of kinds is NetworkKind; the catalogue's first invalid index, the catalogue
    # test's range of kinds and the reader test's first unused index follow it by themselves.
    import zelwriter.networks as nets
    assert sorted(nets.NETWORKS) == list(range(n))
    catalogue = md.read("tools/zelwriter/catalogue.py")
    assert "UNUSED_NETWORK_INDEX = len(NETWORKS)" in catalogue
    assert "Passthrough(kind=UNUSED_NETWORK_INDEX)" in catalogue
    assert "`network_index_<n>` case" in text and "follows `NETWORKS` by itself" in text
    assert "set(NETWORKS)" in md.read("tests/tools/test_catalogue.py")
    assert "`tests/tools/test_catalogue.py`" in text
    for path in ("tests/zelmodel/reader_test.cpp", "tests/model_runner/network_runners_test.cpp"):
        assert "std::variant_size_v<zelmodel::ModelNetwork::Value>" in md.read(path), path
        assert f"`{path}`" in text, path
    assert 'r.variant("ModelNetwork", len(NETWORKS) - 1)' in md.read("tools/zelwriter/validator.py")
    assert "`tools/zelwriter/validator.py`" in text
    # A network test not listed fails the configuration.
    cmake = md.read("tests/networks/CMakeLists.txt")
    assert "every *_test.cpp must be listed in network_tests" in cmake
    assert "`network_tests` of `tests/networks/CMakeLists.txt`" in text


def test_no_comment_states_a_stale_count_of_networks():
    n = len(network_kinds())
    words = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"]
    for path in ("core/zelmodel/network.h", "core/zelmodel/network_records.h"):
        text = md.read(path)
        for m in re.finditer(r"\b0 to (\d+)\b", text):
            assert int(m.group(1)) == n - 1, f"{path}: {m.group(0)}"
        for m in re.finditer(rf"\b({'|'.join(words)}) networks\b", text):
            assert words.index(m.group(1)) == n, f"{path}: {m.group(0)}"


def test_the_networks_the_enhancement_runner_drives_meet_the_contract():
    text = recipe("A network kind")
    assert "`frames()`" in text and "`reset()`" in text and "`fft_size`" in text
    runner = "".join(open(os.path.join(base, f), encoding="utf-8").read()
                     for base, _, files in os.walk(os.path.join(ROOT, "core", "model_runner")) for f in files)
    records = md.read("core/zelmodel/network_records.h")
    networks = {"DeepFilterNet": "dfn/deep_filter_net.h", "DfnVad": "dfn_vad/dfn_vad.h",
                "FastEnhancer": "fast_enhancer/fast_enhancer.h"}
    for name, header in networks.items():
        assert f"networks::{name}" in runner, name
        source = md.read(os.path.join("core", "networks", header))
        assert re.search(rf"static tarvo::Built<std::unique_ptr<{name}>> create\(", source), name
        assert re.search(r"std::size_t frames\(\) const", source), name
        assert re.search(r"\bvoid reset\(\);", source), name
    assert records.count("std::size_t fft_size = 0;") >= 3


def test_the_metric_recipe_names_the_last_id():
    header = md.read("core/telemetry/instruments.h")
    ids = re.findall(r"^\s*(\w+),", re.search(r"enum class InstrumentId : std::size_t \{(.*?)\};", header,
                                              re.S).group(1), re.M)
    counted = re.search(r"kInstrumentCount = static_cast<std::size_t>\(InstrumentId::(\w+)\) \+ 1;",
                        header).group(1)
    assert counted == ids[-1]
    text = recipe("A metric:")
    assert f"names that id ({counted} today)" in text
    assert "Document it in the README's table of metrics" in text
