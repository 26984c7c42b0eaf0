"""Checks that run in a child process with the fault shim interposing the zel_ functions (see
fault_shim.c and test_fault_shim.py). `python -c 'import shim_scenarios; shim_scenarios.main()' GROUP
MODELS_DIR` loads the shim with RTLD_GLOBAL, imports zel_sdk and runs every check of the group;
it prints one line per check and exits non-zero if any failed."""

from __future__ import annotations

import ctypes
import os
import re
import sys
import threading
import time
import traceback
import types

STATUS_CLASSES = {
    2: ("ParameterOutOfRangeError",
        "Parameter value is outside the acceptable range. Check documentation for valid values."),
    3: ("NotInitializedError", "Handle must be initialized before calling this operation."),
    4: ("AudioConfigUnsupportedError", "Audio configuration (sample_rate, block_size) is not supported by the model"),
    5: ("AudioConfigMismatchError", "Audio block configuration differs from the one provided during initialization"),
    6: ("ProcessingNotAllowedError", None),
    7: ("InternalError", "Internal error occurred. Contact support."),
    100: ("ModelInvalidError", "The model file is invalid or corrupted. Verify the file is correct."),
    101: ("ModelVersionUnsupportedError", "The model file version is not compatible with this SDK version."),
    102: ("FilePathInvalidError", "The file path is invalid."),
    103: ("FileSystemError", "The model file cannot be opened due to a filesystem error. Verify that the file exists."),
    104: ("ModelDataUnalignedError", "The model data is not aligned to 64 bytes."),
    105: ("ModelTypeUnsupportedError", "The model type is not supported by the requested API."),
}
NULL_POINTER_TEXT = ("The C library reported a null pointer argument (status 1). This is a bug in the wrapper, "
                     "please open an issue on GitHub for further investigation.")
HANDLE_ERROR_TEXT = "assertion failed: handle_error(error_code).is_ok()"


def equality_text(function: str, status: int) -> str:
    return (f"assertion `left == right` failed: `{function}` failed. This is a bug, please open an issue on GitHub "
            f"for further investigation.\n  left: {status}\n right: 0")


class Shim:
    def __init__(self, path: str):
        self.lib = ctypes.CDLL(path, mode=ctypes.RTLD_GLOBAL)
        self.lib.shim_count.restype = ctypes.c_long
        self.lib.shim_total_count.restype = ctypes.c_long
        self.lib.shim_last_audio.restype = ctypes.c_void_p
        self.lib.shim_log.restype = ctypes.c_char_p
        self.lib.shim_force.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
        self.lib.shim_wait_entered.argtypes = [ctypes.c_long]

    def reset(self):
        self.lib.shim_reset()

    def force(self, name: str, status: int):
        self.lib.shim_force(name.encode(), status)

    def unforce(self, name: str):
        self.lib.shim_unforce(name.encode())

    def force_null(self, name: str, mask: int = 1):
        self.lib.shim_force_null(name.encode(), mask)

    def count(self, name: str) -> int:
        return self.lib.shim_count(name.encode())

    def total(self) -> int:
        return self.lib.shim_total_count()

    def last_audio(self, name: str) -> int:
        return self.lib.shim_last_audio(name.encode()) or 0

    def set_version(self, text: bytes | None):
        self.lib.shim_set_version(text)

    def set_model_id(self, text: bytes | None):
        self.lib.shim_set_model_id(text)

    def set_analysis(self, scores):
        self.lib.shim_set_analysis((ctypes.c_float * 7)(*scores) if scores is not None else None)

    def arm_latch(self, name: str):
        self.lib.shim_arm_latch(name.encode())

    def wait_entered(self, seconds: float = 10) -> bool:
        return self.lib.shim_wait_entered(int(seconds * 1000)) == 1

    def release_latch(self):
        self.lib.shim_release_latch()

    def log(self) -> list[str]:
        return self.lib.shim_log().decode().splitlines()


def raises(exception, call, text=None):
    """The exception `call` raises, which must be an instance of `exception` (with `text`)."""
    try:
        call()
    except BaseException as e:  # noqa: B902 - the panic exception is a BaseException
        assert isinstance(e, exception), f"expected {exception}, got {type(e).__name__}: {e}"
        if text is not None:
            assert str(e) == text, f"{str(e)!r} != {text!r}"
        return e
    raise AssertionError(f"{call} did not raise {exception}")


class Env:
    """What every check gets: the shim, the module, NumPy and the model paths."""

    def __init__(self, shim, zel, np, models):
        self.shim, self.zel, self.np, self.models = shim, zel, np, models
        self.panic = None

    def model(self, name):
        return self.zel.Model.from_file(getattr(self.models, name))

    def block(self, n, value=0.0):
        return self.np.full(n, value, self.np.float32)

    def panics(self, call, text):
        e = raises(BaseException, call, text)
        assert not isinstance(e, Exception), f"{type(e).__name__} is an Exception"
        assert type(e).__name__ == "PanicException"
        return e


# ---- group "statuses" ------------------------------------------------------------------------


def check_no_call_at_import(env):
    assert env.import_calls == 0, f"{env.import_calls} zel_ calls while importing"


