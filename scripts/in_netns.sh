#!/bin/sh
# Test launcher: runs a test command inside a network namespace of its own that has
# only its loopback, so a whole quorbelle node started by the test (mDNS, LAN
# broadcast, bootstrap and Nostr dials, UPnP, IP echo) reaches nothing outside this
# machine. The namespace ends with the command. Listing the tests starts no node and
# runs as it is. Exit 77 (skipped) where the machine gives no namespaces.
for arg in "$@"; do
  case "$arg" in --gtest_list_tests) exec "$@" ;; esac
done
if ! unshare -n true 2>/dev/null; then
  echo "skipped: no network namespaces here (unshare -n needs root)"
  exit 77
fi
exec unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
