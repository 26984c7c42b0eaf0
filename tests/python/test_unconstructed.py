"""Objects whose constructor never ran: `cls.__new__(cls)` for every class of the module. A class
without a constructor refuses creation like the interpreter's own such types; an instance of a
class with one reaches none of its members (TypeError) and is dropped without harm. All of it
runs in a child process, so that a member running on unconstructed memory fails the test
instead of killing pytest."""

import json

import pytest

import support

CLASSES = ["Model", "OtelConfig", "ProcessorContext", "ProcessorConfig", "ProcessorParameter", "Processor",
           "ProcessorAsync", "EnergyVadContext", "VadParameter", "VadContext", "Vad", "VadAsync", "AnalysisResult",
           "Collector", "Analyzer", "FileAnalyzer"]
NOT_MEMBERS = ("__new__", "object.__new__", "base __new__", "call", "after __init__")
# What the hooks every object has give for an instance without its value: the interpreter's own
# answers, which never look at the value (the start of the outcome).
REFUSED_COPY = "TypeError: cannot pickle"
PROTOCOL = {"repr": "ok", "str": "ok", "eq": "ok", "ne": "ok", "hash": "ok", "copy": REFUSED_COPY,
            "deepcopy": REFUSED_COPY, "pickle": REFUSED_COPY, "pickle 0": REFUSED_COPY, "reduce_ex": REFUSED_COPY,
            "reduce": REFUSED_COPY, "getstate": "ok", "sizeof": "ok", "dir": "ok", "format": "ok"}
# Classes that Python code may construct.
CONSTRUCTIBLE = {"OtelConfig", "ProcessorConfig", "Processor", "ProcessorAsync", "Vad", "VadAsync", "FileAnalyzer"}

