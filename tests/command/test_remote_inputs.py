"""INPUT and --mask at s3:// and http:// URLs, read from real servers on this
machine (servers.py): the same bits as the same files read locally, --resume
comparing every stored byte through the store, a server that fails part-way
said in one line with no result marked complete, and the URLs refused."""

import contextlib
import os
import shutil

import numpy as np
import pytest
import zarr
from doors import front_door
from servers import (  # noqa: F401 (the fixtures s3_endpoint, s3_refusing_endpoint and s3)
    SECRET,
    failing_http_folder,
    free_port,
    http_folder,
    s3_endpoint_server,
    s3_environment,
    s3_filesystem,
    s3_refusing_endpoint_server,
)

from on_disk import image_names, ngff_image, save_volume
from processes import run
from tarvex_dask.command.formats.zarr_versions import ZARR3
from tarvex_dask.command.output.ngff import SERIES
from tarvex_dask.layout import COMPLETE, RECORD_KEY

pytestmark = [pytest.mark.pipeline]

SPACE = [{"name": a, "type": "space", "unit": "micrometer"} for a in "zyx"]
ZARR3_ONLY = pytest.mark.skipif(not ZARR3, reason="zarr 3's arrays and NGFF 0.5 need zarr 3 (CPython 3.11+)")


def zarr_array(path, volume, zarr_format=2):
    if ZARR3:
        zarr.create_array(str(path), data=volume, chunks=(6, 5, 4), zarr_format=zarr_format)
    else:
        save_volume(str(path), volume, chunks=(6, 5, 4))


def ome_zarr_image(path, volume, version):
    """An OME-Zarr image of two levels, 2 by 1 by 1 micrometres, as ome-zarr-py writes NGFF `version`."""
    scale = {"z": 2.0, "y": 1.0, "x": 1.0}
    ngff_image(
        path, volume, version, levels=2, axes=SPACE, scale=scale, storage_options={"chunks": (6, 5, 4)}
    )


@pytest.fixture(scope="module")
def volume():
    return np.random.default_rng(5).standard_normal((12, 10, 8)).astype(np.float32)


# Each INPUT: how it is written, the options of its run, and whether it needs
# zarr 3. The mask (above the volume's median) is at the same place as INPUT.
ROUTES = {
    "zarr 2 array, --mask": (lambda p, v: zarr_array(p, v), ["--hessian", "1", "--mask", "MASK"], False),
    "NGFF 0.4 image, --level 1, widths in um": (
        lambda p, v: ome_zarr_image(p, v, "0.4"),
        ["--hessian", "2um", "--level", "1"],
        False,
    ),
    "zarr 3 array": (lambda p, v: zarr_array(p, v, 3), ["--filter", "average", "--kernel", "3,3,3"], True),
    "NGFF 0.5 image": (lambda p, v: ome_zarr_image(p, v, "0.5"), ["--hessian", "2um"], True),
}
ROUTE_IDS = [pytest.param(name, marks=[ZARR3_ONLY] if ROUTES[name][2] else []) for name in ROUTES]


@pytest.fixture(scope="module")
def served(tmp_path_factory, volume):
    """A local folder of every route's INPUT (inN.zarr, N its place in ROUTES) and the mask."""
    folder = tmp_path_factory.mktemp("served")
    zarr_array(folder / "mask.zarr", (volume > np.median(volume)).astype(np.uint8))
    for index, (write, _, needs_zarr3) in enumerate(ROUTES.values()):
        if ZARR3 or not needs_zarr3:
            write(folder / f"in{index}.zarr", volume)
    return folder


def results_of(served, name, scheme, base, tmp_path, env=None):
    """The run of route `name` with INPUT (and MASK) under `base`, its results read back."""
    index = list(ROUTES).index(name)
    options = [base + "/mask.zarr" if o == "MASK" else o for o in ROUTES[name][1]]
    out = tmp_path / f"{scheme}.zarr"
    done = run("--workers", "1", *options, f"{base}/in{index}.zarr", str(out), cwd=tmp_path, env=env)
    assert done.returncode == 0, done.stderr
    group = zarr.open_group(str(out), mode="r")
    return done, group, {key: group[key]["0"][...] for key in image_names(out) if key != SERIES}


@pytest.fixture(scope="module")
def local_results(served, tmp_path_factory):
    cache = {}

    def results(name):
        if name not in cache:
            folder = served
            cache[name] = results_of(served, name, "local", str(folder), tmp_path_factory.mktemp("local"))[2]
        return cache[name]

    return results


