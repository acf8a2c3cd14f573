"""A SLURM cluster of this one host, as root, all of it in one folder: munged,
slurmctld and slurmd from Debian's packages, each stopped by its process id."""

import contextlib
import os
import shutil
import socket
import subprocess
import time

from processes import stop

DAEMONS = ("munged", "slurmctld", "slurmd")


def missing():
    """Why no SLURM can be started here, or None."""
    if os.geteuid() != 0:
        return "SLURM's daemons run as root here"
    absent = [name for name in DAEMONS + ("sbatch", "squeue", "scancel") if not shutil.which(name)]
    if absent:
        return f"not installed: {', '.join(absent)} (apt-get install slurmctld slurmd slurm-client munge)"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("", 0))
        return s.getsockname()[1]


def configuration(folder, memory_mib):
    host = socket.gethostname()
    return f"""\
ClusterName=tarvex
SlurmctldHost={host}
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={folder}/munge.socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation={folder}/state
SlurmdSpoolDir={folder}/spool
SlurmctldPidFile={folder}/slurmctld.pid
SlurmdPidFile={folder}/slurmd.pid
SlurmctldLogFile={folder}/slurmctld.log
SlurmdLogFile={folder}/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
MpiDefault=none
ReturnToService=2
KillWait=10
NodeName={host} CPUs={os.cpu_count()} RealMemory={memory_mib} State=UNKNOWN
PartitionName=batch Nodes=ALL Default=YES MaxTime=INFINITE State=UP
"""


def run(env, *command):
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60, check=True).stdout


def jobs(env):
    """The cluster's jobs, as {id: state}."""
    lines = run(env, "squeue", "--noheader", "--format=%i %T").split()
    return dict(zip(lines[::2], lines[1::2]))


@contextlib.contextmanager
def cluster(folder, memory_mib=8000, ready_seconds=60):
    """Yields the environment in which SLURM's commands reach the cluster."""
    folder = str(folder)
    for sub in ("state", "spool"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    key = os.path.join(folder, "munge.key")
    with open(key, "wb") as f:
        f.write(os.urandom(1024))
    os.chmod(key, 0o600)
    conf = os.path.join(folder, "slurm.conf")
    with open(conf, "w") as f:
        f.write(configuration(folder, memory_mib))
    env = {**os.environ, "SLURM_CONF": conf}
    processes = []
    with contextlib.ExitStack() as cleanup:

        def start(*command):
            log = cleanup.enter_context(open(os.path.join(folder, f"{command[0]}.out"), "w"))
            process = subprocess.Popen(
                command, env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True
            )
            processes.append(process)
            cleanup.callback(stop, process)

        start(
            "munged",
            "--foreground",
            "--force",
            f"--key-file={key}",
            f"--socket={folder}/munge.socket",
            f"--pid-file={folder}/munged.pid",
            f"--log-file={folder}/munged.log",
            f"--seed-file={folder}/munged.seed",
        )
        while not os.path.exists(f"{folder}/munge.socket"):
            assert processes[0].poll() is None, f"munged ended: see {folder}/munged.out"
            time.sleep(0.05)
        start("slurmctld", "-D", "-f", conf)
        start("slurmd", "-D", "-f", conf)
        # Jobs run under slurmstepd, which leaves slurmd's session: cancel
        # them, and wait for them to end, before the daemons stop.
        cleanup.callback(end_jobs, env)
        deadline = time.monotonic() + ready_seconds
        while True:
            for process in processes:
                assert process.poll() is None, f"{process.args[0]} ended: see {folder}/{process.args[0]}.out"
            with contextlib.suppress(subprocess.CalledProcessError):
                if run(env, "sinfo", "--noheader", "--format=%T").split() == ["idle"]:
                    break
            assert time.monotonic() < deadline, f"the node is not idle after {ready_seconds} s"
            time.sleep(0.2)
        yield env


def end_jobs(env, grace=60):
    with contextlib.suppress(subprocess.SubprocessError):
        run(env, "scancel", "--full", "--user=root")
        deadline = time.monotonic() + grace
        while jobs(env) and time.monotonic() < deadline:
            time.sleep(0.5)
