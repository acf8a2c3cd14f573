"""tarvex_dask against the in-memory calls, bit for bit, over many chunkings."""

import functools
import math
import re
from contextlib import nullcontext

import dask
import dask.array as da
import numpy as np
import pytest
import zarr
from dask.core import flatten
from dask.utils import key_split

import tarvex
import tarvex_dask
from expected import gaussian_entries_in_memory, hessian_in_memory, physical_entries
from reference import same_bits
from tarvex_dask import WidthWarning, _engine, blocks
from tarvex_dask import entries as entries_module

pytestmark = [pytest.mark.pipeline, pytest.mark.contract]

f32 = np.float32
FILTERS = ("average", "variance")


def in_memory(function, volume, kernel, initial):
    out = np.zeros(volume.shape, f32) if initial is None else np.array(initial, f32)
    getattr(tarvex, function)(volume, out, kernel)
    return out


def random_case(shape, kshape, seed=0):
    rng = np.random.default_rng([seed, *shape, *kshape])
    # Magnitudes spread over six decades, so that any change in the order of
    # the float32 operations shows in the last bits.
    volume = (rng.standard_normal(shape) * 10.0 ** rng.uniform(-3, 3, shape)).astype(f32)
    kernel = rng.uniform(-1, 2, kshape).astype(f32)  # negative weights included
    initial = rng.standard_normal(shape).astype(f32)
    return volume, kernel, initial


MOVING_CASES = {
    # id: (shape, kernel shape, chunks)
    "single chunk": ((12, 10, 14), (3, 3, 3), -1),
    "regular": ((12, 10, 14), (3, 3, 3), 4),
    "regular, remainder": ((12, 10, 14), (5, 5, 5), 5),
    "irregular": ((12, 10, 14), (1, 3, 5), ((5, 1, 6), (3, 7), (2, 2, 10))),
    "thinner than half-width": ((12, 10, 14), (5, 3, 1), ((1, 1, 10), (1, 8, 1), (7, 7))),
    "chunks equal half-width": ((8, 6, 9), (5, 5, 5), 2),
    "1-voxel chunks": ((5, 4, 6), (3, 3, 3), 1),
    "1-voxel chunks, wide kernel": ((12, 10, 14), (7, 1, 3), (1, -1, 5)),
    "kernel as long as an axis": ((5, 10, 14), (5, 3, 3), (2, 4, 4)),
    "kernel longer than an axis": ((4, 10, 14), (5, 3, 3), 2),
    "zero-size volume": ((0, 10, 14), (3, 3, 3), 4),
    "1x1x1 kernel": ((12, 10, 14), (1, 1, 1), (5, 3, 4)),
    "flat volume": ((1, 10, 14), (1, 3, 3), (1, 3, 4)),
}


@pytest.mark.parametrize("with_initial", [False, True], ids=["zeros", "initial"])
@pytest.mark.parametrize("function", FILTERS)
@pytest.mark.parametrize("shape, kshape, chunks", MOVING_CASES.values(), ids=MOVING_CASES.keys())
def test_moving_filters_match_in_memory(function, shape, kshape, chunks, with_initial):
    volume, kernel, initial = random_case(shape, kshape)
    initial_before = initial.copy()
    expected = in_memory(function, volume, kernel, initial if with_initial else None)

    lazy_volume = da.from_array(volume, chunks=chunks)
    # A kernel longer than a volume with voxels leaves it no interior, which the call warns of.
    longer = 0 not in shape and any(k > n for k, n in zip(kshape, shape))
    warned = pytest.warns(WidthWarning, match="no voxel has its whole window inside")
    with warned if longer else nullcontext():
        result = getattr(tarvex_dask, function)(lazy_volume, kernel, initial if with_initial else None)

    assert result.dtype == f32 and result.chunks == lazy_volume.chunks
    got = result.compute(scheduler="threads")
    assert got.shape == shape and same_bits(got, expected)
    # Blocks of a numpy initial can be views of it: it must not be written.
    assert same_bits(initial, initial_before)


