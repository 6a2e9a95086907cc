#!/bin/sh
# Runs the command inside a new network namespace that has only its loopback, so
# the backends the page's tests start reach nothing outside this machine.
# Exit 77 (skipped) where the machine gives no namespaces.
if ! unshare -n true 2>/dev/null; then
  echo "skipped: no network namespaces here (unshare -n needs root)"
  exit 77
fi
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
