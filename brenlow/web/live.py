"""The live state of a lab, read only from what the loggers already write without locks: the
tail of the newest readings CSV file and events.csv. The CSV file is read from where the last
read ended, whole lines only (a torn last line waits for its end); a file that shrank or was
replaced is read again from its start. Only the newest run of the file is kept in memory."""
import bisect
import csv
import os
import threading
import time

from brenlow.alarms import events
from brenlow.core import reading
from brenlow.core.meter_status import MeterFacts, meter_status
from brenlow.storage import csv_files, run_ids
from brenlow.web.files import inside

MAX_POINTS = 20_000       # a meter's answer is thinned to about this many points
OFFLINE_AFTER = 10.0      # seconds without a reading (at least) before a meter counts as offline
OFFLINE_PERIODS = 5       # ... or this many of its usual periods, if longer
REFRESH_EVERY = 0.2       # seconds: requests closer together share one read of the files
READ_CHUNK = 4 << 20
MARK = 64                 # bytes before the read offset kept, to notice a file written anew in place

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


def _parser(field):
    """The value of a field's CSV cell as the answers hold it (a number not read as None)."""
    if field.kind in ("float", "optional"):
        return _number
    if field is NUMBER:
        return int  # a reading without its number cannot be placed: the line is skipped
    return field.from_text


def _charted(field):
    """Whether the field is a column of a meter's points: the reading number and the measured
    values are, counts and words are not."""
    return field is NUMBER or field.kind in ("time", "float", "optional")


