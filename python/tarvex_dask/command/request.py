"""What a run of tarvex-volume is asked to do: frozen values, each checked
by the front door (options.py) before anything starts, which is all that
the run, its workers and its output see of the arguments."""

import dataclasses
import os
from typing import Optional

from .formats.opening import open_input
from .formats.remote import located
from .formats.volume import Input
from .frozen import keyword_only
from .memory import Budget
from .plan import Plan
from .units import VoxelSize


@keyword_only
@dataclasses.dataclass(frozen=True)
class InputRequest:
    """The volume to read, opened and checked (`source` None where
    --make-input writes it first, as `make_shape` with `seed`), and the
    background: a mask volume, or the value below which voxels are it.
    `data` is the input's fingerprint where the front door has taken it
    (for --resume), so that the run does not read the whole input again."""

    path: str
    level: Optional[int] = None
    select: tuple = ()
    source: Optional[Input] = None
    make_shape: Optional[tuple] = None
    seed: int = 0
    mask_path: Optional[str] = None
    mask: Optional[Input] = None
    background_below: Optional[float] = None
    data: Optional[str] = None

    def opened(self):
        """The input, opened afresh (once --make-input has written it)."""
        return open_input(self.path, self.level, self.select)

    def background_record(self):
        """What the stored record says of the background, None where there is none."""
        if self.mask_path:
            return {"mask": located(self.mask_path)}
        if self.background_below is not None:
            return {"background_below": self.background_below}
        return None


# Beside OUTPUT: the one-pass copies of a compressed input and mask.
INPUT_COPY = ".decompressed.zarr"
MASK_COPY = ".mask.decompressed.zarr"


def beside(output, suffix):
    """A path beside OUTPUT: OUTPUT with `suffix` appended."""
    return f"{output.rstrip(os.sep)}{suffix}"


@keyword_only
@dataclasses.dataclass(frozen=True)
class OutputRequest:
    """Where the results go and how: `resuming` is whether this run finishes
    an output that a run before it began (--resume, and there is one), in
    `chunks`, its own (None until a synthetic input is written); `format`
    the NGFF version it is written in (--format)."""

    path: str
    resuming: bool = False
    chunks: Optional[tuple] = None
    overwrite: bool = False
    force: bool = False
    break_lock: bool = False
    compressor: str = "blosc-lz4:5"
    format: str = "0.4"
    nifti: bool = False
    quicklook: bool = False

    def beside(self, suffix):
        return beside(self.path, suffix)


@keyword_only
@dataclasses.dataclass(frozen=True)
class JobOptions:
    """What each batch job asks its batch system for, beside its memory."""

    queue: Optional[str] = None
    account: Optional[str] = None
    walltime: Optional[str] = None
    directives: tuple = ()
    prologue: tuple = ()
    logs: Optional[str] = None
    interface: Optional[str] = None


@keyword_only
@dataclasses.dataclass(frozen=True)
class ClusterRequest:
    """Where the workers run: `kind` "local" (`workers` processes of this
    machine) or a batch system (`jobs` jobs of one worker each), or the
    cluster at `scheduler`; `budget` is --memory-mib and whose it is."""

    budget: Budget
    kind: str = "local"
    scheduler: Optional[str] = None
    workers: int = 1
    jobs: int = 1
    job: JobOptions = JobOptions()

    @property
    def batch(self):
        return self.kind != "local"

    def planned_workers(self):
        """The workers that the chunk choice plans for before any has started."""
        return self.workers if self.budget.shared else 1


@keyword_only
@dataclasses.dataclass(frozen=True)
class Run:
    """A whole run: what it reads, computes and writes, and where;
    `voxel_size` is what the results' metadata records (None: voxels), and
    `chunk_edge` the edge of --chunk-edge."""

    input: InputRequest
    plan: Plan
    output: OutputRequest
    cluster: ClusterRequest
    voxel_size: Optional[VoxelSize] = None
    chunk_edge: Optional[int] = None
