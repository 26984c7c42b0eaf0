"""include/zel.h's conventions, measured: what variable_block_size allows and what it costs, the
maximum hold of both detectors, the rate of the delays the getters return, which handles may run
on several threads at once, and the three causes of status 105, which a caller cannot tell apart.
The module measures what it can; the thread claims go through ctypes, whose calls release the
interpreter lock, so the C calls really run at once."""

import ctypes
import math
import os
import re
import threading

import numpy as np
import pytest

import docs_markdown as md

DEADLINE = 60


def header() -> str:
    return " ".join(md.read("include/zel.h").replace("///", " ").replace(" * ", " ").split())


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    import zelwriter as w
    from zelwriter import factories_enhancement as fe
    out = tmp_path_factory.mktemp("contract")
    vad_config = w.VadConfig(sensitivity=4.0, minimum_speech_duration=w.Duration(0, 50_000_000),
                             speech_hold_duration=w.Duration(1, 0))
    written = {
        "fe16k": fe.model_for(fe.build("FE-16k"), id="fe-16k", sample_rate=16000),
        "pt48": w.passthrough_enhancement_model(id="pt-48k", vad_config=vad_config),
        "pt16": w.passthrough_enhancement_model(
            id="pt-16k", lookahead=1, vad_config=vad_config,
            stft=w.StftConfig(sample_rate=16000, fft_size=512, window_size=512, hop_size=256)),
        "vad": fe.model_for(fe.build("dfn_vad_tiny"), id="vad-tiny"),
        "low_rate": w.passthrough_enhancement_model(
            id="pt-4k", stft=w.StftConfig(sample_rate=4000, fft_size=80, window_size=80, hop_size=40)),
        "small_memory": fe.model_for(fe.build("fe_tiny"), id="fe-small", sample_rate=16000,
                                     memory=w.MemoryRequirements(state_bytes=1, stack_bytes=1, heap_bytes=1)),
    }
    from zelwriter import factories_analysis as fa
    written["analysis"] = fa.observability_unet_model(
        id="unet-tiny", seed=41, fft_size=30, base_channels=3, num_stages=2, kernel=(3, 3), max_frames=24,
        sample_rate=16000)
    paths = {}
    for name, model in written.items():
        paths[name] = str(out / f"{name}.zelmodel")
        model.write(paths[name])
    return paths


# ---- variable_block_size ----------------------------------------------------------------------

def test_variable_blocks_cost_the_latency_the_header_names(zel, models):
    m = re.search(r"blocks of (\d+) samples has a delay of (\d+) samples fixed, (\d+) variable", header())
    assert m, "zel.h names the cost"
    block, fixed, variable = map(int, m.groups())
    model = zel.Model.from_file(models["fe16k"])
    delays = [zel.Processor(model, zel.ProcessorConfig(16000, block, v)).get_context().get_audio_delay()
              for v in (False, True)]
    assert delays == [fixed, variable]
    assert "FastEnhancer at 16 kHz (hop 256)" in header()
    own = zel.Processor(model).get_context().get_audio_delay()  # the model's delay at its hop
    assert (fixed - own, variable - own) == (256 - math.gcd(block, 256), 256 - 1)


@pytest.mark.parametrize("rate, block", [(16000, 256), (16000, 100), (48000, 500), (8000, 128)])
def test_variable_blocks_wait_one_hop_less_one_sample(zel, models, rate, block):
    # The hop at the caller's rate: pt-16k has 256 samples at 16 kHz.
    model = zel.Model.from_file(models["pt16"])
    hop = 256 * rate // 16000
    own = zel.Processor(model, zel.ProcessorConfig(rate, hop)).get_context().get_audio_delay()
    fixed, variable = (zel.Processor(model, zel.ProcessorConfig(rate, block, v)).get_context().get_audio_delay()
                       for v in (False, True))
    assert (fixed - own, variable - own) == (hop - math.gcd(block, hop), hop - 1)


