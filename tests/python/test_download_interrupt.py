"""Downloads that are ended before their own limits: Ctrl-C in a synchronous Model.download, a
cancelled or timed-out Model.download_async, an interpreter that exits with downloads in flight,
and a child made by fork() while another thread's download holds the manifest lock.

Each download is kept in flight by a local proxy (127.0.0.1) that opens every CONNECT tunnel and
never answers the TLS handshake through it, so the manifest request would otherwise last its whole
30 s limit. The proxy runs in the test process: a synchronous download holds the child's
interpreter lock, so no Python thread of the child could serve it."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest

import support
from test_download import MODEL_ID, seed

DEADLINE = 60


class TunnelProxy:
    """Accepts CONNECT, answers 200, then keeps the tunnel open and silent until the client closes
    it. Counts the handshakes begun and the tunnels still open."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.cond = threading.Condition()
        self.handshakes = 0
        self.open = 0
        self.closing = False
        self.conns = set()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._tunnel, args=(conn,), daemon=True).start()

    def _tunnel(self, conn):
        with self.cond:
            self.open += 1
            self.conns.add(conn)
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if conn.recv(1, socket.MSG_PEEK):  # the client's TLS handshake has begun
                with self.cond:
                    self.handshakes += 1
                    self.cond.notify_all()
            while conn.recv(4096):  # until the client closes the tunnel
                pass
        except OSError:
            pass
        finally:
            with self.cond:
                self.conns.discard(conn)
                conn.close()
                self.open -= 1
                self.cond.notify_all()

    def wait(self, predicate, timeout=DEADLINE):
        with self.cond:
            return self.cond.wait_for(lambda: predicate(self), timeout)

    def drop(self):
        """Ends every open tunnel: the requests through them fail at once."""
        with self.cond:
            for conn in self.conns:
                conn.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.listener.close()


@pytest.fixture
def proxy():
    p = TunnelProxy()
    yield p
    p.close()


