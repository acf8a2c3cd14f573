"""``python -m tarvex_dask``: the same as the ``tarvex-volume`` command."""

import sys

from .command.cli import main

sys.exit(main())
