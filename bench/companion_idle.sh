#!/usr/bin/env bash
# The built companion against the small Qt program of bench/qt_yardstick.cpp, both started the same
# way on a private X server and session bus with a tray watcher, each in a home of its own, and
# watched from outside by bench/desktop_probe.cpp:
#   start-up: exec to the first painted frame and to the tray item's registration, and the CPU
#     used by each, in a fresh home and in a home an earlier start has made (medians of PAIRS
#     pairs, ours and the yardstick alternating which goes first);
#   idle: resident memory 10 s after start with the window shown and with only the tray
#     (--autostart), then CPU and wake-ups (a thread going to sleep and being woken) over SECONDS
#     more, and the threads left at the end.
# The yardstick with one line of text in its window (--text) is measured too, in the same rounds,
# for the lines ending "against a line of text": what the first frame costs once it draws any text.
# Prints one line per figure, "<what>: ours X, yardstick Y, ratio Z", as the other benches do.
# Usage: bench/companion_idle.sh [build dir] [pairs] [seconds]   (scripts/bench builds and runs it)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
pairs="${2:-8}"
seconds="${3:-60}"
app="$build/native-app/corvane-native-app"
yard="$build/bench/qt_yardstick"
probe="$build/bench/desktop_probe"
for f in "$app" "$yard" "$probe"; do
  [ -x "$f" ] || { echo "build $f first (scripts/bench does)" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nosyslog)
pids+=("$(echo "$bus" | sed -n 2p)")
export DBUS_SESSION_BUS_ADDRESS="$(echo "$bus" | head -1)" DBUS_SYSTEM_BUS_ADDRESS="$(echo "$bus" | head -1)"
/usr/bin/python3 tests/support/desktop_services.py >"$work/services" &
pids+=($!)
for _ in $(seq 200); do grep -q ready "$work/services" 2>/dev/null && break; sleep 0.05; done

# in_home <home> <command...>: runs the command with everything a desktop session gives it
# pointing into the home.
in_home() {
  local home="$1"
  shift
  mkdir -p "$home/run"
  chmod 700 "$home/run"
  HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" "$@" 2>>"$home/err"
}

median() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) print -1; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# line <what> <unit> <ours> <yardstick>
line() {
  awk -v what="$1" -v unit="$2" -v ours="$3" -v yard="$4" 'BEGIN {
    ratio = yard > 0 ? sprintf("%.2f", ours / yard) : "-"
    if (unit != "") unit = " " unit
    printf "%s: ours %.1f%s, yardstick %.1f%s, ratio %s\n", what, ours, unit, yard, unit, ratio }'
}

# start_once <name> <home> <program> [args...]: one start measured, its figures appended to
# $work/<name>.*
start_once() {
  local name="$1" home="$2" figures
  shift 2
  figures=$(in_home "$home" "$probe" start -- "$@")
  set -- $figures
  echo "$2" >>"$work/$name.window"
  echo "$4" >>"$work/$name.window_cpu"
  echo "$6" >>"$work/$name.tray"
  echo "$8" >>"$work/$name.tray_cpu"
}

for i in $(seq "$pairs"); do
  order=(ours yard text)
  [ $((i % 2)) -eq 0 ] && order=(text yard ours)
  for who in "${order[@]}"; do
    program=("$app")
    [ "$who" = yard ] && program=("$yard")
    [ "$who" = text ] && program=("$yard" --text)
    start_once "$who.fresh" "$work/$who-$i" "${program[@]}"
    start_once "$who.existing" "$work/$who-$i" "${program[@]}"
  done
done
for home in fresh existing; do
  for figure in window:"first painted frame" tray:"tray item registered"; do
    key=${figure%%:*}
    what=${figure#*:}
    line "start-up to $what, $home home" ms "$(median <"$work/ours.$home.$key")" \
      "$(median <"$work/yard.$home.$key")"
    line "CPU to $what, $home home" ms "$(median <"$work/ours.$home.${key}_cpu")" \
      "$(median <"$work/yard.$home.${key}_cpu")"
  done
  line "start-up to first painted frame, $home home, against a line of text" ms \
    "$(median <"$work/ours.$home.window")" "$(median <"$work/text.$home.window")"
  line "CPU to first painted frame, $home home, against a line of text" ms \
    "$(median <"$work/ours.$home.window_cpu")" "$(median <"$work/text.$home.window_cpu")"
done

# The five idle programs run side by side, each in a fresh home.
idle_run() {  # idle_run <name> <program> [args...]
  local name="$1"
  shift
  in_home "$work/idle-$name" "$probe" idle 10 "$seconds" -- "$@" >"$work/idle.$name"
}
idle_pids=()
idle_run ours.shown "$app" &
idle_pids+=($!)
idle_run ours.tray "$app" --autostart &
idle_pids+=($!)
idle_run yard.shown "$yard" &
idle_pids+=($!)
idle_run yard.tray "$yard" --autostart &
idle_pids+=($!)
idle_run text.shown "$yard" --text &
idle_pids+=($!)
wait "${idle_pids[@]}"
figure() {  # figure <name> <key>
  tr ' \n' '\n\n' <"$work/idle.$1" | awk -v key="$2" 'found { print; exit } $0 == key { found = 1 }'
}
mib() { awk -v kib="$1" 'BEGIN { print kib / 1024 }'; }
for mode in shown:"window shown" tray:"tray only"; do
  m=${mode%%:*}
  what=${mode#*:}
  line "resident memory idle, $what" MiB "$(mib "$(figure ours.$m rss_kib)")" \
    "$(mib "$(figure yard.$m rss_kib)")"
  line "proportional memory idle, $what" MiB "$(mib "$(figure ours.$m pss_kib)")" \
    "$(mib "$(figure yard.$m pss_kib)")"
  line "threads idle, $what" "" "$(figure ours.$m threads)" "$(figure yard.$m threads)"
  line "CPU over $seconds s idle, $what" ms "$(figure ours.$m cpu_ms)" "$(figure yard.$m cpu_ms)"
  line "wake-ups over $seconds s idle, $what" "" "$(figure ours.$m wakeups)" \
    "$(figure yard.$m wakeups)"
done
line "resident memory idle, window shown, against a line of text" MiB \
  "$(mib "$(figure ours.shown rss_kib)")" "$(mib "$(figure text.shown rss_kib)")"
