"""A dask cluster started from the command line, as deployments do, and a worker killed mid-run."""

import os
import signal
import subprocess

import dask
import dask.array as da
import numpy as np
import pytest
import zarr

import tarvex
import tarvex_dask
from expected import gaussian_entries_in_memory, hessian_in_memory
from on_disk import save_volume, stored_chunks, wait_for_chunks
from processes import TARVEX_VOLUME, command_line_cluster, stop
from reference import same_bits
from strangers import what_strangers_get
from tarvex_dask.layout import EIGENVALUES

pytestmark = [pytest.mark.pipeline]

f32 = np.float32


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler and two single-threaded workers, each from its own `dask` command."""
    directory = tmp_path_factory.mktemp("cluster")
    with command_line_cluster(directory, workers=2, worker_args=("--death-timeout", "60")) as (client, _):
        yield client


def zarr_volume(path, shape, chunks, seed):
    volume = np.random.default_rng(seed).standard_normal(shape).astype(f32)
    save_volume(str(path), volume, chunks=chunks)
    return volume


def test_filters_and_hessian_pipeline_on_a_command_line_cluster(cluster, tmp_path):
    volume = zarr_volume(tmp_path / "in.zarr", (30, 26, 34), (10, 13, 12), seed=1)
    lazy = da.from_zarr(str(tmp_path / "in.zarr"))
    kernel = np.ones((3, 3, 5), f32)
    lazy_results = [
        tarvex_dask.average(lazy, kernel),
        tarvex_dask.variance(lazy, kernel),
        *tarvex_dask.hessian(*tarvex_dask.hessian_entries(lazy, (1.0, 1.5, 1.2))),
    ]
    got = dask.compute(*lazy_results, scheduler=cluster)

    expected = []
    for function in ("average", "variance"):
        out = np.zeros_like(volume)
        getattr(tarvex, function)(volume, out, kernel)
        expected.append(out)
    expected += hessian_in_memory(gaussian_entries_in_memory(volume, (1.0, 1.5, 1.2)))
    for index, (g, e) in enumerate(zip(got, expected)):
        assert same_bits(g, e), f"result {index}"


def test_a_worker_killed_mid_run_loses_nothing(cluster, tmp_path):
    volume = zarr_volume(tmp_path / "in.zarr", (48, 40, 40), (8, 8, 8), seed=2)
    run = subprocess.Popen(
        [
            TARVEX_VOLUME,
            "--scheduler",
            cluster.scheduler.address,
            "--chunk-edge",
            "8",
            "--memory-mib",
            "4096",
            "--filter",
            "average",
            "--hessian",
            "1.0",
            str(tmp_path / "in.zarr"),
            str(tmp_path / "out.zarr"),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        start_new_session=True,
    )
    try:
        total = 6 * 5 * 5
        out = tmp_path / "out.zarr"
        wait_for_chunks(run, out, 40)
        done_at_kill = len(stored_chunks(out))
        assert run.poll() is None and done_at_kill < 4 * total, (
            "the run ended before a worker could be killed"
        )
        victim = sorted(cluster.run(os.getpid).values())[0]
        os.kill(victim, signal.SIGKILL)

        output, _ = run.communicate(timeout=300)
        assert run.returncode == 0, output
    finally:
        stop(run)

    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    assert results.attrs["tarvex"]["complete"] is True
    average = np.zeros_like(volume)
    tarvex.average(volume, average, np.ones((3, 3, 3), f32))
    assert same_bits(results["average/0"][...], average)
    eigen = hessian_in_memory(gaussian_entries_in_memory(volume, 1.0))
    for name, expected in zip(EIGENVALUES, eigen):
        assert same_bits(results[name]["0"][...], expected), name
    # The nanny restarts the killed worker, ready for whatever runs next.
    cluster.wait_for_workers(2, timeout=60)
    assert victim not in cluster.run(os.getpid).values()


def test_a_scheduler_that_cannot_read_the_graph_ends_the_run_with_an_error(tmp_path):
    """A scheduler in an environment without tarvex_dask, as on a cluster set up apart."""
    fake = tmp_path / "elsewhere" / "tarvex_dask"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text('raise ImportError("this environment has no tarvex_dask")\n')
    zarr_volume(tmp_path / "in.zarr", (20, 20, 20), (10, 10, 10), seed=1)
    path = os.pathsep.join(filter(None, [str(fake.parent), os.environ.get("PYTHONPATH")]))
    with command_line_cluster(tmp_path, workers=1, scheduler_env={**os.environ, "PYTHONPATH": path}) as (
        _,
        address,
    ):
        done = subprocess.run(
            [TARVEX_VOLUME, "--scheduler", address, "--hessian", "1.0", "in.zarr", "out.zarr"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
    assert done.returncode == 1, done.stderr
    assert "refused the computation: RuntimeError: Error during deserialization" in done.stderr
    assert "need tarvex and tarvex_dask installed" in done.stderr and "Traceback" not in done.stderr
    assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs["tarvex"]["complete"] is False


def test_a_tls_cluster_of_the_users_lets_in_the_command_by_dasks_settings_and_no_stranger(tmp_path):
    """Started as the guide shows, one certificate for all of its processes;
    the command finds its own in dask's settings, here the variables."""
    import distributed

    security = distributed.Security.temporary()
    files = {"ca-file": security.tls_ca_file, "cert": security.tls_client_cert}
    files["key"] = security.tls_client_key
    tls = ["--protocol", "tls"]
    for name, text in files.items():
        path = tmp_path / f"{name}.pem"
        path.write_text(text)
        path.chmod(0o600)
        tls += [f"--tls-{name}", str(path)]
    settings = {
        "DASK_DISTRIBUTED__COMM__TLS__CA_FILE": str(tmp_path / "ca-file.pem"),
        "DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT": str(tmp_path / "cert.pem"),
        "DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY": str(tmp_path / "key.pem"),
    }
    config = {
        "distributed.comm.tls.ca-file": settings["DASK_DISTRIBUTED__COMM__TLS__CA_FILE"],
        "distributed.comm.tls.client.cert": settings["DASK_DISTRIBUTED__COMM__TLS__CLIENT__CERT"],
        "distributed.comm.tls.client.key": settings["DASK_DISTRIBUTED__COMM__TLS__CLIENT__KEY"],
    }
    volume = zarr_volume(tmp_path / "in.zarr", (32, 32, 32), (16, 16, 16), seed=3)

    def run(address, env):
        args = ["--scheduler", address, "--chunk-edge", "16", "--hessian", "1.5", "in.zarr", "out.zarr"]
        return subprocess.run(
            [TARVEX_VOLUME, *args], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300
        )

    cluster = command_line_cluster(tmp_path, workers=1, worker_args=tls, scheduler_args=tls)
    with dask.config.set(config), cluster as (client, address):
        sockets = [address, *client.scheduler_info()["workers"]]
        assert all(a.startswith("tls://127.0.0.1:") for a in sockets), sockets
        got = what_strangers_get(
            {("127.0.0.1", int(a.rsplit(":", 1)[1])) for a in sockets}, tmp_path / "mark"
        )
        refused = run(address, os.environ)
        done = run(address, {**os.environ, **settings})
    assert got == {}
    assert refused.returncode == 2 and len(refused.stderr.splitlines()) == 1, refused.stderr
    assert "sets no distributed.comm.tls.ca-file or distributed.comm.tls.client.cert" in refused.stderr
    assert done.returncode == 0, done.stdout + done.stderr
    results = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    expected = hessian_in_memory(gaussian_entries_in_memory(volume, 1.5))
    for name, values in zip(EIGENVALUES, expected):
        assert same_bits(results[name]["0"][...], values), name
