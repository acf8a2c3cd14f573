"""What the command refuses or reports, and the one line it prints for each."""

import contextlib

PROGRAM = "tarvex-volume"
# Every refusal and failure starts so, whichever part of the command found it.
PREFIX = f"{PROGRAM}: error: "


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
        # The program's name but not "error": the run was stopped, nothing failed.
        if not self.total:
            return f"{PROGRAM}: interrupted before any chunk was stored"
        return (
            f"{PROGRAM}: interrupted: {self.stored} of {self.total} chunks stored; "
            f"run the same command with --resume"
        )


def one_line(error):
    return " ".join(f"{type(error).__name__}: {error}".split())


def printable(text):
    """`text` with what a terminal would not show as it is (a line break or a
    control character in a path) escaped, so that a line stays one line."""
    return "".join(c if c.isprintable() else ascii(c)[1:-1] for c in text)


def refusal(message):
    """The line that ends the command on `message`: one line, with the prefix."""
    line = printable(str(message))
    if line.startswith(PREFIX):
        return line
    # A message that names the program already has its prefix but the word.
    return PREFIX + line[len(PROGRAM) + 2 :] if line.startswith(f"{PROGRAM}: ") else PREFIX + line


@contextlib.contextmanager
def refusals_in_one_line():
    """A SystemExit with a message, raised anywhere within (the output's
    record, its lock, the budget), ends the command with its refusal line."""
    try:
        yield
    except SystemExit as exit:
        if not isinstance(exit.code, str):
            raise
        raise SystemExit(refusal(exit.code)) from None
