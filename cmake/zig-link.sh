#!/bin/sh
# The launcher of every link by zig (cmake/zig-toolchain.cmake): runs the link
# given as its arguments, and when it ends by a signal says what zig does not.
# zig's linker, ld.lld, is a child of `zig c++`, which aborts (status 134) and
# prints nothing when the child dies of a signal: SIGBUS when the disk fills
# as it writes the module (it writes through a mapping of the output file,
# sized at once), SIGKILL when the kernel runs out of memory.
"$@"
status=$?
[ "$status" -gt 128 ] || exit "$status"
output=
previous=
for argument in "$@"; do
  [ "$previous" = "-o" ] && output=$argument
  previous=$argument
done
folder=$(cd "$(dirname "${output:-.}")" 2>/dev/null && pwd)
room=$(df -Pk "$folder" 2>/dev/null | awk 'NR == 2 { printf "%d MiB", $4 / 1024 }')
memory=$(awk '/^MemAvailable:/ { printf "%d MiB", $2 / 1024 }' /proc/meminfo 2>/dev/null)
echo "zig-link.sh: the link of ${output:-the target} ended with status $status and no message from zig: its" \
  "linker died of a signal, as it does when the disk fills while it writes the module, or memory runs out;" \
  "${room:-an unknown room} is left in $folder, and ${memory:-an unknown amount} of memory is available:" \
  "free space there and build again" >&2
exit "$status"
