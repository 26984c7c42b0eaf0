"""Every Python snippet of tools/README.md runs as written, each in a directory of its own, and every
model file it writes is loaded through the module the way its kind is used: enhancement models by
a Processor (with its energy detector when the file has one), voice-activity models by a Vad,
analysis models by an analyzer pair. Together the snippets write each kind a user may want to try."""

import os
import sys
import traceback

import numpy as np
import pytest

import docs_markdown as md

BLOCKS = md.code_blocks(md.read("tools/README.md"), "python")


def first_line(block: str) -> str:
    return block.strip().splitlines()[0][:60]


@pytest.fixture(scope="module")
def written(tmp_path_factory, build_dir):
    """Runs every snippet once: {index: (traceback text or None, {file name: bytes})}."""
    from zelwriter import arena_peaks
    results = {}
    saved_cwd, saved_env = os.getcwd(), os.environ.get("ZEL_BUILD_DIR")
    os.environ["ZEL_BUILD_DIR"] = build_dir  # where the writer finds the arena-peaks tool
    try:
        for i, block in enumerate(BLOCKS):
            work = tmp_path_factory.mktemp(f"block{i}")
            os.chdir(work)
            error = None
            try:
                code = compile(block, f"tools/README.md python block {i + 1}", "exec")
                exec(code, {"__name__": "__readme__"})
            except arena_peaks.ArenaPeaksError as e:
                error = f"{e} (build the tool: cmake --build {build_dir} --target arena_peaks)"
            except Exception:
                error = traceback.format_exc()
            files = {}
            for name in sorted(os.listdir(work)):
                if name.endswith(".zelmodel"):
                    with open(os.path.join(work, name), "rb") as f:
                        files[name] = f.read()
            results[i] = (error, files)
    finally:
        os.chdir(saved_cwd)
        if saved_env is None:
            os.environ.pop("ZEL_BUILD_DIR", None)
        else:
            os.environ["ZEL_BUILD_DIR"] = saved_env
    return results


def describe(data: bytes):
    """Kind names and metadata of a file, read by the writer's own independent reader."""
    from zelwriter import validator
    from zelwriter.metadata import METADATA
    from zelwriter.networks import NETWORKS
    info = validator.read(data)
    network = NETWORKS[info["network_kind"]].__name__
    return network, METADATA[info["metadata_kind"]].__name__, info["metadata"]


def noise(n: int, seed: int) -> np.ndarray:
    return (0.1 * np.random.default_rng(seed).standard_normal(n)).astype(np.float32)


def c_library():
    """ctypes over the libzel.so the module loaded (the module's own tests' oracle)."""
    python_tests = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
    if python_tests not in sys.path:
        sys.path.insert(0, python_tests)
    import support
    return support.CLib(support.loaded_libzel())


def expect_impulse_at_the_reported_delay(zel, model, config) -> None:
    """A Passthrough model returns its input: an impulse comes back whole at the reported delay,
    at every level and under bypass."""
    for level, bypass in ((1.0, 0.0), (0.5, 0.0), (0.5, 1.0)):
        processor = zel.Processor(model, config)
        context = processor.get_context()
        context.set_parameter(zel.ProcessorParameter.EnhancementLevel, level)
        context.set_parameter(zel.ProcessorParameter.Bypass, bypass)
        delay = context.get_audio_delay()
        block = config.block_size
        signal = np.zeros((delay // block + 8) * block, np.float32)
        signal[block + 3] = 1.0
        out = np.concatenate([processor.process(signal[i:i + block]) for i in range(0, signal.size, block)])
        peak = int(np.argmax(np.abs(out)))
        assert (peak - block - 3, round(float(out[peak]), 3)) == (delay, 1.0), (level, bypass)


def load(zel, path: str, metadata_kind: str, metadata: dict, network: str = "") -> None:
    model = zel.Model.from_file(path)
    config = zel.ProcessorConfig.optimal(model)
    block = config.block_size
    V = zel.VadParameter
    if metadata_kind in ("Enhancement", "DefaultEnhancement"):
        processor = zel.Processor(model, config)
        for k in range(3):
            out = processor.process(noise(block, k))
            assert out.shape == (block,) and np.isfinite(out).all()
        if network == "Passthrough":
            expect_impulse_at_the_reported_delay(zel, model, config)
        if metadata.get("vad_config"):
            energy = processor.get_energy_vad_context()
            assert energy.get_parameter(V.Sensitivity) == metadata["vad_config"]["sensitivity"]
    elif metadata_kind == "Vad":
        vad = zel.Vad(model, config)
        for k in range(3):
            assert vad.process(noise(block, k)) is None
        context = vad.get_context()
        assert context.get_parameter(V.Sensitivity) == metadata["vad_config"]["sensitivity"]
        # The C interface, fed the same blocks, reports the same probability and decision.
        clib = c_library()
        oracle = clib.vad(path, config.sample_rate, block)
        for k in range(3):
            assert clib.vad_process(oracle, noise(block, k)) == 0
        speech, probability = clib.vad_state(oracle)
        assert context.raw_vad_probability() == probability
        assert context.is_speech_detected() == speech
    elif metadata_kind == "Analysis":
        collector, analyzer = zel.analyzer_pair(model)
        collector.initialize(config)
        for k in range(3):
            collector.buffer(noise(block, k))
        result = analyzer.analyze_buffered()
        assert np.isfinite(result.risk_score)
    else:
        raise AssertionError(f"no handle of the module takes a {metadata_kind} model")


@pytest.mark.parametrize("index", range(len(BLOCKS)), ids=[first_line(b) for b in BLOCKS])
def test_snippet_runs_and_its_models_load(zel, written, index, tmp_path):
    error, files = written[index]
    assert error is None, error
    for name, data in files.items():
        path = tmp_path / name
        path.write_bytes(data)
        network, metadata_kind, metadata = describe(data)
        load(zel, str(path), metadata_kind, metadata, network)


def test_the_snippets_write_every_kind_to_try(written):
    kinds = set()
    for _, files in written.values():
        for data in files.values():
            network, metadata_kind, metadata = describe(data)
            stft = metadata.get("stft") or {}
            rate, fft, hop = stft.get("sample_rate"), stft.get("fft_size"), stft.get("hop_size")
            if network == "DeepFilterNet" and (rate, fft, hop) == (48000, 960, 480):
                kinds.add("DFN-48k")
            if network == "FastEnhancer" and (rate, fft, hop) == (16000, 512, 256):
                kinds.add("FE-16k")
            if metadata_kind == "Vad":
                kinds.add("voice activity")
            if metadata_kind == "Analysis":
                kinds.add("analysis")
            if metadata_kind == "Enhancement" and metadata.get("vad_config"):
                kinds.add("energy voice activity")
    assert kinds == {"DFN-48k", "FE-16k", "voice activity", "analysis", "energy voice activity"}
