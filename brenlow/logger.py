"""`brenlow log`: readings on a fixed schedule, through the ops, into the CSV and DuckDB files;
at the end a summary and a plot. A failed or NaN reading is counted as missed and the run goes
on; a store that cannot be written keeps its readings queued or reports them at the end."""
import contextlib
import os
import time

from brenlow import csv_files, database, ledger, repair
from brenlow.acquire import MeterReader
from brenlow.conditions import REPEAT_EVERY, ConditionReporter
from brenlow.console import Console
from brenlow.errors import BrenlowError, UsageError
from brenlow.host import load_ops
from brenlow.lab_logger import LabLogger
from brenlow.locations import OutputFiles
from brenlow.meter_alarms import MeterAlarms
from brenlow.records import Reading, clean_se, counted
from brenlow.run_end import finish_run
from brenlow.run_ids import claim_run_id
from brenlow.schedule import Schedule
from brenlow.series import RunSeries
from brenlow.simulator import virtual_meter
from brenlow.start_check import StartCheck
from brenlow.stopping import StopSignals
from brenlow.stores import CsvStore, DuckdbStore

TICK_EVERY = 0.2   # seconds between looks at an offline meter and the alarm program while waiting


class RunLogger:
    """The run engine: takes each scheduled reading, feeds the window, hands the reading to the
    stores, the series and the console."""

    def __init__(self, host, settings, files, run_id, endpoint, stop, console):
        self.host = host
        self.settings = settings
        self.run_id = run_id
        self.endpoint = endpoint
        self.stop = stop
        self.console = console
        self.files = files  # chosen once: a new CSV file's name holds the time it was chosen
        self.reader = MeterReader(host, endpoint, settings.ph_node, settings.temperature_node)
        self.csv = CsvStore(host, self.files.csv, run_id, settings.meter, console.warn)
        self.duckdb = DuckdbStore(host, self.files.duckdb, run_id, settings.meter, console.warn)
        self.duckdb.meter_rows = [ledger.meter_payload(run_id, self.files.duckdb, settings.meter, settings, endpoint)]
        self.series = RunSeries(run_id)
        self.alarms = MeterAlarms(host, settings.out, run_id, settings.meter, settings, self.duckdb, console,
                                  time.time())
        self.start_check = StartCheck(endpoint, settings.ph_node)
        self.meter_condition = ConditionReporter("the meter reads again after {count}", console.warn,
                                                 repeat_every=REPEAT_EVERY, noun="missed reading")
        self.temperature_condition = ConditionReporter(
            "the temperature reads again after {count} without it", console.warn)
        self.window_size = 0
        self.overrun_reported = False

    # One reading ------------------------------------------------------------------------

    def _window(self, ph):
        """Feeds a pH into the run's window; returns (mean, se)."""
        payload = {"values": [ph], "fifoId": self.run_id, "windowSize": self.settings.window,
                   "averageMethod": self.settings.method}
        try:
            self.host.run_pipeline(["fifo_window_buffer", "average"], payload)
        except self.host.OpError as error:
            self.console.warn(f"the window's {self.settings.method} mean failed: {error}")
            return None, None
        finally:
            self.window_size = len(payload.get("window", ()))
        return payload["mean"], clean_se(payload["mean"], payload["se"])

    def _condition(self, sample):
        if sample.failure is not None:
            return f"cannot read the meter: {sample.failure}"
        if not sample.has_ph:
            return f"no pH value (NaN) from node {self.settings.ph_node}: {sample.ph_problem}"
        return None

    def take(self, number, now_wall):
        sample = self.reader.read()
        mean = se = None
        if sample.has_ph:
            mean, se = self._window(sample.ph)
        reading = Reading(number, now_wall, sample.ph, sample.temperature, mean, se, self.window_size,
                          sample.status)
        self.meter_condition.update(number, self._condition(sample), "counted as missed, the run goes on")
        temperature_missing = sample.has_ph and sample.status == "temperature-nan"
        self.temperature_condition.update(
            number, f"no temperature value (NaN) from node {self.settings.temperature_node}" if temperature_missing
            else None, "the pH is kept")
        self.csv.write(reading)
        self.duckdb.add(reading)
        self.series.add(reading.time, reading.ph, reading.temperature, mean, se)
        if not sample.has_ph:
            self.series.missed += 1
        if sample.failure is None:
            self.start_check.add(sample)
        self.console.reading(reading)
        self.alarms.reading(now_wall, sample.ph, sample.temperature, mean)

    # The run ----------------------------------------------------------------------------

    def run(self):
        """Takes the readings, then writes out the run, also after an unexpected error."""
        try:
            self._take_readings()
        finally:
            self.alarms.finish()
            status = finish_run(self)
        return status

    def _take_readings(self):
        settings = self.settings
        planned = settings.planned_readings()
        length = f"{planned} readings" if planned is not None else "until stopped (Ctrl-C)"
        self.console.say(f"run {self.run_id}: reading {self.endpoint} every {settings.period:g} s, {length}; window "
                         f"of {settings.window} ({settings.method}); files in {settings.out}")
        schedule = Schedule(time.monotonic(), settings.period, planned)
        slot = 0
        while not schedule.finished(slot) and not self.stop.requested and self.start_check.failure is None:
            self._wait_until(schedule.due(slot))
            if self.stop.requested:
                break
            slot, skipped = schedule.next_slot(slot, time.monotonic())
            if skipped:
                self._note_overrun(skipped)
                if schedule.finished(slot):
                    break
            self.take(slot + 1, time.time())  # recorded on the wall clock, scheduled on the monotonic one
            slot += 1
            self.duckdb.poll()
            if self.duckdb.damage is not None:
                self.flush()
            elif self.duckdb.due(settings.flush_every):
                self.duckdb.flush_in_background(self.series.missed)
        if self.stop.requested:
            self.console.say(f"stopping on {self.stop.last}: writing out the run")
        self.start_check.end()

    def _wait_until(self, deadline):
        """Sleeps until the monotonic deadline or a stop; meanwhile, when the meter has an offline
        alarm or an on-alarm program, looks at them every TICK_EVERY seconds."""
        while True:
            self.alarms.tick(time.time())
            now = time.monotonic()
            if now >= deadline or self.stop.requested:
                return
            self.stop.sleep_until(min(deadline, now + TICK_EVERY) if self.alarms.needs_ticks else deadline)

    def flush(self):
        """Writes the queued readings; a file found damaged on the way is moved aside and made
        anew from the CSV file, once a run. True when nothing is left queued."""
        return repair.flush_rebuilding(self.host, self.duckdb, self.series.missed, self.files.csv_all,
                                       self.console.warn)

    def _note_overrun(self, skipped):
        self.series.missed += skipped
        self.meter_condition.skip(skipped)
        if not self.overrun_reported:
            self.overrun_reported = True
            self.console.warn(f"a reading (with its writing) took longer than the period ({self.settings.period:g} "
                              f"s): the scheduled readings it overran are skipped and counted as missed")


