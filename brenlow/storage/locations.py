"""The files of an output folder."""
import os
import time

from brenlow.alarms import events
from brenlow.storage import csv_files
from brenlow.trail import audit

DUCKDB_NAME = "brenlow.duckdb"


class OutputFiles:
    """The files of one output folder: `csv` is the CSV file a reading taken now goes to,
    `csv_all` every CSV file of the folder."""

    def __init__(self, folder):
        self.folder = folder
        self.duckdb = os.path.join(folder, DUCKDB_NAME)

    @property
    def csv(self):
        return csv_files.for_reading(self.folder, time.time())

    @property
    def events(self):
        return events.path_in(self.folder)

    @property
    def csv_all(self):
        return csv_files.all_files(self.folder)

    def checkpointed(self):
        """The names of the folder's files that its checkpoints cover, the files brenlow appends
        to: the CSV files of readings, events.csv and audit.csv (those there are)."""
        names = sorted(csv_files.written_names(self.folder))
        return names + [name for name in (events.EVENTS_CSV, audit.AUDIT_CSV)
                        if os.path.isfile(os.path.join(self.folder, name))]

    def plot(self, run_id):
        return os.path.join(self.folder, run_id + ".svg")
