"""README, "Building for a real artifact server", tried as a user serving their own models: the
example manifest, verbatim, and the model file the README names are served by the README's own
serving snippet; the README's `python -c` download runs against it through a build of the module
configured with the README's base URL and the test CA (tests/docs/CMakeLists.txt). The server
listens on a free port and the downloads reach it through a CONNECT proxy of this test, so the
build's fixed URL needs no fixed port. Then the cache rules: a fresh cache serves without the
server, a stale one does not, the process keeps the manifest in memory for every directory; and a
table of changed manifests shows the field rules and the texts the README quotes."""

import copy
import fcntl
import hashlib
import json
import os
import re
import select
import shutil
import socket
import subprocess
import threading
import time

import pytest

import docs_markdown as md

DEADLINE = 60
MODEL_ID = "denoiser-48k"


def section() -> str:
    return md.section(md.read("README.md"), "## Building for a real artifact server")


def flat(text: str) -> str:
    return " ".join(text.split())


def example_manifest() -> str:
    blocks = md.code_blocks(section(), "json")
    assert len(blocks) == 1, "one example manifest"
    return blocks[0]


def serve_snippet() -> str:
    blocks = md.code_blocks(md.section(section(), "### Serving a directory for testing"), "python")
    assert len(blocks) == 1, "one serving snippet"
    return blocks[0]


def readme_download_command() -> str:
    """The README's download: the Python text of its `python3 -c '...'`."""
    m = re.search(r"-c \\\n\s*'([^']*)'", md.section(section(), "### Serving a directory for testing"))
    assert m, "the README shows the download command"
    return m.group(1)


@pytest.fixture(scope="module")
def docs_module(build_dir):
    module_dir = os.path.join(build_dir, "tests", "docs", "python")
    header = os.path.join(build_dir, "tests", "docs", "generated", "downloader", "artifact_config.h")
    if not os.path.isdir(module_dir) or not os.path.exists(header):
        pytest.skip(f"the docs build of zel_sdk is not built in {build_dir}")
    with open(header, encoding="utf-8") as f:
        base_url = re.search(r'kBaseUrl\[\] = "([^"]*)"', f.read()).group(1)
    return module_dir, base_url


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy:
    """A CONNECT proxy on 127.0.0.1 that tunnels every request to one port."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.connects = []
        self.running = True
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def accept(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.tunnel, args=(conn,), daemon=True).start()

    def tunnel(self, conn):
        conn.settimeout(DEADLINE)
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            self.connects.append(head.split(b"\r\n", 1)[0].decode())
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=DEADLINE)
            except OSError:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                ends = [conn, upstream]
                try:
                    while True:
                        readable, _, _ = select.select(ends, [], [], DEADLINE)
                        if not readable:
                            return
                        for end in readable:
                            data = end.recv(65536)
                            if not data:
                                return
                            (upstream if end is conn else conn).sendall(data)
                except OSError:
                    return  # either side gave up: so does the tunnel

    def close(self):
        self.running = False
        self.thread.join(DEADLINE)
        self.listener.close()


class Server:
    """The README's serving snippet in a child process, in `work` (which holds site/ and the
    certificate), on `port`."""

    def __init__(self, work, port):
        script = serve_snippet().replace("8443", str(port))
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", script], cwd=work,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                assert self.process.poll() is None, self.process.stderr.read().decode()
                assert time.monotonic() < deadline, "the serving snippet did not start listening"
                time.sleep(0.05)

    def stop(self):
        self.process.kill()
        self.process.wait(DEADLINE)
        self.process.stderr.close()


@pytest.fixture
def site(tmp_path, build_dir):
    """work/: site/manifest.json (the README's example), site/models/denoiser-48k.zelmodel (written
    as the README says) and the test server's certificate."""
    from zelwriter import passthrough_enhancement_model
    pki = os.path.join(os.environ.get("ZEL_FIXTURES", os.path.join(build_dir, "fixtures")), "test_pki")
    work = tmp_path / "work"
    (work / "site" / "models").mkdir(parents=True)
    for name in ("server.pem", "server.key"):
        shutil.copy(os.path.join(pki, name), work / name)
    (work / "site" / "manifest.json").write_text(example_manifest(), encoding="utf-8")
    assert 'zelwriter.passthrough_enhancement_model(id="denoiser-48k").write(PATH)' in flat(section())
    passthrough_enhancement_model(id=MODEL_ID).write(str(work / "site" / "models" / "denoiser-48k.zelmodel"))
    return work


