"""psi3-analyze --report as a reader of the PDF sees it: two pages per run and
a summary page, fonts embedded, and every number of each run's table (the
estimates, their SD and interval, each series' estimates, the deviance and
its p-value, to the three decimals shown) equal to what psi3-analyze --csv
prints for the same file.  The start time and the labels
of a trial data file's session, its BIDS run label and its display are in
its pages' headers, and with the display its session file records, its table gives the estimates in
arcminutes as --csv does.  Also renders the pages to PNG
(pdftoppm) for a person to look at: WORK/report-page-N.png.

    report_check.py ANALYZE WORK SOURCE RESULTS_FILE...

The runs are the results files and a trial data file made from SOURCE (a
results file of another run).
"""
import csv
import io
import os
import re
import subprocess
import sys

analyze, work, source, results = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
os.makedirs(work, exist_ok=True)
env = dict(os.environ, LC_ALL="C.UTF-8", QT_QPA_PLATFORM="offscreen")
failures = []


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, env=env)


# A trial data file (with its session file) holding the records of SOURCE:
# series 1 and 2 alternate.
trials = list(csv.DictReader(io.StringIO(run(analyze, "--trials", source).stdout)))
stamp = "2026-12-15T09:12:08.000+01:00"
data_path = os.path.join(work, "psi3-20261215-091208.csv")
with open(data_path, "w") as out:
    out.write("trial,series,record,ix,x_value,answer,response_ms,standard_ms,comparison_ms,time\n")
    order = sorted(trials, key=lambda t: (int(t["record"]), int(t["series"])))
    for n, t in enumerate(order, 1):
        out.write(f"{n},{t['series']},{t['record']},{t['ix']},{170 + 2 * int(t['ix'])},{t['answer']},"
                  f"800.000,500.000,500.000,{stamp}\n")
with open(data_path[:-4] + ".session", "w") as out:
    out.write("# psi3 trial data session\nversion=test\nstarted=" + stamp + "\nseries_order="
              + "12" * 40 + "\nscreen_width_px=1920\nscreen_height_px=1080\nlogical_dpi=96\n"
              "participant=P01\nsession=2\nscreen_width_mm=531\nviewing_distance_cm=57\nstatus=complete\n")
inputs = results + [data_path]

table = run(analyze, "--csv", *inputs)
rows = list(csv.DictReader(io.StringIO(table.stdout)))
if table.returncode != 0 or len(rows) != len(inputs):
    sys.exit(f"FAIL: --csv gave {table.returncode}: {table.stderr}")
expected = list(csv.DictReader(io.StringIO(run(analyze, "--csv", source).stdout)))[0]
if any(rows[-1][c] != expected[c] for c in expected if c != "file" and not c.endswith("_arcmin")):
    failures.append("the trial data file does not give the estimates of its results file")

pdf = os.path.join(work, "report.pdf")
if os.path.exists(pdf):
    os.remove(pdf)
made = run(analyze, "--report", pdf, *inputs)
if made.returncode != 0 or not os.path.exists(pdf):
    sys.exit(f"FAIL: --report gave {made.returncode}: {made.stderr}")
if made.stdout != run(analyze, *inputs).stdout:
    failures.append("--report changed what is printed")

info = run("pdfinfo", pdf).stdout
pages = int(re.search(r"Pages:\s+(\d+)", info).group(1))
if pages != 2 * len(inputs) + 1:
    failures.append(f"{pages} pages for {len(inputs)} runs")
if not re.search(r"Page size:\s+(841\.89|842) x 595(\.2\d)? pts \(A4\)", info):
    failures.append(f"not A4 landscape: {info}")
fonts = run("pdffonts", pdf).stdout.splitlines()[2:]
if not fonts or any(line.split()[-5] != "yes" for line in fonts):
    failures.append("fonts not embedded:\n" + "\n".join(fonts))


def shown(value):
    return f"{float(value):.3f}"


def has(text, number):
    return re.search(r"(?<![\d.])" + re.escape(number) + r"(?![\d])", text) is not None


columns = [f"{p}{s}" for p in ("EstMean", "EstSigma", "EstJND", "EstCrtrn")
           for s in ("", "_sd", "_lo", "_hi", "_s1", "_s2")] + ["Deviance", "Deviance_p"]
