"""Mutated model files for the whole-pipeline mutation test.

    /usr/bin/python3 gen_mutants.py --out DIR [--seed S] [--count N] [--tool ARENA_PEAKS]

Starts from small valid models of every network kind (with exact memory requirements when the
arena-peak tool is given) and writes, besides them, N mutants: each is one base model with one
to three of its fields changed (sizes, counts, shapes, activations, memory sizes, rates, fft
sizes, lookahead, metadata values), written by the model writer with valid framing and
checksums. Weight values are never changed: every tensor keeps finite values, so a non-finite
output always points at the library.

Writes DIR/<name>.zelmodel and DIR/manifest.json: {"seed", "files": [{"file", "base",
"mutations": ["path: old -> new", ...]}]}, the unmutated bases first."""

from __future__ import annotations

import argparse
import copy
import dataclasses
import json
import math
import multiprocessing
import os
import struct
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
for p in (os.path.join(HERE, "..", "..", "tools"), os.path.join(HERE, "..")):
    p = os.path.abspath(p)
    if p not in sys.path:
        sys.path.insert(0, p)

import zelwriter as z  # noqa: E402
from zelwriter import encoding as enc  # noqa: E402
from zelwriter import factories_analysis as fa  # noqa: E402
from zelwriter import factories_enhancement as en  # noqa: E402


def _mixer(**fields) -> z.DynamicOaConfig:
    values = dict(smoothing_time=z.Duration(0, 20_000_000), mixer_time_b=z.Duration(0, 30_000_000),
                  mixer_time_c=z.Duration(0, 100_000_000), vad_threshold_low_clip=0.2,
                  vad_threshold_max=0.6, max_dry_wet=0.9, mixer_value_d=0.5,
                  mixer_time_d=z.Duration(0, 40_000_000))
    values.update(fields)
    return z.DynamicOaConfig(**values)


VAD_CONFIG = z.VadConfig(sensitivity=4.0, minimum_speech_duration=z.Duration(0, 20_000_000),
                         speech_hold_duration=z.Duration(0, 200_000_000))


def bases() -> dict[str, z.Model]:
    """The valid starting points: every network kind, with and without the optional records."""
    records = dict(default_enhancement_level=0.8, enhancement_level_factor=0.9,
                   vad_config=VAD_CONFIG, mixer_config=_mixer())
    return {
        "passthrough_records": z.passthrough_enhancement_model(
            id="pt-records", lookahead=1,
            stft=z.StftConfig(sample_rate=16000, fft_size=64, window_size=60, hop_size=32), **records),
        "passthrough_default": z.passthrough_default_enhancement_model(id="pt-default"),
        "dfn_speech_head": en.model_for(en.build("dfn_tiny_separable_vad"), id="dfn-head",
                                        sample_rate=16000, **records),
        "dfn_film": en.model_for(en.build("dfn_tiny_grouped_film"), id="dfn-film", sample_rate=16000),
        "dfn_tse": en.model_for(en.build("dfn_tiny"), id="dfn-tse", sample_rate=16000, tse=True),
        "fast_enhancer": en.model_for(en.build("fe_tiny"), id="fe", sample_rate=16000,
                                      vad_config=VAD_CONFIG),
        "fast_enhancer_deep": en.model_for(en.build("fe_tiny_deep"), id="fe-deep", sample_rate=16000),
        "dfn_vad": en.model_for(en.build("dfn_vad_tiny"), id="vad", sample_rate=16000,
                                vad_config=VAD_CONFIG),
        "dfn_vad_blocks": en.model_for(en.build("dfn_vad_tiny_blocks6"), id="vad-blocks",
                                       sample_rate=16000),
        "sondrel_crnn": fa.sondrel_crnn_model(id="crnn", max_frames=12, min_frames=2),
        "observability_unet": fa.observability_unet_model(id="unet", max_frames=12),
        "titanet": fa.titanet_model(id="titanet", frames=8),
    }


# --- mutation sites ---------------------------------------------------------------------------


@dataclasses.dataclass
class Site:
    path: str
    kind: str  # int, u32, f32, bool, duration, enum, tensor, optional, memory
    get: object
    set: object
    field_type: object = None


def _attr(obj, name):
    return (lambda: getattr(obj, name)), (lambda v: setattr(obj, name, v))


def _item(seq, i):
    return (lambda: seq[i]), (lambda v: seq.__setitem__(i, v))


def _count_value(owner, field_type) -> int:
    slots = list(getattr(owner, field_type.slots_field))
    return max((i + 1 for i, s in enumerate(slots) if s is not None), default=0)


