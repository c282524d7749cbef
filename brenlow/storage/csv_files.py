"""The CSV files of an output folder. Each reading goes to the file of its own UTC day,
readings-YYYYMMDD.csv, begun with a header line by its first reading. A file is never appended
with lines of other columns than its header's: when the day's file was begun with other columns,
the day's readings go to its newest readings-<UTC time>.csv of today's columns, begun (named by
the time of the reading that begins it) when the first such reading comes. readings.csv, where
releases before the day files wrote every reading, and the readings-<UTC time>.csv they began
when the columns changed are read, never written again."""
import calendar
import glob
import os
import re
import time

from brenlow.core.reading import CSV_COLUMNS, FIRST_CSV_COLUMNS

CSV_NAME = "readings.csv"
HEADER = ",".join(CSV_COLUMNS)
DAY = 86_400  # seconds of a UTC day
HEADER_MOST = 4096  # characters of a first line read: a header is far shorter
_DAY_FILE = re.compile(r"readings-(\d{8})\.csv")
_WRITTEN = re.compile(r"readings(-\d{8}(T\d{6}Z)?)?\.csv")  # the names brenlow gives (or gave) its CSV files


def _header(path):
    """The file's first line; None when it is empty, cannot be read or is no regular file (the
    CSV store reports a file it cannot write)."""
    if not os.path.isfile(path):
        return None
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return file.readline(HEADER_MOST).rstrip("\r\n") or None
    except OSError:
        return None


def columns_of(path):
    """The columns of the file's header; None when it is not a header of brenlow's readings.
    Raises OSError when the file cannot be read."""
    with open(path, encoding="utf-8", errors="replace") as file:
        columns = file.readline(HEADER_MOST).rstrip("\r\n").split(",")
    return columns if set(FIRST_CSV_COLUMNS) <= set(columns) and set(columns) <= set(CSV_COLUMNS) else None


def _stamp(when, form):
    return time.strftime(form, time.gmtime(when))


def day_name(when):
    """The name of the day file of a reading taken at `when` (UTC seconds)."""
    return f"readings-{_stamp(when, '%Y%m%d')}.csv"


def for_reading(folder, when):
    """The file a reading taken at `when` (UTC seconds) is appended to (it may not exist yet)."""
    path = os.path.join(folder, day_name(when))
    if _header(path) in (None, HEADER):
        return path
    day = _stamp(when, "%Y%m%d")
    for other in reversed(sorted(glob.glob(os.path.join(glob.escape(folder), f"readings-{day}T*.csv")))):
        if _header(other) == HEADER:
            return other
    return os.path.join(folder, f"readings-{_stamp(when, '%Y%m%dT%H%M%SZ')}.csv")


def day_of(path):
    """The start (UTC seconds) of the day of a day file, readings-YYYYMMDD.csv; None for any
    other file."""
    match = _DAY_FILE.fullmatch(os.path.basename(path))
    return calendar.timegm(time.strptime(match.group(1), "%Y%m%d")) if match else None


def named(paths):
    """The files in a line: each of one or two, the first and last of more."""
    if len(paths) <= 2:
        return ", ".join(paths)
    return f"{paths[0]} … {paths[-1]} ({len(paths)} files)"


def _modified(path):
    try:
        return os.stat(path).st_mtime
    except OSError:
        return 0.0  # gone meanwhile: readers pass over it


def is_written(name):
    """Whether `name` is one brenlow gives (or gave) a CSV file of readings: readings.csv, a day
    file or a file begun on a change of columns."""
    return _WRITTEN.fullmatch(name) is not None


def written_names(folder):
    """The names of the folder's CSV files of readings that brenlow wrote (readings.csv, the day
    files and the files begun on a change of columns), in no order: the files its checkpoints
    cover; another file that only looks like one is not brenlow's."""
    return [name for name in os.listdir(folder) if is_written(name)]


def all_files(folder):
    """Every CSV file of readings in the folder that exists, oldest first: readings.csv, then the
    others by the day their names begin with, those of one day in the order they were last
    written to (a day's file and the file begun that day on a change of columns, either way
    round); the last is the newest."""
    main = os.path.join(folder, CSV_NAME)
    named = glob.glob(os.path.join(glob.escape(folder), "readings-*.csv"))
    dated = sorted(named, key=lambda path: (os.path.basename(path)[:len("readings-YYYYMMDD")], _modified(path), path))
    return ([main] if os.path.exists(main) else []) + dated
