"""The run's workers: a local cluster of single-threaded processes, batch
jobs of one worker each, or a cluster that the user runs; what they inherit
of this process's environment, and what they leave unsaid.

The clusters that the command starts speak TLS with certificates made for
the run alone, which every process of the run, and none other, holds: a
scheduler or worker lets in only a peer that shows one. What listens beyond
that serves nothing (the health and information pages are off) and listens
on the loopback only.
"""

import contextlib
import logging
import os
import signal

import dask
import distributed

from . import batch
from .errors import Damaged, Refused, one_line
from .output.disk_space import reports_full

# dask's workers start with MALLOC_TRIM_THRESHOLD_ set, which makes glibc map
# every large allocation afresh: each chunk's compressed and decoded buffers
# are then faulted in 4 KiB at a time, which cost more than compressing them.
# glibc's tunable below backs such mappings with huge pages where the kernel
# allows it; other C libraries ignore it.
HUGE_PAGES = "glibc.malloc.hugetlb=1"


def with_huge_pages(tunables):
    """GLIBC_TUNABLES's value `tunables` (None when unset) with HUGE_PAGES
    added, unless it already chooses glibc.malloc.hugetlb itself."""
    if not tunables:
        return HUGE_PAGES
    if "glibc.malloc.hugetlb=" in tunables:
        return tunables
    return f"{tunables}:{HUGE_PAGES}"


# The HTTP routes of the clusters' schedulers and workers: none. Their
# health, metrics and information pages answer whoever connects, TLS or not,
# and name the run's files and processes; nothing of the run reads them.
NO_PAGES: dict[str, list] = {"distributed.scheduler.http.routes": [], "distributed.worker.http.routes": []}


def run_security():
    """A key and a self-signed certificate made for this run, in memory: the
    only authority that its scheduler and workers accept."""
    try:
        return distributed.Security.temporary()
    except ImportError:
        raise SystemExit(
            "tarvex-volume's own clusters authenticate their processes by TLS, which needs the "
            "cryptography package: pip install 'tarvex[dask]'"
        ) from None


def start(cluster, stack, halt=None):
    """The client of the run's `cluster` (a ClusterRequest); the stack closes
    both, the client first. `halt` ends the run should the batch system
    refuse its jobs."""
    if cluster.scheduler:
        return connect(cluster.scheduler, stack)
    # Workers are sized by the chunk choice: let them use their budget
    # rather than spill, pause or be restarted short of it.
    limits = ("target", "spill", "pause", "terminate")
    security = run_security()
    if cluster.batch:
        environment = {f"DASK_DISTRIBUTED__WORKER__MEMORY__{k.upper()}": "False" for k in limits}
        environment["DASK_DISTRIBUTED__WORKER__HTTP__ROUTES"] = "[]"
        environment["GLIBC_TUNABLES"] = with_huge_pages(os.environ.get("GLIBC_TUNABLES"))
        print(
            f"submitting {cluster.jobs} {cluster.kind} job(s) of one worker each; the run starts as they do",
            flush=True,
        )
        with dask.config.set(NO_PAGES):
            client = batch.start(cluster, stack, environment, security, halt)
        stack.callback(quiet_closing, client)
        return client
    memory = {f"distributed.worker.memory.{k}": False for k in limits}
    memory.update(NO_PAGES)
    # Read by the C library as a worker process starts, so set before it. The
    # nanny passes on the variables its configuration names, each with this
    # process's own value where it has one.
    tunables = os.environ.get("GLIBC_TUNABLES")
    os.environ["GLIBC_TUNABLES"] = with_huge_pages(tunables)
    memory["distributed.nanny.pre-spawn-environ.GLIBC_TUNABLES"] = os.environ["GLIBC_TUNABLES"]
    # Ctrl-C reaches every process of the terminal's group. The workers are
    # started with it ignored, which they keep, so that only this process
    # hears it and closes them, instead of each dying with a traceback.
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with dask.config.set(memory):
            local = distributed.LocalCluster(
                n_workers=cluster.workers,
                threads_per_worker=1,
                processes=True,
                memory_limit=int(cluster.budget.per_worker(cluster.workers) * 2**20),
                host="127.0.0.1",
                protocol="tls://",
                security=security,
                # The HTTP servers, which every scheduler and worker runs, on
                # the loopback at a free port: the scheduler's default, 8787,
                # may be another cluster's, and the workers' listen on every
                # interface unless told.
                dashboard_address="127.0.0.1:0",
                worker_dashboard_address="127.0.0.1:0",
            )
    finally:
        signal.signal(signal.SIGINT, handler)
        if tunables is None:
            del os.environ["GLIBC_TUNABLES"]
        else:
            os.environ["GLIBC_TUNABLES"] = tunables
    stack.enter_context(local)
    client = stack.enter_context(distributed.Client(local))
    client.register_plugin(QuietHeartbeats())
    stack.callback(quiet_closing, client)
    return client