def _check_format(path):
    """Refuses a database of a newer format. A file that cannot be read now is checked again
    before the views are made; its failures are the DuckDB store's to report."""
    try:
        ledger.check_format(path)
    except database.DatabaseError:
        pass


def _rebuild_if_damaged(host, files, console):
    """A database that does not read back is moved aside and made anew from the CSV file
    before anything is written into it."""
    try:
        found = ledger.damage(files.duckdb) if os.path.exists(files.duckdb) else None
    except database.DatabaseError:
        return  # held by another process or gone: the DuckDB store reports what it meets
    if found is not None:
        added, _ = repair.rebuild(host, files.duckdb, files.csv_all, found, console.warn)
        readings = counted(sum(len(numbers) for numbers in added.values()), "reading")
        console.warn(f"the new {files.duckdb} holds {readings} of {counted(len({run for run, _ in added}), 'run')}")


def run_log(settings, quiet=False, meters=None):
    """Logs the meter of `settings`, or the lab of `meters` (MeterSettings, two or more)."""
    # A lab's console sees the readings of all its meters.
    period = settings.period if meters is None else 1.0 / sum(1.0 / meter.period for meter in meters)
    console = Console(quiet, period)
    host = load_ops()
    files = OutputFiles(settings.out)
    try:
        os.makedirs(settings.out, exist_ok=True)
    except (FileExistsError, NotADirectoryError):
        raise UsageError(f"--out {settings.out} is a file, not a folder") from None
    except OSError as error:
        raise BrenlowError(f"cannot create the output folder {settings.out}: {error.strerror}") from None
    _check_format(files.duckdb)
    _rebuild_if_damaged(host, files, console)
    if os.path.basename(files.csv) != csv_files.CSV_NAME and not os.path.exists(files.csv):
        console.say(f"{os.path.join(settings.out, csv_files.CSV_NAME)} holds readings of older columns (no meter): "
                    f"this run's readings go to {files.csv}, which the next runs append to")
    with claim_run_id(settings.run_id, settings.out, files.duckdb, console.warn) as claim, \
            StopSignals() as stop, contextlib.ExitStack() as resources:
        if meters is not None:
            return LabLogger(host, settings, meters, claim.run_id, files, stop, console).run()
        endpoint = settings.endpoint
        if settings.simulate:
            endpoint = resources.enter_context(virtual_meter())
        return RunLogger(host, settings, files, claim.run_id, endpoint, stop, console).run()
