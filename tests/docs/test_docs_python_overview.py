"""The module's `__doc__` is empty, and the README's Python section carries the overview instead:
every name of the overview paragraph is a real attribute of the module, and the paragraph names
each kind of object a program makes from a model."""

import re

import docs_markdown as md

KINDS = {"Model", "Model.download", "Processor", "Vad", "analyzer_pair", "Collector", "Analyzer", "FileAnalyzer",
         "ProcessorAsync", "VadAsync"}


def overview() -> str:
    section = md.section(md.read("README.md"), "## Using the Python module")
    paragraphs = [p for p in re.split(r"\n\s*\n", section) if "`__doc__` is empty" in p]
    assert len(paragraphs) == 1, "the README says where the module's overview is"
    return " ".join(paragraphs[0].split())


def resolve(module, dotted: str):
    obj = module
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def test_the_module_doc_is_empty_and_the_readme_has_the_overview(zel):
    assert zel.__doc__ == ""
    names = [s for s in md.spans(overview()) if re.fullmatch(r"[A-Za-z_][\w.]*", s) and s != "__doc__"]
    assert KINDS <= set(names), KINDS - set(names)
    for name in names:
        assert callable(resolve(zel, name)), name


def test_the_rest_of_the_old_docstring_is_in_the_section():
    section = " ".join(md.section(md.read("README.md"), "## Using the Python module").split())
    for claim in ("one-dimensional `numpy.ndarray` of native float32",
                  "derived from `Exception`",
                  "`zel_sdk.PanicException`, which derives from `BaseException` directly",
                  "ProcessorConfig.optimal(model)"):
        assert claim in section, claim
