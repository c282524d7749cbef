"""The run's two stores: every reading goes to the CSV file at once (op "csv_sink") and is
queued for the DuckDB file, written in batches (op "duckdb_checkpoint_cpp"). A store that
fails is reported once per change of its state; queued readings stay queued until a flush
succeeds."""
import time

from brenlow import database, ledger
from brenlow.errors import BrenlowError

MAX_BATCH = 1000  # readings per checkpoint call when a long queue is written out


class _Store:
    """A file of the run; `report` gets one line when the file fails, fails differently, or
    is written again."""

    def __init__(self, host, path, run_id, report):
        self._host = host
        self.path = path
        self._run_id = run_id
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
        payload = {"csvPath": self.path, "data": reading.csv_row(self._run_id)}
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
        self.views_ready = False   # the views cover this run (and every run in the file when made)
        self.queue = []
        self._missed_written = 0
        self._oldest = None        # when the first queued reading was queued (monotonic clock)
        self._last_write = -float("inf")

    def add(self, reading):
        if not self.queue:
            self._oldest = time.monotonic()
        self.queue.append(reading)

    def due(self, rule):
        """Whether the flush rule asks for a write now."""
        now = time.monotonic()
        return rule.due(len(self.queue), now - (self._oldest or now), now - self._last_write)

    def flush(self, missed):
        """Writes the queue out with the run's count of missed readings so far, then makes the
        views if they are due; True when nothing is left queued (views that could not be made
        are tried again at the next flush)."""
        self._last_write = time.monotonic()
        self.damage = None
        # A batch without readings still records a changed count of missed readings.
        while self.queue or missed != self._missed_written:
            batch = self.queue[:MAX_BATCH]
            try:
                self._host.run_op("duckdb_checkpoint_cpp", ledger.checkpoint_payload(self._run_id, self.path, batch,
                                                                                      missed))
            except (self._host.OpError, OSError) as error:
                self._note_problem(error)
                return False
            del self.queue[:len(batch)]
            self._missed_written = missed
            self._oldest = time.monotonic()
        if not self.views_ready:
            try:
                self._make_views()
            except (self._host.OpError, OSError, BrenlowError) as error:
                self._note_problem(error)
                return True
            self.views_ready = True
        self._written(f"{self.path} is written again; every queued reading is in it")
        return True

    def forget(self, numbers):
        """After the file was made anew from the CSV file: drops the queued readings it now holds
        and writes everything else again."""
        numbers = set(numbers)
        self.queue = [reading for reading in self.queue if reading.number not in numbers]
        self._missed_written = 0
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
            ledger.create_views(self._host, self.path, set(runs.values()))

    def _note_problem(self, error):
        failure = error.failure if isinstance(error, database.DatabaseError) else database.classify(error)
        self.locked = failure.kind == database.LOCKED
        self.damage = failure.text if failure.kind == database.DAMAGED else None
        problem = f"it is locked by {failure.holder}" if self.locked else failure.text
        self._failed(problem, f"warning: cannot write {self.path}: {problem}; {len(self.queue)} readings queued in "
                              f"memory (already in the CSV file), retrying at the next flush")
