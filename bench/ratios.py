"""make bench: each op's speed as a ratio to its floor, measured side by side in one run.

Every row names the op and what it is compared with, runs them interleaved (the order rotating
from one repeat to the next), takes the median of the repeats' ratios and checks first that both
produced the same result. Absolute times are printed for context only: on a shared machine only the ratio means
anything. The table goes to stdout and, with --results, to a Markdown file with the machine,
date and commit.

A row is a function taking the Bench context and returning harness.Line objects; add it to ROWS.

Usage: python3.13 bench/ratios.py --python-dir DIR --floor-dir DIR --meter EXE --node-peer JS
                                  --brenlow EXE --unpatched-open62541 LIB [--results FILE] [--rows 1,3]
"""
import argparse
import contextlib
import csv
import datetime
import json
import math
import os
import platform
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from harness import Contender, FloorProcess, Line, compare, seconds_text
from lab_row import row_lab
from logger_row import row_logger
from secured_row import row_secured
from serve_row import row_serve

HERE = os.path.dirname(os.path.abspath(__file__))


class Bench:
    """What every row needs: the host, the floor module and programs, a scratch folder."""

    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # for brenlow.core.reading
        # tests/python for the test suites' fake OPC UA servers, which row 9 uses as silent meters
        sys.path[:0] = [args.python_dir, os.path.join(args.floor_dir, "python"), source,
                        os.path.join(source, "tests", "python")]
        import pipeline_backend
        pipeline_backend.load_open62541()
        import _bench_floor, _fieldtap, _flowmill, _ledgerkeep  # noqa: F401,E401  (register their ops)
        self.host = pipeline_backend
        self.run_op = pipeline_backend.run_op
        self.floor = _bench_floor

    def program(self, name):
        return os.path.join(self.args.floor_dir, name)

    def virtual_meter(self, *options):
        """The virtual pH meter on a free port, for a with-block; yields its endpoint."""
        return opcua_server([self.args.meter, "--port", "0", *options], "virtual_ph_meter")

    def folder(self, *parts):
        path = os.path.join(self.scratch, *parts)
        os.makedirs(path, exist_ok=True)
        return path


def timed(call, before=None):
    """A contender's run: `before` (untimed), then `call` made `calls` times on the clock."""
    def run(calls):
        if before is not None:
            before()
        start = time.perf_counter()
        for _ in range(calls):
            call()
        return time.perf_counter() - start
    return run


def floor_contender(label, process, result=lambda: {}):
    return Contender(label, process.run, result)


# --- 1. average -------------------------------------------------------------------------------

def python_mean_se(samples):
    """The op's arithmetic mean and standard error in pure Python, summed in the same order."""
    total = 0.0
    for x in samples:
        total += x
    n = len(samples)
    mean = total / n
    squares = 0.0
    for x in samples:
        deviation = x - mean
        squares += deviation * deviation
    return mean, math.sqrt(squares / n / n)


def row_average(bench):
    samples = [7.0 + (i % 1000) * 0.001 for i in range(1_000_000)]
    payload = {"window": samples}
    python, floor = {}, {}

    def run_python():
        python["mean"], python["se"] = python_mean_se(samples)

    def run_floor():
        floor["mean"] = bench.floor.sum_list(samples) / len(samples)

    contenders = [
        Contender("op", timed(lambda: bench.run_op("average", payload)),
                  lambda: {"mean": payload["mean"], "se": payload["se"]}),
        Contender("python", timed(run_python), lambda: python),
        Contender("floor", timed(run_floor), lambda: floor),
    ]
    lines = [
        Line("1", "`average`, 10^6 samples", "pure Python mean and SE",
             "what the op saves a host (not a floor: below 1 is the gain)"),
        Line("1", "`average`, 10^6 samples", "list to `std::vector<double>` and one sum (pybind11)",
             "the conversion and one pass over the samples, which no mean can skip"),
    ]
    return compare(lines, contenders, calls=3, repeats=7)


# --- 2. fifo_window_buffer ----------------------------------------------------------------------

