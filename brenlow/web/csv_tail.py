"""The newest readings of a folder's CSV files, read as the loggers write them, without locks.

At the start only the stretch of the last `keep` seconds before the newest reading is read: the
place it begins is found by halving the file (its lines are in time order), so a month's file
costs a few reads, not a month. After that each file is read on from where the last read ended,
whole lines only (a torn last line waits for its end). When a newer file appears (the next UTC
day) the older one is read to its end first. A file that shrank or was written anew in place is
read again from the stretch's start."""
import csv
import os

from brenlow.core import reading
from brenlow.storage import csv_files
from brenlow.web.files import inside

READ_CHUNK = 4 << 20
MARK = 64        # bytes before the read offset kept, to notice a file written anew in place
SLACK = 60.0     # seconds read before the stretch: the meters' lines are in time order only roughly

NUMBER, TIME, STATUS = (reading.BY_NAME[name] for name in ("number", "time", "status"))
# A file is read when it holds what places a row (its run, meter, reading number and time) and
# decides the meter's state (the reading's status); any other column it lacks (a file older
# than the field) is a value not read.
NEEDED_COLUMNS = (*reading.CONTEXT_COLUMNS, NUMBER.csv, TIME.csv, STATUS.csv)


def _number(text):
    if text == "":
        return None
    value = float(text)
    return value if value == value else None  # NaN as no value


class _Times:
    """A CSV time cell as UTC seconds: the time of its minute, worked out once a minute, plus its
    seconds (the start reads an hour of a lab's lines: this is most of the work per line)."""

    def __init__(self):
        self._minutes = {}

    def __call__(self, text):
        if len(text) != 24 or text[-1] != "Z" or text[16] != ":" or text[19] != ".":
            return TIME.from_text(text)
        minute = self._minutes.get(text[:16])
        if minute is None:
            if len(self._minutes) > 10_000:
                self._minutes.clear()
            minute = self._minutes[text[:16]] = round(TIME.from_text(text[:16] + ":00.000Z")) * 1_000_000
        # In whole microseconds, divided once: the same float as the full parse gives.
        return (minute + int(text[17:19]) * 1_000_000 + int(text[20:23]) * 1000) / 1_000_000


def _parser(field):
    """The value of a field's CSV cell as the answers hold it (a number not read as None)."""
    if field.kind in ("float", "optional"):
        return _number
    if field is NUMBER:
        return int  # a reading without its number cannot be placed: the line is skipped
    if field is TIME:
        return _Times()
    return field.from_text


class _Layout:
    """How to read the lines of a file, from its header; `readable` False for a file without the
    columns that place a reading."""

    def __init__(self, header):
        names = header.strip().split(",")
        self.readable = set(NEEDED_COLUMNS) <= set(names)
        if not self.readable:
            return
        at = {name: i for i, name in enumerate(names)}
        self.width = len(names)
        self.plan = tuple((at.get(field.csv, self.width), _parser(field)) for field in reading.FIELDS)
        self.run_at, self.meter_at, self.time_at = at["run_id"], at["meter"], at[TIME.csv]

    def row(self, line):
        """(run id, meter, values per field of reading.FIELDS); ValueError for a line that is
        not a whole reading."""
        # The logger quotes no cell of its own; a line with a quote is read as CSV.
        cells = line.split(",") if '"' not in line else next(csv.reader([line]), [])
        if len(cells) != self.width:
            raise ValueError("cells")
        cells.append("")  # the cell of every column the file lacks
        return cells[self.run_at], cells[self.meter_at], [parse(cells[i]) for i, parse in self.plan]

    def time_of(self, line):
        return TIME.from_text(line.split(",")[self.time_at])


class _Cursor:
    """Where the reading of one file stands."""

    def __init__(self, path, identity, layout, offset):
        self.path, self.identity, self.layout, self.offset, self.mark = path, identity, layout, offset, b""


