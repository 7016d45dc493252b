#!/usr/bin/env bash
# The BIDS export against the official validator: bids-validator 1.15.0 (the
# Node validator) from the npm registry, installed once into the build tree.
# Exports the trial data files of several participants, sessions and runs
# (some with a known display geometry, some without, one of psi3-simulate)
# with psi3-analyze --bids, --license and --participants (scans.tsv,
# participants' columns, the derivative), then validates the dataset: no
# errors, and no warnings but those
# listed below (and in tools/README.md, "BIDS export", with the reason).
# Skipped (status 77) only when the registry cannot be reached.
#   bids_validator.sh TESTDATA ANALYZE VALIDATOR_DIR WORK_DIR
set -uo pipefail
testdata=$1 analyze=$2 vdir=$3 work=$4
version=1.15.0
# Participants with different numbers of sessions and runs, and with and
# without sessions, as this test makes on purpose (tools/README.md).
allowed=(INCONSISTENT_SUBJECTS MISSING_SESSION)
package=$vdir/node_modules/bids-validator

installed() {
  [ -f "$package/package.json" ] &&
    node -e 'process.exit(require(process.argv[1]).version === process.argv[2] ? 0 : 1)' \
      "$package/package.json" "$version"
}
if ! installed; then
  if ! command -v npm >/dev/null; then
    echo "FAIL: npm is missing (scripts/deps.sh installs it)"
    exit 1
  fi
  if ! timeout 120 npm ping --fetch-retries=1 --fetch-timeout=30000 >/dev/null 2>&1; then
    echo "NOTICE: the npm registry cannot be reached; bids-validator@$version not installed, test skipped"
    exit 77
  fi
  mkdir -p "$vdir"
  if ! npm install --prefix "$vdir" --no-audit --no-fund --loglevel=error "bids-validator@$version" \
    >"$vdir/install.log" 2>&1; then
    cat "$vdir/install.log"
    echo "FAIL: npm install bids-validator@$version"
    exit 1
  fi
fi

rm -rf "$work" && mkdir -p "$work/data" || exit 1
"$testdata" "$work/data" --simulated || { echo "FAIL: bids_testdata"; exit 1; }
ds=$work/dataset
# Columns of the participants from a table of the lab's, one described.
printf 'participant_id\tage\thandedness\nsub-P01\t34\tright\nsub-P02\t29\t\nsub-P07\t41\tleft\n' \
  >"$work/people.tsv"
printf '{"age": {"Description": "Age in years at the first run", "Units": "year"}}\n' >"$work/people.json"
"$analyze" --bids "$ds" --authors "Ada Lovelace; Alan Turing" --license CC0-1.0 --participants "$work/people.tsv" \
  "$work"/data/psi3-sub-*.csv || { echo "FAIL: export of the labelled runs"; exit 1; }
"$analyze" --bids "$ds" --participant P03 "$work"/data/psi3-2*.csv ||
  { echo "FAIL: export of the unlabelled run"; exit 1; }
(cd "$ds" && find . -type f | sort)

# The validator's own report, then its verdict read from its JSON.
node "$package/bin/bids-validator" "$ds"
node "$package/bin/bids-validator" "$ds" --json >"$work/validator.json"
node - "$work/validator.json" "${allowed[@]}" <<'JS'
const fs = require('fs');
const [file, ...allowed] = process.argv.slice(2);
const { issues } = JSON.parse(fs.readFileSync(file, 'utf8'));
let bad = 0;
for (const e of issues.errors) {
  console.log(`FAIL: error ${e.key}: ${e.reason}`);
  bad++;
}
for (const w of issues.warnings) {
  const listed = allowed.includes(w.key);
  console.log(`${listed ? 'listed' : 'FAIL: unlisted'} warning ${w.key}: ${w.reason}`);
  if (!listed) bad++;
}
console.log(`errors ${issues.errors.length}, warnings ${issues.warnings.length}`);
process.exit(bad ? 1 : 0);
JS