@pytest.mark.parametrize("function", FILTERS)
def test_conversions_of_volume_initial_and_kernel(function):
    volume, kernel, initial = random_case((11, 9, 13), (3, 1, 5), seed=1)
    volume64 = volume.astype(np.float64) * (1 + 1e-9)  # rounds differently from float32
    initial64 = initial.astype(np.float64) / 3
    expected = in_memory(function, volume64.astype(f32), kernel, initial64.astype(f32))

    result = getattr(tarvex_dask, function)(
        da.from_array(volume64, chunks=(4, 5, 6)),
        kernel.astype(np.float64).tolist(),  # nested lists, like the in-memory call
        da.from_array(initial64, chunks=(11, 2, 7)),  # chunked unlike the volume
    )
    assert result.dtype == f32 and result.chunks == ((4, 4, 3), (5, 4), (6, 6, 1))
    assert same_bits(result.compute(scheduler="threads"), expected)


def test_numpy_volume_is_accepted():
    volume, kernel, _ = random_case((6, 7, 8), (3, 3, 3), seed=2)
    got = tarvex_dask.average(volume, kernel).compute(scheduler="threads")
    assert same_bits(got, in_memory("average", volume, kernel, None))


def hessian_case(shape, seed=0):
    rng = np.random.default_rng([seed, *shape])
    lower = {}
    for r in range(3):
        for c in range(r + 1):
            lower[r, c] = (rng.standard_normal(shape) * 10.0 ** rng.uniform(-2, 2, shape)).astype(f32)
    # The upper triangle is never read; random values there prove it.
    return [
        lower[r, c] if c <= r else rng.standard_normal(shape).astype(f32) for r in range(3) for c in range(3)
    ]


HESSIAN_CASES = {
    # id: (shape, chunks of each of the nine inputs)
    "single chunk": ((9, 8, 7), [-1] * 9),
    "regular": ((9, 8, 7), [4] * 9),
    "irregular": ((9, 8, 7), [((2, 7), (1, 6, 1), (7,))] * 9),
    "inputs chunked differently": ((9, 8, 7), [4, -1, 4, (5, 4, 7), 4, 4, ((2, 7), 3, 4), 4, 4]),
    "1-voxel chunks": ((9, 8, 7), [(1, 8, 7)] * 9),
    "zero-size": ((0, 8, 7), [4] * 9),
}


def store_together(outputs):
    targets = [np.full(o.shape, np.nan, f32) for o in outputs]
    da.store(outputs, targets, lock=False, scheduler="threads")
    return targets


COLLECT = {
    "dask.compute": lambda outputs: dask.compute(*outputs, scheduler="threads"),
    "one da.store": store_together,
}


@pytest.mark.parametrize("collect", COLLECT.values(), ids=COLLECT.keys())
@pytest.mark.parametrize("shape, chunks", HESSIAN_CASES.values(), ids=HESSIAN_CASES.keys())
def test_hessian_matches_in_memory_with_one_decomposition_per_chunk(shape, chunks, collect, monkeypatch):
    entries = hessian_case(shape)
    expected = hessian_in_memory(entries)

    calls = []
    real = _engine.hessian

    def counting(entries, outputs, path):
        calls.append(entries[0].shape)
        return real(entries, outputs, path)

    monkeypatch.setattr(_engine, "hessian", counting)
    outputs = tarvex_dask.hessian(*(da.from_array(e, chunks=c) for e, c in zip(entries, chunks)))
    assert len(outputs) == 12 and not calls  # lazy

    got = collect(outputs)
    assert len(calls) == int(np.prod(outputs[0].numblocks))
    assert all(o.dtype == f32 and o.chunks == outputs[0].chunks for o in outputs)
    for index, (g, e) in enumerate(zip(got, expected)):
        assert same_bits(g, e), f"output {index}"


def unreadable(shape, chunks):
    def fail(block_info=None):
        raise AssertionError("an upper entry was read")

    chunks = da.core.normalize_chunks(chunks, shape)
    return da.map_blocks(fail, chunks=chunks, dtype=f32, meta=np.empty((0, 0, 0), f32))


UPPER_ENTRIES = {
    "None": lambda shape: None,
    "arrays of another shape": lambda shape: np.zeros((2, 3), f32),
    "chunked unlike h00, failing when read": lambda shape: unreadable(shape, 2),
}


