"""NIfTI files: the header's shape, scaling and voxel size, checked against the
file's length, its orientation where it is a sound one, and the decompressed
copy of a .nii.gz, which is read at random only at great cost."""

import logging
import math
import os

import numpy as np
import zarr

from ...layout import nifti_unit
from ..errors import Damaged, Refused, one_line
from .axes import roles_of_names
from .foreign import Reported, read_by
from .lazy import Lazy
from .volume import Opened
from .zarr_nodes import nodes


def _open_nifti(path):
    header, mends = mended_header(path)
    proxy = nifti_proxy(path, header)
    dtype = proxy.dtype
    if not (np.isnan(proxy.slope) or (proxy.slope == 1 and proxy.inter == 0)):
        dtype = np.float64  # scaled on reading, as nibabel does
    shape = proxy.shape
    if any(n < 0 for n in shape):
        raise Refused(
            f"{path}: its header is damaged: it describes voxels of shape {shape}; restore the file "
            f"from a copy, or write it again"
        )
    end = proxy.offset + math.prod(shape) * proxy.dtype.itemsize
    # A .nii.gz says nothing of its length until it is decompressed, which
    # its one-pass copy does first.
    if not path.lower().endswith(".gz") and os.path.getsize(path) < end:
        raise Damaged(
            f"{path} is cut short: its header describes {shape} {proxy.dtype} voxels from byte "
            f"{proxy.offset}, {end} bytes in all, but the file holds {os.path.getsize(path)}; restore it "
            f"from a copy, or write it again"
        )
    with read_by(path, "a NIfTI file nibabel"):
        zooms = header_as_written(path, type(header)).get_zooms()
    unit = nifti_unit(space_unit(header))
    voxel_size = (tuple(float(z) for z in zooms[:3]) + (1.0,) * (len(shape) - 3), unit)
    names = ["x", "y", "z", "t", "u", "v", "w"][: len(shape)]
    # The data lie in Fortran order: slabs along the third axis are contiguous.
    chunks = (shape[0], shape[1], 1) + (1,) * (len(shape) - 3) if len(shape) >= 3 else shape
    affine, notes = orientation(path, header)
    # The voxel size is read as written (header_as_written), whatever nibabel mends of the pixdims.
    mends = [m for m in mends if not m.startswith("pixdim")]
    notes = tuple(f"note: {path}: nibabel mended its header as it read it: {m}" for m in mends) + notes
    return Opened(
        kind="NIfTI" + (", gzip-compressed" if path.lower().endswith(".gz") else ""),
        names=names,
        roles=roles_of_names(names, space="xyz"),
        chunks=chunks,
        voxel_size=voxel_size,
        array=Lazy("nifti", path, None, shape, dtype),
        orientation=affine,
        notes=notes,
    )


def space_unit(header):
    """nibabel's name of the unit of the header's voxel size, "unknown" for
    a code that names none (NIfTI's unknown unit is taken for mm)."""
    from nibabel.nifti1 import unit_codes

    code = int(header["xyzt_units"]) & 0x07
    return unit_codes.label[code] if code in unit_codes.value_set() else "unknown"


def read_header(path):
    """The NIfTI-1 or NIfTI-2 header of `path` (gzip-compressed or not), as
    nibabel reads it; refused where it is none. Unlike nibabel.load, it
    computes no affine, which a damaged qform would end in."""
    return mended_header(path)[0]


def mended_header(path):
    """The header of `path` and what nibabel mended in it on reading (a
    sizeof_hdr of the wrong value, pixdims of the wrong sign), which nibabel
    would print on stderr beside the command's own lines."""
    import nibabel
    from nibabel.imageglobals import LoggingOutputSuppressor
    from nibabel.imageglobals import logger as nibabel_logger
    from nibabel.openers import ImageOpener

    reported = Reported(logging.WARNING)
    # nibabel's own handler prints; the suppressor takes it off while ours listens.
    with read_by(path, "a NIfTI file nibabel"), LoggingOutputSuppressor():
        nibabel_logger.addHandler(reported)
        try:
            with ImageOpener(path) as f:
                first = f.read(4)
            sizes = {int.from_bytes(first, "little"), int.from_bytes(first, "big")}
            kind = nibabel.Nifti2Header if nibabel.Nifti2Header.sizeof_hdr in sizes else nibabel.Nifti1Header
            with ImageOpener(path) as f:
                header = kind.from_fileobj(f)
        finally:
            nibabel_logger.removeHandler(reported)
    return header, tuple(reported.messages)


def header_as_written(path, kind):
    """The header as the file holds it: nibabel's check, as it reads one, makes
    a pixdim of 0 into 1 and a negative one positive, which would pass a voxel
    size that the file lacks."""
    from nibabel.openers import ImageOpener

    with ImageOpener(path) as f:
        return kind.from_fileobj(f, check=False)


