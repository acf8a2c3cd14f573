"""tarvex-volume with its only worker on another host: a network namespace of
its own, joined to this host's by a veth pair, with no other address (not
even loopback), so that nothing may assume one host or 127.0.0.1."""

import contextlib
import os
import shutil
import subprocess

import numpy as np
import pytest
import zarr

from expected import gaussian_entries_in_memory, hessian_in_memory
from on_disk import save_volume
from processes import TARVEX_VOLUME, command_line_cluster
from reference import same_bits
from tarvex_dask.layout import EIGENVALUES

pytestmark = [pytest.mark.pipeline]


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)


@contextlib.contextmanager
def other_host():
    """Yields (namespace, this host's address, the other host's address) on a
    /30 of its own; removes the namespace and the pair whatever happens."""
    if os.geteuid() != 0 or not shutil.which("ip"):
        pytest.skip("a network namespace needs root and iproute2")
    tag = os.getpid() % 10000
    namespace, here, there = f"tarvex-{tag}", f"tvx{tag}a", f"tvx{tag}b"
    subnet = f"10.{200 + tag % 50}.{tag % 250}"
    made = ip("netns", "add", namespace)
    if made.returncode != 0:
        pytest.skip(f"network namespaces are not permitted here: {made.stderr.strip()}")
    try:
        for step in (
            ["link", "add", here, "type", "veth", "peer", "name", there],
            ["link", "set", there, "netns", namespace],
            ["addr", "add", f"{subnet}.1/30", "dev", here],
            ["link", "set", here, "up"],
            ["-n", namespace, "addr", "add", f"{subnet}.2/30", "dev", there],
            ["-n", namespace, "link", "set", there, "up"],
        ):
            done = ip(*step)
            assert done.returncode == 0, f"ip {' '.join(step)}: {done.stderr}"
        yield namespace, f"{subnet}.1", f"{subnet}.2"
    finally:
        ip("netns", "del", namespace)
        ip("link", "del", here)


def test_the_hessian_with_its_only_worker_on_another_host_is_the_in_memory_bits(tmp_path):
    volume = np.random.default_rng(4).standard_normal((40, 36, 32)).astype(np.float32)
    save_volume(str(tmp_path / "in.zarr"), volume, chunks=(16, 16, 16))
    with other_host() as (namespace, here, there):
        addresses = ip("-n", namespace, "-brief", "addr").stdout.split()
        assert f"{there}/30" in addresses and not any(a.startswith("127.") for a in addresses)
        cluster = command_line_cluster(
            tmp_path,
            workers=1,
            host=here,
            worker_host=there,
            worker_prefix=("ip", "netns", "exec", namespace),
        )
        with cluster as (client, address):
            assert address.startswith(f"tcp://{here}:")
            (worker,) = client.scheduler_info()["workers"]
            assert worker.startswith(f"tcp://{there}:")
            done = subprocess.run(
                [TARVEX_VOLUME, "--scheduler", address, "--chunk-edge", "16", "--hessian", "1.5"]
                + ["in.zarr", "out.zarr"],
                cwd=tmp_path,
                capture_output=True,
                text=True,
                timeout=300,
            )
    assert done.returncode == 0, done.stdout + done.stderr
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert results.attrs["tarvex"]["complete"] is True
    expected = hessian_in_memory(gaussian_entries_in_memory(volume, 1.5))
    for name, values in zip(EIGENVALUES, expected):
        assert same_bits(results[name]["0"][...], values), name
