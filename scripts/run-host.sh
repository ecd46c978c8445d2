#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the host and runs it on this X display. Where no display
# is set (a server, a container) it first starts a virtual desktop of its own for the host: Xvfb,
# openbox, a PulseAudio null sink, a private session bus and the accessibility bus.
# Ctrl-C (or SIGTERM) ends the host its own orderly way, then the desktop this script started.
#   QS_RUN_HOST_NO_BUILD=1   run the host already built: no install, no build
#   QS_BUILD_DIR=<folder>    the build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

readonly listening_prefix="quillspan-host: listening for devices on port "
virtual=0
[ -n "${DISPLAY:-}" ] || virtual=1
if [ "$virtual" = 1 ]; then
  echo "run-host: no X display is set: starting a virtual desktop for the host (Xvfb, openbox, PulseAudio null sink, private session bus)"
fi

build_dir=${QS_BUILD_DIR:-build}
if [ "${QS_RUN_HOST_NO_BUILD:-0}" != 1 ]; then
  scripts/install-deps.sh
  # A build folder configured already is left as it is.
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S . -B "$build_dir" -G Ninja -DQS_WERROR="${QS_WERROR:-OFF}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g -DNDEBUG"
  fi
  cmake --build "$build_dir" --target quillspan-host -j "$(nproc)"
fi
host=$build_dir/app/quillspan-host
if [ ! -x "$host" ]; then
  echo "run-host: $host is not built" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quillspan-run.XXXXXX")
desktop_pids=()  # in the order started
host_pid=""
tail_pid=""
host_status=1
stopped=0

