#!/usr/bin/env bash
# The tools at the limits of the system: standard output on a full disk, a
# file size limit while the plot is written, no XDG_RUNTIME_DIR, a study
# killed while it writes its CSV, and the memory of a study of a billion runs.
#   tools_limits.sh SIMULATE ANALYZE VALID_RESULTS_FILE WORK_DIR PLOT(1/0)
set -uo pipefail
sim=$1 analyze=$2 valid=$3 work=$4 plot=${5:-1}
rm -rf "$work" && mkdir -p "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A full standard output is an error (status 1, the system's reason).
{
  printf 'seed,TrueMean,TrueSigma,TrueCrtrn,EstMean,EstSigma,EstJND,EstCrtrn,Lapse,Level,EstMean_sd,EstMean_lo,'
  printf 'EstMean_hi,EstSigma_sd,EstSigma_lo,EstSigma_hi,EstJND_sd,EstJND_lo,EstJND_hi,EstCrtrn_sd,EstCrtrn_lo,'
  printf 'EstCrtrn_hi\n1,200,4,3,200.5,4.5,3.03,3.1,0,0.95,1,198,202,1,3,6,0.67,2,4,1,1,5\n'
} >"$work/one.csv"
while IFS='|' read -r what cmd; do
  err=$(eval "$cmd" 2>&1 >/dev/full)
  code=$?
  [[ $code -eq 1 && $err == *"standard output: No space left on device"* ]] ||
    fail "$what >/dev/full: status $code, '$err'"
done <<EOF
psi3-analyze FILE|"$analyze" "$valid"
psi3-analyze --csv FILE|"$analyze" --csv "$valid"
psi3-analyze --trials FILE|"$analyze" --trials "$valid"
psi3-simulate --help|"$sim" --help
psi3-simulate --summarize|"$sim" --summarize "$work/one.csv"
EOF

# The same for output of every size around the stdio buffer's (4096 bytes
# and its multiples): --trials of one file, whose name's length moves the
# output in steps of 80 bytes; the reason must not depend on where the
# buffer's end falls.
mkdir -p "$work/names"
name=v
sizes=()
for _ in $(seq 110); do
  cp "$valid" "$work/names/$name"
  size=$(cd "$work/names" && "$analyze" --trials "$name" | wc -c)
  err=$(cd "$work/names" && "$analyze" --trials "$name" 2>&1 >/dev/full)
  code=$?
  [[ $code -eq 1 && $err == "psi3-analyze: standard output: No space left on device" ]] ||
    fail "psi3-analyze --trials with $size bytes of output >/dev/full: status $code, '$err'"
  sizes+=("$size")
  rm "$work/names/$name"
  name+=v
done
[[ " ${sizes[*]} " == *" 4124 "* && ${sizes[0]} -lt 4096 && ${sizes[-1]} -gt 8192 ]] ||
  fail "the output sizes do not cover 4096..8192: ${sizes[*]}"

if ((plot)); then
# The plot written under a file size limit of 1 KiB (the PNG is larger): the
# write fails with the reason, the old picture stays, no temporary is left.
printf 'the old picture' >"$work/plot.png"
err=$(ulimit -f 1; "$analyze" --plot "$work/plot.png" "$valid" 2>&1 >/dev/null)
code=$?
[[ $code -eq 1 && $err == *'cannot write the plot to "'*'plot.png": File too large'* ]] ||
  fail "--plot under ulimit -f 1: status $code, '$err'"
[[ $(cat "$work/plot.png") == 'the old picture' ]] || fail "--plot under ulimit -f 1 destroyed the old picture"
[[ $(ls -A "$work" | grep -c plot) -eq 1 ]] || fail "--plot left files behind: $(ls -A "$work")"
# Without the limit the picture replaces the old one.
"$analyze" --plot "$work/plot.png" "$valid" >/dev/null 2>&1 || fail "--plot without a limit failed"
[[ $(head -c 4 "$work/plot.png" | od -An -tx1 | tr -d ' ') == 89504e47 ]] || fail "--plot wrote no PNG"

# No XDG_RUNTIME_DIR: the plot is drawn without a warning and without a
# runtime folder in the temporary folder.
mkdir "$work/tmp"
err=$(env -u XDG_RUNTIME_DIR TMPDIR="$work/tmp" "$analyze" --plot "$work/plot2.png" "$valid" 2>&1 >/dev/null)
code=$?
[[ $code -eq 0 && -z $err ]] || fail "--plot without XDG_RUNTIME_DIR: status $code, stderr '$err'"
[[ -z $(ls -A "$work/tmp") ]] || fail "--plot left $(ls -A "$work/tmp") in TMPDIR"
cmp -s "$work/plot.png" "$work/plot2.png" || fail "the plot differs without XDG_RUNTIME_DIR"
fi

# A study killed while it runs (SIGKILL, which leaves its temporary file:
# tools_signals has the signals the program sees) leaves its --csv target as
# it was and nothing under the target's name; the header is in the
# temporary file from the start.  The next study's CSV replaces the target,
# and the temporary file left behind goes.
csv="$work/study.csv"
printf 'the old table\n' >"$csv"
"$sim" --runs 100000 --threads 1 --csv "$csv" >/dev/null 2>&1 &
pid=$!
temp=
for _ in $(seq 300); do
  temp=$(compgen -G "$csv.psi3-tmp-*" || true)
  [[ -n $temp ]] && break
  sleep 0.05
done
head=$(head -n 1 "$temp" 2>/dev/null)
kill -KILL "$pid"
wait "$pid" 2>/dev/null
[[ $head == seed,TrueMean,TrueSigma,TrueCrtrn,EstMean,EstSigma,EstJND,EstCrtrn,Lapse,Level,* ]] ||
  fail "no header in the temporary file of --csv ('$temp': '$head')"
[[ $(cat "$csv") == 'the old table' ]] || fail "a killed study changed its --csv target: $(head -c 200 "$csv")"
"$sim" --runs 2 --seed 7 --csv "$csv" >/dev/null 2>&1 || fail "the study after the killed one failed"
[[ $(wc -l <"$csv") -eq 3 && $(head -n 1 "$csv") == seed,* ]] || fail "the next study's CSV: $(cat "$csv")"
[[ $(ls "$work" | grep -c '^study\.csv') -eq 1 ]] || fail "the next study left files: $(ls "$work")"

# A study's memory does not grow with the number of runs: the peak resident
# size of a billion runs is that of two hundred, measured a second after the
# worker thread has started (everything a study sets up is in place by then,
# and neither study has finished).  Resident, not virtual: a thread's malloc
# arena reserves 64 MB of address space that it does not use.  The margin is
# wide because the resident size of the same study varies between machines
# and starts (on one CI machine 129 and 155 MB, where the same two starts
# read 76 MB on another); half a byte kept per run would be 500 MB
# for a billion runs, and an allocation too large to be made ends the study
# before the measurement.
peak() {
  "$sim" --runs "$1" --threads 1 >/dev/null 2>&1 &
  local pid=$! kb=0
  for _ in $(seq 300); do
    (($(awk '/^Threads/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0) >= 2)) && break
    sleep 0.1
  done
  sleep 1
  kb=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null)
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  echo "${kb:-0}"
}
small=$(peak 200)
large=$(peak 1000000000)
((small > 0 && large > 0 && large - small < 500000)) ||
  fail "a study of a billion runs peaks at $large kB, one of 200 runs at $small kB"

if ((failures)); then
  echo "$failures failures"
  exit 1
fi
echo "all limits held"
