#!/usr/bin/env bash
# Measures the built companion on a private X server and D-Bus with a tray watcher:
#   start-up to its window on screen, resident memory idle with the window shown and with only
#   the tray (--autostart), and CPU time over 60 s idle.
# Usage: bench/companion_idle.sh [build dir]   (build it first: scripts/run or cmake --build)
set -euo pipefail
cd "$(dirname "$0")/.."
app="${1:-build}/native-app/corvane-native-app"
[ -x "$app" ] || { echo "build $app first" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -1 "$work/display")"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nosyslog)
pids+=("$(echo "$bus" | sed -n 2p)")
export DBUS_SESSION_BUS_ADDRESS="$(echo "$bus" | head -1)" DBUS_SYSTEM_BUS_ADDRESS="$(echo "$bus" | head -1)"
/usr/bin/python3 tests/support/desktop_services.py >"$work/services" &
pids+=($!)
for _ in $(seq 200); do grep -q ready "$work/services" 2>/dev/null && break; sleep 0.05; done

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

started=0
start() {  # start <name> [args...]: starts the companion with a home of its own; pid in $started
  local home="$work/$1"; shift
  mkdir -p "$home/run"; chmod 700 "$home/run"
  HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/run" DISPLAY="$display" QT_QPA_PLATFORM=xcb \
    "$app" "$@" >/dev/null 2>"$home/err" &
  started=$!
  pids+=($!)
}

t0=$(date +%s%N)
start shown
shown=$started
until xwininfo -root -tree -display "$display" 2>/dev/null | grep -q '"Corvane Molvend":.*420x500'; do
  sleep 0.005
done
t1=$(date +%s%N)
echo "start-up to window on screen: $(( (t1 - t0) / 1000000 )) ms"
start hidden --autostart
hidden=$started
sleep 10
echo "resident memory idle, window shown: $(rss_kib "$shown") KiB"
echo "resident memory idle, tray only:    $(rss_kib "$hidden") KiB"
c0=$(cpu_ticks "$shown"); h0=$(cpu_ticks "$hidden")
sleep 60
c1=$(cpu_ticks "$shown"); h1=$(cpu_ticks "$hidden")
hz=$(getconf CLK_TCK)
echo "CPU over 60 s idle, window shown: $(( (c1 - c0) * 1000 / hz )) ms"
echo "CPU over 60 s idle, tray only:    $(( (h1 - h0) * 1000 / hz )) ms"
