"""The interpreter exits while many Model.download_async calls are pending: the blocking thread
that the runtime gives up on after its exit budget is inside an HTTPS transfer (a TLS handshake
that a local proxy's tunnel never answers), the others wait for the manifest, and OpenSSL's exit
cleanup is due. Each child interpreter must exit with status 0."""

from concurrent.futures import ThreadPoolExecutor

import support

RUNS = 3
PENDING = 300

CHILD = r"""
import asyncio, os, socket, sys, threading
import zel_sdk as zel

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
handshakes = threading.Semaphore(0)
tunnels = []


def proxy():
    # Opens every CONNECT tunnel and never sends a byte through it.
    while True:
        conn, _ = listener.accept()
        tunnels.append(conn)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if conn.recv(1, socket.MSG_PEEK):  # the client's TLS handshake has begun
            handshakes.release()


threading.Thread(target=proxy, daemon=True).start()
for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
    os.environ[name] = f"http://127.0.0.1:{listener.getsockname()[1]}"
for name in ("NO_PROXY", "no_proxy"):
    os.environ.pop(name, None)


async def start():
    futures = [zel.Model.download_async(f"model-{i}", sys.argv[1]) for i in range(int(sys.argv[2]))]
    loop = asyncio.get_running_loop()
    assert await loop.run_in_executor(None, handshakes.acquire, True, 30), "no TLS handshake began"
    assert not any(f.done() for f in futures)


asyncio.run(start())
print("exiting", flush=True)
# The interpreter exits here with every download pending.
"""


def test_exit_with_downloads_inside_tls(tmp_path):
    def run(n):
        return support.run_child(CHILD, str(tmp_path / str(n)), str(PENDING), timeout=90)

    with ThreadPoolExecutor(max_workers=RUNS) as pool:
        results = list(pool.map(run, range(RUNS)))
    for result in results:
        assert result.returncode == 0, f"child failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
        assert result.stdout == "exiting\n"
