"""Workers started as batch jobs of a SLURM, PBS or SGE cluster, one
single-threaded worker per job, through dask-jobqueue."""

import os
import shlex
import shutil
import signal
import sys
import tempfile
import threading

# The nanny beside each worker, and what the job's shell needs: memory the
# job asks for beyond the worker's own budget, so that the batch system does
# not kill a worker that stays within --memory-mib.
NANNY_MIB = 256
# How often a job that ended (cancelled, preempted, out of time) is replaced.
REPLACE_SECONDS = 5

KINDS = ("slurm", "pbs", "sge")


def job_cluster_class(kind):
    # dask-jobqueue 0.9 sets SIGINT to exit with status 0 as it is imported,
    # which would end an interrupted or halted run as a success.
    handler = signal.getsignal(signal.SIGINT)
    try:
        import dask_jobqueue
    except ImportError:
        raise SystemExit(
            f"--cluster {kind} needs dask-jobqueue, which tarvex[dask] installs: pip install 'tarvex[dask]'"
        ) from None
    finally:
        if handler is not None:
            signal.signal(signal.SIGINT, handler)

    return {
        "slurm": dask_jobqueue.SLURMCluster,
        "pbs": dask_jobqueue.PBSCluster,
        "sge": dask_jobqueue.SGECluster,
    }[kind]


def prologue(environment, lines):
    """The job script's first commands: `environment` exported, then the user's `lines`."""
    return [f"export {name}={shlex.quote(value)}" for name, value in environment.items()] + list(lines)


def key_folder(kind):
    """A folder of this user's alone for the run's key and certificates, which
    the jobs read at their start: dask's jobqueue.KIND.shared-temp-directory
    where the user has set it, else the working directory, which the batch
    system already takes as shared, the jobs starting there."""
    import dask

    shared = dask.config.get(f"jobqueue.{kind}.shared-temp-directory", None)
    parent = os.path.abspath(os.path.expanduser(os.path.expandvars(shared or os.curdir)))
    try:
        # mkdtemp makes it 0700; dask-jobqueue writes each file in it 0600.
        return tempfile.mkdtemp(prefix=".tarvex-keys-", dir=parent)
    except OSError as error:
        option = f"dask's jobqueue.{kind}.shared-temp-directory" if shared else "the working directory"
        raise SystemExit(
            f"--cluster {kind}: cannot make a folder for the run's TLS key in {parent} ({option}): "
            f"{error.strerror}; run from a writable folder that the compute nodes share"
        ) from None


def job_options(cluster, environment, security=None, keys=None):
    """dask-jobqueue's arguments for a job of one worker within the budget of `cluster` (a ClusterRequest),
    its processes authenticated by `security`, whose key the jobs read from the folder `keys`."""
    memory = f"{int(cluster.budget.mib)}MiB"
    job_mib = int(cluster.budget.mib) + NANNY_MIB
    job = cluster.job
    options = dict(
        cores=1,
        processes=1,
        memory=memory,
        python=sys.executable,
        walltime=job.walltime,
        queue=job.queue,
        job_extra_directives=list(job.directives),
        job_script_prologue=prologue(environment, job.prologue),
        log_directory=job.logs,
        interface=job.interface,
        job_name="tarvex-worker",
        # The HTTP servers on the loopback: the scheduler's at a free port
        # (8787 may be another cluster's, and taking another prints a
        # warning); the worker's, which dask's command line puts on every
        # interface, with its dashboard off.
        scheduler_options={"dashboard_address": "127.0.0.1:0"},
        worker_extra_args=["--no-dashboard", "--dashboard-address", "127.0.0.1:0"],
        security=security,
        shared_temp_directory=keys,
    )
    if cluster.kind == "slurm":
        options.update(account=job.account, job_mem=f"{job_mib}M")
    elif cluster.kind == "pbs":
        options.update(account=job.account, resource_spec=f"select=1:ncpus=1:mem={job_mib}MB")
    else:
        options.update(project=job.account, resource_spec=f"h_vmem={job_mib}M")
    return options


def close_key_files(jobs):
    """Removes the files of the key and certificates that dask-jobqueue wrote:
    it holds each open, and removes it as it closes it."""
    for name in ("ca_file", "cert", "key"):
        opened = getattr(jobs, f"_job_{name}", None)
        if opened is not None:
            opened.close()


def refusal(kind, error):
    """One line of what the batch system said as it refused a job: dask-jobqueue's
    RuntimeError holds the command, its exit code and its output."""
    said = str(error)
    text = said.partition("stderr:\n")[2].strip() or said.partition("stdout:\n")[2].strip() or said
    command = said.partition("Command:\n")[2].split(maxsplit=1)[:1] or ["the submission"]
    return (
        f"--cluster {kind}: {os.path.basename(command[0])} refused the worker job: {' '.join(text.split())}; "
        f"fix the job's options (--queue, --account, --walltime, --job-directive) and run the command again"
    )


def refused_jobs_halt(job_class, kind, halt):
    """`job_class` whose submission, refused by the batch system, ends the run
    with what it said (`halt`), instead of being submitted again and again."""
    from distributed.core import Status

    class Job(job_class):
        async def start(self):
            try:
                await super().start()
            except RuntimeError as error:
                halt(refusal(kind, error))
                # Taken as started, with no job to cancel: raised, the
                # refusal would be logged with its traceback, and the job
                # submitted again at the next scaling.
                self.job_id = None
                self.status = Status.running

    return Job


def start(cluster, stack, environment, security, halt=None):
    """A cluster of cluster.jobs batch jobs, each replaced when it ends before the
    run does; the stack cancels every job at the run's end, however it ends,
    and then removes the run's key. A job that the batch system refuses ends
    the run through `halt`, with what it said."""
    import distributed

    cluster_class = job_cluster_class(cluster.kind)
    keys = key_folder(cluster.kind)
    stack.callback(shutil.rmtree, keys, ignore_errors=True)
    options = job_options(cluster, environment, security, keys)
    if halt is not None:
        options["job_cls"] = refused_jobs_halt(cluster_class.job_cls, cluster.kind, halt)
    jobs = cluster_class(**options)
    stack.callback(close_key_files, jobs)
    stack.enter_context(jobs)
    jobs.scale(jobs=cluster.jobs)
    ended = threading.Event()

    def keep_jobs():
        # A job that ended leaves the cluster's workers once the scheduler
        # has given it up; scaling again submits one in its place.
        while not ended.wait(REPLACE_SECONDS):
            try:
                jobs.scale(jobs=cluster.jobs)
            except Exception:  # the cluster is closing
                return

    keeper = threading.Thread(target=keep_jobs, name="tarvex-keep-jobs", daemon=True)
    keeper.start()
    stack.callback(keeper.join)
    stack.callback(ended.set)
    return stack.enter_context(distributed.Client(jobs))