def handles(zel, models, variable):
    """(name, process one block of n samples) for the processor, the VAD and the collector."""
    block = 160
    processor = zel.Processor(zel.Model.from_file(models["pt16"]), zel.ProcessorConfig(16000, block, variable))
    vad = zel.Vad(zel.Model.from_file(models["vad"]), zel.ProcessorConfig(16000, block, variable))
    collector, analyzer = zel.analyzer_pair(zel.Model.from_file(models["analysis"]))
    collector.initialize(zel.ProcessorConfig(16000, block, variable))
    return block, [("processor", processor.process), ("vad", vad.process), ("collector", collector.buffer)], \
        (processor, vad, collector, analyzer)


def test_variable_blocks_take_zero_to_block_size_samples(zel, models):
    block, calls, _keep = handles(zel, models, True)
    for name, call in calls:
        for n in (0, 1, block - 1, block):
            call(np.zeros(n, np.float32))
        with pytest.raises(zel.AudioConfigMismatchError):
            call(np.zeros(block + 1, np.float32))
    assert "every call carries 0 to block_size samples (0 does nothing)" in header()


def test_fixed_blocks_take_exactly_block_size_samples(zel, models):
    block, calls, _keep = handles(zel, models, False)
    for name, call in calls:
        call(np.zeros(block, np.float32))
        for n in (0, block - 1, block + 1):
            with pytest.raises(zel.AudioConfigMismatchError):
                call(np.zeros(n, np.float32))
    assert "false, every call carries exactly block_size samples" in header()


def test_zero_samples_do_nothing(zel, models):
    # A processor fed empty calls in between gives the same output as one fed none.
    model = zel.Model.from_file(models["fe16k"])
    audio = (0.3 * np.random.default_rng(5).standard_normal(160 * 12)).astype(np.float32)
    outputs = []
    for empties in (False, True):
        p = zel.Processor(model, zel.ProcessorConfig(16000, 160, True))
        out = []
        for block in audio.reshape(-1, 160):
            if empties:
                assert p.process(np.zeros(0, np.float32)).size == 0
            out.append(p.process(block))
        outputs.append(np.concatenate(out))
    assert outputs[0].tobytes() == outputs[1].tobytes()


# ---- maximum hold -----------------------------------------------------------------------------

def max_hold(zel, context):
    """The largest hold the context accepts, by bisection over floats."""
    lo, hi = 0.0, 1000.0
    for _ in range(80):
        mid = (lo + hi) / 2
        try:
            context.set_parameter(zel.VadParameter.SpeechHoldDuration, mid)
            lo = mid
        except zel.ParameterOutOfRangeError:
            hi = mid
    return lo


HOLDS = [  # (model, rate, block, hop at that rate)
    ("pt48", 48000, 480, 480),
    ("pt48", 16000, 160, 160),
    ("pt16", 16000, 256, 256),
    ("pt16", 48000, 768, 768),
    ("vad", 48000, 16, 16),
    ("vad", 16000, 5, 5),
]


@pytest.mark.parametrize("name, rate, block, hop", HOLDS)
def test_the_maximum_hold_is_300_hops_in_seconds(zel, models, name, rate, block, hop):
    model = zel.Model.from_file(models[name])
    config = zel.ProcessorConfig(rate, block)
    if name == "vad":
        owner = zel.Vad(model, config)
        context = owner.get_context()
    else:
        owner = zel.Processor(model, config)
        context = owner.get_energy_vad_context()
    assert max_hold(zel, context) == pytest.approx(300 * hop / rate, rel=1e-6)
    text = header()
    assert "The maximum hold is 300 model hops in seconds (300 x hop / rate at the initialised rate): " \
           "3.0 s for a model with 10 ms hops" in text
    assert "300 model hops, 3.0 s for a model with 10 ms hops" in text


def test_ten_millisecond_hops_hold_at_most_three_seconds(zel, models):
    context = zel.Processor(zel.Model.from_file(models["pt48"]),
                            zel.ProcessorConfig(48000, 480)).get_energy_vad_context()
    context.set_parameter(zel.VadParameter.SpeechHoldDuration, 3.0)
    assert context.get_parameter(zel.VadParameter.SpeechHoldDuration) == 3.0
    with pytest.raises(zel.ParameterOutOfRangeError):
        context.set_parameter(zel.VadParameter.SpeechHoldDuration, float(np.nextafter(np.float32(3.0),
                                                                                   np.float32(4.0))))