def quiet():
    """This process logs nothing more, by any logger at any level: dask's
    loggers set levels and handlers of their own (distributed.client warns
    whatever distributed's level, tornado's and asyncio's reach stderr apart),
    so that no level set on one of them silences the others. The command
    lifts it once its line is printed."""
    logging.disable(logging.CRITICAL)


def quiet_closing(client):
    """Run once the run's end is decided, and again first as the stack closes
    the run's cluster: what this process (the client, and the scheduler and
    nannies of the run's own cluster) and the run's own workers log from then
    on (a result cancelled, a connection cut as its peer closes, with its
    traceback) is noise before the one line that the end prints. The user's
    cluster's workers are not the run's to silence."""
    quiet()
    if isinstance(client.cluster, distributed.LocalCluster):
        # Their tasks release the interpreter's lock, so each answers at once.
        # A cluster that cannot be reached to be silenced has nothing to say
        # either, and how the run ended stays the run's own exception.
        with contextlib.suppress(Exception):
            client.run(quiet, on_error="ignore")


def connect(address, stack):
    """The client of the user's cluster at `address`, with dask's own security
    settings, which the front door has checked; a refusal in one line."""
    try:
        return stack.enter_context(distributed.Client(address))
    except (OSError, ValueError) as error:
        raise SystemExit(
            f"tarvex-volume: --scheduler {address}: {one_line(error)}; check that the scheduler runs there "
            "and, for tls://, that dask's distributed.comm.tls settings name the cluster's certificates"
        ) from None


# What a local worker reports, with a traceback, when the run's end closes
# the scheduler or another worker before it: noise after the one line that
# the end prints. Should a worker die mid-run, the scheduler hands its blocks
# to the others and its nanny reports it.
AFTER_THE_END = (
    "Failed to communicate with scheduler during heartbeat",
    "Worker stream died during communication",
    # A peer closed before the chunk it was sending arrived.
    "failed during get data with",
    # A task still running when the worker closes (its state machine's
    # logger, a child of the worker's, whose filters it does not take).
    "Async instruction for",
)


def of_a_missing_array(record):
    """A task that names an output's array that is no longer there (its
    OUTPUT removed mid-run): zarr reads an array's metadata as it unpickles
    it. The run stops on it by itself (output.lock.watch), in one line."""
    import zarr

    error = record.exc_info[1] if record.exc_info else None
    while error is not None and not isinstance(error, zarr.errors.ArrayNotFoundError):
        error = error.__cause__ or error.__context__
    return error is not None


def worth_showing(record):
    if record.getMessage() == "Failed to deserialize" and of_a_missing_array(record):
        return False
    message = record.getMessage()
    # A task that found its input damaged, or filled the disk: the command
    # prints that, once, without the worker's traceback.
    damaged = message.startswith("Compute Failed") and any(
        f"{kind.__name__}(" in message for kind in (Damaged, Refused)
    )
    return not (message.startswith(AFTER_THE_END) or damaged or reports_full(message))


class QuietHeartbeats(distributed.WorkerPlugin):
    """Drops, in each local worker, what it reports of the run's end and of a
    damaged input, and all it says once it closes."""

    def setup(self, worker):
        for name in ("distributed.worker", "distributed.worker.state_machine", "distributed.protocol.core"):
            logging.getLogger(name).addFilter(worth_showing)

    def teardown(self, worker):
        # What a closing worker says of its own connections closing with it,
        # should the run's end not have reached it.
        quiet()
