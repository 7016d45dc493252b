#!/usr/bin/env bash
# psi3-simulate --trial-data DIR killed at random moments (SIGKILL, SIGTERM,
# SIGINT, SIGHUP), 24 times, into one folder.  After each kill no trial data
# file is there without its session file and column description, no session
# is unfinished (the program would offer it), and nothing else is in sight
# but a hidden temporary folder after SIGKILL; after SIGTERM, SIGINT or
# SIGHUP not even that.  The next run puts in place or removes what SIGKILL
# left, and says so.  At the end psi3-analyze reads every trial data file.
#   tools_trialdata_kills.sh SIMULATE ANALYZE WORK_DIR
set -uo pipefail
simulate=$1 analyze=$2 work=$3
rm -rf "$work" && mkdir -p "$work/data" || exit 1
cd "$work" || exit 1
set -m  # background jobs keep SIGINT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Every file in sight: psi3-<stem>.{csv,session,json}, three of each stem,
# each session complete; `hidden` allows the temporary folders of SIGKILL.
check() {
  local what=$1 hidden=$2 name stem
  for name in data/* data/.[!.]*; do
    [[ -e $name ]] || continue
    name=${name#data/}
    case $name in
      psi3-*.csv | psi3-*.session | psi3-*.json)
        stem=${name%.*}
        [[ -f data/$stem.csv && -f data/$stem.session && -f data/$stem.json ]] \
          || fail "$what: $name without all of its three files"
        ;;
      .psi3-run-*) ((hidden)) || fail "$what left the temporary folder $name" ;;
      *) fail "$what left $name" ;;
    esac
  done
  ! grep -l '^status=running' data/*.session 2>/dev/null | grep -q . \
    || fail "$what left an unfinished session: $(grep -l '^status=running' data/*.session)"
}

start=$(date +%s%N)
"$simulate" --seed 1000 --trial-data data >/dev/null || { echo "FAIL: a whole run"; exit 1; }
span=$((($(date +%s%N) - start) / 1000000))  # milliseconds a run takes
signals=(KILL TERM KILL INT KILL HUP)
for round in $(seq 1 24); do
  sig=${signals[round % ${#signals[@]}]}
  "$simulate" --seed "$round" --trial-data data >/dev/null 2>err &
  pid=$!
  sleep "$(awk -v r=$RANDOM -v s="$span" 'BEGIN { printf "%.3f", 1.1 * r / 32768 * s / 1000 }')"
  kill -s "$sig" "$pid" 2>/dev/null
  wait "$pid"
  what="round $round, SIG$sig"
  if [[ $sig == KILL ]]; then
    check "$what" 1
    if [[ -n $(compgen -G 'data/.psi3-run-*') ]]; then
      "$simulate" --seed $((2000 + round)) --trial-data data >/dev/null 2>err \
        || fail "$what: the next run failed: $(cat err)"
      grep -q "stopped" err || fail "$what: the next run said '$(cat err)'"
      check "$what, the next run" 0
    fi
  else
    check "$what" 0
  fi
done
runs=(data/*.csv)
"$analyze" "${runs[@]}" >/dev/null 2>err || fail "psi3-analyze refused a run: $(cat err)"
echo "tools_trialdata_kills: ${#runs[@]} whole runs"
((failures == 0)) || exit 1
echo "tools_trialdata_kills: all checks passed"
