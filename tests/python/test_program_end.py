"""A program that ends while it still holds a processor with metrics on. The interpreter's end
releases the processor, and the release of the last live session waits for its final export: that
export must share the exit's bound of 5 s (as exit() gives a C program) instead of taking its
whole time-out against a collector that never answers, and it must still be attempted."""

import json
import socket
import threading
import time

import pytest

import support

CHILD = r"""
import json, sys
import numpy as np
import zel_sdk as zel

m = json.loads(sys.argv[1])
kind = sys.argv[2]
model = zel.Model.from_file(m["dfn"])
if kind == "Processor":
    held = zel.Processor(model, zel.ProcessorConfig(48000, 480), zel.OtelConfig(True))
    held.process(np.zeros(480, np.float32))
else:
    held = zel.Vad(zel.Model.from_file(m["vad"]), zel.ProcessorConfig(48000, 16), zel.OtelConfig(True))
    held.process(np.zeros(16, np.float32))
print("holding", flush=True)
"""


class SilentCollector:
    """Accepts connections on 127.0.0.1, reads what arrives and never answers."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = []
        self.received = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(0.1)
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.connections.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        try:
            while conn.recv(65536):
                self.received.set()
        except OSError:
            pass

    def close(self):
        self.stop.set()
        self.thread.join(10)
        for conn in self.connections:
            conn.close()
        self.listener.close()


@pytest.fixture
def silent_collector():
    collector = SilentCollector()
    yield collector
    collector.close()


@pytest.mark.parametrize("kind", ["Processor", "Vad"])
def test_the_end_of_the_program_bounds_the_last_export(models, silent_collector, kind):
    env = {
        "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT": f"http://127.0.0.1:{silent_collector.port}/v1/metrics",
        # 100 s: without the exit's bound the program would take 100 s or more to end.
        "OTEL_EXPORTER_OTLP_TIMEOUT": "100000",
        # The start delay outlasts the program: the only export is the final one.
        "ZEL_TELEMETRY_INTERVAL": "1000",
    }
    started = time.monotonic()
    # The exit's bound is 5 s; the deadline leaves room for a loaded machine, and is far below
    # the time-out the last export would otherwise take.
    result = support.run_child(CHILD, json.dumps(vars(models)), kind, env=env, timeout=15)
    elapsed = time.monotonic() - started
    assert support.assert_child_ok(result) == "holding\n"
    # The final export was attempted: the collector saw its request.
    assert silent_collector.received.wait(5), f"no export reached the collector ({elapsed:.1f} s)"
