"""ProcessorAsync.process_async against Processor.process, in one run.

1. Per block: one awaited `process_async` against one `Processor.process` on the same model, rate
   and block size; blocks alternate between the two sides, and the medians are compared. The
   difference is the cost of the awaitable path: the future, the hand-off to a pool thread and the
   completion through the runtime and the event loop.
2. Throughput: 1, 2 and 8 ProcessorAsync objects, each fed a stream of blocks one await after the
   other, all at once on one event loop; blocks per second over all of them, next to as many
   Processors fed each on a thread of its own.

usage: PYTHONPATH=build/release/python:tools /usr/bin/python3 bench/python/async_bench.py
           [--model DFN-48k.zelmodel] [--rounds 20] [--blocks 20] [--stream 200]
Without --model it writes DFN-48k (seeded weights) into a temporary directory. The pool has
ZEL_NUM_THREADS threads (default: the online processors).
"""

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

from process_bench import write_models

RATE, BLOCK = 48000, 480


def per_block(zel_sdk, name, path, rounds, blocks):
    model = zel_sdk.Model.from_file(path)
    config = zel_sdk.ProcessorConfig(RATE, BLOCK)
    awaitable = zel_sdk.ProcessorAsync(model, config)
    sync = zel_sdk.Processor(model, config)
    signal = (np.random.default_rng(1).standard_normal(BLOCK * blocks) * 0.1).astype(np.float32)

    async def run():
        async def async_block(i):
            start = time.perf_counter_ns()
            await awaitable.process_async(signal[i * BLOCK:(i + 1) * BLOCK])
            return time.perf_counter_ns() - start

        def sync_block(i):
            start = time.perf_counter_ns()
            sync.process(signal[i * BLOCK:(i + 1) * BLOCK])
            return time.perf_counter_ns() - start

        for i in range(blocks):  # warm up
            await async_block(i)
            sync_block(i)
        async_ns, sync_ns = [], []
        for r in range(rounds):
            for i in range(blocks):
                if (r + i) % 2:
                    async_ns.append(await async_block(i))
                    sync_ns.append(sync_block(i))
                else:
                    sync_ns.append(sync_block(i))
                    async_ns.append(await async_block(i))
        return statistics.median(async_ns), statistics.median(sync_ns)

    a, s = asyncio.run(run())
    print(f"{name:16s} block {BLOCK} at {RATE} Hz: process_async {a / 1e3:9.2f} us, Processor.process "
          f"{s / 1e3:9.2f} us, ratio {a / s:.3f}, difference {(a - s) / 1e3:+.2f} us per block")


def throughput(zel_sdk, name, path, stream):
    model = zel_sdk.Model.from_file(path)
    config = zel_sdk.ProcessorConfig(RATE, BLOCK)
    block = (np.random.default_rng(2).standard_normal(BLOCK) * 0.1).astype(np.float32)

    def feed_sync(processor):
        for _ in range(stream):
            processor.process(block)

    async def feed(obj):
        for _ in range(stream):
            await obj.process_async(block)

    for count in (1, 2, 8):
        # The same number of Processors, each on a thread of its own (process() releases the GIL).
        processors = [zel_sdk.Processor(model, config) for _ in range(count)]
        threads = [threading.Thread(target=feed_sync, args=(p,)) for p in processors]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sync_rate = count * stream / (time.perf_counter() - start)

        objects = [zel_sdk.ProcessorAsync(model, config) for _ in range(count)]

        async def run():
            await asyncio.gather(*(feed(o) for o in objects[:1]))  # warm up
            start = time.perf_counter()
            await asyncio.gather(*(feed(o) for o in objects))
            return time.perf_counter() - start

        elapsed = asyncio.run(run())
        print(f"{name:16s} {count} object{'s' if count > 1 else ' '}: ProcessorAsync {count * stream / elapsed:8.0f} "
              f"blocks/s, Processors on {count} thread{'s' if count > 1 else ' '} {sync_rate:8.0f} blocks/s")
    print(f"{name:16s} (pool threads: {os.environ.get('ZEL_NUM_THREADS', os.sysconf('SC_NPROCESSORS_ONLN'))})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--model", help="the DFN-48k model file (default: written into a temporary directory)")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--blocks", type=int, default=20)
    parser.add_argument("--stream", type=int, default=200, help="blocks per object in the throughput run")
    args = parser.parse_args()
    import zel_sdk

    with tempfile.TemporaryDirectory() as directory:
        models = write_models(directory, args.model)
        for name, path in models.items():
            per_block(zel_sdk, name, path, args.rounds, args.blocks)
        for name, path in models.items():
            throughput(zel_sdk, name, path, args.stream)
    return 0


if __name__ == "__main__":
    sys.exit(main())
