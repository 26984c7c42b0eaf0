"""The analyzer pair and FileAnalyzer against the C interface: the same blocks give the same
scores, and file analysis equals the window algorithm driven through ctypes."""

import gc

import numpy as np
import pytest

from support import ANALYSIS_RATE, FIELDS, noise

BLOCK = 15  # the analysis model's hop at its native rate


def scores(result):
    return [getattr(result, f) for f in FIELDS]


@pytest.mark.parametrize("view", ["contiguous", "every second sample", "reversed"])
def test_scores_equal_c(zel, clib, models, view):
    collector, analyzer = zel.analyzer_pair(zel.Model.from_file(models.analysis))
    collector.initialize(zel.ProcessorConfig(ANALYSIS_RATE, BLOCK))
    c_collector, c_analyzer, _ = clib.analyzer_pair(models.analysis)
    clib.check(clib.zel_collector_initialize(c_collector.handle, ANALYSIS_RATE, BLOCK, False))
    signal = noise(BLOCK * 200, seed=5)
    seen = set()
    for i in range(40):
        if view == "contiguous":
            block = signal[i * BLOCK:(i + 1) * BLOCK]
        elif view == "reversed":
            block = signal[i * BLOCK:(i + 1) * BLOCK][::-1]
        else:
            block = signal[2 * i * BLOCK:2 * (i + 1) * BLOCK:2]
        kept = block.copy()
        assert collector.buffer(block) is None
        assert np.array_equal(block, kept)
        clib.check(clib.collector_buffer(c_collector, kept))
        if i % 7 == 3:
            status, expected = clib.analyze(c_analyzer)
            assert status == 0
            got = scores(analyzer.analyze_buffered())
            assert got == expected
            seen.add(tuple(got))
        if i == 20:
            analyzer.reset()
            clib.check(clib.zel_analyzer_reset(c_analyzer.handle))
    assert len(seen) > 1


def test_result_repr_is_the_shortest_positional_text(zel, models):
    collector, analyzer = zel.analyzer_pair(zel.Model.from_file(models.analysis))
    collector.initialize(zel.ProcessorConfig(ANALYSIS_RATE, BLOCK))
    for i in range(30):
        collector.buffer(noise(BLOCK, seed=i))
    result = analyzer.analyze_buffered()
    texts = [np.format_float_positional(np.float32(getattr(result, f)), unique=True, trim="-") for f in FIELDS]
    assert repr(result) == "AnalysisResult(" + ", ".join(f"{f}={t}" for f, t in zip(FIELDS, texts)) + ")"
    assert str(result) == repr(result)
    for f in FIELDS:
        assert type(getattr(result, f)) is float
        with pytest.raises(AttributeError):
            setattr(result, f, 0.5)


def test_collector_and_analyzer_statuses(zel, models):
    model = zel.Model.from_file(models.analysis)
    collector, analyzer = zel.analyzer_pair(model=model)
    with pytest.raises(zel.NotInitializedError):
        collector.buffer(np.zeros(BLOCK, np.float32))
    with pytest.raises(zel.AudioConfigUnsupportedError):
        collector.initialize(zel.ProcessorConfig(7999, BLOCK))
    with pytest.raises(zel.NotInitializedError):  # a failed initialisation sets nothing
        collector.buffer(np.zeros(BLOCK, np.float32))
    collector.initialize(zel.ProcessorConfig(ANALYSIS_RATE, BLOCK))
    with pytest.raises(zel.AudioConfigMismatchError):
        collector.buffer(np.zeros(BLOCK + 1, np.float32))
    with pytest.raises(TypeError, match="argument 'config'"):
        collector.initialize(None)
    analyzer.analyze_buffered()  # scores silence before anything was collected
    analyzer.terminate_session()
    with pytest.raises(zel.ProcessingNotAllowedError):
        analyzer.analyze_buffered()
    with pytest.raises(zel.ModelTypeUnsupportedError):
        zel.analyzer_pair(zel.Model.from_file(models.passthrough))
    with pytest.raises(zel.ModelTypeUnsupportedError):
        zel.FileAnalyzer(zel.Model.from_file(models.vad))
    with pytest.raises(TypeError, match="argument 'model'"):
        zel.analyzer_pair(None)
    with pytest.raises(TypeError, match="argument 'model'"):
        zel.FileAnalyzer("model")


