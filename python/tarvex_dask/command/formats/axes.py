"""The volume's three axes picked from a file's: what each reader knows of its
axes' roles, and --select, which picks an index of every axis but three space
axes."""

from ..errors import Refused

# What a file says an axis is: one of the volume's (a space axis), another
# (time, channel, samples of a colour), or nothing either way (a zarr array's,
# an HDF5 dataset's, a TIFF's pages).
SPACE = "space"
OTHER = "other"
EITHER = "either"


def roles_of_names(names, space, either=""):
    """Each axis's role from its name: SPACE for those in `space`, EITHER for
    those in `either`, OTHER for the rest."""
    return tuple(SPACE if n in space else EITHER if n in either else OTHER for n in names)


def space_names(names):
    """The file's names of the volume's axes where they are x, y and z in some
    order, else z, y, x: the names viewers show."""
    names = [n.lower() for n in names]
    return tuple(names) if sorted(names) == ["x", "y", "z"] else ("z", "y", "x")


def selection(path, shape, names, roles, select):
    """Per axis slice(None) or the index chosen, `select` as (axis, index)
    pairs; `roles` gives each axis's role (None: any may be the volume's).
    What is left is three axes, none of them one the file says is not space;
    an index of a space axis is refused, since the volume is all of it."""
    roles = tuple(roles) if roles is not None else (EITHER,) * len(shape)

    def label(axis):
        return f"{names[axis]} ({shape[axis]})" if names else f"{axis} ({shape[axis]})"

    chosen = [slice(None)] * len(shape)
    lowered = [n.lower() for n in names]
    for given, index in select:
        axis = given
        if isinstance(axis, str) and not axis.isdigit():
            if axis.lower() not in lowered:
                raise Refused(
                    f"--select {given}={index}: {path} has no axis {axis!r}; its axes are "
                    f"{', '.join(names) if names else 'unnamed'} (numbers 0 to {len(shape) - 1})"
                )
            axis = lowered.index(axis.lower())
        axis = int(axis)
        if not 0 <= axis < len(shape) or not -shape[axis] <= index < shape[axis]:
            raise Refused(
                f"--select {given}={index} is outside {path}'s shape {tuple(shape)}; axes are "
                f"numbered from 0, and an index runs from 0 to the axis's length minus 1"
            )
        if roles[axis] == SPACE:
            others = [label(a) for a, r in enumerate(roles) if r != SPACE]
            raise Refused(
                f"--select {given}={index}: axis {label(axis)} is a space axis of {path}, and the "
                f"volume is the whole of its space axes; --select picks an index of the other axes"
                + (f": {', '.join(others)}" if others else ", and it has none")
            )
        chosen[axis] = index % shape[axis]
    # Axes of length 1 that are not space (a single time point or channel) go.
    for axis, n in enumerate(shape):
        if isinstance(chosen[axis], slice) and n == 1 and roles[axis] == OTHER:
            chosen[axis] = 0
    left = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    ones = [a for a in left if shape[a] == 1 and roles[a] == EITHER]
    for axis in ones[: max(0, len(left) - 3)]:
        chosen[axis] = 0
    left = [a for a, s in enumerate(chosen) if isinstance(s, slice)]
    kept = tuple(shape[a] for a in left)
    if len(left) < 3:
        raise Refused(f"{path} holds {len(left)}-D data of shape {kept}; a 3-D volume is needed")
    others = [a for a in left if roles[a] == OTHER]
    if len(left) > 3:
        named = ", ".join(label(a) for a in left)
        extra = [a for a in left if roles[a] != SPACE] or left
        example = names[extra[0]] if names else extra[0]
        raise Refused(
            f"{path} holds a {len(left)}-D volume of shape {kept} (axes {named}); tarvex-volume reads "
            f"one 3-D volume: pick one index of each other axis with --select AXIS=INDEX, such as "
            f"--select {example}=0"
        )
    if others:
        space = [label(a) for a in left if roles[a] != OTHER]
        raise Refused(
            f"{path} has {len(space)} space axes ({', '.join(space)}) beside {label(others[0])}, which "
            f"it records as no space axis; tarvex-volume reads a volume of three space axes"
        )
    return tuple(chosen)
