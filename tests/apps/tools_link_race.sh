#!/usr/bin/env bash
# An output swapped for a link while the tool writes it: for each output
# option a background loop swaps the target between a regular file (or
# folder) and a link to a decoy, as fast as it can (thousands of times a
# second), while the tool writes the target again and again.  Where the
# tool's check of the target and its opening of it are microseconds apart
# (--csv), only many runs under so many swaps see a file at the check and a
# link just after: the quickest writers get the most runs.  Whatever each
# run ends with, the decoy is never written: afterwards it is byte for byte
# as it was, and no temporary is left.  The runs are of a short procedure on
# a coarse grid, so that each takes a tenth of a second or so.
#   tools_link_race.sh SIMULATE ANALYZE SWAPPER WORK_DIR PLOT(0|1) [SCALE]
# SCALE (default 1) multiplies each option's runs.
set -uo pipefail
simulate=$1 analyze=$2 swapper=$3 work=$4 plot=$5 scale=${6:-1}
rm -rf "$work" && mkdir -p "$work/data" || exit 1
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cat >short.json <<'JSON'
{
  "psi3_procedure": 1,
  "name": "short",
  "description": "Four trials a series on a coarse grid: a run the tools write in a moment.",
  "series": {"count": 2, "trials": 4},
  "stimulus": {"unit": "px", "standard": 200, "comparisons": {"from": 170, "to": 230, "step": 2},
               "position_jitter_px": 0},
  "timing_ms": {"blank_before": 500, "standard": 2000, "gap": 1000, "comparison": 2000, "blank_after": 500},
  "grid": {"mean": {"from": 170, "to": 230, "step": 6}, "sigma": {"from": 1, "to": 25, "step": 4},
           "criterion": {"from": 1, "to": 21, "step": 5}},
  "stopping": {"min_trials": 4},
  "observer_sees_posterior": true,
  "answer_keys": null,
  "seed": null
}
JSON
"$simulate" --procedure short.json --seed 3 --trial-data data >/dev/null || { echo "FAIL: no trial data"; exit 1; }
datafile=$(ls "$PWD"/data/*.csv)

# option|kind|runs|command (the target is appended)
options=(
  "--results|file|10|$simulate --procedure short.json --seed 3 --results"
  "--csv|file|40|$simulate --procedure short.json --runs 1 --threads 1 --csv"
  "--bids|folder|4|$analyze $datafile --bids"
)
if ((plot)); then
  options+=("--plot|file|5|$analyze $datafile --plot" "--report|file|5|$analyze $datafile --report")
fi

# The swaps (link_swapper.cpp): the target becomes a link to the decoy,
# then a regular file (or a folder) again, with no pause, until the file
# `stop` appears; swaps.count says how many so far.
swaps() { local n; n=$(cat swaps.count 2>/dev/null); echo "${n:-0}"; }
now() { echo $(($(date +%s%N) / 1000000)); }

for entry in "${options[@]}"; do
  IFS='|' read -r option kind least command <<<"$entry"
  least=$((least * scale))
  rm -rf elsewhere target old.* swap.* stop swaps.* "a file" && mkdir elsewhere
  if [[ $kind == file ]]; then
    printf 'the thesis, four years of work\n' >elsewhere/decoy
  else
    mkdir elsewhere/decoy && printf 'the thesis\n' >elsewhere/decoy/thesis.txt
  fi
  before=$(cd elsewhere && find . -printf '%p %y %s\n' | sort && find . -type f -exec cat {} + | sha256sum)
  "$swapper" "$kind" &
  swapper_pid=$!
  until [[ -e swaps.count ]]; do sleep 0.01; done
  runs=0 written=0 start=$(now)
  # The option's runs and at least 200 swaps, and more runs until one has
  # written.
  while (($(swaps) < 200 || runs < least || (written == 0 && runs < 100))) && (($(now) - start < 120000)); do
    # shellcheck disable=SC2086
    $command target >/dev/null 2>err && written=$((written + 1))
    runs=$((runs + 1))
  done
  touch stop
  wait "$swapper_pid"
  swaps=$(swaps)
  after=$(cd elsewhere && find . -printf '%p %y %s\n' | sort && find . -type f -exec cat {} + | sha256sum)
  ((swaps >= 200)) || fail "$option: only $swaps swaps in $runs runs"
  ((written > 0)) || fail "$option: no run of $runs wrote its output (last: '$(cat err)')"
  [[ $before == "$after" ]] || fail "$option: the decoy was written through the link ($runs runs)"
  left=$(find . elsewhere -maxdepth 2 \( -name '*psi3-tmp-*' -o -name '.psi3-bids-*' \) -print)
  [[ -z $left ]] || fail "$option left $left"
  echo "$option: $swaps swaps, $runs runs in $(($(now) - start)) ms, $written written"
  rm -rf target old.*
done
((failures == 0)) || exit 1
echo "tools_link_race: all checks passed"
