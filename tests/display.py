"""The virtual display: an Xvfb server that the test process starts once, the
environment in which Qt draws on it, and whether Qt can start there at all,
tried in a child process: where a library of Qt's platform plugin is missing,
Qt aborts the process that tries."""

import contextlib
import functools
import os
import signal
import subprocess
import sys


def virtual_display():
    """The DISPLAY of an Xvfb server (with Mesa's OpenGL, which napari's
    canvas needs even unseen) that this process starts once and stops by its
    process id at exit; None where Xvfb is not installed."""
    import atexit
    import shutil

    if shutil.which("Xvfb") is None:
        return None
    if "display" not in _XVFB:
        read_end, write_end = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
            pass_fds=(write_end,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        atexit.register(stop_xvfb, server)
        with os.fdopen(read_end) as told:
            _XVFB["display"] = f":{told.readline().strip()}"
    return _XVFB["display"]


_XVFB = {}


def stop_xvfb(server):
    with contextlib.suppress(ProcessLookupError):
        os.kill(server.pid, signal.SIGTERM)
    server.wait()


def qt_environment():
    """Where Qt draws in the tests: an Xvfb's display, or offscreen (no OpenGL) without one."""
    display = virtual_display()
    return {"DISPLAY": display, "QT_QPA_PLATFORM": "xcb"} if display else {"QT_QPA_PLATFORM": "offscreen"}


# A Qt application on the platform that the environment names, and on a
# display an OpenGL context, which napari's canvas asks for.
PROBE = """
import os, sys
from qtpy.QtGui import QOpenGLContext
from qtpy.QtWidgets import QApplication
application = QApplication([])
if os.environ.get("QT_QPA_PLATFORM") == "xcb" and not QOpenGLContext().create():
    sys.exit("Qt starts on the display but gives no OpenGL context")
"""
REMEDY = "make display-packages installs what Qt needs"


def display_problem(environment=None):
    """None if Qt starts where `environment` (default qt_environment()) has it
    draw, else why not, with what to run: tried in a child process, once per
    environment, so that an abort in Qt cannot end the caller."""
    environment = qt_environment() if environment is None else environment
    return _problem(tuple(sorted(environment.items())))


@functools.cache
def _problem(environment):
    try:
        done = subprocess.run(
            [sys.executable, "-c", PROBE],
            env=dict(os.environ, **dict(environment)),
            capture_output=True,
            text=True,
            timeout=120,
        )
    except subprocess.TimeoutExpired:
        return f"Qt did not start within 120 s under {dict(environment)}; {REMEDY}"
    if done.returncode == 0:
        return None
    said = [line for line in done.stderr.splitlines() if line.strip() and "XDG_RUNTIME_DIR" not in line]
    how = f"killed by signal {-done.returncode}" if done.returncode < 0 else f"exit status {done.returncode}"
    return f"Qt cannot start under {dict(environment)} ({how}: {said[0] if said else 'no message'}); {REMEDY}"
