"""Processor.process per block against the C call it wraps, in one run.

Both sides run the same model at the same rate and block size on the same libzel.so (the one
zel_sdk loaded): the module through `Processor.process` (one input copy, the GIL released around
the C call, a new array over the processed buffer), the C function through ctypes. Blocks
alternate between the two, and the medians per block are compared. ctypes adds its own
call cost to the C side; it is measured on a call that does nothing and shown beside the ratio.

usage: PYTHONPATH=build/release/python:tools /usr/bin/python3 bench/python/process_bench.py
           [--model DFN-48k.zelmodel] [--rounds 30] [--blocks 20]
Without --model it writes DFN-48k (seeded weights) into a temporary directory.
"""

import argparse
import ctypes
import os
import re
import statistics
import sys
import tempfile
import time

import numpy as np


def loaded_libzel() -> str:
    with open("/proc/self/maps") as maps:
        for line in maps:
            path = line.split()[-1]
            if re.fullmatch(r"libzel\.so(\.[0-9]+)*", os.path.basename(path)):
                return path
    raise RuntimeError("libzel.so is not loaded")


def write_models(directory: str, dfn: str | None) -> dict:
    """DFN-48k (the given file, or one written with seeded weights) and a Passthrough model, whose
    processing costs next to nothing, so that its figures show the binding's own cost."""
    import zelwriter as z
    from zelwriter import factories_enhancement as en

    if dfn is None:
        dfn = os.path.join(directory, "DFN-48k.zelmodel")
        en.model_for(en.build("DFN-48k"), id="DFN-48k", sample_rate=48000).write(dfn)
    passthrough = os.path.join(directory, "passthrough.zelmodel")
    z.passthrough_enhancement_model(id="pt").write(passthrough)
    return {"DFN-48k": dfn, "Passthrough-48k": passthrough}


def c_processor(lib, path: str, rate: int, block: int):
    model = ctypes.c_void_p()
    assert lib.zel_model_create_from_file(ctypes.byref(model), path.encode()) == 0
    processor = ctypes.c_void_p()
    assert lib.zel_processor_create(ctypes.byref(processor), model, None) == 0
    lib.zel_model_destroy(model)
    assert lib.zel_processor_initialize(processor, rate, block, False) == 0
    return processor


def measure(name: str, path: str, rounds: int, blocks: int, rate: int = 48000, block: int = 480) -> None:
    import zel_sdk

    lib = ctypes.CDLL(loaded_libzel())
    lib.zel_processor_process.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t]
    lib.zel_processor_initialize.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_size_t, ctypes.c_bool]
    lib.zel_processor_create.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p, ctypes.c_void_p]
    lib.zel_model_create_from_file.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_char_p]
    lib.zel_processor_destroy.argtypes = [ctypes.c_void_p]

    model = zel_sdk.Model.from_file(path)
    module = zel_sdk.Processor(model, zel_sdk.ProcessorConfig(rate, block))
    c = c_processor(lib, path, rate, block)
    signal = (np.random.default_rng(1).standard_normal(block * blocks) * 0.1).astype(np.float32)
    c_buffer = np.empty(block, np.float32)
    c_pointer = c_buffer.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
    noop = lib.zel_get_compatible_model_version

    def module_block(i):
        start = time.perf_counter_ns()
        module.process(signal[i * block:(i + 1) * block])
        return time.perf_counter_ns() - start

    def c_block(i):
        start = time.perf_counter_ns()
        c_buffer[:] = signal[i * block:(i + 1) * block]
        lib.zel_processor_process(c, c_pointer, block)
        return time.perf_counter_ns() - start

    def noop_call(_):
        start = time.perf_counter_ns()
        noop()
        return time.perf_counter_ns() - start

    for i in range(blocks):  # warm up
        module_block(i)
        c_block(i)
    # Blocks alternate between the two sides, so that a change of load on a shared machine
    # touches both alike.
    module_ns, c_ns, noop_ns = [], [], []
    for r in range(rounds):
        for i in range(blocks):
            if (r + i) % 2:
                module_ns.append(module_block(i))
                c_ns.append(c_block(i))
            else:
                c_ns.append(c_block(i))
                module_ns.append(module_block(i))
            noop_ns.append(noop_call(i))
    lib.zel_processor_destroy(c)
    m, cc, n = statistics.median(module_ns), statistics.median(c_ns), statistics.median(noop_ns)
    print(f"{name:16s} block {block} at {rate} Hz: Processor.process {m / 1e3:9.2f} us, "
          f"C call {cc / 1e3:9.2f} us (ctypes call itself {n / 1e3:.2f} us), "
          f"ratio {m / cc:.3f}, difference {(m - cc) / 1e3:+.2f} us per block")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", help="the DFN-48k model file (default: written into a temporary directory)")
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--blocks", type=int, default=20)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        for name, path in write_models(directory, args.model).items():
            measure(name, path, args.rounds, args.blocks)
    return 0


if __name__ == "__main__":
    sys.exit(main())
