"""`brenlow log` for a lab of several meters: each meter read by a worker process of its own on
its own schedule (brenlow.lab_worker), this process the one writer of the CSV and DuckDB files.
A worker that dies is reported and started again, going on with its meter's schedule. Each
meter's alarms are judged here, from the readings the workers send (brenlow.meter_alarms), and the
console shows one status table of the lab per period."""
import math
import selectors
import time

from brenlow import ledger, plot, repair
from brenlow.alarm_program import END_WAIT
from brenlow.alarms import summary as event_summary
from brenlow.conditions import REPEAT_EVERY, ConditionReporter
from brenlow.console import lab_status_lines
from brenlow.errors import EXIT_FAILURE, EXIT_OK, EXIT_USAGE
from brenlow.forked import ending
from brenlow.lab_store import LabDuckdbStore
from brenlow.lab_worker import Worker
from brenlow.meter_alarms import MeterAlarms
from brenlow.records import Reading, iso_utc
from brenlow.run_end import final_write, unwritten, unwritten_events
from brenlow.series import RunSeries
from brenlow.stores import CsvStore
from brenlow.summary import summarize

WAKE_EVERY = 0.2       # seconds between looks at the stop flag, the flush rule, offline meters and alarm programs
TABLE_EVERY = 1.0      # seconds between status tables at least (else the shortest period of the lab)
WORKER_EXIT_GRACE = 2.0  # seconds a worker that closed its pipe has to end by itself


class MeterRun:
    """What this process keeps of one meter: its CSV store, its series, its alarms, its worker."""

    def __init__(self, host, files, run_id, meter, console, folder, duckdb, wall_start):
        self.meter = meter
        self.csv = CsvStore(host, files.csv, run_id, meter.name, console.warn)
        self.series = RunSeries(run_id)
        self.alarms = MeterAlarms(host, folder, run_id, meter.name, meter, duckdb, console, wall_start)
        self.latest = None   # the latest reading
        self.condition = ConditionReporter(f"meter {meter.name} reads again after {{count}}", console.warn,
                                           repeat_every=REPEAT_EVERY, noun="missed reading")
        self.worker = None
        self.next_slot = 0
        self.start = None     # when the meter's schedule began (monotonic clock), at its first worker's start
        self.finished = False
        self.stopped = None   # why the meter's worker stopped reading it (a wrong pH node)