def row_fifo(bench):
    chunk = [7.0 + 0.001 * i for i in range(10)]
    payload = {"values": chunk, "fifoId": "bench", "windowSize": 1000}
    bench.run_op("fifo_window_buffer", {"values": [7.0] * 1000, "fifoId": "bench", "windowSize": 1000})
    bench.floor.reset_window()
    bench.floor.slide_window([7.0] * 1000, 1000)
    floor = {}

    def run_floor():
        floor["window"] = bench.floor.slide_window(chunk, 1000)

    contenders = [
        Contender("op", timed(lambda: bench.run_op("fifo_window_buffer", payload)),
                  lambda: {"window": payload["window"]}),
        Contender("floor", timed(run_floor), lambda: floor),
    ]
    lines = [Line("2", "`fifo_window_buffer`, window 1000, 10 new samples",
                  "10 floats in, 1000 doubles moved and copied, a 1000-float list out (pybind11)",
                  "the conversions and copies the op's result needs")]
    return compare(lines, contenders, calls=2000, repeats=15)


# --- 3. csv_sink --------------------------------------------------------------------------------

def row_csv(bench):
    stats = {"mean": 7.01, "se": 0.002, "standardError": 0.002}
    files = {name: os.path.join(bench.folder("csv", name), "stats.csv") for name in ("op", "python", "floor")}
    payload = {"csvPath": files["op"], "stats": stats}

    def python_line():
        path = files["python"]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        header = not os.path.exists(path) or os.path.getsize(path) == 0
        with open(path, "a", newline="") as out:
            writer = csv.writer(out, lineterminator="\n")
            if header:
                writer.writerow(stats.keys())
            writer.writerow(stats.values())

    def contents(name):
        return lambda: {"bytes": open(files[name], "rb").read()}

    with FloorProcess([bench.program("csv_floor"), files["floor"], ",".join(stats),
                       ",".join(str(v) for v in stats.values())]) as floor:
        contenders = [
            Contender("op", timed(lambda: bench.run_op("csv_sink", payload)), contents("op")),
            Contender("python", timed(python_line), contents("python")),
            floor_contender("floor", floor, contents("floor")),
        ]
        lines = [
            Line("3", "`csv_sink`, one stats line per call", "Python's `csv`, the same open-append-close",
                 "what a host would write instead", unit="lines"),
            Line("3", "`csv_sink`, one stats line per call", "bare C++, the same file calls, same bytes",
                 "the file system calls the op must make", unit="lines"),
        ]
        return compare(lines, contenders, calls=1000, repeats=9)


# --- 4. duckdb_checkpoint_cpp -------------------------------------------------------------------

CHECKPOINT_DUMPS = (
    "SELECT count(*), sum(idx), sum(sample_id), min(value), max(value), "
    "sum(CAST(round(value * 1000) AS BIGINT)) FROM data_bench_C",
    "SELECT run_id, step, duckdb_path, data_table, payload_json FROM pipeline_state",
)


def dump(bench, path, sql):
    return subprocess.run([bench.program("duckdb_floor"), "dump", path, sql],
                          capture_output=True, text=True, check=True).stdout


def forget(folder):
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))


def checkpoint_lines(bench, rows, calls, repeats, what, line_label):
    """With many rows per call every run starts from new files, so that runs stay alike; with
    few, the files are kept: making a new file would be most of the run's time."""
    # Both sides write "bench.duckdb" relative to their own folder, so the state rows match.
    op_folder, floor_folder = bench.folder("checkpoint", what, "op"), bench.folder("checkpoint", what, "floor")
    values = [7.0 + (i % 1000) * 0.001 for i in range(rows)]
    template = {"run_id": "bench", "duckdb_path": "bench.duckdb", "values": values}
    payload_json = json.dumps({"run_id": "bench", "duckdb_path": "bench.duckdb"})

    def contents(folder):
        return lambda: {"tables": [dump(bench, os.path.join(folder, "bench.duckdb"), sql) for sql in CHECKPOINT_DUMPS]}

    home = os.getcwd()
    os.chdir(op_folder)
    try:
        with FloorProcess([bench.program("duckdb_floor"), "checkpoint", "bench.duckdb", "data_bench_C",
                           str(rows), payload_json], cwd=floor_folder) as floor:
            fresh = rows > 1000

            def run_floor(n):
                if fresh:
                    forget(floor_folder)
                return floor.run(n)

            contenders = [
                Contender("op", timed(lambda: bench.run_op("duckdb_checkpoint_cpp", dict(template)),
                                      before=lambda: fresh and forget(op_folder)), contents(op_folder)),
                Contender("floor", run_floor, contents(floor_folder)),
            ]
            line = Line("4", line_label, "bare C++: the same open, transaction, creates, Appender rows, "
                        "prepared insert, commit, close", "the database work the op is made of",
                        unit="rows", per_call=rows)
            return compare([line], contenders, calls=calls, repeats=repeats)
    finally:
        os.chdir(home)


