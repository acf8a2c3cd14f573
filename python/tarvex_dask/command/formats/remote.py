"""INPUT and --mask at a URL (s3://, gs://, https://, http://): what a URL
is, the zarr store that reads one through fsspec (zarr 2's FSStore, zarr 3's
FsspecStore), and the one line said when reading it fails.

A URL is read as a zarr array or an OME-Zarr image, never as a file path
and never through a shell. Every read goes through the store below, which
turns what fsspec, botocore or aiohttp raise into a Refused that names the
URL and says what to do: a missing object, a refused login, a host that
cannot be reached, a server that fails part-way. Only a missing object is a
missing chunk (read as the fill value); any other failure ends the read, so
that no voxel is made up from a dropped connection."""

import contextlib
import importlib
import os
import re

from ..errors import Refused, one_line
from .zarr_versions import ZARR3

SCHEMES = ("s3", "gs", "https", "http")
URL = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")
# user:password@ (or a user alone) before a URL's host.
USER_INFO = re.compile(r"(://)[^/@\s]*@")
# The package of the fsspec backend that each scheme needs.
BACKENDS = {"s3": "s3fs", "gs": "gcsfs", "https": "aiohttp", "http": "aiohttp"}
# The keys that mark a zarr node: an array's or a group's, zarr 2's and zarr 3's.
MARKERS = (".zarray", ".zgroup", "zarr.json")
# Metadata keys, which zarr looks for where they may be absent: S3 answers 403,
# not 404, for a missing key to a reader who may not list the bucket, so one
# of these refused reads as missing. A chunk refused is never read as missing.
METADATA = (*MARKERS, ".zattrs", ".zmetadata")
CREDENTIALS = (
    "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or AWS_PROFILE, for s3://; "
    "GOOGLE_APPLICATION_CREDENTIALS for gs://"
)
# How much of a backend's own words a line quotes: they repeat the URL, percent-encoded.
SAID = 100


def is_url(path):
    """Whether INPUT or --mask `path` is a URL rather than a local path."""
    return bool(path) and URL.match(path) is not None


def shown(text):
    """`text` with any user name and password of a URL in it left out."""
    return USER_INFO.sub(r"\1", text)


def bare(url):
    """`url` as a message shows it: without a user name, password, query or fragment."""
    return shown(re.split(r"[?#]", url, maxsplit=1)[0])


def located(path):
    """What a run records as where its input is: a URL as given (it holds no
    credentials: refusal() refuses those), a local path made absolute."""
    return path if is_url(path) else os.path.abspath(path)


def refusal(what, url, named_format=None):
    """Why `url`, given as `what` (INPUT, --mask), cannot be read; None if it can
    be tried. `named_format` is the file format its suffix names, if any, with
    its article ("a NIfTI")."""
    scheme = URL.match(url).group(1).lower()
    if scheme not in SCHEMES:
        return (
            f"{what} {bare(url)}: {scheme}:// is not a URL that tarvex-volume reads; give an s3://, gs://, "
            f"https:// or http:// URL of a zarr array or OME-Zarr image, or a local path"
        )
    if USER_INFO.search(url):
        return (
            f"{what} {bare(url)}: a URL with a user name or password is refused, since the record and "
            f"log would show them; give the URL without them, and the credentials in the environment "
            f"({CREDENTIALS})"
        )
    if "::" in url:
        # fsspec would chain the filesystems named after it, a local one among them.
        return (
            f"{what} {bare(url)}: a URL that chains others (::) is refused; give the one URL of a zarr "
            f"array or OME-Zarr image"
        )
    if "?" in url or "#" in url:
        return (
            f"{what} {bare(url)}: a URL with a query or fragment (?... or #...) "
            f"names one object, not a zarr array's or image's folder; give the folder's URL alone"
        )
    if named_format:
        return (
            f"{what} {url} names {named_format} file, which tarvex-volume reads only from a local path: "
            f"copy it here first (or convert it to an OME-Zarr image) and give its local path"
        )
    package = BACKENDS[scheme]
    try:
        importlib.import_module(package)
    except ImportError:
        return (
            f"{what} {url}: reading {scheme}:// URLs needs the package {package}; install it "
            f"(pip install {package})"
        )
    return None


