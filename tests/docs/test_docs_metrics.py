"""README, "Metrics": its table against the instrument table of the code (core/telemetry/
instruments.h), so that a metric added without its row fails; and which metrics each object
really exports, read from the requests a local OTLP collector receives (decoded by protoc, not by
our encoder): a processor on noise, on silence and in bypass, and a VAD."""

import http.server
import os
import re
import subprocess
import threading

import numpy as np
import pytest

import docs_markdown as md

DEADLINE = 60
KINDS = {"IntGauge": "gauge (int)", "DoubleGauge": "gauge (double)", "IntCounter": "sum (int)"}


def metrics_section() -> str:
    return md.section(md.read("README.md"), "## Metrics")


def code_instruments():
    """(name, unit, kind) of every row of kInstruments, in order, and kInstrumentCount's last id."""
    text = md.read("core/telemetry/instruments.h")
    rows = re.findall(r'\{InstrumentId::(\w+), "([^"]*)", "([^"]*)",.*?InstrumentKind::(\w+)\}', text, re.S)
    ids = re.search(r"enum class InstrumentId : std::size_t \{(.*?)\};", text, re.S).group(1)
    ids = re.findall(r"^\s*(\w+),", ids, re.M)
    assert [r[0] for r in rows] == ids, "the parser reads one row per id"
    return [(name, unit, kind) for _, name, unit, kind in rows]


def readme_table():
    tables = [t for t in md.tables(metrics_section()) if t[0][0] == "metric"]
    assert len(tables) == 1, "one metrics table"
    header, *rows = tables[0]
    assert header == ["metric", "unit", "kind", "exported by", "left out"]
    return [dict(zip(header, row)) for row in rows]


def test_the_table_lists_every_instrument_with_its_unit_and_kind():
    code = code_instruments()
    table = readme_table()
    assert [md.spans(r["metric"])[0] for r in table] == [c[0] for c in code], "same metrics, same order"
    for row, (name, unit, kind) in zip(table, code):
        assert (md.spans(row["unit"]) or [""])[0] == unit, name
        if not unit:
            assert row["unit"] == "none", name
        assert row["kind"].startswith(KINDS[kind]), name


def test_the_counts_the_text_gives():
    code = code_instruments()
    table = readme_table()
    by_processor = [r for r in table if "processor" in r["exported by"]]
    by_vad = [r for r in table if "VAD" in r["exported by"]]
    text = " ".join(metrics_section().split())
    assert f"a processor exports all {len(code)} and a VAD {len(by_vad)}" in text
    assert len(by_processor) == len(code)
    assert [md.spans(r["metric"])[0] for r in table if r not in by_vad] == ["experimental.audio.snr"]
    assert "An analyzer pair exports nothing" in text


class Collector(http.server.ThreadingHTTPServer):
    def __init__(self):
        self.bodies = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(handler):
                body = handler.rfile.read(int(handler.headers["Content-Length"]))
                self.bodies.append(body)
                handler.send_response(200)
                handler.send_header("Content-Length", "0")
                handler.end_headers()

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


@pytest.fixture
def collector(monkeypatch):
    c = Collector()
    monkeypatch.setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", f"http://127.0.0.1:{c.server_address[1]}/v1/metrics")
    monkeypatch.setenv("ZEL_TELEMETRY_INTERVAL", "60")  # no export but the last one during the test
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "OTEL_EXPORTER_OTLP_METRICS_HEADERS",
                 "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION",
                 "OTEL_EXPORTER_OTLP_COMPRESSION", "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE",
                 "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT",
                 "ZEL_SDK_OTEL_SNR_SPEECH_THRESHOLD"):
        monkeypatch.delenv(name, raising=False)
    yield c
    c.close()


def exported_names(body: bytes) -> set:
    proto = os.path.join(md.ROOT, "tests", "telemetry", "otlp_metrics.proto")
    decoded = subprocess.run(["protoc", f"--proto_path={os.path.dirname(proto)}",
                              "--decode=zel_test.otlp.ExportMetricsServiceRequest", os.path.basename(proto)],
                             input=body, capture_output=True, timeout=DEADLINE, check=True).stdout.decode()
    assert "scope_metrics" not in decoded or 'name: "zel_usage"' in decoded, decoded
    names = set(re.findall(r'^\s*name: "([^"]*)"', decoded, re.M)) - {"zel_usage"}  # the scope's
    if names:
        keys = re.findall(r'^\s*key: "([^"]*)"', decoded, re.M)
        assert keys.count("service.name") == 1
        for key in ("session.id", "sdk.version", "model.id"):
            assert keys.count(key) == len(names), f"every data point carries {key}"
    return names


@pytest.fixture(scope="module")
def model_paths(tmp_path_factory):
    from zelwriter import factories_enhancement as fe
    out = tmp_path_factory.mktemp("metrics")
    paths = {"dfn": str(out / "dfn.zelmodel"), "vad": str(out / "vad.zelmodel")}
    fe.model_for(fe.build("dfn_tiny"), id="dfn-tiny").write(paths["dfn"])
    fe.model_for(fe.build("dfn_vad_tiny"), id="vad-tiny").write(paths["vad"])
    return paths


SNR = "experimental.audio.snr"
CASES = [  # (what, model, input scale, bypass, calls, whether the SNR is exported)
    ("a processor on noise", "dfn", 0.3, False, 40, True),
    ("a processor fed silence", "dfn", 0.0, False, 40, False),
    ("a processor kept in bypass", "dfn", 0.3, True, 40, False),
    ("a VAD on noise", "vad", 0.3, False, 40, False),
    ("a processor before its first call", "dfn", 0.3, False, 0, None),
]


@pytest.mark.parametrize("what, model, scale, bypass, calls, snr", CASES, ids=[c[0] for c in CASES])
def test_what_each_object_exports(zel, collector, model_paths, what, model, scale, bypass, calls, snr):
    code = {c[0] for c in code_instruments()}
    m = zel.Model.from_file(model_paths[model])
    config = zel.ProcessorConfig.optimal(m)
    otel = zel.OtelConfig(enable=True)
    handle = (zel.Vad if model == "vad" else zel.Processor)(m, config, otel)
    if bypass:
        handle.get_context().set_parameter(zel.ProcessorParameter.Bypass, 1.0)
    audio = (scale * np.random.default_rng(2).standard_normal(config.block_size * max(calls, 1))).astype(np.float32)
    for block in audio.reshape(-1, config.block_size)[:calls]:
        handle.process(block)
    handle.terminate_session()  # the last export, waited for
    assert collector.bodies, "the last export arrived"
    names = exported_names(collector.bodies[-1])
    if snr is None:
        assert names == set(), "an export before the first call carries no metric"
    else:
        assert names == (code if snr else code - {SNR}), what
