"""What a reading library raises on a file of another's making (a garbled
header, metadata of the wrong type), as one refusal that names the file."""

import contextlib
import logging

from ..errors import Refused, one_line


@contextlib.contextmanager
def read_by(path, what):
    """Refuses with one line whatever the library raises within: `path` "is
    not `what` can read", `what` such as "a TIFF file tifffile". The
    libraries parse untrusted bytes and raise anything from ZeroDivisionError
    to KeyError on them; what the readers refuse themselves goes through."""
    try:
        yield
    except Refused:
        raise
    except Exception as error:
        raise Refused(f"{path} is not {what} can read: {said_of(error)}") from None


SAID = 160


def said_of(error):
    """What a library raised, in one line cut short: some quote the bytes
    they choked on, or give pages of advice."""
    said = one_line(error)
    return said if len(said) <= SAID else said[: SAID - 3] + "..."


class Reported(logging.Handler):
    """What a library logs at `level` or above, kept."""

    def __init__(self, level=logging.ERROR):
        super().__init__(level)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())