def check_status_table(env):
    zel, shim = env.zel, env.shim
    model = env.model("passthrough")
    config = zel.ProcessorConfig(48000, 480)
    for status, (name, message) in STATUS_CLASSES.items():
        shim.force("zel_processor_initialize", status)
        e = raises(getattr(zel, name), lambda: zel.Processor(model).initialize(config))
        if message is not None:
            assert (e.message, e.args, str(e)) == (message, (message,), message), status
        else:
            assert "terminated" in e.message and e.args == (e.message,)
    for status, code in ((42, 42), (8, 8), (99, 99), (106, 106), (2**31, -2**31), (4294967295, -1)):
        shim.force("zel_processor_initialize", status)
        e = raises(zel.UnknownError, lambda: zel.Processor(model, config))
        text = f"Unknown error code: {status}"
        assert (e.message, e.error_code, e.args) == (text, code, (text, code)), status
    shim.force("zel_processor_initialize", 1)
    env.panics(lambda: zel.Processor(model, config), NULL_POINTER_TEXT)
    shim.unforce("zel_processor_initialize")


def check_every_mapped_call(env):
    """Each call whose status becomes an exception maps an unlisted status to UnknownError and
    leaves its object usable."""
    zel, shim, np = env.zel, env.shim, env.np
    model, vad_model, analysis = env.model("passthrough"), env.model("vad"), env.model("analysis")
    P, V = zel.ProcessorParameter, zel.VadParameter
    processor = zel.Processor(model, zel.ProcessorConfig(48000, 480))
    vad = zel.Vad(vad_model, zel.ProcessorConfig(48000, 16))
    collector, analyzer = zel.analyzer_pair(analysis)
    collector.initialize(zel.ProcessorConfig(16000, 15))
    energy = zel.Processor(env.model("energy"), zel.ProcessorConfig(48000, 480)).get_energy_vad_context()
    calls = {
        "zel_model_create_from_file": lambda: env.model("passthrough"),
        "zel_processor_create": lambda: zel.Processor(model),
        "zel_processor_initialize": lambda: processor.initialize(zel.ProcessorConfig(48000, 480)),
        "zel_processor_process": lambda: processor.process(env.block(480)),
        "zel_processor_context_set_parameter": lambda: processor.get_context().set_parameter(P.Bypass, 0),
        "zel_vad_create": lambda: zel.Vad(vad_model),
        "zel_vad_initialize": lambda: vad.initialize(zel.ProcessorConfig(48000, 16)),
        "zel_vad_process": lambda: vad.process(env.block(16)),
        "zel_vad_context_set_parameter": lambda: vad.get_context().set_parameter(V.Sensitivity, 0.5),
        "zel_energy_vad_context_set_parameter": lambda: energy.set_parameter(V.Sensitivity, 5),
        "zel_analyzer_pair_create": lambda: zel.analyzer_pair(analysis),
        "zel_collector_initialize": lambda: collector.initialize(zel.ProcessorConfig(16000, 15)),
        "zel_collector_buffer": lambda: collector.buffer(env.block(15)),
        "zel_analyzer_analyze_buffered": lambda: analyzer.analyze_buffered(),
    }
    for function, call in calls.items():
        shim.force(function, 42)
        e = raises(zel.UnknownError, call)
        assert e.error_code == 42, function
        shim.force(function, 105)
        raises(zel.ModelTypeUnsupportedError, call)
        shim.unforce(function)
        call()  # works again: nothing stayed borrowed
    shim.force("zel_collector_initialize", 4)  # FileAnalyzer.analyze reports the collector's refusal
    raises(zel.AudioConfigUnsupportedError, lambda: zel.FileAnalyzer(analysis).analyze(env.block(100), 16000))
    shim.unforce("zel_collector_initialize")


def check_failed_initialisation_keeps_the_flag(env):
    zel, shim = env.zel, env.shim
    for make, init, process, function in [
        (lambda: zel.Processor(env.model("passthrough")), "zel_processor_initialize", "zel_processor_process",
         lambda o: o.process(env.block(480))),
        (lambda: zel.Vad(env.model("vad")), "zel_vad_initialize", "zel_vad_process", lambda o: o.process(env.block(16))),
    ]:
        obj = make()
        shim.force(init, 4)
        raises(zel.AudioConfigUnsupportedError, lambda: obj.initialize(zel.ProcessorConfig(48000, 480)))
        shim.unforce(init)
        before = shim.count(process)
        raises(zel.NotInitializedError, lambda: function(obj))
        assert shim.count(process) == before, "C was called for an uninitialised object"
    collector, _ = zel.analyzer_pair(env.model("analysis"))
    before = shim.count("zel_collector_buffer")
    raises(zel.NotInitializedError, lambda: collector.buffer(env.block(15)))
    assert shim.count("zel_collector_buffer") == before


