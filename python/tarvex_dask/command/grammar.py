"""Filter a 3-D volume chunk by chunk, within a memory budget, on a dask cluster.

Reads a 3-D volume and writes into a zarr group, chunk by chunk, without ever
holding the volume in memory whole. INPUT may be:

- a zarr array;
- an OME-Zarr image (NGFF 0.4): level 0, or --level N;
- NIfTI, FILE.nii or FILE.nii.gz, in nibabel's axis order. A .nii.gz cannot
  be read at random (each chunk would decompress the file from its start), so
  it is first copied in one sequential pass into OUTPUT.decompressed.zarr,
  beside OUTPUT, which is removed once the run is complete;
- a TIFF stack, FILE.tif: its pages are planes along the first axis;
- HDF5, FILE.h5:/DATASET (the dataset may be left out if it is the only one);
- a zarr array or OME-Zarr image at an s3://, gs://, https:// or http:// URL
  (--mask too), with the credentials the environment gives (AWS_ACCESS_KEY_ID
  and AWS_SECRET_ACCESS_KEY or AWS_PROFILE, AWS_ENDPOINT_URL;
  GOOGLE_APPLICATION_CREDENTIALS), never in the URL.

The voxel size comes from the file: OME-Zarr's scale and axis units, NIfTI's
zooms and unit (mm if the header names none), TIFF's OME or ImageJ metadata,
HDF5's element_size_um attribute; --voxel-size overrides it. Axes of length 1
beyond the volume's (one time point, one channel) are dropped; pick one
index of any other with --select AXIS=INDEX (AXIS by number, or by name, such
as t or c, where the file names its axes).

It writes the results of each analysis that its options ask for (one at
least; each is described with its options below).

Each result is an OME-Zarr image that viewers open at the voxel size: its
full resolution at OUTPUT/NAME/0, coarser levels (every second voxel of the
one before) at OUTPUT/NAME/1, /2, ..., and the voxel size and unit in its
multiscales metadata.

It runs on the dask cluster at --scheduler ADDRESS; on --jobs batch jobs of
a SLURM, PBS or SGE cluster with --cluster slurm, pbs or sge, each a worker,
replaced should it end before the run and cancelled when the command ends; or
else on a local cluster of --workers single-threaded worker processes. The
chunk size is chosen so that the estimated memory stays within --memory-mib:
on this machine, the whole run's; with --cluster, each batch job's. With
--make-input SHAPE it first writes a synthetic input of that shape (tubes,
sheets and blobs with noise), also chunk by chunk, where no input exists yet.
Progress goes to a terminal as a bar, and elsewhere (a log file) as a line
every 5%.

Example:

    tarvex-volume --make-input 512,512,512 --memory-mib 1024 \\
        --filter average,variance --hessian 1.5 input.zarr output.zarr

The results hold exactly the bits the in-memory calls would give (tarvex's
filters, and SciPy's Gaussian derivatives for the Hessian). The voxels within
half a kernel of the volume's edge, which the moving filters leave untouched,
are zero.

An interrupted run leaves OUTPUT marked incomplete (its attribute
tarvex.complete is false, and missing chunks read as NaN). Run the same
command with --resume to compute only the missing chunks; --overwrite starts
afresh. A run refuses to start when OUTPUT's filesystem has less free space
than the uncompressed size of what it still has to write (--force runs
anyway), and a run that fills it says so: free space and run it with --resume.

One run writes an output at a time: while it runs it holds OUTPUT/.tarvex-lock,
which names its host and process id, and any other run on OUTPUT is refused.
A lock left by a process of this host that has ended is taken over with a
warning; one from another host only with --break-lock.
"""

import argparse
import difflib
import re
import sys

from . import analyses as registry
from . import batch
from .arguments import compressor_option, parse_select, parse_shape, parse_voxel_size
from .errors import PROGRAM, refusal
from .memory import DRIVER_MIB
from .output.compressors import DEFAULT_COMPRESSOR, LEVELS
from .output.zarr_writes import DEFAULT_FORMAT, FORMATS, INNER_CHUNK_EDGE


class OneLineParser(argparse.ArgumentParser):
    """Refuses in one line, which names the option or the argument, and status 2."""

    def error(self, message):
        self.exit(2, refusal(message) + "\n")

    def parse_args(self, args=None, namespace=None):
        # argparse would take a stray argument for OUTPUT and blame the next
        # one, and say nothing of the option a typo meant: the arguments are
        # read once here first, as argparse reads them, to name what is wrong.
        argv = sys.argv[1:] if args is None else list(args)
        roles = roles_of(self, argv)
        parsed, extra = self.parse_known_args(argv, namespace)
        if extra:
            self.error(stray_argument(argv, roles))
        return parsed