for n, (path, row) in enumerate(zip(inputs, rows)):
    page = 2 * n + 1
    text = run("pdftotext", "-f", str(page), "-l", str(page), "-layout", pdf, "-").stdout
    second = run("pdftotext", "-f", str(page + 1), "-l", str(page + 1), "-layout", pdf, "-").stdout
    # The second page repeats the header and gives the fit in full.
    if os.path.basename(path) not in second or not has(second, shown(row["Deviance_p"])):
        failures.append(f"page {page + 1}: not the second page of {path}")
    # The run is the trial data file's participant and session's only one;
    # results files record no participant, so a BIDS export would not take them.
    label = "BIDS run sub-P01_ses-2_run-1" if path == data_path else "no BIDS run label"
    if label not in text:
        failures.append(f"page {page}: not '{label}'")
    display = ("display: 1920 x 1080 px, 531 mm wide, viewed from 57 cm" if path == data_path
               else "display geometry not recorded")
    if display not in text:
        failures.append(f"page {page}: not '{display}'")
    if os.path.basename(path) not in text:
        failures.append(f"page {page}: no file name {path}")
    missing = [c for c in columns if not has(text, shown(row[c]))]
    if missing:
        failures.append(f"page {page}: not found: " + ", ".join(f"{c}={shown(row[c])}" for c in missing))
    if ("started " + stamp in text) != (path == data_path):
        failures.append(f"page {page}: start time shown wrongly")
    if ("participant P01" in text and "session 2" in text) != (path == data_path):
        failures.append(f"page {page}: labels shown wrongly")
    # A trial data file names its procedure (one of an earlier version, as
    # here, ran the default); a results file records none.
    if bool(re.search(r"procedure default \(SHA-256 [0-9a-f]{12}", text)) != (path == data_path):
        failures.append(f"page {page}: procedure shown wrongly")
    # Only the trial data file records the display.
    arcmin = [f"{p}_arcmin" for p in ("EstMean", "EstSigma", "EstJND", "EstCrtrn")]
    if ("in arcminutes" in text) != (path == data_path) or any(bool(row[c]) != (path == data_path) for c in arcmin):
        failures.append(f"page {page}: arcminutes shown wrongly")
    elif path == data_path and not all(has(text, shown(row[c])) for c in arcmin):
        failures.append(f"page {page}: arcminutes not those of --csv: " + ", ".join(shown(row[c]) for c in arcmin))
summary = run("pdftotext", "-f", str(pages), "-l", str(pages), "-layout", pdf, "-").stdout
for row in rows:
    for c in ("EstMean", "EstMean_lo", "EstMean_hi", "EstJND", "EstJND_lo", "EstJND_hi", "EstCrtrn", "Deviance_p"):
        if not has(summary, shown(row[c])):
            failures.append(f"summary page: {c}={shown(row[c])} not found")

subprocess.run(["pdftoppm", "-r", "80", "-png", pdf, os.path.join(work, "report-page")], check=True)

# Text from files is drawn as messages show it: a file name holding a
# character that turns the text after it is drawn with the character named.
turned = os.path.join(work, "run\u202etxt.fdp")
with open(source, "rb") as src, open(turned, "wb") as out:
    out.write(src.read())
made = run(analyze, "--report", pdf, turned)
text = run("pdftotext", "-f", "1", "-l", "1", "-layout", pdf, "-").stdout
if made.returncode != 0 or "runU+202Etxt.fdp" not in text or "\u202e" in text:
    failures.append(f"a file name with U+202E is not drawn escaped ({made.returncode}): {text[:300]!r}")
# A session file that names another procedure than the one it records is
# refused, not drawn.
session_path = data_path[:-4] + ".session"
with open(session_path) as f:
    kept = f.read()
with open(session_path, "w") as f:
    f.write(kept + "procedure=lapse\u202e yek tsaf\n")
made = run(analyze, "--report", pdf, data_path)
if made.returncode == 0 or "names the procedure" not in made.stderr:
    failures.append(f"a session file naming another procedure was read ({made.returncode}): {made.stderr}")
with open(session_path, "w") as f:
    f.write(kept)

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
