"""The module's public surface: every attribute in order, with its text signature and the
opening of its docstring, and nothing else; re-execution; the module definition entry."""

import ctypes
import importlib.util
import inspect

import pytest

import support

EXCEPTION_DOCS = {
    "ParameterOutOfRangeError": "Parameter value is outside the acceptable range. Check documentation for valid values.",
    "NotInitializedError": "Handle must be initialized before this operation. Call `Processor.initialize`, "
                           "`Vad.initialize`, or `Collector.initialize` first.",
    "AudioConfigUnsupportedError": "Audio configuration (sample_rate, block_size) is not supported by the model.",
    "AudioConfigMismatchError": "Audio configuration differs from the one provided during initialization.",
    "ProcessingNotAllowedError": "Processing or analysis is refused because the telemetry session of the "
                                 "handle has been terminated.",
    "InternalError": "Internal error occurred. Contact support.",
    "ParameterFixedError": "The requested parameter is read-only for this model type and cannot be modified."
                           "\n\n.. deprecated::\n    This error is no longer raised by the SDK.",
    "ModelInvalidError": "The model file is invalid or corrupted. Verify the file is correct.",
    "ModelVersionUnsupportedError": "The model file version is not compatible with this SDK version.",
    "ModelTypeUnsupportedError": "The model type is not supported by this operation.",
    "FilePathInvalidError": "The file path is invalid.",
    "FileSystemError": "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
    "ModelDataUnalignedError": "The model data is not aligned to 64 bytes.",
    "ModelDownloadError": "Model download error occurred.",
    "UnknownError": "Unknown error code encountered.",
}
EXCEPTION_SIGNATURES = {"ModelDownloadError": "(message, details)", "UnknownError": "(message, error_code)"}

# (name, text signature or None, docstring opening); exceptions follow from EXCEPTION_DOCS.
SURFACE = [
    ("get_sdk_version", "()", "Returns the version of the core library used by this package."),
    ("get_compatible_model_version", "()", "Returns the model-file format version"),
    ("set_sdk_id", "(id)", "Records which language wrapper drives the library"),
    ("analyzer_pair", "(model)", "Creates a Collector and an Analyzer"),
    ("Model", None, "A loaded model file"),
    ("OtelConfig", "(enable, session_id=None, export_interval_ms=0)",
     "OpenTelemetry configuration for a Processor or Vad.\n\nPass it to Processor, ProcessorAsync, Vad or VadAsync"),
    ("ProcessorContext", None, "Parameter control of one Processor"),
    ("ProcessorConfig", "(sample_rate, block_size, variable_block_size=False)",
     "Audio configuration passed to Processor.initialize(), Vad.initialize(),\nand Collector.initialize().\n\n"
     "Use ProcessorConfig.optimal() as a starting point, then adjust fields\nto match your audio stream."),
    ("ProcessorParameter", None, "Configurable parameters for audio enhancement."),
    ("Processor", "(model, config=None, otel_config=None)", "Real-time speech enhancement"),
    ("ProcessorAsync", "(model, config=None, otel_config=None)",
     "Async wrapper for Processor that offloads work to background threads."),
    ("EnergyVadContext", None, "The energy-based voice activity detector of one Processor"),
    ("VadParameter", None, "Configurable parameters for voice activity detection."),
    ("VadContext", None, "The decisions and parameters of one Vad"),
    ("Vad", "(model, config=None, otel_config=None)", "Voice activity detection with a dedicated VAD model."),
    ("VadAsync", "(model, config=None, otel_config=None)",
     "Async voice activity detector backed by a dedicated VAD model.\n\n"
     "Processing runs on the SDK's background thread pool and does not block the event loop."),
    ("AnalysisResult", None, "The seven scores of one analysis."),
    ("Collector", None, "The audio side of an analyzer pair"),
    ("Analyzer", None, "The worker side of an analyzer pair"),
    ("FileAnalyzer", "(model)", "Analysis of audio already in memory"),
] + [(name, EXCEPTION_SIGNATURES.get(name, "(message)"), doc) for name, doc in EXCEPTION_DOCS.items()]

