"""The past runs, from the DuckDB file: opened read-only through brenlow.storage.ledger for each answer
and closed at once. A logger holding the file is not waited for: the answer is "busy, retry"."""
import dataclasses
import os
import tempfile

from brenlow.core import reading
from brenlow.core.errors import BrenlowError
from brenlow.present import plot
from brenlow.present.run_panel import meter_panel
from brenlow.storage import database, ledger
from brenlow.storage.locations import DUCKDB_NAME
from brenlow.web.files import inside

LOCK_WAIT = 0.3  # seconds: a logger holds the file only while it writes a batch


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

    def _call(self, function, *args):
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

    def run(self, run_id):
        """{run_id, summary: [per meter], meters: {meter: {JSON key of a field: its column}}};
        None for an unknown run."""
        rows = self._call(ledger.run_points, run_id)
        if not rows:
            return None
        keys = [field.json for field in reading.FIELDS]
        meters = {}
        for meter, *values in rows:  # a value per field, in the order of reading.FIELDS
            columns = meters.get(meter or "")
            if columns is None:
                columns = meters[meter or ""] = {key: [] for key in keys}
            for column, value in zip(columns.values(), values):
                column.append(value)
        summary = [row for row in self.runs() if row["run_id"] == run_id]
        return {"run_id": run_id, "summary": summary, "meters": meters}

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
