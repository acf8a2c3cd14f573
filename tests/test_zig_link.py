"""cmake/zig-link.sh, the launcher of zig's links: a link that its linker's
death by a signal ends (zig aborts then, without a word) is named, with the
room left where it writes; any other end passes through untouched."""

import os
import signal
import subprocess

import pytest

LAUNCHER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "cmake", "zig-link.sh")


@pytest.mark.parametrize(
    "link, status, explained",
    [
        ("exit 0", 0, False),
        ("echo 'error: undefined symbol: f' >&2; exit 1", 1, False),
        # ld.lld writing into a mapping of its output on a full disk
        ("kill -BUS $$", 128 + signal.SIGBUS, True),
        # zig's own abort once its child ld.lld has died so
        ("kill -ABRT $$", 128 + signal.SIGABRT, True),
    ],
    ids=["linked", "refused by the linker", "linker killed", "zig aborted"],
)
def test_a_link_ended_by_a_signal_is_named_with_the_room_left(tmp_path, link, status, explained):
    output = tmp_path / "module.so"
    # As a build runs it: without the sanitizer runs' preloaded runtime, whose
    # own handler would turn the shell's SIGBUS into an abort.
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    done = subprocess.run(
        [LAUNCHER, "sh", "-c", link, "sh", "-shared", "-o", str(output)],
        capture_output=True,
        text=True,
        env=env,
    )
    assert done.returncode == status, done.stderr
    said = [line for line in done.stderr.splitlines() if line.startswith("zig-link.sh: ")]
    if not explained:
        assert not said, done.stderr
        return
    assert len(said) == 1, done.stderr
    assert said[0].startswith(
        f"zig-link.sh: the link of {output} ended with status {status} and no message"
    ), said
    assert f" MiB is left in {tmp_path}, and " in said[0], said
    assert said[0].endswith(" MiB of memory is available: free space there and build again"), said