@pytest.fixture
def served(site, docs_module):
    port = free_port()
    server = Server(site, port)
    proxy = Proxy(port)
    yield site, server, proxy
    proxy.close()
    server.stop()


def download(docs_module, proxy, directory, *, model_id=MODEL_ID, script=None, cwd=None):
    """Model.download in a fresh interpreter with the docs module: (return code, stdout, stderr)."""
    module_dir, _ = docs_module
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("no_proxy", "all_proxy", "http_proxy")}
    env.update(PYTHONPATH=module_dir, HTTPS_PROXY=proxy.url, https_proxy=proxy.url)
    if script is None:
        script = ("import sys, zel_sdk\n"
                  "try:\n"
                  "    print(zel_sdk.Model.download(sys.argv[1], sys.argv[2]))\n"
                  "except zel_sdk.ModelDownloadError as e:\n"
                  "    print(e.details); sys.exit(3)\n")
    result = subprocess.run(["/usr/bin/python3", "-c", script, model_id, str(directory)], env=env, cwd=cwd,
                            capture_output=True, text=True, timeout=DEADLINE)
    return result.returncode, result.stdout.strip(), result.stderr


def test_the_readme_names_the_docs_builds_values(docs_module):
    _, base_url = docs_module
    text = md.section(section(), "### Serving a directory for testing")
    assert re.search(rf"-DZEL_ARTIFACT_BASE_URL={re.escape(base_url)}\s", text)
    assert "-DZEL_ARTIFACT_CA_FILE=$PWD/ca.pem" in text
    urls = ["manifest.json", "models/denoiser-48k.zelmodel"]
    for path in urls:
        assert f"`https://models.example.com/zel/{path}`" in section()
    assert "-DZEL_ARTIFACT_BASE_URL=https://models.example.com/zel/" in section()


def test_the_example_manifest_serves_and_downloads_the_model(served, docs_module):
    site, _, proxy = served
    rc, out, err = download(docs_module, proxy, "models", script=readme_download_command(), cwd=site)
    assert rc == 0, err
    target = site / "models" / "denoiser-48k.zelmodel"
    assert out == "models/denoiser-48k.zelmodel"
    data = target.read_bytes()
    assert len(data) == 64 and hashlib.sha256(data).hexdigest() == json.loads(example_manifest())[
        "models"][MODEL_ID]["versions"]["v7"]["checksum"]
    assert data == (site / "site" / "models" / "denoiser-48k.zelmodel").read_bytes()
    # Both requests went to the base URL's host and port, through the proxy.
    assert proxy.connects == ["CONNECT 127.0.0.1:8443 HTTP/1.1"] * 2

    cache = json.loads((site / "models" / ".manifest-cache.json").read_text(encoding="utf-8"))
    assert cache["manifest"] == json.loads(example_manifest())
    assert cache["max_age"] == 300 and abs(cache["fetched_at"] - time.time()) < DEADLINE
    assert sorted(os.listdir(site / "models")) == [".manifest-cache.json", "denoiser-48k.zelmodel"]


def test_a_fresh_cache_serves_without_the_server_and_a_stale_one_does_not(served, docs_module, tmp_path):
    site, server, proxy = served
    directory = tmp_path / "models"
    assert download(docs_module, proxy, directory)[0] == 0
    server.stop()
    rc, out, err = download(docs_module, proxy, directory)
    assert (rc, out) == (0, str(directory / "denoiser-48k.zelmodel")), err

    cache_file = directory / ".manifest-cache.json"
    cache = json.loads(cache_file.read_text(encoding="utf-8"))
    cache["fetched_at"] -= cache["max_age"]
    cache_file.write_text(json.dumps(cache), encoding="utf-8")
    rc, out, _ = download(docs_module, proxy, directory)
    assert rc == 3 and out.startswith("Failed to download manifest: "), out
    assert "a stale cache is not used instead" in flat(section())


