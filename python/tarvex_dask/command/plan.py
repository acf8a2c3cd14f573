"""What a run of the command computes: the settings of each analysis that
the arguments ask for, and what the run's record says of them."""

import dataclasses
from typing import Optional

from .formats.remote import located
from .frozen import keyword_only


@keyword_only
@dataclasses.dataclass(frozen=True)
class Plan:
    """What a run computes, and the margins its blocks need.

    `analyses` holds the settings of each analysis of the registry, in its
    order, those not asked for among them (they compute nothing, and their
    record says so); `spacing` is the voxel size in the unit of the widths,
    None where they are in voxels; `mask` describes the background as the
    record states it (the path of --mask, or the threshold of
    --background-below)."""

    analyses: tuple = ()
    itemsize: int = 4
    spacing: Optional[tuple] = None
    mask: Optional[dict] = None

    @property
    def margin(self):
        """Per axis, the widest margin that an analysis's blocks need."""
        margins = [settings.margin(self.spacing) for settings in self.analyses]
        return tuple(max((m[axis] for m in margins), default=0) for axis in range(3))

    def computed_names(self):
        """What the derivatives' pass computes and stores, analysis by analysis."""
        return [name for settings in self.analyses for name in settings.computed()]

    def measured_names(self):
        """What the second pass computes from the stored results of the first."""
        return [name for settings in self.analyses for name in settings.measured()]

    def output_names(self):
        """What OUTPUT holds once the run is complete."""
        kept = {name for settings in self.analyses for name in settings.outputs()}
        return [name for name in self.computed_names() + self.measured_names() if name in kept]

    def scratch_names(self):
        """The results stored for the second pass only, removed once the run is complete."""
        return [name for name in self.computed_names() if name not in self.output_names()]

    def image(self, name):
        """The Image (analyses/settings.py) of the result `name`."""
        for settings in self.analyses:
            if name in settings.computed() + settings.measured():
                return settings.image(name)
        raise KeyError(name)

    def summary_files(self, quicklook):
        """The files beside the images that the analyses' summaries write."""
        return [name for settings in self.analyses for name in settings.summary_files(quicklook)]

    def summarise(self, stored, group, path, quicklook):
        for settings in self.analyses:
            settings.summarise(stored, group, path, quicklook)

    def results(self, volume):
        """The lazy results of the derivatives' pass, in the order of computed_names()."""
        return [result for settings in self.analyses for result in settings.results(volume, self.spacing)]

    def measures(self, stored, group, inside=None):
        """The lazy results of the second pass, in the order of measured_names()."""
        measures = [settings.measures_of(stored, group, inside) for settings in self.analyses]
        return [result for results in measures for result in results]

    def recorded(self):
        """The option or fact that each entry of the run's record comes from."""
        return {
            "input": "INPUT",
            "input_shape": "the input's shape",
            "input_dtype": "the input's dtype",
            "input_volume": "the volume read (--level, --select)",
            "input_data": "the input's data",
            **{key: said for settings in self.analyses for key, said in settings.RECORDED.items()},
            "mask": "--mask or --background-below",
            "compressor": "--compressor",
            "format": "--format",
        }

    def width_entries(self):
        """The record's entries of widths, each with the entry of their unit."""
        return {key: unit for settings in self.analyses for key, unit in settings.WIDTH_ENTRIES.items()}

    def found(self):
        """The entries of the record that hold what the run found rather than what it was asked."""
        return [key for settings in self.analyses for key in settings.FOUND]

    def check_found(self, found, record, path):
        for settings in self.analyses:
            settings.check_found(found, record, path)

    def record(self, source_path, source, data):
        """What --resume compares with the stored run's; `data` is the input's
        fingerprint (Input.fingerprint), which reads all of it, so it is taken once."""
        record = {
            "input": located(source_path),
            "input_shape": list(source.shape),
            "input_dtype": str(source.dtype),
            "input_volume": source.selected(),
            "input_data": data,
        }
        for settings in self.analyses:
            record.update(settings.record(self.spacing))
        return {**record, "mask": self.mask}