def _sites_of_value(ft, value, path, get, set_, owner, out):
    if isinstance(ft, enc.Count):
        current = value if value is not None else _count_value(owner, ft)
        out.append(Site(path, "int", lambda: current if get() is None else get(), set_))
    elif isinstance(ft, enc.VariantIndex):
        return
    elif isinstance(ft, enc._IntType):
        out.append(Site(path, "u32" if ft.bits == 32 else "int", get, set_))
    elif ft is enc.F32:
        out.append(Site(path, "f32", get, set_))
    elif ft is enc.BOOL:
        out.append(Site(path, "bool", get, set_))
    elif ft is enc.DURATION:
        out.append(Site(path, "duration", get, set_))
    elif ft is enc.TENSOR:
        if isinstance(value, np.ndarray):
            out.append(Site(path, "tensor", get, set_))
    elif isinstance(ft, enc.Enum):
        out.append(Site(path, "enum", get, set_, ft))
    elif isinstance(ft, enc.Opt):
        if value is not None:
            out.append(Site(path, "optional", get, set_))
            _sites_of_value(ft.inner, value, path, get, set_, owner, out)
    elif isinstance(ft, enc.Arr):
        if value is None:
            return
        items = value if isinstance(value, list) else list(value)
        if not isinstance(value, list):
            set_(items)
        for i, item in enumerate(items):
            g, s = _item(items, i)
            _sites_of_value(ft.inner, item, f"{path}.{i}", g, s, owner, out)
    elif isinstance(ft, enc.Rec):
        if isinstance(value, enc.Record):
            _sites_of_record(value, path, out)


def _sites_of_record(rec, path, out):
    for f in dataclasses.fields(rec):
        g, s = _attr(rec, f.name)
        _sites_of_value(f.type, getattr(rec, f.name), f"{path}.{f.name}" if path else f.name, g, s,
                        rec, out)


def sites(model: z.Model) -> list[Site]:
    out: list[Site] = []
    for name in ("state_bytes", "stack_bytes", "heap_bytes"):
        g, s = _attr(model.memory, name)
        out.append(Site(f"memory.{name}", "memory", g, s))
    _sites_of_record(model.network, "network", out)
    _sites_of_record(model.metadata, "metadata", out)
    return out


# --- mutations --------------------------------------------------------------------------------

HUGE = [2**16 + 1, 2**20, 2**30, 2**31, 2**32 + 1, 2**40, 2**48, 2**62, 2**63, 2**64 - 1]


