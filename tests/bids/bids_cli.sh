#!/usr/bin/env bash
# psi3-analyze --bids on the command line: what it prints, that a second
# export changes nothing, the status and message of each kind of refusal
# (the dataset left byte for byte as it was), and a write error.
#   bids_cli.sh TESTDATA ANALYZE WORK_DIR DRAWS
# DRAWS is 1 when psi3-analyze draws (a build with the GUI): the derivative
# then holds each run's report.
set -uo pipefail
testdata=$1 analyze=$2 work=$3 draws=${4:-1}
rm -rf "$work" && mkdir -p "$work/data" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
"$testdata" "$work/data" || { echo "FAIL: bids_testdata"; exit 1; }
cd "$work" || exit 1
labelled=(data/psi3-sub-*.csv)
unlabelled=(data/psi3-2*.csv)
# Every name in the dataset with the hash of each file.
state() { (cd ds && find . | sort && find . -type f | sort | xargs sha256sum); }

out=$("$analyze" --bids ds --authors "Ada Lovelace; Alan Turing" "${labelled[@]}" 2>err)
code=$?
[[ $code -eq 0 && ! -s err ]] || fail "export: status $code, stderr $(cat err)"
[[ $(grep -c ': added as sub-P0[12]/' <<<"$out") -eq 4 ]] || fail "export printed '$out'"
before=$(state)
out=$("$analyze" --bids ds "${labelled[@]}" 2>err)
code=$?
[[ $code -eq 0 && $(grep -c ': already in the dataset as ' <<<"$out") -eq 4 ]] || fail "again: status $code, '$out'"
[[ $(state) == "$before" ]] || fail "a second export changed the dataset"

# The same runs give the same dataset byte for byte, the derivative's
# reports included, whatever the time zone, the locale, the time of the
# export and the path the files are named by.
(TZ=UTC LC_ALL=C "$analyze" --bids same-a --authors "Ada Lovelace; Alan Turing" "${labelled[@]}" >/dev/null 2>err) ||
  fail "export same-a: $(cat err)"
sleep 1
locale -a 2>/dev/null | grep -qi '^de_DE.utf-\?8$' && comma=de_DE.UTF-8 || comma=C
(TZ=Asia/Kolkata LC_ALL=$comma "$analyze" --bids "$PWD/same-b" --authors "Ada Lovelace; Alan Turing" \
  "${labelled[@]/#/$PWD/}" >/dev/null 2>err) || fail "export same-b: $(cat err)"
reports=$((draws ? 4 : 0))
[[ $(find same-a -name '*_report.pdf' | wc -l) -eq $reports ]] || fail "the derivative holds not $reports reports"
diff -r same-a same-b >/dev/null || fail "two exports of the same runs differ: $(diff -rq same-a same-b)"
diff -r ds same-a >/dev/null || fail "the export differs from the first one: $(diff -rq ds same-a)"
# The report, its time of writing cut out, still reads without a repair.
if command -v pdfinfo >/dev/null; then
  while read -r pdf; do
    pdfinfo "$pdf" >/dev/null 2>err && [[ ! -s err ]] || fail "$pdf: $(cat err)"
  done < <(find same-b -name '*_report.pdf')
fi

# Refusals: status 2, one line "psi3-analyze: FILE: reason" each, nothing changed.
head -n 41 "${labelled[0]}" >data/unfinished.csv
cp "${labelled[0]%.csv}.session" data/unfinished.session
printf 'not,trial,data\n' >data/other.csv
printf 'id\tage\nsub-P03\t40\n' >data/no-id.tsv
ln -s /tmp ds/sub-P09
before=$(state)
while IFS='|' read -r what status pattern args; do
  eval "set -- $args"
  "$analyze" "$@" >/dev/null 2>err
  code=$?
  [[ $code -eq $status && $(wc -l <err) -eq 1 && $(cat err) =~ $pattern ]] ||
    fail "$what: status $code, stderr '$(cat err)'"
  [[ $(state) == "$before" ]] || fail "$what changed the dataset"
done <<'CASES'
unfinished run|2|^psi3-analyze: data/unfinished.csv: the experiment is not finished \(40 of 80 trials\)$|--bids ds data/unfinished.csv
not trial data|2|^psi3-analyze: data/other.csv:1: not a psi3 trial data file|--bids ds data/other.csv
no participant label|2|^psi3-analyze: data/psi3-2.*\.csv: no participant label; give one with --participant$|--bids ds data/psi3-2*.csv
bad --participant|2|^psi3-analyze: --participant: the character "\." is not allowed|--bids ds --participant ../x data/psi3-2*.csv
a link in the dataset|2|^psi3-analyze: ds/sub-P09: a symbolic link; links inside the dataset are not followed$|--bids ds --participant P09 data/psi3-2*.csv
no data file|2|^psi3-analyze: .*|--bids ds
--authors without --bids|2|^psi3-analyze: .*--authors|--authors A data/psi3-2*.csv
--bids with --csv|2|^psi3-analyze: .*|--bids ds --csv data/psi3-2*.csv
--bids with --partial|2|^psi3-analyze: --partial and --bids cannot go together|--bids ds --partial data/unfinished.csv
--license without --bids|2|^psi3-analyze: --license goes with --bids|--license CC0-1.0 data/psi3-2*.csv
--license without a value|2|^psi3-analyze: --license needs a license identifier|--bids ds --license '' data/psi3-2*.csv
--participants without --bids|2|^psi3-analyze: --participants goes with --bids|--participants data/no-id.tsv data/psi3-2*.csv
--participants missing|2|^psi3-analyze: data/none.tsv: No such file or directory \(--participants\)$|--bids ds --participant P03 --participants data/none.tsv data/psi3-2*.csv
--participants without participant_id|2|^psi3-analyze: data/no-id.tsv: no participant_id column$|--bids ds --participant P03 --participants data/no-id.tsv data/psi3-2*.csv
CASES
rm ds/sub-P09

# A write that fails: status 1 with the system's reason, the dataset as it was.
before=$(state)
(ulimit -f 2; "$analyze" --bids ds --participant P03 "${unlabelled[@]}" >/dev/null 2>err)
code=$?
[[ $code -eq 1 && $(cat err) =~ ^psi3-analyze:\ .*File\ too\ large$ ]] || fail "write error: status $code, '$(cat err)'"
[[ $(state) == "$before" ]] || fail "a failed write changed the dataset"
((failures == 0)) || exit 1
echo "bids_cli: all checks passed"
