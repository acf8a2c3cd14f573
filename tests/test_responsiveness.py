"""A dask worker stays responsive while tarvex computes a chunk: the engine
computes without the interpreter lock, so the worker's event loop answers
during a call, on any machine, the sanitizer builds included."""

import time

import dask.array as da
import distributed
import numpy as np
import pytest

import tarvex_dask
from tarvex_dask import _engine

f32 = np.float32


def round_trips_during_a_chunk(client, worker, lower):
    """The engine's calls for one hessian chunk on `worker` as (began, ended),
    and the round trips sent meanwhile as (sent, when the worker ran it, answered)."""

    def record_calls(dask_worker):
        real = dask_worker.tarvex_hessian = _engine.hessian
        calls = dask_worker.tarvex_calls = []

        def recording(*args):
            began = time.monotonic()
            real(*args)
            calls.append((began, time.monotonic()))

        _engine.hessian = recording

    def restore(dask_worker):
        _engine.hessian = dask_worker.tarvex_hessian
        return dask_worker.tarvex_calls

    h00, h10, h11, h20, h21, h22 = lower
    outputs = tarvex_dask.hessian(h00, None, None, h10, h11, None, h20, h21, h22)
    client.run(record_calls, workers=[worker])
    try:
        future = client.compute(outputs[0][:1, :1, :1], workers=[worker])
        trips = []
        while not future.done():
            sent = time.monotonic()
            ran = client.run(time.monotonic, workers=[worker])[worker]
            trips.append((sent, ran, time.monotonic()))
            time.sleep(0.02)
        future.result()
    finally:
        calls = client.run(restore, workers=[worker])[worker]
    return calls, trips


def seconds_per_voxel():
    """What a voxel of random matrices costs the engine's solver in this process."""
    rng = np.random.default_rng(2)
    entries = [rng.standard_normal(20000).astype(f32) for _ in range(6)]
    outputs = [np.empty(20000, f32) for _ in range(12)]
    began = time.perf_counter()
    _engine.hessian(entries, outputs, "automatic")
    return (time.perf_counter() - began) / 20000


@pytest.mark.serial
def test_a_worker_answers_while_it_computes_a_hessian_chunk(client):
    """The stall of a call that holds the interpreter lock: the worker's event
    loop could answer nothing until the call returned.

    One chunk, one call of about two seconds on the worker as it runs, so that
    instrumented builds take the same path; round trips sent meanwhile must be
    run by the worker while the call is still computing.
    """
    worker = sorted(client.scheduler_info()["workers"])[0]
    side = 200
    per_voxel = client.run(seconds_per_voxel, workers=[worker])[worker]
    rows = max(8, min(2000, int(2.0 / (per_voxel * side * side))))
    rng = da.random.default_rng(9)
    lower = client.persist(
        [rng.standard_normal((rows, side, side), dtype=f32, chunks=-1) for _ in range(6)], workers=[worker]
    )
    with client.as_current():
        distributed.wait(distributed.futures_of(lower))

    calls, trips = round_trips_during_a_chunk(client, worker, lower)
    assert len(calls) == 1  # one call per chunk
    began, ended = calls[0]
    during = [(sent, ran, back) for sent, ran, back in trips if began < ran < ended]
    lengths = sorted(back - sent for sent, _, back in during)
    print(
        f"{rows} rows of {side} x {side} in one call of {ended - began:.3f} s; {len(during)} of "
        f"{len(trips)} round trips run during it, in {lengths[0] if lengths else 0:.3f}-"
        f"{lengths[-1] if lengths else 0:.3f} s (median {lengths[len(lengths) // 2] if lengths else 0:.3f})"
    )
    assert len(during) >= 3, f"the worker ran {len(during)} round trips while the call computed"
