"""The tools' CSV tables as an analyst loads them: pandas.read_csv(path) with
no options must give the expected columns with numeric types.  R's
read.csv(path) infers types by the same rule (a column is numeric when every
value parses as a number) and renames columns that are not syntactic names,
so the names are checked to be syntactic as well.

    csv_check.py KIND=PATH[:ROWS] ...   KIND: estimates, trials or runs
"""
import re
import sys

import pandas

# The posterior SD and credible interval of each estimate.
SPREAD = {f"{p}_{s}": "float64" for p in ("EstMean", "EstSigma", "EstJND", "EstCrtrn") for s in ("sd", "lo", "hi")}
# The estimates in arcminutes: empty when the file does not record the display.
ARCMIN = {f"{p}_arcmin": "float64" for p in ("EstMean", "EstSigma", "EstJND", "EstCrtrn")}
# Whether each estimate is at its grid's edge: 0 or 1.
EDGE = {f"{p}_edge": "int64" for p in ("EstMean", "EstSigma", "EstJND", "EstCrtrn")}

# Each series' estimates and the fit, last.
FIT = {**{f"{p}_s{n}": "float64" for n in (1, 2) for p in ("EstMean", "EstSigma", "EstJND", "EstCrtrn")},
       "Deviance": "float64", "Deviance_p": "float64"}

EXPECTED = {
    "estimates": {"file": "object", "EstMean": "float64", "EstSigma": "float64",
                  "EstJND": "float64", "EstCrtrn": "float64", "Level": "float64", **SPREAD, **ARCMIN, **EDGE, **FIT},
    "trials": {"file": "object", "series": "int64", "record": "int64", "ix": "int64",
               "x_value": "float64", "answer": "int64"},
    "runs": {"seed": "int64", "TrueMean": "float64", "TrueSigma": "float64",
             "TrueCrtrn": "float64", "EstMean": "float64", "EstSigma": "float64",
             "EstJND": "float64", "EstCrtrn": "float64", "Lapse": "float64", "Level": "float64",
             **SPREAD, **EDGE},
}

failures = []
for arg in sys.argv[1:]:
    kind, rest = arg.split("=", 1)
    path, _, rows = rest.rpartition(":")
    table = pandas.read_csv(path)
    want = EXPECTED[kind]
    got = {name: str(t) for name, t in table.dtypes.items()}
    if got != want:
        failures.append(f"{path}: columns and types {got}, expected {want}")
        continue
    for name in table.columns:
        if not re.fullmatch(r"[A-Za-z][A-Za-z0-9._]*", name):
            failures.append(f"{path}: R's read.csv would rename the column {name!r}")
    if len(table) != int(rows):
        failures.append(f"{path}: {len(table)} rows, expected {rows}")
    if table.drop(columns=[c for c in ARCMIN if c in table]).isna().any().any():
        failures.append(f"{path}: missing values")
    if kind == "trials":
        if not ((table.x_value == 170 + 2 * table.ix).all() and table.answer.isin([-1, 0, 1]).all()
                and table.series.isin([1, 2]).all() and table.record.between(1, 40).all()):
            failures.append(f"{path}: values out of range")
    if kind == "runs" and not table.seed.is_unique:
        failures.append(f"{path}: seeds repeat")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
