"""Over the build pinned to AVX-512, under valgrind, which emulates no AVX-512,
or on a processor without it: each moving filter must refuse with a
RuntimeError that names the function, the instruction set and the remedy,
before it writes anything, where it would otherwise die of an illegal
instruction. hessian has no vector dispatch and
still works. Exits non-zero otherwise.

    PYTHONPATH=build/gcc/sweep-avx512 PYTHONMALLOC=malloc valgrind \\
        --error-exitcode=99 --suppressions=tests/valgrind/python.supp python tests/valgrind/refusal.py
"""

import sys

import numpy as np

import tarvex

f32 = np.float32
failures = []
for name in ("average", "variance"):
    out = np.full((4, 5, 40), -7.25, f32)
    try:
        getattr(tarvex, name)(np.ones((4, 5, 40), f32), out, np.ones((3, 3, 3), f32))
        failures.append(f"{name}: no refusal")
    except RuntimeError as error:
        message = str(error)
        for part in (f"{name}(): ", "pinned to AVX-512", "does not support AVX-512", "automatic choice"):
            if part not in message:
                failures.append(f"{name}: {part!r} not in {message!r}")
    if not (out == f32(-7.25)).all():
        failures.append(f"{name}: output written before the refusal")

h = [np.full((2, 3, 4), f32(d)) if d in (0, 4, 8) else np.zeros((2, 3, 4), f32) for d in range(9)]
eigen = [np.full((2, 3, 4), -7.25, f32) for _ in range(12)]
tarvex.hessian(*h, *eigen)
if not all((e == f32(v)).all() for e, v in zip(eigen[:3], (8, 4, 0))):
    failures.append("hessian: eigenvalues of diag(0, 4, 8) wrong")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("refusal script: both moving filters refused, hessian computed")
