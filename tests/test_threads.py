"""Calls from several threads: the first calls of a fresh interpreter, made at
once while NumPy is still being imported, all finish; and concurrent calls
give the same bits and the same refusals as the same calls made one by one."""

import json
import os
import random
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import tarvex
from reference import moving

f32 = np.float32

# Imports only tarvex and threading before the threads start. Even threads pass
# nested lists with an array.array output, so the module's own first call
# imports NumPy; odd threads import NumPy themselves, at the same moment. Every
# fourth thread's first call is a refused one.
FIRST_CALLS = textwrap.dedent("""
    import array, json, sys, threading
    import tarvex
    assert "numpy" not in sys.modules
    sys.setswitchinterval(1e-6)  # hand the interpreter lock over as often as it can be

    THREADS = 8
    barrier = threading.Barrier(THREADS)
    results, errors = [None] * THREADS, []

    def volume(i):
        return [[[float((i + 1) * (x + 2 * y) - z * z) for z in range(6)] for y in range(5)]
                for x in range(4)]

    def work(i):
        try:
            barrier.wait()
            if i % 4 == 3:
                try:
                    tarvex.average(volume(i), [0.0] * 120, [[[1.0]]])
                except TypeError:
                    pass
                else:
                    raise AssertionError("a list output was accepted")
            if i % 2 == 0:
                out = array.array("f", [-7.25] * 120)
                function = tarvex.average if i % 4 == 0 else tarvex.variance
                function(volume(i), out, [[[1.0, 2.0, 1.0]]] * 3)
                results[i] = list(out)
            else:
                import numpy as np
                entries = [np.asarray(volume(i + r), np.float32) for r in range(9)]
                outputs = [np.full((4, 5, 6), -7.25, np.float32) for _ in range(12)]
                tarvex.hessian(*entries, *outputs)
                results[i] = np.array(outputs).ravel().tolist()
        except BaseException as error:
            errors.append(f"thread {i}: {error!r}")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"errors": errors, "results": results}))
""")


def first_call_results():
    """What each thread of FIRST_CALLS computes, computed here one call at a time."""

    def volume(i):
        x, y, z = np.meshgrid(range(4), range(5), range(6), indexing="ij")
        return ((i + 1) * (x + 2 * y) - z * z).astype(f32)

    kernel = np.array([[[1.0, 2.0, 1.0]]] * 3, f32)
    results = []
    for i in range(8):
        if i % 2 == 0:
            kind = "average" if i % 4 == 0 else "variance"
            results.append(moving(kind, volume(i), kernel, np.full((4, 5, 6), -7.25, f32)))
        else:
            outputs = [np.full((4, 5, 6), -7.25, f32) for _ in range(12)]
            tarvex.hessian(*[volume(i + r) for r in range(9)], *outputs)
            results.append(np.array(outputs))
    return [r.ravel().tolist() for r in results]


@pytest.mark.parametrize("interpreter", range(16))
def test_first_calls_from_eight_threads_in_a_fresh_interpreter(interpreter):
    try:
        child = subprocess.run(
            [sys.executable, "-c", FIRST_CALLS],
            capture_output=True,
            text=True,
            timeout=120,
            env=dict(os.environ),
        )
    except subprocess.TimeoutExpired as hung:
        pytest.fail(f"the threads did not finish: {hung.stderr!r}")
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    assert report["errors"] == []
    # floats travel as their shortest repr, which round-trips the float32 values
    assert report["results"] == first_call_results()


def moving_task(kind, shape, kshape, dtype, seed):
    rng = np.random.default_rng(seed)
    volume = rng.standard_normal(shape).astype(dtype)  # float64 is converted on each call
    kernel = rng.uniform(-1, 2, kshape).astype(f32)
    function = getattr(tarvex, kind)

    def run():
        out = np.full(shape, -7.25, f32)
        function(volume, out, kernel)
        return out

    return run


def hessian_task(shape, seed):
    rng = np.random.default_rng(seed)
    m = rng.standard_normal((3, 3) + shape).astype(f32)
    entries = [np.ascontiguousarray(m[max(r, c), min(r, c)]) for r in range(3) for c in range(3)]

    def run():
        outputs = [np.full(shape, -7.25, f32) for _ in range(12)]
        tarvex.hessian(*entries, *outputs)
        return np.array(outputs)

    return run


def refused_task(function, volume, new_output, kernel):
    def run():
        out = new_output()
        before = np.array(out, copy=True)
        try:
            function(volume, out, kernel)
        except (TypeError, ValueError) as error:
            return "refused", f"{type(error).__name__}: {error}", np.array_equal(out, before)
        return ("accepted",)

    return run


TASKS = [
    moving_task("average", (40, 40, 37), (3, 3, 3), f32, 1),
    moving_task("variance", (40, 40, 37), (3, 3, 3), f32, 2),
    moving_task("average", (64, 64, 64), (5, 1, 3), np.float64, 3),  # conversions are long
    moving_task("variance", (3, 4, 300), (3, 3, 3), np.float64, 4),
    moving_task("average", (1, 1, 5), (1, 1, 3), f32, 5),
    hessian_task((8, 9, 10), 6),
    hessian_task((1, 1, 3), 7),
    refused_task(tarvex.average, np.ones((5, 5, 5)), lambda: np.zeros((5, 5, 5), f32), np.ones((3, 2, 3))),
    refused_task(tarvex.variance, np.ones((5, 5, 5)), lambda: np.zeros((5, 5, 5)), np.ones((3, 3, 3))),
    refused_task(tarvex.average, "abc", lambda: np.zeros((5, 5, 5), f32), np.ones((3, 3, 3))),
]


def fingerprint(result):
    return result if isinstance(result, tuple) else ("result", result.shape, result.tobytes())


def test_concurrent_calls_give_the_serial_bits():
    serial = [fingerprint(task()) for task in TASKS]
    order = [i for i in range(len(TASKS)) for _ in range(12)]
    random.Random(8).shuffle(order)
    failures, lock = [], threading.Lock()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:

        def worker(share):
            for i in share:
                got = fingerprint(TASKS[i]())
                if got != serial[i]:
                    with lock:
                        failures.append(i)

        threads = [threading.Thread(target=worker, args=(order[w::6],)) for w in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=300)
        assert not any(t.is_alive() for t in threads), "a thread did not finish"
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
    refusals = [r for r in serial if r[0] == "refused"]
    assert len(refusals) == 3 and all(unchanged for _, _, unchanged in refusals)
