"""README, "Export limits": the bounds its table states against the constants the exporter uses
(core/telemetry/otlp_http_exporter.h)."""

import re

import docs_markdown as md


def code_constant(name: str) -> int:
    text = md.read("core/telemetry/otlp_http_exporter.h")
    m = re.search(r"inline constexpr [\w:]+ " + name + r" = (\d+);", text)
    assert m, f"no constant {name}"
    return int(m.group(1))


def test_the_table_states_the_exporters_bounds():
    section = md.section(md.read("README.md"), "### Export limits")
    tables = [t for t in md.tables(section) if t[0][0] == "limit"]
    assert len(tables) == 1, "one table of limits"
    rows = {row[0]: row[1] for row in tables[0][1:]}
    assert int(rows["exports in flight, all endpoints together"]) == code_constant("kMaxExportsInFlight")
    assert int(rows["exports in flight to one endpoint (one URL)"]) == code_constant(
        "kMaxExportsInFlightPerEndpoint")
    assert int(rows["idle connections kept for reuse"]) == code_constant("kMaxIdleConnections")
    # The prose repeats the bound one silent collector can hold.
    per_endpoint = code_constant("kMaxExportsInFlightPerEndpoint")
    assert f"the process holds at most {per_endpoint} connections to it" in " ".join(section.split())
