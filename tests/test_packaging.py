"""The distribution as a user gets it: an sdist, a wheel built from that
sdist, and the wheel installed into a fresh virtual environment."""

import importlib.metadata
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import textwrap
import venv
import zipfile

import pytest
from packaging.specifiers import SpecifierSet

# These test the installed distribution; the sanitizer run puts its own build
# first on the path instead.
pytestmark = [
    pytest.mark.skipif(
        os.environ.get("TARVEX_SANITIZED") == "1",
        reason="tests the installed distribution, not the sanitized build",
    ),
    pytest.mark.contract,
]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

USE_ALL_THREE = textwrap.dedent("""
    import os, sys
    import numpy as np
    import tarvex
    assert os.path.dirname(tarvex.__file__) == sys.argv[1], tarvex.__file__
    v = np.arange(27, dtype=np.float32).reshape(3, 3, 3)
    out = np.full_like(v, -1)
    tarvex.average(v, out, np.ones((3, 3, 3), np.float32))
    assert out[1, 1, 1] == 13 and out[0, 0, 0] == -1
    tarvex.variance(v, out, np.ones((1, 1, 3), np.float32))
    assert out[0, 0, 1] == np.float32(2 / 3)
    h = [np.full(4, x, np.float32) for x in (2, 0, 0, 0, 3, 0, 0, 0, 1)]
    results = [np.zeros(4, np.float32) for _ in range(12)]
    h[0] = h[0].reshape(1, 2, 2)
    tarvex.hessian(*h, *results)
    assert [r[0] for r in results[:3]] == [3, 2, 1]
    print("ok")
""")


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """The wheel, beside its sdist: those in TARVEX_DIST (the release files, or
    the sdist and the wheel that `make test` built from it), or else built
    here, the wheel from the sdist."""
    out = os.environ.get("TARVEX_DIST")
    if not out:
        out = tmp_path_factory.mktemp("dist")
        # Without isolation the build uses this environment's pinned build tools;
        # `build` makes the sdist first and the wheel from the unpacked sdist.
        subprocess.run(
            [sys.executable, "-m", "build", "--no-isolation", "--outdir", str(out), ROOT],
            check=True,
            capture_output=True,
            text=True,
        )
    out = pathlib.Path(out)
    # The release files hold a wheel for each interpreter; this one's is tested.
    tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    wheels = list(out.glob(f"tarvex-*-{tag}-{tag}-*.whl"))
    sdists = list(out.glob("tarvex-*.tar.gz"))
    assert len(wheels) == 1 and len(sdists) == 1, os.listdir(out)
    return wheels[0]


def test_wheel_carries_the_module_and_its_stubs(dist):
    names = zipfile.ZipFile(dist).namelist()
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    package = [
        f"tarvex_dask/{name}.py" for name in ("__init__", "__main__", "command/cli", "blocks", "entries")
    ]
    # Its marker and its engine's stub, without which mypy takes it as untyped.
    package += ["tarvex_dask/py.typed", "tarvex_dask/_engine.pyi"]
    for expected in ["tarvex" + suffix, "tarvex.pyi", "tarvex-stubs/__init__.pyi", *package]:
        assert expected in names
    assert not [name for name in names if "__pycache__" in name]
    metadata = zipfile.ZipFile(dist).read("tarvex-0.1.0.dist-info/METADATA").decode()
    (requires,) = re.findall(r"^Requires-Python: (.*)$", metadata, re.M)
    accepted = [v for v in ("3.8", "3.9", "3.10", "3.13", "3.14") if v in SpecifierSet(requires)]
    assert accepted == ["3.9", "3.10", "3.13"]
    assert "Provides-Extra: demo" in metadata
    scripts = zipfile.ZipFile(dist).read("tarvex-0.1.0.dist-info/entry_points.txt").decode()
    assert "tarvex-volume = tarvex_dask.command.cli:main" in scripts


