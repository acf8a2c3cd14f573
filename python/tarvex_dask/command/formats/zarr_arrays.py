"""zarr arrays and OME-Zarr images, of zarr 2 or zarr 3 (NGFF 0.4 or 0.5): a
level's array, its axes and its voxel size from the multiscales metadata."""

import zarr

from ...layout import UNITS, unit_of
from ..errors import Damaged, Refused, one_line
from .axes import EITHER, OTHER, SPACE
from .foreign import said_of
from .multiscales import level_of
from .remote import zarr_node_source
from .volume import Opened
from .zarr_nodes import array_file, nodes, sound_grid, unsound_grid


def zarr_node(where, path):
    """The zarr array or group at `where`, a path or a zarr store, which INPUT
    names as `path`; refused in one line where zarr opens none there."""
    if isinstance(where, str):
        sound_grid(f"the zarr array {path}", where)
    try:
        return nodes.open_node(where)
    except Refused:
        raise
    except Exception as error:  # no zarr folder, or a .zarray of another writer's making
        raise Refused(
            f"{path} is not a zarr array or group zarr can open ({said_of(error)}); give a 3-D volume"
        ) from None


def _open_zarr(path, level, where=None):
    """The volume of the zarr array or OME-Zarr image that INPUT `path` names,
    read from `where` (a path or a zarr store; `path` itself by default)."""
    # A URL's store, its failures said in one line.
    node = zarr_node(zarr_node_source(path) if where is None else where, path)
    if isinstance(node, zarr.Array):
        if level is not None:
            raise Refused(f"--level picks a resolution level of an OME-Zarr image; {path} is a zarr array")
        sound_array(path, node)
        kind = "zarr array" if nodes.node_format(node) == 2 else "zarr 3 array"
        return Opened(kind, [], None, node.chunks, None, node)
    image = level_of(path, node, level)
    array, axes = image.array, image.axes
    sound_array(path, array)
    names = [a["name"] for a in axes]
    roles = tuple(role_of(a) for a in axes)
    space = [i for i, r in enumerate(roles) if r == SPACE]
    units = [unit_of(axes[i].get("unit")) for i in space]
    if None in units or not units:
        voxel_size = (tuple(image.scale), None)
    else:
        # One unit for all axes: the smallest of theirs.
        unit = min(units, key=UNITS.get)
        factors = {i: 10.0 ** (UNITS[u] - UNITS[unit]) for i, u in zip(space, units)}
        voxel_size = (tuple(s * factors.get(i, 1.0) for i, s in enumerate(image.scale)), unit)
    version = f" (NGFF {image.version:.10})" if image.version.startswith("0.5") else ""
    kind = f"OME-Zarr image{version}, level {level or 0} of {image.levels}"
    return Opened(kind, names, roles, array.chunks, voxel_size, array)


def role_of(axis):
    """An axis's role by its NGFF type, else by its name (t, c, z, y, x)."""
    kind, name = axis.get("type"), axis["name"].lower()
    if kind == "space" or kind is None and name in ("x", "y", "z"):
        return SPACE
    return OTHER if kind is not None or name in ("t", "c") else EITHER


def sound_array(path, array):
    """Refuses an array whose .zarray (or zarr.json) zarr opened without
    checking it: a shape of other than whole numbers, chunks of other than
    positive ones, or chunks missing with no fill value."""
    what = f"array {array.path} of {path}" if array.path else f"the zarr array {path}"
    file = array_file(array)
    try:
        shape, chunks = array.shape, array.chunks
    except Exception as error:  # a chunk grid that zarr 3 reads but gives no chunks of
        raise Refused(f"{what}: its {file} gives chunks that cannot be read ({one_line(error)})") from None
    unsound_grid(what, file, shape, chunks)
    no_fill_value(path, array)


def no_fill_value(path, array):
    """Refuses an array with chunks missing and no fill value, which zarr reads
    as whatever memory held; with one, they read as it, as zarr means them to."""
    if array.fill_value is None and array.nchunks_initialized < array.nchunks:
        what = f"array {array.path} of {path}" if array.path else f"the zarr array {path}"
        raise Damaged(
            f"{array.nchunks - array.nchunks_initialized} of the {array.nchunks} chunks of {what} are "
            f"missing and it has no fill value, so zarr would read them as whatever memory held; restore "
            f'the missing chunk files, or set the value they stand for as "fill_value" in its .zarray'
        )
