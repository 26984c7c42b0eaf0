"""An artifact server for the downloader tests: HTTPS on 127.0.0.1, scripted per request.

    python3 artifact_server.py --pki DIR --work DIR [--cert NAME] [--models DIR]
                               [--plain] [--big BYTES]

The test writes WORK/script.json (atomically, by rename) before it makes requests:

    {"gen": 3,                      # a new number per script: request counters restart
     "handshake": "stall",          # optional: accept connections, never answer TLS
     "routes": {"/manifest.json": [RESPONSE, ...], ...}}

The n-th request of a path (in this generation) gets the n-th RESPONSE of its
list, the last one repeating. Unknown paths answer 404. A RESPONSE:

    status      int (default 200)
    headers     [[name, value], ...] sent in this order, repeats kept; values are
                sent as Latin-1, so "\\u00ff" is the byte 0xFF
    body        {"text": s} UTF-8 | {"latin1": s} raw bytes | {"model": name} a file
                of --models | {"big": true} the --big body | {"spaces": n} n spaces
                (optional "pad_to": n appends spaces up to n bytes)
    length      "auto" (Content-Length, default) | "chunked" | "none" (close ends
                the body) | an int announced whatever the body is
    barrier     n: hold the answer until n requests of this path have arrived
    hold        name: hold the answer until the file WORK/name exists
    interim     [status, [[name, value], ...]]: an interim (1xx) head sent first
    delay       seconds before answering
    drip        bytes per second for the body
    pause_after [n, seconds]: pause once after n body bytes
    hold_after  [n, name]: after n body bytes, hold the rest until the file WORK/name exists
    stall_after n: send n body bytes, then nothing more
    no_answer   true: read the request, never answer

Every request is appended to WORK/requests.jsonl as one JSON object
{"gen", "scheme", "method", "path", "headers": [[name, value], ...]} before it is
answered. With --plain a second, plain-HTTP listener serves the same script
(and CONNECT, as a forward proxy to 127.0.0.1); its port goes to WORK/plain_port.
--big generates a body of that many bytes in 1 MiB blocks (each block's first 8
bytes its index) and writes its SHA-256 (Python's hashlib) to WORK/big.json.
"""
import argparse
import hashlib
import http.server
import json
import os
import pathlib
import select
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import tls_http  # noqa: E402

STALL_SECONDS = 120
BARRIER_SECONDS = 20
BLOCK = 1 << 20