def test_pair_outlives_its_model(zel, models):
    model = zel.Model.from_file(models.analysis)
    collector, analyzer = zel.analyzer_pair(model)
    del model
    gc.collect()
    collector.initialize(zel.ProcessorConfig(ANALYSIS_RATE, BLOCK))
    collector.buffer(noise(BLOCK))
    analyzer.analyze_buffered()


SECONDS = 12
FILES = [  # (what, samples, step)
    ("12 s, default step: 2 windows", SECONDS * ANALYSIS_RATE, None),
    ("12 s, step of 1 s: 8 windows", SECONDS * ANALYSIS_RATE, ANALYSIS_RATE),
    ("short: 1 window", 3 * ANALYSIS_RATE + 7, None),
    ("exactly one window", 5 * ANALYSIS_RATE, 1000),
    ("empty: 1 window", 0, None),
    ("odd step", 5 * ANALYSIS_RATE + 100, 33),
]


@pytest.mark.parametrize("what, samples, step", FILES, ids=[f[0] for f in FILES])
def test_file_analysis_equals_the_window_algorithm(zel, clib, models, what, samples, step):
    audio = noise(samples, seed=samples)
    expected = clib.file_analysis(models.analysis, audio, ANALYSIS_RATE, step)
    files = zel.FileAnalyzer(zel.Model.from_file(models.analysis))
    results = files.analyze(audio, ANALYSIS_RATE, step_samples=step)
    assert [scores(r) for r in results] == expected
    if samples == SECONDS * ANALYSIS_RATE:
        assert len(results) == (2 if step is None else 8)
    elif samples <= 5 * ANALYSIS_RATE:
        assert len(results) == 1


def test_file_analysis_of_a_strided_view_and_again(zel, models):
    files = zel.FileAnalyzer(zel.Model.from_file(models.analysis))
    audio = noise(2 * 6 * ANALYSIS_RATE, seed=9)
    strided = [scores(r) for r in files.analyze(audio[::2], ANALYSIS_RATE)]
    contiguous = [scores(r) for r in files.analyze(audio[::2].copy(), ANALYSIS_RATE)]
    assert strided == contiguous and len(strided) == 1
    # Another rate after one at the native rate: the collector is initialised anew each call.
    assert len(files.analyze(noise(11 * 8000), 8000)) == 2


def test_file_analysis_refusals(zel, models):
    files = zel.FileAnalyzer(zel.Model.from_file(models.analysis))
    audio = noise(ANALYSIS_RATE)
    for call in (lambda: files.analyze(audio, ANALYSIS_RATE, 0), lambda: files.analyze(audio, 0),
                 lambda: files.analyze(audio, 7000), lambda: files.analyze(audio, 1)):
        with pytest.raises(zel.AudioConfigUnsupportedError):
            call()
    with pytest.raises(OverflowError, match="argument 'step_samples'"):
        files.analyze(audio, ANALYSIS_RATE, -1)
    with pytest.raises(OverflowError, match="argument 'sample_rate'"):
        files.analyze(audio, -1)
    with pytest.raises(TypeError, match="argument 'step_samples'"):
        files.analyze(audio, ANALYSIS_RATE, 1.5)
    assert len(files.analyze(audio, ANALYSIS_RATE)) == 1  # still usable


def test_file_analyzer_keeps_its_model(zel, models):
    model = zel.Model.from_file(models.analysis)
    import sys

    before = sys.getrefcount(model)
    files = zel.FileAnalyzer(model)
    assert sys.getrefcount(model) == before + 1
    del files
    gc.collect()
    assert sys.getrefcount(model) == before
