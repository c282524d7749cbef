"""The main job: a pH measurement run through the reference host.

Starts the virtual pH meter (unless --endpoint names a running server), then runs the pipeline
    opcua_ph_source -> fifo_window_buffer -> average -> csv_sink -> duckdb_checkpoint_cpp
once per reading, and finally summarises the run's samples with duckdb_sql_cpp.

Usage: python3.13 scripts/demo.py --python-dir build/python --meter build/bin/virtual_ph_meter
                                  --out build/demo [--runs 12] [--interval 0.5] [--endpoint URL]
"""
import argparse
import contextlib
import csv
import os
import re
import subprocess
import sys
import time

PIPELINE = ["opcua_ph_source", "fifo_window_buffer", "average", "csv_sink", "duckdb_checkpoint_cpp"]
SUMMARY_SQL = ("CREATE OR REPLACE TABLE {out_table} AS SELECT count(*) AS samples, avg(value) AS mean_ph, "
               "min(value) AS min_ph, max(value) AS max_ph FROM {in_table}")


@contextlib.contextmanager
def virtual_ph_meter(executable):
    """A virtual pH meter on a free loopback port, stopped on exit; yields its endpoint."""
    meter = subprocess.Popen([executable, "--port", "0"], stdout=subprocess.PIPE, text=True)
    try:
        ready = meter.stdout.readline()
        match = re.search(r"ready at (opc\.tcp://\S+)", ready)
        if not match:
            raise SystemExit(f"the virtual pH meter did not start: {ready!r}")
        print(ready.strip())
        yield match.group(1)
    finally:
        meter.terminate()
        meter.wait(timeout=10)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--python-dir", required=True, help="folder with pipeline_backend and the op modules")
    parser.add_argument("--meter", help="virtual_ph_meter executable (started when --endpoint is not given)")
    parser.add_argument("--endpoint", help="OPC UA endpoint of a running pH meter")
    parser.add_argument("--out", required=True, help="folder for the CSV and DuckDB files")
    parser.add_argument("--runs", type=int, default=12, help="readings to take (default 12)")
    parser.add_argument("--interval", type=float, default=0.5, help="seconds between readings (default 0.5)")
    parser.add_argument("--window", type=int, default=5, help="FIFO window in samples (default 5)")
    args = parser.parse_args()
    if not args.endpoint and not args.meter:
        parser.error("give --endpoint or --meter")
    return args


def run(args, endpoint):
    sys.path.insert(0, args.python_dir)
    import pipeline_backend
    pipeline_backend.load_open62541()
    import _fieldtap, _flowmill, _ledgerkeep  # noqa: F401,E401  (they register their ops)

    os.makedirs(args.out, exist_ok=True)
    csv_path = os.path.join(args.out, "ph_stats.csv")
    duckdb_path = os.path.join(args.out, "brenlow.duckdb")
    run_id = time.strftime("demo-%Y%m%dT%H%M%S")

    print(f"run {run_id}: {args.runs} readings from {endpoint}, window of {args.window}")
    payload = {}
    for reading in range(1, args.runs + 1):
        payload = {"endpoint": endpoint, "fifoId": run_id, "windowSize": args.window,
                   "csvPath": csv_path, "run_id": run_id, "step": "ph", "duckdb_path": duckdb_path,
                   "sample_id": reading}
        pipeline_backend.run_pipeline(PIPELINE, payload)
        sample = payload["opcua_sample"]
        print(f"  [{reading:>3}/{args.runs}] pH {sample['pH']:.3f}  {sample['temperature']:.2f} degC"
              f"  -> window mean {payload['mean']:.4f} +/- {payload['se']:.4f}")
        if reading < args.runs:
            time.sleep(args.interval)

    data_table = payload["data_table"]
    summary_table = data_table + "_summary"
    summary_csv = os.path.join(args.out, "summary.csv")
    export_sql = "COPY {in_table} TO '" + summary_csv.replace("'", "''") + "' (HEADER)"
    payload.update(sql=SUMMARY_SQL, out_table=summary_table)
    pipeline_backend.run_op("duckdb_sql_cpp", payload)          # data table -> summary table
    payload.update(sql=export_sql, out_table=summary_table)
    pipeline_backend.run_op("duckdb_sql_cpp", payload)          # summary table -> summary.csv
    with open(summary_csv, newline="") as f:
        summary = next(csv.DictReader(f))

    print(f"summary of {summary['samples']} samples: mean pH {float(summary['mean_ph']):.4f} "
          f"(min {float(summary['min_ph']):.3f}, max {float(summary['max_ph']):.3f})")
    print(f"statistics appended to {csv_path}")
    print(f"samples and pipeline state in {duckdb_path}: tables {data_table}, pipeline_state, {summary_table}")


def main():
    args = parse_args()
    if args.endpoint:
        run(args, args.endpoint)
    else:
        with virtual_ph_meter(args.meter) as endpoint:
            run(args, endpoint)


if __name__ == "__main__":
    main()
