"""The chunks chosen from the memory budget, and a budget too small for any."""

import os

import pytest

from processes import (
    run,
)
from tarvex_dask.command import memory
from tarvex_dask.command.analyses.hessian import Hessian
from tarvex_dask.command.analyses.moving_filters import Filters
from tarvex_dask.command.plan import Plan

pytestmark = [pytest.mark.pipeline]


def test_too_small_a_budget_names_the_smallest_that_works(tmp_path):
    # This process's 160 MiB and the worker's own 160 MiB leave nothing for its chunks.
    job = ["--workers", "1", "--hessian", "1.5", "in.zarr", "out.zarr"]
    done = run("--make-input", "64,64,64", "--memory-mib", "320", *job, cwd=tmp_path)
    assert done.returncode != 0 and "--memory-mib 320 is too small" in done.stderr
    assert "160 MiB are the worker process itself" in done.stderr
    assert not (tmp_path / "out.zarr").exists() and not (tmp_path / "in.zarr").exists()
    smallest = int(done.stderr.split("needs at least ")[1].split(" MiB")[0])
    # On this machine the budget is the whole run's: this process's and each worker's.
    suggested = int(done.stderr.split("pass --memory-mib ")[1].split(" ")[0])
    assert suggested == smallest + 160

    plan = Plan(analyses=(Filters(kernel=(3, 3, 3)), Hessian(scales=((1.5,) * 3,))))
    assert memory.choose_chunks(smallest, (64, 64, 64), plan, (64, 64, 64))
    with pytest.raises(memory.TooSmall):
        memory.choose_chunks(smallest - 1, (64, 64, 64), plan, (64, 64, 64))
    fits = run("--make-input", "64,64,64", "--memory-mib", str(suggested), *job, cwd=tmp_path)
    assert fits.returncode == 0, fits.stderr

    # Below even the processes' own size, before anything is read.
    tiny = run("--workers", "2", "--memory-mib", "400", "--hessian", "1.5", "in.zarr", "o.zarr", cwd=tmp_path)
    assert tiny.returncode != 0 and "--memory-mib 400 is too small" in tiny.stderr
    assert "pass --memory-mib 800 or more, or fewer --workers" in tiny.stderr
    assert not (tmp_path / "o.zarr").exists()
    # Without --workers, a budget runs as many as it gives 320 MiB each.
    fewer = run("--memory-mib", "800", "--hessian", "1.5", "in.zarr", "o.zarr", cwd=tmp_path)
    assert fewer.returncode == 0, fewer.stderr
    assert f"on {min(2, len(os.sched_getaffinity(0)))} worker(s)" in fewer.stdout


@pytest.mark.parametrize(
    "shape, store_chunks, workers, budget",
    [
        ((256, 256, 256), (256, 256, 256), 2, 1024),
        # an input written in chunks of another run's choice
        ((256, 256, 256), (200, 200, 200), 2, 1024),
        ((828, 882, 871), (64, 64, 64), 2, 2048),
        ((60, 500, 40), (60, 500, 40), 4, 512),
    ],
)
def test_the_chunks_chosen_fit_the_budget_and_keep_every_worker_busy(shape, store_chunks, workers, budget):
    plan = Plan(
        analyses=(
            Filters(names=("average",), kernel=(3, 3, 3)),
            Hessian(scales=((1.5,) * 3,), vectors=False),
        ),
        itemsize=4,
    )
    chunks = memory.choose_chunks(budget, shape, plan, store_chunks, workers)
    assert memory.estimated_bytes(chunks, shape, plan) <= budget * 2**20
    assert memory.blocks_of(chunks, shape) >= 2 * workers


def test_a_volume_too_small_for_two_blocks_per_worker_gets_the_most_it_allows():
    plan = Plan(
        analyses=(Filters(names=(), kernel=(3, 3, 3)), Hessian(scales=((1.5,) * 3,), vectors=False)),
        itemsize=4,
    )  # a margin of 6
    assert memory.choose_chunks(1024, (12, 12, 12), plan, (12, 12, 12), workers=8) == (6, 6, 6)


def test_a_volume_thinner_than_the_margin_is_one_chunk():
    plan = Plan(analyses=(Hessian(scales=((2.8,) * 3,)),))  # a margin of 11
    assert memory.choose_chunks(1024, (9, 9, 9), plan, (9, 9, 9), workers=8) == (9, 9, 9)
