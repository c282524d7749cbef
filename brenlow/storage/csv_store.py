"""The CSV store: each reading appended to the folder's CSV file as it comes (op "csv_sink"). A
line that cannot be written now is not written later, where it would stand out of order: the
reading is given up here and stays in the other stores."""
import errno
import os

from brenlow.storage import database
from brenlow.storage.store import Outcome, Store


class CsvStore(Store):
    retries = False
    each_reading = True
    contents = "one line per reading"

    def __init__(self, host, files, run_id):
        super().__init__(files.csv)
        self._host = host
        self._run_id = run_id

    def write(self, items, missed):
        for written, (meter, reading) in enumerate(items):
            try:
                self._host.run_op("csv_sink", {"csvPath": self.path, "data": reading.csv_row(self._run_id, meter)})
            except (self._host.OpError, OSError) as error:
                return Outcome(written, database.Failure(database.OTHER, self._reason(error)))
        return Outcome(len(items))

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

    def failed_line(self, problem, queued):
        return f"error: cannot write {self.path}: {problem}; the readings still go to the database"