def output_refusal(output):
    """Why OUTPUT `output` cannot be written: a URL is not yet; None for a local path."""
    if not is_url(output):
        return None
    return (
        f"OUTPUT must be a local folder; {bare(output)} is a URL: write the results to a local folder, "
        f"then copy them to the object store"
    )


def zarr_node_source(path):
    """What zarr opens `path` from: a local path as it is, a URL as the checked
    store of it, once it is known to hold zarr metadata there."""
    if not is_url(path):
        return path
    # Schemes are case-insensitive, fsspec's names of them lower case.
    url = URL.sub(lambda scheme: scheme.group(0).lower(), path, count=1)
    store = store_of(url)
    reach(url)
    return store


def reach(url):
    """Refuses `url` unless one of its zarr markers can be read: so that a
    wrong bucket, a refused login or an unreachable host is said as such,
    not as a folder that zarr cannot open."""
    import fsspec

    fs, root = fsspec.core.url_to_fs(url, **options_of(url))
    refused = None
    for key in MARKERS:
        try:
            fs.cat_file(f"{root.rstrip('/')}/{key}")
            return
        except FileNotFoundError:
            continue
        except Exception as error:
            # A marker refused may be one missing (see METADATA): refused only if none is read.
            if kind_of(error) != "refused":
                raise failure(url, key, error) from None
            refused = refused or failure(url, key, error)
    if refused:
        raise refused
    raise Refused(
        f"{url}: nothing there holds zarr metadata ({', '.join(MARKERS)}); check the URL, its bucket "
        f"and the path of the zarr array or OME-Zarr image in it"
    )


def options_of(url):
    """fsspec's options for `url`: anonymous S3 where botocore finds no
    credentials (environment, AWS_PROFILE, config files), so that public
    buckets read without any; else what the environment gives."""
    if URL.match(url).group(1).lower() != "s3":
        return {}
    import botocore.session

    return {} if botocore.session.Session().get_credentials() is not None else {"anon": True}


@contextlib.contextmanager
def reading(url, key):
    """Any failure within, but a missing key's (KeyError) or one already said, as
    failure(); a metadata key refused as a missing one (METADATA)."""
    try:
        yield
    except (KeyError, Refused):
        raise
    except Exception as error:
        if key.rsplit("/", 1)[-1] in METADATA and kind_of(error) == "refused":
            raise KeyError(key) from None
        raise failure(url, key, error) from None


def failure(url, key, error):
    """The Refused line for `error`, raised reading `key` of the store at `url`."""
    where = f"{url.rstrip('/')}/{key}" if key else url
    said = shown(one_line(error))
    said = said if len(said) <= SAID else said[: SAID - 3] + "..."
    kind = kind_of(error)
    if kind == "missing":
        return Refused(f"{where} does not exist ({said}); check the URL: its bucket, and the path in it")
    if kind == "refused" and url.startswith("http"):
        return Refused(
            f"{where}: the server refused access ({said}); over http(s) tarvex-volume sends no "
            f"credentials: ask for a URL that is open to read, or copy the image here"
        )
    if kind == "refused":
        return Refused(
            f"{where}: the server refused access ({said}); give credentials that may read it: {CREDENTIALS}"
        )
    if kind == "unreachable":
        return Refused(
            f"{where}: the server cannot be reached ({said}); check the URL's host, AWS_ENDPOINT_URL for "
            f"s3://, and the network, then run the same command again"
        )
    return Refused(
        f"reading {where} failed ({said}); the server failed or the connection dropped: run the same "
        f"command again (with --resume once OUTPUT is begun)"
    )


REFUSED_CODES = {
    "AccessDenied",
    "InvalidAccessKeyId",
    "SignatureDoesNotMatch",
    "ExpiredToken",
    "InvalidToken",
}
UNREACHABLE = {"EndpointConnectionError", "ClientConnectorError", "ConnectTimeoutError", "gaierror"}


