"""--nifti's files: the input's affine, zooms and units, the results' exact
bits, compressed when the input was, written in slabs within the budget."""

import gzip

import numpy as np
import pytest
import zarr

from reference import same_bits
from tarvex_dask.command.formats.opening import open_input
from tarvex_dask.command.output.nifti import write_nifti

pytestmark = [pytest.mark.pipeline]

# Flipped and permuted axes, a shift and anisotropic voxels: nothing a default header would give.
AFFINE = np.array([[0.0, 0.0, -2.0, 30.0], [-0.5, 0.0, 0.0, 12.5], [0.0, 0.75, 0.0, -40.0], [0, 0, 0, 1]])


class Recorded:
    """A zarr array that records the shape of each read."""

    def __init__(self, array):
        self.array, self.reads = array, []
        self.shape, self.chunks = array.shape, array.chunks

    def __getitem__(self, index):
        block = self.array[index]
        self.reads.append(block.shape)
        return block


@pytest.mark.parametrize(
    "suffix, budget_bytes",
    [
        (".nii", 2**30),  # one slab
        (".nii.gz", 2**30),
        (".nii.gz", 8 * 7 * 6 * 4 * 4),  # four planes, two chunks deep, a short slab last
        (".nii.gz", 8 * 7 * 6 * 4),  # one plane: thinner than a chunk
        (".nii", 8 * 7 * 6 * 4 * 3),  # room for three planes: one chunk deep
    ],
)
def test_the_file_holds_the_bits_on_the_inputs_affine_read_in_slabs_within_the_budget(
    tmp_path, suffix, budget_bytes
):
    import nibabel

    given = nibabel.Nifti1Image(np.zeros((7, 6, 11), np.int16), AFFINE)
    given.header.set_xyzt_units("mm", "sec")
    nibabel.save(given, str(tmp_path / f"scan{suffix}"))
    volume = np.random.default_rng(4).standard_normal((7, 6, 11)).astype(np.float32)
    volume[0, 0, 0], volume[1, 2, 3] = np.nan, -np.inf
    level = Recorded(zarr.array(volume, chunks=(4, 3, 2)))
    path = str(tmp_path / f"result{suffix}")
    affine = open_input(str(tmp_path / f"scan{suffix}")).orientation
    write_nifti(level, str(tmp_path / f"scan{suffix}"), path, budget_bytes, affine)

    with open(path, "rb") as f:
        assert (f.read(2) == b"\x1f\x8b") == suffix.endswith(".gz")
    if suffix.endswith(".gz"):
        with gzip.open(path) as f:
            assert len(f.read()) == 352 + volume.size * 4
    written = nibabel.load(path)
    source = nibabel.load(str(tmp_path / f"scan{suffix}"))
    assert np.array_equal(written.affine, source.affine) and np.allclose(written.affine, AFFINE)
    assert written.header.get_zooms() == source.header.get_zooms() == (0.5, 0.75, 2.0)
    assert written.header.get_xyzt_units() == ("mm", "sec")
    assert written.get_data_dtype() == np.dtype("<f4") and written.shape == volume.shape
    assert same_bits(np.asarray(written.dataobj), volume)
    # Slabs along the last axis, whole planes, each within an eighth of the budget.
    assert all(r[:2] == (7, 6) and np.prod(r) * 4 <= max(budget_bytes // 8, 7 * 6 * 4) for r in level.reads)
    assert sum(r[2] for r in level.reads) == 11
