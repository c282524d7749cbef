"""Alarm events as the logger records them: a limit or offline alarm of one meter, from its
opening to its closing. The logger appends a row to events.csv in the output folder each time an
event opens, changes level or closes (the same event again, now with its level, extreme value or
closing time), so a reader without any lock sees open alarms as they happen: the last row of an
event is its state."""
import csv
import dataclasses
import os

from brenlow.core.records import epoch_of, iso_utc

EVENTS_CSV = "events.csv"
EVENT_COLUMNS = ("run_id", "meter", "kind", "level", "opened", "closed", "extreme", "limit")
KINDS = ("ph", "temperature", "offline")
LEVELS = ("low", "high", "lowlow", "highhigh", "offline")


@dataclasses.dataclass
class Event:
    run_id: str
    meter: str
    kind: str             # one of KINDS
    level: str            # one of LEVELS
    opened: float         # UTC, seconds since the epoch
    closed: float | None  # None while open
    extreme: float | None # the value furthest out while open (None for offline)
    limit: float | None   # the limit crossed (for offline: the seconds without a reading)

    @property
    def key(self):
        return (self.run_id, self.meter, self.kind, self.opened)

    def csv_row(self):
        def cell(value):
            return "" if value is None else value
        return {"run_id": self.run_id, "meter": self.meter, "kind": self.kind, "level": self.level,
                "opened": iso_utc(self.opened), "closed": "" if self.closed is None else iso_utc(self.closed),
                "extreme": cell(self.extreme), "limit": cell(self.limit)}


def path_in(folder):
    return os.path.join(folder, EVENTS_CSV)


def read_rows(folder):
    """The state of every event of the folder's events.csv, in order of opening: each a dict of
    EVENT_COLUMNS as text (closed is "" while open). A missing file has none; a torn last line
    (a write cut short) is skipped."""
    latest = {}
    try:
        with open(path_in(folder), newline="", encoding="utf-8", errors="replace") as file:
            for row in csv.DictReader(file):
                if None in row.values() or set(row) != set(EVENT_COLUMNS):
                    continue
                latest[(row["run_id"], row["meter"], row["kind"], row["opened"])] = row
    except FileNotFoundError:
        return []
    return sorted(latest.values(), key=lambda row: row["opened"])


def _number(text):
    return float(text) if text != "" else None


def from_row(row):
    """An Event from a row of read_rows."""
    return Event(row["run_id"], row["meter"], row["kind"], row["level"], epoch_of(row["opened"]),
                 epoch_of(row["closed"]) if row["closed"] else None, _number(row["extreme"]), _number(row["limit"]))


def append(host, folder, event):
    """Appends the event's row to the folder's events.csv through the op csv_sink (the header
    with the first row; the op never tears a line). Raises the op's error or OSError."""
    host.run_op("csv_sink", {"csvPath": path_in(folder), "data": event.csv_row()})
