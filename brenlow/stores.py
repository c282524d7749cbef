"""The run's two stores: every reading goes to the CSV file at once (op "csv_sink") and is
queued for the DuckDB file, written in batches (op "duckdb_checkpoint_cpp"). A store that
fails is reported once per change of its state; queued readings stay queued until a flush
succeeds."""
import dataclasses
import time

from brenlow import database, ledger
from brenlow.errors import BrenlowError
from brenlow.forked import ForkedCall

MAX_BATCH = 1000  # readings per checkpoint call when a long queue is written out
EVENT_WAIT = 1.0  # seconds at most between an alarm event's transition and its write (the flush rule's floor)


class _Store:
    """A file of the run; `report` gets one line when the file fails, fails differently, or
    is written again."""

    def __init__(self, host, path, run_id, meter, report):
        self._host = host
        self.path = path
        self._run_id = run_id
        self._meter = meter
        self._report = report
        self._problem = None

    def _failed(self, problem, line):
        if problem != self._problem:
            self._problem = problem
            self._report(line)

    def _written(self, line):
        if self._problem is not None:
            self._problem = None
            self._report(line)


class CsvStore(_Store):
    def __init__(self, *args):
        super().__init__(*args)
        self.missing = []  # numbers of readings that did not reach the file
        self.written = 0

    def write(self, reading):
        payload = {"csvPath": self.path, "data": reading.csv_row(self._run_id, self._meter)}
        try:
            self._host.run_op("csv_sink", payload)
        except (self._host.OpError, OSError) as error:
            self.missing.append(reading.number)
            reason = self._reason(error)
            self._failed(reason, f"error: cannot write {self.path}: {reason}; the readings still go to the database")
            return
        self.written += 1
        self._written(f"{self.path} is written again")

    def _reason(self, error):
        """Why the file cannot be written, in the system's words (the op names only the file)."""
        if isinstance(error, OSError) and error.strerror:
            return error.strerror
        try:
            with open(self.path, "a"):
                pass
        except OSError as cause:
            return cause.strerror or str(cause)
        return str(error)


