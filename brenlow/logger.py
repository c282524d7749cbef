"""`brenlow log`: readings on a fixed schedule, through the ops, into the CSV and DuckDB files;
at the end a summary and a plot. A failed or NaN reading is counted as missed and the run goes
on; a store that cannot be written keeps its readings queued or reports them at the end."""
import contextlib
import os
import sys
import time

from brenlow import plot
from brenlow.acquire import MeterReader
from brenlow.errors import EXIT_FAILURE, EXIT_OK, EXIT_USAGE, BrenlowError
from brenlow.host import load_ops
from brenlow.locations import OutputFiles
from brenlow.records import Reading, iso_utc, number_ranges
from brenlow.run_ids import choose_run_id
from brenlow.schedule import Schedule
from brenlow.series import RunSeries
from brenlow.simulator import virtual_meter
from brenlow.stopping import StopSignals
from brenlow.stores import CsvStore, DuckdbStore
from brenlow.summary import summarize

START_CHECK = 3           # start readings after which a pH node that cannot give a value stops the run
FINAL_FLUSH_WAIT = 30.0   # seconds the last DuckDB write may wait for a locked file


_failed_streams = set()


def _print(text, stream):
    """Prints a line unless the stream failed before (a closed pipe, a terminal gone): the run
    never ends on its console. A failed stream is pointed at /dev/null, so what is left in its
    buffer cannot fail again at exit."""
    if stream in _failed_streams:
        return
    try:
        print(text, file=stream, flush=True)
    except OSError:
        _failed_streams.add(stream)
        with contextlib.suppress(OSError, ValueError), open(os.devnull, "w") as devnull:
            os.dup2(devnull.fileno(), stream.fileno())


def _say(text):
    _print(text, sys.stdout)


def _warn(text):
    _print(f"brenlow: {text}", sys.stderr)


class ConditionReporter:
    """Reports a condition on change only: its start with the cause, a change of cause, and the
    end with the number of readings it lasted (`recovered`, with {count} in it) and of the
    slots skipped meanwhile (a slow failing attempt overruns the slots after it)."""

    def __init__(self, recovered):
        self._recovered = recovered
        self._condition = None
        self._count = 0
        self._skipped = 0

    def skip(self, slots):
        if self._condition is not None:
            self._skipped += slots

    def update(self, number, condition, consequence):
        if condition is not None:
            self._count += 1
        if condition == self._condition:
            return
        if condition is None:
            skipped = f" and {self._skipped} skipped slots" if self._skipped else ""
            _warn(f"reading {number}: " + self._recovered.format(count=self._count) + skipped)
            self._count = self._skipped = 0
        else:
            _warn(f"reading {number}: {condition}; {consequence}")
        self._condition = condition


