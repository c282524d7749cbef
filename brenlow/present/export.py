"""`brenlow export --parquet DIR [RUN] [--meter NAME] [--since TIME] [--new]`: the readings as
Parquet files partitioned hive-style, DIR/meter=NAME/run=ID/*.parquet, written by DuckDB's COPY
through the op "duckdb_sql_cpp", so that DuckDB, Spark or Trino read a tree of many labs' folders
as one table.

Without --new an export is a snapshot: each run and meter it writes replaces the files an
earlier export wrote for it. With --new it is incremental, for a cron job: DIR's state file
remembers the last reading written of every run and meter, and each export writes only the
readings after those, in files of its own (named by the export's number), never rewriting or
repeating one. An export cut short leaves files that its state file does not count; the next
export removes them before it writes."""
import contextlib
import fcntl
import glob
import json
import os

from brenlow.core.errors import BrenlowError
from brenlow.core.host import load_ops
from brenlow.core.records import moment_of
from brenlow.storage import database, ledger
from brenlow.storage.locations import OutputFiles

STATE_NAME = ".brenlow-export.json"
LOCK_NAME = ".brenlow-export.lock"    # held while an export with --new writes to the folder
STATE_FORMAT = 1
SNAPSHOT_PATTERN = "readings"


def run_export(folder, target_folder, run_id, meter=None, since=None, incremental=False):
    since = moment_of(since, "--since")
    host = load_ops(opcua=False)
    path = OutputFiles(folder).duckdb
    ledger.check_format(path)
    _check_selection(path, run_id, meter)
    state_path = os.path.join(target_folder, STATE_NAME)
    state = _read_state(state_path, path) if incremental else None
    if not incremental and os.path.exists(state_path):
        raise BrenlowError(f"{target_folder} is written by brenlow export --new (it has {STATE_NAME}): export to it "
                           f"with --new only, or to another folder, so that no reading is there twice")
    if incremental and state is None and _parquet_files(target_folder):
        raise BrenlowError(f"{target_folder} holds Parquet files of an export without --new: start --new in a folder "
                           f"of its own, so that no reading is there twice")
    parts = ledger.export_parts(path, run_id, meter, since)
    try:
        os.makedirs(target_folder, exist_ok=True)
    except OSError as error:
        raise BrenlowError(f"cannot create {target_folder}: {error.strerror}") from None
    if incremental:
        with _folder_lock(target_folder):
            # Read again under the lock: an export that ran meanwhile has moved the state on.
            state = _read_state(state_path, path)
            return _incremental(host, path, target_folder, state_path, state, parts, since)
    if not parts:
        print(f"brenlow: no readings to export from {path}")
        return 0
    for part in parts:
        for old in _parquet_files(_part_folder(target_folder, *part)):
            _remove(old)
    _copy(host, ledger.parquet_payload(path, target_folder, {part: (0, last) for part, last in parts.items()}, since,
                                       SNAPSHOT_PATTERN))
    _print_written(target_folder, parts, SNAPSHOT_PATTERN)
    return 0


def _incremental(host, path, target_folder, state_path, state, parts, since):
    state = state or {"format": STATE_FORMAT, "database": os.path.abspath(path), "exports": 0, "written": []}
    written = {(run, meter): last for run, meter, last in state["written"]}
    pattern = f"e{state['exports'] + 1:06d}"
    # Files of an export cut short before it was counted: never read as written.
    for leftover in glob.glob(os.path.join(glob.escape(target_folder), "**", pattern + "_*.parquet"), recursive=True):
        _remove(leftover)
    new = {part: (written.get(part, 0), last) for part, last in parts.items() if last > written.get(part, 0)}
    if not new:
        print(f"brenlow: no new readings for {target_folder}")
        return 0
    _copy(host, ledger.parquet_payload(path, target_folder, new, since, pattern))
    written.update({part: upto for part, (_, upto) in new.items()})
    state["exports"] += 1
    state["written"] = sorted(([run, meter, last] for (run, meter), last in written.items()),
                              key=lambda entry: (entry[0], entry[1] or ""))
    _write_state(state_path, state)
    _print_written(target_folder, new, pattern)
    return 0