def row_checkpoint(bench):
    return (checkpoint_lines(bench, 1_000_000, 1, 9, "bulk", "`duckdb_checkpoint_cpp`, 10^6 samples in one call")
            + checkpoint_lines(bench, 1, 3, 9, "single", "`duckdb_checkpoint_cpp`, one sample per call"))


# --- 5. duckdb_sql_cpp --------------------------------------------------------------------------

SUMMARY_SQL = "CREATE OR REPLACE TABLE {out_table} AS SELECT count(*) AS n, round(avg(value), 9) AS mean FROM {in_table}"


def row_sql(bench):
    folder = bench.folder("sql")
    path = os.path.join(folder, "bench.duckdb")
    with FloorProcess([bench.program("duckdb_floor"), "checkpoint", path, "data_bench_C", "1000000", "{}"]) as fill:
        fill.run(1)
    payload = {"duckdb_path": path, "data_table": "data_bench_C", "out_table": "summary_op", "sql": SUMMARY_SQL}
    floor_sql = SUMMARY_SQL.replace("{in_table}", "data_bench_C").replace("{out_table}", "summary_floor")

    def contents(table):
        return lambda: {"summary": dump(bench, path, f"SELECT * FROM {table}")}

    with FloorProcess([bench.program("duckdb_floor"), "sql", path, floor_sql]) as floor:
        contenders = [
            Contender("op", timed(lambda: bench.run_op("duckdb_sql_cpp", dict(payload))), contents("summary_op")),
            floor_contender("floor", floor, contents("summary_floor")),
        ]
        lines = [Line("5", "`duckdb_sql_cpp`, count and mean of 10^6 rows into a table",
                      "bare C++: the same open, query, close", "the database work the op is made of")]
        return compare(lines, contenders, calls=5, repeats=9)


# --- 6. opcua_ph_source -------------------------------------------------------------------------

def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@contextlib.contextmanager
def opcua_server(command, what, env=None):
    """Runs an OPC UA server that prints "ready at <endpoint>"; yields the endpoint."""
    server = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        for line in server.stdout:
            match = re.search(r"ready at (opc\.tcp://\S+)", line)
            if match:
                yield match.group(1)
                break
        else:
            raise RuntimeError(f"{what} did not start (status {server.wait()})")
    finally:
        server.terminate()
        server.wait(timeout=60)


def loaded_open62541(pid):
    """The open62541 library file mapped into a running process."""
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            if "libopen62541" in line:
                return os.path.realpath(line.split(None, 5)[5].strip())
    return None


def phases_text(phases):
    connect, reads, disconnect, delete = (statistics.median(p[i] for p in phases) for i in range(4))
    return (f"new client and connect {seconds_text(connect)}, two reads {seconds_text(reads)}, "
            f"disconnect {seconds_text(disconnect)}, delete {seconds_text(delete)}")


class OpcUaFloor(FloorProcess):
    """The bare C floor (bench/floors/opcua_floor.c) with a given open62541; keeps each run's
    phases (seconds per call). `timed` picks the phases a run's figure counts: the whole call
    (default), or connect and reads only."""

    def __init__(self, bench, endpoint, library_dir=None, timed=None):
        env = None if library_dir is None else dict(os.environ, LD_LIBRARY_PATH=library_dir)
        from brenlow.core.meter_defaults import DEFAULT_PH_NODE, DEFAULT_TEMPERATURE_NODE
        super().__init__([bench.program("opcua_floor"), endpoint, DEFAULT_PH_NODE, DEFAULT_TEMPERATURE_NODE], env=env)
        self.timed = timed
        self.phases = []

    def run(self, calls):
        seconds = super().run(calls)
        phases = [float(f) for f in self.fields[:4]]
        self.phases.append([p / calls for p in phases])
        return seconds if self.timed is None else sum(phases[i] for i in self.timed)

    def result(self):
        return {"pH": float(self.fields[4]), "temperature": float(self.fields[5])}