def _int_value(rng, v: int, bits: int) -> int:
    choices = [0, 1, 2, 3, v + 1, max(v - 1, 0), 2 * v, v // 2, 3 * v + 1, int(rng.integers(0, 64))]
    choices += HUGE
    value = choices[int(rng.integers(len(choices)))]
    return value % (1 << bits)


def _memory_value(rng, v: int) -> int:
    choices = [0, 1, max(v - 1, 0), max(v - 4, 0), max(v - 64, 0), v // 2, 2**40, 2**48, 2**63]
    return choices[int(rng.integers(len(choices)))]


def _f32_value(rng, v: float) -> float:
    choices = [math.nan, math.inf, -math.inf, 0.0, -0.0, -1.0, -0.5, 0.5, 1.0, 2.0, 1e-30, 1e30,
               -1e30, 3.4e38, v * 2.0, -v, v * 1e6]
    return choices[int(rng.integers(len(choices)))]


def _duration_value(rng, v) -> z.Duration:
    choices = [z.Duration(0, 0), z.Duration(0, 1), z.Duration(0, 500_000_000), z.Duration(3, 0),
               z.Duration(100, 0), z.Duration(10**6, 0), z.Duration(2**40, 0), z.Duration(2**63, 0),
               z.Duration(2**64 - 1, 999_999_999)]
    return choices[int(rng.integers(len(choices)))]


def _tensor_value(rng, a: np.ndarray) -> np.ndarray:
    """Another shape for the same finite values: reshaped, transposed, cut, grown or empty."""
    flat = a.reshape(-1)
    n = flat.size
    kind = int(rng.integers(7))
    if kind == 0 and a.ndim > 1:
        return np.ascontiguousarray(flat)
    if kind == 1 and a.ndim > 1:
        return np.ascontiguousarray(np.swapaxes(a, 0, a.ndim - 1))
    if kind == 2 and a.ndim < 4:
        return a.reshape((1,) + a.shape)
    if kind == 3 and n > 1:
        return flat[: n - 1].copy()
    if kind == 4:
        return np.concatenate([flat, flat[:1] if n else np.ones(1, np.float32)])
    if kind == 5 and a.ndim >= 2:
        shape = list(a.shape)
        shape[0] += 1
        return np.resize(flat, shape).astype(np.float32)
    if kind == 6:
        return np.zeros(0, np.float32)
    return np.resize(flat, (max(n * 2, 1),)).astype(np.float32)


def mutate(site: Site, rng) -> str:
    old = site.get()
    if site.kind == "memory":
        new = _memory_value(rng, int(old))
    elif site.kind in ("int", "u32"):
        new = _int_value(rng, int(old.value if isinstance(old, z.Varint) else old),
                         32 if site.kind == "u32" else 64)
    elif site.kind == "f32":
        new = _f32_value(rng, float(old))
    elif site.kind == "bool":
        new = not bool(old)
    elif site.kind == "duration":
        new = _duration_value(rng, old)
    elif site.kind == "enum":
        count = len(site.field_type.enum_cls)
        new = int(rng.integers(count)) if rng.random() < 0.9 else int(rng.integers(count, 256))
    elif site.kind == "tensor":
        new = _tensor_value(rng, np.asarray(old))
    elif site.kind == "optional":
        new = None
    else:  # pragma: no cover
        raise ValueError(site.kind)
    site.set(new)

    def show(v):
        if isinstance(v, np.ndarray):
            return f"tensor{list(v.shape)}"
        if isinstance(v, enc.Record):
            return type(v).__name__
        return repr(v)
    return f"{site.path}: {show(old)} -> {show(new)}"


# Where mutations go: the pipeline-facing records more often than the weights' shapes.
WEIGHTS = {"memory": 3.0, "metadata": 3.0, "network_size": 1.5, "network_other": 1.0, "tensor": 0.5}


def _class_of(site: Site) -> str:
    if site.kind == "memory":
        return "memory"
    if site.path.startswith("metadata"):
        return "metadata"
    if site.kind == "tensor":
        return "tensor"
    return "network_size" if site.kind in ("int", "u32") else "network_other"


def make_mutant(base: z.Model, rng) -> tuple[bytes, list[str]]:
    for _ in range(50):
        model = copy.deepcopy(base)
        count = 1 + int(rng.choice(3, p=[0.7, 0.2, 0.1]))
        done: list[str] = []
        try:
            for _ in range(count):
                # Sites are read again: a removed optional or a reshaped record changes them.
                current = sites(model)
                w = np.array([WEIGHTS[_class_of(s)] for s in current])
                site = current[int(rng.choice(len(current), p=w / w.sum()))]
                done.append(mutate(site, rng))
            with np.errstate(over="ignore"):  # a huge value written as f32 is infinity on purpose
                return model.to_bytes(), done
        except (ValueError, TypeError, OverflowError, struct.error):
            continue
    raise RuntimeError("no encodable mutant in 50 tries")


def exact_memory(model: z.Model, tool: str, out: str) -> z.Model:
    """`model` with the arena peaks the tool measures; as it is when the tool refuses it (the
    small TitaNet has no runner: its mutants exercise the refusals)."""
    path = os.path.join(out, "peaks.zelmodel")
    model.write(path)
    proc = subprocess.run([tool, path, "--generous", str(16 << 20)], capture_output=True, text=True,
                          check=False)
    os.remove(path)
    if proc.returncode != 0:
        return model
    peaks = json.loads(proc.stdout)
    return dataclasses.replace(model, memory=z.MemoryRequirements(**{k: int(v) for k, v in peaks.items()}))


# What the workers share, set before they are forked.
_SHARED: dict = {}


def write_mutant(i: int) -> dict:
    seed, out, names, models = (_SHARED[k] for k in ("seed", "out", "names", "models"))
    rng = np.random.default_rng([seed, i])
    base = names[int(rng.integers(len(names)))]
    data, done = make_mutant(models[base], rng)
    file = f"mutant_{seed}_{i:06d}.zelmodel"
    with open(os.path.join(out, file), "wb") as fh:
        fh.write(data)
    return {"file": file, "base": base, "mutations": done}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=20)
    ap.add_argument("--count", type=int, default=4000)
    ap.add_argument("--tool", default=None, help="arena_peaks executable (exact memory sizes)")
    args = ap.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    for old in os.listdir(args.out):
        if old.endswith(".zelmodel"):
            os.remove(os.path.join(args.out, old))

    models = bases()
    if args.tool:
        models = {name: exact_memory(m, args.tool, args.out) for name, m in models.items()}
    files = []
    for name, model in models.items():
        file = f"base_{name}.zelmodel"
        model.write(os.path.join(args.out, file))
        files.append({"file": file, "base": name, "mutations": []})

    # Mutant i depends on the seed and i alone, so the mutants can be written in parallel.
    _SHARED.update(seed=args.seed, out=args.out, names=sorted(models), models=models)
    workers = max(1, min(os.cpu_count() or 1, 4))
    if workers > 1 and args.count > 100:
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            files += pool.map(write_mutant, range(args.count), chunksize=64)
    else:
        files += [write_mutant(i) for i in range(args.count)]

    with open(os.path.join(args.out, "manifest.json"), "w") as fh:
        json.dump({"seed": args.seed, "files": files}, fh, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
