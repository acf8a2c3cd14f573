"""zarr 2 arrays read by either zarr, and zarr 3 arrays and NGFF 0.5 images by
zarr 3: a damaged chunk or shard of every codec refused naming its file, the
fingerprint of the stored bytes by key the same by either zarr, a zarr 3 input
refused by zarr 2 saying which Python reads it, and an NGFF 0.5 image run and
resumed as the same volume written as NGFF 0.4 is."""

import hashlib
import json
import os
import signal
import subprocess

import numcodecs
import numpy as np
import pytest
import zarr
from doors import front_door

from on_disk import FORMAT_2, image_names, ngff_image, wait_for_chunks
from processes import TARVEX_VOLUME, run
from tarvex_dask.command.errors import Damaged
from tarvex_dask.command.formats.opening import open_input
from tarvex_dask.command.formats.volume import EVERY_BYTE
from tarvex_dask.command.formats.zarr_versions import ZARR3
from tarvex_dask.command.output.ngff import SERIES

pytestmark = [pytest.mark.pipeline]

ZARR3_ONLY = pytest.mark.skipif(not ZARR3, reason="zarr 3 reads it")
SPACE = [{"name": a, "type": "space", "unit": "micrometer"} for a in "zyx"]
# Half of it rounded, so that every codec has something to compress.
VOLUME = np.random.default_rng(7).standard_normal((16, 16, 16)).astype(np.float32)
VOLUME[:8] = np.round(VOLUME[:8])


def zarr2_with(compressor):
    def write(path):
        array = zarr.open_array(
            path,
            mode="w",
            shape=VOLUME.shape,
            dtype=VOLUME.dtype,
            chunks=(8, 8, 8),
            compressor=compressor,
            **FORMAT_2,
        )
        array[...] = VOLUME

    return write


def zarr3_with(**codecs):
    def write(path):
        options = {"chunks": (8, 8, 8), **codecs}
        array = zarr.create_array(path, shape=VOLUME.shape, dtype=VOLUME.dtype, **options)
        array[...] = VOLUME

    return write


def zarr3_codecs():
    from zarr.codecs import BloscCodec, BytesCodec, GzipCodec, ShardingCodec, ZstdCodec

    inner = [BytesCodec(endian="little"), BloscCodec(cname="lz4")]
    return {
        "zarr 3, zstd (its default)": zarr3_with(),
        "zarr 3, blosc": zarr3_with(compressors=BloscCodec(cname="lz4")),
        "zarr 3, gzip": zarr3_with(compressors=GzipCodec()),
        "zarr 3, shards of zstd": zarr3_with(shards=(16, 16, 8), compressors=ZstdCodec()),
        "zarr 3, shards of blosc": zarr3_with(shards=(16, 16, 8), compressors=BloscCodec(cname="lz4")),
        # The index first: a shard cut short keeps its index, and loses chunks' bytes.
        "zarr 3, shards of blosc, index first": zarr3_with(
            chunks=(16, 16, 8),
            serializer=ShardingCodec(chunk_shape=(8, 8, 8), codecs=inner, index_location="start"),
            compressors=None,
        ),
    }


CODECS = {
    "zarr 2, blosc": zarr2_with(numcodecs.Blosc(cname="lz4")),
    "zarr 2, zstd": zarr2_with(numcodecs.Zstd()),
    "zarr 2, gzip": zarr2_with(numcodecs.GZip()),
    "zarr 2, none": zarr2_with(None),
    **(zarr3_codecs() if ZARR3 else {}),
}
ZARR3_CODECS = [
    "zarr 3, zstd (its default)",
    "zarr 3, blosc",
    "zarr 3, gzip",
    "zarr 3, shards of zstd",
    "zarr 3, shards of blosc",
    "zarr 3, shards of blosc, index first",
]


# Where the stored bytes read are a blosc frame: a chunk, or a chunk within a
# shard whose index, first, is left whole as its end is cut.
FRAMES_CHECKED = ("zarr 2, blosc", "zarr 3, blosc", "zarr 3, shards of blosc, index first")


