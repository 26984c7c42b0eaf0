"""The writer's hook for exact memory requirements (zelwriter.arena_peaks) around the C++
arena_peaks tool. Skipped when the tool is not built."""

import pytest

import zelwriter as z
from zelwriter import arena_peaks


def _tool():
    try:
        return arena_peaks.find_tool()
    except arena_peaks.ArenaPeaksError:
        pytest.skip("arena_peaks is not built")


def test_passthrough_needs_no_working_memory():
    tool = _tool()
    model = z.passthrough_enhancement_model(
        memory=z.MemoryRequirements(state_bytes=100, stack_bytes=5, heap_bytes=7))
    exact = arena_peaks.with_exact_memory(model, tool)
    assert exact.memory == z.MemoryRequirements(state_bytes=0, stack_bytes=0, heap_bytes=0)
    assert exact.network == model.network and exact.metadata == model.metadata
    assert model.memory.state_bytes == 100  # the original is left alone


def test_a_model_without_runner_is_refused_not_stopped():
    tool = _tool()
    # Analysis metadata over a Passthrough network pairs with no runner.
    model = z.Model(id="x", network=z.Passthrough(),
                    metadata=z.Analysis(stft=z.StftConfig(), max_frames=4, min_frames=1,
                                        postprocessing=z.AnalysisPostprocessingConfig(weights=[1.0, 1.0, 1.0])))
    with pytest.raises(arena_peaks.ArenaPeaksError) as err:
        arena_peaks.measure(model, tool)
    assert not err.value.stopped
    # The runtime model's reason comes through the tool.
    assert "metadata kind Analysis does not take network kind Passthrough" in str(err.value)


def test_missing_tool_is_reported(tmp_path, monkeypatch):
    monkeypatch.delenv(arena_peaks.ENV, raising=False)
    monkeypatch.setenv("ZEL_BUILD_DIR", str(tmp_path))
    monkeypatch.setattr(arena_peaks, "_REPO", str(tmp_path))
    with pytest.raises(arena_peaks.ArenaPeaksError):
        arena_peaks.find_tool(str(tmp_path / "no_such_tool"))


def test_measured_sizes_of_a_network_stay_below_the_factory_bound():
    tool = _tool()
    from zelwriter import factories_enhancement as en
    network = en.build("dfn_tiny")
    model = en.model_for(network, id="dfn", sample_rate=16000)
    exact = arena_peaks.with_exact_memory(model, tool)
    bound = en.memory_upper_bound(network)
    assert 0 < exact.memory.state_bytes <= bound.state_bytes
    assert 0 < exact.memory.stack_bytes <= bound.stack_bytes
    assert 0 < exact.memory.heap_bytes <= bound.heap_bytes
    # Measuring is deterministic.
    assert arena_peaks.measure(exact, tool) == exact.memory
