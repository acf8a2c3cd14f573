"""What bounds the moving filters' AVX-512 sweep, measured three ways:

- llvm-mca's static throughput of the innermost loops, as compiled;
- the sweep's time with the volume resident in the caches against 256^3 and
  larger, which come from main memory;
- the sweep's time with every vector load moved down to its cache line's start
  (wrong results, same work), against loads that cross cache lines as they do.

    .venv/bin/python benchmarks/bounds.py      (llvm-mca from Debian's llvm package)
"""

import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile

import pybind11

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from bench import built  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build/bench"
FLAGS = ["-O3", "-DNDEBUG", "-std=c++14", "-ffp-contract=off", "-fno-fast-math", "-Wno-psabi"]
INCLUDES = ["-isystem", sysconfig.get_paths()["include"], "-isystem", pybind11.get_include()]
LINK = [f"-L{sysconfig.get_config_var('LIBDIR')}", f"-lpython{sysconfig.get_python_version()}"]
LINK += [f"-Wl,-rpath,{sysconfig.get_config_var('LIBDIR')}"]

ALIGNED_LOAD = (
    "Vector v = Lane::load(elementAt(row, k + b * Lane::count));",
    "Vector v = Lane::load(reinterpret_cast<const char *>("
    "reinterpret_cast<uintptr_t>(elementAt(row, k + b * Lane::count)) & ~uintptr_t(63)));",
)
LOOPS = """
__attribute__((target("avx512f"), noinline)) void weighted(const Window &window) {
    sweepRows<WeightedMean, Float16, 8, 3, KernelShape<0, false>>(window);
}
__attribute__((target("avx512f"), noinline)) void ones7(const Window &window) {
    sweepRows<WeightedMean, Float16, 4, 4, KernelShape<7, true>>(window);
}
void (*volatile keep[])(const Window &) = {weighted, ones7};
"""
# The sweep without the module around it: the driver, the window geometry, the
# choice of path, and the sweep's unit compiled once per path, as CMakeLists.txt does.
SWEEP_UNITS = ["shared/window.cpp", "shared/vectorUnits.cpp", "shared/sweep/dispatch.cpp"]
SWEEP_PATHS = ("scalar", "baseline", "avx2", "avx512")


def compile_driver(name, src, *extra):
    BUILD.mkdir(parents=True, exist_ok=True)
    binary = BUILD / name
    compiler = ["g++", *FLAGS, *INCLUDES, "-I", str(src), *extra]
    with tempfile.TemporaryDirectory() as tmp:
        unit = str(src / "shared/sweep/perPath.cpp")
        paths = [f"{tmp}/sweep-{path}.o" for path in SWEEP_PATHS]
        for path, out in zip(SWEEP_PATHS, paths):
            subprocess.run([*compiler, f"-DTARVEX_UNIT_PATH={path}", "-c", unit, "-o", out], check=True)
        subprocess.run(
            [*compiler, str(ROOT / "benchmarks/sweep_driver.cpp")]
            + [str(src / unit) for unit in SWEEP_UNITS]
            + paths
            + ["-o", str(binary), *LINK],
            check=True,
        )
    return binary


def innermost_loops(disassembly, function):
    """Bodies of the innermost loops of `function`, most vector arithmetic first."""
    body = re.search(rf"<{re.escape(function)}>:\n(.*?)(?:\n\n|\Z)", disassembly, re.S).group(1)
    code = [(int(m[1], 16), m[2].strip()) for m in re.finditer(r"^\s+([0-9a-f]+):\s+(.*)$", body, re.M)]
    index = {a: i for i, (a, _) in enumerate(code)}

    def back(address, text):
        m = re.match(r"j(?!mp)\w*\s+([0-9a-f]+)", text)
        return int(m[1], 16) if m and int(m[1], 16) < address else None

    loops = []
    for i, (address, text) in enumerate(code):
        top = back(address, text)
        if top is None or top not in index:
            continue
        loop = code[index[top] : i + 1]
        if any((b := back(a, t)) is not None and b >= top for a, t in loop[:-1]):
            continue
        arithmetic = sum(bool(re.match(r"v(add|mul)ps\b.*zmm", t)) for _, t in loop)
        if arithmetic >= 8:
            lines = [re.sub(r"\s+<[^>]*>", "", t) for _, t in loop[:-1] if "nop" not in t.split()[0]]
            loops.append((arithmetic, lines))
    return sorted(loops, key=lambda x: -x[0])