def test_wheel_installs_and_works_in_a_fresh_venv(dist, tmp_path):
    env_dir = tmp_path / "venv"
    venv.create(env_dir, with_pip=True)
    python = str(env_dir / "bin" / "python")
    # The NumPy that the suite runs under, pinned for its interpreter: 3.9's 1.26.4
    # has no wheels for 3.13.
    numpy = "numpy==" + importlib.metadata.version("numpy")
    subprocess.run(
        [python, "-m", "pip", "install", "--disable-pip-version-check", "-q", str(dist), numpy],
        check=True,
        capture_output=True,
        text=True,
    )
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
        check=True,
        capture_output=True,
        text=True,
    ).stdout.strip()
    # Run from an empty directory so that nothing of the source tree is importable.
    result = subprocess.run(
        [python, "-c", USE_ALL_THREE, site],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env={"PATH": os.environ["PATH"]},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
    # Without the dask extra, the command says what to install, in one line.
    command = subprocess.run(
        [str(env_dir / "bin" / "tarvex-volume"), "--help"], cwd=tmp_path, capture_output=True, text=True
    )
    assert command.returncode != 0 and "pip install 'tarvex[dask]'" in command.stderr, command.stderr
    assert len(command.stderr.splitlines()) == 1 and "Traceback" not in command.stderr, command.stderr
    assert command.stdout == ""
    # The library says the same where a function is first asked for.
    library = subprocess.run(
        [python, "-c", "from tarvex_dask import hessian"], cwd=tmp_path, capture_output=True, text=True
    )
    assert library.returncode != 0, library.stderr
    assert "ModuleNotFoundError: tarvex_dask needs dask" in library.stderr, library.stderr


@pytest.mark.parametrize("other_eigen", ["3.4.0", "3.3.9"])
def test_plain_cmake_names_the_project_optimises_and_takes_the_pinned_eigen(tmp_path, other_eigen):
    # Another Eigen first on CMAKE_PREFIX_PATH, as a system or conda one would be.
    other = tmp_path / "other" / "share" / "eigen3" / "cmake"
    other.mkdir(parents=True)
    (other / "Eigen3Config.cmake").write_text("add_library(Eigen3::Eigen INTERFACE IMPORTED)\n")
    (other / "Eigen3ConfigVersion.cmake").write_text(
        f'set(PACKAGE_VERSION "{other_eigen}")\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n'
    )
    build = tmp_path / "build"
    # The interpreter's environment, as an activated venv gives it, holds cmake
    # and ninja; CMake takes the venv's interpreter, of those it would accept.
    path = os.path.dirname(sys.executable) + os.pathsep + os.environ["PATH"]
    env = {**os.environ, "PATH": path, "VIRTUAL_ENV": sys.prefix}
    env.pop("CMAKE_BUILD_TYPE", None)
    done = subprocess.run(
        ["cmake", "-S", ROOT, "-B", str(build), "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={tmp_path / 'other'}"],
        capture_output=True,
        text=True,
        env=env,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    cache = {}
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        entry, is_entry, value = line.partition("=")
        if is_entry and not line.startswith(("//", "#")):
            cache[entry.split(":")[0]] = value
    # Wherever the interpreter finds the pinned package, not necessarily its own site-packages.
    pinned = importlib.metadata.distribution("cmeel-eigen").locate_file("cmeel.prefix/share/eigen3/cmake")
    assert cache["CMAKE_PROJECT_NAME"] == "tarvex"
    assert cache["CMAKE_PROJECT_VERSION"] == "0.1.0"
    assert cache["CMAKE_BUILD_TYPE"] == "Release"
    assert os.path.realpath(cache["Eigen3_DIR"]) == os.path.realpath(pinned)
    assert "Eigen 3.4.0 from" in done.stdout


def test_the_demos_pins_are_the_suites():
    def pins(name):
        with open(os.path.join(ROOT, name)) as f:
            lines = f.read().splitlines()
        return {line.strip() for line in lines if line.strip() and not line.startswith("#")}

    assert pins("requirements-demo.txt") <= pins("requirements.txt")


# Each interpreter's pinned set: requirements.txt is 3.9's.
INTERPRETERS = {
    "3.9": "requirements.txt",
    **{v: f"requirements-{v}.txt" for v in ("3.10", "3.11", "3.12", "3.13")},
}


def test_every_extra_pins_each_package_once_per_interpreter_as_its_requirements_file_does():
    import tomli
    from packaging.requirements import Requirement

    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        extras = tomli.load(f)["project"]["optional-dependencies"]
    for version, name in INTERPRETERS.items():
        with open(os.path.join(ROOT, name)) as f:
            pinned = {
                Requirement(line).name.lower().replace("_", "-"): str(Requirement(line).specifier)
                for line in f.read().splitlines()
                if line.strip() and not line.startswith("#")
            }
        for extra, requirements in extras.items():
            chosen = [Requirement(r) for r in requirements]
            chosen = [r for r in chosen if r.marker is None or r.marker.evaluate({"python_version": version})]
            names = [r.name.lower().replace("_", "-") for r in chosen if r.name != "tarvex"]
            assert len(names) == len(set(names)), (extra, version, names)
            for requirement in chosen:
                if requirement.name != "tarvex":
                    key = requirement.name.lower().replace("_", "-")
                    assert pinned.get(key) == str(requirement.specifier), (extra, version, str(requirement))


def test_the_test_extra_installs_everything_the_suite_imports():
    import ast

    import importlib_metadata
    import tomli

    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        extras = tomli.load(f)["project"]["optional-dependencies"]

    def distributions(extra):
        names = set()
        for requirement in extras[extra]:
            name = re.split(r"[\[=<>]", requirement)[0]
            if name == "tarvex":  # the package's own extras
                for included in re.search(r"\[(.*)\]", requirement)[1].split(","):
                    names |= distributions(included)
            else:
                names.add(name.lower().replace("_", "-"))
        return names

    tests = os.path.join(ROOT, "tests")
    local = {"tarvex", "tarvex_dask", "reference"} | {n[:-3] for n in os.listdir(tests)}
    imported = set()
    for name in os.listdir(tests):
        if name.endswith(".py"):
            with open(os.path.join(tests, name)) as f:
                for node in ast.walk(ast.parse(f.read())):
                    if isinstance(node, ast.Import):
                        imported |= {alias.name.split(".")[0] for alias in node.names}
                    elif isinstance(node, ast.ImportFrom) and node.level == 0:
                        imported.add(node.module.split(".")[0])
    providers = importlib_metadata.packages_distributions()
    third_party = {
        module: {d.lower().replace("_", "-") for d in providers[module]}
        for module in imported - local - set(sys.builtin_module_names)
        if module in providers
    }
    assert {"numpy", "scipy", "hypothesis", "dask", "distributed", "zarr"} <= set(third_party)
    missing = {module for module, names in third_party.items() if not names & distributions("test")}
    assert not missing, f"the [test] extra does not install what provides {sorted(missing)}"


def test_the_library_imports_nothing_of_the_command():
    """tarvex_dask's functions load without the command's modules: its
    options, file readers and outputs."""
    probe = "import sys, tarvex_dask; print([m for m in sys.modules if m.startswith('tarvex_dask.command')])"
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"