PANIC_CALLS = [  # (C function, call on the objects, text form)
    ("zel_model_get_optimal_sample_rate", lambda o: o.model.get_optimal_sample_rate(), "equality"),
    ("zel_model_get_optimal_sample_rate", lambda o: o.zel.ProcessorConfig.optimal(o.model), "equality"),
    ("zel_model_get_optimal_block_size", lambda o: o.model.get_optimal_block_size(16000), "equality"),
    ("zel_model_get_optimal_block_size", lambda o: o.zel.ProcessorConfig.optimal(o.model, 16000), "equality"),
    ("zel_model_get_optimal_block_size", lambda o: o.files.analyze(o.block(10), 16000), "equality"),
    ("zel_processor_terminate_session", lambda o: o.processor.terminate_session(), "equality"),
    ("zel_processor_context_reset", lambda o: o.context.reset(), "equality"),
    ("zel_processor_context_get_parameter", lambda o: o.context.get_parameter(o.P.Bypass), "equality"),
    ("zel_processor_context_get_parameter", lambda o: o.context.parameter(o.P.Bypass), "equality"),
    ("zel_processor_context_get_audio_delay", lambda o: o.context.get_audio_delay(), "equality"),
    ("zel_energy_vad_context_reset", lambda o: o.energy.reset(), "equality"),
    ("zel_energy_vad_context_get_parameter", lambda o: o.energy.get_parameter(o.V.Sensitivity), "equality"),
    ("zel_energy_vad_context_get_prediction_delay", lambda o: o.energy.get_prediction_delay(), "equality"),
    ("zel_vad_terminate_session", lambda o: o.vad.terminate_session(), "equality"),
    ("zel_vad_context_reset", lambda o: o.vad_context.reset(), "equality"),
    ("zel_vad_context_get_parameter", lambda o: o.vad_context.get_parameter(o.V.Sensitivity), "equality"),
    ("zel_vad_context_get_parameter", lambda o: o.vad_context.parameter(o.V.Sensitivity), "equality"),
    ("zel_vad_context_get_prediction_delay", lambda o: o.vad_context.get_prediction_delay(), "equality"),
    ("zel_analyzer_reset", lambda o: o.analyzer.reset(), "equality"),
    ("zel_analyzer_reset", lambda o: o.files.analyze(o.block(10), 16000), "equality"),
    ("zel_analyzer_terminate_session", lambda o: o.analyzer.terminate_session(), "equality"),
    ("zel_processor_context_create", lambda o: o.processor.get_context(), "handle"),
    ("zel_energy_vad_context_create", lambda o: o.processor.get_energy_vad_context(), "handle"),
    ("zel_energy_vad_context_is_speech_detected", lambda o: o.energy.is_speech_detected(), "handle"),
    ("zel_vad_context_create", lambda o: o.vad.get_context(), "handle"),
    ("zel_vad_context_is_speech_detected", lambda o: o.vad_context.is_speech_detected(), "handle"),
    ("zel_vad_context_get_raw_vad_probability", lambda o: o.vad_context.raw_vad_probability(), "handle"),
]


def objects(env):
    zel = env.zel
    o = types.SimpleNamespace(zel=zel, P=zel.ProcessorParameter, V=zel.VadParameter, block=env.block)
    o.model = env.model("passthrough")
    o.processor = zel.Processor(env.model("energy"), zel.ProcessorConfig(48000, 480))
    o.context = o.processor.get_context()
    o.energy = o.processor.get_energy_vad_context()
    o.vad = zel.Vad(env.model("vad"), zel.ProcessorConfig(48000, 16))
    o.vad_context = o.vad.get_context()
    _, o.analyzer = zel.analyzer_pair(env.model("analysis"))
    o.files = zel.FileAnalyzer(env.model("analysis"))
    return o


def check_panic_texts(env):
    shim = env.shim
    o = objects(env)
    for function, call, form in PANIC_CALLS:
        for status in (7, 1, 105):
            shim.force(function, status)
            if form == "equality":
                text = equality_text(function, status)
            else:
                text = NULL_POINTER_TEXT if status == 1 else HANDLE_ERROR_TEXT
            e = env.panics(lambda: call(o), text)
            assert not any(getattr(env.zel, name) is type(e) for name in dir(env.zel))
            shim.unforce(function)
        call(o)  # every borrow was released


def check_panic_is_not_caught_as_exception(env):
    env.shim.force("zel_processor_context_get_audio_delay", 7)
    context = env.zel.Processor(env.model("passthrough")).get_context()
    caught = None
    try:
        try:
            context.get_audio_delay()
        except Exception:
            caught = "Exception"
    except BaseException as e:  # noqa: B902
        caught = type(e).__mro__[1].__name__
    env.shim.unforce("zel_processor_context_get_audio_delay")
    assert caught == "BaseException", caught


def check_null_results(env):
    zel, shim = env.zel, env.shim
    model = env.model("passthrough")
    processor = zel.Processor(model)
    vad = zel.Vad(env.model("vad"))
    analysis = env.model("analysis")
    null = "C library returned success but null pointer"
    for function, call in [
        ("zel_model_create_from_file", lambda: env.model("passthrough")),
        ("zel_processor_create", lambda: zel.Processor(model)),
        ("zel_vad_create", lambda: zel.Vad(env.model("vad"))),
        ("zel_processor_context_create", processor.get_context),
        ("zel_energy_vad_context_create", processor.get_energy_vad_context),
        ("zel_vad_context_create", vad.get_context),
    ]:
        shim.force_null(function)
        env.panics(call, null)
        shim.unforce(function)
        call()
    for mask, side in ((1, "collector"), (3, "collector"), (2, "analyzer")):
        for make in (lambda: zel.analyzer_pair(analysis), lambda: zel.FileAnalyzer(analysis)):
            shim.reset()
            shim.force_null("zel_analyzer_pair_create", mask)
            env.panics(make, f"C library returned success but null {side} pointer")
            shim.unforce("zel_analyzer_pair_create")
            if mask != 3:  # the handle that was not null is released at once
                created = [line.split()[-1] for line in shim.log() if line.startswith("created")]
                other = "zel_analyzer_destroy" if mask == 1 else "zel_collector_destroy"
                kept = created[1] if mask == 1 else created[0]
                assert f"{other} {kept}" in shim.log(), shim.log()


