"""The CSV files of an output folder. A file is never appended with lines of other columns than
its header's: when readings.csv was begun with older columns, the runs write to the newest
readings-<UTC time>.csv of today's columns, begun when the first such run starts."""
import glob
import os
import time

from brenlow.core.reading import CSV_COLUMNS

CSV_NAME = "readings.csv"
HEADER = ",".join(CSV_COLUMNS)


def _header(path):
    """The file's first line; None when it is empty or cannot be read (the CSV store reports
    a file it cannot write)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.readline().rstrip("\r\n") or None
    except OSError:
        return None


def _dated(folder):
    return sorted(glob.glob(os.path.join(glob.escape(folder), "readings-*.csv")))


def for_writing(folder):
    """The file a run of today's columns appends to (it may not exist yet)."""
    main = os.path.join(folder, CSV_NAME)
    if _header(main) in (None, HEADER):
        return main
    for path in reversed(_dated(folder)):
        if _header(path) == HEADER:
            return path
    return os.path.join(folder, f"readings-{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())}.csv")


def all_files(folder):
    """Every CSV file of the folder that exists, readings.csv first."""
    main = os.path.join(folder, CSV_NAME)
    return ([main] if os.path.exists(main) else []) + _dated(folder)
