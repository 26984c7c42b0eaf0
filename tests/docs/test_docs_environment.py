"""The README's table of environment variables against the names the library and the module read:
every getenv-style call, the env helpers and every string literal that is exactly a ZEL_, OTEL_
or proxy variable name in core/, python/ and include/, plus the proxy variables libcurl reads
itself for the downloader's HTTPS requests."""

import os
import re

import docs_markdown as md

ROOT = md.ROOT
SOURCE_DIRS = ("core", "python", "include")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".in")

NAME = r"(?:ZEL|OTEL)_[A-Z0-9_]+|[a-z]+_proxy|[A-Z]+_PROXY"
ENV_LITERAL = re.compile(rf'"({NAME})"')
# The calls that read a variable by name: the C library's and the library's own helpers.
READ_CALL = re.compile(r"\b(getenv|secure_getenv|read_env|env_utf8|env_f32|utf8_env)\s*"
                       r"\(((?:[^()]|\([^()]*\))*)\)")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")

# What libcurl reads on its own for an https:// transfer when the caller sets no proxy: the
# scheme's variable (lower case first), then all_proxy, and no_proxy (libcurl's CURLOPT_PROXY
# and CURLOPT_NOPROXY manuals).
LIBCURL_HTTPS_PROXY_NAMES = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}
PROXY_OPTIONS = re.compile(r"\bCURLOPT_(?:PRE_)?(?:PROXY|NOPROXY)\b")


def sources(*dirs):
    for d in dirs:
        for base, _, files in os.walk(os.path.join(ROOT, d)):
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(base, name)
                    with open(path, encoding="utf-8") as f:
                        yield os.path.relpath(path, ROOT), f.read()


def scan(texts):
    """The variable names `texts` (path: source) read, and the read calls whose name the test
    cannot tell."""
    everything = "\n".join(texts.values())
    names, unknown = set(), []
    for path, text in texts.items():
        names.update(ENV_LITERAL.findall(text))
        for function, args in READ_CALL.findall(text):
            arg = args.split(",")[-1].strip()
            literal = re.fullmatch(r'"([^"]*)"', arg)
            if literal:
                names.add(literal.group(1))
            elif arg == "name":
                pass  # a helper passing its own parameter on
            elif IDENTIFIER.fullmatch(arg):
                # A named constant holding the name.
                constant = re.search(rf'\b{arg}\s*(?:\[\])?\s*=\s*"([^"]*)"', everything)
                if constant:
                    names.add(constant.group(1))
                else:
                    unknown.append(f"{path}: {function}({args})")
            elif not re.fullmatch(r"(const\s+)?char\s*\*\s*name", arg):
                unknown.append(f"{path}: {function}({args})")
    return names, unknown


def names_read_by_the_code():
    return scan(dict(sources(*SOURCE_DIRS)))


def table_names():
    """The names in the first column of the README's environment table, and every row's names."""
    body = md.section(md.read("README.md"), "## Environment variables")
    found = md.tables(body)
    assert len(found) == 1, "the environment section holds one table"
    header, *rows = found[0]
    assert header[0] == "variable", header
    return [set(md.spans(row[0])) for row in rows]


def test_the_table_lists_every_variable_the_code_reads_and_no_other():
    read, unknown = names_read_by_the_code()
    assert not unknown, f"variables read under a name the test cannot tell: {unknown}"
    rows = table_names()
    listed = set().union(*rows)
    expected = read | LIBCURL_HTTPS_PROXY_NAMES
    assert sorted(expected - listed) == [], "read by the code but missing from the README's table"
    assert sorted(listed - expected) == [], "in the README's table but read by nothing"
    every = [name for row in rows for name in row]
    assert len(every) == len(set(every)), "a variable has two rows"


def test_the_downloader_leaves_proxies_to_libcurl():
    # The table's downloader entries are libcurl's own reading: it reads them only while the
    # client sets no proxy option of its own.
    for path, text in sources("core/downloader", "core/net"):
        assert not PROXY_OPTIONS.search(text), f"{path} sets a proxy option"


def test_no_other_readme_table_lists_variables():
    read, _ = names_read_by_the_code()
    text = md.read("README.md")
    env_table = md.tables(md.section(text, "## Environment variables"))[0]
    for table in md.tables(text):
        if table == env_table:
            continue
        first_column = {span for row in table for span in md.spans(row[0])}
        assert not first_column & read, f"a second table lists {sorted(first_column & read)}"


def test_the_scan_finds_the_forms_the_sources_use():
    # The scanner's own cases: each form reads the named variable, plumbing reads none.
    cases = [
        ('x = std::getenv("ZEL_A");', {"ZEL_A"}, []),
        ('read_env("OTEL_B")', {"OTEL_B"}, []),
        ('utf8_env(env, "no_proxy")', {"no_proxy"}, []),
        ('static constexpr const char* kC = "ZEL_C";\nenv_f32(kC)', {"ZEL_C"}, []),
        ('std::optional<std::string> read_env(const char* name) { return getenv(name); }', set(), []),
        ('getenv(make_name())', set(), ["getenv(make_name())"]),
        ('"HOME"; getenv("HOME")', {"HOME"}, []),
        ('"ZEL_IN_A_SENTENCE is a name"', set(), []),
    ]
    for text, names, unknown in cases:
        assert scan({"t": text}) == (names, [f"t: {u}" for u in unknown]), text
