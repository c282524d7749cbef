"""The past runs and a meter's history, from the DuckDB file: opened read-only through
brenlow.storage.ledger for each answer and closed at once, by one request at a time (the query
helper lets go of the interpreter lock, so the live answers go on meanwhile). A logger holding the
file is not waited for, nor are more requests than a short queue holds: the answer is "busy,
retry". A meter's history is kept a little while, so that many pages showing it ask the file once.
A run's signatures, signing it and its report read the file too (brenlow.records.signatures and
.report), one at a time with the rest."""
import collections
import dataclasses
import os
import tempfile
import threading
import time

from brenlow.core import records
from brenlow.core.errors import BrenlowError
from brenlow.present import plot
from brenlow.present.run_panel import meter_panel
from brenlow.records import report, signatures
from brenlow.storage import database, ledger
from brenlow.storage.locations import DUCKDB_NAME
from brenlow.web.files import inside

LOCK_WAIT = 0.3    # seconds: a logger holds the file only while it writes a batch
QUEUE_WAIT = 2.0   # seconds a request waits for the requests before it
LEAVE_FREE = 1.5 * database.LOCK_RETRY  # seconds at least between two answers' reads: a logger's next try
MAX_POINTS = 1000  # rows of a history answer
KEPT = 64          # history answers kept, at most
KEPT_BYTES = 8 << 20   # ... and bytes of them (an answer of MAX_POINTS rows takes about 260 kB)
VALUE_BYTES = 32       # a number of an answer's points: its object and its place in the list
KEEP_RECENT = 15.0     # seconds an answer reaching into the last minutes is kept
KEEP_PAST = 600.0      # ... and one of an earlier stretch


class Busy(Exception):
    """The database is held by a logger: ask again in a moment."""


class Unavailable(Exception):
    """The database cannot be read (missing, damaged, newer format): one line saying why."""


class NoRuns(Unavailable):
    """No database yet, or one without runs."""


