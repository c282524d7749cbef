"""Putting into the database what only the CSV files hold: readings a run could not write to it
(the file held by another process at the end, a second Ctrl-C, a write that failed), or all of
them when a damaged database was moved aside. Adding is idempotent: a reading already in the
database is never added again. A run's readings go back in the layout new runs are written in
(ledger.lab_checkpoint_payload); lines of the columns before the meter was recorded go back as
batches of format 1's unnamed meter."""
import csv
import dataclasses
import os
import time

from brenlow.alarms import events
from brenlow.alarms.rules import CLOSED, STILL_OPEN
from brenlow.core.errors import BrenlowError
from brenlow.core.reading import FIRST_CSV_COLUMNS, WITHOUT_PH, Reading
from brenlow.core.records import counted, epoch_of, shown
from brenlow.storage import database, ledger

HEADER_SHOWN = 80  # characters of a file's first line quoted when it is not a header of readings


@dataclasses.dataclass
class CsvReadings:
    runs: dict                 # (run id, meter or None) -> [Reading], in file order
    left_out: list = dataclasses.field(default_factory=list)  # a line per file of what was not read, and why


def _text(row):
    """Whether every cell of the row is UTF-8 text (a byte that is not shows as a surrogate)."""
    try:
        "".join(value for value in row.values() if isinstance(value, str)).encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def read_csv(paths):
    """The readings of the CSV files, of either header; a file of other columns, and lines that
    are not a whole reading or not text, are left out and said so (CsvReadings.left_out)."""
    found = CsvReadings({})
    for path in paths:
        cut = not_text = 0
        try:
            with open(path, newline="", encoding="utf-8", errors="surrogateescape") as file:
                reader = csv.DictReader(file)
                if not set(FIRST_CSV_COLUMNS) <= set(reader.fieldnames or ()):
                    header = ",".join(reader.fieldnames or ())
                    found.left_out.append(f"left out {path}: its first line is not the header of brenlow's readings "
                                          f"({shown(header, HEADER_SHOWN)})")
                    continue
                for row in reader:
                    if not _text(row):
                        not_text += 1
                        continue
                    try:
                        if None in row or None in row.values():
                            raise ValueError("cells")
                        key = (row["run_id"], row.get("meter") or None)
                        found.runs.setdefault(key, []).append(Reading.from_csv(row))
                    except (KeyError, TypeError, ValueError):
                        cut += 1
        except FileNotFoundError:
            pass
        except OSError as error:
            raise BrenlowError(f"cannot read {path}: {error.strerror}") from None
        if cut:
            found.left_out.append(f"left out {counted(cut, 'line')} of {path}: not a whole reading")
        if not_text:
            found.left_out.append(f"left out {counted(not_text, 'line')} of {path}: not UTF-8 text")
    return found


def _missed(readings):
    """Failed readings and skipped slots, as far as the file shows them."""
    numbers = sorted({reading.number for reading in readings})
    skipped = numbers[-1] - len(numbers) if numbers else 0
    return skipped + sum(reading.status in WITHOUT_PH for reading in readings)


def backfill(host, duckdb_path, csv_paths):
    """Adds the readings of the CSV files that the database lacks; returns ({(run id, meter):
    [reading numbers added]}, lines saying what of the files was left out). Batches get sample ids below any in their data table, so rows a crashed write
    left without their state row are never joined to a new batch."""
    found = read_csv(csv_paths)
    recorded = ledger.recorded_readings(duckdb_path) if os.path.exists(duckdb_path) else {}
    facts = ledger.run_facts(duckdb_path) if os.path.exists(duckdb_path) else {}
    added = {}
    # Per run, the last batch's sample id: below any in the run's data tables.
    next_id = {}
    for (run_id, _), (_, lowest) in facts.items():
        next_id[run_id] = min(next_id.get(run_id, 0), lowest)
    for (run_id, meter), readings in found.runs.items():
        have = recorded.get((run_id, meter), set())
        missing = {}
        for reading in readings:
            if reading.number not in have:
                missing.setdefault(reading.number, reading)
        if not missing:
            continue
        recorded_missed, _ = facts.get((run_id, meter), (0, 0))
        missed = max(recorded_missed, _missed(readings))
        todo = sorted(missing.values(), key=lambda reading: reading.number)
        for start in range(0, len(todo), ledger.MAX_BATCH):
            batch_id = next_id[run_id] = next_id.get(run_id, 0) - 1
            batch = todo[start:start + ledger.MAX_BATCH]
            if meter is None:
                payload = ledger.checkpoint_payload(run_id, duckdb_path, batch, missed, batch_id)
            else:
                payload = ledger.lab_checkpoint_payload(run_id, duckdb_path, [(meter, reading) for reading in batch],
                                                        {meter: missed}, batch_id)
            _write(host, duckdb_path, lambda: host.run_op("duckdb_checkpoint_cpp", payload))
        added[(run_id, meter)] = [reading.number for reading in todo]
    if added:
        _write(host, duckdb_path, lambda: ledger.create_views(host, duckdb_path,
                                                             ledger.all_tables(ledger.recorded_runs(duckdb_path))))
    return added, found.left_out


