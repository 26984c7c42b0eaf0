"""core/README.md against core/: every `Type::member`, type and path it names exists, and its
folder table's "uses" column is each folder's real #include edges to the other folders."""

import os
import re

import docs_markdown as md

ROOT = md.ROOT
CORE = os.path.join(ROOT, "core")
README = "core/README.md"
SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.M)


def source_files(top):
    for base, _, files in os.walk(top):
        for name in sorted(files):
            if name.endswith(SUFFIXES):
                yield os.path.join(base, name)


def strip_comments_and_strings(text: str) -> str:
    """The text with comments, string and character literals blanked (newlines kept)."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return pattern.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


SCOPE = re.compile(
    r"\bnamespace\s+([\w:]*)\s*\{"                                   # namespace a::b {
    r"|(?<!enum )\b(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)"   # class [[attr]] Name
    r"(?:\s+final)?\s*(?::\s*([^{;()]*))?\{"                         # : bases {
    r"|[{}]")


def declared_classes():
    """Every class and struct defined (with a body) under core/: (qualified scope, name) ->
    (body text, base names)."""
    classes = {}
    for path in source_files(CORE):
        with open(path, encoding="utf-8") as f:
            text = strip_comments_and_strings(f.read())
        stack = []  # (kind, name, start of body)
        for m in SCOPE.finditer(text):
            token = m.group(0)
            if token == "}":
                if stack:
                    kind, name, start, bases = stack.pop()
                    if kind == "class":
                        scope = "::".join(n for k, n, _, _ in stack if n)
                        classes.setdefault((scope, name), (text[start:m.start()], bases))
            elif token == "{":
                stack.append(("block", "", m.end(), []))
            elif m.group(2):
                bases = re.findall(r"(\w+)\s*(?:<[^>]*>)?\s*(?:,|$)", m.group(3) or "")
                stack.append(("class", m.group(2), m.end(), bases))
            else:
                stack.append(("namespace", m.group(1), m.end(), []))
    return classes


def namespaces(classes):
    return {part for scope, _ in classes for part in scope.split("::") if part}


def find_class(classes, qualifier, name):
    """The definitions of `name` whose scope ends with `qualifier` (any scope when empty)."""
    return [value for (scope, n), value in classes.items()
            if n == name and (not qualifier or scope == qualifier or scope.endswith("::" + qualifier))]


def declares_member(classes, body, bases, member, seen=()):
    if re.search(rf"\b{re.escape(member)}\s*(?:\(|[;={{\[])", body):
        return True
    for base in bases:
        for base_body, base_bases in find_class(classes, "", base):
            if base in seen:
                continue
            if declares_member(classes, base_body, base_bases, member, seen + (base,)):
                return True
    return False


def readme_spans():
    return md.spans(md.without_code_blocks(md.read(README)))


def test_every_qualified_name_is_declared():
    classes = declared_classes()
    known_namespaces = namespaces(classes)
    missing = []
    for span in readme_spans():
        if "::" not in span or not re.fullmatch(r"[\w:<>, ]+", span):
            continue
        parts = re.sub(r"<[^>]*>", "", span).split("::")
        qualifier = []
        while len(parts) > 1 and parts[0] in known_namespaces and not find_class(classes, "", parts[0]):
            qualifier.append(parts.pop(0))
        type_name, member = parts[0], (parts[1] if len(parts) > 1 else None)
        found = find_class(classes, "::".join(qualifier), type_name)
        if not found:
            missing.append(f"{span}: no class {type_name} in {'::'.join(qualifier) or 'core'}")
        elif member and not any(declares_member(classes, body, bases, member) for body, bases in found):
            missing.append(f"{span}: {type_name} declares no {member}")
    assert missing == []


def test_every_type_and_path_it_names_exists():
    classes = declared_classes()
    missing = []
    for span in readme_spans():
        if re.fullmatch(r"[A-Z][a-z]\w*", span):
            if not find_class(classes, "", span):
                missing.append(f"type {span}")
        elif "/" in span or span.endswith(SUFFIXES):
            path = span.split(" ")[0]
            if not any(os.path.exists(os.path.join(base, path)) for base in (CORE, ROOT)):
                missing.append(f"path {path}")
    assert missing == []


def include_edges(top, folders):
    """The core folders that the sources under `top` include from."""
    edges = set()
    for path in source_files(top):
        with open(path, encoding="utf-8") as f:
            edges.update(d for d in INCLUDE.findall(f.read()) if d in folders)
    return edges


def folder_table():
    for table in md.tables(md.read(README)):
        header = [c.lower() for c in table[0]]
        if "folder" in header and "uses" in header:
            f, u = header.index("folder"), header.index("uses")
            return {md.spans(row[f])[0]: {x.strip() for x in row[u].split(",")} - {"—", "-", ""}
                    for row in table[1:]}
    raise AssertionError("core/README.md has no table with the columns folder and uses")


def test_the_folder_table_lists_each_folders_include_edges():
    folders = {d for d in os.listdir(CORE) if os.path.isdir(os.path.join(CORE, d))}
    table = folder_table()
    assert set(table) == folders, "the table lists every folder of core/ and no other"
    for folder, uses in table.items():
        real = include_edges(os.path.join(CORE, folder), folders) - {folder}
        assert real <= uses, f"{folder} includes from {sorted(real - uses)}, not in its uses"
        assert uses <= real, f"{folder} lists {sorted(uses - real)} but includes nothing from them"


def test_no_two_folders_use_each_other():
    folders = {d for d in os.listdir(CORE) if os.path.isdir(os.path.join(CORE, d))}
    graph = {f: include_edges(os.path.join(CORE, f), folders) - {f} for f in folders}
    done, path = set(), []

    def visit(f):
        assert f not in path, f"include cycle: {' -> '.join(path[path.index(f):] + [f])}"
        if f in done:
            return
        path.append(f)
        for g in sorted(graph[f]):
            visit(g)
        path.pop()
        done.add(f)

    for f in sorted(folders):
        visit(f)


def test_the_module_paragraph_names_what_python_uses():
    folders = {d for d in os.listdir(CORE) if os.path.isdir(os.path.join(CORE, d))}
    paragraphs = [p for p in md.without_code_blocks(md.read(README)).split("\n\n")
                  if p.startswith("`python/`")]
    assert len(paragraphs) == 1, "one paragraph about python/"
    named = set(md.spans(paragraphs[0])) & folders
    assert include_edges(os.path.join(ROOT, "python"), folders) == named
