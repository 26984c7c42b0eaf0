"""Argument conversion of every class, refused values naming their argument, setters that
refuse and change nothing, the reprs, and the parameter enumerations."""

import os
import pathlib
import shutil

import numpy as np
import pytest


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __float__(self):
        return 0.25


TOO_SMALL = "number too small to fit in target type"
TOO_LARGE = "number too large to fit in target type"

# (value, error class or None, text the message must contain) for each integer kind.
U32 = [
    (0, None, None), (4294967295, None, None), (np.int64(7), None, None), (Index(9), None, None), (True, None, None),
    (-1, OverflowError, TOO_SMALL), (4294967296, OverflowError, TOO_LARGE), (-2**63, OverflowError, TOO_SMALL),
    (2**64, OverflowError, "too big"), (-2**64, OverflowError, "too big"),
    (1.0, TypeError, "float"), (np.float32(1), TypeError, None), ("1", TypeError, None), (None, TypeError, None),
]
USIZE = [
    (0, None, None), (2**64 - 1, None, None), (2**63, None, None), (Index(3), None, None),
    (-1, OverflowError, TOO_SMALL), (-2**63, OverflowError, TOO_SMALL), (2**64, OverflowError, "too big"),
    (-2**64, OverflowError, "too big"), (2.0, TypeError, None), ("2", TypeError, None), (None, TypeError, None),
]
BOOL = [
    (True, None, None), (False, None, None), (np.bool_(True), None, None), (np.bool_(False), None, None),
    (1, TypeError, None), (0, TypeError, None), (None, TypeError, None), ("true", TypeError, None),
    (1.0, TypeError, None),
]


def expect(call, name, value, error, text):
    if error is None:
        return call(value)
    with pytest.raises(error) as info:
        call(value)
    assert f"argument '{name}'" in str(info.value)
    if text is not None:
        assert text in str(info.value)
    return None


def integer(value):
    return int(value.__index__()) if isinstance(value, Index) else int(value)


@pytest.mark.parametrize("value, error, text", U32)
def test_u32_arguments(zel, models, value, error, text):
    model = zel.Model.from_file(models.passthrough)
    calls = [
        ("sample_rate", lambda v: zel.ProcessorConfig(v, 480).sample_rate),
        ("sample_rate", lambda v: zel.ProcessorConfig(sample_rate=v, block_size=1).sample_rate),
        ("sample_rate", lambda v: model.get_optimal_block_size(v) * 0 + integer(v)),
        ("export_interval_ms", lambda v: zel.OtelConfig(True, None, v).export_interval_ms),
    ]
    if value is not None:  # None chooses the rate here
        calls.append(("sample_rate", lambda v: zel.ProcessorConfig.optimal(model, sample_rate=v).sample_rate))
    if error is not None:  # a valid id would be stored for the whole process
        calls.append(("id", zel.set_sdk_id))
    for name, call in calls:
        result = expect(call, name, value, error, text)
        if error is None:
            assert result == integer(value)
    config = zel.ProcessorConfig(48000, 480)
    expect(lambda v: setattr(config, "sample_rate", v), "sample_rate", value, error, text)
    assert config.sample_rate == (integer(value) if error is None else 48000)


@pytest.mark.parametrize("value, error, text", USIZE)
def test_usize_arguments(zel, models, value, error, text):
    model = zel.Model.from_file(models.passthrough)
    calls = [lambda v: zel.ProcessorConfig(48000, v).block_size]
    if value is not None:  # None chooses the block size here
        calls.append(lambda v: zel.ProcessorConfig.optimal(model, block_size=v).block_size)
    for call in calls:
        result = expect(call, "block_size", value, error, text)
        if error is None:
            assert result == integer(value)
    config = zel.ProcessorConfig(48000, 480)
    expect(lambda v: setattr(config, "block_size", v), "block_size", value, error, text)
    assert config.block_size == (integer(value) if error is None else 480)


