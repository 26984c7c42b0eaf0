"""A daemon thread inside a call that released the interpreter lock when the interpreter exits:
the usual audio thread of an application, looping process() while the main thread ends. The
thread must not take the process down with it: each child interpreter exits with status 0.
These are all the calls that release the lock on the caller's thread (the awaitable classes keep
it there)."""

import json
from concurrent.futures import ThreadPoolExecutor

import pytest

import support

RUNS = 5

CHILD = r"""
import json, sys, threading, time
from functools import partial
import numpy as np
import zel_sdk as zel

m = json.loads(sys.argv[1])


def processor():
    return zel.Processor(zel.Model.from_file(m["dfn"]), zel.ProcessorConfig(48000, 480))


def vad():
    return zel.Vad(zel.Model.from_file(m["vad"]), zel.ProcessorConfig(48000, 16))


def pair():
    collector, analyzer = zel.analyzer_pair(zel.Model.from_file(m["analysis"]))
    collector.initialize(zel.ProcessorConfig(16000, 15))
    return collector, analyzer


def collected():
    collector, analyzer = pair()
    for _ in range(40):
        collector.buffer(np.ones(15, np.float32))
    return analyzer


CALLS = {
    "Processor.process": lambda: partial(processor().process, np.zeros(480, np.float32)),
    "Processor.terminate_session": lambda: processor().terminate_session,
    "Vad.process": lambda: partial(vad().process, np.zeros(16, np.float32)),
    "Vad.terminate_session": lambda: vad().terminate_session,
    "Collector.buffer": lambda: partial(pair()[0].buffer, np.zeros(15, np.float32)),
    "Analyzer.analyze_buffered": lambda: collected().analyze_buffered,
    "Analyzer.terminate_session": lambda: pair()[1].terminate_session,
    "FileAnalyzer.analyze": lambda: partial(zel.FileAnalyzer(zel.Model.from_file(m["analysis"])).analyze,
                                            np.zeros(16000, np.float32), 16000),
}
call = CALLS[sys.argv[2]]()
running = threading.Event()


def loop():
    for n in range(sys.maxsize):
        call()
        if n == 2:
            running.set()


threading.Thread(target=loop, daemon=True).start()
if not running.wait(60):
    sys.exit("the daemon thread did not get going")
time.sleep(0.05)
"""

CALLS = ["Processor.process", "Processor.terminate_session", "Vad.process", "Vad.terminate_session",
         "Collector.buffer", "Analyzer.analyze_buffered", "Analyzer.terminate_session", "FileAnalyzer.analyze"]


@pytest.mark.parametrize("call", CALLS)
def test_exit_with_a_daemon_thread_inside_the_call(models, call):
    paths = json.dumps(vars(models))
    with ThreadPoolExecutor(max_workers=RUNS) as pool:
        results = list(pool.map(lambda _: support.run_child(CHILD, paths, call, timeout=120), range(RUNS)))
    for result in results:
        assert result.returncode == 0 and "terminate called" not in result.stderr, \
            f"child failed ({result.returncode}):\n{result.stderr}"