@contextlib.contextmanager
def _folder_lock(target_folder):
    """One export with --new at a time into a folder (a cron job's runs may overlap)."""
    lock_path = os.path.join(target_folder, LOCK_NAME)
    try:
        lock = open(lock_path, "a")
    except OSError as error:
        raise BrenlowError(f"cannot create {lock_path}: {error.strerror}") from None
    with lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise BrenlowError(f"another brenlow export --new is writing to {target_folder}: try again once it "
                               f"ended") from None
        yield


def _check_selection(path, run_id, meter):
    if run_id is None and meter is None:
        return
    _, rows = ledger.runs_table(path)  # (run id, meter, ...) of every run and meter
    if run_id is not None and run_id not in {row[0] for row in rows}:
        raise BrenlowError(f"no run {run_id} in {path} (brenlow show lists the runs)")
    if meter is not None and not any(row[1] == meter and run_id in (None, row[0]) for row in rows):
        where = f"run {run_id}" if run_id is not None else path
        raise BrenlowError(f"no meter {meter} in {where} (brenlow show lists the runs and their meters)")


def _part_folder(target_folder, run_id, meter):
    """The folder of a run's meter, as DuckDB's PARTITION_BY names it (a meter of format 1:
    NULL)."""
    return os.path.join(target_folder, f"meter={'NULL' if meter is None else meter}", f"run={run_id}")


def _parquet_files(folder):
    return glob.glob(os.path.join(glob.escape(folder), "**", "*.parquet"), recursive=True)


def _remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass
    except OSError as error:
        raise BrenlowError(f"cannot remove {path}: {error.strerror}") from None


def _print_written(target_folder, parts, pattern):
    for run_id, meter in sorted(parts, key=lambda part: (part[0], part[1] or "")):
        for path in sorted(glob.glob(os.path.join(glob.escape(_part_folder(target_folder, run_id, meter)),
                                                  pattern + "_*.parquet"))):
            print(path)


def _read_state(state_path, database_path):
    """What earlier exports with --new wrote to the folder (None before the first); refuses a
    folder written from another database, whose runs and meters it would mix in."""
    try:
        with open(state_path, encoding="utf-8") as file:
            state = json.load(file)
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        raise BrenlowError(f"cannot read {state_path}: {getattr(error, 'strerror', None) or error}") from None
    if not isinstance(state, dict) or state.get("format") != STATE_FORMAT or not isinstance(state.get("written"), list):
        raise BrenlowError(f"{state_path} is not the state of brenlow export --new (format {STATE_FORMAT})")
    if state.get("database") != os.path.abspath(database_path):
        raise BrenlowError(f"{os.path.dirname(state_path) or '.'} holds the export of {state.get('database')}, not "
                           f"of {os.path.abspath(database_path)}: give each lab's database a folder of its own")
    return state


def _write_state(state_path, state):
    partial = state_path + ".part"
    try:
        with open(partial, "w", encoding="utf-8") as file:
            json.dump(state, file, indent=1)
            file.write("\n")
            file.flush()
            os.fsync(file.fileno())
        os.replace(partial, state_path)
    except OSError as error:
        raise BrenlowError(f"cannot write {state_path}: {error.strerror} (the files of this export are removed "
                           f"by the next one)") from None


def _copy(host, payload):
    """Runs the COPY, waiting a little while a logger writes to the file."""
    def describe(failure):
        reason = f"the database is locked by {failure.holder}" if failure.kind == database.LOCKED else failure.text
        return f"cannot export: {reason}"
    database.retry_while_locked(lambda: host.run_op("duckdb_sql_cpp", payload), host.OpError, describe)
