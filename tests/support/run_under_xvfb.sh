#!/usr/bin/env bash
# Runs a test program on a private X server: Xvfb, 1280 x 800, no window
# manager, on the first free display from :50 to :99.  The server is started
# here and stopped when the program ends.  Exit status 77 (skipped) when
# Xvfb is not installed or no display is free.
set -u
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: skipped"
  exit 77
fi
pid=""
for n in $(seq 50 99); do
  [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
  Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
  pid=$!
  # Ready when its socket exists; gone at once if another server won the display.
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$pid" 2>/dev/null; then
    break
  fi
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
done
if [ -z "$pid" ]; then
  echo "no free X display from :50 to :99: skipped"
  exit 77
fi
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
echo "Xvfb on :$n"
DISPLAY=":$n" QT_QPA_PLATFORM=xcb "$@"
