#!/usr/bin/env bash
# The main job: builds the station service, StationDesk and the lab-server
# simulator, starts labsim on a free port of 127.0.0.1 and the station service in
# the foreground on the simulated station, pointed at it. A logon in the simulated
# sessions starts StationDesk (on $DISPLAY, or off screen without one). The
# machine root is run/root (kept between runs); labsim's exchanges are in
# run/lab/exchanges.jsonl, the station's log in
# run/root/var/lib/Kestrum Inc/Kestrum Guard/Logs/ks.log. Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j2 --target stationkeeper stationdesk labsim

run="$PWD/run"
export KESTRUM_ROOT="${KESTRUM_ROOT:-$run/root}"
export KESTRUM_PLATFORM="${KESTRUM_PLATFORM:-sim}"
[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
mkdir -p "$KESTRUM_ROOT/sim" "$run/lab"

password="${LAB_PASSWORD:-demo lab password}"
printf '%s\n' "$password" > "$run/lab/password"
chmod 600 "$run/lab/password"
[ -f "$run/lab/scenario.json" ] || cat > "$run/lab/scenario.json" <<'JSON'
{
  "version": "2.5",
  "lock_status": "unlocked",
  "settings": {"i_am_alive_period": 10000, "room_name": "Demo room", "login_s_m": "Welcome"}
}
JSON
rm -f "$run/lab/port"
build/bin/labsim --password-file "$run/lab/password" --port 0 --port-file "$run/lab/port" \
  --scenario "$run/lab/scenario.json" --log "$run/lab/exchanges.jsonl" --control "$run/lab/control.sock" &
labsim=$!
trap 'kill $labsim 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do [ -s "$run/lab/port" ] && break; sleep 0.1; done
port=$(cat "$run/lab/port")

hash=$(printf '%s' "$password" | openssl dgst -md5 -binary | base64)
store="$KESTRUM_ROOT/etc/kestrum-guard/registry.reg"
mkdir -p "$(dirname "$store")"
cat > "$store" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]
"loglevel"=dword:00000006
"MaxFileLogSize"=dword:0000000a
"ServerURL"="http://127.0.0.1:$port/kestrum"
"ServerPassword"="$hash"
REG
chmod 600 "$store"
# The settings file of an earlier run points at an earlier port.
rm -f "$KESTRUM_ROOT/var/lib/Kestrum Inc/Kestrum Guard/guard.ini"
[ -f "$KESTRUM_ROOT/sim/station.json" ] || echo '{"computer_name": "LAB-01", "station_type": "regular"}' > "$KESTRUM_ROOT/sim/station.json"
[ -f "$KESTRUM_ROOT/sim/sessions.json" ] || echo '[{"id": 2, "domain": "LAB", "user": "student", "state": "active"}]' > "$KESTRUM_ROOT/sim/sessions.json"

echo "labsim on 127.0.0.1:$port; exchanges in $run/lab/exchanges.jsonl"
echo "Commands: build/bin/labsim send --control $run/lab/control.sock --station LAB-01 --xml '<command><name>get_mac</name></command>'"
echo "Station service on the sim platform, machine root $KESTRUM_ROOT"
echo "Log: $KESTRUM_ROOT/var/lib/Kestrum Inc/Kestrum Guard/Logs/ks.log"
build/bin/stationkeeper
