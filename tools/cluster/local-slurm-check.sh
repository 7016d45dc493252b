#!/usr/bin/env bash
# Runs a small simulation study on a one-node Slurm cluster on this machine
# and checks that the merged table equals the table of the same study run in
# one process.  The munge and Slurm daemons run in a network namespace of
# their own that has only the loopback interface, so they listen on
# localhost only and cannot meet any other cluster; every daemon the script
# starts is stopped when it ends, also on failure.  Needs root (the daemons
# and the namespace); installs Debian's slurmctld, slurmd, munge and
# slurm-client if they are missing.
#
#   tools/cluster/local-slurm-check.sh [PSI3_SIMULATE]   (default build/bin/psi3-simulate)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sim=$(realpath "${1:-build/bin/psi3-simulate}")
tasks=4 runs_per_task=2 first_seed=11
observer="--mean 204 --sigma 6 --criterion 5"

if [ -z "${PSI3_IN_NAMESPACE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "run as root (daemons, network namespace)" >&2; exit 1; }
  packages=(slurmctld slurmd slurm-client munge iproute2)
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
  # The rest runs in a new network namespace: only "lo", nothing reachable.
  PSI3_IN_NAMESPACE=1 exec unshare --net "$0" "$sim"
fi

ip link set lo up
# A second loopback address: with 127.0.0.1 alone the resolver reports no
# configured IPv4 address (AI_ADDRCONFIG), and the daemons cannot bind.
ip addr add 127.0.0.2/8 dev lo
start=$(date +%s)
work=$(mktemp -d /tmp/psi3-slurm-check.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ "$status" -ne 0 ]; then
    echo "--- slurmctld log" && tail -20 "$work/slurmctld.log" 2>/dev/null || true
    echo "--- slurmd log" && tail -20 "$work/slurmd.log" 2>/dev/null || true
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# munge: its own key and socket in the work folder.
mkdir -m 700 "$work/munge"
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chmod 400 "$work/munge/munge.key"
munged --foreground --force --key-file="$work/munge/munge.key" --socket="$work/munge/socket" \
  --pid-file="$work/munge/pid" --seed-file="$work/munge/seed" --log-file="$work/munge/log" \
  >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/munge/socket" ] && break; sleep 0.1; done

node=$(hostname -s)
cpus=$(nproc)
mkdir "$work/state" "$work/spool" "$work/study"
export SLURM_CONF="$work/slurm.conf"
cat >"$SLURM_CONF" <<CONF
ClusterName=psi3check
SlurmctldHost=$node(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SwitchType=switch/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
SchedulerParameters=sched_interval=1
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=check Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF

slurmctld -D -i >"$work/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N "$node" >"$work/slurmd.out" 2>&1 &
pids+=($!)
up=0
for _ in $(seq 60); do
  timeout 5 sinfo -h -o %T 2>/dev/null | grep -qx idle && { up=1; break; }
  sleep 0.5
done
((up)) || { echo "the Slurm node did not come up" >&2; exit 1; }

# The study as a job array, and the same study in one process meanwhile.
job=$(sbatch --parsable --array=0-$((tasks - 1)) --chdir="$work" --output="$work/task-%a.out" \
  --export=ALL,PSI3_SIMULATE="$sim",STUDY_DIR="$work/study",RUNS_PER_TASK=$runs_per_task,FIRST_SEED=$first_seed,OBSERVER="$observer" \
  "$here/study-array.sbatch")
echo "submitted job array $job ($tasks tasks x $runs_per_task runs)"
# shellcheck disable=SC2086
"$sim" $observer --seed $first_seed --runs $((tasks * runs_per_task)) \
  --csv "$work/single.csv" >"$work/single.txt" 2>/dev/null
deadline=$(($(date +%s) + 1200))
while timeout 10 squeue -h -j "$job" 2>/dev/null | grep -q .; do
  (($(date +%s) < deadline)) || { echo "the job array did not finish in 20 minutes" >&2; exit 1; }
  sleep 1
done

shopt -s nullglob
parts=("$work"/study/runs-*.csv)
if ((${#parts[@]} != tasks)); then
  echo "only ${#parts[@]} of $tasks array tasks finished:" >&2
  cat "$work"/task-*.out >&2 || true
  exit 1
fi
"$sim" --summarize "${parts[@]}" >"$work/merged.txt"
echo "--- one process"
cat "$work/single.txt"
if ! diff "$work/single.txt" "$work/merged.txt"; then
  echo "FAIL: the merged cluster study differs from the study in one process" >&2
  exit 1
fi
# The runs themselves agree too, row by row (the rows come in finish order).
diff <(sort "$work/single.csv") <(cat "${parts[@]}" | sort -u) >/dev/null ||
  { echo "FAIL: the per-run rows differ" >&2; exit 1; }
echo "the merged cluster study equals the study in one process ($(($(date +%s) - start)) s)"
