"""Frozen values whose fields are given by name only."""

import functools


def keyword_only(cls):
    """A dataclass whose fields are given by name only, so that no call can
    mistake one for its neighbour."""
    init = cls.__init__

    @functools.wraps(init)
    def __init__(self, **fields):
        init(self, **fields)

    cls.__init__ = __init__
    return cls