def check_unreadable_texts(env):
    zel, shim = env.zel, env.shim
    real = zel.get_sdk_version()
    assert real == "0.25.1"
    for text, expected in ((b"\xff\xfe", "unknown"), (b"\xed\xa0\x80", "unknown"), (b"1.0-\xc3\xa9", "1.0-é")):
        shim.set_version(text)
        assert zel.get_sdk_version() == expected
    shim.set_version(None)
    assert zel.get_sdk_version() == real
    model = env.model("passthrough")
    for text, expected in ((b"\xc3", "unknown"), (None, "unknown"), (b"caf\xc3\xa9", "café"), (b"", "")):
        shim.set_model_id(text)
        assert model.get_id() == expected


def check_wrapper_id(env):
    zel, shim = env.zel, env.shim
    shim.reset()
    zel.Processor(env.model("passthrough"))
    zel.Vad(env.model("vad"))
    zel.analyzer_pair(env.model("analysis"))
    zel.set_sdk_id(5)
    ids = [line.split()[1] for line in shim.log() if line.startswith("zel_set_sdk_wrapper_id")]
    assert ids == ["0x3", "0x2"] * 3 + ["0x5"], ids


def check_analysis_result_repr(env):
    zel, shim = env.zel, env.shim
    collector, analyzer = zel.analyzer_pair(env.model("analysis"))
    fields = ["risk_score", "speaker_reverb", "speaker_loudness", "interfering_speech", "noise",
              "codec_degradation", "packet_loss"]
    for scores, texts in [
        ([0.5] * 7, ["0.5"] * 7),
        ([1.0, 1e-7, 1e20, float("nan"), float("inf"), float("-inf"), -0.0],
         ["1", "0.0000001", "100000000000000000000", "NaN", "inf", "-inf", "-0"]),
        ([0.1, 3.4028234663852886e38, 1.401298464324817e-45, 16777216.0, 0.3, 2.5, 123.456],
         ["0.1", "340282350000000000000000000000000000000", "0." + "0" * 44 + "1", "16777216", "0.3", "2.5",
          "123.456"]),
    ]:
        shim.set_analysis(scores)
        result = analyzer.analyze_buffered()
        expected = "AnalysisResult(" + ", ".join(f"{f}={t}" for f, t in zip(fields, texts)) + ")"
        assert repr(result) == expected, (repr(result), expected)
    shim.set_analysis(None)


# ---- group "latch" ---------------------------------------------------------------------------