def cut_short(data):
    return data[: len(data) // 2]


def last_bytes_lost(data):
    # blosc before numcodecs 0.18 decodes such a frame to other values, without an error
    return data[:-4]


def garbled(data):
    return np.random.default_rng(1).bytes(len(data))


def stored_files(path):
    """The chunk and shard files of the array at `path`, by key."""
    found = {}
    for root, _, files in os.walk(path):
        for name in files:
            if name not in (".zarray", ".zattrs", ".zgroup", "zarr.json"):
                key = os.path.relpath(os.path.join(root, name), path)
                found[key] = os.path.join(root, name)
    return dict(sorted(found.items()))


@pytest.mark.parametrize("damage", [cut_short, last_bytes_lost, garbled])
@pytest.mark.parametrize(
    "codec",
    [
        *(n for n in CODECS if n.startswith("zarr 2")),
        *(pytest.param(n, marks=ZARR3_ONLY) for n in ZARR3_CODECS),
    ],
)
def test_a_damaged_chunk_of_any_codec_is_refused_naming_its_file(tmp_path, codec, damage):
    path = str(tmp_path / "scan.zarr")
    CODECS[codec](path)
    files = stored_files(path)
    assert len(files) >= 2, files
    # The first chunk (or shard): what is read first, before any other could fail.
    first = next(iter(files.values()))
    with open(first, "rb") as f:
        data = f.read()
    if codec.endswith("none") and damage is garbled:
        pytest.skip("no codec: any bytes of the right length are voxels")
    with open(first, "wb") as f:
        f.write(damage(data))
    source = open_input(path)
    with pytest.raises(Damaged) as damaged:
        source.region((slice(None),) * 3)
    unit = "shard" if "shards" in codec else "chunk"
    said = str(damaged.value)
    assert said.startswith(f"{first}: a {unit} of the zarr array cannot be decoded ("), said
    assert "\n" not in said and "restore it from a copy of the array" in said
    if codec in FRAMES_CHECKED and damage is not garbled:
        # Found by the frame's length, whatever blosc itself would make of it.
        assert "its blosc frame is " in said and ", but its header gives " in said, said


def reference_fingerprint(path, metadata):
    """The fingerprint of the array at `path` from its files by themselves:
    its `metadata` files (none there: no bytes), then each chunk or shard
    file's key and bytes, in the grid's order (every chunk here is stored)."""
    digests = []
    for name in metadata:
        file = os.path.join(path, name)
        with open(file, "rb") if os.path.exists(file) else open(os.devnull, "rb") as f:
            digests.append(hashlib.sha256(f.read()).digest())
    for key, file in stored_files(path).items():
        with open(file, "rb") as f:
            digests.append(hashlib.sha256(key.encode() + b"\0" + f.read()).digest())
    return EVERY_BYTE + hashlib.sha256(b"".join(digests)).hexdigest()[:32]


def test_the_fingerprint_of_a_zarr_2_array_is_the_same_by_either_zarr(tmp_path):
    """A run begun under zarr 2 resumes under zarr 3: an array written as
    files, its fingerprint the one that zarr 2 gave (measured on CPython 3.9)."""
    path = tmp_path / "scan.zarr"
    path.mkdir()
    meta = {
        "zarr_format": 2,
        "shape": [4, 4, 2],
        "chunks": [2, 4, 2],
        "dtype": "<f4",
        "compressor": None,
        "fill_value": 0.0,
        "filters": None,
        "order": "C",
        "dimension_separator": "/",
    }
    (path / ".zarray").write_text(json.dumps(meta))
    (path / ".zattrs").write_text('{"made": "by hand"}')
    (path / "0" / "0").mkdir(parents=True)
    (path / "0" / "0" / "0").write_bytes(np.arange(16, dtype="<f4").tobytes())
    # Chunk 1/0/0 missing: its key is hashed as such.
    assert open_input(str(path)).fingerprint() == "sha256 of every byte:9b3b53327ca8cb625cd7d5cd10ccfa6d"


@pytest.mark.parametrize("codec", ["zarr 2, blosc", pytest.param("zarr 3, shards of zstd", marks=ZARR3_ONLY)])
def test_the_fingerprint_is_of_the_metadata_and_every_stored_chunk_or_shard(tmp_path, codec):
    path = str(tmp_path / "scan.zarr")
    CODECS[codec](path)
    metadata = [".zarray", ".zattrs"] if codec.startswith("zarr 2") else ["zarr.json"]
    assert open_input(path).fingerprint() == reference_fingerprint(path, metadata)


def zarr3_folder(path, meta):
    os.makedirs(path)
    with open(os.path.join(path, "zarr.json"), "w") as f:
        json.dump(meta, f)


NGFF05 = {
    "zarr_format": 3,
    "node_type": "group",
    "attributes": {"ome": {"version": "0.5", "multiscales": []}},
}


@pytest.mark.skipif(ZARR3, reason="zarr 3 reads them")
@pytest.mark.parametrize(
    "made, given, said",
    [
        (lambda d: zarr3_folder(d / "x.ome.zarr", NGFF05), "x.ome.zarr", "is an NGFF 0.5 image (zarr 3)"),
        (
            lambda d: zarr3_folder(d / "x.zarr", {"zarr_format": 3, "node_type": "array"}),
            "x.zarr",
            "is a zarr 3 array",
        ),
        (
            lambda d: zarr3_folder(d / "x.zarr", {"zarr_format": 3, "node_type": "group"}),
            "x.zarr",
            "is a zarr 3 group",
        ),
    ],
)
def test_zarr_2_refuses_a_zarr_3_input_saying_which_python_reads_it(tmp_path, made, given, said):
    made(tmp_path)
    path = str(tmp_path / given)
    run, refusal, _ = front_door(["--hessian", "1", path, str(tmp_path / "out.zarr")])
    assert run is None and refusal.endswith(
        f"INPUT {path} {said}, which this tarvex-volume's zarr 2 cannot read; run it under CPython 3.11 "
        "or later, where it has zarr 3"
    ), refusal
    assert not (tmp_path / "out.zarr").exists()


@pytest.mark.skipif(ZARR3, reason="zarr 3 reads them")
def test_zarr_2_refuses_a_level_of_zarr_3_naming_the_level(tmp_path):
    group = zarr.open_group(str(tmp_path / "mixed.ome.zarr"), mode="w")
    group.attrs["multiscales"] = [{"version": "0.4", "datasets": [{"path": "s0"}]}]
    zarr3_folder(str(tmp_path / "mixed.ome.zarr" / "s0"), {"zarr_format": 3, "node_type": "array"})
    path = str(tmp_path / "mixed.ome.zarr")
    run, refusal, _ = front_door(["--hessian", "1", path, str(tmp_path / "out.zarr")])
    assert run is None and f"the level s0 of {path}/s0 is a zarr 3 array, which this" in refusal, refusal


def same_results(a, b):
    """The result arrays of two outputs, bit for bit, every level."""
    first, second = zarr.open_group(a, mode="r"), zarr.open_group(b, mode="r")
    names = [name for name in image_names(a) if name != SERIES]
    assert names == [name for name in image_names(b) if name != SERIES] and names
    for name in names:
        levels = sorted(first[name].array_keys())
        assert levels == sorted(second[name].array_keys()), name
        for level in levels:
            x, y = first[name][level][...], second[name][level][...]
            assert x.dtype == y.dtype and np.array_equal(x.view(np.uint8), y.view(np.uint8)), (name, level)


@pytest.fixture
def images(tmp_path):
    """One volume as NGFF 0.4, as NGFF 0.5 by ome-zarr-py's defaults, and
    sharded."""
    volume = np.random.default_rng(5).standard_normal((24, 40, 40)).astype(np.float32)
    scale = {"z": 2.0, "y": 0.5, "x": 0.5}
    ngff_image(tmp_path / "v04.ome.zarr", volume, levels=2, axes=SPACE, scale=scale)
    ngff_image(tmp_path / "v05.ome.zarr", volume, version="0.5", axes=SPACE, scale=scale)
    sharded = {"chunks": (8, 8, 8), "shards": (8, 16, 16)}
    ngff_image(
        tmp_path / "shards.ome.zarr", volume, version="0.5", axes=SPACE, scale=scale, storage_options=sharded
    )
    return tmp_path


ARGS = ["--chunk-edge", "8", "--workers", "2", "--filter", "average", "--hessian", "1um"]


@ZARR3_ONLY
def test_an_ngff_0_5_image_gives_the_run_output_of_the_same_volume_as_ngff_0_4(images):
    for name in ("v04", "v05", "shards"):
        done = run(*ARGS, f"{name}.ome.zarr", f"{name}.out.zarr", cwd=images)
        assert done.returncode == 0, done.stderr
    same_results(str(images / "v04.out.zarr"), str(images / "v05.out.zarr"))
    same_results(str(images / "v04.out.zarr"), str(images / "shards.out.zarr"))


@ZARR3_ONLY
def test_an_interrupted_run_of_an_ngff_0_5_image_resumes_to_the_whole_output(images):
    done = run(*ARGS, "v04.ome.zarr", "whole.zarr", cwd=images)
    assert done.returncode == 0, done.stderr
    interrupted = subprocess.Popen(
        [TARVEX_VOLUME, *ARGS, "shards.ome.zarr", "out.zarr"],
        cwd=images,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        wait_for_chunks(interrupted, images / "out.zarr", 20)
        assert interrupted.poll() is None, "the run ended before it could be interrupted"
    finally:
        # The command, its local cluster and its workers, all at once.
        os.killpg(interrupted.pid, signal.SIGKILL)
        interrupted.wait()
    assert zarr.open_group(str(images / "out.zarr"), mode="r").attrs["tarvex"]["complete"] is False
    resumed = run(*ARGS, "shards.ome.zarr", "out.zarr", "--resume", cwd=images)
    assert resumed.returncode == 0 and "resuming: " in resumed.stdout, resumed.stderr
    same_results(str(images / "whole.zarr"), str(images / "out.zarr"))
