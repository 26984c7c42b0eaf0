"""Shared pieces of the module's tests: the models, a ctypes view of the very libzel.so the
module loaded (the oracle the module is compared with), and a runner for child processes."""

from __future__ import annotations

import ctypes
import os
import re
import subprocess
import sys
import types
from ctypes import POINTER, byref, c_bool, c_char_p, c_float, c_size_t, c_uint32, c_void_p

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
BUILD = os.path.abspath(os.environ.get("ZEL_BUILD_DIR", os.path.join(ROOT, "build", "release")))
MODULE_DIR = os.path.join(BUILD, "python")
SHIM = os.path.join(BUILD, "tests", "python", "libzel_fault_shim.so")
PYTHON = "/usr/bin/python3"

# Rates of the models below.
ANALYSIS_RATE = 16000


def write_models(out) -> types.SimpleNamespace:
    """Model files of the tests: Passthrough (plain and with energy-VAD and mixer records), a
    tiny DeepFilterNet, a tiny DfnVad, an analysis U-Net, and broken files."""
    import zelwriter as z
    from zelwriter import factories_analysis as fa
    from zelwriter import factories_enhancement as fe

    paths = {}

    def write(name, model, **framing):
        path = os.path.join(str(out), name + ".zelmodel")
        data = model.to_bytes(**framing)
        with open(path, "wb") as f:
            f.write(data)
        paths[name] = path

    write("passthrough", z.passthrough_enhancement_model(id="pt-48k"))
    write("passthrough_16k", z.passthrough_enhancement_model(
        id="pt-16k", lookahead=1,
        stft=z.StftConfig(sample_rate=16000, fft_size=512, window_size=512, hop_size=256)))
    write("energy", z.passthrough_enhancement_model(
        id="pt-energy", lookahead=2,
        vad_config=z.VadConfig(sensitivity=4.0, minimum_speech_duration=z.Duration(0, 50_000_000),
                               speech_hold_duration=z.Duration(1, 0))))
    write("dfn", fe.model_for(fe.build("dfn_tiny"), id="dfn-tiny"))
    write("vad", fe.model_for(fe.build("dfn_vad_tiny"), id="dfn-vad-tiny"))
    write("analysis", fa.observability_unet_model(
        id="unet-tiny", seed=41, fft_size=30, base_channels=3, num_stages=2, kernel=(3, 3),
        max_frames=24, sample_rate=ANALYSIS_RATE))
    write("version8", z.passthrough_enhancement_model(id="v8"), version=8)
    write("corrupt", z.passthrough_enhancement_model(id="bad"), body_crc=lambda c: c ^ 1)
    return types.SimpleNamespace(**paths)


