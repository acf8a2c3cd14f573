"""A full disk: the run stops with whole chunks and says what to free, and --resume finishes it."""

import contextlib
import os
import re
import subprocess

import numpy as np
import pytest
import zarr

from on_disk import image_names, save_volume
from processes import (
    run,
)
from reference import same_bits
from tarvex_dask.command.output.ngff import SERIES
from tarvex_dask.layout import EIGENVALUES

pytestmark = [pytest.mark.pipeline]


@contextlib.contextmanager
def small_filesystem(path, size):
    """A tmpfs of `size` at `path`, unmounted at the end whatever happens."""
    path.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs to fill needs root")
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(path)], capture_output=True, text=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"mounting a small tmpfs to fill was not permitted: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


def chunk_files(group_path):
    """Each level of each image by its path, with the keys of the chunks it
    stores; any other file than zarr's metadata fails."""
    found = {}
    group = zarr.open_group(str(group_path), mode="r")
    for name in image_names(group_path):
        if name == SERIES:
            continue
        for level, _ in group[name].arrays():
            root = os.path.join(group_path, name, level)
            keys = found[f"{name}/{level}"] = set()
            for directory, _, files in os.walk(root):
                for file in files:
                    key = os.path.relpath(os.path.join(directory, file), root).split(os.sep)
                    if len(key) == 3 and all(part.isdigit() for part in key):
                        keys.add(tuple(int(part) for part in key))
                    else:
                        assert file in (".zarray", ".zattrs"), (root, key)
    return found


def test_a_full_disk_stops_the_run_with_whole_chunks_and_resume_finishes_it(tmp_path):
    # Noise, which compresses little: the output takes about 2.5 MiB.
    volume = np.random.default_rng(5).standard_normal((24, 40, 40)).astype(np.float32)
    save_volume(tmp_path / "in.zarr", volume, chunks=(8, 8, 8))
    args = ["--chunk-edge", "8", "--workers", "2", "--filter", "average", "--hessian", "1.0", "in.zarr"]
    reference = run(*args, "reference.zarr", cwd=tmp_path)
    assert reference.returncode == 0, reference.stderr
    args.append("disk/out.zarr")
    with small_filesystem(tmp_path / "disk", "1m") as disk:
        refused = run(*args, cwd=tmp_path)
        assert refused.returncode != 0 and "Traceback" not in refused.stderr, refused.stderr
        need, free = re.fullmatch(
            r"tarvex-volume: error: disk/out.zarr needs up to ([\d.]+) MiB \(the uncompressed size of every "
            r"level of each result "
            r"still to be written\), but its filesystem has ([\d.]+) MiB free; free space there or choose "
            r"an OUTPUT on a filesystem with more, or pass --force to run anyway \(compressed chunks take "
            r"less: see --compressor\)\n",
            refused.stderr,
        ).groups()
        assert float(free) == 1.0 and float(need) > 2.5
        assert os.listdir(disk) == []

        full = run(*args, "--force", cwd=tmp_path)
        assert full.returncode == 1 and "Traceback" not in full.stderr, full.stderr
        whole = re.fullmatch(
            r"tarvex-volume: error: no space left on the filesystem of disk/out.zarr \(No space left on "
            r"device\): the whole output "
            r"takes up to ([\d.]+) MiB uncompressed, [\d.]+ MiB of it still to be written, and 0.0 MiB is "
            r"free. disk/out.zarr stays marked incomplete and every chunk stored is whole; free at least "
            r"[\d.]+ MiB there and run the same command with --resume\n",
            full.stderr,
        ).group(1)
        assert whole == need
        output = zarr.open_group(str(disk / "out.zarr"), mode="r")
        expected = zarr.open_group(str(tmp_path / "reference.zarr"), mode="r")
        assert output.attrs["tarvex"]["complete"] is False
        stored = chunk_files(disk / "out.zarr")
        assert 0 < sum(len(stored[f"{name}/0"]) for name in ["average", *EIGENVALUES]) < 4 * 75
        # Every chunk written holds the reference's bits, at every level.
        for path, keys in stored.items():
            for key in keys:
                block = output[path].get_block_selection(key)
                assert same_bits(block, expected[path].get_block_selection(key)), (path, key)

        # Too little room to finish: refused, with what is still to be written.
        short = run(*args, "--resume", cwd=tmp_path)
        assert short.returncode != 0 and f"of the whole output's {whole} MiB" in short.stderr, short.stderr
        assert chunk_files(disk / "out.zarr") == stored

        subprocess.run(["mount", "-o", "remount,size=8m", str(disk)], check=True)
        # As a worker killed mid-write leaves it: removed, never read as a chunk.
        path, keys = next(item for item in sorted(stored.items()) if item[1])
        z, y, x = min(keys)
        partial = disk / "out.zarr" / path / str(z) / str(y) / f"{x}.{'a' * 32}.partial"
        partial.write_bytes(b"\0" * 100)
        resumed = run(*args, "--resume", cwd=tmp_path)
        assert resumed.returncode == 0, resumed.stderr
        assert not partial.exists()
        assert chunk_files(disk / "out.zarr") == chunk_files(tmp_path / "reference.zarr")
        output = zarr.open_group(str(disk / "out.zarr"), mode="r")
        assert output.attrs["tarvex"]["complete"] is True
        for path in stored:
            assert same_bits(output[path][...], expected[path][...]), path
        # The estimate bounds what the output took.
        used = subprocess.run(["du", "-s", "-B1", str(disk)], capture_output=True, text=True, check=True)
        assert int(used.stdout.split()[0]) <= float(whole) * 2**20
