"""The exception classes: constructors (by position and keyword), their conversions, read-only
attributes, `args`, release of their texts, and where they sit in the hierarchy. The mapping of
every C status to its class is checked through the fault shim (test_fault_shim.py) and through
real failures (test_processor.py and the others)."""

import gc
import sys

import pytest

ONE_ARGUMENT = [
    "ParameterOutOfRangeError", "NotInitializedError", "AudioConfigUnsupportedError", "AudioConfigMismatchError",
    "ProcessingNotAllowedError", "InternalError", "ParameterFixedError", "ModelInvalidError",
    "ModelVersionUnsupportedError", "ModelTypeUnsupportedError", "FilePathInvalidError", "FileSystemError",
    "ModelDataUnalignedError",
]
ALL = ONE_ARGUMENT + ["ModelDownloadError", "UnknownError"]


@pytest.mark.parametrize("name", ONE_ARGUMENT)
def test_one_argument_classes(zel, name):
    cls = getattr(zel, name)
    e = cls("by position")
    assert (e.message, e.args, str(e)) == ("by position", ("by position",), "by position")
    e = cls(message="by keyword")
    assert (e.message, e.args) == ("by keyword", ())
    for bad in ([5], [b"bytes"], [None]):
        with pytest.raises(TypeError, match="argument 'message'"):
            cls(*bad)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls("a", "b")
    with pytest.raises(TypeError):
        cls(text="x")


def test_model_download_error(zel):
    e = zel.ModelDownloadError("a", "b")
    assert (e.message, e.details, e.args) == ("a", "b", ("a", "b"))
    e = zel.ModelDownloadError("a", details="b")
    assert (e.message, e.details, e.args) == ("a", "b", ("a",))
    with pytest.raises(TypeError, match="argument 'details'"):
        zel.ModelDownloadError("a", 1)
    with pytest.raises(TypeError):
        zel.ModelDownloadError("a")


@pytest.mark.parametrize("code, error", [
    (42, None), (-1, None), (2**31 - 1, None), (-2**31, None),
    (2**31, (OverflowError, "argument 'error_code': number too large to fit in target type")),
    (-2**31 - 1, (OverflowError, "argument 'error_code': number too small to fit in target type")),
    (2**64, (OverflowError, "argument 'error_code'")),
    (1.0, (TypeError, "argument 'error_code'")),
    ("1", (TypeError, "argument 'error_code'")),
])
def test_unknown_error_code_conversion(zel, code, error):
    if error is None:
        e = zel.UnknownError("m", code)
        assert (e.error_code, e.args) == (code, ("m", code))
        assert zel.UnknownError(message="m", error_code=code).error_code == code
    else:
        with pytest.raises(error[0], match=error[1]):
            zel.UnknownError("m", code)


@pytest.mark.parametrize("name", ALL)
def test_attributes_are_read_only(zel, name):
    cls = getattr(zel, name)
    e = cls("m", "d") if name == "ModelDownloadError" else cls("m", 1) if name == "UnknownError" else cls("m")
    for attribute in ("message", "details", "error_code"):
        if hasattr(e, attribute):
            with pytest.raises(AttributeError):
                setattr(e, attribute, "x")
            with pytest.raises(AttributeError):
                delattr(e, attribute)


@pytest.mark.parametrize("name", ALL)
def test_caught_by_exception_and_subclassable(zel, name):
    cls = getattr(zel, name)
    args = ("m", "d") if name == "ModelDownloadError" else ("m", 1) if name == "UnknownError" else ("m",)
    with pytest.raises(Exception):
        raise cls(*args)

    class Derived(cls):
        pass

    d = Derived(*args)
    assert isinstance(d, cls) and d.message == "m"
    del d
    gc.collect()


def test_texts_are_released_with_the_exception(zel):
    message = "".join(["released ", "message"])
    details = "".join(["released ", "details"])
    before = (sys.getrefcount(message), sys.getrefcount(details))
    e = zel.ModelDownloadError(message=message, details=details)
    assert (sys.getrefcount(message), sys.getrefcount(details)) == (before[0] + 1, before[1] + 1)
    del e
    assert (sys.getrefcount(message), sys.getrefcount(details)) == before
    e = zel.InternalError(message)
    e.__init__(details)  # a second initialisation replaces the text and args, as BaseException's
    assert (e.message, e.args) == (details, (details,))
    assert sys.getrefcount(message) == before[0]
    del e
    assert (sys.getrefcount(message), sys.getrefcount(details)) == before


def test_exception_in_a_reference_cycle_is_collected(zel):
    import weakref

    class Sentinel:
        pass

    sentinel = Sentinel()
    ref = weakref.ref(sentinel)
    e = zel.ModelDownloadError("cycle", "details")
    e.payload = sentinel
    e.self = e
    del e, sentinel
    gc.collect()
    assert ref() is None
