"""What zarr holds beside a block while it stores it in OUTPUT, in each --format:
the block-sized buffers that memory.py's model counts (ENCODED_COPIES).

    build/venv-3.13/bin/python benchmarks/shard_memory.py

Each case runs in a process of its own, under tracemalloc, which sees the
buffers that zarr and numcodecs allocate through Python.
"""

import subprocess
import sys

CASE = """
import sys, tempfile, tracemalloc
import numpy as np
from tarvex_dask.command.output.compressors import compressor_named
from tarvex_dask.command.output.zarr_writes import create_array, open_group

edge, ngff_format, compressor = int(sys.argv[1]), sys.argv[2], sys.argv[3]
group = open_group(tempfile.mkdtemp(), "w-", ngff_format)
codec = compressor_named(compressor)
array = create_array(group, "r", (edge,) * 3, (edge,) * 3, "float32", float("nan"), codec)
block = np.random.default_rng(0).standard_normal((edge,) * 3).astype(np.float32)
array[:2, :2, :2] = block[:2, :2, :2]  # the codecs' first use, before the count
tracemalloc.start()
array[...] = block
print(tracemalloc.get_traced_memory()[1] / block.nbytes)
"""


def main():
    formats = ["0.4", "0.5"] if sys.version_info >= (3, 11) else ["0.4"]
    print("format  block  compressor   held beside the block (blocks)")
    for ngff_format in formats:
        for edge in (128, 256):
            for compressor in ("blosc-lz4:5", "zstd:1", "none"):
                args = [sys.executable, "-c", CASE, str(edge), ngff_format, compressor]
                held = float(subprocess.run(args, capture_output=True, text=True, check=True).stdout)
                print(f"{ngff_format:6}  {edge:>4}³  {compressor:11}  {held:.2f}")


if __name__ == "__main__":
    main()
