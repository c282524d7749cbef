"""--keep-csv-days: the day files of readings older than the days kept are removed once the
database holds every reading of them (brenlow.storage.csv_retention), at the logger's start and
after each UTC midnight. The check is a DuckDB query, so it runs in a child process while the
readings go on, one at a time, and only when no other process of the logger writes the database:
the run's database writes wait for it (their readings are in the CSV file meanwhile). Each file
removed is an audit record (the run's trail, brenlow.run.run_trail)."""
import dataclasses
import os
import time

from brenlow.core.forked import ForkedCall
from brenlow.storage import csv_files, csv_retention


class Retention:
    def __init__(self, files, keep_days, console, trail, first=None):
        """`trail`: the run's audit trail (brenlow.run.run_trail.RunTrail); `first`: the catch-up of
        earlier runs' readings (brenlow.run.catch_up.CatchUp), which writes the database before any
        check."""
        self._files = files
        self._trail = trail
        self._keep_days = keep_days
        self._console = console
        self._first = first
        self._day = None    # the UTC day of the latest check
        self._call = None   # the check running

    @property
    def running(self):
        return self._call is not None

    def tick(self, database_busy):
        """Takes in a finished check; starts one on the first day, or a new one, when the
        database is not busy."""
        if self._keep_days is None:
            return
        if self._call is not None:
            if not self._call.finished():
                return
            self.finish()
        now = time.time()
        day = now // csv_files.DAY
        if day == self._day or database_busy or (self._first is not None and self._first.running):
            return
        self._day = day
        files, keep_days = self._files, self._keep_days
        self._call = ForkedCall(lambda: [dataclasses.asdict(check) for check in
                                         csv_retention.check_old_days(files.duckdb, files.folder, keep_days, now)])

    def finish(self):
        """Waits for a check under way and says what it did."""
        if self._call is None:
            return
        call, self._call = self._call, None
        try:
            checks = [csv_retention.DayCheck(**check) for check in call.result()]
        except ChildProcessError as error:
            self._console.warn(f"warning: cannot check the CSV files older than {csv_retention.KEY} "
                               f"{self._keep_days} against {self._files.duckdb} ({error}): they are kept")
            return
        for check in checks:
            (self._console.say if check.removed else self._console.warn)(check.line)
        database_name = os.path.basename(self._files.duckdb)
        self._trail.add(*[check.audit_record(database_name, self._keep_days) for check in checks if check.removed])
