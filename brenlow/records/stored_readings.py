"""Whether brenlow.duckdb holds exactly the readings of the folder's CSV files, told by key (run,
meter, reading) both ways: DuckDB reads the database (opened read-only) and each CSV file once,
keeping their keys as bits (brenlow.storage.csv_import), in a scratch database of verify's own
in a temporary folder. The database is never written, also not while a logger writes it, and is
read first: a reading goes to its CSV file before the database, so a file read later holds
every reading the database held then."""
import dataclasses
import os
import tempfile

from brenlow.storage import csv_files, csv_import, database, schema

SCRATCH = "verify"                  # the scratch database: verify.duckdb, its catalog
FILE_KEYS = "file_keys"
STORED_KEYS = "stored_keys"
DIFFERING = "differing"


@dataclasses.dataclass(frozen=True)
class Key:
    run_id: str
    meter: str | None
    reading: int


@dataclasses.dataclass
class OneSide:
    """The readings of a run that one side holds and the other lacks: how many, the first (a
    Key, by meter and number) and for the files' side the file that holds it."""
    count: int
    first: Key
    path: str | None


@dataclasses.dataclass
class Compared:
    stored: int                  # readings of the database
    files: list                  # the CSV files read
    only_in_files: dict          # run id -> OneSide
    only_stored: dict            # run id -> OneSide
    early: dict                  # run id -> OneSide: only the database's, taken before `since`


def readable(paths):
    """(path, columns) of the files whose first line is a header of brenlow's readings."""
    found = []
    for path in paths:
        try:
            columns = csv_files.columns_of(path)
        except OSError:
            continue  # gone meanwhile: the files' check names it
        if columns is not None:
            found.append((path, columns))
    return found


def compare(host, duckdb_path, files, unmatched_days=(), since=None, progress=lambda line: None):
    """The Compared of the CSV files `files` ((path, columns) each, as readable gives them) and
    the database; the database's readings taken on `unmatched_days` (UTC day starts: their day
    files were removed) need be in no file, nor those taken before `since` (UTC seconds), which
    are told apart. `progress` is told a line before each read. Raises DatabaseError."""
    threads = len(os.sched_getaffinity(0))  # DuckDB's own count is the machine's cores, whatever the process may use
    with tempfile.TemporaryDirectory(prefix="brenlow-verify-") as folder:
        scratch = os.path.join(folder, SCRATCH + ".duckdb")
        setup = f"SET threads = {int(threads)}; " \
                f"SET temp_directory = {database.text_literal(os.path.join(folder, 'spill'))};\n"
        stored = f"""ATTACH {database.text_literal(duckdb_path)} AS stored (READ_ONLY);
USE stored;
{csv_import.stored_keys(f"{SCRATCH}.{STORED_KEYS}", sorted(set(unmatched_days)), since)}
{csv_import.file_keys_table(f"{SCRATCH}.{FILE_KEYS}")}"""
        progress(f"reading the keys of {os.path.basename(duckdb_path)}'s readings")
        _run(host, scratch, duckdb_path, setup + stored)
        for number, (path, columns) in enumerate(files):
            progress(f"reading the keys of {os.path.basename(path)}'s readings ({number + 1} of {len(files)} files)")
            _run(host, scratch, path, setup + csv_import.file_keys(FILE_KEYS, number, path, columns))
        _run(host, scratch, "the CSV files", setup + csv_import.differing(DIFFERING, FILE_KEYS, STORED_KEYS))
        _, rows = database.query(scratch, f"SELECT run_id, meter, file, early, count, first FROM {DIFFERING} "
                                          f"ORDER BY run_id, meter NULLS FIRST, first, file NULLS FIRST")
        (stored_count,), = database.query(scratch, f"SELECT coalesce(sum(bit_count(bits)), 0)::BIGINT "
                                                   f"FROM {STORED_KEYS}")[1]
    only_in_files, only_stored, early_stored = {}, {}, {}
    for run_id, meter, file, early, count, first in rows:
        sides = only_in_files if file is not None else early_stored if early else only_stored
        if run_id in sides:
            sides[run_id].count += count
        else:
            sides[run_id] = OneSide(count, Key(run_id, meter, first), None if file is None else files[file][0])
    return Compared(stored_count, [path for path, _ in files], only_in_files, only_stored, early_stored)


def _run(host, scratch, what, sql):
    def describe(failure):
        reason = f"locked by {failure.holder}" if failure.kind == database.LOCKED else failure.text
        return f"cannot compare {what} with the other store: {reason}"
    database.retry_while_locked(lambda: database.run_sql(host, scratch, sql), (host.OpError, OSError), describe)


def time_of(duckdb_path, key):
    """When the database says the reading of `key` was taken (ISO), None if it holds none."""
    meter = "meter IS NULL" if key.meter is None else "meter = ?"
    params = [key.run_id, key.reading] + ([] if key.meter is None else [key.meter])
    _, rows = database.query(duckdb_path, f"SELECT time FROM {schema.READINGS} WHERE run_id = ? AND reading = ? "
                                          f"AND {meter} LIMIT 1", params)
    return rows[0][0] if rows else None
