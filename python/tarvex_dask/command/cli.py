"""tarvex-volume: parse and check the arguments, run, and report how it ended."""

import logging
import signal
import sys

from .. import missing_extra
from .errors import Interrupted, Refused, Stopped, one_line, refusal, refusals_in_one_line

SIGNALS = (signal.SIGINT, signal.SIGTERM)


def stop(signum, frame):
    # Once is enough: a second signal must not cut short the cleanup or the
    # report. Closing the cluster early makes the scheduler warn of lost
    # results: the one line that the interruption prints says all that matters.
    for other in SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    from .workers import quiet  # imported by the run already: dask is there

    quiet()
    raise Stopped(signum)


def main(argv=None):
    # Here, not at the top: without the dask extra the console script must
    # still import this module to say what to install.
    try:
        from . import options, run
        from .output.disk_space import is_full
    except ModuleNotFoundError as missing:
        print(refusal(missing_extra(missing)), file=sys.stderr, flush=True)
        return 1
    request = options.parse(argv)
    handlers = {signum: signal.signal(signum, stop) for signum in SIGNALS}
    # The run's end silences its logging until its line is printed.
    logging_disabled = logging.root.manager.disable
    try:
        # What the run's parts end it with (a scheduler that refuses, a
        # full disk) is a failure line as a refusal is.
        with refusals_in_one_line():
            return run.compute(request)
    except Refused as refused:
        # Found once the run is under way (a chunk that does not decode): the
        # output stays marked incomplete, as an interrupted run's does.
        print(refusal(refused), file=sys.stderr, flush=True)
        return 1
    except (Stopped, Interrupted) as stopped:
        report = (
            stopped.report() if isinstance(stopped, Interrupted) else Interrupted(stopped.signum).report()
        )
        print(report, file=sys.stderr, flush=True)
        return 128 + stopped.signum
    except OSError as error:
        if not is_full(error):
            raise
        # Writing the input, before OUTPUT exists.
        raise SystemExit(
            refusal(f"the run failed: {one_line(error)}; free space there and rerun it")
        ) from None
    finally:
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
        logging.disable(logging_disabled)
