"""A database of format 3, made by DuckDB (no Python loop): a lab of M meters read every second
for D days, a run a day, written as a release of format 3 wrote it (each batch of B readings a
state row of the step "ph.lab" with the readings' fields as JSON lists, its pH values in the
run's data table). The first `brenlow log` or `brenlow repair` then moves it to format 4; the
figures of that move are in docs/RELIABILITY.md. On its own:

    python3.13 bench/format3_file.py --python-dir build/python OUT [--meters 4] [--days 5.2] [--batch 10]
"""
import argparse
import os
import sys
import time

START = "2026-11-01 00:00:00"
RUN_SECONDS = 86_400


def _run_id(run):
    return f"2026110{1 + run}T000000Z" if run < 9 else f"202611{1 + run:02d}T000000Z"


def readings_sql(meters, seconds, batch):
    """SQL: one row per reading (run, data_table, first_reading, idx and every field), a lab's
    readings interleaved by meter, cut into batches of `batch` per run."""
    return f"""SELECT *, position // {batch} * {batch} + 1 AS first_reading, position % {batch} AS idx FROM (
    SELECT k // {RUN_SECONDS} AS run, (k % {RUN_SECONDS}) * {meters} + m AS position,
           k % {RUN_SECONDS} + 1 AS reading, printf('meter-%02d', m + 1) AS meter,
           strftime(TIMESTAMP '{START}' + to_microseconds(k * 1000000 + m * 3000), '%Y-%m-%dT%H:%M:%S.%gZ') AS time,
           7 + 0.3 * sin(k / 86400.0 * 6.2832 + m) + 0.01 * (random() - 0.5) AS ph,
           25 + 0.5 * sin(k / 7200.0 + m) AS temperature
    FROM (SELECT i // {meters} AS k, i % {meters} AS m FROM range({seconds * meters}) t(i))
)"""


def file_sql(path, meters, seconds, batch):
    from brenlow.storage.database import text_literal
    path = text_literal(path)
    runs = -(-seconds // RUN_SECONDS)
    cases = " ".join(f"WHEN {run} THEN '{_run_id(run)}'" for run in range(runs))
    data_tables = "\n".join(
        f"CREATE TABLE data_{_run_id(run)}_ph_lab AS SELECT idx, ph AS value, first_reading AS sample_id "
        f"FROM generated WHERE run = {run} ORDER BY first_reading, idx;" for run in range(runs))
    return f"""CREATE TEMP TABLE generated AS {readings_sql(meters, seconds, batch)};
CREATE TABLE pipeline_state (run_id VARCHAR, step VARCHAR, duckdb_path VARCHAR, data_table VARCHAR,
                             payload_json VARCHAR);
INSERT INTO pipeline_state
SELECT run_id, 'ph.lab', {path}, 'data_' || run_id || '_ph_lab', to_json({{
    run_id: run_id, step: 'ph.lab', duckdb_path: {path}, sample_id: first_reading,
    missed: list_transform(meters, m -> 0), missed_meter: meters, reading: reading, time: time, temperature: temperature,
    mean: ph, se: se, samples: samples, status: status, meter: meter}})::VARCHAR
FROM (SELECT CASE run {cases} END AS run_id, first_reading, list(reading ORDER BY idx) AS reading,
             list(time ORDER BY idx) AS time, list(temperature ORDER BY idx) AS temperature,
             list(ph ORDER BY idx) AS ph, list(0.01 ORDER BY idx) AS se, list(20 ORDER BY idx) AS samples,
             list('ok' ORDER BY idx) AS status, list(meter ORDER BY idx) AS meter,
             list(DISTINCT meter ORDER BY meter) AS meters
      FROM generated GROUP BY run, first_reading)
ORDER BY run_id, first_reading;
{data_tables}
CREATE TABLE brenlow_format (version INTEGER PRIMARY KEY);
INSERT INTO brenlow_format VALUES (3);
DROP TABLE generated;"""


def make(out, meters, days, batch, host):
    from brenlow.storage.database import run_sql
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "brenlow.duckdb")
    began = time.monotonic()
    run_sql(host, path, file_sql(path, meters, round(days * 86_400), batch))
    return path, time.monotonic() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--meters", type=int, default=4)
    parser.add_argument("--days", type=float, default=5.2)
    parser.add_argument("--batch", type=int, default=10)
    parser.add_argument("--python-dir", required=True)
    args = parser.parse_args()
    sys.path.insert(0, args.python_dir)
    from brenlow.core.host import load_ops
    path, seconds = make(args.out, args.meters, args.days, args.batch, load_ops(opcua=False))
    readings = args.meters * round(args.days * 86_400)
    print(f"{path}: {readings} readings in format 3, {os.path.getsize(path) / 1e6:.0f} MB in {seconds:.0f} s")


if __name__ == "__main__":
    main()