CHILD = r"""
import copy, faulthandler, gc, json, pickle, sys
import numpy as np
import zel_sdk as zel

faulthandler.enable()
m = json.loads(sys.argv[1])
model = zel.Model.from_file(m["passthrough"])
vad_model = zel.Model.from_file(m["vad"])
analysis = zel.Model.from_file(m["analysis"])
config = zel.ProcessorConfig(48000, 480)
audio = np.zeros(480, np.float32)
collector, analyzer = zel.analyzer_pair(analysis)
processor = zel.Processor(zel.Model.from_file(m["energy"]), config)

# One constructed instance of every class, to check that the arguments below are the right ones
# and that no copy or pickle of an instance makes a new, unconstructed one.
REAL = {
    "Model": model,
    "OtelConfig": zel.OtelConfig(False),
    "ProcessorContext": processor.get_context(),
    "ProcessorConfig": config,
    "ProcessorParameter": zel.ProcessorParameter.EnhancementLevel,
    "Processor": processor,
    "ProcessorAsync": zel.ProcessorAsync(model),
    "EnergyVadContext": processor.get_energy_vad_context(),
    "VadParameter": zel.VadParameter.Sensitivity,
    "VadContext": zel.Vad(vad_model).get_context(),
    "Vad": zel.Vad(vad_model, zel.ProcessorConfig(48000, 16)),
    "VadAsync": zel.VadAsync(vad_model),
    "AnalysisResult": zel.FileAnalyzer(analysis).analyze(np.zeros(16000, np.float32), 16000)[0],
    "Collector": collector,
    "Analyzer": analyzer,
    "FileAnalyzer": zel.FileAnalyzer(analysis),
}
PARAMETER = {"ProcessorContext": zel.ProcessorParameter.EnhancementLevel}
VALUES = {"sample_rate": 16000, "block_size": 160, "variable_block_size": True, "enable": True,
          "session_id": "s", "export_interval_ms": 5}


def arguments(cls, name):
    parameter = PARAMETER.get(cls, zel.VadParameter.Sensitivity)
    return {"initialize": (config,), "initialize_async": (config,), "process": (audio,), "process_async": (audio,),
            "buffer": (audio,), "analyze": (np.zeros(16000, np.float32), 16000),
            "get_parameter": (parameter,), "parameter": (parameter,), "set_parameter": (parameter, 0.5),
            "get_optimal_block_size": (16000,), "__eq__": (1,), "__ne__": (1,)}.get(name, ())


def outcome(call):
    try:
        call()
        return "ok"
    except Exception as e:
        return f"{type(e).__name__}: {e}"


# The hooks every object has, as Python code reaches them.
PROTOCOL = {
    "repr": repr, "str": str, "eq": lambda o: o == o, "ne": lambda o: o != 1, "hash": hash,
    "copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickle.dumps, "pickle 0": lambda o: pickle.dumps(o, 0),
    "reduce_ex": lambda o: o.__reduce_ex__(2), "reduce": lambda o: o.__reduce__(),
    "getstate": lambda o: o.__getstate__(), "sizeof": lambda o: o.__sizeof__(), "dir": dir,
    "format": lambda o: format(o, ""),
}

classes = [v for v in vars(zel).values() if isinstance(v, type) and not issubclass(v, BaseException)]
report = {"classes": sorted(c.__name__ for c in classes), "results": {}, "exceptions": {}}
for cls in classes:
    name = cls.__name__
    result = report["results"][name] = {}
    real = REAL[name]
    for hook in ("copy", "deepcopy", "pickle", "pickle 0"):
        result["real " + hook] = outcome(lambda: PROTOCOL[hook](real))
    for way, make in (("__new__", lambda: cls.__new__(cls)), ("object.__new__", lambda: object.__new__(cls)),
                      ("base __new__", lambda: cls.__mro__[1].__new__(cls)), ("call", lambda: cls())):
        result[way] = outcome(make)
    try:
        obj = cls.__new__(cls)
    except TypeError:
        continue
    print(name, flush=True)  # names the class if the child dies below
    for member, attr in vars(cls).items():
        if member in ("__init__", "__doc__", "__module__", "__hash__", "__reduce__") or isinstance(attr, staticmethod):
            continue
        args = arguments(name, member)
        if callable(attr):
            result[member] = outcome(lambda: getattr(obj, member)(*args))
            result["real " + member] = outcome(lambda: getattr(real, member)(*args))
        else:
            result[member] = outcome(lambda: getattr(obj, member))
            result["set " + member] = outcome(lambda: setattr(obj, member, VALUES[member]))
    for hook, call in PROTOCOL.items():
        result[hook] = outcome(lambda: call(obj))
    # __init__ still makes the object whole.
    if name in ("ProcessorConfig", "OtelConfig"):
        again = cls.__new__(cls)
        again.__init__(*((48000, 480) if name == "ProcessorConfig" else (True,)))
        result["after __init__"] = repr(again)
    del obj
    gc.collect()

# The exception classes are plain Python exception types: __new__ alone gives an instance without
# its texts, which reads as missing attributes.
for cls in (v for v in vars(zel).values() if isinstance(v, type) and issubclass(v, BaseException)):
    obj = cls.__new__(cls)
    report["exceptions"][cls.__name__] = [outcome(lambda: getattr(obj, a)) for a in ("message", "details")] + \
        [outcome(lambda: f(obj)) for f in (repr, str, copy.copy)]
    del obj
    gc.collect()
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def report(models):
    result = support.run_child(CHILD, json.dumps(vars(models)), timeout=120)
    support.assert_child_ok(result)
    return json.loads(result.stdout.splitlines()[-1])


def test_every_class_is_covered(report):
    assert report["classes"] == sorted(CLASSES)
    assert set(report["results"]) == set(CLASSES)


@pytest.mark.parametrize("name", CLASSES)
def test_new_without_init(report, name):
    result = report["results"][name]
    # No copy or pickle of a constructed instance makes another one.
    for hook in ("copy", "deepcopy", "pickle", "pickle 0"):
        assert result["real " + hook].startswith(REFUSED_COPY), (hook, result["real " + hook])
    assert result["object.__new__"].startswith("TypeError: "), result["object.__new__"]
    if name not in CONSTRUCTIBLE:
        # As for the interpreter's list_iterator: nothing creates one from Python.
        for way in ("__new__", "base __new__"):
            assert result[way].startswith("TypeError: "), (way, result[way])
        assert result["call"] == f"TypeError: cannot create 'zel_sdk.{name}' instances"
        return
    assert result["__new__"] == "ok"
    assert result["call"].startswith("TypeError: ")  # the constructor's required arguments
    refused = f"TypeError: zel_sdk.{name} object is not initialized: it was created by __new__() without __init__()"
    own = [k for k in result if k not in NOT_MEMBERS and k not in PROTOCOL and not k.startswith("real ")]
    assert own, "the class has members"
    for member in own:
        assert result[member] == refused, (member, result[member])
        real = result.get("real " + member)
        if real is not None:  # the arguments fit the member
            assert not real.startswith("TypeError"), (member, real)
    own_repr = name in ("ProcessorConfig", "OtelConfig")
    for hook, expected in PROTOCOL.items():
        if hook in ("repr", "str", "format") and own_repr:
            expected = refused
        assert result[hook].startswith(expected), (hook, result[hook])


def test_exceptions_made_by_new_alone(report):
    assert len(report["exceptions"]) == 15
    for name, (message, details, *hooks) in report["exceptions"].items():
        assert message.startswith("AttributeError: ") and details.startswith("AttributeError: "), name
        assert hooks[:2] == ["ok", "ok"], name
        assert hooks[2].startswith("TypeError: "), name  # copy calls the class with its arguments


def test_init_after_new_makes_the_object_whole(report):
    assert report["results"]["ProcessorConfig"]["after __init__"] == \
        "ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false)"
    assert report["results"]["OtelConfig"]["after __init__"] == \
        "OtelConfig(enable=true, session_id=None, export_interval_ms=0)"