def kind_of(error):
    """What went wrong, from the error's classes and status, without importing any backend."""
    names = {cls.__name__ for cls in type(error).__mro__}
    status = getattr(error, "status", None) or getattr(error, "code", None)
    code = getattr(error, "response", None)
    code = code.get("Error", {}).get("Code") if isinstance(code, dict) else None
    if isinstance(error, FileNotFoundError):
        return "missing"
    if (
        isinstance(error, PermissionError)
        or names & {"NoCredentialsError", "PartialCredentialsError", "DefaultCredentialsError"}
        or code in REFUSED_CODES
        or status in (401, 403)
    ):
        return "refused"
    if names & UNREACHABLE or isinstance(error, ConnectionRefusedError):
        return "unreachable"
    return "failed"


def url_of(store):
    """The URL of a store of this module, from its filesystem and path."""
    path = store.path
    if "://" in path:
        return path
    protocol = store.fs.protocol
    return f"{protocol[0] if isinstance(protocol, (tuple, list)) else protocol}://{path}"


def remote_folder(array):
    """Where an array's keys lie, to name a chunk by: the URL of a store of
    this module, the folder of a local one, None where it has neither."""
    from .zarr_nodes import nodes

    for store in (getattr(array, "chunk_store", None), getattr(array, "store", None)):
        if isinstance(store, CheckedStore):
            return url_of(store)
    return nodes.store_folder(array)


if ZARR3:
    from zarr.storage import FsspecStore

    class CheckedStore(FsspecStore):
        """zarr 3's fsspec store, read-only, whose every failure but a missing key is a Refused line."""

        async def get(self, key, prototype, byte_range=None):
            try:
                with reading(url_of(self), key):
                    return await super().get(key, prototype, byte_range)
            except KeyError:
                return None

        async def get_partial_values(self, prototype, key_ranges):
            key_ranges = list(key_ranges)
            with reading(url_of(self), key_ranges[0][0] if key_ranges else ""):
                return await super().get_partial_values(prototype, key_ranges)

        async def exists(self, key):
            try:
                with reading(url_of(self), key):
                    return await super().exists(key)
            except KeyError:
                return False

        async def list_dir(self, prefix):
            with reading(url_of(self), prefix):
                async for key in super().list_dir(prefix):
                    yield key

        async def list_prefix(self, prefix):
            with reading(url_of(self), prefix):
                async for key in super().list_prefix(prefix):
                    yield key

    def store_of(url):
        """The store that reads the zarr node at `url`."""
        return CheckedStore.from_url(url, storage_options=options_of(url), read_only=True)

else:
    from zarr.storage import FSStore

    class CheckedStore(FSStore):  # type: ignore[no-redef]
        """zarr 2's fsspec store, read-only, whose every failure but a missing key
        is a Refused line: FSStore's own default reads an OSError (a dropped
        connection among them) as a missing chunk, that is as its fill value."""

        def __getitem__(self, key):
            with reading(url_of(self), key):
                return super().__getitem__(key)

        def getitems(self, keys, *, contexts):
            # FSStore's own, but a key that failed is named: several are read at once.
            stored = {self._normalize_key(key): key for key in keys}
            with reading(url_of(self), ", ".join(stored)):
                values = self.map.getitems(list(stored), on_error="return")
            found = {}
            for key, value in values.items():
                if isinstance(value, Exception) and not isinstance(value, KeyError):
                    raise failure(url_of(self), key, value)
                if not isinstance(value, Exception):
                    found[stored[key]] = value
            return found

        def __contains__(self, key):
            try:
                with reading(url_of(self), key):
                    return super().__contains__(key)
            except KeyError:
                return False

        def listdir(self, path=None):
            with reading(url_of(self), path or ""):
                return super().listdir(path)

    def store_of(url):
        """The store that reads the zarr node at `url`."""
        return CheckedStore(url, mode="r", exceptions=(KeyError,), **options_of(url))
