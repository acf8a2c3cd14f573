#!/bin/sh
# The launcher of every link by zig (cmake/zig-toolchain.cmake): runs the link
# given as its arguments, and when it ends by a signal says what zig does not.
# zig's linker, ld.lld, is a child of `zig c++`, which aborts (status 134) and
# prints nothing when the child dies of a signal; ld.lld writes the module
# through a mapping of the output file, sized at once, so that on a disk that
# fills meanwhile its writes raise SIGBUS.
"$@"
status=$?
[ "$status" -gt 128 ] || exit "$status"
output=
previous=
for argument in "$@"; do
  [ "$previous" = "-o" ] && output=$argument
  previous=$argument
done
folder=$(dirname "${output:-.}")
room=$(df -Pk "$folder" 2>/dev/null | awk 'NR == 2 { printf "%d MiB", $4 / 1024 }')
echo "zig-link.sh: the link of ${output:-the target} ended with status $status and no message from zig: its" \
  "linker died of a signal, as it does when the disk fills while it writes the module; ${room:-an unknown room}" \
  "is left in $folder: free space there and build again" >&2
exit "$status"
