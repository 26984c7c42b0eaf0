"""Model.download and Model.download_async without an artifact server: a directory seeded with a
fresh manifest cache and a valid model file gives the path without any request, and an unknown id
fails with the downloader's text. The proxy points at a closed local port, so that a request, if
one were made, fails at once. Downloads against a live server are the downloader's own tests."""

import asyncio
import faulthandler
import hashlib
import json
import os
import pathlib
import socket
import time

import pytest

DEADLINE = 30
MODEL_ID = "seeded-model"


@pytest.fixture(autouse=True)
def watchdog():
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def offline(monkeypatch):
    proxy = f"http://127.0.0.1:{closed_port()}"
    for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
        monkeypatch.setenv(name, proxy)
    for name in ("NO_PROXY", "no_proxy"):
        monkeypatch.delenv(name, raising=False)


def seed(zel, directory: pathlib.Path, model_path: str) -> pathlib.Path:
    """A fresh cache file naming MODEL_ID at this library's version, and the valid file itself."""
    data = pathlib.Path(model_path).read_bytes()
    filename = MODEL_ID + ".zelmodel"
    directory.mkdir(parents=True, exist_ok=True)
    (directory / filename).write_bytes(data)
    entry = {"file": "models/" + filename, "filename": filename, "checksum": hashlib.sha256(data).hexdigest()}
    cache = {"fetched_at": int(time.time()), "max_age": 3600, "etag": None,
             "manifest": {"models": {MODEL_ID: {"versions": {f"v{zel.get_compatible_model_version()}": entry}}}}}
    (directory / ".manifest-cache.json").write_text(json.dumps(cache, separators=(",", ":")))
    return directory / filename


def test_a_seeded_directory_gives_the_path_without_a_request(zel, models, offline, tmp_path):
    target = seed(zel, tmp_path / "models", models.passthrough)
    for directory in (tmp_path / "models", str(tmp_path / "models")):
        path = zel.Model.download(MODEL_ID, directory)
        assert type(path) is str and path == str(target)
    assert zel.Model.from_file(path).get_id() == "pt-48k"
    assert sorted(os.listdir(tmp_path / "models")) == [".manifest-cache.json", MODEL_ID + ".zelmodel"]


def test_an_unknown_id_raises_the_downloaders_text(zel, models, offline, tmp_path):
    seed(zel, tmp_path, models.passthrough)
    with pytest.raises(zel.ModelDownloadError) as info:
        zel.Model.download("no-such-model", tmp_path)
    error = info.value
    # Not found in the cached manifest, then the refresh cannot reach the server: its text counts.
    assert error.details.startswith("Failed to download manifest: "), error.details
    assert error.message == "Model download error: " + error.details
    assert error.args == (error.message, error.details)


def test_arguments(zel, tmp_path):
    for call in (zel.Model.download, zel.Model.download_async):
        with pytest.raises(TypeError, match="argument 'model_id'"):
            call(1, tmp_path)
        with pytest.raises(TypeError, match="argument 'model_id'"):
            call(b"id", tmp_path)
        with pytest.raises(TypeError, match="argument 'download_dir'"):
            call("id", None)
        with pytest.raises(TypeError, match="argument 'download_dir'"):
            call("id", b"/tmp")
    with pytest.raises(RuntimeError, match="no running event loop"):
        zel.Model.download_async("id", tmp_path)


class FsPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


async def awaited(call):
    return await asyncio.wait_for(call(), DEADLINE)


# Every path argument of the module.
PATH_CALLS = {
    "from_file": lambda zel, path: zel.Model.from_file(path),
    "download": lambda zel, path: zel.Model.download(MODEL_ID, path),
    "download_async": lambda zel, path: zel.Model.download_async(MODEL_ID, path),
    "download_async in a loop": lambda zel, path: asyncio.run(awaited(lambda: zel.Model.download_async(MODEL_ID,
                                                                                                      path))),
}


@pytest.mark.parametrize("form", [str, pathlib.Path, FsPath], ids=["str", "Path", "PathLike"])
@pytest.mark.parametrize("call", PATH_CALLS)
def test_a_path_with_nul_is_refused_before_any_file_operation(zel, offline, tmp_path, call, form):
    # The OS would read it as .../x: that directory must not appear.
    path = form(str(tmp_path / "x") + "\0/sub")
    with pytest.raises(zel.FilePathInvalidError) as info:
        PATH_CALLS[call](zel, path)
    assert info.value.message == "The file path is invalid."
    time.sleep(0.1)  # a download started anyway would have made the directory by now
    assert os.listdir(tmp_path) == []


# Paths whose file-system bytes are not UTF-8: the library would name another file than the one
# the OS sees.
NOT_UTF8 = {
    "Latin-1 directory": b"caf\xe9",
    "lone continuation byte": b"a\x80b",
    "encoded surrogate": b"\xed\xa0\x80",
    "overlong slash": b"a\xc0\xafb",
}


@pytest.mark.parametrize("form", [str, pathlib.Path, FsPath], ids=["str", "Path", "PathLike"])
@pytest.mark.parametrize("name", NOT_UTF8)
@pytest.mark.parametrize("call", PATH_CALLS)
def test_a_path_that_is_not_utf8_is_refused(zel, models, offline, tmp_path, call, name, form):
    # A seeded directory under that name: a call that went ahead would find the model file there
    # and succeed.
    directory = tmp_path / os.fsdecode(NOT_UTF8[name])
    target = seed(zel, directory, models.passthrough)
    with pytest.raises(zel.FilePathInvalidError) as info:
        PATH_CALLS[call](zel, form(str(target if call == "from_file" else directory)))
    assert info.value.message == "The file path is invalid."


def test_a_utf8_directory_gives_back_a_path_that_names_the_file(zel, models, offline, tmp_path):
    directory = tmp_path / "caf\u00e9 \u202e"
    target = seed(zel, directory, models.passthrough)
    path = zel.Model.download(MODEL_ID, directory)
    assert path == str(target) and os.path.exists(path)
    assert zel.Model.from_file(path).get_id() == "pt-48k"


@pytest.mark.asyncio
async def test_download_async(zel, models, offline, tmp_path):
    target = seed(zel, tmp_path, models.passthrough)
    future = zel.Model.download_async(MODEL_ID, tmp_path)
    assert isinstance(future, asyncio.Future)
    assert await asyncio.wait_for(future, DEADLINE) == str(target)
    several = await asyncio.wait_for(asyncio.gather(*(zel.Model.download_async(MODEL_ID, d)
                                                      for d in (tmp_path, str(tmp_path)) * 4)), DEADLINE)
    assert several == [str(target)] * 8
    with pytest.raises(zel.ModelDownloadError) as info:
        await asyncio.wait_for(zel.Model.download_async("no-such-model", tmp_path), DEADLINE)
    assert info.value.details.startswith("Failed to download manifest: ")
    assert info.value.message == "Model download error: " + info.value.details
