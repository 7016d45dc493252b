#!/usr/bin/env bash
# Runs a test program on a private X server: Xvfb, 1280 x 800, no window
# manager.  Xvfb picks a free display itself (-displayfd) and writes its
# number once it accepts connections, so no number is assumed free and no
# socket is polled.  The server is stopped when the program ends.  Exit
# status 77 (skipped) when Xvfb is not installed or does not start.
set -u
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: skipped"
  exit 77
fi
dir=$(mktemp -d) || exit 1
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
pid=$!
# The number and a newline when ready; end of file if the server gave up.
n=""
read -r -t 30 n <"$dir/display"
if [ -z "$n" ] || ! kill -0 "$pid" 2>/dev/null; then
  echo "Xvfb did not start: skipped"
  exit 77
fi
echo "Xvfb on :$n"
DISPLAY=":$n" QT_QPA_PLATFORM=xcb "$@"
