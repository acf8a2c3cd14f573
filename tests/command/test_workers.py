"""The local workers: one per core the command may use, and large allocations on huge pages."""

import contextlib
import os
import subprocess

import numpy as np
import pytest
import zarr

import tarvex
from on_disk import save_volume, stored_chunks
from processes import TARVEX_VOLUME, session_processes, start_command, stop
from reference import same_bits
from strangers import loopback, what_strangers_get_from_a_run
from tarvex_dask.command import memory, request, workers

pytestmark = [pytest.mark.pipeline]


def test_the_local_cluster_has_a_worker_for_each_core_the_command_may_use(tmp_path):
    """As on a batch node whose job holds one core of many."""
    core = min(os.sched_getaffinity(0))
    done = subprocess.run(
        [TARVEX_VOLUME, "--make-input", "8,8,8", "--filter", "average", "in.zarr", "out.zarr"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
        preexec_fn=lambda: os.sched_setaffinity(0, {core}),
    )
    assert done.returncode == 0, done.stderr
    assert " on 1 worker(s): " in done.stdout


def test_the_local_workers_map_large_allocations_with_huge_pages(monkeypatch):
    """A compressor's output buffer, allocated by the C library, as each
    chunk's results are stored; the caller's own tunables are kept."""
    monkeypatch.setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=4")

    def probe():
        import ctypes
        import os

        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        size = 64 << 20
        address = libc.malloc(ctypes.c_size_t(size))
        ctypes.memset(address, 1, size)
        huge = None
        with open("/proc/self/smaps") as smaps:
            inside = False
            for line in smaps:
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5:
                    start, end = (int(n, 16) for n in fields[0].split("-"))
                    inside = start <= address < end
                elif inside and fields[0] == "AnonHugePages:":
                    huge = int(fields[1])
        libc.free(ctypes.c_void_p(address))
        return os.environ.get("GLIBC_TUNABLES"), huge

    cluster = request.ClusterRequest(budget=memory.Budget(mib=512, shared=True), workers=1)
    with contextlib.ExitStack() as stack:
        ((tunables, huge_kib),) = workers.start(cluster, stack).run(probe).values()
    assert tunables == "glibc.malloc.arena_max=4:glibc.malloc.hugetlb=1"
    with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
        if "[never]" not in f.read():
            assert huge_kib > 0
    assert workers.with_huge_pages("glibc.malloc.hugetlb=0") == "glibc.malloc.hugetlb=0"


def test_no_process_of_a_local_run_lets_in_anyone_without_its_certificate(tmp_path):
    """As another user of the machine would try: every socket that the run's
    processes listen on, by dask's calls that run code and by HTTP."""
    volume = np.random.default_rng(3).standard_normal((64, 48, 48)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(16, 16, 16))
    command = start_command(
        *("--workers", "2", "--chunk-edge", "16", "--filter", "average", "--kernel", "3,3,3"),
        *("in.zarr", "out.zarr"),
        cwd=tmp_path,
        stdout=subprocess.PIPE,
    )
    try:
        while not stored_chunks(tmp_path / "out.zarr"):
            assert command.poll() is None, command.communicate()
        workers = [pid for pid in session_processes(command.pid) if pid != command.pid]
        addresses, got = what_strangers_get_from_a_run(command, command.pid, workers, tmp_path / "marker")
        out, errors = command.communicate(timeout=300)
    finally:
        stop(command)
    assert command.returncode == 0, out + errors
    assert got == {}
    # The scheduler, its HTTP server and the nannies in the driver; each worker and its HTTP server.
    assert len(addresses) == 4 + 2 * 2 and all(loopback(host) for host, _ in addresses), addresses
    average = np.zeros_like(volume)
    tarvex.average(volume, average, np.ones((3, 3, 3), np.float32))
    assert same_bits(zarr.open_array(str(tmp_path / "out.zarr" / "average" / "0"), mode="r")[...], average)
