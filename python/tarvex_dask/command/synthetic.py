"""The synthetic input of --make-input: tubes, sheets and blobs with noise, written chunk by chunk."""

import dask.array as da
import numpy as np

from .formats.zarr_nodes import nodes
from .progress import run_with_progress


def seed_refusal(seed):
    """Why NumPy takes no `seed` for the blocks' noise, as synthetic_block seeds it; None if it does."""
    try:
        np.random.default_rng([seed, 0, 0, 0])
    except (ValueError, TypeError) as wrong:
        return f"--seed {seed} cannot seed the synthetic input's noise ({wrong}); give an integer from 0 up"
    return None


def synthetic_block(block_info=None, seed=0):
    """Tubes, sheets and blobs over a smooth background, plus Gaussian noise.

    Every structure is a closed form of the global coordinates, so blocks
    agree where they meet; the noise is seeded by the block's position.
    """
    location = block_info[None]["array-location"]
    shape = block_info[None]["chunk-shape"]
    z, y, x = np.meshgrid(*(np.arange(a, b, dtype=np.float32) for a, b in location), indexing="ij")
    period = np.float32(48)
    # Tubes along axis 0, sheets normal to axis 1, blobs on a lattice.
    tz, ty, tx = (np.mod(c, period) - period / 2 for c in (z, y, x))
    tubes = np.exp(-(ty * ty + tx * tx) / np.float32(2 * 2.0**2))
    sheets = np.exp(-((np.mod(y + z / 3, np.float32(37)) - np.float32(18)) ** 2) / np.float32(2 * 1.5**2))
    blobs = np.exp(-(tz * tz + (ty - 12) ** 2 + (tx - 12) ** 2) / np.float32(2 * 3.0**2))
    background = np.float32(0.2) * np.sin(z / np.float32(60)) * np.cos(x / np.float32(75))
    rng = np.random.default_rng([seed, *(a for a, _ in location)])
    noise = np.float32(0.1) * rng.standard_normal(shape, dtype=np.float32)
    return (tubes + sheets + blobs + background + noise).astype(np.float32)


def make_input(path, shape, chunks, seed):
    chunks = tuple(min(c, n) for c, n in zip(chunks, shape))
    volume = da.map_blocks(
        synthetic_block,
        chunks=da.core.normalize_chunks(chunks, shape),
        dtype=np.float32,
        meta=np.empty((0, 0, 0), np.float32),
        seed=seed,
    )
    print(f"writing a synthetic {shape} input to {path} in chunks of {chunks}", flush=True)
    # In zarr 2's format, which either zarr reads: the input goes wherever its user does.
    stored = nodes.new_array(path, shape=shape, chunks=chunks, dtype=np.float32)
    run_with_progress(volume.to_zarr(stored, compute=False))
