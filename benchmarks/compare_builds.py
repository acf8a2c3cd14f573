"""Two builds of the module side by side in one process: each case's calls
alternate between them, and the median of each build's times gives the ratio.

    .venv/bin/python benchmarks/compare_builds.py OLD.so NEW.so

Shows whether a change to the sources or the build flags made a path slower;
the machine's drift between runs cancels, since both builds share every run.
"""

import argparse
import importlib.machinery
import importlib.util
import time

import numpy as np

RNG = np.random.default_rng(0)


def load(path, name):
    loader = importlib.machinery.ExtensionFileLoader("tarvex", path)
    spec = importlib.util.spec_from_file_location("tarvex", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def cases():
    for shape, k, ones in [(256, 3, False), (200, 5, False), (160, 7, False), (256, 3, True), (160, 7, True)]:
        v = RNG.random((shape,) * 3, dtype=np.float32)
        kernel = np.ones((k,) * 3, np.float32) if ones else RNG.random((k,) * 3, dtype=np.float32)
        out = np.zeros_like(v)
        for function in ("average", "variance"):
            label = f"{function} {shape}^3 {'ones' if ones else 'k'}{k}^3"
            yield label, lambda m, f=function, v=v, o=out, w=kernel: getattr(m, f)(v, o, w)
    a = RNG.standard_normal((96**3, 3, 3))
    a = (a + a.transpose(0, 2, 1)).astype(np.float32)
    entries = [np.ascontiguousarray(a[:, r, c]).reshape(96, 96, 96) for r in range(3) for c in range(3)]
    outputs = [np.zeros((96, 96, 96), np.float32) for _ in range(12)]
    yield "hessian 96^3", lambda m: m.hessian(*entries, *outputs)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--repeat", type=int, default=9)
    args = parser.parse_args()
    builds = [load(args.old, "old"), load(args.new, "new")]
    print(f"{'case':<28} {'old ms':>9} {'new ms':>9}  new/old")
    for label, call in cases():
        times = [[], []]
        for build in builds:
            call(build)  # warm caches and page in the output
        for _ in range(args.repeat):
            for index, build in enumerate(builds):
                start = time.perf_counter()
                call(build)
                times[index].append(time.perf_counter() - start)
        old, new = (float(np.median(t)) for t in times)
        print(f"{label:<28} {old * 1e3:9.2f} {new * 1e3:9.2f}  {new / old:7.3f}", flush=True)


if __name__ == "__main__":
    main()