class State:
    def __init__(self, work, models, big):
        self.work = pathlib.Path(work)
        self.models = pathlib.Path(models) if models else None
        self.big = big
        self.lock = threading.Condition()
        self.gen = None
        self.counters = {}
        self.arrivals = {}
        self.log_file = open(self.work / "requests.jsonl", "a", encoding="utf-8")
        self.big_block = os.urandom(BLOCK) if big else b""

    def script(self):
        try:
            return json.loads((self.work / "script.json").read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return {"gen": -1, "routes": {}}

    def arrive(self, script, entry):
        """Logs the request; returns (response, arrival number) for it."""
        with self.lock:
            gen = script.get("gen")
            if gen != self.gen:
                self.gen, self.counters, self.arrivals = gen, {}, {}
            entry["gen"] = gen
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()
            path = entry["path"]
            index = self.counters.get(path, 0)
            self.counters[path] = index + 1
            self.arrivals[path] = self.arrivals.get(path, 0) + 1
            self.lock.notify_all()
            responses = script.get("routes", {}).get(path)
            if not responses:
                return None
            return responses[min(index, len(responses) - 1)]

    def wait_for(self, path, count, gen):
        deadline = time.monotonic() + BARRIER_SECONDS
        with self.lock:
            while self.gen == gen and self.arrivals.get(path, 0) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.lock.wait(left)

    def big_chunks(self):
        for i in range((self.big + BLOCK - 1) // BLOCK):
            block = struct.pack("<Q", i) + self.big_block[8:]
            yield block[: min(BLOCK, self.big - i * BLOCK)]


STATE = None


def body_chunks(spec):
    if spec is None:
        return [b""]
    if "text" in spec:
        data = spec["text"].encode("utf-8")
    elif "latin1" in spec:
        data = spec["latin1"].encode("latin-1")
    elif "model" in spec:
        data = (STATE.models / spec["model"]).read_bytes()
    elif "spaces" in spec:
        data = b" " * spec["spaces"]
    elif "big" in spec:
        return STATE.big_chunks()
    else:
        raise ValueError(f"unknown body {spec}")
    if "pad_to" in spec:
        data += b" " * (spec["pad_to"] - len(data))
    return [data]


def body_length(spec):
    if spec is not None and "big" in spec:
        return STATE.big
    return sum(len(c) for c in body_chunks(spec))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    scheme = "https"

    def setup(self):
        if self.scheme == "https" and STATE.script().get("handshake") == "stall":
            time.sleep(STALL_SECONDS)  # the client gives up first; the thread is a daemon
        super().setup()

    def log_message(self, *args):
        pass

    def do_CONNECT(self):
        STATE.arrive(STATE.script(), {"scheme": self.scheme, "method": "CONNECT", "path": self.path,
                                      "headers": [list(h) for h in self.headers.items()]})
        host, _, port = self.path.rpartition(":")
        if host not in ("127.0.0.1", "localhost"):
            self.send_error(403)
            return
        upstream = socket.create_connection(("127.0.0.1", int(port)))
        self.send_response_only(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        sockets = [self.connection, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 30)
                if not readable:
                    return
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        finally:
            upstream.close()

    def do_GET(self):
        script = STATE.script()
        response = STATE.arrive(script, {"scheme": self.scheme, "method": "GET", "path": self.path,
                                         "headers": [list(h) for h in self.headers.items()]})
        self.close_connection = True
        if response is None:
            self.send_response_only(404)
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        if "barrier" in response:
            STATE.wait_for(self.path, response["barrier"], script.get("gen"))
        if "hold" in response:
            deadline = time.monotonic() + BARRIER_SECONDS
            while not (STATE.work / response["hold"]).exists() and time.monotonic() < deadline:
                time.sleep(0.01)
        if "delay" in response:
            time.sleep(response["delay"])
        if response.get("no_answer"):
            time.sleep(STALL_SECONDS)
            return

        if "interim" in response:
            code, fields = response["interim"]
            head = f"HTTP/1.1 {code} Interim\r\n" + "".join(f"{n}: {v}\r\n" for n, v in fields) + "\r\n"
            self.wfile.write(head.encode("latin-1"))
        status = response.get("status", 200)
        spec = response.get("body")
        length = response.get("length", "auto")
        self.send_response_only(status)
        for name, value in response.get("headers", []):
            self._headers_buffer.append(f"{name}: {value}\r\n".encode("latin-1"))
        if length == "auto":
            self.send_header("Content-Length", str(body_length(spec)))
        elif length == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        elif isinstance(length, int):
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        if status == 304 or status < 200:
            return
        self.send_body(spec, response, chunked=length == "chunked")

    def send_body(self, spec, response, chunked):
        drip = response.get("drip")
        pause = response.get("pause_after")
        stall = response.get("stall_after")
        hold = response.get("hold_after")
        sent = 0

        def put(data):
            if not data:
                return
            if chunked:
                self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
            else:
                self.wfile.write(data)

        for chunk in body_chunks(spec):
            while chunk:
                piece = chunk
                limits = [len(chunk)]
                if drip:
                    limits.append(1)
                if pause and sent < pause[0]:
                    limits.append(pause[0] - sent)
                if stall is not None:
                    limits.append(stall - sent)
                if hold and sent < hold[0]:
                    limits.append(hold[0] - sent)
                piece = chunk[: max(0, min(limits))]
                put(piece)
                sent += len(piece)
                chunk = chunk[len(piece):]
                if stall is not None and sent >= stall:
                    time.sleep(STALL_SECONDS)
                    return
                if hold and sent == hold[0]:
                    deadline = time.monotonic() + BARRIER_SECONDS
                    while not (STATE.work / hold[1]).exists() and time.monotonic() < deadline:
                        time.sleep(0.01)
                    hold = None
                if pause and sent == pause[0]:
                    time.sleep(pause[1])
                    pause = None
                if drip:
                    time.sleep(1.0 / drip)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")


class PlainHandler(Handler):
    scheme = "http"


def main():
    global STATE
    parser = argparse.ArgumentParser()
    parser.add_argument("--pki", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cert", default="server")
    parser.add_argument("--models")
    parser.add_argument("--plain", action="store_true")
    parser.add_argument("--big", type=int, default=0)
    args = parser.parse_args()
    STATE = State(args.work, args.models, args.big)

    if args.big:
        digest = hashlib.sha256()
        for chunk in STATE.big_chunks():
            digest.update(chunk)
        (STATE.work / "big.json").write_text(json.dumps({"size": args.big, "sha256": digest.hexdigest()}))

    def setup(server):
        if args.plain:
            plain = tls_http.Server(("127.0.0.1", 0), PlainHandler)
            threading.Thread(target=plain.serve_forever, daemon=True).start()
            (STATE.work / "plain_port").write_text(str(plain.server_address[1]))

    tls_http.serve(Handler, tls_dir=args.pki, cert=args.cert, setup=setup)


if __name__ == "__main__":
    main()
