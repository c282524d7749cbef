"""The run engine of `brenlow log`, for one meter and for a lab alike: each meter read by a worker
process of its own on its own schedule (brenlow.run.worker), this process the one writer of the
stores (brenlow.storage.stores, through their outboxes). A worker that dies is reported and started
again, going on with its meter's schedule. Each meter's alarms are judged here, from the readings
the workers send (brenlow.alarms.meter_alarms). What the console shows of it (a line per reading, or a
status table of the lab) is the view's choice (brenlow.run.run_view). The old CSV files are checked
against the database, and removed, by the retention (brenlow.run.retention); the files are
covered by signed checkpoints (brenlow.run.checkpointing). What the run does besides its
readings goes to its audit trail (brenlow.run.run_trail)."""
import selectors
import time

from brenlow.alarms.meter_alarms import MeterAlarms
from brenlow.alarms.program import END_WAIT
from brenlow.core.forked import ending
from brenlow.core.reading import TEMPERATURE_NAN, Reading
from brenlow.meter.security import op_keys
from brenlow.run import run_end
from brenlow.run.left_open import left_open
from brenlow.run.meter_record import MeterRecord
from brenlow.run.conditions import REPEAT_EVERY, ConditionReporter
from brenlow.run.worker import Worker
from brenlow.storage.store import outboxes
from brenlow.storage.stores import open_stores

HEARTBEAT_EVERY = 1.0    # seconds between touches of the run's claim (when the run was last alive)
WAKE_EVERY = 0.2         # seconds between looks at the stop flag, the stores, offline meters and alarm programs
WORKER_EXIT_GRACE = 2.0  # seconds a worker that closed its pipe has to end by itself
PAUSED_AFTER = 2.0       # seconds between two looks that mean the logger itself did not run


class MeterRun:
    """What this process keeps of one meter: its settings, the record of its readings, alarms, worker
    and conditions."""

    def __init__(self, meter, settings, run_id, view, alarms):
        self.meter = meter
        # Made here, before any worker is forked: brenlow's certificate once, the password read once.
        self.security = op_keys(meter, settings)
        self.record = MeterRecord(run_id, meter.window)
        self.alarms = alarms
        self.latest = None    # the latest reading
        label, of = view.meter_label(meter.name), view.of_meter(meter.name)
        self.condition = ConditionReporter(f"{label} reads again after {{count}}", view.console.warn,
                                           repeat_every=REPEAT_EVERY, noun="missed reading")
        self.temperature = ConditionReporter(f"the temperature{of} reads again after {{count}} without it",
                                             view.console.warn)
        self.worker = None
        self.next_slot = 0
        self.start = None     # when the meter's schedule began (monotonic clock), at its first worker's start
        self.finished = False
        self.stopped = None   # why the meter's worker stopped reading it (a wrong pH node)
        self.overran = False  # slots were skipped: reported once

    @property
    def name(self):
        return self.meter.name