class DuckdbStore(_Store):
    def __init__(self, *args):
        super().__init__(*args)
        self.locked = False   # the last failure was another process holding the file
        self.damage = None    # DuckDB's words when the last failure was a damaged file
        self.rebuilt = False  # the file was found damaged and made anew in this run
        self.views_ready = False   # the views cover this run (and every run in the file when made)
        self.queue = []
        self._missed_written = 0
        self._oldest = None        # when the first queued reading was queued (monotonic clock)
        self._last_write = -float("inf")
        self._background = None    # a write running in a child process
        self.meter_rows = []       # the meters' settings' payloads, written with the first batch
        self._meter_recorded = False
        self.events = []           # payloads of alarm event transitions, written before the next batch
        self._total_written = 0    # readings written so far

    def add(self, reading):
        if not self.queue:
            self._oldest = time.monotonic()
        self.queue.append(reading)

    def add_event(self, payload):
        """Queues the state row of an alarm event's transition (ledger.event_payload)."""
        self.events.append(payload)

    def due(self, rule):
        """Whether the flush rule asks for a write now; an alarm event's row waits at most
        EVENT_WAIT seconds."""
        now = time.monotonic()
        if self.events and now - self._last_write >= EVENT_WAIT:
            return True
        return rule.due(len(self.queue), now - (self._oldest or now), now - self._last_write)

    def flush(self, missed):
        """Writes the queue out with the run's count of missed readings so far, then makes the
        views if they are due; True when nothing is left queued (views that could not be made
        are tried again at the next flush)."""
        self.wait()
        self._last_write = time.monotonic()
        return self._apply(self._write(missed, list(self.queue), list(self.events)))

    def flush_in_background(self, missed):
        """The same write in a child process, so that the readings go on meanwhile; its outcome
        is taken in by poll() or wait(). Nothing is started while a write runs."""
        if self._background is None:
            self._last_write = time.monotonic()
            queued, events = list(self.queue), list(self.events)
            self._background = ForkedCall(lambda: self._write(missed, queued, events))

    def poll(self):
        """Takes in the outcome of a background write that has finished."""
        if self._background is not None and self._background.finished():
            self.wait()

    def wait(self):
        """Waits for a background write and takes in its outcome."""
        if self._background is None:
            return
        background, self._background = self._background, None
        try:
            outcome = background.result()
        except ChildProcessError as error:
            outcome = {"written": 0, "events": 0, "missed": self._missed_written, "views": False,
                       "meter_recorded": self._meter_recorded,
                       "failure": dataclasses.asdict(database.Failure(database.OTHER, str(error)))}
        self._apply(outcome)

    def _write(self, missed, queued, events=()):
        """Writes `queued` (the queue's head), the alarm events' rows `events` (the head of
        their queue) and the views; returns what was done, as the outcome _apply takes in.
        Touches none of the store's state, so that it can run in a child process."""
        written, missed_written, views = 0, self._missed_written, self.views_ready
        meter_recorded = self._meter_recorded
        events_written = 0
        try:
            if not meter_recorded:
                for row in self.meter_rows:
                    self._host.run_op("duckdb_checkpoint_cpp", dict(row))
                meter_recorded = True
            for payload in events:
                self._host.run_op("duckdb_checkpoint_cpp", dict(payload))
                events_written += 1
            # A batch without readings still records a changed count of missed readings.
            while written < len(queued) or missed != missed_written:
                batch = queued[written:written + MAX_BATCH]
                self._host.run_op("duckdb_checkpoint_cpp", self._payload(batch, missed, self._total_written + written))
                written += len(batch)
                missed_written = missed
            if not views:
                self._make_views()
                views = True
            failure = None
        except (self._host.OpError, OSError, BrenlowError) as error:
            failure = error.failure if isinstance(error, database.DatabaseError) else database.classify(error)
            failure = dataclasses.asdict(failure)
        return {"written": written, "events": events_written, "missed": missed_written, "views": views,
                "meter_recorded": meter_recorded, "failure": failure}

    def _payload(self, batch, missed, earlier):
        """The checkpoint payload of a batch, after `earlier` readings of the run were written."""
        return ledger.checkpoint_payload(self._run_id, self.path, batch, missed, meter=self._meter)

    def _apply(self, outcome):
        del self.queue[:outcome["written"]]
        del self.events[:outcome["events"]]
        self._total_written += outcome["written"]
        if outcome["written"]:
            self._oldest = time.monotonic()
        self._missed_written = outcome["missed"]
        self.views_ready = outcome["views"]
        self._meter_recorded = outcome["meter_recorded"]
        if outcome["failure"] is not None:
            self._note_problem(database.Failure(**outcome["failure"]))
            return not self.queue and not self.events
        self.locked, self.damage = False, None
        self._written(f"{self.path} is written again; every queued reading is in it")
        return True

    @staticmethod
    def _key(item):
        """What tells a queued reading apart in the run."""
        return item.number

    def added_keys(self, added):
        """The keys (_key) of this run's readings among what repair added: {(run id, meter): numbers}."""
        return added.get((self._run_id, self._meter), ())

    def forget(self, keys):
        """After the file was made anew from the CSV file: drops the queued readings it now holds
        (by _key) and writes everything else again."""
        keys = set(keys)
        self.queue = [item for item in self.queue if self._key(item) not in keys]
        self._missed_written = 0
        self._meter_recorded = False
        self.views_ready = False
        self.damage = None

    def refresh_views(self):
        """Makes the views again at the end of a run, so they include runs that other loggers
        started into the same file meanwhile."""
        self.views_ready = False

    def _make_views(self):
        ledger.check_format(self.path, lock_wait=0)
        runs = ledger.recorded_runs(self.path, lock_wait=0)
        if runs:
            ledger.create_views(self._host, self.path, ledger.all_tables(runs))

    def _note_problem(self, failure):
        self.locked = failure.kind == database.LOCKED
        self.damage = failure.text if failure.kind == database.DAMAGED else None
        problem = f"it is locked by {failure.holder}" if self.locked else failure.text
        self._failed(problem, f"warning: cannot write {self.path}: {problem}; {len(self.queue)} readings queued in "
                              f"memory (already in the CSV file), retrying at the next flush")
