"""Row 8 of make bench: the `brenlow` logger against the sum of its ops' own times per reading,
and its memory over a long run."""
import csv
import datetime
import os
import subprocess
import time

from harness import Contender, Line, compare

FLUSH_EVERY = 10         # the logger's default readings per DuckDB write
# The logger refuses a period of 0; with 1 ms every reading overruns its slot, so it reads as
# fast as it can (the slots it overruns are skipped and only counted).
PERIOD = "0.001"
SECONDS_PER_READING = 0.12  # about what a reading takes, to size a run's --duration
MEMORY_READINGS = 1200


def csv_readings(path):
    with open(path, newline="") as rows:
        return list(csv.DictReader(rows))


def seconds_between(first, last):
    def moment(row):
        return datetime.datetime.fromisoformat(row["time"].replace("Z", "+00:00")).timestamp()
    return moment(last) - moment(first)


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class LoggerRuns:
    """`brenlow log --simulate` runs as fast as they go; a run's time per reading comes from the
    times of its readings in the CSV, so start-up and the final summary and plot do not count."""

    def __init__(self, bench):
        self.bench = bench
        self.count = 0
        self.rows = []

    def command(self, out, readings):
        """A run of about `readings` readings (at least five, to have a time between readings)."""
        duration = f"{max(readings, 5) * SECONDS_PER_READING:.2f}"
        return [self.bench.args.brenlow, "log", "--simulate", "--period", PERIOD, "--duration", duration,
                "--quiet", "--out", out, "--run-id", f"bench{self.count}"]

    def run(self, readings):
        self.count += 1
        out = self.bench.folder("logger", f"run{self.count}")
        run = subprocess.run(self.command(out, readings), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True)
        if run.returncode != 0:
            raise RuntimeError(f"brenlow log failed (status {run.returncode}): {run.stderr.strip()}")
        self.rows = csv_readings(os.path.join(out, "readings.csv"))
        return seconds_between(self.rows[0], self.rows[-1]) / (len(self.rows) - 1) * readings

    def result(self):
        return {"columns": list(self.rows[0]), "statuses": sorted({row["status"] for row in self.rows})}


class OpsPerReading:
    """The logger's op calls for one reading, with its own payloads (brenlow.records), timed
    call by call: the reading, the window and its mean, the CSV line, and one DuckDB write per
    FLUSH_EVERY readings."""

    def __init__(self, bench, endpoint):
        self.bench = bench
        self.endpoint = endpoint
        self.out = bench.folder("logger", "ops")
        self.number = 0
        self.queue = []

    def run(self, readings):
        from brenlow.records import Reading, checkpoint_payload
        run_op, run_pipeline = self.bench.run_op, self.bench.host.run_pipeline
        spent = 0.0
        for _ in range(readings):
            self.number += 1
            source = {"endpoint": self.endpoint, "values": []}
            start = time.perf_counter()
            run_op("opcua_ph_source", source)
            spent += time.perf_counter() - start
            sample = source["opcua_sample"]
            window = {"values": [sample["pH"]], "fifoId": "bench-ops", "windowSize": 60,
                      "averageMethod": "arithmetic"}
            start = time.perf_counter()
            run_pipeline(["fifo_window_buffer", "average"], window)
            spent += time.perf_counter() - start
            reading = Reading(self.number, time.time(), sample["pH"], sample["temperature"], window["mean"],
                              window["se"], len(window["window"]), "ok")
            line = {"csvPath": os.path.join(self.out, "readings.csv"), "data": reading.csv_row("bench-ops")}
            start = time.perf_counter()
            run_op("csv_sink", line)
            spent += time.perf_counter() - start
            self.queue.append(reading)
            if len(self.queue) >= FLUSH_EVERY:
                batch = checkpoint_payload("bench-ops", os.path.join(self.out, "brenlow.duckdb"), self.queue, 0)
                start = time.perf_counter()
                run_op("duckdb_checkpoint_cpp", batch)
                spent += time.perf_counter() - start
                self.queue = []
        return spent

    def result(self):
        rows = csv_readings(os.path.join(self.out, "readings.csv"))
        return {"columns": list(rows[0]), "statuses": sorted({row["status"] for row in rows})}


def memory_growth(bench):
    """Resident memory over one run of MEMORY_READINGS, as text: kB per 1000 readings over its
    last three quarters (the first is the warm-up of Python, DuckDB and open62541), the memory at
    both ends, and the run's readings per second."""
    out = bench.folder("logger", "memory")
    path = os.path.join(out, "readings.csv")
    logger = subprocess.Popen(LoggerRuns(bench).command(out, MEMORY_READINGS), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    samples = []  # (readings in the CSV, kB resident), twice a second
    while logger.poll() is None:
        time.sleep(0.5)
        try:
            with open(path, "rb") as lines:
                readings = sum(1 for _ in lines) - 1
            samples.append((readings, rss_kb(logger.pid)))
        except OSError:
            continue
    if logger.returncode != 0:
        return f"not measured: brenlow log ended with status {logger.returncode}"
    rows = csv_readings(path)
    rate = (len(rows) - 1) / seconds_between(rows[0], rows[-1])
    steady = [s for s in samples if s[0] >= MEMORY_READINGS // 4 and s[1] > 0]
    if len(steady) < 2 or steady[-1][0] == steady[0][0]:
        return f"not measured: {len(rows)} readings"
    (first_n, first_kb), (last_n, last_kb) = steady[0], steady[-1]
    growth = (last_kb - first_kb) / (last_n - first_n) * 1000
    return (f"{growth:+.0f} kB per 1000 readings ({first_kb} kB at reading {first_n}, {last_kb} kB at "
            f"{last_n}); {rate:.1f} readings/s")


def row_logger(bench):
    with bench.virtual_meter() as endpoint:
        logger = LoggerRuns(bench)
        ops = OpsPerReading(bench, endpoint)
        contenders = [Contender("logger", logger.run, logger.result), Contender("ops", ops.run, ops.result)]
        line = Line("8", "`brenlow log --simulate`, readings as fast as they go",
                    "the sum of its ops' own times per reading (same payloads, in this process)",
                    "what the application adds to the ops it runs", unit="readings")
        compare([line], contenders, calls=30, repeats=3)
    memory = Line("8", f"`brenlow log --simulate`, resident memory over {MEMORY_READINGS} readings", "-",
                  "a logger that runs for days must stay flat")
    memory.summary = memory_growth(bench)
    return [line, memory]