def held(env, function, call):
    """Runs `call` on another thread, held inside `function` at the shim's latch; yields while it
    waits there, then lets it finish and returns its result."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as e:  # noqa: B902
            outcome["error"] = e

    env.shim.arm_latch(function)
    thread = threading.Thread(target=run)
    thread.start()
    try:
        assert env.shim.wait_entered(10), f"{function} was not reached"
        yield
    finally:
        env.shim.release_latch()
        thread.join(20)
    assert not thread.is_alive(), "the held call did not finish"
    assert "error" not in outcome, repr(outcome.get("error"))
    env.latched_result = outcome.get("value")


def while_held(env, function, call, checks):
    for _ in held(env, function, call):
        checks()


def check_processor_borrows(env):
    zel, np = env.zel, env.np
    processor = zel.Processor(env.model("energy"), zel.ProcessorConfig(48000, 480))
    context = processor.get_context()
    energy = processor.get_energy_vad_context()
    config = zel.ProcessorConfig(48000, 480)
    ticks = []

    def others():
        raises(RuntimeError, lambda: processor.process(env.block(480)), "Already borrowed")
        raises(RuntimeError, lambda: processor.initialize(config), "Already borrowed")
        raises(RuntimeError, processor.get_energy_vad_context, "Already borrowed")
        raises(RuntimeError, processor.terminate_session, "Already borrowed")
        raises(RuntimeError, processor.get_context, "Already mutably borrowed")
        context.set_parameter(zel.ProcessorParameter.EnhancementLevel, 0.5)
        assert context.get_parameter(zel.ProcessorParameter.EnhancementLevel) == 0.5
        assert context.get_audio_delay() >= 0
        assert energy.is_speech_detected() in (True, False)
        worker = threading.Thread(target=lambda: ticks.append(sum(range(1000))))
        worker.start()
        worker.join(10)
        assert ticks, "another Python thread did not run"

    block = env.np.linspace(-0.5, 0.5, 480, dtype=np.float32)
    while_held(env, "zel_processor_process", lambda: processor.process(block), others)
    assert env.latched_result.shape == (480,)
    processor.process(env.block(480))  # the borrow is gone
    assert env.shim.last_audio("zel_processor_process") != block.ctypes.data  # a copy, never the input
    while_held(env, "zel_processor_terminate_session", processor.terminate_session, others)
    raises(zel.ProcessingNotAllowedError, lambda: processor.process(env.block(480)))


def check_vad_borrows(env):
    zel = env.zel
    vad = zel.Vad(env.model("vad"), zel.ProcessorConfig(48000, 16))
    context = vad.get_context()

    def others():
        raises(RuntimeError, lambda: vad.process(env.block(16)), "Already borrowed")
        raises(RuntimeError, lambda: vad.initialize(zel.ProcessorConfig(48000, 16)), "Already borrowed")
        raises(RuntimeError, vad.terminate_session, "Already borrowed")
        raises(RuntimeError, vad.get_context, "Already mutably borrowed")
        assert context.is_speech_detected() in (True, False)
        context.raw_vad_probability()
        context.set_parameter(zel.VadParameter.Sensitivity, 0.5)

    block = env.block(16, 0.25)
    while_held(env, "zel_vad_process", lambda: vad.process(block), others)
    assert env.latched_result is None
    while_held(env, "zel_vad_terminate_session", vad.terminate_session, others)


def check_analyzer_borrows(env):
    zel = env.zel
    analysis = env.model("analysis")
    collector, analyzer = zel.analyzer_pair(analysis)
    collector.initialize(zel.ProcessorConfig(16000, 15))

    def analyzer_busy():
        raises(RuntimeError, analyzer.analyze_buffered, "Already borrowed")
        raises(RuntimeError, analyzer.terminate_session, "Already borrowed")
        raises(RuntimeError, analyzer.reset, "Already mutably borrowed")
        collector.buffer(env.block(15))  # the other side of the pair works meanwhile

    while_held(env, "zel_analyzer_analyze_buffered", analyzer.analyze_buffered, analyzer_busy)
    assert type(env.latched_result).__name__ == "AnalysisResult"

    def collector_busy():
        raises(RuntimeError, lambda: collector.buffer(env.block(15)), "Already borrowed")
        raises(RuntimeError, lambda: collector.initialize(zel.ProcessorConfig(16000, 15)), "Already borrowed")
        analyzer.reset()

    while_held(env, "zel_collector_buffer", lambda: collector.buffer(env.block(15)), collector_busy)
    while_held(env, "zel_analyzer_terminate_session", analyzer.terminate_session, analyzer_busy)

    files = zel.FileAnalyzer(analysis)
    while_held(env, "zel_analyzer_analyze_buffered", lambda: files.analyze(env.block(100), 16000),
               lambda: raises(RuntimeError, lambda: files.analyze(env.block(100), 16000), "Already borrowed"))
    assert len(env.latched_result) == 1


def check_input_passed_in_place(env):
    zel, np = env.zel, env.np
    vad = zel.Vad(env.model("vad"), zel.ProcessorConfig(48000, 16))
    collector, _ = zel.analyzer_pair(env.model("analysis"))
    collector.initialize(zel.ProcessorConfig(16000, 15))
    for process, function, n in ((vad.process, "zel_vad_process", 16), (collector.buffer, "zel_collector_buffer", 15)):
        contiguous = np.arange(n, dtype=np.float32)
        process(contiguous)
        assert env.shim.last_audio(function) == contiguous.ctypes.data, function
        base = np.arange(2 * n, dtype=np.float32)
        for view in (base[::2], base[:n][::-1]):
            process(view)
            pointer = env.shim.last_audio(function)
            assert not base.ctypes.data <= pointer < base.ctypes.data + base.nbytes, function
    processor = zel.Processor(env.model("passthrough"), zel.ProcessorConfig(48000, 480, True))
    processor.process(np.zeros(0, np.float32))  # zero samples still reach C with a valid pointer
    assert env.shim.last_audio("zel_processor_process") != 0


# ---- group "release" -------------------------------------------------------------------------


def handles(log, prefix):
    return [line.split()[-1] for line in log if line.startswith(prefix)]


def check_release_order(env):
    import gc

    zel, shim = env.zel, env.shim
    shim.reset()
    config = zel.ProcessorConfig(48000, 480)

    # A model dropped before its processor; the processor before its contexts.
    model = env.model("energy")
    processor = zel.Processor(model, config)
    context = processor.get_context()
    energy = processor.get_energy_vad_context()
    log = shim.log()
    model_handle = handles(log, "created zel_model_create_from_file")[-1]
    processor_handle = handles(log, "created zel_processor_create")[-1]
    del model
    gc.collect()
    assert shim.log()[-1] == f"zel_model_destroy {model_handle}"
    processor.process(env.block(480))
    del processor
    gc.collect()
    assert shim.log()[-1] == f"zel_processor_destroy {processor_handle}"
    assert context.get_parameter(zel.ProcessorParameter.Bypass) == 0.0
    del context, energy
    gc.collect()

    # A VAD with its context, the context released last.
    vad = zel.Vad(env.model("vad"), zel.ProcessorConfig(48000, 16))
    vad_context = vad.get_context()
    vad.terminate_session()
    del vad
    gc.collect()
    assert vad_context.is_speech_detected() is False
    del vad_context

    # A pair from a tuple, and a file analyzer that keeps its model: collector, analyzer, model.
    pair = zel.analyzer_pair(env.model("analysis"))
    del pair
    gc.collect()
    model = env.model("analysis")
    files = zel.FileAnalyzer(model)
    created = handles(shim.log(), "created zel_analyzer_pair_create")[-2:]
    model_handle = handles(shim.log(), "created zel_model_create_from_file")[-1]
    del model
    gc.collect()
    assert not shim.log()[-1].startswith("zel_model_destroy")
    del files
    gc.collect()
    assert shim.log()[-3:] == [f"zel_collector_destroy {created[0]}", f"zel_analyzer_destroy {created[1]}",
                               f"zel_model_destroy {model_handle}"], shim.log()[-3:]

    # Every handle made was destroyed exactly once.
    log = shim.log()
    made = sorted(line.split()[-1] for line in log if line.startswith("created"))
    destroyed = sorted(line.split()[-1] for line in log if re.match(r"zel_\w+_destroy ", line))
    assert made == destroyed, (made, destroyed)
    assert shim.count("zel_vad_terminate_session") == 1


# ---- groups "async" (two pool threads) and "async1" (one) -----------------------------------

DEADLINE = 20


def run(coro):
    import asyncio
    return asyncio.run(asyncio.wait_for(coro, DEADLINE))


def eventually(condition, what):
    deadline = time.monotonic() + DEADLINE
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.005)


def created(shim, function):
    return [line.split()[-1] for line in shim.log() if line.startswith(f"created {function}")]


def check_async_not_initialised_makes_no_c_call(env):
    zel = env.zel

    async def body():
        for cls, model, function, n in ((zel.ProcessorAsync, "passthrough", "zel_processor_process", 480),
                                        (zel.VadAsync, "vad", "zel_vad_process", 16)):
            obj = cls(env.model(model))
            before = env.shim.count(function)
            try:
                await obj.process_async(env.block(n))
                raise AssertionError("no error")
            except zel.NotInitializedError as e:
                assert e.message == "Handle must be initialized before calling this operation."
            assert env.shim.count(function) == before, function

    run(body())


def check_async_statuses_through_the_future(env):
    zel, shim = env.zel, env.shim

    async def expect(exception, future):
        try:
            await future
        except exception as e:
            return e
        raise AssertionError(f"{exception} not raised")

    async def body():
        model = env.model("passthrough")
        obj = zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480))
        shim.force("zel_processor_initialize", 42)
        e = await expect(zel.UnknownError, obj.initialize_async(zel.ProcessorConfig(48000, 480)))
        assert e.error_code == 42
        shim.force("zel_processor_process", 6)
        await expect(zel.ProcessingNotAllowedError, obj.process_async(env.block(480)))
        shim.force("zel_processor_process", 4294967295)
        e = await expect(zel.UnknownError, obj.process_async(env.block(480)))
        assert e.error_code == -1
        shim.unforce("zel_processor_process")
        shim.unforce("zel_processor_initialize")
        assert (await obj.process_async(env.block(480))).shape == (480,)
        vad = zel.VadAsync(env.model("vad"), zel.ProcessorConfig(48000, 16))
        shim.force("zel_vad_process", 5)
        await expect(zel.AudioConfigMismatchError, vad.process_async(env.block(16)))
        shim.unforce("zel_vad_process")

    run(body())
    # A refused initialisation inside the constructor: no object, the handle destroyed.
    shim.reset()
    shim.force("zel_processor_initialize", 4)
    raises(zel.AudioConfigUnsupportedError, lambda: zel.ProcessorAsync(env.model("passthrough"),
                                                                       zel.ProcessorConfig(48000, 480)))
    shim.unforce("zel_processor_initialize")
    handle = created(shim, "zel_processor_create")[-1]
    eventually(lambda: f"zel_processor_destroy {handle}" in shim.log(), "the handle was not destroyed")
    # The wrapper id, as for the synchronous classes.
    shim.reset()
    zel.ProcessorAsync(env.model("passthrough"))
    zel.VadAsync(env.model("vad"))
    ids = [line.split()[1] for line in shim.log() if line.startswith("zel_set_sdk_wrapper_id")]
    assert ids == ["0x3", "0x2"] * 2, ids


def check_async_context_creation_failing(env):
    zel, shim = env.zel, env.shim
    pa = zel.ProcessorAsync(env.model("energy"), zel.ProcessorConfig(48000, 480))
    va = zel.VadAsync(env.model("vad"), zel.ProcessorConfig(48000, 16))
    for function, call in (("zel_processor_context_create", pa.get_context),
                           ("zel_energy_vad_context_create", pa.get_energy_vad_context),
                           ("zel_vad_context_create", va.get_context)):
        for status in (7, 105):
            shim.force(function, status)
            env.panics(call, HANDLE_ERROR_TEXT)
        shim.unforce(function)
        shim.force_null(function)
        env.panics(call, "C library returned success but null pointer")
        shim.unforce(function)
        call()  # the object's lock was given back

    async def body():
        assert (await pa.process_async(env.block(480))).shape == (480,)
        assert await va.process_async(env.block(16)) is None

    run(body())


def check_async_overlap(env):
    """Two objects' calls overlap with two pool threads; one object's never do."""
    zel, shim = env.zel, env.shim
    model = env.model("passthrough")
    a = zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480))
    b = zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480))

    async def body(second, overlap):
        shim.arm_latch("zel_processor_process")
        first = a.process_async(env.block(480))
        assert shim.wait_entered(DEADLINE)
        other = second.process_async(env.block(480))
        if overlap:
            eventually(lambda: shim.count("zel_processor_process") == 2, "the calls did not overlap")
        else:
            time.sleep(0.2)
            assert shim.count("zel_processor_process") == 1, "the calls overlapped"
        shim.release_latch()
        await first
        await other
        assert shim.count("zel_processor_process") == 2

    run(body(b, overlap=os.environ["ZEL_NUM_THREADS"] != "1"))
    shim.reset()
    run(body(a, overlap=False))


def dfn_blocks(env, n):
    signal = (env.np.random.default_rng(3).standard_normal(16 * n) * 0.3).astype(env.np.float32)
    return [signal[i * 16:(i + 1) * 16] for i in range(n)]


def check_async_cancel_while_waiting(env):
    """A cancelled call that still waits for the object's lock never reaches C."""
    zel, shim, np = env.zel, env.shim, env.np
    import asyncio
    model = env.model("dfn")
    obj = zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 16))
    handle = created(shim, "zel_processor_create")[-1]
    oracle = zel.Processor(model, zel.ProcessorConfig(48000, 16))
    b = dfn_blocks(env, 3)

    async def body():
        shim.arm_latch("zel_processor_process")
        first = obj.process_async(b[0])
        assert shim.wait_entered(DEADLINE)
        second = obj.process_async(b[1])
        second.cancel()
        for _ in range(3):
            await asyncio.sleep(0)  # the done-callback takes it out of the queue
        shim.release_latch()
        np.testing.assert_array_equal(await first, oracle.process(b[0]))
        third = await obj.process_async(b[2])
        np.testing.assert_array_equal(third, oracle.process(b[2]))  # state as if b[1] never came
        assert shim.log().count(f"zel_processor_process {handle}") == 2
        assert second.cancelled()

    run(body())


