#!/usr/bin/env bash
# Runs a command in a private network namespace of its own with only its loopback device
# up, so that tests binding the program's fixed origin port (127.0.0.1:47615) never meet
# on it: neither tests of one `ctest -j` run nor those of another checkout on the same
# machine. X servers and sound servers the command starts live in the namespace too.
# Where the machine permits no namespace, it runs the command as it is and says so; the
# build then makes those tests take turns through a ctest resource lock instead
# (tests/CMakeLists.txt).
#
#   tests/support/private-network.sh COMMAND [ARGS...]
if unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up ||
    { echo "private-network.sh: cannot bring up the loopback device" >&2; exit 1; }
    exec "$@"' private-network "$@"
fi
echo "private-network.sh: unshare -n is not permitted here; running on the shared network" >&2
exec "$@"
