#!/usr/bin/env bash
# psi3-simulate --runs N --csv FILE stopped by SIGTERM, SIGINT or SIGHUP
# while its CSV is still a temporary file: the temporary is removed, the old
# FILE is as it was, and the program ends by that signal.
#   tools_signals.sh SIMULATE WORK_DIR
set -uo pipefail
simulate=$1 work=$2
rm -rf "$work" && mkdir -p "$work" || exit 1
cd "$work" || exit 1
# Job control, so that a background job is not started with SIGINT ignored.
set -m
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for sig in TERM INT HUP; do
  printf 'the old table\n' >study.csv
  "$simulate" --runs 200 --threads 1 --csv study.csv >/dev/null 2>err &
  pid=$!
  for _ in $(seq 1 300); do
    compgen -G 'study.csv.psi3-tmp-*' >/dev/null && break
    sleep 0.1
  done
  compgen -G 'study.csv.psi3-tmp-*' >/dev/null || fail "SIG$sig: no temporary appeared"
  kill -s "$sig" "$pid"
  wait "$pid"
  code=$?
  [[ $code -eq $((128 + $(kill -l "$sig"))) ]] || fail "SIG$sig: exit status $code, stderr '$(cat err)'"
  left=$(compgen -G 'study.csv.psi3-tmp-*')
  [[ -z $left ]] || fail "SIG$sig left $left"
  [[ $(cat study.csv) == 'the old table' ]] || fail "SIG$sig changed study.csv"
  rm -f study.csv.psi3-tmp-*
done
((failures == 0)) || exit 1
echo "tools_signals: all checks passed"
