"""INPUT, --mask and OUTPUT as URLs of every shape: schemes known and not,
user names and passwords, queries, fragments, chains (::), the suffixes of the formats
that are read only locally, odd characters in the path. Each ends in one
line that shows no password and no query; none reaches beyond this machine
(the S3 endpoint and every HTTP host are a closed port of 127.0.0.1, and a
gs:// URL drawn is always one refused before it is read)."""

import numpy as np
import pytest
from doors import FUZZ, front_door
from hypothesis import given, settings
from hypothesis import strategies as st

from on_disk import save_volume

PASSWORD = "pw-never-shown"
QUERY = "q-never-shown"
SUFFIXES = [
    "",
    ".zarr",
    ".ome.zarr",
    ".nii",
    ".nii.gz",
    ".tif",
    ".tiff",
    ".h5:/data",
    ".hdf5",
    "/",
    "::file:///",
]
SEGMENT = st.text(st.characters(codec="utf-8", exclude_categories=("Cs",)), max_size=5)


@pytest.fixture
def closed(monkeypatch):
    import socket

    import s3fs

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    for key, value in {
        "AWS_ACCESS_KEY_ID": "fuzz",
        "AWS_SECRET_ACCESS_KEY": "fuzz",
        "AWS_ENDPOINT_URL": f"http://127.0.0.1:{port}",
        "AWS_MAX_ATTEMPTS": "1",
        "AWS_EC2_METADATA_DISABLED": "true",
    }.items():
        monkeypatch.setenv(key, value)
    s3fs.S3FileSystem.clear_instance_cache()
    return f"127.0.0.1:{port}"


@st.composite
def urls(draw, host):
    scheme = draw(st.sampled_from(["s3", "http", "https", "gs", "S3", "ftp", "file", "zip", "x-y"]))
    user = draw(st.sampled_from(["", "me@", f"me:{PASSWORD}@", f":{PASSWORD}@"]))
    query = draw(st.sampled_from(["", f"?token={QUERY}", f"#{QUERY}"]))
    if scheme == "gs" and not (user or query):
        user = f"me:{PASSWORD}@"
    where = host if scheme.startswith("http") else draw(st.sampled_from(["bucket", "b", "a.b-c"]))
    # Short: a line shows the URL with its odd characters escaped, ten characters each.
    path = "/".join(draw(st.lists(SEGMENT, max_size=2)))
    return f"{scheme}://{user}{where}/{path}{draw(st.sampled_from(SUFFIXES))}{query}"


# 200 examples per door: 2.6 s in all on one core here (.venv/bin/python -m pytest
# tests/fuzz/test_fuzz_urls.py -p no:xdist --durations=3).
@settings(FUZZ, max_examples=200)
@given(data=st.data())
@pytest.mark.parametrize("door", ["INPUT", "--mask", "OUTPUT"])
def test_every_url_ends_in_one_line_without_credentials(closed, tmp_path, door, data):
    url = data.draw(urls(closed))
    if not (tmp_path / "in.zarr").exists():
        save_volume(str(tmp_path / "in.zarr"), np.zeros((4, 4, 4), np.float32))
    argv = {
        "INPUT": [url, str(tmp_path / "out.zarr")],
        "--mask": ["--mask", url, str(tmp_path / "in.zarr"), str(tmp_path / "out.zarr")],
        "OUTPUT": [str(tmp_path / "in.zarr"), url],
    }[door]
    run, line, _ = front_door(["--hessian", "1", *argv])
    assert run is None, url
    assert PASSWORD not in line and QUERY not in line, line
    assert not (tmp_path / "out.zarr").exists()
