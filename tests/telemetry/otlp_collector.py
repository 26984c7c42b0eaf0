"""A metrics collector for the export tests: stores every POST it receives.

    python3 otlp_collector.py --out DIR [--mode MODE] [--delay-ms N] [--port P]
                              [--tls-dir D --cert NAME [--tls1_1]]

Each request becomes DIR/NNNNNN.body (the bytes) and DIR/NNNNNN.head, written
last and atomically, with the lines "path <request target>", "arrival <unix s>"
and "header <Name>: <value>" for every header. Modes (how requests are answered):
  ok          200 with a small body
  status500   500
  never       reads the request, then never answers (the connection stays open)
  drip        200 announcing a body that never ends, sent one byte a millisecond
  close       reads the request, then closes the connection without an answer
  redirect    307 to /elsewhere on this server
  slow_first  the first request is answered after --delay-ms, the others at once
Prints "PORT <n>" once it listens (see tls_http.py), serves until SIGTERM.
"""
import argparse
import http.server
import itertools
import os
import pathlib
import ssl
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import tls_http  # noqa: E402

ARGS = None
COUNTER = itertools.count()
COUNTER_LOCK = threading.Lock()
FOREVER = threading.Event()


def store(number, handler, body):
    out = pathlib.Path(ARGS.out)
    stem = out / f"{number:06d}"
    (out / f".{number:06d}.body").write_bytes(body)
    os.replace(out / f".{number:06d}.body", stem.with_suffix(".body"))
    lines = [f"path {handler.path}", f"arrival {time.time():.6f}"]
    lines += [f"header {k}: {v}" for k, v in handler.headers.items()]
    (out / f".{number:06d}.head").write_text("\n".join(lines) + "\n")
    os.replace(out / f".{number:06d}.head", stem.with_suffix(".head"))


class Collector(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        with COUNTER_LOCK:
            number = next(COUNTER)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        store(number, self, body)
        mode = ARGS.mode
        if mode == "never":
            FOREVER.wait()
        elif mode == "drip":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"\0")
                    self.wfile.flush()
                    time.sleep(0.001)
            except OSError:  # the client went away
                self.close_connection = True
        elif mode == "close":
            self.close_connection = True
            self.connection.shutdown(2)
        elif mode == "status500":
            self.answer(500, b"failed")
        elif mode == "redirect":
            self.answer(307, headers=[("Location", "/elsewhere")])
        else:
            if mode == "slow_first" and number == 0:
                time.sleep(ARGS.delay_ms / 1000.0)
            self.answer(200, b"\x0a\x00" * 8)  # read and discarded by the exporter

    def log_message(self, *args):
        pass


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--mode", default="ok",
                        choices=["ok", "status500", "never", "drip", "close", "redirect", "slow_first"])
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-dir")
    parser.add_argument("--cert", default="server")
    parser.add_argument("--tls1_1", action="store_true")
    ARGS = parser.parse_args()
    versions = ciphers = None
    if ARGS.tls1_1:
        versions = (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1)
        ciphers = "DEFAULT:@SECLEVEL=0"
    tls_http.serve(Collector, tls_dir=ARGS.tls_dir, cert=ARGS.cert, tls_versions=versions,
                   ciphers=ciphers, port=ARGS.port)


if __name__ == "__main__":
    main()
