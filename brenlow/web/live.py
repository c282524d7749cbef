"""The live state of a lab, read only from what the loggers already write without locks: the
tail of the newest readings CSV file and events.csv. The CSV file is read from where the last
read ended, whole lines only (a torn last line waits for its end); a file that shrank or was
replaced is read again from its start. Only the newest run of the file is kept in memory."""
import bisect
import csv
import os
import threading
import time

from brenlow import csv_files, events, run_ids
from brenlow.records import CSV_COLUMNS, epoch_of
from brenlow.web.files import inside

MAX_POINTS = 20_000       # a meter's answer is thinned to about this many points
OFFLINE_AFTER = 10.0      # seconds without a reading (at least) before a meter counts as offline
OFFLINE_PERIODS = 5       # ... or this many of its usual periods, if longer
REFRESH_EVERY = 0.2       # seconds: requests closer together share one read of the files
READ_CHUNK = 4 << 20
MARK = 64                 # bytes before the read offset kept, to notice a file written anew in place


def _number(text):
    if text == "":
        return None
    value = float(text)
    return value if value == value else None  # NaN as no value


class MeterSeries:
    """One meter's readings in the run, column by column."""

    def __init__(self, name):
        self.name = name
        self.time, self.reading, self.ph, self.temperature = [], [], [], []
        self.mean, self.se, self.samples, self.status = [], [], [], []

    def add(self, row):
        for column, value in zip((self.time, self.reading, self.ph, self.temperature, self.mean, self.se,
                                  self.samples, self.status), row):
            column.append(value)

    def period(self):
        """The usual time between readings (median of the last few), None before two."""
        times = self.time[-21:]
        steps = sorted(b - a for a, b in zip(times, times[1:]) if b > a)
        return steps[len(steps) // 2] if steps else None

    def latest(self, now):
        i = len(self.time) - 1
        return {"meter": self.name, "time": self.time[i], "reading": self.reading[i], "ph": self.ph[i],
                "temperature": self.temperature[i], "mean": self.mean[i], "se": self.se[i],
                "samples": self.samples[i], "row_status": self.status[i], "age": max(0.0, now - self.time[i]),
                "period": self.period(),
                "gap": i > 0 and self.reading[i] - self.reading[i - 1] > 1}

    def points(self, after=None, since=None):
        """Columns of the readings after reading number `after`, or taken since `since`."""
        if after is not None:
            start = bisect.bisect_right(self.reading, after)
        elif since is not None:
            start = bisect.bisect_left(self.time, since)
        else:
            start = 0
        step = max(1, -(-(len(self.time) - start) // MAX_POINTS))
        def cut(column):
            return column[start::step] if step > 1 else column[start:]
        picked = {"time": cut(self.time), "reading": cut(self.reading), "ph": cut(self.ph),
                  "temperature": cut(self.temperature), "mean": cut(self.mean), "se": cut(self.se)}
        if step > 1 and picked["reading"] and picked["reading"][-1] != self.reading[-1]:
            for key, column in (("time", self.time), ("reading", self.reading), ("ph", self.ph),
                                ("temperature", self.temperature), ("mean", self.mean), ("se", self.se)):
                picked[key].append(column[-1])
        return picked


class CsvTail:
    """The newest readings CSV of a folder, read on from where the last read ended."""

    def __init__(self, folder):
        self.folder = folder
        self._reset(None)

    def _reset(self, path):
        self.path, self.identity, self.offset, self.mark = path, None, 0, b""
        self.columns = None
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
            if self.columns is None:
                names = line.strip().split(",")
                self.columns = {name: i for i, name in enumerate(names)} if set(CSV_COLUMNS) <= set(names) else {}
                continue
            if not self.columns or not line.strip():
                continue
            self._row(line)

    def _row(self, line):
        try:
            cells = next(csv.reader([line]))
            if len(cells) != len(self.columns):
                raise ValueError("cells")
            def cell(name):
                return cells[self.columns[name]]
            run_id, meter = cell("run_id"), cell("meter")
            samples = cell("window_samples")
            row = (epoch_of(cell("time")), int(cell("reading")), _number(cell("ph")), _number(cell("temperature_c")),
                   _number(cell("window_mean_ph")), _number(cell("window_se")), int(samples) if samples else 0,
                   cell("status"))
        except (ValueError, StopIteration, csv.Error):
            self.rejected += 1
            return
        if run_id != self.run_id:
            self.run_id, self.meters = run_id, {}
        series = self.meters.get(meter)
        if series is None:
            series = self.meters[meter] = MeterSeries(meter)
        series.add(row)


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
            return {"now": now, "folder": os.path.abspath(self.folder), "run_id": self.tail.run_id, "running": running,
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
    """ok, missed, offline, alarm or ended: an open limit alarm first (also one still open when
    its run ended), then a run no logger logs any more, then a meter gone quiet (an open offline
    event, a failed connection, or no reading for a while), then a last reading that lacks a
    value or follows skipped slots."""
    if any(event["kind"] != "offline" for event in open_events):
        return "alarm"
    if not running:
        return "ended"
    period = tile["period"] or 1.0
    if (any(event["kind"] == "offline" for event in open_events) or tile["row_status"] == "connect-failed"
            or tile["age"] > max(OFFLINE_AFTER, OFFLINE_PERIODS * period)):
        return "offline"
    if tile["row_status"] != "ok" or tile["gap"]:
        return "missed"
    return "ok"
