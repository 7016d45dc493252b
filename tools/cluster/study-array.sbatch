#!/usr/bin/env bash
# One part of a simulation study, as one task of a Slurm job array.  Task i
# runs the seeds FIRST_SEED + i*RUNS_PER_TASK .. FIRST_SEED + (i+1)*RUNS_PER_TASK - 1,
# so the ranges of the tasks never overlap, and writes their per-run CSV to
# STUDY_DIR/runs-<i>.csv.  After the array, one command prints the table of
# the whole study, the same as one machine running all the seeds:
#
#   psi3-simulate --summarize STUDY_DIR/runs-*.csv
#
# Submit with the study's settings in the environment, e.g. 100 tasks of 20
# runs (seeds 1..2000):
#
#   sbatch --array=0-99 --export=ALL,PSI3_SIMULATE=$PWD/build/bin/psi3-simulate,\
#   STUDY_DIR=$PWD/study,RUNS_PER_TASK=20,FIRST_SEED=1,OBSERVER="--mean 204 --sigma 6 --criterion 5" \
#   tools/cluster/study-array.sbatch
#
#SBATCH --job-name=psi3-study
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=%x-%A_%a.out
set -euo pipefail

task=${SLURM_ARRAY_TASK_ID:?"submit as a job array (sbatch --array=0-N)"}
: "${PSI3_SIMULATE:?path of psi3-simulate}" "${STUDY_DIR:?folder for the CSV files}"
: "${RUNS_PER_TASK:?runs per array task}"
first=${FIRST_SEED:-1}
seed=$((first + task * RUNS_PER_TASK))
# A task's CSV is written under a temporary name and renamed when the task
# has finished, so runs-*.csv holds only complete parts.
part="$STUDY_DIR/runs-$task.csv"
# shellcheck disable=SC2086  # OBSERVER holds several options
"$PSI3_SIMULATE" ${OBSERVER:-} --seed "$seed" --runs "$RUNS_PER_TASK" \
  --threads "${SLURM_CPUS_PER_TASK:-1}" --csv "$part.partial"
mv "$part.partial" "$part"