def backfill_events(host, duckdb_path, folder):
    """Adds the alarm event states of the folder's events.csv that the database lacks, or holds
    in an older state (an event's later transitions it did not take); returns how many."""
    rows = events.read_rows(folder)
    if not rows:
        return 0
    recorded = ledger.event_states(duckdb_path) if os.path.exists(duckdb_path) else {}
    added = 0
    for row in rows:
        key = (row["run_id"], row["meter"], row["kind"], row["opened"])
        try:
            event = events.from_row(row)
        except ValueError:
            continue
        state = (event.level, row["closed"] or None, event.extreme, event.limit)
        revision, have = recorded.get(key, (0, None))
        if have == state:
            continue
        payload = ledger.event_payload(duckdb_path, event, revision + 1, CLOSED if event.closed else STILL_OPEN,
                                       epoch_of(row["at"]) if row["at"] else None, row["note"])
        _write(host, duckdb_path, lambda: host.run_op("duckdb_checkpoint_cpp", payload))
        added += 1
    if added:
        runs = ledger.recorded_runs(duckdb_path)
        if runs:
            _write(host, duckdb_path, lambda: ledger.create_views(host, duckdb_path, ledger.all_tables(runs)))
    return added


def _write(host, duckdb_path, attempt):
    """attempt(), a write, waiting a little while another process holds the file."""
    def describe(failure):
        reason = f"locked by {failure.holder}" if failure.kind == database.LOCKED else failure.text
        return f"cannot write {duckdb_path}: {reason}"
    database.retry_while_locked(attempt, (host.OpError, OSError, database.DatabaseError), describe)


def move_aside(duckdb_path):
    """Renames a damaged database (and its write-ahead log) to a name that says so, its bytes
    untouched; returns the new name."""
    target = f"{duckdb_path}.damaged-{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())}"
    suffix = 1
    while os.path.exists(target):
        suffix += 1
        target = f"{duckdb_path}.damaged-{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())}-{suffix}"
    try:
        if os.path.exists(duckdb_path + ".wal"):
            os.rename(duckdb_path + ".wal", target + ".wal")
        os.rename(duckdb_path, target)
    except OSError as error:
        raise BrenlowError(f"cannot move the damaged {duckdb_path} aside: {error.strerror}") from None
    return target


def damage_text(found):
    if found.file is not None:
        return found.file
    return "; ".join(f"run {run_id}: {text}" for run_id, text in sorted(found.runs.items()))


def rebuild(host, duckdb_path, csv_paths, found, say):
    """Moves the damaged database aside and makes a new one from the CSV files; returns what
    was added, as backfill does."""
    target = move_aside(duckdb_path)
    say(f"{duckdb_path} is damaged ({damage_text(found)}): moved aside to {target} with its bytes untouched; "
        f"rebuilding it from {', '.join(csv_paths) or 'no CSV file'}")
    added = backfill(host, duckdb_path, csv_paths)
    folder = os.path.dirname(duckdb_path) or "."
    events_added = backfill_events(host, duckdb_path, folder)
    if events_added:
        say(f"the new {duckdb_path} holds {counted(events_added, 'alarm event state')} from {events.path_in(folder)}")
    return added
