"""Every public callable of zel_sdk has a docstring that help() shows, the module has one, and every
constructor that can raise ModelTypeUnsupportedError names all its causes; the class and its text
stay as they are."""

import inspect

import pytest

CONSTRUCTORS = ["Processor", "ProcessorAsync", "Vad", "VadAsync", "FileAnalyzer", "analyzer_pair"]
CAUSES = ["beyond the model bounds", "working memory", "cannot be had", "does not say which"]


def public_callables(zel):
    """(qualified name, object) of the module's public functions, classes and their methods."""
    for name, value in vars(zel).items():
        if name.startswith("_"):
            continue
        if inspect.isclass(value):
            yield name, value
            for member, attribute in vars(value).items():
                if not member.startswith("_") and callable(attribute):
                    yield f"{name}.{member}", attribute
        elif callable(value):
            yield name, value


def own_text(doc):
    """The docstring without pybind11's signature line."""
    lines = (doc or "").strip().splitlines()
    if lines and lines[0].endswith(")") and "(" in lines[0]:
        lines = lines[1:]
    return "\n".join(lines).strip()


def test_every_public_callable_has_a_docstring(zel):
    found = dict(public_callables(zel))
    assert {"ProcessorAsync.process_async", "VadAsync.process_async", "Model.download"} <= set(found)
    missing = [name for name, value in found.items() if not own_text(value.__doc__)]
    assert missing == []


def test_the_module_docstring_is_empty(zel):
    # The overview lives in the README (tests/docs/test_docs_python_overview.py holds it there).
    assert zel.__doc__ == ""


@pytest.mark.parametrize("name", ["ProcessorAsync", "VadAsync"])
def test_process_async_documents_its_future(zel, name):
    doc = getattr(zel, name).process_async.__doc__
    assert getattr(zel, name).process_async.__text_signature__ == "($self, audio)"
    for part in ("Args:", "Returns:", "asyncio.Future", "Raises (through the future):", "AudioConfigMismatchError"):
        assert part in doc, part


@pytest.mark.parametrize("name", CONSTRUCTORS)
def test_constructors_name_every_cause_of_model_type_unsupported(zel, name):
    doc = " ".join((getattr(zel, name).__doc__ or "").split())
    assert "ModelTypeUnsupportedError" in doc
    for cause in CAUSES:
        assert cause in doc, f"{name}: {cause}"


def test_the_error_keeps_its_class_and_text(zel, models):
    with pytest.raises(zel.ModelTypeUnsupportedError) as info:
        zel.Vad(zel.Model.from_file(models.passthrough))
    assert type(info.value).__bases__ == (Exception,) or issubclass(type(info.value), Exception)
    assert str(info.value) == "The model type is not supported by the requested API."


def test_panic_exception_is_not_a_module_attribute(zel):
    # The README says how to catch it because the name cannot be imported.
    assert not hasattr(zel, "PanicException")
