"""What a run records in the audit trail besides its readings, as it goes (the appends are
brenlow.run.audit_log's): its start with every setting (brenlow.run.run_settings), each alarm
transition (at the moment events.csv gets its row), each stretch without readings (`gap`, one
record at its end: a meter that could not be read, the logger itself paused, a store that could
not be written), a step of the wall clock against the monotonic clock (`clock`), the day files
the retention removed, and its stop: how it ended, its readings taken and missed, its exit status."""
import dataclasses
import errno
import os
import time

from brenlow.alarms.rules import OPENED, STILL_OPEN
from brenlow.core.errors import EXIT_FAILURE
from brenlow.core.records import counted, iso_utc
from brenlow.run import run_settings
from brenlow.storage import database
from brenlow.trail import audit

CLOCK_STEP = 2.0  # seconds the wall clock may move against the monotonic clock between two looks
DISK_FULL = os.strerror(errno.ENOSPC)


@dataclasses.dataclass
class _Stretch:
    """A stretch without readings (or without their storing) still under way."""
    since: float     # when it began (wall clock)
    what: str        # its cause, in a word or two
    detail: str      # its cause, in words
    missed: int = 0  # readings missed so far
    written: int = 0   # of a store: the readings it had taken when it began
    given_up: int = 0  # ... and those it had given up