@pytest.fixture(scope="module")
def bucket(served, s3_endpoint):
    """The served folder uploaded by s3fs into a bucket of the session's S3 server."""
    import s3fs

    folder = served
    with pytest.MonkeyPatch.context() as patch:
        for key, value in s3_environment(s3_endpoint).items():
            patch.setenv(key, value)
        fs = s3fs.S3FileSystem(skip_instance_cache=True)
        fs.mkdir("volumes")
        for entry in os.listdir(folder):
            fs.put(str(folder / entry), f"volumes/{entry}", recursive=True)
    return "s3://volumes"


@pytest.fixture(scope="module")
def web(served):
    folder = served
    with http_folder(folder) as address:
        yield address


@pytest.mark.parametrize("scheme", ["s3", "http"])
@pytest.mark.parametrize("name", ROUTE_IDS)
def test_an_input_at_a_url_gives_the_bits_of_the_same_files_read_locally(
    request, served, local_results, s3_endpoint, scheme, name, tmp_path
):
    base = request.getfixturevalue("bucket" if scheme == "s3" else "web")
    env = {**os.environ, **s3_environment(s3_endpoint)}
    done, group, results = results_of(served, name, scheme, base, tmp_path, env)
    expected = local_results(name)
    assert sorted(results) == sorted(expected)
    for key, values in expected.items():
        assert values.tobytes() == results[key].tobytes(), key
    record = group.attrs[RECORD_KEY]
    index = list(ROUTES).index(name)
    # The URL as given is what the run records as its input.
    assert record["input"] == f"{base}/in{index}.zarr" and record[COMPLETE] is True
    if "--mask" in ROUTES[name][1]:
        assert record["mask"] == {"mask": f"{base}/mask.zarr"}
    # No credential anywhere: the messages, the record, any file of OUTPUT.
    assert SECRET not in done.stdout + done.stderr
    for folder, _, files in os.walk(tmp_path / f"{scheme}.zarr"):
        for file in files:
            with open(os.path.join(folder, file), "rb") as f:
                assert SECRET.encode() not in f.read()


def test_resume_of_an_s3_input_compares_every_stored_byte(served, s3, tmp_path):
    """--resume reads the bucket's bytes through the store again: the same
    input resumes, one chunk rewritten in the bucket is refused."""
    folder = served
    s3.mkdir("resumed")
    s3.put(str(folder / "in0.zarr"), "resumed/in.zarr", recursive=True)
    env = dict(os.environ)
    args = ["--workers", "1", "--hessian", "1", "s3://resumed/in.zarr", "out.zarr"]
    first = run(*args, cwd=tmp_path, env=env)
    assert first.returncode == 0, first.stderr
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r+")
    group.attrs[RECORD_KEY] = {**group.attrs[RECORD_KEY], COMPLETE: False}
    resumed = run(*args, "--resume", cwd=tmp_path, env=env)
    assert resumed.returncode == 0, resumed.stderr
    assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs[RECORD_KEY][COMPLETE] is True

    group.attrs[RECORD_KEY] = {**group.attrs[RECORD_KEY], COMPLETE: False}
    chunk = next(key for key in s3.ls("resumed/in.zarr") if not os.path.basename(key).startswith("."))
    s3.pipe(chunk, s3.cat(chunk)[:-1] + b"\0")
    changed = run(*args, "--resume", cwd=tmp_path, env=env)
    assert changed.returncode != 0 and len(changed.stderr.splitlines()) == 1, changed.stderr
    assert "INPUT s3://resumed/in.zarr holds other data than when it was begun" in changed.stderr


@pytest.mark.parametrize("mode", ["500", "drop", "later"])
def test_a_server_that_fails_part_way_is_said_in_one_line_and_no_result_is_complete(served, tmp_path, mode):
    folder = served
    with failing_http_folder(folder, "in0.zarr/1.1.1", mode) as address:
        args = ["--workers", "1", "--hessian", "1", f"{address}/in0.zarr", "out.zarr"]
        done = run(*args, cwd=tmp_path)
    assert done.returncode == 1 and len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith(f"tarvex-volume: error: reading {address}/in0.zarr/1.1.1 failed (")
    assert "run the same command again" in done.stderr
    # Read whole for its fingerprint first, the input fails later only once OUTPUT is begun.
    assert (tmp_path / "out.zarr").exists() == (mode == "later")
    if mode == "later":
        assert zarr.open_group(str(tmp_path / "out.zarr"), mode="r").attrs[RECORD_KEY][COMPLETE] is False


def forget_filesystems():
    """fsspec keeps a filesystem per set of options, made with the environment
    of its time: the tests here change the environment between cases."""
    import s3fs

    s3fs.S3FileSystem.clear_instance_cache()


@pytest.fixture
def closed_port():
    return free_port()


