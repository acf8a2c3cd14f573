"""A run's progress: a bar on a terminal, a line every 5% elsewhere."""

import sys
import time

import distributed
from dask.utils import format_time
from distributed.diagnostics.progressbar import TextProgressBar, progress

from .errors import Refused, one_line
from .output.disk_space import is_full
from .workers import quiet_closing

# The scheduler reads and orders the whole graph before it holds a task of it:
# seconds for a whole organ's.
ACCEPT_SECONDS = 300


class LineProgress(TextProgressBar):
    """A line every STEP percent, for a log file: the bar's carriage-return
    updates, ten a second, would make one endless line of it."""

    STEP = 5

    def __init__(self, keys, **kwargs):
        self.shown = -1  # the bar starts listening within its constructor
        super().__init__(keys, **kwargs)

    def _draw_bar(self, remaining, all, **kwargs):
        percent = int(100 * (1 - remaining / all)) if all else 100
        if percent // self.STEP * self.STEP > self.shown:
            self.shown = percent // self.STEP * self.STEP
            print(f"{percent:3d}% Completed | {format_time(self.elapsed)}", flush=True)

    def _draw_stop(self, **kwargs):
        pass


def accepted(client, futures):
    """Returns once the scheduler holds the computation; the run ends if it refused it.

    The progress displays wait for keys that the scheduler knows: one that
    could not take the graph (say, for want of a package that the tasks
    name) would leave them waiting for ever. The futures' graph goes to the
    scheduler in one message, so it knows all of their keys or none.
    """
    deadline = time.monotonic() + ACCEPT_SECONDS
    keys = [future.key for future in futures]

    def known():
        return client.sync(client.scheduler.get_task_status, keys=keys).get(keys[0]) is not None

    while all(future.status == "pending" for future in futures):
        if known():
            return
        if time.monotonic() > deadline:
            raise SystemExit(
                f"the scheduler at {client.scheduler.address} did not take the computation within "
                f"{ACCEPT_SECONDS} s; its log says why"
            )
        time.sleep(0.1)
    # A task that failed at once (a damaged first chunk) is the scheduler's
    # too; its error is the computation's, which the caller reports.
    failed = [future for future in futures if future.status == "error"]
    if failed and not known():
        raise SystemExit(
            f"the scheduler at {client.scheduler.address} refused the computation: "
            f"{one_line(failed[0].exception())}. The scheduler and every worker need tarvex and "
            f"tarvex_dask installed, in the versions of this command"
        )


def busy(dask_worker):
    return len(dask_worker.state.executing) + dask_worker.state.in_flight_tasks_count


def settle(client, seconds=60):
    """Returns once no worker computes a task or fetches one's result."""
    deadline = time.monotonic() + seconds
    while any(client.run(busy).values()) and time.monotonic() < deadline:
        time.sleep(0.1)


def run_with_progress(computation):
    """Computes `computation` on the current client, showing its progress: a
    collection, or a tuple of them, computed together (dask.array's store
    without computing gives one array for each target since dask 2024.12,
    where it gave one Delayed before)."""
    client = distributed.get_client()
    futures = client.compute(list(computation) if isinstance(computation, tuple) else [computation])
    accepted(client, futures)
    if sys.stdout.isatty():
        progress(futures)
        print(flush=True)
    else:
        LineProgress(futures)
    try:
        client.gather(futures)
    except Refused:
        # A damaged input, found by the task that read it: its message says
        # it all. Workers closed mid-task would report each task and transfer
        # cut off, with tracebacks, so the chunks in progress end first.
        quiet_closing(client)
        client.cancel(futures)
        settle(client)
        raise
    except Exception as error:
        if is_full(error):
            raise  # the command names the output and the space it needs
        raise SystemExit(f"the computation failed: {one_line(error)}") from None
