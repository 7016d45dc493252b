#!/usr/bin/env bash
# Every output of every tool named by a symbolic link (to a file, to a
# folder, or dangling) is refused with status 2 and one line saying so, and
# nothing is written where the link points.
#   tools_links.sh SIMULATE ANALYZE VALID_RESULTS WORK_DIR PLOT(0|1)
set -uo pipefail
simulate=$1 analyze=$2 valid=$3 work=$4 plot=$5
rm -rf "$work" && mkdir -p "$work/data" "$work/folder" || exit 1
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# A finished run's trial data file, for --bids.
"$simulate" --seed 3 --trial-data data >/dev/null || { echo "FAIL: no trial data"; exit 1; }
datafile=$(ls data/*.csv)

options=(
  "--results|$simulate --seed 3 --results"
  "--csv|$simulate --runs 1 --csv"
  "--trial-data|$simulate --seed 3 --trial-data"
  "--trial-data|$simulate --runs 1 --trial-data"
  "--bids|$analyze $datafile --bids"
)
if ((plot)); then
  options+=("--plot|$analyze $valid --plot" "--report|$analyze $valid --report")
fi
for entry in "${options[@]}"; do
  option=${entry%%|*} command=${entry#*|}
  for kind in file folder dangling; do
    rm -rf link missing folder && mkdir folder && printf 'the old file\n' >file
    case $kind in
      file) ln -s file link ;;
      folder) ln -s folder link ;;
      dangling) ln -s missing link ;;
    esac
    # shellcheck disable=SC2086
    $command link >out 2>err
    code=$?
    what="$option onto a link to a $kind"
    [[ $code -eq 2 && $(wc -l <err) -eq 1 ]] || fail "$what: status $code, stderr '$(cat err)'"
    grep -Eq "^psi3-[a-z]+: ($option \"link\" is|link:) a symbolic link; outputs are never written through a link" err ||
      fail "$what: stderr '$(cat err)'"
    [[ ! -s out ]] || fail "$what ran first: '$(head -c 100 out)'"
    [[ -L link && $(readlink link) == "${kind/dangling/missing}" ]] || fail "$what changed the link"
    [[ $(head -c 100 file | tr -d '\0') == 'the old file' && -z $(ls -A folder) && ! -e missing ]] ||
      fail "$what wrote through the link"
    [[ -z $(compgen -G '*psi3-tmp-*') && -z $(compgen -G '.psi3-bids-*') ]] || fail "$what left a temporary"
  done
done
((failures == 0)) || exit 1
echo "tools_links: all checks passed"
