"""Slabs: the calls that a block's computation is cut into.

A call holds the interpreter lock from entry to return, and a dask worker's
event loop needs the lock to answer the scheduler, its peers and client.run.
So each block is computed in slabs along axis 0, one call each, sized so that
a call takes about CALL_SECONDS. The size comes from the time this process's
last call of the same kind took per unit of work (a voxel, or a voxel and
kernel weight), so that it follows the machine as it is: loaded, slower or
instrumented. A process's first call starts from the figures below, the upper
ends of single calls' costs on one processor (docs/performance.md), at a
fraction of the budget, since they may be several times too low here.
"""

import time

CALL_SECONDS = 0.25
# Seconds per unit of work before any call of the kind has been timed.
FIRST_GUESS = {"hessian": 350e-9, "average": 0.035e-9, "variance": 0.035e-9}
# The fixed cost of a moving filter's voxel, in kernel weights.
MOVING_WEIGHTS_PER_VOXEL = 10
# The first call of a kind, sized by a guess, gets this part of the budget.
FIRST_PART = 0.25
# Shorter calls are not timed: their cost is mostly the call's own, and the
# timer's resolution, and says little about the next slab.
TIMED_SECONDS = 0.01
# Handing the lock over between calls is not enough by itself: the event loop
# releases it again at its next system call, the computing thread takes it for
# the next call, and a round trip still took two to four calls. A pause of two
# of the interpreter's default switch intervals lets the loop finish, for 4% of
# a call; one was too short on some processors.
PAUSE_SECONDS = 0.01

# Per kind, the seconds per unit of the last call timed in this process.
_timed = {}


def slabs(rows, units_per_row, kind):
    """Consecutive (start, stop) runs of range(rows), each sized to take about
    CALL_SECONDS, for calls of `kind` that cost `units_per_row` units per row.

    Each run is timed from its yield to the request for the next, which is
    the caller's call. It pauses between runs. An empty range gives one empty
    run, so that every block still makes its call.
    """
    start = 0
    while True:
        if kind in _timed:
            units = CALL_SECONDS / _timed[kind]
        else:
            units = FIRST_PART * CALL_SECONDS / FIRST_GUESS[kind]
        thickness = max(1, int(units / units_per_row)) if units_per_row > 0 else max(rows, 1)
        stop = min(start + thickness, rows)
        if start:
            time.sleep(PAUSE_SECONDS)
        began = time.perf_counter()
        yield start, stop
        took = time.perf_counter() - began
        if took >= TIMED_SECONDS and stop > start:
            _timed[kind] = took / ((stop - start) * units_per_row)
        start = stop
        if start >= rows:
            return