@pytest.mark.parametrize("make_upper", UPPER_ENTRIES.values(), ids=UPPER_ENTRIES.keys())
def test_hessian_never_reads_the_upper_entries(make_upper):
    shape = (9, 8, 7)
    entries = hessian_case(shape, seed=4)
    expected = hessian_in_memory(entries)
    lazy = [da.from_array(e, chunks=c) for e, c in zip(entries, [(4, 8, (3, 4))] + [(5, 3, 7)] * 8)]
    for position in (1, 2, 5):
        lazy[position] = make_upper(shape)

    outputs = tarvex_dask.hessian(*lazy)
    # The lower entries are rechunked to h00's chunks, whatever the others are.
    assert all(o.chunks == lazy[0].chunks for o in outputs)
    for index, (g, e) in enumerate(zip(dask.compute(*outputs, scheduler="threads"), expected)):
        assert same_bits(g, e), f"output {index}"


def shaped(shape):
    return np.zeros(shape, f32)


ERRORS = {
    # id: (volume shape, kernel shape, initial shape, message)
    "2-D volume": ((4, 5), (3, 3, 3), None, "volume must be a 3-D array, got a 2-D array"),
    "4-D volume": ((1, 4, 5, 6), (3, 3, 3), None, "volume must be a 3-D array, got a 4-D array"),
    "2-D kernel": ((4, 5, 6), (3, 3), None, "kernel must be a 3-D array with odd extents"),
    "even kernel": ((4, 5, 6), (3, 4, 3), None, "kernel must be a 3-D array with odd extents"),
    "empty kernel": ((4, 5, 6), (3, 0, 3), None, "kernel must be a 3-D array with odd extents"),
    "initial of another shape": (
        (4, 5, 6),
        (3, 3, 3),
        (4, 5, 7),
        "initial must have the volume's shape (4, 5, 6), got shape (4, 5, 7)",
    ),
}


@pytest.mark.parametrize("function", FILTERS)
@pytest.mark.parametrize("shape, kshape, initial_shape, message", ERRORS.values(), ids=ERRORS.keys())
def test_moving_filter_refusals_name_function_and_argument(function, shape, kshape, initial_shape, message):
    initial = None if initial_shape is None else shaped(initial_shape)
    with pytest.raises(ValueError, match=re.escape(f"tarvex_dask.{function}(): {message}")):
        getattr(tarvex_dask, function)(shaped(shape), shaped(kshape), initial)


@pytest.mark.parametrize(
    "position, shape, message",
    [
        (4, (4, 5, 7), "h11 has shape (4, 5, 7), but h00 has shape (4, 5, 6)"),
        (0, (4, 5), "h00 must be a 3-D array, got a 2-D array"),
        (8, (4, 5, 6, 1), "h22 must be a 3-D array, got a 4-D array"),
    ],
)
def test_hessian_refusals_name_the_argument(position, shape, message):
    entries = [shaped((4, 5, 6)) for _ in range(9)]
    entries[position] = shaped(shape)
    with pytest.raises(ValueError, match=re.escape(f"tarvex_dask.hessian(): {message}")):
        tarvex_dask.hessian(*entries)


UNKNOWN_CHUNKS = {
    # id: (function, the argument's position, its name)
    "average volume": ("average", 0, "volume"),
    "variance initial": ("variance", 2, "initial"),
    "hessian h21": ("hessian", 7, "h21"),
    "hessian_entries volume": ("hessian_entries", 0, "volume"),
}


@pytest.mark.parametrize("function, position, name", UNKNOWN_CHUNKS.values(), ids=UNKNOWN_CHUNKS.keys())
def test_unknown_chunk_sizes_are_refused_with_the_fix(function, position, name):
    rng = np.random.default_rng(6)
    whole = rng.standard_normal((10, 6, 7)).astype(f32)
    keep = whole[:, 0, 0] > -0.3  # boolean indexing leaves axis 0's chunk sizes unknown
    volume = whole[keep]
    args = {
        "average": [volume, np.ones((3, 3, 3), f32), None],
        "variance": [volume, np.ones((3, 1, 3), f32), volume],
        "hessian": [volume] * 9,
        "hessian_entries": [volume, 1.0],
    }[function]
    indexed = da.from_array(whole, chunks=3)[da.from_array(keep, chunks=3)]
    assert math.isnan(indexed.shape[0])
    args[position] = indexed
    with pytest.raises(
        ValueError,
        match=re.escape(f"tarvex_dask.{function}(): {name} has unknown chunk sizes (shape (nan, 6, 7))")
        + f".*call {name}.compute_chunk_sizes\\(\\) first",
    ):
        getattr(tarvex_dask, function)(*args)

    # The fix the message names works, and gives the bits of the same volume in memory.
    def computed(value):
        args[position] = value
        results = getattr(tarvex_dask, function)(*args)
        return dask.compute(*(results if isinstance(results, tuple) else (results,)), scheduler="threads")

    fixed = computed(indexed.compute_chunk_sizes())
    assert all(same_bits(g, e) for g, e in zip(fixed, computed(volume)))