def opcua_lines(bench, endpoint, server_label, calls, repeats):
    """The op with the bundled open62541 against: the same calls in bare C; connect and two reads
    alone (what a reading over a fresh session cannot avoid); the op with open62541 built from the
    same source without brenlow's patch, loaded by load_open62541(path) in a process of its own."""
    unpatched = bench.args.unpatched_open62541
    sample = {}

    def run_op():
        sample.update(bench.run_op("opcua_ph_source", {"endpoint": endpoint})["opcua_sample"])

    with contextlib.ExitStack() as stack:
        floor = stack.enter_context(OpcUaFloor(bench, endpoint))
        connect_read = stack.enter_context(OpcUaFloor(bench, endpoint, timed=(0, 1)))
        other = stack.enter_context(FloorProcess([sys.executable, os.path.join(HERE, "op_process.py"),
                                                  bench.args.python_dir, unpatched, endpoint]))
        other_floor = stack.enter_context(OpcUaFloor(bench, endpoint, library_dir=os.path.dirname(unpatched)))
        contenders = [
            Contender("op", timed(run_op), lambda: {"pH": sample["pH"], "temperature": sample["temperature"]}),
            Contender("floor", floor.run, floor.result),
            Contender("connect and read", connect_read.run, connect_read.result),
            Contender("unpatched", other.run,
                      lambda: {"pH": float(other.fields[0]), "temperature": float(other.fields[1])}),
        ]
        lines = [
            Line("6", f"`opcua_ph_source`, {server_label}", "bare C: the same open62541 calls",
                 "the session the op must open, read and close"),
            Line("6", f"`opcua_ph_source`, {server_label}", "bare C: new client, connect and the two reads "
                 "only (disconnect and delete untimed)", "what one reading over a fresh session cannot avoid"),
            Line("6", f"`opcua_ph_source`, {server_label}", "the same op with open62541 built from the same "
                 "source without brenlow's patch, loaded by `load_open62541(path)` in another process",
                 "what the patch saves (below 1 is the gain)"),
        ]
        compare(lines, contenders, calls=calls, repeats=repeats)
        wrong = [(what, path) for what, path in (("bundled", loaded_open62541(floor.process.pid)),
                                                 ("unpatched", loaded_open62541(other.process.pid)),
                                                 ("unpatched floor", loaded_open62541(other_floor.process.pid)))
                 if (path == os.path.realpath(unpatched)) != what.startswith("unpatched")]
        if wrong:
            lines[2].note = f"not measured: wrong open62541 loaded ({wrong})"
            return lines
        if floor.phases and not lines[0].note:
            for _ in range(3):
                other_floor.run(calls)
            lines[0].note = "where a call's time goes (the floor's phases): " + phases_text(floor.phases)
            lines[2].note = (f"{1 / lines[2].ratio:.2g} times as fast with the patch; where a call's time goes "
                             f"without it (the floor's phases): " + phases_text(other_floor.phases))
    return lines


def row_opcua(bench):
    with bench.virtual_meter("--fixed-ph", "6.86", "--fixed-temperature", "21.5") as endpoint:
        lines = opcua_lines(bench, endpoint, "virtual meter", calls=40, repeats=11)
    node = os.environ.get("BRENLOW_NODE")
    if not node:
        return lines + [Line("6", "`opcua_ph_source`, node-opcua peer", "bare C: the same open62541 calls",
                             "the session the op must open, read and close",
                             note="not measured: Node.js was not found when the build was configured")]
    peer = [node, bench.args.node_peer, str(free_port()), bench.folder("node-opcua-pki")]
    env = dict(os.environ, NODE_PATH=os.environ["BRENLOW_NODE_OPCUA_MODULES"])
    with opcua_server(peer, "the node-opcua peer", env) as endpoint:
        lines += opcua_lines(bench, endpoint, "node-opcua peer", calls=4, repeats=7)
    return lines


# --- 7. the host --------------------------------------------------------------------------------

def row_host(bench):
    payload = {"x": 1}
    results = {}

    def through_host():
        results["host"] = bench.run_op("bench_nothing", payload)

    def direct():
        results["direct"] = bench.floor.call_nothing_directly(payload)

    contenders = [
        Contender("op", timed(through_host), lambda: {"payload": results["host"]}),
        Contender("floor", timed(direct), lambda: {"payload": results["direct"]}),
    ]
    lines = [Line("7", "do-nothing op through `run_op`", "the same op called directly (pybind11)",
                  "one call from Python into the op, without the host")]
    return compare(lines, contenders, calls=100_000, repeats=21)


