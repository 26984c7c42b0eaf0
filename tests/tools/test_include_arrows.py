"""The include arrows of core/ run one way: no two folders include each other, directly or
through others. A subfolder counts as part of its parent here: a folder and its own subfolder
may use each other, two folders that do not contain one another may not."""

import os
import re

import pytest

CORE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "core"))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".h", ".cpp", ".inc")


def include_edges(root):
    """{folder: {included folder: [(file, include), ...]}}, folders relative to root."""
    edges = {}
    for directory, _, files in os.walk(root):
        folder = os.path.relpath(directory, root).replace(os.sep, "/")
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = os.path.dirname(m.group(1)) or folder
                    if target != folder:
                        edges.setdefault(folder, {}).setdefault(target, []).append(
                            (os.path.relpath(path, root), m.group(1)))
    return edges


def strongly_connected(graph):
    """Tarjan's components of more than one folder."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(set(graph) | {w for ws in graph.values() for w in ws}):
        if v not in index:
            visit(v)
    return found


def contains(outer, inner):
    return inner == outer or inner.startswith(outer + "/")


def cycles(root):
    """The folder cycles that join two folders neither of which contains the other, each with the
    include lines of its edges."""
    edges = include_edges(root)
    found = []
    for component in strongly_connected({a: set(b) for a, b in edges.items()}):
        unrelated = any(not contains(a, b) and not contains(b, a)
                        for i, a in enumerate(component) for b in component[i + 1:])
        if unrelated:
            lines = [f"{file} -> {inc}" for a in component for b, uses in sorted(edges.get(a, {}).items())
                     if b in component for file, inc in uses]
            found.append((component, lines))
    return found


def test_core_folders_include_one_way():
    found = cycles(CORE)
    assert not found, "folders that include each other:\n" + "\n".join(
        f"{' <-> '.join(component)}:\n  " + "\n  ".join(lines) for component, lines in found)


# The scanner itself, on small trees: {file: [includes]} and the cycles it must report.
SCANNER_CASES = [
    ("two siblings", {"a/x.h": ['"b/y.h"'], "b/y.cpp": ['"a/x.h"']}, [["a", "b"]]),
    ("through a third folder", {"a/x.h": ['"b/y.h"'], "b/y.h": ['"c/z.h"'], "c/z.h": ['"a/x.h"']},
     [["a", "b", "c"]]),
    ("nested siblings", {"t/ops/x.cpp": ['"t/simd/y.h"'], "t/simd/y.cpp": ['"t/ops/x.h"']},
     [["t/ops", "t/simd"]]),
    ("one way", {"a/x.h": ['"b/y.h"', "<vector>"], "b/y.h": ['"c/z.h"']}, []),
    ("a folder and its subfolder", {"a/x.h": ['"a/sub/y.h"'], "a/sub/y.cpp": ['"a/x.h"']}, []),
    ("a level's kernels", {"a/x.cpp": ['"x_kernels.inc"', '"a/x.h"'], "a/x_kernels.inc": ['"b/y.h"']}, []),
    ("through a parent", {"a/sub/x.h": ['"b/y.h"'], "b/y.h": ['"a/z.h"'], "a/z.h": ['"a/sub/x.h"']},
     [["a", "a/sub", "b"]]),
]


@pytest.mark.parametrize("files,expected", [c[1:] for c in SCANNER_CASES], ids=[c[0] for c in SCANNER_CASES])
def test_scanner(tmp_path, files, expected):
    for path, includes in files.items():
        target = tmp_path / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text("".join(f"#include {inc}\n" for inc in includes) + "int x;\n")
    assert [component for component, _ in cycles(str(tmp_path))] == expected
