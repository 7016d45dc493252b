#!/usr/bin/env bash
# An output swapped for a link while the tool writes it: for each output
# option a background loop swaps the target between a regular file (or
# folder) and a link to a decoy at least 200 times while the tool writes the
# target again and again.  Whatever each run ends with, the decoy is never
# written: afterwards it is byte for byte as it was, and no temporary is left.
#   tools_link_race.sh SIMULATE ANALYZE VALID_RESULTS WORK_DIR PLOT(0|1)
set -uo pipefail
simulate=$1 analyze=$2 valid=$3 work=$4 plot=$5
rm -rf "$work" && mkdir -p "$work/data" || exit 1
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
"$simulate" --seed 3 --trial-data data >/dev/null || { echo "FAIL: no trial data"; exit 1; }
datafile=$(ls "$PWD"/data/*.csv)

# option|kind|command (the target is appended)
options=(
  "--results|file|$simulate --seed 3 --results"
  "--csv|file|$simulate --runs 1 --threads 1 --csv"
  "--bids|folder|$analyze $datafile --bids"
)
if ((plot)); then
  options+=("--plot|file|$analyze $valid --plot" "--report|file|$analyze $valid --report")
fi

# The swaps: the target becomes a link to the decoy, then a regular file (or
# a folder) again, each as fast as renames go with a millisecond between,
# until the file `stop` appears; swaps.count says how many so far.
swapper() {
  python3 - "$1" <<'PY'
import os, sys, time
kind, n = sys.argv[1], 0
while not os.path.exists("stop"):
    if kind == "folder":
        if os.path.isdir("target") and not os.path.islink("target"):
            os.rename("target", "old.%d" % n)  # what the tool made stays aside
        os.symlink("elsewhere/decoy", "swap.link")
        os.rename("swap.link", "target")
        time.sleep(0.001)
        os.mkdir("swap.new")
        os.unlink("target")
        os.rename("swap.new", "target")
    else:
        os.symlink("elsewhere/decoy", "swap.link")
        os.rename("swap.link", "target")
        time.sleep(0.001)
        with open("swap.new", "w") as f:
            f.write("a file\n")
        os.rename("swap.new", "target")
    time.sleep(0.001)
    n += 2
    with open("swaps.new", "w") as f:
        f.write(str(n))
    os.rename("swaps.new", "swaps.count")
PY
}
swaps() { local n; n=$(cat swaps.count 2>/dev/null); echo "${n:-0}"; }

for entry in "${options[@]}"; do
  IFS='|' read -r option kind command <<<"$entry"
  rm -rf elsewhere target old.* swap.* stop swaps.* && mkdir elsewhere
  if [[ $kind == file ]]; then
    printf 'the thesis, four years of work\n' >elsewhere/decoy
  else
    mkdir elsewhere/decoy && printf 'the thesis\n' >elsewhere/decoy/thesis.txt
  fi
  before=$(cd elsewhere && find . -printf '%p %y %s\n' | sort && find . -type f -exec cat {} + | sha256sum)
  swapper "$kind" &
  swapper_pid=$!
  runs=0 written=0 start=$SECONDS
  # At least 200 swaps, 3 runs and 3 seconds, and more runs until one has written.
  while (($(swaps) < 200 || runs < 3 || SECONDS - start < 3 || (written == 0 && runs < 30))) && ((SECONDS - start < 60)); do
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
  echo "$option: $swaps swaps, $runs runs, $written written"
  rm -rf target old.*
done
((failures == 0)) || exit 1
echo "tools_link_race: all checks passed"