@pytest.mark.parametrize("function", FILTERS)
@pytest.mark.parametrize("case", ["irregular", "thinner than half-width", "kernel as long as an axis"])
def test_moving_filters_on_a_cluster(client, function, case):
    shape, kshape, chunks = MOVING_CASES[case]
    volume, kernel, initial = random_case(shape, kshape, seed=3)
    result = getattr(tarvex_dask, function)(da.from_array(volume, chunks=chunks), kernel, initial)
    got = result.compute(scheduler=client)
    assert same_bits(got, in_memory(function, volume, kernel, initial))


def test_hessian_on_a_cluster(client):
    shape, chunks = HESSIAN_CASES["inputs chunked differently"]
    entries = hessian_case(shape, seed=3)
    outputs = tarvex_dask.hessian(*(da.from_array(e, chunks=c) for e, c in zip(entries, chunks)))
    got = dask.compute(*outputs, scheduler=client)
    for g, e in zip(got, hessian_in_memory(entries)):
        assert same_bits(g, e)


def counting(monkeypatch, function):
    """Replace the engine's function by one that records the shape of each call's input."""
    calls, real = [], getattr(_engine, function)

    def count(*args):
        calls.append(args[0].shape)
        return real(*args)

    monkeypatch.setattr(_engine, function, count)
    return calls


BLOCK_CASES = {
    # id: (function, shape, kernel shape, chunks, with initial)
    "average": ("average", (12, 10, 14), (5, 3, 3), ((5, 7), 5, 14), True),
    "variance, long kernel": ("variance", (13, 9, 8), (7, 1, 3), (4, 9, (3, 5)), False),
    "variance, no margin along axis 0": ("variance", (6, 9, 8), (1, 3, 3), 3, True),
    "average, thin chunks merged": (
        "average",
        (12, 10, 14),
        (5, 3, 1),
        ((1, 1, 10), (1, 8, 1), (7, 7)),
        True,
    ),
}