class MeterSeries:
    """One meter's readings in the run, a column per field of the reading (by its JSON key)."""

    def __init__(self, name):
        self.name = name
        self.columns = {field.json: [] for field in reading.FIELDS}
        self._in_order = tuple(self.columns.values())
        self._charted = tuple(field.json for field in reading.FIELDS if _charted(field))
        self.time, self.number = self.columns[TIME.json], self.columns[NUMBER.json]

    def add(self, values):
        """A reading's values, one per field of reading.FIELDS in its order."""
        for column, value in zip(self._in_order, values):
            column.append(value)

    def period(self):
        """The usual time between readings (median of the last few), None before two."""
        times = self.time[-21:]
        steps = sorted(b - a for a, b in zip(times, times[1:]) if b > a)
        return steps[len(steps) // 2] if steps else None

    def latest(self, now):
        """The newest reading's fields, its status as row_status ("status" is the meter's), and
        its age, the usual period and whether slots were skipped before it."""
        tile = {"meter": self.name, **{key: column[-1] for key, column in self.columns.items()}}
        tile["row_status"] = tile.pop(STATUS.json)
        tile.update(age=max(0.0, now - self.time[-1]), period=self.period(),
                    gap=len(self.number) > 1 and self.number[-1] - self.number[-2] > 1)
        return tile

    def points(self, after=None, since=None):
        """Columns of the readings after reading number `after`, or taken since `since`."""
        if after is not None:
            start = bisect.bisect_right(self.number, after)
        elif since is not None:
            start = bisect.bisect_left(self.time, since)
        else:
            start = 0
        step = max(1, -(-(len(self.time) - start) // MAX_POINTS))
        picked = {key: self.columns[key][start::step] for key in self._charted}
        if step > 1 and picked[NUMBER.json] and picked[NUMBER.json][-1] != self.number[-1]:
            for key, column in picked.items():
                column.append(self.columns[key][-1])
        return picked


class CsvTail:
    """The newest readings CSV of a folder, read on from where the last read ended."""

    def __init__(self, folder):
        self.folder = folder
        self._reset(None)

    def _reset(self, path):
        self.path, self.identity, self.offset, self.mark = path, None, 0, b""
        self.width = None          # cells of a line, once the header is read (0: a file not read)
        self._plan = ()            # (cell index, parser) per field; a column the file lacks: the empty cell
        self._run_at = self._meter_at = None
        self.run_id = None
        self.meters = {}           # name -> MeterSeries of the newest run
        self.rejected = 0          # lines that did not parse (cut short by a crash, say)

    def refresh(self):
        files = [path for path in csv_files.all_files(self.folder) if inside(self.folder, path)]
        path = files[-1] if files else None
        if path is None:
            self._reset(None)
            return
        try:
            with open(path, "rb") as file:
                status = os.fstat(file.fileno())
                identity = (status.st_dev, status.st_ino)
                if path != self.path or identity != self.identity or status.st_size < self.offset \
                        or not self._same_mark(file):
                    self._reset(path)
                    self.identity = identity
                file.seek(self.offset)
                while True:
                    chunk = file.read(READ_CHUNK)
                    if not chunk:
                        break
                    end = chunk.rfind(b"\n")
                    if end < 0:
                        if len(chunk) < READ_CHUNK:
                            break  # a torn last line: read again once it ends
                        end = len(chunk) - 1  # a line longer than a chunk is no reading: skipped
                    self._lines(chunk[:end + 1])
                    self.offset += end + 1
                    self.mark = (self.mark + chunk[:end + 1])[-MARK:]
                    file.seek(self.offset)
        except OSError:
            self._reset(None)

    def _same_mark(self, file):
        """True while the bytes before the offset are those read there (not a file begun anew)."""
        if not self.mark:
            return True
        file.seek(self.offset - len(self.mark))
        return file.read(len(self.mark)) == self.mark

    def _lines(self, data):
        text = data.decode("utf-8", errors="replace")
        for line in text.splitlines():
            if self.width is None:
                self._header(line.strip().split(","))
                continue
            if not self.width or not line.strip():
                continue
            self._row(line)

    def _header(self, names):
        if not set(NEEDED_COLUMNS) <= set(names):
            self.width = 0
            return
        at = {name: i for i, name in enumerate(names)}
        self.width = len(names)
        self._plan = tuple((at.get(field.csv, self.width), _parser(field)) for field in reading.FIELDS)
        self._run_at, self._meter_at = at["run_id"], at["meter"]

    def _row(self, line):
        try:
            # The logger quotes no cell of its own; a line with a quote is read as CSV.
            cells = line.split(",") if '"' not in line else next(csv.reader([line]))
            if len(cells) != self.width:
                raise ValueError("cells")
            cells.append("")  # the cell of every column the file lacks
            values = [parse(cells[i]) for i, parse in self._plan]
        except (ValueError, StopIteration, csv.Error):
            self.rejected += 1
            return
        run_id, meter = cells[self._run_at], cells[self._meter_at]
        if run_id != self.run_id:
            self.run_id, self.meters = run_id, {}
        series = self.meters.get(meter)
        if series is None:
            series = self.meters[meter] = MeterSeries(meter)
        series.add(values)


def _event(row):
    event = events.from_row(row)
    return {"run_id": event.run_id, "meter": event.meter, "kind": event.kind, "level": event.level,
            "opened": event.opened, "closed": event.closed, "extreme": event.extreme, "limit": event.limit}


class LiveData:
    """What the pages show of the running lab, shared by the server's threads."""

    def __init__(self, folder):
        self.folder = folder
        self.tail = CsvTail(folder)
        self._lock = threading.Lock()
        self._read_at = None
        self._events_key, self._events = None, []

    def _refresh(self):
        now = time.monotonic()
        if self._read_at is not None and now - self._read_at < REFRESH_EVERY:
            return
        self.tail.refresh()
        self._events = self._read_events()
        self._read_at = time.monotonic()

    def _read_events(self):
        path = events.path_in(self.folder)
        if not os.path.exists(path) or not inside(self.folder, path):
            self._events_key = None
            return []
        try:
            status = os.stat(path)
        except OSError:
            return []
        key = (status.st_ino, status.st_size, status.st_mtime_ns)
        if key == self._events_key:
            return self._events
        found = []
        for row in events.read_rows(self.folder):
            try:
                found.append(_event(row))
            except ValueError:
                continue  # a row this reader cannot take: shown without it
        self._events_key = key
        return found

    def _run_events(self):
        return [event for event in self._events if event["run_id"] == self.tail.run_id]

    def _running(self):
        """Whether a logger still logs the newest run (it holds the run's claim)."""
        return self.tail.run_id is not None and run_ids.is_running(self.folder, self.tail.run_id)

    def lab(self):
        with self._lock:
            self._refresh()
            now = time.time()
            run_events = self._run_events()
            open_events = [event for event in run_events if event["closed"] is None]
            running = self._running()
            meters = []
            for name in sorted(self.tail.meters):
                tile = self.tail.meters[name].latest(now)
                tile["status"] = _status(tile, [e for e in open_events if e["meter"] == name], running)
                meters.append(tile)
            alive = run_ids.last_alive(self.folder, self.tail.run_id) if self.tail.run_id else None
            return {"now": now, "folder": os.path.abspath(self.folder), "run_id": self.tail.run_id, "running": running,
                    "alive": alive, "stale": running and alive is not None and now - alive > run_ids.STALE_AFTER,
                    "csv": os.path.basename(self.tail.path) if self.tail.path else None,
                    "meters": meters, "alarms": open_events}

    def meter(self, name, after=None, since_seconds=None):
        """A meter's readings after reading `after`, else those of the last `since_seconds`
        (None: the whole run); None for a meter the newest run does not have."""
        with self._lock:
            self._refresh()
            now = time.time()
            series = self.tail.meters.get(name)
            if series is None:
                return None
            since = None if since_seconds is None or after is not None else now - since_seconds
            tile = series.latest(now)
            run_events = [event for event in self._run_events() if event["meter"] == name]
            tile["status"] = _status(tile, [event for event in run_events if event["closed"] is None], self._running())
            return {"now": now, "run_id": self.tail.run_id, "meter": name, "latest": tile,
                    "points": series.points(after, since), "events": run_events}


def _status(tile, open_events, running):
    """The meter's word of meter_status.STATES. Whether its logger stopped reading it is not in
    the files this reads."""
    period = tile["period"] or 1.0
    return meter_status(MeterFacts(open_kinds=tuple(event["kind"] for event in open_events), latest=tile["row_status"],
                                   running=running, silent=tile["age"] > max(OFFLINE_AFTER, OFFLINE_PERIODS * period),
                                   gap=tile["gap"]))