def test_the_process_keeps_a_fresh_manifest_for_every_directory(served, docs_module, tmp_path):
    _, server, proxy = served
    script = ("import sys, zel_sdk\n"
              "print(zel_sdk.Model.download(sys.argv[1], sys.argv[2] + '/a'))\n"
              "open(sys.argv[2] + '/stopped', 'w').close()\n"
              "import time\n"
              "while not __import__('os').path.exists(sys.argv[2] + '/go'): time.sleep(0.02)\n"
              "try:\n"
              "    zel_sdk.Model.download(sys.argv[1], sys.argv[2] + '/b')\n"
              "except zel_sdk.ModelDownloadError as e:\n"
              "    print(e.details)\n")
    module_dir, _ = docs_module
    env = dict(os.environ, PYTHONPATH=module_dir, HTTPS_PROXY=proxy.url, https_proxy=proxy.url)
    for name in ("NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"):
        env.pop(name, None)
    child = subprocess.Popen(["/usr/bin/python3", "-c", script, MODEL_ID, str(tmp_path)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + DEADLINE
        while not (tmp_path / "stopped").exists():
            assert child.poll() is None and time.monotonic() < deadline, child.stderr.read()
            time.sleep(0.02)
        server.stop()
        (tmp_path / "go").touch()
        out, err = child.communicate(timeout=DEADLINE)
    finally:
        child.kill()
    lines = out.splitlines()
    assert child.returncode == 0 and len(lines) == 2, err
    # The manifest came from memory (directory b has no cache); only the file needed the server.
    assert lines[1].startswith("Failed to download model file: "), lines[1]
    assert not (tmp_path / "b" / ".manifest-cache.json").exists()
    assert "The process also keeps the last manifest in memory while it is fresh, for every directory" in \
        flat(section())


def test_a_refused_entry_costs_only_manifest_requests(served, docs_module, tmp_path):
    site, _, proxy = served
    (site / "site" / "manifest.json").write_text(changed(set_field("filename", "sub/x.zelmodel")), encoding="utf-8")
    directory = tmp_path / "models"
    refused = "Failed to download model file: invalid file name in manifest entry"
    # Without a cache: the lookup's manifest request and the one after the refusal.
    assert download(docs_module, proxy, directory)[:2] == (3, refused)
    assert len(proxy.connects) == 2
    # With the fresh cache that left behind: only the one after the refusal.
    assert download(docs_module, proxy, directory)[:2] == (3, refused)
    assert len(proxy.connects) == 3
    assert "so a download with a fresh cache makes one manifest request and one without a cache two" in \
        flat(section())


def test_a_killed_downloads_partial_file_is_removed_by_the_next_download(served, docs_module, tmp_path):
    _, _, proxy = served
    directory = tmp_path / "models"
    directory.mkdir()
    (tmp_path / "victim").write_text("keep")
    stale = f"{MODEL_ID}.zelmodel.99999.0.download"  # as a killed process leaves it
    locked = f"{MODEL_ID}.zelmodel.99999.1.download"  # a running download's, in another process
    link = f"{MODEL_ID}.zelmodel.99999.2.download"
    other = "other-model.zelmodel.99999.0.download"
    for name in (stale, locked, other):
        (directory / name).write_bytes(b"partial")
    os.symlink(tmp_path / "victim", directory / link)
    with open(directory / locked, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        rc, out, err = download(docs_module, proxy, directory)
    assert rc == 0, err
    assert sorted(os.listdir(directory)) == sorted([".manifest-cache.json", f"{MODEL_ID}.zelmodel", locked, link,
                                                    other])
    assert (tmp_path / "victim").read_text() == "keep"
    text = flat(section())
    for fact in ("`NAME.PID.N.download`", "the next download of the same model into the directory removes it",
                 "in this process or another, is still writing is never touched"):
        assert fact in text, fact


def entry(manifest):
    return manifest["models"][MODEL_ID]["versions"]["v7"]


def changed(change):
    manifest = json.loads(example_manifest())
    change(manifest)
    return json.dumps(manifest)


def set_field(name, value):
    return lambda m: entry(m).__setitem__(name, value)


def drop_field(name):
    return lambda m: entry(m).pop(name)


def rename_version(key):
    return lambda m: m["models"][MODEL_ID]["versions"].__setitem__(key, m["models"][MODEL_ID]["versions"].pop("v7"))


def add_unknown(m):
    m["server"] = {"built": [1, {"deep": None}]}
    entry(m)["size"] = 64
    m["models"][MODEL_ID]["owner"] = "team"


MANIFESTS = [  # (what, manifest text, None for success or the start of the error text)
    ("unknown fields at every level are skipped", changed(add_unknown), None),
    ("the checksum in capitals", changed(lambda m: entry(m).update(checksum=entry(m)["checksum"].upper())), None),
    ("a checksum one digit short", changed(lambda m: entry(m).update(checksum=entry(m)["checksum"][:-1])),
     "Checksum mismatch for downloaded model"),
    ("a checksum with a space after it", changed(lambda m: entry(m).update(checksum=entry(m)["checksum"] + " ")),
     "Checksum mismatch for downloaded model"),
    ("a missing field", changed(drop_field("filename")), "Failed to parse manifest: "),
    ("a key twice in one record",
     example_manifest().replace('"file":', '"file": "models/x.zelmodel", "file":'), "Failed to parse manifest: "),
    ("a file name with a slash", changed(set_field("filename", "sub/denoiser.zelmodel")),
     "Failed to download model file: invalid file name in manifest entry"),
    ("the cache file's name", changed(set_field("filename", ".manifest-cache.json")),
     "Failed to download model file: invalid file name in manifest entry"),
    ("a file name with a control character", changed(set_field("filename", "a\tb.zelmodel")),
     "Failed to download model file: invalid file name in manifest entry"),
    ("a file name with a C1 control", changed(set_field("filename", "a\u0085b.zelmodel")),
     "Failed to download model file: invalid file name in manifest entry"),
    ("a file name with a right-to-left override", changed(set_field("filename", "\u202eledom.exe")),
     "Failed to download model file: invalid file name in manifest entry"),
    ("a file name with a first-strong isolate", changed(set_field("filename", "a\u2068b.zelmodel")),
     "Failed to download model file: invalid file name in manifest entry"),
    ("a file path with a NUL", changed(set_field("file", "models/denoiser-48k.zelmodel\u0000../x")),
     "Failed to download model file: invalid file path in manifest entry"),
    ("a file name of 256 bytes", changed(set_field("filename", "m" * 256)),
     "Failed to download model file: invalid file name in manifest entry"),
    ("another format version only", changed(rename_version("v8")),
     f"Model `{MODEL_ID}` missing compatible version v7"),
    ("a version key of another form", changed(rename_version("7")),
     f"Model `{MODEL_ID}` missing compatible version v7"),
    ("the id in other letter case", changed(lambda m: m["models"].__setitem__("Denoiser-48k",
                                                                             m["models"].pop(MODEL_ID))),
     f"Model `{MODEL_ID}` not found in manifest"),
    ("text after the value", example_manifest() + "x", "Failed to parse manifest: "),
    ("a manifest one byte over 10 MiB", example_manifest().rstrip() + " " * (10485760 + 1 - len(
        example_manifest().rstrip())), "Failed to download manifest: "),
    ("a manifest of exactly 10 MiB", example_manifest().rstrip() + " " * (10485760 - len(
        example_manifest().rstrip())), None),
]


@pytest.mark.parametrize("what, text, error", MANIFESTS, ids=[m[0] for m in MANIFESTS])
def test_the_field_rules(served, docs_module, tmp_path, what, text, error):
    site, _, proxy = served
    (site / "site" / "manifest.json").write_text(text, encoding="utf-8")
    rc, out, err = download(docs_module, proxy, tmp_path / "models")
    if error is None:
        assert rc == 0, f"{out}\n{err}"
    else:
        assert rc == 3 and out.startswith(error), out
        assert error.split(": ")[0].replace(MODEL_ID, "ID") in flat(section())


def test_the_readme_states_the_rules_the_table_tries():
    text = flat(section())
    for fact in ("letter case included", "`v7` for this library", "in either letter case, compared in full",
                 "at most 255 bytes", "not `.manifest-cache.json`", "at most 10 MiB (10485760 bytes)",
                 "nests at most 128 deep", "skipped with their values at any depth"):
        assert fact in text, fact


def test_libzel_exports_no_download_function(build_dir):
    lib = os.path.join(build_dir, "core", "capi", "libzel.so")
    if not os.path.exists(lib):
        pytest.skip(f"libzel is not built in {build_dir}")
    symbols = subprocess.run(["nm", "-D", "--defined-only", lib], capture_output=True, text=True,
                             timeout=DEADLINE, check=True).stdout
    exported = [line.split()[-1] for line in symbols.splitlines() if line.split()[-1].startswith("zel_")]
    assert exported and not [s for s in exported if "download" in s]
    assert "download" not in md.read("include/zel.h").lower()
    assert "`libzel.so` exports no download function and `zel.h` declares none" in flat(section())