def nifti_proxy(path, header=None, keep_file_open=False):
    """The voxels of the NIfTI file at `path`, read lazily by nibabel."""
    from nibabel.arrayproxy import ArrayProxy

    header = read_header(path) if header is None else header
    with read_by(path, "a NIfTI file nibabel"):
        return ArrayProxy(path, header, keep_file_open=keep_file_open)


def orientation(path, header):
    """The affine that orients the volume, the sform's or else the qform's, as
    nibabel chooses them, and a note on each that its code gives but which is
    no finite invertible affine; None where neither is one."""
    from nibabel.spatialimages import HeaderDataError

    problems = []
    for name, get in (("sform", header.get_sform), ("qform", header.get_qform)):
        if int(header[f"{name}_code"]) == 0:
            continue
        try:
            # A header's NaN or infinity, cast and multiplied, is what unsound() tells.
            with np.errstate(all="ignore"):
                affine = np.asarray(get(), np.float64)
        except (ValueError, HeaderDataError) as error:
            problems.append(f"its {name} cannot be computed ({one_line(error)})")
            continue
        problem = unsound(affine)
        if problem is None:
            notes = (f"note: {path}: {'; '.join(problems)}; its {name} orients it",) if problems else ()
            return affine, notes
        problems.append(f"its {name} {problem}")
    if not problems:
        return None, ()
    return None, (
        f"note: {path}: {'; '.join(problems)}, so its orientation is unknown: --quicklook draws the "
        f"results in array order and --nifti writes them without an orientation",
    )


def unsound(affine):
    """What makes `affine` no orientation of a volume, None where it is one:
    finite, and invertible as nibabel's io_orientation needs it (the rank
    of its axes' directions is 3 by NumPy's tolerance, which is nibabel's)."""
    if not np.isfinite(affine).all():
        return "holds NaN" if np.isnan(affine).any() else "holds infinity"
    # float32 in the header: squares in float64 cannot overflow.
    axes = affine[:3, :3]
    lengths = np.sqrt((axes**2).sum(axis=0))
    if (lengths == 0).any() or np.linalg.matrix_rank(axes / lengths) < 3:
        return "is not invertible (it maps the voxels onto a plane, a line or a point)"
    return None


def earlier_copy(source, path):
    """The copy of `source` that an earlier run made at `path`, complete or
    not, of this input or of what stood at its path then; None where nothing
    stands there. Refused where anything else does, which the copy must not
    replace: a link too, which the copy would be written through."""
    if not os.path.lexists(path):
        return None
    try:
        copy = None if os.path.islink(path) else nodes.open_node(path)
    except Exception:
        copy = None
    copy = copy if isinstance(copy, zarr.Array) else None
    if copy is None or copy.attrs.get("copy_of") != os.path.abspath(source.path):
        raise Refused(
            f"{path} exists, and it is no copy of {source.path} that tarvex-volume made, so the "
            f"decompressed copy of it cannot go there; move {path} away, or choose another OUTPUT "
            f"(the copy is made beside it)"
        )
    return copy


def decompressed(source, path, budget_bytes, data):
    """A compressed NIfTI, copied in one sequential pass into a zarr array at
    `path`; a complete copy there already is reused only where it is of the
    input whose fingerprint is `data` (Input.fingerprint), and made anew
    otherwise: the file at the input's path may have been replaced since."""
    copy = earlier_copy(source, path)
    if copy is not None and copy.attrs.get("complete") and copy.attrs.get("input_data") == data:
        return source._replace(array=copy, select=(slice(None),) * 3, chunks=copy.chunks, compressed=False)
    n0, n1, n2 = source.shape
    plane = n0 * n1 * max(source.dtype.itemsize, 4)
    # Slabs along the last axis are contiguous in the file; each slab held
    # twice (as read and as written) within a quarter of the budget.
    depth = int(max(1, min(n2, 64, budget_bytes // (8 * plane))))
    # A zarr 2 array, which a run resumed by either zarr reads.
    copy = nodes.new_array(
        path, shape=source.shape, dtype=source.dtype, chunks=(min(n0, 128), min(n1, 128), depth)
    )
    copy.attrs.update(copy_of=os.path.abspath(source.path), input_data=data)
    for k in range(0, n2, depth):
        index = tuple(slice(k, k + depth) if a == 2 else s for a, s in enumerate(source.select))
        copy[:, :, k : k + depth] = source.array[index]
    copy.attrs["complete"] = True
    return source._replace(array=copy, select=(slice(None),) * 3, chunks=copy.chunks, compressed=False)
