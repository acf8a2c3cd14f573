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
- HDF5, FILE.h5:/DATASET (the dataset may be left out if it is the only one).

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

from . import analyses as registry
from . import batch
from .arguments import compressor_option, parse_select, parse_shape, parse_voxel_size
from .memory import DRIVER_MIB
from .output.compressors import DEFAULT_COMPRESSOR, LEVELS


class OneLineParser(argparse.ArgumentParser):
    """Refuses in one line, which names the option or the file, and status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message}\n")


def make_parser():
    parser = OneLineParser(
        prog="tarvex-volume",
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


def add_input_options(parser):
    group = parser.add_argument_group("the input")
    group.add_argument(
        "input",
        help="the volume to read: a zarr array (created first with --make-input), an OME-Zarr image, "
        "FILE.nii, FILE.nii.gz, FILE.tif or FILE.h5:/DATASET",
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
        "output", help="zarr group to write; it must not exist, unless --resume or --overwrite"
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
    group.add_argument("--queue", help="the batch jobs' queue (SLURM's partition)")
    group.add_argument("--account", help="the account (SGE's project) the batch jobs are charged to")
    group.add_argument(
        "--walltime",
        metavar="HH:MM:SS",
        help="each batch job's time limit (default: dask-jobqueue's configuration, 00:30:00)",
    )
    group.add_argument(
        "--job-directive",
        metavar="TEXT",
        action="append",
        help="a line for each batch job's header, after #SBATCH, #PBS or #$ (repeatable), "
        "e.g. --job-directive=--qos=long",
    )
    group.add_argument(
        "--job-prologue",
        metavar="COMMAND",
        action="append",
        help="a shell command each batch job runs before its worker (repeatable), "
        "e.g. 'module load python' or 'source ~/venv/bin/activate'",
    )
    group.add_argument("--job-logs", metavar="DIR", help="where the batch jobs write their output")
    group.add_argument(
        "--interface",
        metavar="NAME",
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