# INPUT (or --mask, or OUTPUT), what the line must say, and what it must not.
REFUSALS = {
    "another scheme": (["ftp://host/in.zarr"], "ftp:// is not a URL that tarvex-volume reads", None),
    "user and password": (
        ["s3://someone:hunter2@volumes/in0.zarr"],
        "a URL with a user name or password is refused",
        "hunter2",
    ),
    "a user and a query": (["s3://me@volumes/in0.zarr?token=abc123"], "a URL with a user name", "abc123"),
    "gs:// with a password": (["gs://me:hunter2@volumes/in0.zarr"], "a URL with a user name", "hunter2"),
    "chained": (["s3://volumes/in0.zarr::file:///etc"], "a URL that chains others (::) is refused", None),
    "a query": (["https://host/in.zarr?X-Amz-Signature=abc123"], "a URL with a query or fragment", "abc123"),
    "NIfTI": (["s3://volumes/scan.nii.gz"], "names a NIfTI file, which tarvex-volume reads only from", None),
    "TIFF": (["https://host/stack.tif"], "names a TIFF file", None),
    "HDF5": (["s3://volumes/scan.h5:/data"], "names an HDF5 file", None),
    "OUTPUT": (["s3://volumes/in0.zarr", "s3://volumes/out.zarr"], "OUTPUT must be a local folder; ", None),
    "--make-input": (["--make-input", "8,8,8", "s3://volumes/new.zarr"], "--make-input writes a", None),
    "--mask with a password": (
        ["--mask", "https://me:hunter2@host/mask.zarr", "s3://volumes/in0.zarr"],
        "--mask https://host/mask.zarr: a URL with a user name or password is",
        "hunter2",
    ),
    "no such object": (["s3://volumes/none.zarr"], "s3://volumes/none.zarr: nothing there holds zarr", None),
    "no such bucket": (["s3://no-such-bucket/in0.zarr"], "s3://no-such-bucket/in0.zarr: nothing there", None),
    "--mask missing": (
        ["--mask", "s3://volumes/none.zarr", "s3://volumes/in0.zarr"],
        "--mask: s3://volumes/none.zarr: nothing there",
        None,
    ),
    "login refused": (["s3://volumes/in0.zarr"], "the server refused access (", SECRET),
    "S3 host unreachable": (["s3://volumes/in0.zarr"], "the server cannot be reached (", SECRET),
    "HTTP host unreachable": (["http://127.0.0.1:PORT/in0.zarr"], "the server cannot be reached (", None),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_urls_that_cannot_be_read_are_refused_in_one_line(
    case, bucket, s3_endpoint, s3_refusing_endpoint, closed_port, monkeypatch, tmp_path
):
    given, said, unsaid = REFUSALS[case]
    endpoint = {
        "login refused": s3_refusing_endpoint,
        "S3 host unreachable": f"http://127.0.0.1:{closed_port}",
    }.get(case, s3_endpoint)
    for key, value in s3_environment(endpoint).items():
        monkeypatch.setenv(key, value)
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    forget_filesystems()
    given = [g.replace("PORT", str(closed_port)) for g in given]
    output = [] if case == "OUTPUT" else [str(tmp_path / "out.zarr")]
    run, line, _ = front_door(["--hessian", "1", *given, *output])
    assert run is None and said in line, line
    if unsaid:
        assert unsaid not in line
    assert not (tmp_path / "out.zarr").exists()


def test_a_public_bucket_is_read_without_credentials(bucket, s3, monkeypatch, tmp_path):
    """Where botocore finds no credentials, S3 is read anonymously."""
    for path in ["volumes", *s3.find("volumes/in0.zarr")]:
        s3.chmod(path, "public-read")
    for key in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
        monkeypatch.delenv(key)
    forget_filesystems()
    run, line, _ = front_door(["--hessian", "1", f"{bucket}/in0.zarr", str(tmp_path / "out.zarr")])
    assert line is None and run.input.source.shape == (12, 10, 8)


def test_a_damaged_chunk_at_a_url_is_named_by_its_url(served, tmp_path):
    folder = served
    shutil.copytree(folder / "in0.zarr", tmp_path / "served" / "in.zarr")
    chunk = tmp_path / "served" / "in.zarr" / "1.1.1"
    chunk.write_bytes(b"garbled" * 8)
    with http_folder(tmp_path / "served") as address:
        done = run("--workers", "1", "--hessian", "1", f"{address}/in.zarr", "out.zarr", cwd=tmp_path)
    assert done.returncode == 1 and len(done.stderr.splitlines()) == 1, done.stderr
    assert done.stderr.startswith(f"tarvex-volume: error: {address}/in.zarr/1.1.1: a chunk of the zarr array")


@pytest.mark.parametrize(
    "zarr_format", [2, pytest.param(3, marks=ZARR3_ONLY)], ids=["zarr 2 array", "zarr 3 array"]
)
@pytest.mark.parametrize("scheme", ["s3", "http"])
def test_the_store_of_a_url_reads_every_chunk_as_stored(s3, volume, tmp_path, zarr_format, scheme):
    """The store itself, under this interpreter's zarr: the volume's bits, every
    chunk counted (zarr lists them: missing ones would read as the fill value)."""
    from tarvex_dask.command.formats.remote import zarr_node_source

    zarr_array(tmp_path / "in.zarr", volume, zarr_format)
    if scheme == "s3":
        s3.makedirs("stores", exist_ok=True)
        s3.put(str(tmp_path / "in.zarr"), f"stores/{zarr_format}.zarr", recursive=True)
        context, url = contextlib.nullcontext("s3://stores"), f"s3://stores/{zarr_format}.zarr"
    else:
        context, url = http_folder(tmp_path), None
    with context as base:
        array = zarr.open(zarr_node_source(url or f"{base}/in.zarr"), mode="r")
        assert array[...].tobytes() == volume.tobytes()
        assert array.nchunks_initialized == array.nchunks == 8


@pytest.mark.parametrize("mode", ["500", "drop"])
@pytest.mark.parametrize(
    "zarr_format", [2, pytest.param(3, marks=ZARR3_ONLY)], ids=["zarr 2 array", "zarr 3 array"]
)
def test_a_chunk_the_server_fails_to_send_is_refused_not_read_as_missing(volume, tmp_path, zarr_format, mode):
    """zarr 2's FSStore would read a dropped connection as a missing chunk, that is as its fill value."""
    from tarvex_dask.command.errors import Refused
    from tarvex_dask.command.formats.remote import zarr_node_source

    zarr_array(tmp_path / "in.zarr", volume, zarr_format)
    chunk = "/1.1.1" if zarr_format == 2 else "/c/1/1/1"
    with failing_http_folder(tmp_path, chunk, mode) as address:
        array = zarr.open(zarr_node_source(f"{address}/in.zarr"), mode="r")
        with pytest.raises(Refused, match=f"^reading {address}/in.zarr{chunk} failed"):
            array[...]


def test_a_scheme_in_capitals_is_read_as_in_small_letters(bucket, s3, tmp_path):
    """Found by tests/fuzz/test_fuzz_urls.py: fsspec knows no "S3"."""
    forget_filesystems()
    run, line, _ = front_door(["--hessian", "1", f"S3{bucket[2:]}/in0.zarr", str(tmp_path / "out.zarr")])
    assert line is None and run.input.path == "S3://volumes/in0.zarr"


def test_a_scheme_whose_backend_is_missing_says_what_to_install(monkeypatch, tmp_path):
    import sys

    monkeypatch.setitem(sys.modules, "gcsfs", None)  # as if not installed: its import fails
    run, line, _ = front_door(["--hessian", "1", "gs://volumes/in.zarr", str(tmp_path / "out.zarr")])
    assert line == (
        "tarvex-volume: error: INPUT gs://volumes/in.zarr: reading gs:// URLs needs the package gcsfs; "
        "install it (pip install gcsfs)"
    )


def test_an_http_server_that_refuses_access_is_said_as_such(served, tmp_path):
    with failing_http_folder(served, "in0.zarr/.zarray", "403") as address:
        run, line, _ = front_door(["--hessian", "1", f"{address}/in0.zarr", str(tmp_path / "out.zarr")])
    assert line.startswith(f"tarvex-volume: error: {address}/in0.zarr/.zarray: the server refused access (")
    assert "over http(s) tarvex-volume sends no credentials" in line


@pytest.mark.parametrize(
    "zarr_format", [2, pytest.param(3, marks=ZARR3_ONLY)], ids=["zarr 2 array", "zarr 3 array"]
)
def test_a_refused_metadata_key_is_missing_and_a_refused_chunk_is_refused(volume, tmp_path, zarr_format):
    """S3 answers 403 for a missing key to whoever may not list the bucket:
    metadata zarr looks for reads as absent then, a chunk never does."""
    from tarvex_dask.command.errors import Refused
    from tarvex_dask.command.formats.remote import zarr_node_source

    zarr_array(tmp_path / "in.zarr", volume, zarr_format)
    absent = "/.zattrs" if zarr_format == 2 else "/.zarray"
    with failing_http_folder(tmp_path, absent, "403") as address:
        array = zarr.open(zarr_node_source(f"{address}/in.zarr"), mode="r")
        assert array[...].tobytes() == volume.tobytes()
    chunk = "/1.1.1" if zarr_format == 2 else "/c/1/1/1"
    with failing_http_folder(tmp_path, chunk, "403") as address:
        array = zarr.open(zarr_node_source(f"{address}/in.zarr"), mode="r")
        with pytest.raises(Refused, match=f"^{address}/in.zarr{chunk}: the server refused access"):
            array[...]
