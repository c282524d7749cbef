"""The CSV store: each reading appended as it comes (op "csv_sink") to the CSV file of its UTC
day (brenlow.storage.csv_files), so a run that goes past midnight goes on in the next day's file.
A line that cannot be written now is not written later, where it would stand out of order: the
reading is given up here and stays in the other stores."""
import errno
import os

from brenlow.storage import csv_files, database
from brenlow.storage.store import Outcome, Store


class CsvStore(Store):
    retries = False
    each_reading = True
    contents = "one line per reading"
    called = "the CSV file"

    def __init__(self, host, files, run_id):
        super().__init__(files.csv)  # until the first reading names the file of its day
        self._host = host
        self._folder = files.folder
        self._run_id = run_id
        self._day = None             # the UTC day whose file `path` is
        self._first = self._last = None  # the first and the latest file written to
        self._files = 0

    def write(self, items, missed):
        for written, (meter, reading) in enumerate(items):
            day = reading.time // csv_files.DAY
            if day != self._day:
                self.path, self._day = csv_files.for_reading(self._folder, reading.time), day
            try:
                self._host.run_op("csv_sink", {"csvPath": self.path, "data": reading.csv_row(self._run_id, meter)})
            except (self._host.OpError, OSError) as error:
                return Outcome(written, database.Failure(database.OTHER, self._reason(error)))
            self._written_to(self.path)
        return Outcome(len(items))

    def _written_to(self, path):
        # The files' names sort as their days: a lab's reading of the day before, come after
        # midnight, goes to a file already counted.
        if self._last is None or path > self._last:
            self._first = self._first or path
            self._last = path
            self._files += 1

    def listed(self):
        if self._files <= 1:
            return super().listed()
        if self._files == 2:
            return f"{self._first}, {self._last} ({self.contents})"
        return f"{self._first} … {self._last} ({self._files} files, {self.contents})"

    def _reason(self, error):
        """Why the file cannot be written, in the system's words (the op names only the file): it
        cannot be opened, or its file system is full."""
        if isinstance(error, OSError) and error.strerror:
            return error.strerror
        try:
            with open(self.path, "a"):
                pass
            space = os.statvfs(self.path)
        except OSError as cause:
            return cause.strerror or str(cause)
        if space.f_bavail == 0 or space.f_bfree == 0:
            return os.strerror(errno.ENOSPC)
        return str(error)

    def failed_line(self, problem, queued, where):
        return f"error: cannot write {self.path}: {problem}; the readings it misses stay out of it" + \
            (f", {where}" if where else "")
