"""What deciding that the database holds a day's readings costs: a day file of M meters read every
second (bench/month_lab.py, one day, as `readings-20261101.csv`), `brenlow repair` of it into a
new database and again (nothing to add), and --keep-csv-days's check of it against that database
(brenlow.storage.csv_retention, the file then removed from a folder of its own), each a whole
process with its time and peak memory. On its own (figures for docs/RELIABILITY.md):

    python3.13 bench/day_check.py --python-dir build/python --brenlow build/bin/brenlow WORK_DIR \\
        [--meters 50] [--cores 0,1] [--keep-csv]
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

DAY_FILE = "readings-20261101.csv"   # month_lab's first day
NEWER_FILE = "readings-20261102.csv"  # a folder's newest file is never removed


def time_peak(command):
    """(seconds, peak resident MB, stdout) of a command, its peak measured by /usr/bin/time."""
    began = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], capture_output=True, text=True)
    seconds = time.monotonic() - began
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed: {done.stderr.strip()[-500:]}")
    return seconds, int(done.stderr.strip().splitlines()[-1]) / 1024, done.stdout


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the brenlow sources measured


def retention_command(python, python_dir, folder, database):
    code = (f"import sys, time; sys.path[:0] = {[python_dir, ROOT]!r}; "
            f"from brenlow.storage import csv_retention; "
            f"print(csv_retention.remove_stored({database!r}, {folder!r}, 1, time.time())[0][0])")
    return [python, "-c", code]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--brenlow", required=True)
    parser.add_argument("--meters", type=int, default=50)
    parser.add_argument("--cores", help="run each command on these cores only (taskset -c)")
    parser.add_argument("--keep-csv", action="store_true", help="use the folder's day file if it is there")
    args = parser.parse_args()
    sys.path[:0] = [args.python_dir, ROOT, os.path.join(ROOT, "bench")]
    from brenlow.core.host import load_ops
    import month_lab

    lab = os.path.join(args.folder, "day")
    day_file = os.path.join(lab, DAY_FILE)
    if not (args.keep_csv and os.path.exists(day_file)):
        made, _ = month_lab.make(lab, args.meters, 1, load_ops(opcua=False))
        os.replace(made, day_file)
    database = os.path.join(lab, "brenlow.duckdb")
    for path in (database, database + ".wal"):
        if os.path.exists(path):
            os.remove(path)
    pinned = ["taskset", "-c", args.cores] if args.cores else []
    figures = []
    for label in ("repair into a new database", "repair again (nothing to add)"):
        seconds, peak, _ = time_peak([*pinned, args.brenlow, "repair", "--out", lab])
        figures.append((label, seconds, peak))
    # The check removes the file: it is given a folder of its own, holding a link to the day file.
    checked = os.path.join(args.folder, "checked")
    shutil.rmtree(checked, ignore_errors=True)
    os.makedirs(checked)
    os.link(day_file, os.path.join(checked, DAY_FILE))
    with open(os.path.join(checked, NEWER_FILE), "w"):
        pass
    seconds, peak, said = time_peak([*pinned, *retention_command(sys.executable, args.python_dir, checked, database)])
    figures.append((f"--keep-csv-days's check ({said.strip()})", seconds, peak))
    readings = args.meters * 86_400
    print(f"{args.meters} meters, {readings:,} readings, {os.path.getsize(day_file) / 1e9:.2f} GB, "
          f"cores {args.cores or 'all'}")
    for label, seconds, peak in figures:
        print(f"| {label} | {seconds:.1f} s | {peak:.0f} MB |")


if __name__ == "__main__":
    main()