class LabLogger:
    def __init__(self, host, settings, meters, run_id, files, stop, console):
        self.host = host
        self.settings = settings
        self.run_id = run_id
        self.files = files
        self.stop = stop
        self.console = console
        self.duckdb = LabDuckdbStore(host, files.duckdb, run_id, None, console.warn)
        self.duckdb.meter_rows = [ledger.meter_payload(run_id, files.duckdb, meter.name, meter, meter.endpoint)
                                  for meter in meters]
        wall_start = time.time()
        self.runs = [MeterRun(host, files, run_id, meter, console, settings.out, self.duckdb, wall_start)
                     for meter in meters]
        self.selector = selectors.DefaultSelector()
        self.table_every = max(TABLE_EVERY, min(meter.period for meter in meters))
        self.next_table = time.monotonic() + self.table_every

    def run(self):
        try:
            self._take_readings()
        finally:
            for run in self.runs:
                if run.worker is not None:
                    self._stop_worker(run)
            self._status_table()
            self.console.end_table()
            deadline = time.monotonic() + END_WAIT
            for run in self.runs:
                run.alarms.finish(deadline)
            status = self._finish()
        return status

    def _start_worker(self, run):
        window = [ph for ph in run.series.ph[-run.meter.window:] if not math.isnan(ph)]
        if run.start is None:
            run.start = time.monotonic()
        run.worker = Worker(self.host, run.meter, self.run_id, run.start, run.next_slot,
                            self.settings.planned_readings(run.meter.period), window)
        self.selector.register(run.worker.fd, selectors.EVENT_READ, run)

    def _flush(self):
        """Writes the queued readings; a file found damaged on the way is moved aside and made
        anew from the CSV files, once a run. True when nothing is left queued."""
        return repair.flush_rebuilding(self.host, self.duckdb, self._missed(), self.files.csv_all, self.console.warn)

    def _missed(self):
        return {run.meter.name: run.series.missed for run in self.runs}

    def _stop_worker(self, run, grace=0.0):
        self.selector.unregister(run.worker.fd)
        status = run.worker.end(grace)
        run.worker = None
        return status

    def _take_readings(self):
        names = ", ".join(f"{run.meter.name} every {run.meter.period:g} s" for run in self.runs)
        self.console.say(f"run {self.run_id}: reading {len(self.runs)} meters ({names}); files in {self.settings.out}")
        for run in self.runs:
            self._start_worker(run)
        while not self.stop.requested and not all(run.finished for run in self.runs):
            for key, _ in self.selector.select(WAKE_EVERY):
                self._receive(key.data)
            now = time.time()
            for run in self.runs:
                run.alarms.tick(now)
            self.duckdb.poll()
            if self.duckdb.damage is not None:
                self._flush()
            elif self.duckdb.due(self.settings.flush_every):
                self.duckdb.flush_in_background(self._missed())
            if time.monotonic() >= self.next_table:
                self.next_table = max(self.next_table + self.table_every, time.monotonic())
                self._status_table()
        if self.stop.requested:
            self.console.say(f"stopping on {self.stop.last}: writing out the run")

    def _receive(self, run):
        messages = run.worker.messages()
        if messages is not None:
            for message in messages:
                self._take(run, message)
            return
        status = self._stop_worker(run, grace=WORKER_EXIT_GRACE)
        if status == 0:
            run.finished = True
        elif not self.stop.requested:
            self.console.warn(f"the worker of meter {run.meter.name} ended ({ending(status)}) after reading "
                              f"{run.next_slot}: started again")
            self._start_worker(run)

    def _take(self, run, message):
        """A message of the meter's worker: the slots it skipped, and a reading unless it ended."""
        run.series.missed += message["skipped"]
        run.condition.skip(message["skipped"])
        if "stopped" in message:
            run.stopped = message["stopped"]
            self.console.warn(f"error: meter {run.meter.name} is read no further: {run.stopped}")
        if "number" not in message:
            return
        reading = Reading(message["number"], message["time"], message["ph"], message["temperature"],
                          message["mean"], message["se"], message["samples"], message["status"])
        run.next_slot = reading.number
        problem = message["problem"]
        run.condition.update(reading.number, f"cannot read meter {run.meter.name}: {problem}" if problem else None,
                             "counted as missed, the run goes on")
        run.csv.write(reading)
        self.duckdb.add((run.meter.name, reading))
        run.series.add(reading.time, reading.ph, reading.temperature, reading.mean, reading.se)
        if math.isnan(reading.ph):
            run.series.missed += 1
        run.latest = reading
        run.alarms.reading(reading.time, reading.ph, reading.temperature, reading.mean)

    def _status_table(self):
        """One line per meter: its latest reading, its status and its open alarms."""
        rows, counts = [], {}
        for run in self.runs:
            events = run.alarms.open_events()
            if any(event.kind == "offline" for event in events):
                status = "offline"
            elif events:
                status = "alarm"
            elif run.stopped is not None:
                status = "stopped"
            elif run.latest is None:
                status = "waiting"
            elif math.isnan(run.latest.ph):
                status = "missed"
            else:
                status = "ok"
            counts[status] = counts.get(status, 0) + 1
            rows.append((run.meter.name, run.latest, status, ", ".join(event_summary(event) for event in events)))
        tally = ", ".join(f"{count} {status}" for status, count in sorted(counts.items()))
        header = f"run {self.run_id} at {iso_utc(time.time())[11:19]} UTC: {len(self.runs)} meters; {tally}"
        self.console.status_table(lab_status_lines(header, rows))

    def _finish(self):
        status = EXIT_OK
        silent = []
        store = self.duckdb
        store.refresh_views()
        final_write(lambda: self._flush() and store.views_ready, lambda: store.locked, store.path, self.console,
                    self.stop)
        for problem in unwritten_events(store, self.runs[0].alarms.events_path):
            status = EXIT_FAILURE
            self.console.warn("error: " + problem)
        for run in self.runs:
            queued = [reading for name, reading in store.queue if name == run.meter.name]
            for problem in unwritten(self.run_id, run.meter.name, self.files, queued, run.csv.missing, lab=True):
                status = EXIT_FAILURE
                self.console.warn("error: " + problem)
            summary = summarize(self.host, run.series)
            if not summary.taken:
                silent.append(run.meter.name)
            self.console.say(f"meter {run.meter.name}:")
            for line in summary.lines():
                self.console.say(line)
            if summary.taken:
                path = self.files.plot(f"{self.run_id}-{run.meter.name}")
                try:
                    plot.write_plot(path, run.series, summary)
                    self.console.say(f"  plot: {path}")
                except OSError as error:
                    status = EXIT_FAILURE
                    self.console.warn(f"error: cannot write the plot {path}: {error.strerror}")
        if silent:
            status = EXIT_FAILURE
            self.console.warn(f"error: run {self.run_id} took no reading of {len(silent)} of {len(self.runs)} meters: "
                              f"{', '.join(silent)}")
        stopped = [run for run in self.runs if run.stopped is not None]
        for run in stopped:
            self.console.warn(f"error: meter {run.meter.name}: {run.stopped}")
        if stopped:
            status = EXIT_USAGE
        return status
