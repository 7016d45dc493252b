#!/usr/bin/env bash
# Exports into one BIDS dataset at the same time: each waits for the one
# before, so every participant's folder has its row in participants.tsv and
# all succeed, also when they create the dataset together.  And a run that is
# in the dataset while its participant's row is missing gets the row back.
#   bids_concurrent.sh TESTDATA ANALYZE WORK_DIR
set -uo pipefail
testdata=$1 analyze=$2 work=$3
rm -rf "$work" && mkdir -p "$work/data" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
"$testdata" "$work/data" || { echo "FAIL: bids_testdata"; exit 1; }
cd "$work" || exit 1
p01=(data/psi3-sub-P01-*.csv)
p02=(data/psi3-sub-P02-*.csv)
unlabelled=(data/psi3-2*.csv)

# Every sub-* folder has exactly one row, and there is no other row.
rows_match() {
  local folders rows
  folders=$(cd ds && ls -d sub-* | sort)
  rows=$(tail -n +2 ds/participants.tsv | cut -f1 | sort)
  [[ $folders == "$rows" ]]
}

for round in $(seq 1 20); do
  rm -rf ds
  # Odd rounds: the dataset is there with one participant; even rounds:
  # the exports create it together.
  if ((round % 2)); then
    "$analyze" --bids ds "${p01[@]}" >/dev/null 2>err || fail "round $round: first export: $(cat err)"
  fi
  "$analyze" --bids ds "${p02[@]}" >/dev/null 2>err1 & one=$!
  "$analyze" --bids ds --participant P03 "${unlabelled[@]}" >/dev/null 2>err2 & two=$!
  "$analyze" --bids ds --participant P04 "${unlabelled[@]}" >/dev/null 2>err3 & three=$!
  wait $one; c1=$?; wait $two; c2=$?; wait $three; c3=$?
  [[ $c1$c2$c3 == 000 ]] || fail "round $round: statuses $c1 $c2 $c3: $(cat err1 err2 err3)"
  rows_match || fail "round $round: folders $(cd ds && echo sub-*), rows $(tail -n +2 ds/participants.tsv | cut -f1 | tr '\n' ' ')"
done
# Nothing of the exports is left in the dataset (the validator sees every name).
[[ -z $(cd ds && find . -name '.*' ! -name .) ]] || fail "left in the dataset: $(cd ds && find . -name '.*')"

# A lost row: exporting the run again puts it back and changes nothing else.
grep -v '^sub-P03' ds/participants.tsv >tsv && mv tsv ds/participants.tsv
out=$("$analyze" --bids ds --participant P03 "${unlabelled[@]}" 2>err)
code=$?
[[ $code -eq 0 && $out == *": already in the dataset as sub-P03/"* && ! -s err ]] ||
  fail "repair: status $code, '$out', stderr '$(cat err)'"
rows_match || fail "repair: rows $(tail -n +2 ds/participants.tsv | cut -f1 | tr '\n' ' ')"
before=$(cd ds && find . -type f | sort | xargs sha256sum)
"$analyze" --bids ds --participant P03 "${unlabelled[@]}" >/dev/null 2>&1
[[ $(cd ds && find . -type f | sort | xargs sha256sum) == "$before" ]] || fail "a second repair changed the dataset"
((failures == 0)) || exit 1
echo "bids_concurrent: all checks passed"
