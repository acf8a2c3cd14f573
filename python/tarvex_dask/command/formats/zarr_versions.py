"""Which zarr the command has: zarr 2 on CPython 3.9 and 3.10, where zarr 3
does not install, and zarr 3 from 3.11 on, which reads and writes zarr 2's
arrays as well as its own. What differs between the two is kept here."""

import zarr

ZARR3 = int(zarr.__version__.split(".")[0]) >= 3
