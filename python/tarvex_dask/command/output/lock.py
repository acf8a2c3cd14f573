"""One writer per output: the lock that a run holds in its output group.

The lock is a file, OUTPUT/.tarvex-lock, that records which process holds it.
It lies in the group's folder, so that it goes wherever the output goes, and
its name is no zarr key that a reader takes for an array or group; the
output's removal by --overwrite spares it (group.open_output).
"""

import contextlib
import datetime
import json
import os
import socket
import sys
import threading

LOCK = ".tarvex-lock"
# How often a run reads its lock back, to stop once it is gone or another's.
WATCH_SECONDS = 1


def process_start(pid):
    """When the process began, in clock ticks since boot; None where /proc
    cannot tell. A pid that the system has given to a new process since
    differs in it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            # The name, in brackets, may itself hold spaces and brackets.
            return int(f.read().rpartition(")")[2].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id") as f:
            return f.read().strip()
    except OSError:
        return None


def this_process():
    return {
        "host": socket.gethostname(),
        "pid": os.getpid(),
        "process_start": process_start(os.getpid()),
        "boot_id": boot_id(),
        "taken": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "command": sys.argv,
        "cwd": os.getcwd(),
    }


def parsed(raw):
    """The record of a lock's bytes, or None if they are no record: a lock
    being written this moment, or by a process that died writing it."""
    try:
        holder = json.loads(raw)
        if isinstance(holder, dict) and isinstance(holder.get("pid"), int) and holder.get("host"):
            return holder
    except ValueError:
        pass
    return None


def verdict(holder):
    """'running' (on this host), 'ended' (on this host), 'elsewhere' or 'unreadable'."""
    if holder is None:
        return "unreadable"
    if holder["host"] != socket.gethostname():
        return "elsewhere"
    if holder.get("boot_id") and boot_id() and holder["boot_id"] != boot_id():
        return "ended"
    try:
        os.kill(holder["pid"], 0)
    except ProcessLookupError:
        return "ended"
    except PermissionError:
        pass  # another user's process, alive
    started = holder.get("process_start")
    now = process_start(holder["pid"])
    return "ended" if started is not None and now is not None and now != started else "running"


def who(holder):
    host = holder["host"]
    where = f"this host ({host})" if host == socket.gethostname() else f"host {host}"
    command = [str(word) for word in holder.get("command") or ["?"]]
    command[0] = os.path.basename(command[0])
    return f"process {holder['pid']} on {where} (since {holder.get('taken', '?')}: {' '.join(command)})"


def refusal(output, holder, state):
    path = os.path.join(output, LOCK)
    if state == "running":
        return (
            f"{output} is being written by another run: {who(holder)}. Wait for it to end, or stop "
            f"it (kill {holder['pid']}) and then finish its output with --resume"
        )
    if state == "elsewhere":
        return (
            f"{output} is being written by another run: {who(holder)}. This host cannot check whether "
            f"it still runs: make sure it has ended (or stop it), then pass --break-lock to take its "
            f"lock, {path}, over"
        )
    return (
        f"{path} does not say which run holds it: another run may be taking it this moment, or one "
        f"died as it took it. Make sure no other run is writing {output}, then pass --break-lock"
    )


def refuse_if_held(output, break_lock):
    """Ends the command if another run holds OUTPUT's lock (and --break-lock
    may not take it): before the checks that would otherwise say OUTPUT
    exists, or start a cluster. Takes nothing; held() does."""
    try:
        with open(os.path.join(output, LOCK), "rb") as f:
            holder = parsed(f.read())
    except (FileNotFoundError, NotADirectoryError):
        return
    state = verdict(holder)
    if state == "running" or (state in ("elsewhere", "unreadable") and not break_lock):
        raise SystemExit(refusal(output, holder, state))


def create(path, raw):
    """Creates the lock holding `raw`; FileExistsError if there is one."""
    # Its owner's only: the command line that it records may hold secrets.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, raw)
        os.fsync(fd)
    except BaseException:
        os.close(fd)
        os.unlink(path)
        raise
    os.close(fd)


def take(output, break_lock):
    """Takes OUTPUT's lock, over one left by a process that has ended or,
    with `break_lock`, by one on another host; returns the bytes written."""
    path = os.path.join(output, LOCK)
    ours = json.dumps(this_process(), indent=1).encode() + b"\n"
    while True:
        try:
            create(path, ours)
            return ours
        except FileExistsError:
            pass
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            continue  # released meanwhile
        holder = parsed(raw)
        state = verdict(holder)
        if state == "running" or (state != "ended" and not break_lock):
            raise SystemExit(refusal(output, holder, state))
        # Moved aside before it is removed: should another run have taken the
        # lock since it was read, that lock is put back, not removed.
        aside = f"{path}.{os.getpid()}.old"
        try:
            os.rename(path, aside)
        except FileNotFoundError:
            continue
        with open(aside, "rb") as f:
            if f.read() != raw:
                with contextlib.suppress(FileExistsError):
                    os.link(aside, path)
                os.unlink(aside)
                continue
        os.unlink(aside)
        if state == "ended":
            warning = f"the run that held its lock, {who(holder)}, has ended; taking the lock over"
        elif holder is None:
            warning = f"--break-lock: taking over {path}, which did not say which run held it"
        else:
            warning = (
                f"--break-lock: taking over the lock of {who(holder)}; should that run still be "
                f"writing, stop it now, and then finish the output with --resume"
            )
        print(f"warning: {output}: {warning}", file=sys.stderr, flush=True)


def gone(output):
    """What a run says whose OUTPUT disappeared under it."""
    return (
        f"{output} disappeared while the run wrote it (removed or moved, its lock "
        f"{os.path.join(output, LOCK)} with it), so the run stopped, and wrote nothing more; "
        f"run the command again"
    )


def lost(output, raw):
    """What a run says whose lock another took over or replaced (`raw` its bytes now, None if none)."""
    if raw is None:
        return gone(output)
    holder = parsed(raw)
    taker = who(holder) if holder else "a lock that does not say whose it is"
    return (
        f"{output}: this run's lock was taken over by {taker} (--break-lock), so this run stopped, "
        f"leaving {output} to it"
    )


def watch(output, ours, halt, ended):
    """Reads the lock back every WATCH_SECONDS until `ended` is set, and calls
    `halt` with what to say each time it is gone or not `ours`."""
    path = os.path.join(output, LOCK)
    while not ended.wait(WATCH_SECONDS):
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except OSError:
            raw = None
        if raw != ours:
            halt(lost(output, raw))


@contextlib.contextmanager
def held(output, break_lock=False, halt=None):
    """OUTPUT's lock, held by this process within the block and released
    however it ends; ends the command if another run holds it. OUTPUT's
    folder is made if need be, and removed again if it is left empty.
    With `halt`, the lock is watched while held: should OUTPUT disappear or
    another run take the lock, `halt` is called with what to say."""
    made = False
    try:
        os.makedirs(output)
        made = True
    except FileExistsError:
        if not os.path.isdir(output):
            raise SystemExit(
                f"OUTPUT {output} is a file, not a zarr group's folder; remove it or choose another OUTPUT"
            ) from None
    ours, ended = None, threading.Event()
    watcher = None
    try:
        ours = take(output, break_lock)
        if halt is not None:
            watcher = threading.Thread(
                target=watch, args=(output, ours, halt, ended), name="tarvex-watch-lock", daemon=True
            )
            watcher.start()
        yield
    finally:
        ended.set()
        if watcher is not None:
            watcher.join()
        path = os.path.join(output, LOCK)
        # Only our own: --break-lock may have given it to another run.
        with contextlib.suppress(FileNotFoundError):
            with open(path, "rb") as f:
                if ours is not None and f.read() == ours:
                    os.unlink(path)
        if made:
            with contextlib.suppress(OSError):
                os.rmdir(output)


def has_more_than_the_lock(output):
    """Whether OUTPUT exists with anything in it but the lock: the lock's
    folder of a fresh run is no output to resume."""
    if not os.path.isdir(output):
        return os.path.exists(output)
    with os.scandir(output) as entries:
        return any(entry.name != LOCK for entry in entries)
