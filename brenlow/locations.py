"""Where the application finds its tools and puts its files."""
import os
import shutil

from brenlow import csv_files, events
from brenlow.errors import BrenlowError

DUCKDB_NAME = "brenlow.duckdb"


def virtual_meter_path():
    """The virtual pH meter executable: $BRENLOW_VIRTUAL_PH_METER, the one installed beside the
    package, else `virtual_ph_meter` on the PATH."""
    configured = os.environ.get("BRENLOW_VIRTUAL_PH_METER")
    if configured:
        return configured
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "virtual_ph_meter")
    if os.path.exists(bundled):
        return bundled
    on_path = shutil.which("virtual_ph_meter")
    if on_path:
        return on_path
    raise BrenlowError("cannot find the virtual pH meter: set BRENLOW_VIRTUAL_PH_METER to its executable "
                       "or put virtual_ph_meter on the PATH")


class OutputFiles:
    """The files of one output folder: `csv` is the CSV file a run appends to, `csv_all` every
    CSV file of the folder."""

    def __init__(self, folder):
        self.folder = folder
        self.csv = csv_files.for_writing(folder)
        self.duckdb = os.path.join(folder, DUCKDB_NAME)

    @property
    def events(self):
        return events.path_in(self.folder)

    @property
    def csv_all(self):
        return csv_files.all_files(self.folder)

    def plot(self, run_id):
        return os.path.join(self.folder, run_id + ".svg")
