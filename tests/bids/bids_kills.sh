#!/usr/bin/env bash
# psi3-analyze --bids killed at random moments (SIGKILL, SIGTERM, SIGINT,
# SIGHUP), 24 times: afterwards every participant's folder has its row in
# participants.tsv; after SIGTERM, SIGINT or SIGHUP the dataset is the old
# one or the new one exactly and no temporary folder is left; a temporary
# folder left by SIGKILL is removed by the next export, which says so, and
# that export ends with the new dataset.
#   bids_kills.sh TESTDATA ANALYZE WORK_DIR
set -uo pipefail
testdata=$1 analyze=$2 work=$3
rm -rf "$work" && mkdir -p "$work/data" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
"$testdata" "$work/data" >/dev/null || { echo "FAIL: bids_testdata"; exit 1; }
cd "$work" || exit 1
set -m  # background jobs keep SIGINT
first=(data/psi3-sub-P01-ses-1-*0900*.csv)
added=(data/psi3-sub-P02-*.csv data/psi3-sub-P01-ses-1-*1000*.csv)
state() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
rows_match() {
  [[ $(cd "$1" && ls -d sub-* | sort) == "$(tail -n +2 "$1/participants.tsv" | cut -f1 | sort)" ]]
}

"$analyze" --bids old "${first[@]}" >/dev/null || { echo "FAIL: first export"; exit 1; }
cp -a old new && "$analyze" --bids new "${added[@]}" >/dev/null || { echo "FAIL: second export"; exit 1; }
start=$(date +%s%N) && cp -a old timed && "$analyze" --bids timed "${added[@]}" >/dev/null
span=$((($(date +%s%N) - start) / 1000000))  # milliseconds an export takes
old=$(state old) new=$(state new)
signals=(KILL TERM KILL INT KILL HUP)
for round in $(seq 1 24); do
  sig=${signals[round % ${#signals[@]}]}
  rm -rf ds && cp -a old ds
  "$analyze" --bids ds "${added[@]}" >/dev/null 2>err &
  pid=$!
  # Mostly late: the write-out is the last part of an export.
  sleep "$(awk -v r=$RANDOM -v s="$span" 'BEGIN { printf "%.3f", (0.6 + 0.4 * r / 32768) * s / 1000 }')"
  kill -s "$sig" "$pid" 2>/dev/null
  wait "$pid"
  what="round $round, SIG$sig"
  rows_match ds || fail "$what: a participant's folder without its row"
  left=$(compgen -G 'ds/.psi3-bids-*')
  if [[ $sig != KILL ]]; then
    [[ -z $left ]] || fail "$what left $left"
    now=$(state ds)
    [[ $now == "$old" || $now == "$new" ]] || fail "$what: neither the old dataset nor the new one"
  elif [[ -n $left ]]; then
    "$analyze" --bids ds "${added[@]}" >/dev/null 2>err || fail "$what: the next export failed: $(cat err)"
    grep -q "removed the temporary folder of an earlier export" err || fail "$what: the next export said '$(cat err)'"
    [[ -z $(compgen -G 'ds/.psi3-bids-*') ]] || fail "$what: the next export left the temporary folder"
    [[ $(state ds) == "$new" ]] || fail "$what: the next export did not end with the new dataset"
  fi
done
((failures == 0)) || exit 1
echo "bids_kills: all checks passed"