def check_async_cancel_while_running(env):
    """A cancelled call whose job runs still processes its block; its output is lost."""
    zel, shim, np = env.zel, env.shim, env.np
    import asyncio
    model = env.model("dfn")
    obj = zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 16))
    oracle = zel.Processor(model, zel.ProcessorConfig(48000, 16))
    b = dfn_blocks(env, 2)

    async def body():
        shim.arm_latch("zel_processor_process")
        first = obj.process_async(b[0])
        assert shim.wait_entered(DEADLINE)
        first.cancel()
        await asyncio.sleep(0)
        shim.release_latch()
        oracle.process(b[0])
        np.testing.assert_array_equal(await obj.process_async(b[1]), oracle.process(b[1]))
        try:
            await first
            raise AssertionError("a result was delivered")
        except asyncio.CancelledError:
            pass

    run(body())


def check_async_deleted_while_pending(env):
    """The object goes while its call runs: the call resolves, then the handle is destroyed."""
    import gc
    zel, shim = env.zel, env.shim
    shim.reset()
    for cls, model, n, function in ((zel.ProcessorAsync, "passthrough", 480, "zel_processor"),
                                    (zel.VadAsync, "vad", 16, "zel_vad")):
        obj = cls(env.model(model), zel.ProcessorConfig(48000, n))
        handle = created(shim, f"{function}_create")[-1]

        async def body():
            shim.arm_latch(f"{function}_process")
            future = obj_ref[0].process_async(env.block(n, 0.25))
            assert shim.wait_entered(DEADLINE)
            obj_ref.clear()
            gc.collect()
            assert f"{function}_destroy {handle}" not in shim.log()
            shim.release_latch()
            return await future

        obj_ref = [obj]
        del obj
        result = run(body())
        assert result is None or result.shape == (n,)
        eventually(lambda: f"{function}_destroy {handle}" in shim.log(), "the handle was not destroyed")
        log = shim.log()
        assert log.index(f"returned {function}_process {handle}") < log.index(f"{function}_destroy {handle}")