# The processes a process started itself (the accessibility bus launcher's own dbus-daemon), read
# from /proc (procps may be missing in a container).
children_of() {
  local file line fields
  for file in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$file" || continue
    fields=(${line##*) })
    if [ "${fields[1]}" = "$1" ]; then
      file=${file#/proc/}
      echo "${file%/stat}"
    fi
  done
}
descendants_of() {
  local child
  for child in $(children_of "$1"); do
    echo "$child"
    descendants_of "$child"
  done
}
# True when the process is gone (or a zombie left to whoever reaps it now).
is_gone() {
  local line fields
  read -r line 2>/dev/null <"/proc/$1/stat" || return 0
  fields=(${line##*) })
  [ "${fields[0]}" = Z ]
}
# Gives a process that is not this script's child 5 s to end after its parent did, then ends it.
await_gone() {
  local signal
  for signal in TERM KILL; do
    for _ in $(seq 50); do
      is_gone "$1" && return 0
      sleep 0.1
    done
    kill -"$signal" "$1" 2>/dev/null || true
  done
}

# The host first, in its own orderly way (SIGTERM, then waiting for it), then the desktop in reverse
# order, each with what it started itself. Only processes this script started are signalled.
stop_all() {
  [ "$stopped" = 0 ] || return 0
  stopped=1
  # A second Ctrl-C while ending would leave the rest running.
  trap '' INT TERM
  if [ -n "$host_pid" ]; then
    if kill -0 "$host_pid" 2>/dev/null; then
      echo "run-host: ending the host"
      kill -TERM "$host_pid" 2>/dev/null || true
    fi
    host_status=0
    wait "$host_pid" || host_status=$?
  fi
  if [ -n "$tail_pid" ]; then wait "$tail_pid" || true; fi
  local i pid own
  for ((i = ${#desktop_pids[@]} - 1; i >= 0; i--)); do
    pid=${desktop_pids[i]}
    own=$(descendants_of "$pid")
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    for pid in $own; do await_gone "$pid"; done
  done
  [ "$virtual" = 0 ] || echo "run-host: virtual desktop ended"
  rm -rf "$work"
}
trap 'stop_all; exit "$host_status"' INT TERM
trap stop_all EXIT

fail() {
  echo "run-host: $1" >&2
  [ ! -s "$2" ] || sed 's/^/  /' "$2" >&2
  exit 1
}

# Waits up to 15 s for a condition, giving up early when the process it waits for has ended.
wait_for() {
  local pid=$1
  shift
  for _ in $(seq 150); do
    if "$@"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Started in a session of its own, so the terminal's Ctrl-C reaches this script only, never the X
# server or the host directly: the order of the end is this script's.
start_detached() {
  setsid "$@" &
  desktop_pids+=("$!")
}

if [ "$virtual" = 1 ]; then
  start_detached Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1920x1080x24 3>"$work/display" 2>"$work/xvfb.log"
  wait_for "${desktop_pids[-1]}" grep -qx '[0-9][0-9]*' "$work/display" || fail "Xvfb did not start" "$work/xvfb.log"
  DISPLAY=":$(cat "$work/display")"
  export DISPLAY
  unset WAYLAND_DISPLAY
  export QT_QPA_PLATFORM=xcb

  start_detached openbox --sm-disable --startup "touch '$work/openbox-ready'" >"$work/openbox.log" 2>&1
  wait_for "${desktop_pids[-1]}" test -e "$work/openbox-ready" || fail "openbox did not start" "$work/openbox.log"

  mkdir -m 700 "$work/pulse"
  start_detached env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$work/pulse/native" \
    -L "module-null-sink rate=48000 sink_name=quillspan_null" >"$work/pulse.log" 2>&1
  wait_for "${desktop_pids[-1]}" test -S "$work/pulse/native" || fail "PulseAudio did not start" "$work/pulse.log"
  export PULSE_SERVER="unix:$work/pulse/native"

  start_detached dbus-daemon --session --nofork --nopidfile --print-address=1 >"$work/bus" 2>"$work/dbus.log"
  wait_for "${desktop_pids[-1]}" grep -q . "$work/bus" || fail "the session bus did not start" "$work/dbus.log"
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS
  unset AT_SPI_BUS_ADDRESS

  # A runtime folder of its own: without one the launcher puts its socket at a fixed path in the
  # home folder, where another desktop's launcher would take it.
  mkdir -m 700 "$work/a11y"
  start_detached env XDG_RUNTIME_DIR="$work/a11y" /usr/libexec/at-spi-bus-launcher --a11y=1 >"$work/a11y.log" 2>&1
  wait_for "${desktop_pids[-1]}" dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress >/dev/null 2>&1 || fail "the accessibility bus did not start" "$work/a11y.log"
elif [ "${XDG_SESSION_TYPE:-}" = wayland ]; then
  echo "run-host: this is a Wayland session, which the host does not support: it sees only what runs on the X display $DISPLAY"
fi

: >"$work/host.out"
setsid "$host" >>"$work/host.out" 2>&1 &
host_pid=$!
tail -n +1 -f --pid="$host_pid" "$work/host.out" &
tail_pid=$!

port=""
waited=0
while [ -z "$port" ]; do
  if ! kill -0 "$host_pid" 2>/dev/null; then
    host_status=0
    wait "$host_pid" || host_status=$?
    host_pid=""
    echo "run-host: the host ended before it listened for devices (exit status $host_status)" >&2
    exit "$host_status"
  fi
  port=$(sed -n "s/^${listening_prefix}\([0-9][0-9]*\)\$/\1/p" "$work/host.out" | head -n 1)
  if [ -z "$port" ]; then
    sleep 0.2
    waited=$((waited + 1))
    if [ "$waited" = 150 ]; then echo "run-host: the host has not opened its port after 30 s; its panel says why"; fi
  fi
done

read -ra addresses <<<"$(hostname -I 2>/dev/null || true)"
[ "${#addresses[@]}" -gt 0 ] || addresses=(127.0.0.1)
for address in "${addresses[@]}"; do
  echo "run-host: devices connect to $address port $port"
done
if [ "$virtual" = 1 ]; then
  echo "run-host: prompts and the panel open as windows on the virtual display $DISPLAY (it has no tray); programs started with DISPLAY=$DISPLAY show there too"
else
  echo "run-host: prompts open on the display $DISPLAY; the panel is behind the tray icon, or a window titled \"Quillspan Host\" where there is no tray"
fi
echo "run-host: Ctrl-C ends the host"

host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
exit "$host_status"
