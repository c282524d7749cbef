"""A month of a lab, made by DuckDB (no Python loop): `readings.csv` of M meters read every
second for D days in brenlow's own CSV format, a run a week, the pH wandering slowly around 7
with noise. `brenlow repair` then makes its database, as it would for a lab whose database was
lost. Used by make bench-month (bench/month_row.py); on its own:

    python3.13 bench/month_lab.py --python-dir build/python OUT [--meters 50] [--days 30]
"""
import argparse
import os
import sys
import time

from brenlow.core.reading import CSV_COLUMNS
from brenlow.storage.database import run_sql, text_literal

START = "2026-11-01 00:00:00"
RUN_DAYS = 7


def csv_sql(path, meters, days):
    seconds = days * 86_400
    run_seconds = RUN_DAYS * 86_400
    columns = {
        "time": "strftime(ts, '%Y-%m-%dT%H:%M:%S.%gZ')",
        "run_id": f"strftime(TIMESTAMP '{START}' + to_seconds((k // {run_seconds}) * {run_seconds}), '%Y%m%dT%H%M%SZ')",
        "meter": "printf('meter-%02d', m + 1)",
        "reading": f"k % {run_seconds} + 1",
        "ph": "ph",
        "temperature_c": "25 + 0.5 * sin(k / 7200.0 + m) + 0.02 * (random() - 0.5)",
        "window_mean_ph": "ph + 0.001 * (random() - 0.5)",
        "window_se": "0.0005 + 0.0001 * random()",
        "window_samples": f"least(k % {run_seconds} + 1, 20)",
        "status": "'ok'",
    }
    select = ", ".join(f"{columns[name]} AS {name}" for name in CSV_COLUMNS)
    return f"""COPY (
    SELECT {select} FROM (
        SELECT k, m, TIMESTAMP '{START}' + to_microseconds(k * 1000000 + m * 3000) AS ts,
               7 + 0.3 * sin(k / 86400.0 * 6.2832 + m) + 0.01 * (random() - 0.5) AS ph
        FROM (SELECT i // {meters} AS k, i % {meters} AS m FROM range({seconds * meters}) t(i))
    )
) TO {text_literal(path)} (FORMAT csv, HEADER true);"""


def make(out, meters, days, host):
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "readings.csv")
    began = time.monotonic()
    run_sql(host, ":memory:", csv_sql(path, meters, days))
    return path, time.monotonic() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--meters", type=int, default=50)
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--python-dir", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.python_dir)
    from brenlow.core.host import load_ops
    path, seconds = make(args.out, args.meters, args.days, load_ops(opcua=False))
    print(f"{path}: {args.meters * args.days * 86_400} readings, {os.path.getsize(path) / 1e9:.1f} GB in {seconds:.0f} s")


if __name__ == "__main__":
    main()
