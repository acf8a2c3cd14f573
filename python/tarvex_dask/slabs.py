"""Slabs: the calls that a block's computation is cut into.

A call holds the interpreter lock from entry to return, and a dask worker's
event loop needs the lock to answer the scheduler, its peers and client.run.
So each block is computed in slabs along axis 0, one call each, that the cost
model below puts at CALL_SECONDS or less. Its figures are the upper ends of
single calls' costs (docs/performance.md); the fixed cost of a moving
filter's voxel is about 10 weights' worth.
"""

import time

CALL_SECONDS = 0.25
HESSIAN_SECONDS_PER_VOXEL = 350e-9
MOVING_SECONDS_PER_VOXEL_WEIGHT = 0.035e-9
MOVING_WEIGHTS_PER_VOXEL = 10
# Handing the lock over between calls is not enough by itself: the event loop
# releases it again at its next system call, the computing thread takes it for
# the next call, and a round trip still took two to four calls. A pause of two
# of the interpreter's default switch intervals lets the loop finish, for 4% of
# a call; one was too short on some processors.
PAUSE_SECONDS = 0.01


def slabs(rows, seconds_per_row):
    """Consecutive (start, stop) runs of range(rows), each within the call budget.

    It pauses between runs. An empty range gives one empty run, so that every
    block still makes its call.
    """
    thickness = max(1, int(CALL_SECONDS / seconds_per_row)) if seconds_per_row > 0 else max(rows, 1)
    for start in range(0, max(rows, 1), thickness):
        if start:
            time.sleep(PAUSE_SECONDS)
        yield start, min(start + thickness, rows)
