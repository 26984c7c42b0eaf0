"""What the README says a user sees, tried: the text of a download from a default build, and which
part of a recording FileAnalyzer scores."""

import os
import re
import traceback

import numpy as np
import pytest

import docs_markdown as md

RATE = 16000
WINDOW = 5 * RATE


def python_section() -> str:
    return md.section(md.read("README.md"), "## Using the Python module")


def artifact_base_url(build_dir: str):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
            m = re.search(r"^ZEL_ARTIFACT_BASE_URL:\w+=(.*)$", f.read(), re.M)
    except OSError:
        return None
    return m.group(1) if m else None


def test_a_default_build_download_fails_as_the_readme_prints(zel, build_dir, monkeypatch, tmp_path):
    if artifact_base_url(build_dir) != "https://models.invalid/":
        pytest.skip("the build is configured for an artifact server")
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    section = python_section()
    printed = re.search(r"^ +(zel_sdk\.ModelDownloadError: .*)$", section, re.M)
    assert printed, "the README prints the error"
    quoted = [" ".join(q.split()) for q in re.findall(r'"(Failed to download manifest: [^"]*)"',
                                                      md.read("README.md"))]
    assert quoted, "the README quotes the downloader's text"

    with pytest.raises(zel.ModelDownloadError) as info:
        zel.Model.download("denoiser", str(tmp_path / "models"))
    error = info.value
    assert set(quoted) == {error.details}
    assert error.message == "Model download error: " + error.details
    assert traceback.format_exception_only(type(error), error)[-1].strip() == printed.group(1)


@pytest.fixture(scope="module")
def file_analyzer(zel, tmp_path_factory):
    from zelwriter import factories_analysis as fa
    path = tmp_path_factory.mktemp("model") / "analysis.zelmodel"
    fa.observability_unet_model(id="unet-tiny", seed=41, fft_size=30, base_channels=3, num_stages=2,
                                kernel=(3, 3), max_frames=24, sample_rate=RATE).write(str(path))
    model = zel.Model.from_file(str(path))
    return zel.FileAnalyzer(model), zel.ProcessorConfig.optimal(model).block_size


def scores(results):
    return [repr(r) for r in results]


TAILS = [  # (what, samples, step, windows)
    ("6.6 s, default step: the last 1.6 s are not scored", int(6.6 * RATE), None, 1),
    ("one sample short of a second window", 2 * WINDOW - 1, None, 1),
    ("exactly two windows", 2 * WINDOW, None, 2),
    ("1 s steps: a tail of 0.7 s is not scored", WINDOW + 3 * RATE + int(0.7 * RATE), RATE, 4),
    ("3 s steps over 6.6 s", int(6.6 * RATE), 3 * RATE, 1),
]


@pytest.mark.parametrize("what, samples, step, windows", TAILS, ids=[t[0] for t in TAILS])
def test_file_analysis_leaves_a_tail_shorter_than_a_step_unscored(file_analyzer, what, samples, step,
                                                                  windows):
    files, block = file_analyzer
    audio = (0.3 * np.random.default_rng(samples).standard_normal(samples)).astype(np.float32)
    results = files.analyze(audio, RATE, step_samples=step)
    assert len(results) == windows
    # Everything after the last window's last block can change without changing any score.
    start = (windows - 1) * (step or WINDOW)
    read = start + -(-WINDOW // block) * block
    changed = audio.copy()
    changed[read:] = np.random.default_rng(1).standard_normal(changed[read:].size).astype(np.float32)
    if read < samples:
        assert scores(files.analyze(changed, RATE, step_samples=step)) == scores(results)
    # A window more once the tail reaches a whole step.
    longer = np.concatenate([audio, np.zeros(start + (step or WINDOW) + WINDOW - samples, np.float32)])
    assert len(files.analyze(longer, RATE, step_samples=step)) == windows + 1


def test_the_readme_states_the_tail_rule():
    section = " ".join(python_section().split())
    assert "a tail shorter than one step after the last window is not scored" in section
    assert "6.6 s of audio at the default step give one result, for the first 5 s" in section


def test_the_readme_says_how_to_catch_a_panic(zel):
    # The class is made at import and not exported: the README must not suggest zel_sdk.PanicException
    # as a name to catch, and says how a caller tells it instead.
    section = " ".join(python_section().split())
    assert not hasattr(zel, "PanicException")
    assert "which the module does not export (`zel_sdk` has no attribute of that name)" in section
    assert '`except BaseException as e` and tells it by `type(e).__name__ == "PanicException"`' in section
    source = md.read("python/src/error.cpp")
    assert '"zel_sdk.PanicException"' in source and "PyExc_BaseException" in source
