#!/usr/bin/env bash
# The main job: builds the station service and runs it in the foreground on the
# simulated station, in a machine root under run/ (kept between runs).
# Stop it with Ctrl-C; its log is run/root/var/lib/Kestrum Inc/Kestrum Guard/Logs/ks.log.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target stationkeeper

export KESTRUM_ROOT="${KESTRUM_ROOT:-$PWD/run/root}"
export KESTRUM_PLATFORM="${KESTRUM_PLATFORM:-sim}"
mkdir -p "$KESTRUM_ROOT/sim"
store="$KESTRUM_ROOT/etc/kestrum-guard/registry.reg"
if [ ! -f "$store" ]; then
  # A fresh demo station: file log on, pointed at a lab server on this machine.
  mkdir -p "$(dirname "$store")"
  cat > "$store" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\SOFTWARE\Tessoline\KestrumGuard]
"loglevel"=dword:00000006
"MaxFileLogSize"=dword:0000000a
"ServerURL"="http://127.0.0.1:8080/kestrum"
REG
  chmod 600 "$store"
fi
[ -f "$KESTRUM_ROOT/sim/station.json" ] || echo '{"computer_name": "LAB-01", "station_type": "regular"}' > "$KESTRUM_ROOT/sim/station.json"

log="$KESTRUM_ROOT/var/lib/Kestrum Inc/Kestrum Guard/Logs/ks.log"
echo "Station service on the sim platform, machine root $KESTRUM_ROOT"
echo "Log: $log"
exec build/bin/stationkeeper
