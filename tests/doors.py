"""What every door of the tool does with any value it is given, for the fuzz
tests of each door: the command's front door answers with a run whose values
are sane or with one line that names what was wrong; a library function
returns or raises one error that names it. Neither may end in a traceback."""

import contextlib
import io
import json
import math
import os

from hypothesis import HealthCheck, settings

# The same examples in every run, so that a failure found in CI reproduces
# here; each test sets its own count, which bounds its time.
FUZZ = settings(
    derandomize=True,
    database=None,
    deadline=None,
    suppress_health_check=list(HealthCheck),
    max_examples=100,
)

PREFIX = "tarvex-volume: error: "


def front_door(argv):
    """`options.parse(argv)` in this process, as the command runs it before
    any worker starts: (the run, None), or (None, the refusal's line). What
    else the front door prints (warnings) is returned as the third value."""
    from tarvex_dask.command import options

    printed = io.StringIO()
    with contextlib.redirect_stderr(printed):
        try:
            run = options.parse(list(argv))
        except SystemExit as refused:
            code = refused.code
            text = printed.getvalue() + (code if isinstance(code, str) else "")
            lines = text.strip().splitlines()
            assert code not in (0, None), f"{argv}: SystemExit({code!r}) is no refusal"
            assert lines, f"{argv}: refused without a word"
            line = lines[-1]
            assert line.startswith(PREFIX), f"{argv}: refusal without the prefix: {line!r}"
            assert "Traceback" not in text, f"{argv}: {text}"
            # Its own words: the paths it names are as long as the test's folders.
            length = len(shorn_of_paths(line, argv))
            assert length <= 400, f"{argv}: a refusal of {length} characters besides its paths: {line!r}"
            return None, line, lines[:-1]
    return run, None, printed.getvalue().strip().splitlines()


def shorn_of_paths(line, argv):
    """`line` with each path that `argv` gives, and its folder, cut to "P"."""
    paths = {a for a in map(str, argv) if os.sep in a} | {
        os.path.dirname(a) for a in map(str, argv) if os.sep in a
    }
    for path in sorted(paths - {""}, key=len, reverse=True):
        line = line.replace(path, "P")
    return line


def sane_run(run):
    """The values a run computes with are finite and of sane sizes, and what
    it records of them is JSON without NaN or infinities."""
    from tarvex_dask.checks import LARGEST_RADIUS_VOXELS, SPACING_RANGE

    low, high = SPACING_RANGE
    spacing = run.plan.spacing
    if spacing is not None:
        assert len(spacing) == 3 and all(low <= s <= high for s in spacing), spacing
    margin = run.plan.margin
    assert all(isinstance(m, int) and 0 <= m <= LARGEST_RADIUS_VOXELS for m in margin), margin
    if run.voxel_size is not None:
        assert run.voxel_size.unit and all(low <= s <= high for s in run.voxel_size.sizes), run.voxel_size
    for analysis in run.plan.analyses:
        json.dumps(analysis.record(spacing), allow_nan=False)
    # Each result one image of OUTPUT, of a dtype that its writers take.
    names = run.plan.computed_names() + run.plan.measured_names()
    assert len(set(names)) == len(names), names
    assert all(run.plan.image(name).dtype in ("float32", "uint8") for name in names), names
    # An output format that this zarr writes.
    from tarvex_dask.command.output.zarr_writes import FORMATS, format_refusal

    assert run.output.format in FORMATS and format_refusal(run.output.format) is None, run.output.format
    if run.input.make_shape:
        assert isinstance(run.input.seed, int) and run.input.seed >= 0, run.input.seed
    source = run.input.source
    if source is not None:
        assert len(source.shape) == 3 and all(n > 0 for n in source.shape), source.shape
        # The input's orientation, where its file gives one, is a finite 4x4 affine.
        orientation = source.orientation
        if orientation is not None:
            assert orientation.shape == (4, 4) and all(math.isfinite(v) for v in orientation.flat), (
                orientation
            )


def library_call(function_name, call):
    """`call()`: its result, or None if it refused with an error that names
    `tarvex_dask.<function_name>()` in one line."""
    try:
        return call()
    except (ValueError, TypeError) as refused:
        message = str(refused)
        assert message.startswith(f"tarvex_dask.{function_name}()"), message
        assert "\n" not in message, message
        return None
