"""The fixture generator of the analysis networks: every file the index names exists with the
shape the index implies, and every model file reads back."""

import json
import os
import sys

import numpy as np
import pytest

from zelwriter import validator

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "reference"))
import gen_analysis  # noqa: E402


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    out = tmp_path_factory.mktemp("analysis")
    for part in ("analysis", "layers"):
        gen_analysis.main(["--out", str(out / part), "--part", part])
    return out


def test_analysis_cases_are_complete(generated):
    index = json.loads((generated / "analysis" / "index.json").read_text())
    assert {m["network_kind"] for m in index["analysis"]} == {0, 5}
    for model in index["analysis"]:
        decoded = validator.read((generated / "analysis" / model["file"]).read_bytes())
        assert decoded["metadata"]["max_frames"] == model["max_frames"]
        names = [c["name"] for c in model["cases"]]
        assert any(n.endswith("_zeros") for n in names) and len(names) == len(set(names))
        for case in model["cases"]:
            folder = generated / "analysis" / case["folder"]
            load = lambda key: np.load(folder / case["files"][key])  # noqa: E731
            t, bins = case["frames"], model["bins"]
            assert t <= model["max_frames"]
            assert load("spectrum").shape[0] // bins == t
            assert load("magnitude").shape == (t, bins)
            assert load("output").shape == (10,)
            np.testing.assert_array_equal(load("output")[:3], load("head1")[0, :3])
            np.testing.assert_array_equal(load("output")[3:], load("head2")[0, :7])
            if model["network_kind"] == 0:
                assert load("embeddings").shape[0] == case["segments"]
            tol = index["tolerances"]["output"]
            assert case["f32_deviation"] < tol["atol"] / 10


def test_layer_cases_are_complete(generated):
    index = json.loads((generated / "layers" / "index.json").read_text())
    pools = index["layers"]["attention_pool"]
    assert {c["name"] for c in pools} >= {"t0", "t1", "equal_scores", "nan_score"}
    for case in pools:
        folder = generated / "layers" / case["folder"]
        x = np.load(folder / case["files"]["input"])
        y = np.load(folder / case["files"]["output"])
        assert x.shape[2] == case["in_dim"] and y.shape == (x.shape[0], case["out_dim"])
        assert np.isnan(y).any() == case["expect_nan"]
        assert len([k for k in case["files"] if k.startswith("hidden") and
                    k.endswith("weight")]) == len(case["hidden_sizes"])
    for case in index["layers"]["attentive_pool"]:
        folder = generated / "layers" / case["folder"]
        x = np.load(folder / case["files"]["input"])
        assert np.load(folder / case["files"]["output"]).shape == (x.shape[0], 2 * x.shape[1], 1)
