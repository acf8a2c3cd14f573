"""The module object, its function table and pybind11's calling rules."""

import glob
import os
import platform
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tarvex

pytestmark = [pytest.mark.portable, pytest.mark.contract]

ARRAY = "numpy.ndarray[numpy.float32]"


def signature(arity):
    return "(" + ", ".join(f"arg{i}: {ARRAY}" for i in range(arity)) + ") -> None"


SIG3 = signature(3)
FUNCTIONS = {
    "average": "average c++ function moving filters",
    "variance": "variance c++ function moving filters",
    "hessian": "hessian c++ function not moving filters",
}
SIGNATURES = {"average": SIG3, "variance": SIG3, "hessian": signature(21)}


def good_args():
    return (np.zeros((3, 3, 3), np.float32), np.zeros((3, 3, 3), np.float32), np.ones((1, 1, 1), np.float32))


def mismatch(name, shown):
    return (
        f"{name}(): incompatible function arguments. The following argument types are "
        f"supported:\n    1. {SIGNATURES[name]}\n\nInvoked with: {shown}"
    )


def test_module_object():
    assert tarvex.__doc__ is None
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert [k for k in vars(tarvex) if k not in standard] == list(FUNCTIONS)


@pytest.mark.parametrize("name, doc", FUNCTIONS.items())
def test_docstrings_names_and_signatures(name, doc):
    fn = getattr(tarvex, name)
    assert fn.__doc__ == f"{name}{SIGNATURES[name]}\n\n{doc}\n"
    # The signature text's length, counted on the module's own docstring.
    assert len(fn.__doc__.split("\n")[0]) - len(name) == (775 if name == "hessian" else 116)
    assert fn.__name__ == name and fn.__module__ == "tarvex"
    assert type(fn).__name__ == "builtin_function_or_method"
    if name == "average":
        assert len(fn.__doc__) == 161


@pytest.mark.parametrize(
    "args, kwargs, shown",
    [
        ((1, 2), {}, "1, 2"),
        ((), {}, ""),
        ((1, 2, 3, 4), {}, "1, 2, 3, 4"),
        ((), {"arg0": 1, "arg1": 2, "arg2": 3}, "kwargs: arg0=1, arg1=2, arg2=3"),
        ((1, 2, 3), {"x": 1}, "1, 2, 3; kwargs: x=1"),
        (("abc", 2, 3), {}, "'abc', 2, 3"),
    ],
)
@pytest.mark.parametrize("name", FUNCTIONS)
def test_calls_that_do_not_match(name, args, kwargs, shown):
    with pytest.raises(TypeError) as raised:
        getattr(tarvex, name)(*args, **kwargs)
    assert str(raised.value) == mismatch(name, shown)


def test_unrepresentable_argument_in_message():
    class NoRepr:
        def __repr__(self):
            raise RuntimeError("no")

    with pytest.raises(TypeError) as raised:
        tarvex.average(NoRepr(), 2, kw=NoRepr())
    assert str(raised.value).endswith("Invoked with: <repr raised Error>, 2; kwargs: kw=<repr raised Error>")


def test_good_call_returns_none_and_empty_kwargs_are_ignored():
    assert tarvex.average(*good_args()) is None
    assert tarvex.variance(*good_args(), **{}) is None


def test_every_conversion_is_attempted_before_the_call_is_judged():
    calls = []

    class Recorder:
        def __array__(self, *args, **kwargs):
            calls.append(args)
            return np.ones((1, 1, 1), np.float32)

    out = np.full((3, 3, 3), 5, np.float32)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tarvex.average("abc", out, Recorder())
    assert calls and (out == 5).all()


def run_python(python, code, **kwargs):
    return subprocess.run(
        [python, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, **kwargs
    )


def other_interpreter(version):
    candidates = [f"python{version}"] + sorted(
        glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}.*/bin/python{version}"))
    )
    for python in candidates:
        try:
            probe = run_python(python, "import sys; print(sys.version_info[:2])")
        except (OSError, subprocess.TimeoutExpired):
            continue
        if probe.returncode == 0 and probe.stdout.strip() == str(tuple(map(int, version.split(".")))):
            return python
    pytest.skip(f"no python{version} on this machine")


