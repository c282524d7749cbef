"""Speed of the ops as a host sees them: calls per second through pipeline_backend.run_op.

Usage: python3.13 bench/ops_bench.py BUILD_PYTHON_DIR VIRTUAL_PH_METER
"""
import os
import re
import subprocess
import sys
import tempfile
import time


def per_call(run, calls):
    run()  # warm up: first file creation, imports
    start = time.perf_counter()
    for _ in range(calls):
        run()
    return (time.perf_counter() - start) / calls


def report(name, seconds):
    print(f"{name:<48} {seconds * 1e6:>12.1f} us/call {1 / seconds:>12.0f} calls/s")


def main():
    sys.path.insert(0, sys.argv[1])
    import pipeline_backend
    pipeline_backend.load_open62541()
    import _fieldtap, _flowmill, _ledgerkeep  # noqa: F401,E401

    run_op = pipeline_backend.run_op
    window = [7.0 + 0.001 * i for i in range(60)]
    with tempfile.TemporaryDirectory() as tmp:
        csv_path = os.path.join(tmp, "stats.csv")
        db = os.path.join(tmp, "bench.duckdb")
        stats = {"mean": 7.01, "se": 0.002, "standardError": 0.002}
        report("fifo_window_buffer (1 sample, window 60)",
               per_call(lambda: run_op("fifo_window_buffer", {"values": [7.0], "fifoId": "b", "windowSize": 60}), 20000))
        report("average (60 samples)", per_call(lambda: run_op("average", {"window": window}), 20000))
        report("csv_sink (one stats line)", per_call(lambda: run_op("csv_sink", {"csvPath": csv_path, "stats": stats}), 5000))
        report("duckdb_checkpoint_cpp (60 samples)",
               per_call(lambda: run_op("duckdb_checkpoint_cpp",
                                       {"run_id": "bench", "duckdb_path": db, "values": window}), 100))
        report("duckdb_checkpoint_cpp (10000 samples)",
               per_call(lambda: run_op("duckdb_checkpoint_cpp",
                                       {"run_id": "bulk", "duckdb_path": db, "values": [7.0] * 10000}), 20))
        sql = {"duckdb_path": db, "data_table": "data_bench_C", "out_table": "summary",
               "sql": "CREATE OR REPLACE TABLE {out_table} AS SELECT avg(value) AS m FROM {in_table}"}
        report("duckdb_sql_cpp (aggregate into a table)", per_call(lambda: run_op("duckdb_sql_cpp", dict(sql)), 100))

        meter = subprocess.Popen([sys.argv[2], "--port", "0"], stdout=subprocess.PIPE, text=True)
        try:
            endpoint = re.search(r"ready at (\S+)", meter.stdout.readline()).group(1)
            report("opcua_ph_source (connect, 2 reads, disconnect)",
                   per_call(lambda: run_op("opcua_ph_source", {"endpoint": endpoint}), 30))
        finally:
            meter.terminate()
            meter.wait()


if __name__ == "__main__":
    main()
