"""The files of a simulated run written with --trial-data, and psi3-analyze's
arcminutes of it, against values computed here by hand.

    trialdata_check.py RUN.csv ANALYZE_TEXT ANALYZE_CSV MEAN SIGMA CRITERION SEED SESSION WIDTH_PX WIDTH_MM DISTANCE_CM
"""
import csv
import datetime
import json
import math
import sys

(data_csv, text_out, csv_out, mean, sigma, criterion, seed, session, width_px, width_mm,
 distance_cm) = sys.argv[1:]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def arcmin(px):
    """2 atan(size / (2 distance)), in minutes of arc."""
    mm = px * float(width_mm) / int(width_px)
    return math.degrees(2 * math.atan(mm / 2 / (float(distance_cm) * 10))) * 60


stem = data_csv[: -len(".csv")]
with open(stem + ".json", encoding="utf-8") as f:
    sidecar = json.load(f)
check(sidecar["SimulatedObserver"] == {"MeanPx": float(mean), "SigmaPx": float(sigma),
                                       "CriterionPx": float(criterion), "Lapse": 0, "Seed": int(seed)},
      f"true observer in the column description: {sidecar.get('SimulatedObserver')}")
check(sidecar["Participant"] == "sim" + seed and sidecar["Session"] == session,
      f"labels {sidecar['Participant']!r} {sidecar['Session']!r}")
geometry = sidecar["DisplayGeometry"]
check(geometry["ScreenWidthPx"] == int(width_px) and geometry["ScreenWidthMm"] == float(width_mm)
      and geometry["ViewingDistanceCm"] == float(distance_cm), f"display {geometry}")
with open(stem + ".session", encoding="ascii") as f:
    keys = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
check(keys["status"] == "complete" and keys["simulated_seed"] == seed and keys["participant"] == "sim" + seed
      and float(keys["simulated_mean_px"]) == float(mean) and float(keys["simulated_sigma_px"]) == float(sigma)
      and float(keys["simulated_criterion_px"]) == float(criterion) and keys["simulated_lapse"] == "0",
      f"session file {keys}")

# The rows: plain ASCII, the time 6 s per trial after the start, the drawn
# line's visual angle with three decimals.
with open(data_csv, encoding="ascii", newline="") as f:
    rows = list(csv.DictReader(f))
check(len(rows) == 80, f"{len(rows)} rows")
start = datetime.datetime.fromisoformat(keys["started"])
for row in rows:
    t = int(row["trial"])
    when = datetime.datetime.fromisoformat(row["time"])
    check(when - start == datetime.timedelta(seconds=6 * t) and when.utcoffset() is not None,
          f"trial {t}: time {row['time']} for the start {keys['started']}")
    check(row["response_ms"] == "0.000" and row["standard_ms"] == "2000.000" and row["comparison_ms"] == "2000.000",
          f"trial {t}: times {row}")
    check(row["x_arcmin"] == f"{arcmin(int(row['x_value']) - 1):.3f}", f"trial {t}: x_arcmin {row['x_arcmin']}")

# psi3-analyze: the arcmin lines after the others, and the same numbers in
# the --csv columns.  The PSE is a line (its drawn columns, one less than
# its pixels); Sigma, JND and Criterion are differences.
with open(text_out, encoding="ascii") as f:
    text = dict(line.split(" ", 1) for line in f.read().splitlines() if line.startswith("Est"))
names = ["EstMean", "EstSigma", "EstJND", "EstCrtrn"]
expected = [arcmin(float(text["EstMean"]) - 1)] + [arcmin(float(text[n])) for n in names[1:]]
with open(csv_out, encoding="ascii", newline="") as f:
    table = list(csv.DictReader(f))
check(len(table) == 1, f"--csv rows: {table}")
for name, want in zip(names, expected):
    got = float(text.get(name + "_arcmin", "nan"))
    check(math.isclose(got, want, rel_tol=1e-12), f"{name}_arcmin {got}, by hand {want}")
    check(table and table[0][name + "_arcmin"] and float(table[0][name + "_arcmin"]) == got,
          f"--csv {name}_arcmin {table[0].get(name + '_arcmin') if table else None}, text {got}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
