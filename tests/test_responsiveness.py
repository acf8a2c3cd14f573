"""A dask worker stays responsive while tarvex computes a chunk: the calls are
sized by the time they take, on any machine, the sanitizer builds included."""

import time
import types

import dask.array as da
import distributed
import numpy as np
import pytest

import tarvex
import tarvex_dask
from tarvex_dask import slabs

f32 = np.float32


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(
        n_workers=1,
        processes=True,
        threads_per_worker=1,
        host="127.0.0.1",
        dashboard_address=None,
    ) as cluster:
        with distributed.Client(cluster, set_as_default=False) as client:
            yield client


def round_trips_during_a_chunk(client, worker, lower):
    """The calls of one hessian chunk on `worker` as (start, shape, seconds),
    and the round trips sent meanwhile as (sent, when the worker ran it, answered)."""

    def record_calls(dask_worker):
        real = dask_worker.tarvex_hessian = tarvex.hessian
        calls = dask_worker.tarvex_calls = []

        def recording(*args):
            began = time.monotonic()
            real(*args)
            calls.append((began, args[0].shape, time.monotonic() - began))

        tarvex.hessian = recording

    def restore(dask_worker):
        tarvex.hessian = dask_worker.tarvex_hessian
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
            time.sleep(0.05)
        future.result()
    finally:
        calls = client.run(restore, workers=[worker])[worker]
    return calls, trips


def seconds_per_hessian_row(side):
    """What one row of side x side voxels costs tarvex.hessian in this process."""
    entries = [np.ones((4, side, side), f32) for _ in range(9)]
    outputs = [np.empty((4, side, side), f32) for _ in range(12)]
    began = time.perf_counter()
    tarvex.hessian(*entries, *outputs)
    return (time.perf_counter() - began) / 4


@pytest.mark.serial
def test_a_worker_answers_between_the_calls_of_a_hessian_chunk(client):
    """The issue's stall: a worker's event loop waits for a call that holds the interpreter lock.

    The chunk is as thick as about ten calls' worth on the worker as it runs
    (up to 200 rows of 200 x 200), so that instrumented builds take the same
    path. The calls should take about a quarter of a second each, however
    fast the machine, and a round trip sent while the chunk computes should
    be answered as soon as the call in progress ends, before the next one
    begins. How the operating system schedules the two threads on a loaded
    machine can delay one round trip past a call start now and then, so the
    chunk gets three tries; with one long call, or calls back to back, every
    try fails.
    """
    worker = sorted(client.scheduler_info()["workers"])[0]
    side = 200
    per_row = client.run(seconds_per_hessian_row, side, workers=[worker])[worker]
    rows = max(8, min(side, int(10 * slabs.CALL_SECONDS / per_row)))
    rng = da.random.default_rng(9)
    lower = client.persist(
        [rng.standard_normal((rows, side, side), dtype=f32, chunks=-1) for _ in range(6)], workers=[worker]
    )
    with client.as_current():
        distributed.wait(distributed.futures_of(lower))

    failures = []
    for _ in range(3):
        calls, trips = round_trips_during_a_chunk(client, worker, lower)
        shapes = [shape for _, shape, _ in calls]
        assert sum(s[0] for s in shapes) == rows and all(s[1:] == (side, side) for s in shapes)
        assert len(shapes) > 1
        seconds = sorted(took for _, _, took in calls)
        starts = [start for start, _, _ in calls]
        # The round trips that the worker ran while the chunk still had calls
        # to make, and for each, how many calls began while it waited.
        answered = [(sent, ran, back) for sent, ran, back in trips if starts[0] < ran < starts[-1]]
        waits = [sum(sent < start < ran for start in starts) for sent, ran, _ in answered]
        lengths = [back - sent for sent, _, back in answered]
        typical = seconds[len(seconds) // 2]
        print(
            f"{rows} rows in {len(calls)} calls of {seconds[0]:.3f}-{seconds[-1]:.3f} s "
            f"(median {typical:.3f}); {len(answered)} round trips answered while they ran, in "
            f"{min(lengths, default=0):.3f}-{max(lengths, default=0):.3f} s; "
            f"calls begun while waiting: {waits}"
        )
        sized = slabs.CALL_SECONDS / 3 <= typical <= 2 * slabs.CALL_SECONDS
        if sized and len(answered) >= 3 and sorted(waits)[len(waits) // 2] == 0:
            return
        failures.append(
            f"calls of {typical:.3f} s (median); {len(answered)} round trips answered while "
            f"the chunk computed; calls begun meanwhile: {waits}"
        )
    pytest.fail("the worker did not answer between the calls: " + " | ".join(failures))


def test_slabs_follow_the_time_their_calls_take(monkeypatch):
    """Calls that cost a set time per row, on a machine that turns four times
    slower midway: each slab after a timed one takes about the budget."""
    monkeypatch.setattr(slabs, "_timed", {})
    monkeypatch.setattr(slabs, "CALL_SECONDS", 0.1)
    monkeypatch.setattr(slabs, "PAUSE_SECONDS", 0.0)
    # A clock that only the calls advance: a loaded machine's late wake-ups
    # would otherwise be taken as the calls' cost.
    clock = [0.0]
    monkeypatch.setattr(slabs, "time", types.SimpleNamespace(perf_counter=lambda: clock[0], sleep=time.sleep))
    units_per_row = 1000
    row_seconds = 0.002  # six times the first guess, as an instrumented build might be
    runs, seconds = [], []
    for start, stop in slabs.slabs(400, units_per_row, "hessian"):
        if start >= 200:
            row_seconds = 0.008
        runs.append((start, stop))
        seconds.append((stop - start) * row_seconds)
        clock[0] += seconds[-1]
    assert [start for start, _ in runs[1:]] == [stop for _, stop in runs[:-1]]
    assert runs[0][0] == 0 and runs[-1][1] == 400
    # The first slab by the guess, a quarter of the budget that the guess gives
    first = int(slabs.FIRST_PART * slabs.CALL_SECONDS / (slabs.FIRST_GUESS["hessian"] * units_per_row))
    assert runs[0] == (0, first)
    # and then each slab by the one before it: one overrun when the machine
    # slows down, none before or after.
    slowed = next(i for i, (start, _) in enumerate(runs) if start >= 200)
    on_time = seconds[1:slowed] + seconds[slowed + 1 : -1]
    assert on_time and all(0.07 <= s <= 0.13 for s in on_time), seconds
    assert seconds[slowed] > 0.13


def test_short_calls_are_not_timed(monkeypatch):
    monkeypatch.setattr(slabs, "_timed", {"average": 1e-9})
    for _ in slabs.slabs(3, 10, "average"):
        pass  # far below the timer's threshold
    assert slabs._timed == {"average": 1e-9}
