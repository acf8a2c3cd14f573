"""What every analysis's settings give the run, with the defaults of one that
has no second pass, no physical widths and nothing found to record."""

import dataclasses
from typing import ClassVar

from ..output.images import FLOAT


@dataclasses.dataclass(frozen=True)
class Settings:
    """The frozen settings of one analysis, as its `settings_of` builds them
    from the arguments; the plan, the memory model and the run ask them:"""

    # The option that each of its entries in the run's record comes from.
    RECORDED: ClassVar[dict] = {}
    # The entries of the run's record that hold what the run found rather
    # than what it was asked (check_found checks them on --resume).
    FOUND: ClassVar[tuple] = ()
    # The option of its widths, which a refusal of their unit names.
    WIDTHS: ClassVar[str] = ""
    # Its entries of widths (one per axis, or a list of them), each with the
    # entry of their unit: --resume spells them as the option is written.
    WIDTH_ENTRIES: ClassVar[dict] = {}

    @property
    def asked(self):
        """Whether the arguments ask for it: otherwise it computes nothing."""
        raise NotImplementedError

    @property
    def unit(self):
        """The length unit of its widths, None where they are in voxels."""
        return None

    def margin(self, spacing=None):
        """Per axis, the margin in voxels its blocks need; `spacing` is the voxel size in `unit`."""
        raise NotImplementedError

    def computed(self):
        """The names of the results of the first pass, which reads the input."""
        raise NotImplementedError

    def measured(self):
        """The names of the results of the second pass, from the stored results of the first."""
        return []

    def outputs(self):
        """What OUTPUT keeps of them; the others are removed once the run is complete."""
        return self.computed() + self.measured()

    def image(self, name):
        """The Image of its result `name`: a float32 volume unless it says otherwise."""
        return FLOAT

    def record(self, spacing=None):
        """Its entries of the run's record, also when not asked: what --resume compares."""
        raise NotImplementedError

    def working_bytes(self, wide, core):
        """Its largest working set while it computes one block of `core`
        voxels from its margin-extended input of `wide` voxels, beside the
        input and the results."""
        raise NotImplementedError

    def measuring_bytes(self, core):
        """What its second pass holds for a chunk of `core` voxels."""
        return 0

    def results(self, volume, spacing=None):
        """The lazy results of the first pass from `volume`, a dask array of
        the input (zeroed outside any mask), in the order of computed(), each
        of the volume's shape (in any chunks: the output stores them in its
        own)."""
        raise NotImplementedError

    def measures_of(self, stored, group, inside=None):
        """The lazy results of the second pass, in the order of measured(),
        from the first pass's results as `stored(name)` reads them back; NaN
        where the boolean dask array `inside` is False."""
        return []

    def check_widths(self, spacing, shape, refuse):
        """Its widths or kernel against the volume's `shape`, as the library
        checks them: `refuse` where they cannot mean what they say, a line on
        stderr for each warning."""

    def check_found(self, found, record, path):
        """Ends the command where what a resumed output at `path` records of
        what its run found (`found`, its FOUND entries) is not what a run writes."""

    def summary_files(self, quicklook):
        """The files of OUTPUT that summarise(), beside the images, writes."""
        return []

    def summarise(self, stored, group, path, quicklook):
        """Once every chunk of its results is stored: what it finds from them
        (as `stored(name)` reads them back), into the run's record (its FOUND
        entries) and the summary_files() of OUTPUT at `path`, the pictures
        among them with --quicklook. A resumed run that was not complete
        summarises again."""
