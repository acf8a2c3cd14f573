"""The memory budget as a promise: every process of a run, sampled from the
kernel's high-water marks, together within --memory-mib, for each kind of
work, on a volume large enough that the budget decides the chunks."""

import numpy as np
import pytest

from on_disk import save_volume
from processes import run_sampling_peaks, under_address_sanitizer

pytestmark = pytest.mark.skipif(
    under_address_sanitizer(), reason="AddressSanitizer's shadow memory is not the run's"
)

BUDGET_MIB = 900

JOBS = {
    "eigenvalues": ["--hessian", "1.5"],
    "vectors": ["--hessian", "1.5", "--vectors"],
    "measures over three scales with a mask": [
        *("--hessian", "1", "--hessian", "2", "--hessian", "3"),
        *("--measure", "eigenvalues,vesselness,tube,sheet,blob", "--mask", "mask.zarr"),
    ],
    "filters": ["--filter", "average,variance", "--kernel", "5,5,5"],
    "structure tensor at two widths with a mask": [
        *("--structure-tensor", "1", "--integration", "2", "--integration", "4"),
        *("--measure", "direction,normal,fractional_anisotropy,colour", "--mask", "mask.zarr"),
    ],
}


@pytest.fixture(scope="module")
def scan(tmp_path_factory):
    directory = tmp_path_factory.mktemp("budget")
    rng = np.random.default_rng(4)
    shape = (176, 168, 160)
    volume = rng.normal(size=shape).astype(np.float32)
    save_volume(directory / "in.zarr", volume, chunks=(64, 64, 64))
    inside = np.zeros(shape, np.uint8)
    inside[20:150, 10:160, 30:140] = 1
    save_volume(directory / "mask.zarr", inside, chunks=(64, 64, 64))
    return directory


@pytest.mark.parametrize("job", list(JOBS))
def test_every_process_of_a_run_stays_within_the_budget(scan, job):
    args = ["--workers", "2", "--memory-mib", str(BUDGET_MIB), *JOBS[job], "in.zarr"]
    output = f"out-{job.split()[0]}.zarr"
    code, out, err, peaks = run_sampling_peaks(*args, output, cwd=scan)
    assert code == 0, err
    # The chunks were the budget's choice, not the volume's: at least four blocks a worker.
    blocks = int(out.split(" blocks,")[0].rsplit(" ", 1)[1])
    assert blocks >= 4, out
    assert sum(peaks.values()) <= BUDGET_MIB, f"{job}: {sorted(round(p) for p in peaks.values())} MiB"
