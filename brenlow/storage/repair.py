"""Putting into the database what only the CSV files hold: readings a run could not write to it
(the file held by another process at the end, a logger killed, a write that failed), or all of
them when a damaged database was moved aside, after what the damaged file still holds. DuckDB
reads the CSV files itself (brenlow.storage.csv_import), so memory stays flat however long they
are. Adding is idempotent: a reading already in the database is never added again, also while
a logger writes the same readings."""
import dataclasses
import os
import time

from brenlow.alarms import events
from brenlow.alarms.rules import CLOSED, STILL_OPEN
from brenlow.core.errors import BrenlowError
from brenlow.core.records import counted, epoch_of, shown
from brenlow.storage import csv_files, csv_import, database, ledger, migrate, salvage
from brenlow.trail import audit

HEADER_SHOWN = 80  # characters of a file's first line quoted when it is not a header of readings
SAID_FROM = 100_000  # readings to add from which a line says so before the work begins
SAID_FROM_BYTES = 100_000_000  # a CSV file this large gets a line before it is read


def _sql(host, duckdb_path, sql):
    _write(host, duckdb_path, lambda: database.run_sql(host, duckdb_path, sql))


def backfill(host, duckdb_path, csv_paths, say=None):
    """Adds the readings of the CSV files that the database lacks; returns ({(run id, meter):
    [(first, last, count) of the reading numbers added: each unbroken range, or for many
    readings the span]}, lines saying what of the files was left out)."""
    say = say or (lambda line: None)
    _write(host, duckdb_path, lambda: migrate.ready(host, duckdb_path, say))
    added, left_out = {}, []
    read = False  # a file's runs are in csv_import.RUNS
    try:
        for path in csv_paths:
            try:
                columns = csv_files.columns_of(path)
            except FileNotFoundError:
                continue
            except OSError as error:
                raise BrenlowError(f"cannot read {path}: {error.strerror}") from None
            if columns is None:
                with open(path, encoding="utf-8", errors="replace") as file:
                    header = file.readline().rstrip("\r\n")
                left_out.append(f"left out {path}: its first line is not the header of brenlow's readings "
                                f"({shown(header, HEADER_SHOWN)})")
                continue
            if os.path.getsize(path) >= SAID_FROM_BYTES:
                say(f"reading {path} ({os.path.getsize(path) / 1e9:.1f} GB) for the readings the database lacks ...")
            _sql(host, duckdb_path, csv_import.count_pass(path, columns))
            read = True
            (since, until), = database.query(duckdb_path, csv_import.agreeing_span())[1]
            if since is not None:
                _sql(host, duckdb_path, csv_import.key_pass(path, columns, since, until))
            _, rows = database.query(duckdb_path, f"SELECT coalesce(sum(readings), 0), coalesce(bool_or(doubled), false) "
                                                  f"FROM {csv_import.GAPS}")
            short, doubled = rows[0]
            _, rows = database.query(duckdb_path, f"SELECT cut, not_text FROM {csv_import.LEFT_OUT}")
            cut, not_text = rows[0]
            if cut:
                left_out.append(f"left out {counted(cut, 'line')} of {path}: not a whole reading")
            if not_text:
                left_out.append(f"left out {counted(not_text, 'line')} of {path}: not UTF-8 text")
            if short:
                for key, ranges in _add_short_minutes(host, duckdb_path, path, columns, short, doubled, say).items():
                    added.setdefault(key, []).extend(ranges)
        # Batches a killed writer left staged go in last: those of their readings the CSV files
        # gave are skipped, so each is told once, as taken from the CSV files.
        _write(host, duckdb_path, lambda: ledger.settle(host, duckdb_path))
        if read:
            (since,), = database.query(duckdb_path, f"SELECT epoch(min(since))::BIGINT FROM {csv_import.RUNS}")[1]
            if since is not None:
                _sql(host, duckdb_path, csv_import.missed_pass(since))
    finally:
        if os.path.exists(duckdb_path):
            _sql(host, duckdb_path, csv_import.drop_tables(every=True))
    return added, left_out


def _add_short_minutes(host, duckdb_path, path, columns, short, doubled, say):
    """The second pass over a file: its readings the database lacks in the minutes falling short
    added a day at a time; returns them as backfill does."""
    said = short >= SAID_FROM
    if said:
        say(f"adding up to {counted(short, 'reading')} from {path} ...")
    began = time.monotonic()
    scratch = duckdb_path + ".repair-lines"
    database.remove_file(scratch)
    try:
        return _add_days(host, duckdb_path, path, columns, short, doubled, say, scratch, said, began)
    finally:
        database.remove_file(scratch)