class History:
    def __init__(self, folder):
        self.folder = folder
        self.path = os.path.join(folder, DUCKDB_NAME)
        self._turn = threading.Lock()
        self._free_at = 0.0
        self._kept = collections.OrderedDict()  # (meter, start, end, run) -> (until, answer, bytes)
        self._kept_bytes = 0
        self._kept_lock = threading.Lock()

    def _call(self, function, *args):
        if not self._turn.acquire(timeout=QUEUE_WAIT):
            raise Busy("the server is busy reading the database for other pages: retry in a moment")
        try:
            # The database is left free between two answers for as long as the last one held it
            # (at least longer than a logger waits between two tries of its lock), so that
            # answers one after another never keep a logger's write out.
            time.sleep(max(0.0, self._free_at - time.monotonic()))
            began = time.monotonic()
            try:
                return self._call_now(function, *args)
            finally:
                now = time.monotonic()
                self._free_at = now + max(LEAVE_FREE, now - began)
        finally:
            self._turn.release()

    def _call_now(self, function, *args):
        if not os.path.exists(self.path):
            raise Unavailable(f"no database in {self.folder} yet")
        if not inside(self.folder, self.path):
            raise Unavailable(f"{DUCKDB_NAME} lies outside the served folder: not read")
        try:
            ledger.check_format(self.path, lock_wait=LOCK_WAIT)
            return function(self.path, *args, lock_wait=LOCK_WAIT)
        except database.DatabaseError as error:
            if error.failure.kind == database.LOCKED:
                # The holder by its process id only: its command line is not the page's to show.
                holder = " ".join((error.failure.holder or "another process").split()[:2])
                raise Busy(f"the database is busy (held by {holder}): retry in a moment") from None
            if error.failure.kind in (database.NO_FILE, database.MISSING_TABLE):
                raise NoRuns(f"no runs in {self.folder} yet") from None
            raise Unavailable(str(error)) from None
        except ledger.UnknownRun:
            raise
        except BrenlowError as error:
            raise Unavailable(str(error)) from None

    def runs(self):
        """One dict per recorded run and meter, oldest first (none before the first run)."""
        if not os.path.exists(self.path):
            return []
        try:
            columns, rows = self._call(ledger.runs_table)
        except NoRuns:
            return []
        return [dict(zip(columns, row)) for row in rows]

    def run(self, run_id, meter=None):
        """{run_id, summary: [per meter], meters: [names], meter, history of that meter (its
        first, unless named) over the run}; None for an unknown run or meter."""
        summary = [row for row in self.runs() if row["run_id"] == run_id]
        meters = sorted(row["meter"] or "" for row in summary)
        if not meters or (meter is not None and meter not in meters):
            return None
        meter = meter if meter is not None else meters[0]
        row = next(row for row in summary if (row["meter"] or "") == meter)
        start, end = (records.epoch_of(row[key]) for key in ("started", "ended"))
        return {"run_id": run_id, "summary": summary, "meters": meters,
                **self.meter_history(meter, start, end, run_id)}

    def meter_history(self, meter, start, end, run_id=None):
        """{meter, from, to, bucket (seconds, 0: every reading), points: {column: values}, runs:
        [[run id, first, last]], limits: {setting: [low, high]} of its newest run there}."""
        # Pages asking at nearly the same time share an answer; a span of minute buckets begins
        # and ends on a minute, as the minutes the database sums up.
        step = max(1, int((end - start) / MAX_POINTS))
        step = step if step < 60 else 60 * -(-step // 60)
        start, end = start - start % step, end - end % step + (step if end % step else 0)
        key = (meter, start, end, run_id)
        now = time.monotonic()
        with self._kept_lock:
            kept = self._kept.get(key)
            if kept is not None and kept[0] > now:
                self._kept.move_to_end(key)
                return kept[1]

        def read(path, lock_wait):
            width, rows = ledger.meter_history(path, meter, start, end, MAX_POINTS, run_id, lock_wait)
            runs = ledger.meter_runs(path, meter, start, end, lock_wait)
            runs = [list(run) for run in runs if run_id is None or run[0] == run_id]
            limits = ledger.meter_limits(path, runs[-1][0], lock_wait).get(meter, {}) if runs else {}
            return width, rows, runs, limits
        width, rows, runs, limits = self._call(read)
        answer = {"meter": meter, "from": start, "to": end, "bucket": width,
                  "points": {name: [row[i] for row in rows] for i, name in enumerate(ledger.HISTORY_COLUMNS)},
                  "runs": runs, "limits": {name: list(pair) for name, pair in limits.items()}}
        recent = end > time.time() - 300
        self._keep(key, now + (KEEP_RECENT if recent else KEEP_PAST), answer)
        return answer

    def _keep(self, key, until, answer):
        """Keeps the answer till `until`; the answers kept longest unused make room (and those
        whose time is up) within KEPT answers and KEPT_BYTES."""
        size = VALUE_BYTES * sum(len(column) for column in answer["points"].values())
        now = time.monotonic()
        with self._kept_lock:
            if key in self._kept:
                self._kept_bytes -= self._kept.pop(key)[2]
            for old in [old for old, kept in self._kept.items() if kept[0] <= now]:
                self._kept_bytes -= self._kept.pop(old)[2]
            self._kept[key] = (until, answer, size)
            self._kept_bytes += size
            while len(self._kept) > KEPT or self._kept_bytes > KEPT_BYTES:
                self._kept_bytes -= self._kept.popitem(last=False)[1][2]

    def plot_svg(self, run_id, meter, summarize):
        """The run's plot (of the meter, or its only one) as SVG text; None for an unknown run.
        `summarize(series)` gives a short run's summary (the op "average")."""
        if meter is None:
            meters = self._call(lambda path, lock_wait: ledger.run_meters(path, run_id))
            if len(meters) > 1:
                raise Unavailable(f"run {run_id} has the meters {', '.join(meters)}: name one")
            meter = meters[0] if meters else None
        panel = self._call(lambda path, lock_wait: meter_panel(path, run_id, meter, summarize, lock_wait=lock_wait))
        if panel is None:
            return None
        if not panel.summary.taken:
            raise Unavailable(f"run {run_id} has no pH readings to plot")
        return plot.render_panels(run_id, [dataclasses.replace(panel, meter=None)])

    def parquet(self, run_id):
        """The run's readings as Parquet bytes; None for an unknown run."""
        with tempfile.TemporaryDirectory(prefix="brenlow-serve-") as scratch:
            target = os.path.join(scratch, "run.parquet")
            if not self._call(ledger.write_parquet, run_id, target):
                return None
            with open(target, "rb") as file:
                return file.read()

    def signatures(self, run_id):
        """[(record, holds)] of the run's signatures, each checked against the records now."""
        return self._call(lambda path, lock_wait: signatures.of_run(self.folder, run_id))

    def sign(self, run_id, meaning, user):
        """Signs the run as `meaning` by `user`, whose password was just asked again; its record."""
        return self._call(lambda path, lock_wait: signatures.sign(self.folder, run_id, meaning, user))

    def report(self, run_id, meter):
        """The run's report (of its meter, if named) as HTML bytes; None for an unknown run or meter."""
        try:
            return self._call(lambda path, lock_wait: report.render(self.folder, run_id, meter))
        except ledger.UnknownRun:
            return None
