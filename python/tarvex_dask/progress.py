"""A run's progress: a bar on a terminal, a line every 5% elsewhere."""

import sys

import distributed
from dask.utils import format_time
from distributed.diagnostics.progressbar import TextProgressBar, progress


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


def run_with_progress(delayed):
    future = distributed.get_client().compute(delayed)
    if sys.stdout.isatty():
        progress(future)
        print(flush=True)
    else:
        LineProgress([future])
    future.result()