ROWS = [row_average, row_fifo, row_csv, row_checkpoint, row_sql, row_opcua, row_host, row_logger, row_lab,
        row_serve, row_secured]


# --- the table ----------------------------------------------------------------------------------

def figure_text(line, seconds):
    text = seconds_text(seconds)
    if line.unit and not math.isnan(seconds):
        text += f" ({line.per_call / seconds:,.0f} {line.unit}/s)"
    return text


def table(lines):
    out = ["| # | op | against | why | op | against | op / against |",
           "|---|---|---|---|---|---|---|"]
    for line in lines:
        if line.summary:
            out.append(f"| {line.row} | {line.op} | {line.floor} | {line.why} | {line.summary} | | |")
            continue
        digits = 2 if line.ratio >= 0.1 else 3
        ratio = ("-" if math.isnan(line.op_seconds) else
                 f"**{line.ratio:.{digits}f}** ({line.spread[0]:.{digits}f}-{line.spread[1]:.{digits}f})")
        out.append(f"| {line.row} | {line.op} | {line.floor} | {line.why} | {figure_text(line, line.op_seconds)} "
                   f"| {figure_text(line, line.floor_seconds)} | {ratio} |")
    notes = [f"- row {line.row}, {line.op}: {line.note}" for line in lines if line.note]
    return "\n".join(out + ([""] + notes if notes else []))


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for text in info:
            if text.startswith("model name"):
                model = text.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores, {platform.system()} {platform.release()}, Python {platform.python_version()}"


def commit():
    try:
        return subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--floor-dir", required=True)
    parser.add_argument("--meter", required=True)
    parser.add_argument("--node-peer", required=True)
    parser.add_argument("--brenlow", required=True, help="the brenlow command (build/bin/brenlow)")
    parser.add_argument("--unpatched-open62541", required=True,
                        help="libopen62541 built without brenlow's patch (fetch_deps.sh open62541-unpatched)")
    parser.add_argument("--results", help="also write the table with machine, date and commit here")
    parser.add_argument("--rows", help="only these rows, e.g. 1,3 (default: all)")
    args = parser.parse_args()
    for name in ("python_dir", "floor_dir", "meter", "node_peer", "brenlow", "unpatched_open62541"):  # rows change directory
        setattr(args, name, os.path.abspath(getattr(args, name)))
    chosen = [int(r) for r in args.rows.split(",")] if args.rows else range(1, len(ROWS) + 1)

    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()[0]
    measured = commit()  # before the results file is rewritten
    lines = []
    scratch = tempfile.mkdtemp(prefix="brenlow-bench-")
    try:
        bench = Bench(args, scratch)
        for number in chosen:
            print(f"bench: row {number} ...", file=sys.stderr, flush=True)
            lines += ROWS[number - 1](bench)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    elapsed = (datetime.datetime.now(datetime.timezone.utc) - started).total_seconds()
    text = table(lines)
    print(text)
    if args.results:
        with open(args.results, "w") as out:
            out.write(f"# make bench: each op against its floor\n\n"
                      f"- machine: {machine()}; load average {load_before:.1f} at the start, "
                      f"{os.getloadavg()[0]:.1f} at the end\n"
                      f"- date: {started:%Y-%m-%d %H:%M} UTC ({elapsed:.0f} s for the whole run)\n"
                      f"- commit: {measured}\n\n"
                      f"Each row runs the two sides interleaved, rotating which goes first, and repeats; "
                      f"both sides' results are checked to be the same before anything is timed. The ratio "
                      f"is the median of the repeats' ratios (one repeat's op time over its floor time), in "
                      f"brackets their quartiles, a measure of the noise. The times beside it are the "
                      f"medians of each side's time per call; they are from a shared machine and only give "
                      f"the scale. What the ratios mean, and why "
                      f"the rows above 1.1 stay there: docs/PERFORMANCE.md.\n\n{text}\n")
        print(f"bench: table written to {args.results}", file=sys.stderr)


if __name__ == "__main__":
    main()