# Public members of each class: (name, text signature or None for data, docstring opening).
MEMBERS = {
    "Model": [
        ("from_file", "(path)", "Creates a new model instance from a file."),
        ("download", "(model_id, download_dir)", "Downloads a model file by id from the model artifact server."),
        ("download_async", "(model_id, download_dir)", "Downloads a model file by id from the model artifact server, "
                                                       "as an awaitable."),
        ("get_id", "($self)", "Returns the model identifier string.\n\nReturns:\n    str: The model ID string."),
        ("get_optimal_sample_rate", "($self)", "Returns the native sample rate of the model."),
        ("get_optimal_block_size", "($self, sample_rate)", "Returns the optimal block size at a given sample rate."),
    ],
    "OtelConfig": [
        ("enable", None, "Whether to enable OpenTelemetry telemetry.\n"
                         "Overrides the ZEL_SDK_OTEL_ENABLE environment variable."),
        ("session_id", None, "Optional session ID for telemetry. If None, a random session ID is generated."),
        ("export_interval_ms", None, "OpenTelemetry metric export interval in milliseconds.\n"
                                     "Set to 0 to use the SDK default of 60,000 ms."),
    ],
    "ProcessorContext": [
        ("reset", "($self)", "Requests a reset"),
        ("get_parameter", "($self, parameter)", "Returns the current value of a parameter."),
        ("set_parameter", "($self, parameter, value)", "Sets a parameter"),
        ("parameter", "($self, parameter)", "Returns the current value of a parameter."),
        ("get_audio_delay", "($self)", "Returns the processor's output delay"),
    ],
    "ProcessorConfig": [
        ("optimal", "(model, sample_rate=None, block_size=None, variable_block_size=False)",
         "Returns a ProcessorConfig pre-filled with the model's optimal settings."),
        ("sample_rate", None, "Sample rate in Hz (8000 - 192000)"),
        ("block_size", None, "Number of samples provided to each processing call.\n"
                             "Note that using a non-optimal block size increases latency."),
        ("variable_block_size", None, "Allows calls shorter than block_size at the cost of added latency."),
    ],
    "ProcessorParameter": [("Bypass", None, None), ("EnhancementLevel", None, None), ("VoiceGain", None, None)],
    "Processor": [
        ("initialize", "($self, config)", "Initialises the processor"),
        ("process", "($self, audio)", "Enhances one block of audio."),
        ("get_context", "($self)", "Returns a new ProcessorContext"),
        ("get_energy_vad_context", "($self)", "Activates the processor's energy-based"),
        ("terminate_session", "($self)", "Ends the processor's telemetry session."),
    ],
    "ProcessorAsync": [
        ("initialize_async", "($self, config)", "Configures the processor asynchronously for specific audio settings."),
        ("process_async", None, None),
        ("terminate_session_async", "($self)", "Terminates the processor's telemetry session asynchronously.\n\n"
                                               "The processor cannot process more audio after this call.\n\n"),
        ("get_context", "($self)", "Returns a ProcessorContext for real-time parameter control."),
        ("get_energy_vad_context", "($self)", "Creates a context for energy-based speech detection."),
    ],
    "EnergyVadContext": [
        ("reset", "($self)", "Requests a reset of the energy detector"),
        ("get_parameter", "($self, parameter)", "Returns the current value"),
        ("set_parameter", "($self, parameter, value)", "Sets a detector parameter."),
        ("is_speech_detected", "($self)", "Returns the detector's current speech decision."),
        ("get_prediction_delay", "($self)", "Returns the delay"),
    ],
    "VadParameter": [("SpeechHoldDuration", None, None), ("Sensitivity", None, None),
                     ("MinimumSpeechDuration", None, None)],
    "VadContext": [
        ("reset", "($self)", "Requests a reset of the detector"),
        ("get_parameter", "($self, parameter)", "Returns the current value"),
        ("set_parameter", "($self, parameter, value)", "Sets a detector parameter."),
        ("parameter", "($self, parameter)", "Returns the current value"),
        ("is_speech_detected", "($self)", "Returns the post-processed speech decision."),
        ("raw_vad_probability", "($self)", "Returns the model's last speech probability"),
        ("get_prediction_delay", "($self)", "Returns the delay"),
    ],
    "Vad": [
        ("initialize", "($self, config)", "Initialises the detector"),
        ("process", "($self, audio)", "Runs detection on one block of audio."),
        ("get_context", "($self)", "Returns a new VadContext"),
        ("terminate_session", "($self)", "Ends the detector's telemetry session"),
    ],
    "VadAsync": [
        ("initialize_async", "($self, config)", "Configures the VAD asynchronously for a sample rate and block size."),
        ("process_async", None, None),
        ("terminate_session_async", "($self)", "Terminates the VAD's telemetry session asynchronously.\n\n"
                                               "The VAD cannot process more audio after this call.\n\n"),
        ("get_context", "($self)", "Returns a context for reading predictions and controlling the VAD."),
    ],
    "AnalysisResult": [(name, None, None) for name in support.FIELDS],
    "Collector": [
        ("initialize", "($self, config)", "Initialises the collector"),
        ("buffer", "($self, buffer)", "Collects one block of audio; meant for the audio thread."),
    ],
    "Analyzer": [
        ("reset", "($self)", "Clears analyzer and collector state"),
        ("analyze_buffered", "($self)", "Scores the most recently collected span of audio."),
        ("terminate_session", "($self)", "Ends the analyzer's telemetry session"),
    ],
    "FileAnalyzer": [
        ("analyze", "($self, audio, sample_rate, step_samples=None)", "Scores a whole recording window by window."),
    ],
}
MEMBERS.update({name: [("message", None, "The error message.")] for name in EXCEPTION_DOCS})
MEMBERS["ModelDownloadError"].append(("details", None, "The downloader's error text."))
MEMBERS["UnknownError"].append(("error_code", None, "The status code"))


