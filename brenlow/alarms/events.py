"""Alarm events as the logger records them: a limit or offline alarm of one meter, from its
opening to its closing. The logger appends a row to events.csv in the output folder each time an
event opens, changes level or closes (the same event again, now with its level, extreme value or
closing time), so a reader without any lock sees open alarms as they happen: the last row of an
event is its state, and its rows in order are its history (each transition's `state`, the time
`at` which it happened, and a `note`, such as why an event was closed without its meter being
read). Files begun before the transitions were recorded lack the last three columns; the logger
rewrites such a file with them (empty for the old rows) before it appends."""
import csv
import dataclasses
import os

from brenlow.core.records import epoch_of, iso_utc

EVENTS_CSV = "events.csv"
FIRST_EVENT_COLUMNS = ("run_id", "meter", "kind", "level", "opened", "closed", "extreme", "limit")
EVENT_COLUMNS = FIRST_EVENT_COLUMNS + ("state", "at", "note")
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

    def csv_row(self, state="", at=None, note=""):
        """The row of a transition (`state`) that happened at `at`."""
        def cell(value):
            return "" if value is None else value
        return {"run_id": self.run_id, "meter": self.meter, "kind": self.kind, "level": self.level,
                "opened": iso_utc(self.opened), "closed": "" if self.closed is None else iso_utc(self.closed),
                "extreme": cell(self.extreme), "limit": cell(self.limit), "state": state,
                "at": "" if at is None else iso_utc(at), "note": note}


def path_in(folder):
    return os.path.join(folder, EVENTS_CSV)


def _rows(folder):
    """Every whole row of the folder's events.csv in file order, as dicts of EVENT_COLUMNS (the
    columns an older file lacks empty); a missing file has none, a torn last line is skipped."""
    found = []
    try:
        with open(path_in(folder), newline="", encoding="utf-8", errors="replace") as file:
            for row in csv.DictReader(file):
                if None in row.values() or set(row) not in (set(EVENT_COLUMNS), set(FIRST_EVENT_COLUMNS)):
                    continue
                found.append({column: row.get(column, "") for column in EVENT_COLUMNS})
    except FileNotFoundError:
        return []
    return found


def _key(row):
    return row["run_id"], row["meter"], row["kind"], row["opened"]


def read_rows(folder):
    """The state of every event of the folder's events.csv, in order of opening: each a dict of
    EVENT_COLUMNS as text (closed is "" while open), with `transitions`, how many rows it has."""
    latest, counts = {}, {}
    for row in _rows(folder):
        latest[_key(row)] = row
        counts[_key(row)] = counts.get(_key(row), 0) + 1
    return sorted((dict(row, transitions=counts[key]) for key, row in latest.items()), key=lambda row: row["opened"])


def stretches(folder, run_id):
    """The run's events cut at each change of level (Event each, opened and closed at the
    transitions' times), so that each level is shown for its own stretch; an event of an older
    file, whose changes have no time, is one stretch at its last level."""
    history = {}
    for row in _rows(folder):
        if row["run_id"] == run_id:
            history.setdefault(_key(row), []).append(row)
    found = []
    for rows in history.values():
        last = from_row(rows[-1])
        changes = [row for row in rows if row["at"] and row["state"] in ("opened", "changed")]
        if not changes:
            found.append(last)
            continue
        for row, after in zip(changes, changes[1:] + [None]):
            piece = from_row(row)
            piece.opened = epoch_of(row["at"])
            piece.closed = epoch_of(after["at"]) if after is not None else last.closed
            # The extreme so far when the stretch ended: its own, as near as the lines tell.
            piece.extreme = last.extreme if after is None else from_row(after).extreme
            found.append(piece)
    return sorted(found, key=lambda event: event.opened)


def _number(text):
    return float(text) if text != "" else None


def from_row(row):
    """An Event from a row of read_rows."""
    return Event(row["run_id"], row["meter"], row["kind"], row["level"], epoch_of(row["opened"]),
                 epoch_of(row["closed"]) if row["closed"] else None, _number(row["extreme"]), _number(row["limit"]))


def append(host, folder, event, state="", at=None, note=""):
    """Appends the row of the event's transition to the folder's events.csv through the op
    csv_sink (the header with the first row; the op never tears a line). Raises the op's error
    or OSError."""
    host.run_op("csv_sink", {"csvPath": path_in(folder), "data": event.csv_row(state, at, note)})


def bring_up_to_date(folder):
    """Rewrites an events.csv begun before the transitions were recorded with today's columns
    (the old rows' new cells empty), whole or not at all; True when it did."""
    path = path_in(folder)
    try:
        with open(path, newline="", encoding="utf-8", errors="replace") as file:
            header = next(csv.reader(file), None)
    except FileNotFoundError:
        return False
    if header is None or tuple(header) != FIRST_EVENT_COLUMNS:
        return False
    rows = _rows(folder)
    partial = path + ".part"
    with open(partial, "w", newline="", encoding="utf-8") as file:
        writer = csv.DictWriter(file, EVENT_COLUMNS, lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    os.replace(partial, path)
    return True