# argparse's own test of a value that looks like an option but is a number.
NEGATIVE_NUMBER = re.compile(r"^-\d+$|^-\d*\.\d+$")
# What a word processor makes of "--", in text copied from a document.
DASHES = ("\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2015", "\u2212")


def looks_like_option(token):
    """Whether argparse reads `token` as an option, known or not."""
    return token.startswith("-") and token != "-" and not NEGATIVE_NUMBER.match(token) and " " not in token


def options_named(parser, token):
    """The options that `token` may name: itself, or those it abbreviates."""
    name = token.split("=", 1)[0]
    if name in parser._option_string_actions:
        return [name]
    long = name.startswith("--") and len(name) > 2
    return sorted(o for o in parser._option_string_actions if long and o.startswith(name))


def action_of(parser, token):
    """The option that `token` names, as argparse reads it (in full, as a
    unique abbreviation, or before an '='); None for a positional argument.
    Refuses an option that names none, or more than one."""
    if not looks_like_option(token):
        return None
    name, matches = token.split("=", 1)[0], options_named(parser, token)
    if len(matches) > 1:
        shown = ", ".join(matches[:3]) + (f" and {len(matches) - 3} more" if len(matches) > 3 else "")
        parser.error(f"ambiguous option {name}: it may be {shown}; give the option whole")
    if not matches:
        parser.error(f"unknown option {name}{nearest_option(parser, name)}")
    return parser._option_string_actions[matches[0]]


def nearest_option(parser, name):
    """'; did you mean --X?' for the option nearest `name`, else where the options are listed."""
    bare = {o.lstrip("-"): o for o in parser._option_string_actions if o.startswith("--")}
    near = difflib.get_close_matches(name.lstrip("-").lower(), list(bare), n=1, cutoff=0.6)
    return f"; did you mean {bare[near[0]]}?" if near else f"; {PROGRAM} --help lists the options"


def roles_of(parser, argv):
    """Per argument: the option it names, ("value", option) for an option's
    value, "--" for the separator, or None for INPUT, OUTPUT or a stray.
    Refuses an unknown option and an option whose value is missing."""
    roles, waiting = [], None
    for index, token in enumerate(argv):
        if waiting is not None:
            # argparse takes no value that looks like an option.
            if looks_like_option(token):
                parser.error(missing_value(parser, waiting, token))
            roles.append(("value", waiting))
            waiting = None
        elif token == "--":
            # argparse takes all that follows as INPUT and OUTPUT.
            return roles + ["--"] + [None] * (len(argv) - index - 1)
        else:
            action = action_of(parser, token)
            roles.append(action)
            if action is not None and action.nargs != 0 and "=" not in token:
                waiting = action
    if waiting is not None:
        parser.error(missing_value(parser, waiting, None))
    return roles


def missing_value(parser, action, token):
    """What to say of `action`'s value missing: at the end, or before `token`."""
    option = max(action.option_strings, key=len)
    usage = f"{option} {action.metavar or action.dest.upper()}"
    if token is None:
        return f"{option} needs a value: {usage}"
    if token == "--":
        return f"{option} needs a value ({usage}), but -- (the end of the options) follows it"
    if options_named(parser, token):
        return f"{option} needs a value ({usage}), but the option {token.split('=', 1)[0]} follows it"
    return f"{option} needs a value ({usage}); a value that starts with '-' is written {option}={token}"


def stray_argument(argv, roles):
    """The argument that is neither an option, an option's value, INPUT nor
    OUTPUT, and what INPUT and OUTPUT are taken to be: two that follow each
    other, the last such (as usage shows them), the first two of them where
    they open the command line or follow --, else the last two; else the
    first two."""
    free = [index for index, role in enumerate(roles) if role is None]
    dashed = [argv[index] for index in free if argv[index].startswith(DASHES)]
    if dashed:
        return (
            f"stray argument '{dashed[0]}': it starts with a dash that is not '-' (text copied from a "
            f"document?); type the option's dashes as '-'"
        )
    runs = [[free[0]]]
    for index in free[1:]:
        if index == runs[-1][-1] + 1:
            runs[-1].append(index)
        else:
            runs.append([index])
    pairs = [run for run in runs if len(run) >= 2]
    if not pairs:
        paths = free[:2]
    elif pairs[-1][0] == 0 or roles[pairs[-1][0] - 1] == "--":
        paths = pairs[-1][:2]
    else:
        # What follows an option's value beyond two may be the rest of that value.
        paths = pairs[-1][-2:]
    stray = next(index for index in free if index not in paths)
    token = argv[stray]
    before = roles[stray - 1] if stray else None
    if isinstance(before, tuple):
        after = f" after {argv[stray - 2]} {argv[stray - 1]}"
    elif isinstance(before, argparse.Action) and "=" in argv[stray - 1]:
        after = f" after {argv[stray - 1]}"
    else:
        after = ""
    taken = f"here {argv[paths[0]]} and {argv[paths[1]]}"
    if after:
        return (
            f"stray argument '{token}'{after}: an option's value is one argument (quote it if it holds "
            f"spaces), and {PROGRAM} takes only two others, INPUT and OUTPUT ({taken}); remove '{token}' "
            f"or join it to the value"
        )
    return (
        f"stray argument '{token}': besides its options {PROGRAM} takes two arguments, INPUT and OUTPUT "
        f"({taken}); remove '{token}'"
    )