def static_throughput(src):
    mca = shutil.which("llvm-mca")
    if mca is None:
        print("(llvm-mca not found: apt-get install llvm)")
        return
    with tempfile.TemporaryDirectory() as tmp:
        unit = pathlib.Path(tmp) / "loops.cpp"
        unit.write_text(f'#include "shared/sweep/sweep.h"\n{LOOPS}')
        subprocess.run(
            ["g++", *FLAGS, *INCLUDES, "-I", str(src), "-c", str(unit), "-o", f"{tmp}/loops.o"], check=True
        )
        disassembly = subprocess.run(
            ["objdump", "-d", "--no-show-raw-insn", "-M", "att", f"{tmp}/loops.o"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        for function, label in [
            ("weighted", "weighted kernel, 3 rows x 8 vectors"),
            ("ones7", "7^3 ones, 4 x 4"),
        ]:
            mangled = re.search(rf"<(_Z\d+{function}\w*)>:", disassembly)[1]
            arithmetic, lines = innermost_loops(disassembly, mangled)[0]
            (pathlib.Path(tmp) / "loop.s").write_text("\n".join(lines) + "\n")
            report = subprocess.run(
                [mca, "-mcpu=sapphirerapids", "-iterations=1000", f"{tmp}/loop.s"],
                capture_output=True,
                text=True,
                check=True,
            ).stdout
            cycles = int(re.search(r"Total Cycles:\s+(\d+)", report)[1]) / 1000
            loads = sum(bool(re.match(r"(vmovups|vpbroadcastd)\s+-?(0x)?[0-9a-f]*\(", t)) for t in lines)
            print(
                f"llvm-mca, innermost loop of the {label}: {len(lines)} instructions, {loads} loads, "
                f"{arithmetic} 512-bit vaddps/vmulps in {cycles:.1f} cycles: "
                f"{arithmetic / cycles:.2f} per cycle",
                flush=True,
            )


def main():
    with tempfile.TemporaryDirectory() as tmp:
        aligned_src = pathlib.Path(tmp)
        shutil.copytree(ROOT / "src", aligned_src, dirs_exist_ok=True)
        source = (aligned_src / "shared/sweep/sweep.h").read_text()
        if ALIGNED_LOAD[0] not in source:
            sys.exit("error: the sweep's load is not where this script expects it")
        (aligned_src / "shared/sweep/sweep.h").write_text(source.replace(*ALIGNED_LOAD))
        driver = compile_driver("sweep_driver", ROOT / "src")
        aligned = compile_driver("sweep_driver_aligned", aligned_src)
    static_throughput(ROOT / "src")
    print(
        "clock from dependent adds:",
        subprocess.run([str(driver), "clock"], capture_output=True, text=True).stdout.strip(),
    )
    ceiling = subprocess.run([str(built("ceiling")), "0.2", "avx512"], capture_output=True, text=True)
    print("unfused multiply-and-add ceiling (build/bench/ceiling):", ceiling.stdout.strip(), "Gflop/s")
    cases = [
        ("3^3 weights, 14x24x388 (in L2)", "14 24 388 3 0 400"),
        ("3^3 weights, 256^3", "256 256 256 3 0 5"),
        ("3^3 weights, 64x512x512", "64 512 512 3 0 5"),
        ("5^3 weights, 200^3", "200 200 200 5 0 5"),
        ("7^3 weights, 160^3", "160 160 160 7 0 3"),
        ("3^3 ones, 256^3", "256 256 256 3 1 5"),
        ("7^3 ones, 160^3", "160 160 160 7 1 3"),
    ]
    for label, args in cases:
        k = int(args.split()[3])
        for _ in range(2):
            times = [
                float(
                    subprocess.run([str(b), *args.split()], capture_output=True, text=True).stdout.split()[2]
                )
                for b in (driver, aligned)
            ]
            flops = (1 if args.split()[4] == "1" else 2) * k**3
            print(
                f"{label:<32} {times[0]:6.3f} ns/voxel ({flops / times[0]:5.1f} Gflop/s)   "
                f"loads aligned to lines {times[1]:6.3f} ns/voxel: {times[0] / times[1]:.2f}x",
                flush=True,
            )


if __name__ == "__main__":
    main()
