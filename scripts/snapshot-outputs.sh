#!/usr/bin/env bash
# Every file and text the programs write for a fixed set of inputs, in one
# folder, so that two builds can be compared byte for byte (diff -r) after a
# change that must not change any output.  The clock is frozen (faketime), so
# the names and times in the trial data are the same on every run.
#   scripts/snapshot-outputs.sh BUILD_DIR OUT_DIR
# Needs faketime and pdftotext (Debian: faketime, poppler-utils).
set -euo pipefail
build=$(realpath "$1")
out=$2
rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
find_program() { find "$build" -type f -name "$1" -perm -u+x | head -n 1; }
sim=$(find_program psi3-simulate)
ana=$(find_program psi3-analyze)
driver=$(find_program psi3-run-driver)
# The preload itself (not the faketime wrapper, which forks), so that the
# process killed below is the program.
faketime_lib=$(find /usr/lib -name libfaketimeMT.so.1 | head -n 1)
frozen() { LD_PRELOAD=$faketime_lib FAKETIME='2026-12-15 14:30:00' "$@"; }
cd "$out"
export LC_ALL=${LC_ALL:-C.UTF-8}

# Single simulated runs: the text, the results file, the trial data.
mkdir data
for seed in 1 7 42; do
  frozen "$sim" --mean 204 --sigma 6 --criterion 5 --lapse 0.02 --seed $seed \
    --results "run$seed.txt" --trial-data data > "sim$seed.out" 2>&1
done
frozen "$sim" --mean 196 --seed 3 --trial-data data --session 2 --screen-width-px 1920 \
  --screen-width-mm 531 --viewing-distance-cm 57 > sim3-geometry.out 2>&1
# A study and its summary.
# One thread, so that the CSV's rows come in seed order; the wall time goes.
"$sim" --mean 201 --sigma 5 --criterion 4 --runs 12 --threads 1 --csv study.csv --level 0.9 2>&1 \
  | sed -E 's/ in [0-9.]+ s / in (time) /' > study.out
"$sim" --summarize study.csv > summarize.out 2>&1

# The analysis of results files and trial data files.
data=(data/*.csv)
"$ana" run1.txt run7.txt "${data[@]}" > analyze.out 2> analyze.err || echo "status $?" >> analyze.err
"$ana" --csv run1.txt "${data[@]}" > analyze.csv 2>&1
"$ana" --trials run42.txt "${data[0]}" > trials.csv 2>&1
if "$ana" --plot plot.png run1.txt > plot.out 2>&1; then
  "$ana" --report report.pdf run1.txt "${data[@]}" > report.out 2>&1
  pdftotext -layout report.pdf report.txt
  rm report.pdf  # holds its creation time
fi
frozen "$ana" --bids bids --authors "A. Author; B. Author" "${data[@]}" > bids.out 2>&1

# A session stopped after 30 answers, then resumed to its end.
mkdir resumed
LD_PRELOAD=$faketime_lib FAKETIME='2026-12-15 14:30:00' "$driver" resumed 11 30 > driver1.out 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q stopped driver1.out && break; sleep 0.1; done
kill -9 $pid; wait $pid 2>/dev/null || true
frozen "$driver" resumed 11 > driver2.out 2>&1
# Without the listing itself, which ls may or may not see being made.
ls -l --time-style=+ "$out" | awk '$NF != "listing.txt" {print $1, $5, $NF}' > listing.txt
echo "snapshot in $out"