class RunEngine:
    def __init__(self, host, lab, claim, files, stop, view, retention, trail, checkpointing):
        self.host = host
        self.settings = lab.settings
        self.claim = claim
        run_id = self.run_id = claim.run_id
        self.files = files
        self.stop = stop
        self.view = view
        self.console = view.console
        self.retention = retention
        self.trail = trail
        self.checkpointing = checkpointing
        self.outboxes = outboxes(open_stores(host, files, run_id, lab.meters), lab.settings.flush_every,
                                 self.console.warn)
        wall_start = time.time()
        self._steady_start = (wall_start, time.monotonic())
        self.runs = [MeterRun(meter, lab.settings, run_id, view,
                              MeterAlarms(host, files.folder, run_id, meter.name, meter, self._record_event,
                                          self.console, wall_start))
                     for meter in lab.meters]
        self.selector = selectors.DefaultSelector()

    def run(self):
        """Takes the readings, then writes out the run, also after an unexpected error; returns
        the exit status."""
        try:
            self._take_readings()
        finally:
            for run in self.runs:
                if run.worker is not None:
                    self._stop_worker(run)
            self.retention.finish()
            self.view.readings_ended(self)
            deadline = time.monotonic() + END_WAIT
            for run in self.runs:
                run.alarms.finish(deadline)
            status = run_end.finish(self)
        return status

    def steady_now(self):
        """The wall time on the monotonic clock: what the alarms judge a meter's silence by, so
        that a step of the system clock is no silence and no negative duration."""
        wall, monotonic = self._steady_start
        return wall + time.monotonic() - monotonic

    def missed(self):
        """{meter: failed readings and skipped slots so far}."""
        return {run.name: run.record.missed for run in self.runs}

    def _record_event(self, transition, at, note, line):
        for outbox in self.outboxes:
            outbox.store.event(transition.event, transition.revision, transition.state, at, note)
        self.trail.alarm(transition, at, note, line)

    def _start_worker(self, run):
        window = list(run.record.window)
        if run.start is None:
            run.start = time.monotonic()
        run.worker = Worker(self.host, run.meter, self.run_id, run.start, run.next_slot,
                            self.settings.planned_readings(run.meter.period), window,
                            setting=self.view.ph_node_setting(run.name), security=run.security)
        self.selector.register(run.worker.fd, selectors.EVENT_READ, run)

    def _stop_worker(self, run, grace=0.0):
        self.selector.unregister(run.worker.fd)
        status = run.worker.end(grace)
        run.worker = None
        return status

    def _close_left_open(self):
        """Closes the events loggers that stopped without a word left open; the meter's program
        hears of it when the meter is one of this run's (the others are only recorded)."""
        by_name = {run.name: run.alarms for run in self.runs}
        for event, transitions, alive in left_open(self.files.folder):
            alarms = by_name.get(event.meter, self.runs[0].alarms)
            alarms.close_left_open(event, transitions + 1, alive, announce=event.meter in by_name)

    def _take_readings(self):
        self.view.starting(self)
        self._close_left_open()
        for run in self.runs:
            self._start_worker(run)
        beat = 0.0
        while not self.stop.requested and not all(run.finished for run in self.runs):
            waited = time.monotonic()
            ready = self.selector.select(WAKE_EVERY)
            self._noticed_pause(time.monotonic() - waited - WAKE_EVERY)
            for key, _ in ready:
                self._receive(key.data)
            if time.monotonic() - beat >= HEARTBEAT_EVERY:
                self.claim.heartbeat()
                beat = time.monotonic()
            now = self.steady_now()
            for run in self.runs:
                run.alarms.tick(now)
            self.retention.tick(database_busy=any(outbox.writing for outbox in self.outboxes))
            self._write_due()
            self.trail.tick(self.outboxes)
            self.checkpointing.tick()
            self.view.tick(self)
        if self.stop.requested:
            self.console.say(f"stopping on {self.stop.last}: writing out the run")

    def _noticed_pause(self, seconds):
        """A wait of WAKE_EVERY that took `seconds` longer: the logger's own pause (a SIGSTOP, a
        starved machine), which its meters' alarms do not count as their silence."""
        if seconds < PAUSED_AFTER:
            return
        self.console.warn(f"the logger itself did not run for {seconds:.1f} s (stopped, or starved of the "
                          f"processor): its meters' silence meanwhile is not counted as offline")
        for run in self.runs:
            run.alarms.paused(seconds)
        self.trail.paused(seconds)

    def _write_due(self):
        missed = None
        for outbox in self.outboxes:
            outbox.poll()
            if self.retention.running and outbox.store.path == self.files.duckdb:
                continue  # the old CSV files are checked against the database meanwhile
            if outbox.due():
                missed = missed or self.missed()
                outbox.flush_in_background(missed)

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
            self.console.warn(f"the worker of meter {run.name} ended ({ending(status)}) after reading "
                              f"{run.next_slot}: started again")
            self._start_worker(run)

    def _take(self, run, message):
        """A message of the meter's worker: the slots it skipped, and a reading unless it ended."""
        self._skipped(run, message["skipped"])
        if "stopped" in message:
            run.stopped = message["stopped"]
            self.view.meter_stopped(run)
        if "reading" not in message:
            return
        reading = Reading.from_message(message["reading"])
        run.next_slot = reading.number
        problem = self._problem(run, message)
        run.condition.update(reading.number, problem, "counted as missed, the run goes on")
        self.trail.reading(run.name, reading, problem, message["failure"] is not None, message["skipped"])
        temperature_missing = reading.status == TEMPERATURE_NAN
        run.temperature.update(reading.number, f"no temperature value (NaN) from node {run.meter.temperature_node}"
                                               f"{self.view.of_meter(run.name)}" if temperature_missing else None,
                               "the pH is kept")
        for outbox in self.outboxes:
            outbox.add((run.name, reading))
        run.record.add(reading)
        run.latest = reading
        self.view.reading(run, reading)
        run.alarms.reading(reading.time, reading.ph, reading.temperature, reading.mean, self.steady_now())
        self._write_due()

    def _problem(self, run, message):
        if message["failure"] is not None:
            return f"cannot read {self.view.meter_label(run.name)}: {message['failure']}"
        if message["ph_problem"] is not None:
            return f"no pH value (NaN) from node {run.meter.ph_node}{self.view.of_meter(run.name)}: " \
                   f"{message['ph_problem']}"
        return None

    def _skipped(self, run, skipped):
        if not skipped:
            return
        run.record.skipped(skipped)
        run.condition.skip(skipped)
        if not run.overran:
            run.overran = True
            self.console.warn(f"a reading of {self.view.meter_label(run.name)} took longer than its period "
                              f"({run.meter.period:g} s): the scheduled readings it overran are skipped and counted "
                              f"as missed")