def _add_days(host, duckdb_path, path, columns, short, doubled, say, scratch, said, began):
    _sql(host, duckdb_path, csv_import.stage_pass(path, columns, scratch))
    _, rows = database.query(duckdb_path, f"SELECT DISTINCT epoch(time_bucket(INTERVAL 1 day, minute))::BIGINT AS day "
                                          f"FROM {csv_import.GAPS} ORDER BY day")
    days = [row[0] for row in rows]
    for number, day in enumerate(days, 1):
        _sql(host, duckdb_path, csv_import.day_pass(day, doubled, short <= csv_import.RANGES_UP_TO, scratch))
        if said and len(days) > 1:
            say(f"  {time.strftime('%Y-%m-%d', time.gmtime(day))} done ({number} of {len(days)} days, "
                f"{time.monotonic() - began:.0f} s)")
    _, rows = database.query(duckdb_path, f"SELECT run_id, meter, first, last, added FROM {csv_import.ADDED} "
                                          f"ORDER BY run_id, meter, first")
    found = {}
    for run_id, meter, first, last, count in rows:
        found.setdefault((run_id, meter), []).append((first, last, count))
    if said:
        say(f"added {counted(sum(row[4] for row in rows), 'reading')} from {path} in {time.monotonic() - began:.0f} s")
    _sql(host, duckdb_path, csv_import.drop_tables())  # the next file's passes begin afresh
    return found


def count_added(ranges):
    return sum(count for *_, count in ranges)


def ranges_text(ranges):
    """'readings 3-5, 9' for [(3, 5, 3), (9, 9, 1)], ranges that touch told as one (each file and
    day adds its own); 'readings between 3 and 900' for a span not every number of which was
    added."""
    if any(last - first + 1 != count for first, last, count in ranges):
        return f"readings between {min(r[0] for r in ranges)} and {max(r[1] for r in ranges)}"
    joined = []
    for first, last, _ in sorted(ranges):
        if joined and first == joined[-1][1] + 1:
            joined[-1][1] = last
        else:
            joined.append([first, last])
    return "readings " + ", ".join(str(first) if first == last else f"{first}-{last}" for first, last in joined)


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
    return added


SAID_FROM_RECORDS = 100  # audit records to copy from which a line says so before the work begins


def backfill_audit(host, duckdb_path, folder, say=None):
    """Copies the records of the folder's audit trail that the database lacks (a state row each,
    a commit each); returns how many."""
    copied = ledger.audit_seqs(duckdb_path) if os.path.exists(duckdb_path) else set()
    missing = [record for record in audit.read(folder) if record.seq not in copied]
    if say is not None and len(missing) >= SAID_FROM_RECORDS:
        say(f"copying {counted(len(missing), 'audit record')} into {duckdb_path} ...")
    for record in missing:
        payload = ledger.audit_payload(duckdb_path, record)
        _write(host, duckdb_path, lambda: host.run_op("duckdb_checkpoint_cpp", payload))
    return len(missing)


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


@dataclasses.dataclass
class Rebuilt:
    """What rebuild did: where the damaged file went and why, what was salvaged from it
    ({(run id, meter): readings}), added from the CSV files (as backfill returns it) and from
    events.csv (alarm event states)."""
    target: str
    damage: str
    salvaged: dict
    added: dict
    events_added: int


def rebuild(host, duckdb_path, csv_paths, found, say):
    """Moves the damaged database aside, makes a new one from what the damaged file still holds
    and then from the CSV files and events.csv; returns what it did (Rebuilt)."""
    target = move_aside(duckdb_path)
    say(f"{duckdb_path} is damaged ({found.file}): moved aside to {target} with its bytes untouched; "
        f"making it anew from what it still holds and from {csv_files.named(csv_paths) or 'no CSV file'}")
    _write(host, duckdb_path, lambda: migrate.ready(host, duckdb_path))
    salvaged = salvage.salvage(host, target, duckdb_path, say)
    added, left_out = backfill(host, duckdb_path, csv_paths, say)
    for key in sorted(set(salvaged) | set(added), key=lambda key: (key[0], key[1] or "")):
        run_id, meter = key
        of_meter = f" (meter {meter})" if meter is not None else ""
        say(f"run {run_id}{of_meter}: {counted(salvaged.get(key, 0), 'reading')} salvaged from {target}, "
            f"{counted(count_added(added.get(key, [])), 'reading')} only in the CSV files taken from them")
    for line in left_out:
        say(line)
    folder = os.path.dirname(duckdb_path) or "."
    events_added = backfill_events(host, duckdb_path, folder)
    if events_added:
        say(f"the new {duckdb_path} holds {counted(events_added, 'alarm event state')} from {events.path_in(folder)}")
    return Rebuilt(target, found.file, salvaged, added, events_added)