def check_async_blocking_member_waits_for_the_running_job(env):
    """get_context() during a running call returns after that call's job, holding the GIL while it
    waits: the pool never needs it."""
    zel, shim = env.zel, env.shim
    import asyncio
    obj = zel.ProcessorAsync(env.model("passthrough"), zel.ProcessorConfig(48000, 480))
    handle = created(shim, "zel_processor_create")[-1]

    async def body():
        shim.arm_latch("zel_processor_process")
        future = obj.process_async(env.block(480))
        queued = obj.process_async(env.block(480))
        assert shim.wait_entered(DEADLINE)
        shim.lib.shim_release_latch_after(ctypes.c_long(200))
        context = obj.get_context()  # blocks, GIL held, until both calls have run
        log = shim.log()
        returned = [i for i, line in enumerate(log) if line == f"returned zel_processor_process {handle}"]
        assert len(returned) == 2 and returned[-1] < log.index(f"zel_processor_context_create {handle}"), log
        await asyncio.gather(future, queued)
        return context

    assert run(body()).get_audio_delay() >= 0


def check_terminate_failure_stops_the_process(env):
    """Run last: a non-zero status of the C terminate call stops the process from the pool thread."""
    zel, shim = env.zel, env.shim
    obj = zel.ProcessorAsync(env.model("passthrough"))
    shim.force("zel_processor_terminate_session", 7)

    async def body():
        await obj.terminate_session_async()

    print("ok   (the next line must not appear)", flush=True)
    run(body())
    print("FAIL the process went on")


# ---- group "threads" (the shim preloaded: thread creation can fail) ---------------------------


def task_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names