# The interpreters that the machine may have besides the one running the tests.
OWN_VERSION = f"{sys.version_info[0]}.{sys.version_info[1]}"
OTHER_VERSIONS = [v for v in ("3.8", "3.9", "3.10", "3.11", "3.12", "3.13") if v != OWN_VERSION]


@pytest.mark.spawns
@pytest.mark.parametrize("version", OTHER_VERSIONS)
def test_other_interpreters_are_refused_with_their_version(version):
    """The module refuses every interpreter but the one it was built for,
    and its message names that one first."""
    python = other_interpreter(version)
    # Lazy binding lets the entry point run although the module references
    # interpreter functions that an older one does not have.
    result = run_python(
        python,
        f"""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        path = {tarvex.__file__!r}
        loader = importlib.machinery.ExtensionFileLoader("tarvex", path)
        spec = importlib.util.spec_from_file_location("tarvex", path, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            expected = ("Python version mismatch: module was compiled for Python {OWN_VERSION}, but the "
                        "interpreter version is incompatible: " + sys.version + ".")
            print(str(error) == expected, repr(str(error)))
        else:
            print("imported")
    """,
    )
    assert result.stdout.startswith("True"), result.stdout + result.stderr


@pytest.mark.spawns
def test_import_needs_no_numpy_and_calls_raise_its_import_error():
    result = run_python(
        sys.executable,
        """
        import sys

        class NoNumpy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ModuleNotFoundError("No module named 'numpy'", name="numpy")

        blocker = NoNumpy()
        sys.meta_path.insert(0, blocker)
        import tarvex
        assert "numpy" not in sys.modules
        for attempt in range(2):
            try:
                tarvex.average([[[1.0]]], [[[0.0]]], [[[1.0]]])
            except ModuleNotFoundError as error:
                print(type(error).__name__, error)
        sys.meta_path.remove(blocker)
        import numpy
        out = numpy.zeros((1, 1, 1), numpy.float32)
        print(tarvex.average(numpy.full((1, 1, 1), 3, numpy.float32), out, [[[1.0]]]), out[0, 0, 0])
    """,
    )
    assert result.stdout.splitlines() == [
        "ModuleNotFoundError No module named 'numpy'",
        "ModuleNotFoundError No module named 'numpy'",
        "None 3.0",
    ], result.stderr


@pytest.mark.skipif(platform.machine() != "x86_64", reason="the module's file name names x86_64")
def test_extension_links_nothing_it_does_not_call():
    with open(tarvex.__file__, "rb") as f:
        assert f.read(4) == b"\x7fELF"
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not available")
    readelf = subprocess.run(["readelf", "-d", tarvex.__file__], capture_output=True, text=True, check=True)
    needed = [line.split("[")[1].rstrip("]") for line in readelf.stdout.splitlines() if "(NEEDED)" in line]
    assert needed and not [lib for lib in needed if "gomp" in lib or "gmp" in lib]
    minor = sys.version_info[1]
    assert os.path.basename(tarvex.__file__) == f"tarvex.cpython-3{minor}-x86_64-linux-gnu.so"


@pytest.mark.spawns
def test_refusals_stay_value_errors_whichever_module_is_imported_first():
    """tarvex_dask's engine, another pybind11 module, imported first: under a
    build that links a C++ runtime into each module, a registry they shared
    turned tarvex's refusals into RuntimeError("Caught an unknown exception!")."""
    script = textwrap.dedent("""
        import numpy as np
        from tarvex_dask import _engine
        import tarvex
        v = np.zeros((4, 4, 4), np.float32)
        try:
            tarvex.average(v, np.zeros_like(v), np.ones((2, 3, 3), np.float32))
        except Exception as error:
            print(type(error).__name__, error)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.stdout.startswith("ValueError average(): arg2 (kernel) must have odd extents"), done
