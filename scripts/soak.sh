#!/usr/bin/env bash
# Soaks the station: the service (sim) against labsim for the given minutes
# (default 10), with labsim away for a while every few minutes, commands flooding
# the command port and a user's session coming and going; fails when the memory,
# descriptors or threads of stationkeeper, stationdesk, stationnotice or
# slnotifier grow past the bounds kestrum-soak states.
#   scripts/soak.sh [minutes] [more kestrum-soak options]
# The samples go to build/soak-samples.jsonl.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
shift || true
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target kestrum-soak
exec build/bin/kestrum-soak --minutes "$minutes" --report build/soak-samples.jsonl "$@"
