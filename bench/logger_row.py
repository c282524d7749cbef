"""Row 8 of make bench: the `brenlow` logger against the sum of its ops' own times per reading,
how many of its slots it takes at short periods, and its memory over a long run."""
import csv
import datetime
import os
import signal
import subprocess
import time

from harness import Contender, Line, compare

# The comparison with the ops: the logger writes to DuckDB in a child process of its own, off
# the reading path, so neither side's time per reading holds the DuckDB writes.
# The logger refuses a period of 0; with 1 ms every reading overruns its slot, so it reads as
# fast as it can (the slots it overruns are skipped and only counted).
PERIOD = "0.001"
SECONDS_PER_READING = 0.012  # about what a reading takes at that pace, to size a run's --duration
# The slot runs and the memory run use the logger's default DuckDB writes.
SLOT_PERIODS = ("0.005", "0.01")
SLOTS = 2000
MEMORY_PERIOD = "0.005"
MEMORY_READINGS = 10_000
MEMORY_LIMIT_SECONDS = 900  # stop the memory run even if it is too slow to reach its readings


def csv_readings(folder):
    """The rows of the folder's CSV files of readings, oldest first."""
    from brenlow.storage.csv_files import all_files
    rows = []
    for path in all_files(folder):
        with open(path, newline="") as file:
            rows += csv.DictReader(file)
    return rows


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
        self.rows = csv_readings(out)
        return seconds_between(self.rows[0], self.rows[-1]) / (len(self.rows) - 1) * readings

    def result(self):
        return {"columns": list(self.rows[0]), "statuses": sorted({row["status"] for row in self.rows})}


class OpsPerReading:
    """The logger's op calls on its reading path, with its own payloads (brenlow.core.reading), timed
    call by call: the reading, the window and its mean, the CSV line."""

    def __init__(self, bench, endpoint):
        self.bench = bench
        self.endpoint = endpoint
        self.out = bench.folder("logger", "ops")
        self.number = 0

    def run(self, readings):
        from brenlow.core.reading import Reading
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
            line = {"csvPath": os.path.join(self.out, "readings.csv"),
                    "data": reading.csv_row("bench-ops", "meter-1")}
            start = time.perf_counter()
            run_op("csv_sink", line)
            spent += time.perf_counter() - start
        return spent

    def result(self):
        rows = csv_readings(self.out)
        return {"columns": list(rows[0]), "statuses": sorted({row["status"] for row in rows})}


def logger_command(bench, out, period, *limit):
    return [bench.args.brenlow, "log", "--simulate", "--period", period, *limit, "--quiet", "--out", out]


def slots_taken(bench, period):
    """A run of SLOTS slots at `period` with the default DuckDB writes, as text: readings a
    second and the share of the slots that got a reading."""
    out = bench.folder("logger", f"slots-{period}")
    run = subprocess.run(logger_command(bench, out, period, "--readings", str(SLOTS)), stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        return f"not measured: brenlow log ended with status {run.returncode}: {run.stderr.strip()}"
    rows = csv_readings(out)
    taken = sum(row["status"] == "ok" for row in rows)
    rate = (len(rows) - 1) / seconds_between(rows[0], rows[-1])
    return f"{rate:.0f} readings/s; {taken / SLOTS:.1%} of the slots taken ({taken} of {SLOTS})"


class GrowingFiles:
    """Counts the readings appended to a folder's CSV files, reading only what is new."""

    def __init__(self, folder):
        self.folder = folder
        self.offsets = {}  # path -> bytes read
        self.lines = 0

    def readings(self):
        from brenlow.storage.csv_files import all_files
        for path in all_files(self.folder):
            try:
                with open(path, "rb") as f:
                    f.seek(self.offsets.get(path, 0))
                    new = f.read()
            except OSError:
                continue
            self.offsets[path] = self.offsets.get(path, 0) + len(new)
            self.lines += new.count(b"\n")
        return self.lines - sum(1 for offset in self.offsets.values() if offset)  # each file's header


def memory_growth(bench):
    """Resident memory of a run stopped by SIGINT once MEMORY_READINGS readings are in the CSV,
    sampled twice a second, as text: at a tenth of the readings (after the warm-up of Python,
    DuckDB and open62541), half way and at the end, the growth per 1000 readings between those
    ends, and the run's readings a second."""
    out = bench.folder("logger", "memory")
    lines = GrowingFiles(out)
    logger = subprocess.Popen(logger_command(bench, out, MEMORY_PERIOD), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    samples = []  # (readings in the CSV, kB resident)
    started = time.monotonic()
    while logger.poll() is None:
        time.sleep(0.5)
        readings = lines.readings()
        try:
            samples.append((readings, rss_kb(logger.pid)))
        except OSError:
            break
        if readings >= MEMORY_READINGS or time.monotonic() - started > MEMORY_LIMIT_SECONDS:
            logger.send_signal(signal.SIGINT)
            break
    if logger.wait(timeout=120) != 0:
        return f"not measured: brenlow log ended with status {logger.returncode}"
    rows = csv_readings(out)
    rate = (len(rows) - 1) / seconds_between(rows[0], rows[-1])
    total = samples[-1][0] if samples else 0
    if total < MEMORY_READINGS:
        return f"not measured: {total} readings in {MEMORY_LIMIT_SECONDS} s"

    def at(readings):
        return next(sample for sample in samples if sample[0] >= readings)

    (first_n, first_kb), (middle_n, middle_kb), (last_n, last_kb) = at(total // 10), at(total // 2), samples[-1]
    growth = (last_kb - first_kb) / (last_n - first_n) * 1000
    return (f"{first_kb} kB at reading {first_n}, {middle_kb} kB at {middle_n}, {last_kb} kB at {last_n} "
            f"({growth:+.0f} kB per 1000 readings); {rate:.0f} readings/s")


def row_logger(bench):
    with bench.virtual_meter() as endpoint:
        logger = LoggerRuns(bench)
        ops = OpsPerReading(bench, endpoint)
        contenders = [Contender("logger", logger.run, logger.result), Contender("ops", ops.run, ops.result)]
        line = Line("8", "`brenlow log --simulate`, readings as fast as they go",
                    "the sum of its ops' own times per reading on its reading path (same payloads, in this "
                    "process; the DuckDB writes run in a child process)",
                    "what the application adds to the ops it runs", unit="readings")
        compare([line], contenders, calls=100, repeats=3)
    lines = [line]
    for period in SLOT_PERIODS:
        slots = Line("8", f"`brenlow log --simulate --period {period}`, {SLOTS} slots", "-",
                     "how much of a short period the logger keeps")
        slots.summary = slots_taken(bench, period)
        lines.append(slots)
    memory = Line("8", f"`brenlow log --simulate --period {MEMORY_PERIOD}`, resident memory over "
                  f"{MEMORY_READINGS:,} readings", "-", "a logger that runs for days must stay flat")
    memory.summary = memory_growth(bench)
    return lines + [memory]