def make_parser():
    parser = OneLineParser(
        prog=PROGRAM,
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    add_input_options(parser)
    for analysis in registry.ANALYSES:
        analysis.add_options(parser)
    add_output_options(parser)
    add_cluster_options(parser)
    add_batch_job_options(parser)
    add_run_control_options(parser)
    return parser


def nonempty(value):
    """A path or a name, which an empty argument (a variable unset in a script) is not."""
    if not value.strip():
        raise argparse.ArgumentTypeError(f"an empty value ('{value}'); give one")
    return value


def add_input_options(parser):
    group = parser.add_argument_group("the input")
    group.add_argument(
        "input",
        metavar="INPUT",
        type=nonempty,
        help="the volume to read: a zarr array (created first with --make-input), an OME-Zarr image, "
        "FILE.nii, FILE.nii.gz, FILE.tif or FILE.h5:/DATASET; a zarr array's or image's URL (s3://, gs://, "
        "https://)",
    )
    group.add_argument(
        "--make-input",
        metavar="SHAPE",
        type=parse_shape,
        help="first write a synthetic float32 volume of this shape, e.g. 512,512,512, into INPUT, "
        "which must not exist",
    )
    group.add_argument("--seed", type=int, default=0, help="seed of the synthetic input (default: 0)")
    group.add_argument(
        "--voxel-size",
        metavar="Z,Y,X[UNIT]",
        type=parse_voxel_size,
        help="the voxel size along the volume's axes, in their order, e.g. 0.5,0.5,2mm, instead of "
        "the file's; without a unit, in the unit of --hessian",
    )
    group.add_argument(
        "--level", metavar="N", type=int, help="the resolution level of an OME-Zarr INPUT (default: 0)"
    )
    group.add_argument(
        "--select",
        metavar="AXIS=INDEX",
        type=parse_select,
        action="append",
        default=[],
        help="of an INPUT with more than three axes, the index to read along AXIS, by number (from 0) "
        "or name (t, c, ...); may be given for each such axis",
    )
    group.add_argument(
        "--mask",
        metavar="MASK",
        type=nonempty,
        help="a volume of the input's shape, in any INPUT format, non-zero inside: the voxels outside "
        "are set to 0 before the filters and derivatives, and every result is NaN there",
    )
    group.add_argument(
        "--background-below",
        metavar="VALUE",
        type=float,
        help="instead of --mask, the voxels whose value is below VALUE (or NaN) are the background",
    )


def add_output_options(parser):
    group = parser.add_argument_group("the output")
    group.add_argument(
        "output",
        metavar="OUTPUT",
        type=nonempty,
        help="zarr group to write; it must not exist, unless --resume or --overwrite",
    )
    group.add_argument(
        "--compressor",
        metavar="NAME[:LEVEL]",
        type=compressor_option,
        default=DEFAULT_COMPRESSOR,
        help=f"how the results' chunks are compressed: {', '.join(LEVELS)}, each with a level after "
        f"a colon (default: {DEFAULT_COMPRESSOR}; the blosc ones shuffle the float32 bytes first)",
    )
    group.add_argument(
        "--format",
        choices=FORMATS,
        default=DEFAULT_FORMAT,
        help=f"the NGFF version of the results' images (default: {DEFAULT_FORMAT}): 0.4 in zarr 2's format, "
        f"which every OME-Zarr viewer reads; 0.5 in zarr 3's, each computed block one shard of "
        f"{INNER_CHUNK_EDGE}-voxel chunks, which needs Python 3.11 or later",
    )
    group.add_argument(
        "--quicklook",
        action="store_true",
        help="also draw each result into OUTPUT/NAME.png: its three middle slices and a maximum-intensity "
        "projection, at the voxel aspect, from a coarse level; a NIfTI scan's as axial, coronal and sagittal "
        "views turned by its affine, in the neurological convention (the patient's left on the left), its "
        "directions at the edges; any other volume's in array order, its axes named; each colour scale's "
        "limits and what they clip said on it; best_scale in a colour per width, a bar of its widths for the "
        "projection",
    )
    group.add_argument(
        "--nifti",
        action="store_true",
        help="of a NIfTI INPUT, also write each result as OUTPUT/NAME.nii, float32 on the input's affine "
        "(OUTPUT/NAME.nii.gz, compressed, where INPUT is a .nii.gz)",
    )


def add_cluster_options(parser):
    group = parser.add_argument_group("the cluster")
    group.add_argument(
        "--memory-mib",
        metavar="MIB",
        type=float,
        help="the memory budget in MiB: on the local cluster, of the whole run, this process and its "
        f"workers together (default: 1024 per worker and {DRIVER_MIB} more); with --cluster, of each "
        "batch job, and with --scheduler, of each worker (default: 1024). The chunk size is chosen from it",
    )
    group.add_argument(
        "--workers",
        metavar="N",
        type=int,
        help="worker processes of the local cluster, each single-threaded (default: one per core "
        f"this process may use, but no more than --memory-mib gives {2 * DRIVER_MIB} MiB each)",
    )
    group.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        type=nonempty,
        help="run on the dask cluster at this address, e.g. tls://10.0.0.5:8786 "
        "(its workers need tarvex installed), with the client certificates that dask's "
        "distributed.comm.tls settings name; default: a local cluster",
    )
    group.add_argument(
        "--cluster",
        choices=("local",) + batch.KINDS,
        default="local",
        help="where the workers run: a local cluster (default), or batch jobs of a SLURM, PBS or SGE "
        "cluster, one single-threaded worker per job asking for --memory-mib and "
        f"{batch.NANNY_MIB} MiB more (needs dask-jobqueue); the jobs are cancelled when the command ends",
    )
    group.add_argument(
        "--chunk-edge",
        metavar="N",
        type=int,
        help="chunk edge in voxels instead of the largest that fits the budget (it must fit too)",
    )