def loaded_libzel() -> str:
    """The path of the libzel.so mapped into this process (the one zel_sdk links)."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if re.fullmatch(r"libzel\.so(\.[0-9]+)*", os.path.basename(path)):
                return path
    raise RuntimeError("libzel.so is not loaded")


class AnalysisResult(ctypes.Structure):
    _fields_ = [(name, c_float) for name in (
        "risk_score", "speaker_reverb", "speaker_loudness", "interfering_speech", "noise",
        "codec_degradation", "packet_loss")]


FIELDS = [name for name, _ in AnalysisResult._fields_]

_PROTOTYPES = {
    "zel_get_sdk_version": (c_char_p, []),
    "zel_get_compatible_model_version": (c_uint32, []),
    "zel_model_create_from_file": (c_uint32, [POINTER(c_void_p), c_char_p]),
    "zel_model_destroy": (None, [c_void_p]),
    "zel_model_get_optimal_block_size": (c_uint32, [c_void_p, c_uint32, POINTER(c_size_t)]),
    "zel_processor_create": (c_uint32, [POINTER(c_void_p), c_void_p, c_void_p]),
    "zel_processor_destroy": (None, [c_void_p]),
    "zel_processor_initialize": (c_uint32, [c_void_p, c_uint32, c_size_t, c_bool]),
    "zel_processor_process": (c_uint32, [c_void_p, POINTER(c_float), c_size_t]),
    "zel_processor_context_create": (c_uint32, [POINTER(c_void_p), c_void_p]),
    "zel_processor_context_destroy": (None, [c_void_p]),
    "zel_processor_context_set_parameter": (c_uint32, [c_void_p, c_uint32, c_float]),
    "zel_vad_create": (c_uint32, [POINTER(c_void_p), c_void_p, c_void_p]),
    "zel_vad_destroy": (None, [c_void_p]),
    "zel_vad_initialize": (c_uint32, [c_void_p, c_uint32, c_size_t, c_bool]),
    "zel_vad_process": (c_uint32, [c_void_p, POINTER(c_float), c_size_t]),
    "zel_vad_context_create": (c_uint32, [POINTER(c_void_p), c_void_p]),
    "zel_vad_context_destroy": (None, [c_void_p]),
    "zel_vad_context_is_speech_detected": (c_uint32, [c_void_p, POINTER(c_bool)]),
    "zel_vad_context_get_raw_vad_probability": (c_uint32, [c_void_p, POINTER(c_float)]),
    "zel_analyzer_pair_create": (c_uint32, [POINTER(c_void_p), POINTER(c_void_p), c_void_p]),
    "zel_collector_initialize": (c_uint32, [c_void_p, c_uint32, c_size_t, c_bool]),
    "zel_collector_buffer": (c_uint32, [c_void_p, POINTER(c_float), c_size_t]),
    "zel_collector_destroy": (None, [c_void_p]),
    "zel_analyzer_analyze_buffered": (c_uint32, [c_void_p, POINTER(AnalysisResult)]),
    "zel_analyzer_reset": (c_uint32, [c_void_p]),
    "zel_analyzer_destroy": (None, [c_void_p]),
}


def floats(a: np.ndarray):
    return a.ctypes.data_as(POINTER(c_float))


class CLib:
    """The C interface through ctypes, with small owners that destroy their handles."""

    def __init__(self, path: str):
        self.path = path
        self.lib = ctypes.CDLL(path)
        for name, (restype, argtypes) in _PROTOTYPES.items():
            f = getattr(self.lib, name)
            f.restype = restype
            f.argtypes = argtypes

    def __getattr__(self, name):
        return getattr(self.lib, name)

    def check(self, status):
        assert status == 0, f"C call failed with status {status}"

    def model(self, path):
        handle = c_void_p()
        self.check(self.lib.zel_model_create_from_file(byref(handle), path.encode()))
        return Owned(handle, self.lib.zel_model_destroy)

    def processor(self, model_path, rate, block, variable=False):
        model = self.model(model_path)
        handle = c_void_p()
        self.check(self.lib.zel_processor_create(byref(handle), model.handle, None))
        owner = Owned(handle, self.lib.zel_processor_destroy)
        self.check(self.lib.zel_processor_initialize(handle, rate, block, variable))
        return owner

    def process(self, processor, block: np.ndarray) -> tuple[int, np.ndarray]:
        out = np.ascontiguousarray(block, dtype=np.float32).copy()
        status = self.lib.zel_processor_process(processor.handle, floats(out), out.size)
        return status, out

    def set_parameter(self, processor, parameter, value):
        context = c_void_p()
        self.check(self.lib.zel_processor_context_create(byref(context), processor.handle))
        try:
            self.check(self.lib.zel_processor_context_set_parameter(context, parameter, value))
        finally:
            self.lib.zel_processor_context_destroy(context)

    def vad(self, model_path, rate, block, variable=False):
        model = self.model(model_path)
        handle = c_void_p()
        self.check(self.lib.zel_vad_create(byref(handle), model.handle, None))
        owner = Owned(handle, self.lib.zel_vad_destroy)
        self.check(self.lib.zel_vad_initialize(handle, rate, block, variable))
        context = c_void_p()
        self.check(self.lib.zel_vad_context_create(byref(context), handle))
        owner.context = Owned(context, self.lib.zel_vad_context_destroy)
        return owner

    def vad_process(self, vad, block: np.ndarray) -> int:
        block = np.ascontiguousarray(block, dtype=np.float32)
        return self.lib.zel_vad_process(vad.handle, floats(block), block.size)

    def vad_state(self, vad) -> tuple[bool, float]:
        speech, probability = c_bool(), c_float()
        self.check(self.lib.zel_vad_context_is_speech_detected(vad.context.handle, byref(speech)))
        self.check(self.lib.zel_vad_context_get_raw_vad_probability(vad.context.handle, byref(probability)))
        return bool(speech.value), probability.value

    def analyzer_pair(self, model_path):
        model = self.model(model_path)
        collector, analyzer = c_void_p(), c_void_p()
        self.check(self.lib.zel_analyzer_pair_create(byref(collector), byref(analyzer), model.handle))
        return (Owned(collector, self.lib.zel_collector_destroy),
                Owned(analyzer, self.lib.zel_analyzer_destroy), model)

    def collector_buffer(self, collector, block: np.ndarray) -> int:
        block = np.ascontiguousarray(block, dtype=np.float32)
        return self.lib.zel_collector_buffer(collector.handle, floats(block), block.size)

    def analyze(self, analyzer) -> tuple[int, list[float]]:
        result = AnalysisResult()
        status = self.lib.zel_analyzer_analyze_buffered(analyzer.handle, byref(result))
        return status, [getattr(result, f) for f in FIELDS]

    def file_analysis(self, model_path, audio: np.ndarray, rate: int, step=None):
        """The window algorithm of file analysis, written from its description, on the C pair."""
        collector, analyzer, model = self.analyzer_pair(model_path)
        block = c_size_t()
        self.check(self.lib.zel_model_get_optimal_block_size(model.handle, rate, byref(block)))
        block = block.value
        self.check(self.lib.zel_collector_initialize(collector.handle, rate, block, False))
        window = 5 * rate
        step = window if step is None else step
        audio = np.ascontiguousarray(audio, dtype=np.float32)
        n = audio.size
        starts = [k * step for k in range((n - window) // step + 1)] if n > window else [0]
        results = []
        for s in starts:
            self.check(self.lib.zel_analyzer_reset(analyzer.handle))
            p = s
            while p - s < window:
                chunk = np.zeros(block, np.float32)
                part = audio[p:p + block]
                chunk[:part.size] = part
                self.check(self.lib.zel_collector_buffer(collector.handle, floats(chunk), block))
                p += block
            status, scores = self.analyze(analyzer)
            self.check(status)
            results.append(scores)
        return results


class Owned:
    def __init__(self, handle, destroy):
        self.handle = handle
        self._destroy = destroy

    def __del__(self):
        if self.handle:
            self._destroy(self.handle)
            self.handle = None


def run_child(script: str, *args: str, env=None, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs `script` (a Python source text) in a fresh interpreter with the test directory, the
    writer and the module on sys.path; the deadline fails the test instead of hanging it."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join([HERE, os.path.join(ROOT, "tools"), MODULE_DIR])
    child_env.update(env or {})
    result = subprocess.run([PYTHON, "-c", script, *args], env=child_env, capture_output=True, text=True,
                            timeout=timeout)
    # A sanitizer build reports from a thread that may not change the exit status.
    for report in SANITIZER_REPORTS:
        assert report not in result.stderr, f"sanitizer report in a child:\n{result.stderr}"
    return result


SANITIZER_REPORTS = ("runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer")


def assert_child_ok(result: subprocess.CompletedProcess) -> str:
    assert result.returncode == 0, f"child failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
    return result.stdout


def noise(n: int, seed: int = 0, scale: float = 0.3) -> np.ndarray:
    return (np.random.default_rng(seed).standard_normal(n) * scale).astype(np.float32)