class CsvTail:
    """Hands each new reading of the folder's CSV files to `add(run_id, meter, values)`, and
    calls `reset()` when the files are begun anew (what they gave before is void)."""

    def __init__(self, folder, keep, add, reset):
        self.folder, self.keep, self.add, self.reset = folder, keep, add, reset
        self.cursor = None
        self.rejected = 0          # lines that did not parse (cut short by a crash, say)

    @property
    def path(self):
        return self.cursor.path if self.cursor else None

    def refresh(self):
        """Reads what was written since the last call."""
        files = [path for path in csv_files.all_files(self.folder) if inside(self.folder, path)]
        try:
            if self.cursor is None or self.cursor.path not in files or not self._follow():
                self._start(files)
                return
            for path in files[files.index(self.cursor.path) + 1:]:
                self._open_next(path)
        except OSError:
            self.cursor = None
            self.reset()

    def _follow(self):
        """Reads the current file on; False when it was replaced, shrank or was written anew."""
        with open(self.cursor.path, "rb") as file:
            status = os.fstat(file.fileno())
            if (status.st_dev, status.st_ino) != self.cursor.identity or status.st_size < self.cursor.offset \
                    or not self._same_mark(file):
                return False
            self._read_on(file)
        return True

    def _open_next(self, path):
        with open(path, "rb") as file:
            layout = self._layout(file)
            status = os.fstat(file.fileno())
            self.cursor = _Cursor(path, (status.st_dev, status.st_ino), layout, file.tell())
            self._read_on(file)

    def _start(self, files):
        """Reads the last `keep` seconds before the newest reading, from as many of the newest
        files as hold them."""
        self.cursor = None
        self.reset()
        starts = []
        for path in reversed(files):
            with open(path, "rb") as file:
                layout = self._layout(file)
                if not layout.readable:
                    continue
                begin = file.tell()
                last = self._last_time(file, layout, begin)
                if last is None:
                    continue
                if not starts:
                    cutoff = last - self.keep - SLACK
                first = self._time_after(file, layout, begin)
                starts.append((path, layout, begin if first is None or first >= cutoff
                               else self._offset_of(file, layout, begin, cutoff)))
                if first is not None and first < cutoff:
                    break
        if not starts:
            if files:
                self._open_next(files[-1])
            return
        for path, layout, offset in reversed(starts):
            with open(path, "rb") as file:
                status = os.fstat(file.fileno())
                self.cursor = _Cursor(path, (status.st_dev, status.st_ino), layout, offset)
                self._read_on(file)

    def _layout(self, file):
        file.seek(0)
        return _Layout(file.readline().decode("utf-8", errors="replace"))

    def _time_after(self, file, layout, at):
        """The time of the first whole line that begins at or after `at` (None: none)."""
        file.seek(max(0, at - 1))
        if at and file.read(1) != b"\n":
            file.readline()  # to the start of the next line
        for _ in range(100):
            line = file.readline()
            if not line.endswith(b"\n"):
                return None
            try:
                return layout.time_of(line.decode("utf-8", errors="replace"))
            except (ValueError, IndexError):
                continue
        return None

    def _last_time(self, file, layout, begin):
        size = file.seek(0, os.SEEK_END)
        at = size
        while at > begin:
            at = max(begin, at - 65536)
            file.seek(at)
            lines = file.read(size - at).split(b"\n")[1 if at > begin else 0:-1]
            for line in reversed(lines):
                try:
                    return layout.time_of(line.decode("utf-8", errors="replace"))
                except (ValueError, IndexError):
                    continue
            if at - begin > 1 << 20:
                return None  # no reading in the last stretch of the file: not a readings file
        return None

    def _offset_of(self, file, layout, begin, cutoff):
        """The offset of a line start before the first line at `cutoff` or later, by halving."""
        low, high = begin, file.seek(0, os.SEEK_END)
        while high - low > READ_CHUNK:
            middle = (low + high) // 2
            at = self._time_after(file, layout, middle)
            if at is not None and at < cutoff:
                low = middle
            else:
                high = middle
        if low > begin:
            file.seek(low - 1)
            file.readline()  # to the start of the next line
            low = file.tell()
        return low

    def _same_mark(self, file):
        """True while the bytes before the offset are those read there (not a file begun anew)."""
        mark = self.cursor.mark
        if not mark:
            return True
        file.seek(self.cursor.offset - len(mark))
        return file.read(len(mark)) == mark

    def _read_on(self, file):
        cursor = self.cursor
        file.seek(cursor.offset)
        while True:
            chunk = file.read(READ_CHUNK)
            if not chunk:
                break
            end = chunk.rfind(b"\n")
            if end < 0:
                if len(chunk) < READ_CHUNK:
                    break  # a torn last line: read again once it ends
                end = len(chunk) - 1  # a line longer than a chunk is no reading: skipped
            if cursor.layout.readable:
                self._lines(cursor.layout, chunk[:end + 1])
            cursor.offset += end + 1
            cursor.mark = (cursor.mark + chunk[:end + 1])[-MARK:]
            file.seek(cursor.offset)

    def _lines(self, layout, data):
        for line in data.decode("utf-8", errors="replace").splitlines():
            if not line.strip():
                continue
            try:
                run_id, meter, values = layout.row(line)
            except (ValueError, csv.Error):
                self.rejected += 1
                continue
            self.add(run_id, meter, values)