def add_batch_job_options(parser):
    group = parser.add_argument_group("batch jobs")
    group.add_argument(
        "--jobs",
        metavar="N",
        type=int,
        default=1,
        help="batch jobs to keep running, each replaced if it ends before the run does (default: 1)",
    )
    group.add_argument("--queue", type=nonempty, help="the batch jobs' queue (SLURM's partition)")
    group.add_argument(
        "--account", type=nonempty, help="the account (SGE's project) the batch jobs are charged to"
    )
    group.add_argument(
        "--walltime",
        metavar="HH:MM:SS",
        type=nonempty,
        help="each batch job's time limit (default: dask-jobqueue's configuration, 00:30:00)",
    )
    group.add_argument(
        "--job-directive",
        metavar="TEXT",
        type=nonempty,
        action="append",
        help="a line for each batch job's header, after #SBATCH, #PBS or #$ (repeatable), "
        "e.g. --job-directive=--qos=long",
    )
    group.add_argument(
        "--job-prologue",
        metavar="COMMAND",
        type=nonempty,
        action="append",
        help="a shell command each batch job runs before its worker (repeatable), "
        "e.g. 'module load python' or 'source ~/venv/bin/activate'",
    )
    group.add_argument(
        "--job-logs", metavar="DIR", type=nonempty, help="where the batch jobs write their output"
    )
    group.add_argument(
        "--interface",
        metavar="NAME",
        type=nonempty,
        help="the network interface the scheduler listens on for the batch jobs' workers, e.g. ib0",
    )


def add_run_control_options(parser):
    group = parser.add_argument_group("run control")
    group.add_argument(
        "--resume",
        action="store_true",
        help="finish an interrupted run: compute only the chunks OUTPUT lacks",
    )
    group.add_argument("--overwrite", action="store_true", help="replace an existing OUTPUT")
    group.add_argument(
        "--break-lock",
        action="store_true",
        help="take over OUTPUT's lock from a run on another host, which this one cannot check; "
        "first make sure that run has ended",
    )
    group.add_argument(
        "--force",
        action="store_true",
        help="run even when the free space on OUTPUT's filesystem is less than the uncompressed size "
        "of the results still to be written, which the run otherwise refuses before it writes anything",
    )