def proxy_env(url):
    env = {name: url for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy")}
    env.update({"NO_PROXY": "", "no_proxy": ""})
    return env


def child_env(url):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([support.HERE, os.path.join(support.ROOT, "tools"), support.MODULE_DIR])
    env.update(proxy_env(url))
    return env


SIGNAL_CHILD = r"""
import os, signal, sys
import zel_sdk as zel

directory, handler = sys.argv[1:3]


class Raised(Exception):
    pass


def raising(*_):
    raise Raised()


def downloading(*_):
    zel.Model.download("other-model", directory)


if handler != "default":
    signal.signal(signal.SIGUSR1, {"raises": raising, "downloads": downloading}[handler])
print("started", flush=True)
try:
    zel.Model.download("some-model", directory)
    print("returned")
except (KeyboardInterrupt, Raised, RuntimeError) as e:
    print(type(e).__name__, e)
except zel.ModelDownloadError as e:
    print("ModelDownloadError", e.details)
print(sorted(os.listdir(directory)))
"""

# (signal sent, the child's handler for SIGUSR1, the child's first line of output)
SIGNAL_CASES = {
    "Ctrl-C": (signal.SIGINT, "default", "KeyboardInterrupt "),
    "a handler that raises": (signal.SIGUSR1, "raises", "Raised "),
    # It would wait for the manifest lock that the download it interrupts holds.
    "a handler that downloads": (signal.SIGUSR1, "downloads",
                                 "RuntimeError Model.download cannot start while another download runs on the "
                                 "same thread (a signal handler called during a download)"),
}


@pytest.mark.parametrize("case", SIGNAL_CASES)
def test_a_signal_handler_ends_a_synchronous_download(proxy, tmp_path, case):
    signum, handler, first_line = SIGNAL_CASES[case]
    directory = tmp_path / "models"
    child = subprocess.Popen([support.PYTHON, "-c", SIGNAL_CHILD, str(directory), handler],
                             env=child_env(proxy.url), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        assert proxy.wait(lambda p: p.handshakes == 1), "the manifest request never began its handshake"
        child.send_signal(signum)
        # Well inside the manifest request's own 30 s limit, which would end it otherwise.
        out, err = child.communicate(timeout=15)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out == first_line + "\n[]\n", err
    assert proxy.wait(lambda p: p.open == 0, 10), "the tunnel stayed open"
    assert proxy.handshakes == 1


CANCEL_CHILD = r"""
import asyncio, os, sys, threading, time
import zel_sdk as zel

directory, seeded, model_id = sys.argv[1:4]
ROUNDS = 30


def sockets():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def threads():
    return threading.active_count(), len(os.listdir("/proc/self/task"))


async def main():
    # A download that completes: the runtime and its threads as a program that used it has them.
    await asyncio.wait_for(zel.Model.download_async(model_id, seeded), 30)
    before = threads(), sockets()
    # One after the other, each cancelled by its time-out, in flight or waiting for the manifest lock
    # that the one before holds until its next progress step ...
    for _ in range(10):
        try:
            await asyncio.wait_for(zel.Model.download_async("some-model", directory), 0.5)
        except asyncio.TimeoutError:
            pass
        else:
            raise AssertionError("a download ended before its time-out")
    # ... and all at once: one in flight, the others waiting for the manifest lock.
    tasks = [asyncio.ensure_future(zel.Model.download_async("some-model", directory)) for _ in range(ROUNDS - 10)]
    await asyncio.sleep(0.3)
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)

    until = time.monotonic() + 20
    while (sockets() > before[1] or os.listdir(directory)) and time.monotonic() < until:
        await asyncio.sleep(0.05)
    print("sockets", sockets() - before[1], "files", sorted(os.listdir(directory)), flush=True)
    # Blocking threads whose work has ended go after the runtime's keep-alive (10 s).
    until = time.monotonic() + 30
    while any(now > then for now, then in zip(threads(), before[0])) and time.monotonic() < until:
        await asyncio.sleep(0.1)
    print("threads", "back" if all(now <= then for now, then in zip(threads(), before[0])) else (threads(), before[0]),
          flush=True)

asyncio.run(main())
"""


def test_cancelled_downloads_end_their_transfers(zel, models, proxy, tmp_path):
    directory = tmp_path / "models"
    directory.mkdir()
    seeded = seed(zel, tmp_path / "seeded", models.passthrough)
    result = support.run_child(CANCEL_CHILD, str(directory), str(seeded.parent), MODEL_ID,
                               env=proxy_env(proxy.url), timeout=DEADLINE + 30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "sockets 0 files []\nthreads back\n", result.stderr
    # Cancelled downloads let go of the manifest lock: later ones got their turn.
    assert proxy.handshakes >= 3
    assert proxy.wait(lambda p: p.open == 0, 10), "tunnels stayed open"


EXIT_CHILD = r"""
import asyncio, sys, time
import zel_sdk as zel


async def main():
    futures = [zel.Model.download_async(f"model-{i}", sys.argv[1]) for i in range(8)]
    await asyncio.sleep(1.0)
    assert not any(f.done() for f in futures)

asyncio.run(main())
print("exiting", flush=True)
"""


def test_an_exit_with_downloads_in_flight_ends_them(proxy, tmp_path):
    started = time.monotonic()
    result = support.run_child(EXIT_CHILD, str(tmp_path), env=proxy_env(proxy.url), timeout=DEADLINE)
    took = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting\n"
    assert proxy.handshakes >= 1
    # The runtime would otherwise hold the exit for its whole 10 s budget.
    assert took < 8, f"the exit took {took:.1f} s"


FORK_CHILD = r"""
import asyncio, os, socket, sys, time
import zel_sdk as zel

seeded, model_id, empty = sys.argv[1:4]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def in_the_fork():
    # Only this thread exists here; the parent's download held the manifest lock at the fork.
    out = []
    out.append(os.path.basename(zel.Model.download(model_id, seeded)))
    for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
        os.environ[name] = f"http://127.0.0.1:{closed_port()}"
    try:
        zel.Model.download("some-model", empty)
        out.append("downloaded")
    except zel.ModelDownloadError as e:
        out.append(e.details.split(":")[0])
    return out


async def main():
    future = zel.Model.download_async("some-model", empty)
    await asyncio.sleep(0.5)  # the manifest lock is taken before the request starts
    assert not future.done()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write, repr(in_the_fork()).encode())
        finally:
            os._exit(0)
    os.close(write)
    until = time.monotonic() + 20
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > until:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("the child hung", flush=True)
            return
        await asyncio.sleep(0.02)
    print(os.read(read, 4096).decode(), flush=True)
    future.cancel()

asyncio.run(main())
"""


def test_a_child_forked_during_a_manifest_request_downloads(zel, models, proxy, tmp_path):
    seeded = seed(zel, tmp_path / "seeded", models.passthrough)
    result = support.run_child(FORK_CHILD, str(seeded.parent), MODEL_ID, str(tmp_path / "empty"),
                               env=proxy_env(proxy.url), timeout=DEADLINE)
    assert result.returncode == 0, result.stderr
    assert proxy.handshakes >= 1
    assert result.stdout == repr([seeded.name, "Failed to download manifest"]) + "\n", result.stderr


FORK_IN_HANDLER_CHILD = r"""
import os, signal, socket, sys, time
import zel_sdk as zel

directory, seeded, model_id, empty = sys.argv[1:5]


class Done(Exception):
    pass


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def in_the_fork():
    # The download that the handler interrupted is this very thread's, and holds the manifest lock.
    out = []
    try:
        out.append(os.path.basename(zel.Model.download(model_id, seeded)))
        for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
            os.environ[name] = f"http://127.0.0.1:{closed_port()}"
        zel.Model.download("some-model", empty)
        out.append("downloaded")
    except zel.ModelDownloadError as e:
        out.append(e.details.split(":")[0])
    except Exception as e:
        out.append(f"{type(e).__name__} {e}")
    return out


def forking(*_):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.write(write, repr(in_the_fork()).encode())
        finally:
            os._exit(0)
    os.close(write)
    until = time.monotonic() + 20
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > until:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("the child hung", flush=True)
            raise Done()
        time.sleep(0.02)
    print(os.read(read, 4096).decode(), flush=True)
    raise Done()


signal.signal(signal.SIGUSR1, forking)
print("started", flush=True)
try:
    zel.Model.download("some-model", directory)
    print("returned")
except Done:
    print("done")
"""


def test_a_child_forked_in_a_signal_handler_during_a_download_downloads(zel, models, proxy, tmp_path):
    seeded = seed(zel, tmp_path / "seeded", models.passthrough)
    child = subprocess.Popen([support.PYTHON, "-c", FORK_IN_HANDLER_CHILD, str(tmp_path / "models"),
                              str(seeded.parent), MODEL_ID, str(tmp_path / "empty")],
                             env=child_env(proxy.url), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        assert proxy.wait(lambda p: p.handshakes == 1), "the manifest request never began its handshake"
        child.send_signal(signal.SIGUSR1)
        out, err = child.communicate(timeout=DEADLINE)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out == repr([seeded.name, "Failed to download manifest"]) + "\ndone\n", err


THREAD_CHILD = r"""
import sys, threading, time
import zel_sdk as zel

outcome = []


def run():
    try:
        zel.Model.download("some-model", sys.argv[1])
        outcome.append("returned")
    except zel.ModelDownloadError as e:
        outcome.append(e.details.split(":")[0])


thread = threading.Thread(target=run)
try:
    thread.start()
    thread.join()
    time.sleep(1)  # a KeyboardInterrupt still pending is raised here at the latest
    print("no KeyboardInterrupt", outcome)
except KeyboardInterrupt:
    thread.join()
    print("KeyboardInterrupt after", outcome)
"""


def test_ctrl_c_waits_for_a_download_on_another_thread(proxy, tmp_path):
    # The download keeps the GIL, so the main thread cannot run the Ctrl-C handler: the download goes
    # on until it ends (here: its tunnel is dropped), and KeyboardInterrupt comes afterwards.
    child = subprocess.Popen([support.PYTHON, "-c", THREAD_CHILD, str(tmp_path / "models")],
                             env=child_env(proxy.url), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proxy.wait(lambda p: p.handshakes == 1), "the manifest request never began its handshake"
        child.send_signal(signal.SIGINT)
        # On the main thread the download would have ended within about a second.
        assert not proxy.wait(lambda p: p.open == 0, 3), "Ctrl-C ended the download"
        assert child.poll() is None
        proxy.drop()
        out, err = child.communicate(timeout=15)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out == "KeyboardInterrupt after ['Failed to download manifest']\n", err