def check_pool_build_failure(env):
    zel, shim = env.zel, env.shim
    import errno
    model = env.model("passthrough")
    zel.Processor(model)  # the telemetry thread is up
    before = len(task_names())
    shim.lib.shim_fail_threads(1, 1, errno.EAGAIN)  # the pool's second thread cannot start
    text = "failed to build zel thread pool: Resource temporarily unavailable"
    env.panics(lambda: zel.ProcessorAsync(model, zel.ProcessorConfig(48000, 480)), text)
    assert "zel-processing-" not in task_names() and len(task_names()) == before  # joined

    obj = zel.ProcessorAsync(model)  # needs no pool

    async def body():
        shim.lib.shim_fail_threads(0, 1, errno.EAGAIN)
        try:
            await obj.initialize_async(zel.ProcessorConfig(48000, 480))
            raise AssertionError("no error")
        except Exception as e:  # the failed-task class: an Exception, not a module attribute
            assert str(e) == text and type(e).__name__ == "TaskError", repr(e)
            assert not any(getattr(zel, name) is type(e) for name in dir(zel))
        # The object's lock was passed on, and the next call builds the pool.
        await obj.initialize_async(zel.ProcessorConfig(48000, 480))
        assert (await obj.process_async(env.block(480))).shape == (480,)

    run(body())
    assert task_names().count("zel-processing-") == 3


def check_download_without_a_blocking_thread(env):
    """download_async whose blocking thread cannot start: "Task error: ..." through the future; the
    next call starts one."""
    import errno
    import tempfile
    zel, shim = env.zel, env.shim
    import socket
    directory = tempfile.mkdtemp()
    with socket.socket() as s:  # a closed port: any request fails at once
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    os.environ["HTTPS_PROXY"] = os.environ["https_proxy"] = f"http://127.0.0.1:{port}"
    os.environ.pop("NO_PROXY", None)
    os.environ.pop("no_proxy", None)

    async def body():
        shim.lib.shim_fail_threads(0, 1, errno.EAGAIN)
        try:
            await zel.Model.download_async("any-model", directory)
            raise AssertionError("no error")
        except RuntimeError as e:
            assert str(e) == "Task error: no blocking thread could be started: Resource temporarily unavailable", e
        try:
            await zel.Model.download_async("any-model", directory)
            raise AssertionError("no error")
        except zel.ModelDownloadError as e:
            assert e.details.startswith("Failed to download manifest: "), e.details

    run(body())
    os.rmdir(directory)


GROUPS = {
    "statuses": [check_no_call_at_import, check_status_table, check_every_mapped_call,
                 check_failed_initialisation_keeps_the_flag, check_panic_texts,
                 check_panic_is_not_caught_as_exception, check_null_results, check_unreadable_texts,
                 check_wrapper_id, check_analysis_result_repr],
    "latch": [check_no_call_at_import, check_processor_borrows, check_vad_borrows, check_analyzer_borrows,
              check_input_passed_in_place],
    "release": [check_no_call_at_import, check_release_order],
    "async": [check_no_call_at_import, check_async_not_initialised_makes_no_c_call,
              check_async_statuses_through_the_future, check_async_context_creation_failing, check_async_overlap,
              check_async_cancel_while_waiting, check_async_cancel_while_running, check_async_deleted_while_pending,
              check_async_blocking_member_waits_for_the_running_job],
    "async1": [check_async_overlap],
    "terminate_failure": [check_terminate_failure_stops_the_process],
    "threads": [check_pool_build_failure, check_download_without_a_blocking_thread],
}


def import_failure(shim):
    """A runtime worker that cannot start fails the import with RuntimeError; the workers started
    are joined, and a later import builds the runtime."""
    import errno
    before = task_names()
    shim.lib.shim_fail_threads(2, 1, errno.EAGAIN)  # ZEL_NUM_RUNTIME_THREADS=4: the third fails
    try:
        import zel_sdk  # noqa: F401
        raise AssertionError("the import succeeded")
    except RuntimeError as e:
        assert str(e) == "failed to build the asynchronous runtime: Resource temporarily unavailable", str(e)
    assert sorted(task_names()) == sorted(before), (task_names(), before)
    sys.modules.pop("zel_sdk", None)
    import zel_sdk  # noqa: F811
    assert task_names().count("zel-sdk-async-r") == 4
    assert zel_sdk.get_sdk_version()
    print("ok   import_failure")


def main():
    group, models_dir = sys.argv[1], sys.argv[2]
    shim = Shim(os.environ["ZEL_SHIM"])
    import numpy as np  # noqa: E402

    if group == "import_failure":
        import_failure(shim)
        return

    import zel_sdk  # noqa: E402

    import support

    # The shim forwards to the very copy of libzel.so the module uses.
    assert os.path.realpath(support.loaded_libzel()) == os.path.realpath(os.environ["ZEL_SHIM_LIBZEL"])
    models = types.SimpleNamespace(**{name[:-len(".zelmodel")]: os.path.join(models_dir, name)
                                      for name in os.listdir(models_dir) if name.endswith(".zelmodel")})
    env = Env(shim, zel_sdk, np, models)
    env.import_calls = shim.total()
    failed = 0
    for check in GROUPS[group]:
        started = time.monotonic()
        try:
            check(env)
            print(f"ok   {check.__name__} ({time.monotonic() - started:.2f} s)")
        except BaseException:  # noqa: B902
            failed += 1
            print(f"FAIL {check.__name__}\n{traceback.format_exc()}")
        finally:
            shim.reset()
    sys.stdout.flush()
    sys.exit(1 if failed else 0)