@pytest.mark.parametrize("value, error, text", BOOL)
def test_bool_arguments(zel, models, value, error, text):
    config = zel.ProcessorConfig(48000, 480)
    otel = zel.OtelConfig(False)
    model = zel.Model.from_file(models.passthrough)
    for name, call in [
        ("variable_block_size", lambda v: zel.ProcessorConfig(48000, 480, v)),
        ("variable_block_size", lambda v: setattr(config, "variable_block_size", v)),
        ("variable_block_size", lambda v: zel.ProcessorConfig.optimal(model, None, None, v)),
        ("enable", lambda v: zel.OtelConfig(v)),
        ("enable", lambda v: setattr(otel, "enable", v)),
    ]:
        expect(call, name, value, error, text)
    assert config.variable_block_size is (bool(value) if error is None else False)
    assert otel.enable is (bool(value) if error is None else False)


def test_values_read_back(zel):
    config = zel.ProcessorConfig(sample_rate=44100, block_size=2**64 - 1, variable_block_size=np.bool_(True))
    assert (config.sample_rate, config.block_size, config.variable_block_size) == (44100, 2**64 - 1, True)
    assert type(config.variable_block_size) is bool
    otel = zel.OtelConfig(enable=True, session_id="s", export_interval_ms=5)
    assert (otel.enable, otel.session_id, otel.export_interval_ms) == (True, "s", 5)
    otel.session_id = None
    assert otel.session_id is None
    for bad in (b"s", 5, ["s"]):
        with pytest.raises(TypeError, match="argument 'session_id'"):
            otel.session_id = bad
        with pytest.raises(TypeError, match="argument 'session_id'"):
            zel.OtelConfig(True, bad)
    assert otel.session_id is None
    with pytest.raises(UnicodeEncodeError):
        zel.OtelConfig(True, "\ud800")
    with pytest.raises(AttributeError):
        del config.sample_rate
    with pytest.raises(TypeError):
        zel.ProcessorConfig(48000)
    with pytest.raises(TypeError):
        zel.ProcessorConfig(48000, 480, False, 1)


def test_processor_config_repr(zel):
    assert repr(zel.ProcessorConfig(48000, 480)) == \
        "ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false)"
    assert repr(zel.ProcessorConfig(8000, 2**64 - 1, True)) == \
        "ProcessorConfig(sample_rate=8000, block_size=18446744073709551615, variable_block_size=true)"


