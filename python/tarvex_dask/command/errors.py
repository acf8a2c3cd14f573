"""What the command refuses or reports, and the one line it prints for each."""


class Refused(Exception):
    """An input that cannot be read as asked; the message says what to give instead."""


class Damaged(Refused):
    """An input file cut short or garbled; the message names the file, and the
    chunk of a zarr array, and how to mend it."""


class Stopped(BaseException):
    """SIGINT or SIGTERM, raised in the main thread wherever it runs."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


class Interrupted(BaseException):
    """A run stopped by a signal, with how far its output got: `stored` of
    `total` chunks, or 0 of 0 before the output existed."""

    def __init__(self, signum, stored=0, total=0):
        super().__init__(signum, stored, total)
        self.signum, self.stored, self.total = signum, stored, total

    def report(self):
        if not self.total:
            return "interrupted before any chunk was stored"
        return f"interrupted: {self.stored} of {self.total} chunks stored; run the same command with --resume"


def one_line(error):
    return " ".join(f"{type(error).__name__}: {error}".split())
