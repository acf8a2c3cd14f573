"""The analyses that tarvex-volume runs, one module each, which declares what
it needs and gives: its options (an argument group, `add_options`), the
settings they ask for (`settings_of`, a frozen value), the entries of the
run's record and the option each comes from (`RECORDED`), what it records of
what it found (`FOUND`, checked by `check_found` on --resume), and, on its
settings, its results' names, its margin, its terms of the memory model and
the lazy results of each pass. The front door, the plan, the memory model,
the run and the output take them from ANALYSES; CONTRIBUTING.md shows how
one is added."""

from . import hessian, moving_filters

# In this order their options appear in --help, their results are computed
# and OUTPUT lists them.
ANALYSES = (moving_filters, hessian)
