#!/usr/bin/env bash
# psi3-analyze --bids on the command line: what it prints, that a second
# export changes nothing, the status and message of each kind of refusal
# (the dataset left byte for byte as it was), and a write error.
#   bids_cli.sh TESTDATA ANALYZE WORK_DIR
set -uo pipefail
testdata=$1 analyze=$2 work=$3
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

# Refusals: status 2, one line "psi3-analyze: FILE: reason" each, nothing changed.
head -n 41 "${labelled[0]}" >data/unfinished.csv
cp "${labelled[0]%.csv}.session" data/unfinished.session
printf 'not,trial,data\n' >data/other.csv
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