def public(names):
    return [n for n in names if not n.startswith("_")]


def test_module_attributes_in_order(zel):
    assert public(vars(zel)) == [name for name, _, _ in SURFACE]
    assert zel.__doc__ == ""  # the README's Python section is the overview
    assert not hasattr(zel, "shutdown_runtime")


@pytest.mark.parametrize("name, signature, doc", SURFACE, ids=[s[0] for s in SURFACE])
def test_text_signature_and_docstring(zel, name, signature, doc):
    obj = getattr(zel, name)
    assert obj.__text_signature__ == signature
    assert obj.__doc__.startswith(doc), obj.__doc__
    if isinstance(obj, type):
        assert obj.__module__ == "zel_sdk"
    if signature is not None:
        str(inspect.signature(obj))  # parses


@pytest.mark.parametrize("cls", sorted(MEMBERS))
def test_class_members(zel, cls):
    members = MEMBERS[cls]
    exception = issubclass(getattr(zel, cls), BaseException)
    inherited = set(dir(Exception)) if exception else set()
    assert sorted(n for n in public(dir(getattr(zel, cls))) if n not in inherited) == sorted(m for m, _, _ in members)
    for name, signature, doc in members:
        attr = inspect.getattr_static(getattr(zel, cls), name)
        if isinstance(attr, staticmethod):
            attr = attr.__func__
        if signature is not None:
            assert attr.__text_signature__ == signature, name
        if doc is not None:
            assert attr.__doc__.startswith(doc), (name, attr.__doc__)


def test_exception_class_docstrings_exact(zel):
    for name, doc in EXCEPTION_DOCS.items():
        cls = getattr(zel, name)
        assert cls.__doc__ == doc
        assert cls.__bases__ == (Exception,)
        assert cls.__qualname__ == name


def test_classes_without_constructor(zel):
    for name in ("Model", "ProcessorContext", "EnergyVadContext", "VadContext", "Collector", "Analyzer",
                 "AnalysisResult", "ProcessorParameter", "VadParameter"):
        with pytest.raises(TypeError):
            getattr(zel, name)()


def test_second_execution_gives_a_new_module_with_the_same_types(zel):
    spec = importlib.util.find_spec("zel_sdk")
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    assert again is not zel
    assert public(vars(again)) == public(vars(zel))
    for name, _, _ in SURFACE:
        if isinstance(getattr(zel, name), type):
            assert getattr(again, name) is getattr(zel, name), name
        else:
            assert getattr(again, name) is not getattr(zel, name)
    assert again.get_sdk_version() == zel.get_sdk_version()
    assert again.ProcessorParameter.Bypass is zel.ProcessorParameter.Bypass
    with pytest.raises(zel.InternalError):
        raise again.InternalError("same class")


def test_init_entry_returns_a_module_definition(zel):
    lib = ctypes.PyDLL(zel.__file__)
    init = lib.PyInit_zel_sdk
    init.restype = ctypes.py_object
    definition = init()
    # The entry returns a borrowed pointer to a static definition; ctypes takes it as a new
    # reference, so one is added for it to drop.
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(definition))
    assert type(definition).__name__ == "moduledef"
    assert lib.PyModExport_zel_sdk  # exported too


def test_versions_are_the_libraries(zel, clib):
    assert zel.get_sdk_version() == clib.zel_get_sdk_version().decode()
    assert zel.get_compatible_model_version() == clib.zel_get_compatible_model_version() == 7


def test_awaitable_classes_docs(zel):
    for cls in (zel.ProcessorAsync, zel.VadAsync):
        assert "one block of audio asynchronously." in cls.process_async.__doc__
        assert cls.process_async.__text_signature__ == "($self, audio)"
        assert "ZEL_NUM_THREADS" in cls.__doc__
        with pytest.raises(TypeError):
            cls()
    assert "unprocessed input audio" in zel.VadAsync.__doc__