@pytest.mark.parametrize(
    "function, shape, kshape, chunks, with_initial", BLOCK_CASES.values(), ids=BLOCK_CASES.keys()
)
def test_each_block_is_one_engine_call_with_the_whole_volume_bits(
    function, shape, kshape, chunks, with_initial, monkeypatch
):
    volume, kernel, initial = random_case(shape, kshape, seed=8)
    initial = initial if with_initial else None
    expected = in_memory(function, volume, kernel, initial)
    calls = counting(monkeypatch, function)
    lazy = da.from_array(volume, chunks=chunks)
    got = getattr(tarvex_dask, function)(lazy, kernel, initial).compute(scheduler="threads")
    # Each block, its thin chunks merged, with its margins: one call.
    thick = [blocks.thick_chunks(c, k // 2) for c, k in zip(lazy.chunks, kshape)]
    assert len(calls) == math.prod(len(c) for c in thick)
    assert same_bits(got, expected)


ENTRY_CASES = {
    # id: (shape, chunks, sigma, truncate, mode, dtype)
    "regular, reflect": ((23, 19, 17), 8, 1.5, 4.0, "reflect", f32),
    "irregular, anisotropic": (
        (23, 19, 17),
        ((5, 12, 6), (19,), (3, 14)),
        (1.0, 2.0, 0.7),
        4.0,
        "nearest",
        f32,
    ),
    "chunks thinner than the radius": ((23, 19, 17), 2, 1.5, 4.0, "mirror", f32),
    "wrap": ((23, 19, 17), (7, 10, 9), 1.2, 4.0, "wrap", f32),
    "grid-wrap, short truncate": ((23, 19, 17), 5, (2.0, 1.0, 1.5), 2.5, "grid-wrap", f32),
    "constant": ((23, 19, 17), 6, 1.5, 4.0, "constant", f32),
    "axis shorter than the radius": ((4, 30, 21), (2, 9, 21), 1.5, 4.0, "reflect", f32),
    "float64 volume": ((18, 16, 20), (5, 8, 7), 1.5, 4.0, "grid-mirror", np.float64),
    "int16 volume": ((18, 16, 20), (9, 8, 7), 1.0, 4.0, "grid-constant", np.int16),
}


@pytest.mark.parametrize(
    "shape, chunks, sigma, truncate, mode, dtype", ENTRY_CASES.values(), ids=ENTRY_CASES.keys()
)
def test_hessian_entries_match_scipy_on_the_whole_volume(shape, chunks, sigma, truncate, mode, dtype):
    rng = np.random.default_rng(list(shape))
    volume = (rng.standard_normal(shape) * 10.0 ** rng.uniform(-2, 3, shape)).astype(dtype)
    expected = gaussian_entries_in_memory(volume, sigma, truncate, mode)

    lazy = da.from_array(volume, chunks=chunks)
    entries = tarvex_dask.hessian_entries(lazy, sigma, truncate=truncate, mode=mode)
    assert len(entries) == 9
    # Mirror entries are one computation, not two equal ones.
    assert entries[1] is entries[3] and entries[2] is entries[6] and entries[5] is entries[7]
    assert all(e.dtype == f32 and e.chunks == lazy.chunks for e in entries)
    for index, (g, e) in enumerate(zip(dask.compute(*entries, scheduler="threads"), expected)):
        assert same_bits(g, e), f"H({index // 3}, {index % 3})"


def test_hessian_pipeline_computes_and_decomposes_each_chunk_once(monkeypatch):
    volume = np.random.default_rng(5).standard_normal((20, 18, 22)).astype(f32)
    expected = hessian_in_memory(gaussian_entries_in_memory(volume, 1.5))

    calls = {"entries": 0, "hessian": 0}
    real_entries, real_hessian = entries_module._entries_block, _engine.hessian

    @functools.wraps(real_entries)  # keeps the block_info keyword visible to dask
    def counting_entries(*args, **kwargs):
        calls["entries"] += 1
        return real_entries(*args, **kwargs)

    def counting_hessian(*args):
        calls["hessian"] += 1
        return real_hessian(*args)

    monkeypatch.setattr(entries_module, "_entries_block", counting_entries)
    monkeypatch.setattr(_engine, "hessian", counting_hessian)
    outputs = tarvex_dask.hessian(
        *tarvex_dask.hessian_entries(da.from_array(volume, chunks=(10, 9, 11)), 1.5)
    )
    assert calls == {"entries": 0, "hessian": 0}  # lazy

    got = store_together(outputs)
    assert calls == {"entries": 8, "hessian": 8}
    for index, (g, e) in enumerate(zip(got, expected)):
        assert same_bits(g, e), f"output {index}"


def test_a_chunk_is_not_copied_between_the_passes_the_solver_and_the_store(monkeypatch):
    """The entries reach the solver, and the eigenvalues the store, as views of
    the stacked blocks: dask's indexing and concatenation copied each."""
    copies = []

    def record(real, *args):
        # Since dask 2024.12 a computed store joins its blocks' None results
        # with concatenate3 too: that copies no voxel.
        if any(leaf is not None for leaf in flatten(args, container=(list, tuple))):
            copies.append(args)
        return real(*args)

    for module, name in ((dask.array.core, "concatenate3"), (dask.array.chunk, "getitem")):
        monkeypatch.setattr(module, name, functools.partial(record, getattr(module, name)))
    volume = np.random.default_rng(5).standard_normal((20, 18, 22)).astype(f32)
    # Read block by block with its margins, as the command reads its input.
    lazy = da.from_zarr(zarr.array(volume, chunks=(10, 9, 11)))
    results = tarvex_dask.hessian_measures(lazy, 1.5, ("eigenvalues",))
    got = store_together([results[f"eigenvalue_{which}_0"] for which in ("largest", "middle", "smallest")])
    assert copies == []
    expected = hessian_in_memory(gaussian_entries_in_memory(volume, 1.5))
    assert all(same_bits(g, e) for g, e in zip(got, expected))


@pytest.mark.parametrize(
    "volume_shape, kwargs, message",
    [
        ((4, 5), {"sigma": 1.5}, "volume must be a 3-D array, got a 2-D array"),
        (
            (4, 5, 6),
            {"sigma": 0.0},
            "sigma must be positive and finite along every axis, got (0.0, 0.0, 0.0)",
        ),
        ((4, 5, 6), {"sigma": (1.0, -2.0, 1.0)}, "sigma must be positive and finite along every axis"),
        ((4, 5, 6), {"sigma": float("nan")}, "sigma must be positive and finite"),
        (
            (4, 5, 6),
            {"sigma": (1.0, 2.0)},
            "sigma must be one number or one number per axis (3), got (1.0, 2.0)",
        ),
        ((4, 5, 6), {"sigma": "1.5"}, "sigma must be one number or one number per axis (3)"),
        ((4, 5, 6), {"sigma": 1.5, "mode": "periodic"}, "mode must be one of 'reflect', "),
        ((4, 5, 6), {"sigma": 1.5, "truncate": -1.0}, "truncate must be a non-negative finite number"),
        ((4, 5, 6), {"sigma": 1.5, "spacing": (1.0, 0.0, 1.0)}, "spacing must be positive and finite"),
        ((4, 5, 6), {"sigma": 1.5, "spacing": (1.0, 2.0)}, "spacing must be one number or one number"),
    ],
    ids=[
        "2-D volume",
        "zero sigma",
        "negative sigma",
        "NaN sigma",
        "two sigmas",
        "string sigma",
        "unknown mode",
        "negative truncate",
        "zero spacing",
        "two spacings",
    ],
)
def test_hessian_entries_refusals_name_the_argument(volume_shape, kwargs, message):
    with pytest.raises(ValueError, match=re.escape(f"tarvex_dask.hessian_entries(): {message}")):
        tarvex_dask.hessian_entries(shaped(volume_shape), **kwargs)


@pytest.mark.parametrize("make", ["zarr", "derived"])
def test_both_ways_of_taking_margins_give_the_same_bits(make, tmp_path):
    """A wrapped store's blocks read their own margins; any other dask array gets dask's overlap."""
    import zarr

    volume, kernel, _ = random_case((17, 15, 19), (3, 5, 3), seed=7)
    stored = zarr.open_array(
        str(tmp_path / "v.zarr"), mode="w", shape=volume.shape, dtype=f32, chunks=(6, 4, 7)
    )
    stored[...] = volume
    lazy = da.from_zarr(str(tmp_path / "v.zarr"))
    if make == "derived":
        lazy = lazy.map_blocks(np.copy)
    assert (blocks.source_of(lazy) is None) == (make == "derived")
    got = dask.compute(
        tarvex_dask.average(lazy, kernel),
        tarvex_dask.variance(lazy, kernel),
        *tarvex_dask.hessian_entries(lazy, 1.2, mode="wrap"),
        scheduler="threads",
    )
    expected = [
        in_memory("average", volume, kernel, None),
        in_memory("variance", volume, kernel, None),
        *gaussian_entries_in_memory(volume, 1.2, mode="wrap"),
    ]
    for index, (g, e) in enumerate(zip(got, expected)):
        assert same_bits(g, e), f"result {index}"


def test_blocks_of_a_zarr_volume_read_their_margins_in_one_task_each(tmp_path):
    import zarr

    volume = np.random.default_rng(8).standard_normal((24, 20, 28)).astype(f32)
    stored = zarr.open_array(
        str(tmp_path / "v.zarr"), mode="w", shape=volume.shape, dtype=f32, chunks=(8, 10, 7)
    )
    stored[...] = volume
    lazy = da.from_zarr(str(tmp_path / "v.zarr"))
    assert blocks.source_of(lazy) is not None
    entries = tarvex_dask.hessian_entries(lazy, 1.0)
    # No task slices margins off neighbouring chunks, so none holds a chunk for them.
    graph = dict(entries[0].__dask_graph__())
    names = {key_split(key) for key in graph}
    assert "tarvex-source" in names and not names & {"from-zarr", "overlap"}
    for g, e in zip(dask.compute(*entries, scheduler="threads"), gaussian_entries_in_memory(volume, 1.0)):
        assert same_bits(g, e)


@pytest.mark.parametrize(
    "sigma, spacing, chunks",
    [(2.0, (0.5, 0.5, 2.0), (9, 20, 5)), ((1.0, 1.5, 3.0), 0.7, 6), (1.2, 1.0, 7)],
    ids=["anisotropic voxels", "one spacing, a width per axis", "unit spacing"],
)
def test_hessian_entries_in_physical_units_are_scaled_voxel_entries(sigma, spacing, chunks):
    """SciPy's entries at the widths in voxels, each times float32(1 / (s_r s_c)) in float32."""
    volume = np.random.default_rng(11).standard_normal((26, 24, 20)).astype(f32)
    expected = physical_entries(volume, sigma, spacing)
    lazy = da.from_array(volume, chunks=chunks)
    got = dask.compute(*tarvex_dask.hessian_entries(lazy, sigma, spacing=spacing), scheduler="threads")
    for index, (g, e) in enumerate(zip(got, expected)):
        assert g.dtype == f32 and same_bits(g, e), f"H({index // 3}, {index % 3})"


def test_the_physical_hessian_of_anisotropic_voxels_is_the_physical_one():
    """A quadratic form sampled on 0.5 x 0.5 x 2 mm voxels: its Hessian is the form's matrix."""
    form = np.array([[2.0, 0.5, 0.3], [0.5, -1.0, 0.2], [0.3, 0.2, 0.5]])
    spacing = (0.5, 0.5, 2.0)
    shape = (61, 61, 17)
    axes = [(np.arange(n) - n // 2) * d for n, d in zip(shape, spacing)]
    x = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1)
    volume = (0.5 * np.einsum("...i,ij,...j->...", x, form, x)).astype(f32)
    lazy = da.from_array(volume, chunks=(30, 31, 17))
    # Kernels cut at 6 widths: at 4, the tails that they leave out cost 0.6%.
    entries = tarvex_dask.hessian_entries(lazy, 2.0, truncate=6.0, spacing=spacing)
    centre = tuple(n // 2 for n in shape)
    physical = np.array([float(e[centre].compute()) for e in entries]).reshape(3, 3)
    assert np.allclose(physical, form, atol=2e-3), physical
    eigen = dask.compute(*tarvex_dask.hessian(*entries), scheduler="threads")
    largest_first = np.linalg.eigvalsh(form)[::-1]
    assert np.allclose([eigen[i][centre] for i in range(3)], largest_first, atol=2e-3)
    # The largest eigenvalue's eigenvector, a direction in millimetres.
    vector = np.array([eigen[3 + r][centre] for r in range(3)])
    expected = np.linalg.eigh(form)[1][:, -1]
    assert abs(abs(vector @ expected) - 1) < 1e-3


@pytest.mark.parametrize(
    "dtype, hint",
    [(np.complex64, "numpy.abs(volume)"), ([("a", "f4"), ("b", "f4")], ""), ("U3", ""), ("M8[s]", "")],
    ids=["complex", "compound", "strings", "times"],
)
@pytest.mark.parametrize("function", ["average", "hessian_entries", "hessian_measures", "hessian"])
def test_dtypes_that_are_no_intensities_are_refused(dtype, hint, function):
    volume = np.zeros((4, 5, 6), dtype)
    calls = {
        "average": lambda: tarvex_dask.average(volume, np.ones((3, 3, 3), np.float32)),
        "hessian_entries": lambda: tarvex_dask.hessian_entries(volume, 1.0),
        "hessian_measures": lambda: tarvex_dask.hessian_measures(volume, [1.0]),
        "hessian": lambda: tarvex_dask.hessian(*[volume] * 9),
    }
    with pytest.raises(
        ValueError, match=r"\): (volume|h00) has dtype .*, whose values are no intensities"
    ) as refused:
        calls[function]()
    assert hint in str(refused.value)


@pytest.mark.parametrize("dtype", [np.float16, np.int16, np.uint8, np.float64])
def test_the_entries_of_other_real_dtypes_are_scipys_and_float16_is_read_as_float32(dtype):
    volume = (np.random.default_rng(4).standard_normal((14, 12, 10)) * 20).astype(dtype)
    entries = dask.compute(*tarvex_dask.hessian_entries(da.from_array(volume, chunks=(7, 6, 5)), 1.2))
    read = volume.astype(np.float32) if dtype == np.float16 else volume
    for got, want in zip(entries, gaussian_entries_in_memory(read, 1.2)):
        assert same_bits(got, want)
