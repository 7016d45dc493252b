#!/usr/bin/env bash
# The files beside a trial data file must be its own.  Another run's
# session file or column description copied next to it, or one whose start
# time is not the data file's, is refused by every way of reading the run
# (text, --csv, --trials, --report, --bids) with status 2 and a line naming
# the file and the reason; rows the session file records as never written
# are named instead of the run being called unfinished.
#   tools_foreign_files.sh SIMULATE ANALYZE WORK_DIR REPORT(0|1)
set -uo pipefail
simulate=$1 analyze=$2 work=$3 report=$4
rm -rf "$work" && mkdir -p "$work/a" "$work/b" || exit 1
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
"$simulate" --seed 3 --trial-data a >/dev/null && "$simulate" --seed 4 --trial-data b >/dev/null ||
  { echo "FAIL: no trial data"; exit 1; }
a=$(ls a/*.csv) b=$(ls b/*.csv)
stem=${a%.csv} other=${b%.csv}
cp "$stem.session" own.session && cp "$stem.json" own.json && cp "$a" own.csv
restore() { rm -rf ds report.pdf; cp own.session "$stem.session" && cp own.json "$stem.json" && cp own.csv "$a"; }

ways=("plain|" "--csv|--csv" "--trials|--trials" "--bids|--bids ds")
((report)) && ways+=("--report|--report report.pdf")
# what | how the files beside are spoilt | file named | reason
while IFS='|' read -r what spoil named reason; do
  restore
  eval "$spoil"
  for way in "${ways[@]}"; do
    name=${way%%|*} opts=${way#*|}
    # shellcheck disable=SC2086
    "$analyze" "$a" $opts >out 2>err
    code=$?
    msg=$(grep -v 'no run could be read' err)
    [[ $code -eq 2 && $(wc -l <<<"$msg") -eq 1 && $msg == *"$named"*"$reason"* ]] ||
      fail "$what, $name: status $code, stderr '$(cat err)'"
    [[ ! -e report.pdf && ! -e ds/participants.tsv ]] || fail "$what, $name: wrote an output"
    [[ $name == --csv || $name == --trials || ! -s out ]] || fail "$what, $name: printed '$(head -c 200 out)'"
  done
done <<'CASES'
another run's session file and column description|cp "$other.session" "$stem.session"; cp "$other.json" "$stem.json"|.session: does not belong to|its series order puts trial
another run's column description only|cp "$other.json" "$stem.json"|.json: does not belong to|series order puts trial
a session file started at another time|sed -i 's/^started=2/started=1/' "$stem.session"|.session: does not belong to|start time 1
a column description of other columns|sed -i 's/"x_arcmin": {/"x_angle": {/' "$stem.json"|.json: does not belong to|columns it describes
rows missing, named by the session file|head -n 57 own.csv >"$a"; printf 'results_file=/lab/P.txt\nrows_missing=57-80\nrows_missing_reason=No space left on device\n' >>"$stem.session"|: the rows of trials 57-80 could not be written during the session (No space left on device); the results file /lab/P.txt holds every answer|
CASES

# Its own files: read as before.
restore
"$analyze" "$a" >/dev/null 2>err || fail "its own files: status $?, stderr '$(cat err)'"
((failures == 0)) || exit 1
echo "tools_foreign_files: all checks passed"
