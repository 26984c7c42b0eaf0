"""Exact memory requirements: the sizes the engine's arenas really reach, measured by the C++
tool `arena_peaks` (tools/arena_peaks), instead of the factories' upper bounds.

    from zelwriter import arena_peaks
    model = arena_peaks.with_exact_memory(model)            # tool from $ZEL_ARENA_PEAKS or the build
    model = arena_peaks.with_exact_memory(model, tool="build/tools/arena_peaks/arena_peaks")
    model.write("exact.zelmodel")

Two passes: the model is written once as it is (its stored sizes do not matter, the tool runs the
runner with generous arenas), the tool reports the state, stack and heap peaks of a fixed
exercise (a few hops with a reset; analyses and enrollments of one, half and all of the model's
frames) after confirming them with arenas of exactly that size, and the model is returned with
those sizes. The tool must be built (`cmake --build build --target arena_peaks`)."""

from __future__ import annotations

import dataclasses
import json
import os
import subprocess
import tempfile

from .container import Model
from .metadata import MemoryRequirements

ENV = "ZEL_ARENA_PEAKS"
_REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class ArenaPeaksError(RuntimeError):
    """The tool is missing, refused the model or stopped while running it. `stopped` is true
    when the process stopped (a signal: the network or the exact-size check failed) rather
    than refusing the model (no runner for it)."""

    def __init__(self, message: str, stopped: bool = False) -> None:
        super().__init__(message)
        self.stopped = stopped


def find_tool(tool: str | None = None) -> str:
    """`tool`, else $ZEL_ARENA_PEAKS, else tools/arena_peaks/arena_peaks under $ZEL_BUILD_DIR or
    the repository's build/."""
    builds = [os.environ.get("ZEL_BUILD_DIR"), os.path.join(_REPO, "build")]
    for candidate in (tool, os.environ.get(ENV),
                      *(os.path.join(b, "tools", "arena_peaks", "arena_peaks") for b in builds if b)):
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    raise ArenaPeaksError(f"arena_peaks tool not found (pass tool= or set {ENV})")


def measure_file(path: str, tool: str | None = None, *, hops: int | None = None) -> MemoryRequirements:
    """The measured peaks of the model file at `path`."""
    cmd = [find_tool(tool), path]
    if hops is not None:
        cmd += ["--hops", str(hops)]
    proc = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        raise ArenaPeaksError(f"arena_peaks failed on {path} (status {proc.returncode}): "
                              f"{proc.stderr.strip()}", stopped=proc.returncode < 0)
    peaks = json.loads(proc.stdout)
    return MemoryRequirements(state_bytes=int(peaks["state_bytes"]),
                              stack_bytes=int(peaks["stack_bytes"]),
                              heap_bytes=int(peaks["heap_bytes"]))


def measure(model: Model, tool: str | None = None, *, hops: int | None = None) -> MemoryRequirements:
    """The measured peaks of `model` (written to a temporary file for the tool)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.zelmodel")
        model.write(path)
        return measure_file(path, tool, hops=hops)


def with_exact_memory(model: Model, tool: str | None = None, *, hops: int | None = None) -> Model:
    """`model` with its memory requirements replaced by the measured peaks."""
    return dataclasses.replace(model, memory=measure(model, tool, hops=hops))