class RunTrail:
    def __init__(self, log, lab, run_id):
        """`log`: the appends (brenlow.run.audit_log.AuditLog)."""
        self.log = log
        self.lab = lab
        self.run_id = run_id
        self._meters = {}   # meter name -> _Stretch of readings it missed
        self._stores = {}   # outbox index -> _Stretch of a store that cannot be written
        self._taken = {}    # outbox index -> (readings it took, readings it gave up) while it could be written
        # The wall and the boot clock's offsets from the monotonic clock, as last seen.
        self._clock = (time.time() - time.monotonic(), time.clock_gettime(time.CLOCK_BOOTTIME) - time.monotonic())

    def add(self, *records):
        """Records of the run (their run id this one's unless given)."""
        self.log.add(*[record if record.run_id else dataclasses.replace(record, run_id=self.run_id)
                       for record in records])

    def started(self, previous):
        """The start records (brenlow.run.run_settings.start_records, with `previous`, the
        meters' previous runs)."""
        self.add(*run_settings.start_records(self.lab, self.run_id, previous, time.time()))

    def alarm(self, transition, at, note, line):
        """An alarm transition (brenlow.alarms.rules.Transition) that happened at `at`, said in
        `line`, with its note (why an event was closed without its meter being read)."""
        event, state = transition.event, transition.state
        what = f"{event.kind} alarm " + ("still open at the end of the run" if state == STILL_OPEN else state)
        if state == OPENED:
            old, new = "", event.level
        elif state == STILL_OPEN:
            old = new = event.level
        else:
            old, new = transition.previous or event.level, "" if event.closed is not None else event.level
        values = [f"{name} {value:g}" for name, value in (("value", transition.value), ("limit", event.limit),
                                                         ("extreme", event.extreme)) if value is not None]
        reason = "; ".join(part for part in (", ".join(values), note, line.removeprefix("ALARM ")) if part)
        self.add(audit.Record("alarm", what, meter=event.meter, run_id=event.run_id, old=old, new=new, reason=reason,
                              time=at))

    def reading(self, name, reading, problem, offline, skipped):
        """A reading of meter `name` (brenlow.core.reading.Reading): missed for `problem` (None:
        taken; `offline`: the meter could not be read at all), after `skipped` slots."""
        stretch = self._meters.get(name)
        if stretch is None:
            if problem is None:
                return
            self._meters[name] = _Stretch(reading.time, "meter offline" if offline else "no pH value", problem,
                                          1 + skipped)
            return
        stretch.missed += skipped
        if problem is not None:
            stretch.missed += 1
            return
        del self._meters[name]
        self._gap(stretch, reading.time, meter=name)

    def paused(self, seconds):
        """The logger itself did not run for `seconds` (brenlow.run.engine notices it)."""
        now = time.time()
        most = sum(int(seconds / meter.period) for meter in self.lab.meters)
        self._gap(_Stretch(now - seconds, "logger paused", f"the logger itself did not run for {seconds:.1f} s "
                                                          f"(stopped, or starved of the processor)", most), now,
                  missed=f"up to {counted(most, 'reading')} of its meters missed")

    def tick(self, outboxes):
        """Between readings: the wall clock against the monotonic clock, the stores' failures
        (`outboxes`, brenlow.storage.store.Outbox), the records waiting in memory."""
        wall, boot, monotonic = time.time(), time.clock_gettime(time.CLOCK_BOOTTIME), time.monotonic()
        step, asleep = wall - monotonic - self._clock[0], boot - monotonic - self._clock[1]
        if abs(step) > CLOCK_STEP:
            self._clock = (wall - monotonic, boot - monotonic)
            if abs(step - asleep) <= CLOCK_STEP:
                # The monotonic clock stands still while the machine sleeps; the boot clock does not.
                self._gap(_Stretch(wall - asleep, "machine suspended", f"the machine slept for {asleep:.1f} s"), wall,
                          missed="its meters not read meanwhile")
            else:
                self.add(audit.Record("clock", "wall clock stepped", old=iso_utc(wall - step), new=iso_utc(wall),
                                      reason=f"{step:+.3f} s against the monotonic clock (the system's time was "
                                             f"set); the readings' times follow the wall clock", time=wall))
        for index, outbox in enumerate(outboxes):
            self._store(index, outbox)
        self.log.tick()

    def _store(self, index, outbox):
        stretch = self._stores.get(index)
        if outbox.failure is None:
            if stretch is not None:
                del self._stores[index]
                self._store_gap(stretch, outbox, time.time())
            self._taken[index] = (outbox.written, len(outbox.given_up))
        elif stretch is None:
            written, given_up = self._taken.get(index, (0, 0))
            failure = outbox.failure
            problem = f"locked by {failure.holder}" if failure.kind == database.LOCKED else failure.text
            self._stores[index] = _Stretch(time.time(), "disk full" if DISK_FULL in problem else "store failing",
                                           f"cannot write {outbox.store.path}: {problem}", written=written,
                                           given_up=given_up)

    def _store_gap(self, stretch, outbox, until, ended=""):
        """The gap of a store that could not be written: its readings given up meanwhile, and at
        the run's end (`ended`) those still queued; those written late."""
        stretch.missed = len(outbox.given_up) - stretch.given_up + (len(outbox.queue) if ended else 0)
        late = outbox.written - stretch.written
        self._gap(stretch, until, missed=f"{counted(stretch.missed, 'reading')} not in it"
                                         f"{f', {late} written to it late' if late else ''}{ended}")

    def _gap(self, stretch, until, meter="", missed=None):
        missed = missed or f"{counted(stretch.missed, 'reading')} missed"
        self.add(audit.Record("gap", stretch.what, meter=meter, old=iso_utc(stretch.since), new=iso_utc(until),
                              reason=f"{stretch.detail}; {missed}", time=until))

    def stopped(self, engine, stop, status, failure=None):
        """The stop records of the run (`engine`, brenlow.run.engine.RunEngine, None when it could
        not be made; `stop`, its stop signals; `status`, its exit status; `failure`, the exception
        that ended it), after the gaps still open; returns the exit status, a failure when records
        are left that the trail could not take (printed on stderr)."""
        now = time.time()
        runs = engine.runs if engine is not None else []
        for run in runs:
            stretch = self._meters.pop(run.name, None)
            if stretch is not None:
                self._gap(stretch, now, meter=run.name,
                          missed=f"{counted(stretch.missed, 'reading')} missed, until the run's end")
        for index, outbox in enumerate(engine.outboxes if engine is not None else []):
            if index in self._stores:
                self._store_gap(self._stores.pop(index), outbox, now, ", until the run's end")
        how = _how(stop, failure, runs)
        taken = sum(run.record.figures.taken for run in runs)
        missed = sum(run.record.figures.missed for run in runs)
        self.add(audit.Record("stop", "logger stopped", reason=how, time=now,
                              new=f"exit status {status}; {counted(taken, 'reading')} taken, {missed} missed"),
                 *[audit.Record("stop", "meter stopped", meter=run.name, reason=run.stopped or how, time=now,
                                new=f"{counted(run.record.figures.taken, 'reading')} taken, "
                                    f"{run.record.figures.missed} missed")
                   for run in runs])
        lines = self.log.unwritten_lines()
        if lines is None:
            return status
        self.log.warn(f"error: {counted(len(self.log.kept), 'record')} of the run could not be appended to "
                      f"{self.log.path}: they follow as its lines, keep them\n{lines}")
        return EXIT_FAILURE if status == 0 else status


def _how(stop, failure, runs):
    """How a run ended, in words."""
    if failure is not None:
        return f"failure: {type(failure).__name__}" + (f": {failure}" if str(failure) else "")
    if stop.requested:
        return "stopped by Ctrl-C (SIGINT)" if stop.last == "SIGINT" else f"stopped by signal {stop.last}"
    if runs and all(run.stopped for run in runs):
        return "ended: no meter left to read"
    return "ended: its planned readings taken or missed"