class RunLogger:
    def __init__(self, host, settings, run_id, endpoint, stop, quiet):
        self.host = host
        self.settings = settings
        self.run_id = run_id
        self.endpoint = endpoint
        self.stop = stop
        self.quiet = quiet
        self.files = OutputFiles(settings.out)
        self.reader = MeterReader(host, endpoint, settings.ph_node, settings.temperature_node)
        self.csv = CsvStore(host, self.files.csv, run_id, _warn)
        self.duckdb = DuckdbStore(host, self.files.duckdb, run_id, _warn)
        self.series = RunSeries(run_id)
        self.meter_condition = ConditionReporter("the meter reads again after {count} missed readings")
        self.temperature_condition = ConditionReporter("the temperature reads again after {count} readings without it")
        self.window_size = 0
        self.start_checked = 0
        self.start_node_fault = True
        self.start_problem = None
        self.bad_start = None
        self.overrun_reported = False

    # One reading ------------------------------------------------------------------------

    def _window(self, ph):
        """Feeds a pH into the run's window; returns (mean, se)."""
        payload = {"values": [ph], "fifoId": self.run_id, "windowSize": self.settings.window,
                   "averageMethod": self.settings.method}
        try:
            self.host.run_pipeline(["fifo_window_buffer", "average"], payload)
        except self.host.OpError as error:
            _warn(f"the window's {self.settings.method} mean failed: {error}")
            return None, None
        finally:
            self.window_size = len(payload.get("window", ()))
        return payload["mean"], payload["se"]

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
            self._check_start(sample)
        if not self.quiet:
            self._print_reading(reading)

    def _check_start(self, sample):
        if self.start_checked >= START_CHECK:
            return
        self.start_checked += 1
        self.start_node_fault &= sample.ph_node_fault
        self.start_problem = sample.ph_problem
        if self.start_checked == START_CHECK:
            self._judge_start()

    def _judge_start(self):
        """A start whose pH node cannot give a value (see Sample.ph_node_fault) stops the run; a pH
        missing for a passing cause and a missing temperature are only reported."""
        if self.start_node_fault:
            self.bad_start = (f"the first {self.start_checked} readings from {self.endpoint} gave no pH value from "
                              f"node {self.settings.ph_node} (--ph-node): {self.start_problem}")

    def _print_reading(self, reading):
        clock = iso_utc(reading.time)[11:23]
        if reading.status in ("ok", "temperature-nan"):
            window = (f"mean {reading.mean:.4f} ± {reading.se:.4f} (n {reading.samples})"
                      if reading.mean is not None else "")
            _say(f"{reading.number:>7}  {clock}  pH {reading.ph:.4f}  {reading.temperature:6.2f} °C  {window}")
        else:
            _say(f"{reading.number:>7}  {clock}  missed ({reading.status})")

    # The run ----------------------------------------------------------------------------

    def run(self):
        """Takes the readings, then writes out the run, also after an unexpected error."""
        try:
            self._take_readings()
        finally:
            status = self.finish()
        return status

    def _take_readings(self):
        settings = self.settings
        planned = settings.planned_readings()
        length = f"{planned} readings" if planned is not None else "until stopped (Ctrl-C)"
        _say(f"run {self.run_id}: reading {self.endpoint} every {settings.period:g} s, {length}; window of "
             f"{settings.window} ({settings.method}); files in {settings.out}")
        schedule = Schedule(time.monotonic(), settings.period, planned)
        slot = 0
        while not schedule.finished(slot) and not self.stop.requested and self.bad_start is None:
            self.stop.sleep_until(schedule.due(slot))
            if self.stop.requested:
                break
            slot, skipped = schedule.next_slot(slot, time.monotonic())
            if skipped:
                self._note_overrun(skipped)
                if schedule.finished(slot):
                    break
            self.take(slot + 1, time.time())  # recorded on the wall clock, scheduled on the monotonic one
            slot += 1
            if len(self.duckdb.queue) >= settings.flush_every:
                self.duckdb.missed = self.series.missed
                self.duckdb.flush()
        if self.stop.requested:
            _say(f"stopping on {self.stop.last}: writing out the run")
        if self.bad_start is None and 0 < self.start_checked < START_CHECK:
            self._judge_start()

    def _note_overrun(self, skipped):
        self.series.missed += skipped
        self.meter_condition.skip(skipped)
        if not self.overrun_reported:
            self.overrun_reported = True
            _warn(f"a reading (with its writing) took longer than the period ({self.settings.period:g} s): "
                  f"the scheduled readings it overran are skipped and counted as missed")

    def _final_flush(self):
        """Writes the queue and remakes the views; waits up to FINAL_FLUSH_WAIT while another
        process holds the file. True when no reading is left queued."""
        self.duckdb.missed = self.series.missed
        self.duckdb.refresh_views()

        def done():
            return self.duckdb.flush() and self.duckdb.views_ready
        if done() or not self.duckdb.locked:
            return not self.duckdb.queue  # waiting helps only while another process holds the file
        _warn(f"waiting up to {FINAL_FLUSH_WAIT:g} s to write the last readings to {self.files.duckdb} "
              f"(a second Ctrl-C stops waiting)")
        signals = self.stop.requests
        deadline = time.monotonic() + FINAL_FLUSH_WAIT
        while time.monotonic() < deadline and self.stop.requests == signals:
            self.stop.sleep_until(min(time.monotonic() + 1.0, deadline), more_than=signals)
            if done():
                break
        return not self.duckdb.queue

    def finish(self):
        status = EXIT_OK
        problems = []
        written = [f"{self.files.csv} (one line per reading)"]
        if self._final_flush():
            written.append(f"{self.files.duckdb} (views readings, runs)")
            if not self.duckdb.views_ready:
                _warn(f"warning: the views of {self.files.duckdb} could not be remade; the next run remakes them")
        else:
            unflushed = [reading.number for reading in self.duckdb.queue]
            problems.append(f"readings {number_ranges(unflushed)} of run {self.run_id} ({len(unflushed)} readings) "
                            f"are only in {self.files.csv}: {self.files.duckdb} could not be written")
        if self.csv.missing:
            problems.append(f"readings {number_ranges(self.csv.missing)} of run {self.run_id} are not in "
                            f"{self.files.csv}" + ("" if problems else " (they are in the database)"))
        summary = summarize(self.host, self.series)
        if summary.taken:
            plot_path = self.files.plot(self.run_id)
            try:
                plot.write_plot(plot_path, self.series, summary)
                written.append(f"{plot_path} (plot)")
            except OSError as error:
                problems.append(f"cannot write the plot {plot_path}: {error.strerror}")
        for line in summary.lines():
            _say(line)
        _say("  files: " + ", ".join(written))
        if problems:
            status = EXIT_FAILURE
            for problem in problems:
                _warn("error: " + problem)
        if self.bad_start is not None:
            status = EXIT_USAGE
            _warn(self.bad_start)
        return status


def run_log(settings, quiet=False):
    host = load_ops()
    files = OutputFiles(settings.out)
    try:
        os.makedirs(settings.out, exist_ok=True)
    except OSError as error:
        raise BrenlowError(f"cannot create the output folder {settings.out}: {error.strerror}") from None
    run_id = choose_run_id(settings.run_id, settings.out, files.duckdb, _warn)
    with StopSignals() as stop, contextlib.ExitStack() as resources:
        endpoint = settings.endpoint
        if settings.simulate:
            endpoint = resources.enter_context(virtual_meter())
        return RunLogger(host, settings, run_id, endpoint, stop, quiet).run()