# ---- the rate of delays -----------------------------------------------------------------------

@pytest.mark.parametrize("rate", [16000, 48000, 8000, 44100])
def test_the_processor_delay_is_at_the_callers_rate(zel, models, rate):
    # An impulse through a passthrough processor leaves exactly the reported delay late.
    model = zel.Model.from_file(models["pt16"])
    block = 256 * rate // 16000
    processor = zel.Processor(model, zel.ProcessorConfig(rate, block))
    processor.get_context().set_parameter(zel.ProcessorParameter.EnhancementLevel, 0.0)
    delay = processor.get_context().get_audio_delay()
    audio = np.zeros(block * (delay // block + 3), np.float32)
    audio[0] = 1.0
    out = np.concatenate([processor.process(b) for b in audio.reshape(-1, block)])
    assert int(np.argmax(np.abs(out))) == delay
    assert processor.get_energy_vad_context().get_prediction_delay() == delay


def test_delays_before_the_first_initialise_are_at_the_native_rate(zel, models):
    pt16 = zel.Model.from_file(models["pt16"])
    before = zel.Processor(pt16).get_context().get_audio_delay()
    assert before == zel.Processor(pt16, zel.ProcessorConfig(16000, 256)).get_context().get_audio_delay()
    assert zel.Processor(pt16, zel.ProcessorConfig(48000, 768)).get_context().get_audio_delay() == 3 * before
    vad = zel.Model.from_file(models["vad"])
    native = zel.Vad(vad).get_context().get_prediction_delay()
    assert native == zel.Vad(vad, zel.ProcessorConfig(48000, 16)).get_context().get_prediction_delay()
    text = header()
    assert "counted at the caller's rate, the one the handle was last initialised with (before the first " \
           "initialise, at the model's native rate)" in text
    assert text.count("at the caller's rate (before the first initialise, at the model's native rate)") >= 2


# ---- status 105 -------------------------------------------------------------------------------

CAUSES = [  # (what, model, constructor)
    ("a model of the wrong kind", "vad", "Processor"),
    ("a model beyond the bounds table (stored rate 4000 Hz)", "low_rate", "Processor"),
    ("working memory too small for the network", "small_memory", "Processor"),
    ("an enhancement model for a Vad", "pt48", "Vad"),
    ("an enhancement model for an analyzer pair", "pt48", "analyzer_pair"),
]


def test_the_causes_of_105_cannot_be_told_apart(zel, models):
    seen = set()
    for what, name, constructor in CAUSES:
        model = zel.Model.from_file(models[name])
        with pytest.raises(zel.ModelTypeUnsupportedError) as info:
            getattr(zel, constructor)(model)
        seen.add((type(info.value), str(info.value), info.value.args))
    assert len(seen) == 1, seen
    assert "A caller cannot tell these causes apart" in header()


# ---- threads, through the C interface ---------------------------------------------------------

@pytest.fixture(scope="module")
def libzel(build_dir):
    path = os.path.join(build_dir, "core", "capi", "libzel.so")
    if not os.path.exists(path):
        pytest.skip(f"libzel is not built in {build_dir}")
    lib = ctypes.CDLL(path)
    P = ctypes.c_void_p
    for name, argtypes in {
        "zel_model_create_from_file": [ctypes.POINTER(P), ctypes.c_char_p],
        "zel_processor_create": [ctypes.POINTER(P), P, P],
        "zel_processor_initialize": [P, ctypes.c_uint32, ctypes.c_size_t, ctypes.c_bool],
        "zel_processor_process": [P, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t],
        "zel_analyzer_pair_create": [ctypes.POINTER(P), ctypes.POINTER(P), P],
        "zel_collector_initialize": [P, ctypes.c_uint32, ctypes.c_size_t, ctypes.c_bool],
        "zel_collector_buffer": [P, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t],
        "zel_analyzer_analyze_buffered": [P, ctypes.POINTER(ctypes.c_float * 7)],
    }.items():
        getattr(lib, name).argtypes = argtypes
        getattr(lib, name).restype = ctypes.c_uint32
    for name in ("zel_model_destroy", "zel_processor_destroy", "zel_collector_destroy", "zel_analyzer_destroy"):
        getattr(lib, name).argtypes = [P]
        getattr(lib, name).restype = None
    return lib


def run_threads(targets):
    errors = []

    def guarded(target):
        try:
            target()
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(t,), daemon=True) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
        assert not t.is_alive(), "a thread missed its deadline"
    assert errors == []


def floats(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


def test_handles_are_created_from_one_model_on_several_threads_at_once(libzel, models):
    model = ctypes.c_void_p()
    assert libzel.zel_model_create_from_file(ctypes.byref(model), models["fe16k"].encode()) == 0
    audio = (0.3 * np.random.default_rng(3).standard_normal(256 * 6)).astype(np.float32)
    outputs = {}
    barrier = threading.Barrier(4, timeout=DEADLINE)

    def make_and_run(i):
        barrier.wait()
        for round_ in range(3):
            p = ctypes.c_void_p()
            assert libzel.zel_processor_create(ctypes.byref(p), model, None) == 0
            assert libzel.zel_processor_initialize(p, 16000, 256, False) == 0
            out = audio.copy()
            for start in range(0, out.size, 256):
                block = out[start:start + 256]
                assert libzel.zel_processor_process(p, floats(block), 256) == 0
            libzel.zel_processor_destroy(p)
            outputs[(i, round_)] = out.tobytes()

    run_threads([lambda i=i: make_and_run(i) for i in range(4)])
    libzel.zel_model_destroy(model)
    assert len(outputs) == 12 and len(set(outputs.values())) == 1
    assert "Handles may be created from one model on several threads at once" in header()


def test_a_collector_and_its_analyzer_run_on_two_threads_at_once(libzel, models):
    model = ctypes.c_void_p()
    assert libzel.zel_model_create_from_file(ctypes.byref(model), models["analysis"].encode()) == 0
    collector, analyzer = ctypes.c_void_p(), ctypes.c_void_p()
    assert libzel.zel_analyzer_pair_create(ctypes.byref(collector), ctypes.byref(analyzer), model) == 0
    libzel.zel_model_destroy(model)
    assert libzel.zel_collector_initialize(collector, 16000, 160, False) == 0
    done = threading.Event()
    scores = []

    def collect():
        audio = (0.3 * np.random.default_rng(4).standard_normal(160)).astype(np.float32)
        try:
            for _ in range(2000):
                assert libzel.zel_collector_buffer(collector, floats(audio), 160) == 0
        finally:
            done.set()

    def analyze():
        result = (ctypes.c_float * 7)()
        while not done.is_set() or not scores:
            assert libzel.zel_analyzer_analyze_buffered(analyzer, ctypes.byref(result)) == 0
            scores.append(list(result))

    run_threads([collect, analyze])
    libzel.zel_collector_destroy(collector)
    libzel.zel_analyzer_destroy(analyzer)
    assert scores and all(math.isfinite(v) for s in scores for v in s)
    assert "A collector and the analyzer made with it may run on two threads at the same time" in header()


def test_the_real_time_list_names_real_functions():
    text = header()
    m = re.search(r"Real-time safe \(.*?\): (.*?) and every context function", text)
    assert m
    named = re.findall(r"zel_\w+", m.group(1))
    declared = set(re.findall(r"\b(zel_\w+)\s*\(", md.read("include/zel.h")))
    assert named and set(named) <= declared
    # Each of them is proved to allocate nothing and take no lock by the C++ audio-path tests.
    guarded = md.read("tests/processor/realtime_guarantees_test.cpp") + md.read(
        "tests/processor/analyzer_realtime_test.cpp") + md.read("tests/capi/processor_api_test.cpp")
    for call in ("processor->process(", "processor->detect(", "collector->buffer(", "analyzer->reset()",
                 "zel_processor_context_set_parameter(", "zel_processor_context_reset("):
        assert call in guarded, call
