"""The virtual display: an Xvfb server that the test process starts once, and
the environment in which Qt draws on it."""

import contextlib
import os
import signal
import subprocess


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
