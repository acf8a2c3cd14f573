"""The analyses that tarvex-volume runs, one module each, which declares what
it needs and gives: its options, as an argument group (`add_options`, with
`TITLE` and `SUMMARY` for --help), and the frozen settings that the
arguments ask for (`settings_of`, checking them together), a `Settings`
(settings.py) that gives the plan, the memory model, the run and the output
its results' names, its margin, its entries of the run's record, its terms
of the memory model and the lazy results of each pass. Only the front door
reads ANALYSES; CONTRIBUTING.md shows how one is added."""

from . import hessian, moving_filters, structure_tensor

# In this order their options appear in --help, their results are computed
# and OUTPUT lists them.
ANALYSES = (moving_filters, hessian, structure_tensor)