def debug_quoted(text: str) -> str:
    """The id as the repr writes it, from its description."""
    escapes = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}
    out = []
    for c in text:
        if c in escapes:
            out.append(escapes[c])
        elif not c.isprintable():
            out.append("\\u{%x}" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def test_otel_config_repr(zel):
    assert repr(zel.OtelConfig(True)) == "OtelConfig(enable=true, session_id=None, export_interval_ms=0)"
    assert repr(zel.OtelConfig(True, session_id="my-session")) == \
        'OtelConfig(enable=true, session_id=Some("my-session"), export_interval_ms=0)'
    assert repr(zel.OtelConfig(False, None, 4294967295)) == \
        "OtelConfig(enable=false, session_id=None, export_interval_ms=4294967295)"
    assert repr(zel.OtelConfig(True, 'a"b\\c\td\re\nf\0g')) == \
        'OtelConfig(enable=true, session_id=Some("a\\"b\\\\c\\td\\re\\nf\\0g"), export_interval_ms=0)'
    assert str(zel.OtelConfig(True, "\x7f\u200b\xa0é😀")) == \
        'OtelConfig(enable=true, session_id=Some("\\u{7f}\\u{200b}\\u{a0}é😀"), export_interval_ms=0)'
    every = "".join(chr(c) for c in list(range(0, 0x800)) + [0x2028, 0xfeff, 0xe000, 0x10ffff, 0x1f600])
    expected = f"OtelConfig(enable=true, session_id=Some({debug_quoted(every)}), export_interval_ms=0)"
    assert repr(zel.OtelConfig(True, every)) == expected


def test_parameter_members(zel):
    P, V = zel.ProcessorParameter, zel.VadParameter
    assert [int(P.Bypass), int(P.EnhancementLevel), int(P.VoiceGain)] == [0, 1, 2]
    assert [int(V.SpeechHoldDuration), int(V.Sensitivity), int(V.MinimumSpeechDuration)] == [0, 1, 2]
    assert V.Sensitivity is V.Sensitivity and P.Bypass is P.Bypass
    assert repr(V.Sensitivity) == str(V.Sensitivity) == "VadParameter.Sensitivity"
    assert repr(P.EnhancementLevel) == "ProcessorParameter.EnhancementLevel"
    assert type(V.Sensitivity) is V and type(P.Bypass) is P


EQUALITY = [  # (left, right, equal)
    ("V.Sensitivity", "1", True), ("V.Sensitivity", "V.Sensitivity", True), ("V.Sensitivity", "True", True),
    ("1", "V.Sensitivity", True), ("V.Sensitivity", "2", False), ("V.Sensitivity", "V.MinimumSpeechDuration", False),
    ("P.Bypass", "V.SpeechHoldDuration", False), ("P.Bypass", "0", True), ("P.Bypass", "False", True),
("P.EnhancementLevel", "1.0", False), ("P.EnhancementLevel", "'1'", False),
    ("P.EnhancementLevel", "None", False), ("P.VoiceGain", "2", True),
]


@pytest.mark.parametrize("left, right, equal", EQUALITY)
def test_parameter_equality(zel, left, right, equal):
    scope = {"P": zel.ProcessorParameter, "V": zel.VadParameter, "np": np}
    a, b = eval(left, scope), eval(right, scope)
    assert (a == b) is equal
    assert (a != b) is (not equal)


def test_parameters_neither_hash_nor_order(zel):
    for member in (zel.ProcessorParameter.Bypass, zel.VadParameter.Sensitivity):
        assert type(member).__hash__ is None
        with pytest.raises(TypeError):
            hash(member)
        with pytest.raises(TypeError):
            {member}
        for op in ("__lt__", "__le__", "__gt__", "__ge__"):
            with pytest.raises(TypeError):
                eval(f"a {dict(__lt__='<', __le__='<=', __gt__='>', __ge__='>=')[op]} b",
                     {"a": member, "b": zel.VadParameter.Sensitivity})
        with pytest.raises(TypeError):
            member < 5


def test_model_paths(zel, models, tmp_path):
    by_str = zel.Model.from_file(models.passthrough)
    by_path = zel.Model.from_file(pathlib.Path(models.passthrough))
    assert by_str.get_id() == by_path.get_id() == "pt-48k"

    class FsPath:
        def __init__(self, p):
            self.p = p

        def __fspath__(self):
            return self.p

    assert zel.Model.from_file(path=FsPath(models.passthrough)).get_id() == "pt-48k"
    for bad in (models.passthrough.encode(), FsPath(models.passthrough.encode()), 5, None):
        with pytest.raises(TypeError, match="argument 'path'"):
            zel.Model.from_file(bad)
    with pytest.raises(zel.FilePathInvalidError, match="The file path is invalid."):
        zel.Model.from_file(models.passthrough + "\0.zelmodel")
    with pytest.raises(zel.FileSystemError) as info:
        zel.Model.from_file(tmp_path / "missing.zelmodel")
    assert info.value.message == "The model file cannot be opened due to a filesystem error. Verify that the file exists."

    # A file-system name that is not UTF-8 is refused, whether or not a file of that name, or of
    # its text with U+FFFD in place of the bad byte, exists.
    shutil.copy(models.passthrough, tmp_path / "\ufffd.zelmodel")
    undecodable = os.fsdecode(os.fsencode(str(tmp_path)) + b"/\xff.zelmodel")
    shutil.copy(models.passthrough, undecodable)
    with pytest.raises(zel.FilePathInvalidError, match="The file path is invalid."):
        zel.Model.from_file(undecodable)


def test_optimal(zel, models, clib):
    model = zel.Model.from_file(models.passthrough)
    cases = [
        ((), (48000, 480, False)),
        ((44100,), (44100, 441, False)),
        ((48000, 512), (48000, 512, False)),
        ((16000, None, True), (16000, 160, True)),
        ((1,), (1, 0, False)),
        ((0,), (0, 0, False)),
    ]
    for args, expected in cases:
        config = zel.ProcessorConfig.optimal(model, *args)
        assert (config.sample_rate, config.block_size, config.variable_block_size) == expected
    # The first argument that fails is named.
    with pytest.raises(TypeError, match="argument 'model'"):
        zel.ProcessorConfig.optimal(None, sample_rate=-1)
    with pytest.raises(OverflowError, match="argument 'sample_rate'"):
        zel.ProcessorConfig.optimal(model, -1, -1)
    with pytest.raises(OverflowError, match="argument 'block_size'"):
        zel.ProcessorConfig.optimal(model, 48000, -1, None)
    with pytest.raises(TypeError, match="argument 'variable_block_size'"):
        zel.ProcessorConfig.optimal(model, variable_block_size=None)
    assert model.get_optimal_block_size(16000) == 160 and model.get_optimal_block_size(0) == 0
    assert model.get_optimal_block_size(sample_rate=4294967295) == 4294967295 * 480 // 48000


VALUES = [  # (value, error, stored single-precision value)
    (0.25, None, 0.25), (1, None, 1.0), (True, None, 1.0), (np.float32(0.5), None, 0.5), (np.float64(0.75), None, 0.75),
    (Real(), None, 0.25), (Index(0), None, 0.0), (0.1, None, float(np.float32(0.1))),
    ("0.5", TypeError, None), (None, TypeError, None), ([0.5], TypeError, None), (10**400, OverflowError, None),
]


@pytest.mark.parametrize("value, error, stored", VALUES)
def test_parameter_values(zel, models, value, error, stored):
    processor = zel.Processor(zel.Model.from_file(models.passthrough))
    context = processor.get_context()
    level = zel.ProcessorParameter.EnhancementLevel
    context.set_parameter(level, 0.5)
    if error is None:
        context.set_parameter(level, value)
        assert context.get_parameter(level) == stored
    else:
        with pytest.raises(error, match="argument 'value'"):
            context.set_parameter(level, value)
        assert context.get_parameter(level) == 0.5


def test_parameter_argument(zel, models):
    processor = zel.Processor(zel.Model.from_file(models.energy))
    context, energy = processor.get_context(), processor.get_energy_vad_context()
    for call in (lambda p: context.get_parameter(p), lambda p: context.set_parameter(p, 0.5),
                 lambda p: context.parameter(p)):
        for bad in (1, zel.VadParameter.Sensitivity, None):
            with pytest.raises(TypeError, match="argument 'parameter'"):
                call(bad)
    for call in (lambda p: energy.get_parameter(p), lambda p: energy.set_parameter(p, 5.0)):
        for bad in (1, zel.ProcessorParameter.EnhancementLevel):
            with pytest.raises(TypeError, match="argument 'parameter'"):
                call(bad)
    # The parameter is converted before the value.
    with pytest.raises(TypeError, match="argument 'parameter'"):
        context.set_parameter(7, "x")


AUDIO = [
    ("list", lambda: [0.0] * 480),
    ("float64", lambda: np.zeros(480)),
    ("int16", lambda: np.zeros(480, np.int16)),
    ("two dimensions", lambda: np.zeros((1, 480), np.float32)),
    ("zero dimensions", lambda: np.array(0.0, np.float32)),
    ("big endian", lambda: np.zeros(480, ">f4")),
    ("scalar", lambda: np.float32(0)),
    ("bytes", lambda: bytes(1920)),
    ("None", lambda: None),
    ("memoryview", lambda: memoryview(np.zeros(480, np.float32))),
]


@pytest.mark.parametrize("kind, make", AUDIO, ids=[a[0] for a in AUDIO])
def test_audio_arguments(zel, models, kind, make):
    model = zel.Model.from_file(models.passthrough)
    config = zel.ProcessorConfig.optimal(model)
    processor = zel.Processor(model, config)
    vad = zel.Vad(zel.Model.from_file(models.vad), zel.ProcessorConfig(48000, 16))
    analysis = zel.Model.from_file(models.analysis)
    collector, _ = zel.analyzer_pair(analysis)
    collector.initialize(zel.ProcessorConfig.optimal(analysis))
    files = zel.FileAnalyzer(analysis)
    for name, call in [("audio", processor.process), ("audio", vad.process), ("buffer", collector.buffer),
                       ("audio", lambda a: files.analyze(a, 16000))]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            call(make())
    # Nothing stays borrowed.
    assert processor.process(np.zeros(480, np.float32)).shape == (480,)
    vad.process(np.zeros(16, np.float32))
    collector.buffer(np.zeros(15, np.float32))


def test_array_subclasses_are_audio(zel, models):
    class Audio(np.ndarray):
        pass

    model = zel.Model.from_file(models.passthrough)
    processor = zel.Processor(model, zel.ProcessorConfig.optimal(model))
    block = np.zeros(480, np.float32).view(Audio)
    assert type(processor.process(block)) is np.ndarray
