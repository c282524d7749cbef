"""The live state of a lab, read only from what the loggers already write without locks: the
newest lines of the readings CSV files (brenlow.web.csv_tail) and events.csv. Each meter's last
hour is kept in memory (brenlow.web.recent), across runs; older readings are the database's."""
import os
import threading
import time

from brenlow.alarms import events
from brenlow.core.meter_status import MeterFacts, meter_status
from brenlow.storage import run_ids
from brenlow.web.csv_tail import CsvTail
from brenlow.web.files import inside
from brenlow.web.recent import KEEP_SECONDS, MeterSeries

OFFLINE_AFTER = 10.0      # seconds without a reading (at least) before a meter counts as offline
OFFLINE_PERIODS = 5       # ... or this many of its usual periods, if longer
REFRESH_EVERY = 0.2       # seconds: requests closer together share one read of the files


def _event(row):
    event = events.from_row(row)
    return {"run_id": event.run_id, "meter": event.meter, "kind": event.kind, "level": event.level,
            "opened": event.opened, "closed": event.closed, "extreme": event.extreme, "limit": event.limit}


class LiveData:
    """What the pages show of the running lab, shared by the server's threads."""

    def __init__(self, folder):
        self.folder = folder
        self.meters = {}           # name -> MeterSeries
        self.run_id = None         # the run of the newest reading
        self.tail = CsvTail(folder, KEEP_SECONDS, self._add, self._reset)
        self._lock = threading.Lock()
        self._read_at = None
        self._events_key, self._events = None, []
        self._lab, self._lab_read_at = None, None
        self._heartbeat = run_ids.HeartbeatWatch(folder)

    def _reset(self):
        self.meters, self.run_id = {}, None

    def _add(self, run_id, meter, values):
        series = self.meters.get(meter)
        if series is None:
            series = self.meters[meter] = MeterSeries(meter)
        series.add(run_id, values)
        self.run_id = run_id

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

    def _running(self, run_id):
        """Whether a logger still logs the run (it holds the run's claim)."""
        return run_id is not None and run_ids.is_running(self.folder, run_id)

    def running_runs(self, candidates):
        """Those of the run ids a logger logs now."""
        return {run_id for run_id in candidates if self._running(run_id)}

    def _tile(self, series, now, running):
        tile = series.latest(now)
        open_events = [event for event in self._events if event["run_id"] == series.run_id
                       and event["meter"] == series.name and event["closed"] is None]
        tile["status"] = _status(tile, open_events, running)
        return tile

    def lab(self):
        """The tiles of the newest run's meters (each with its last hour as a sparkline), its
        open alarms and whether its logger runs: the same object until the files are read again,
        so that the pages polling together share one answer."""
        with self._lock:
            self._refresh()
            if self._lab is None or self._lab_read_at != self._read_at:
                self._lab, self._lab_read_at = self._lab_now(), self._read_at
            return self._lab

    def _lab_now(self):
        now = time.time()
        running = self._running(self.run_id)
        meters = []
        for name in sorted(self.meters):
            series = self.meters[name]
            if series.run_id == self.run_id:
                meters.append({**self._tile(series, now, running), "spark": series.spark()})
        stale, alive = self._heartbeat.look(self.run_id, time.monotonic(), now) if self.run_id else (False, None)
        return {"now": now, "folder": os.path.abspath(self.folder), "run_id": self.run_id, "running": running,
                "alive": alive, "stale": running and stale,
                "csv": os.path.basename(self.tail.path) if self.tail.path else None,
                "meters": meters, "alarms": [event for event in self._events
                                             if event["run_id"] == self.run_id and event["closed"] is None]}

    def meter(self, name, after_ms=None, seconds=None):
        """A meter's readings after the time `after_ms`, else those of the last `seconds` before
        its newest reading (at most the stretch kept), whatever run they belong to, with the
        runs they belong to and the meter's alarm events over that time; None for a meter not
        read lately."""
        with self._lock:
            self._refresh()
            now = time.time()
            series = self.meters.get(name)
            if series is None:
                return None
            since = series.time[-1] - seconds if after_ms is None and seconds is not None else None
            points = series.points(after_ms, since)
            shown_from = since if since is not None else (points["time"][0] if points["time"] else series.time[-1])
            return {"now": now, "run_id": self.run_id, "meter": name,
                    "latest": self._tile(series, now, self._running(series.run_id)),
                    "kept_from": series.time[0], "points": points,
                    "runs": series.runs_since(shown_from), "events": self.meter_events(name, shown_from)}

    def meter_events(self, name, since, until=None):
        """The meter's alarm events, of every run, open at some time from `since` to `until`."""
        return [event for event in self._events if event["meter"] == name
                and (event["closed"] is None or event["closed"] >= since)
                and (until is None or event["opened"] <= until)]


def _status(tile, open_events, running):
    """The meter's word of meter_status.STATES. Whether its logger stopped reading it is not in
    the files this reads."""
    period = tile["period"] or 1.0
    return meter_status(MeterFacts(open_kinds=tuple(event["kind"] for event in open_events), latest=tile["row_status"],
                                   running=running, silent=tile["age"] > max(OFFLINE_AFTER, OFFLINE_PERIODS * period),
                                   gap=tile["gap"]))
