"""Reading the DuckDB file through the application's read-only query helper, and the one place
where DuckDB's failures are recognised (from their texts: DuckDB's C++ API gives no codes)."""
import contextlib
import dataclasses
import itertools
import json
import os
import re
import time

from brenlow.core.errors import BrenlowError

LOCK_WAIT = 5.0  # a logger holds the file only while it writes a batch
LOCK_RETRY = 0.1  # seconds between two tries of a locked file

LOCKED = "locked"               # another process holds the file
MISSING_TABLE = "missing-table"  # a table or view the query names is not there
NO_FILE = "no-file"              # no database file at the path
DAMAGED = "damaged"              # the file does not read back as DuckDB wrote it
FILES_REFUSED = "files-refused"  # a query that reaches other files, run without allow_files
OTHER = "other"

_LOCK_TEXT = "Could not set lock on file"
_HOLDER = re.compile(r"\(PID (\d+)\)")
_MISSING_TABLE = re.compile(r"Table with name \S+ does not exist")
_FILES_REFUSED = "file system operations are disabled by configuration"
_DAMAGED = re.compile(r"Corrupt database file|Could not read enough bytes|is not a valid DuckDB database file")


@dataclasses.dataclass
class Failure:
    kind: str
    text: str           # the first line of DuckDB's message
    holder: str = None  # for LOCKED: 'process PID (command line)'


def _holder(message):
    match = _HOLDER.search(message)
    return "another process" if match is None else process_named(match.group(1))


def process_named(pid):
    """'process PID (its command line)', or 'process PID' when its command line cannot be read."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            command = file.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        command = ""
    return f"process {pid} ({command})" if command else f"process {pid}"


def _first_line(message):
    """The first line of a DuckDB error, unwrapped from the JSON form some of its exceptions
    take ('IO Error: Could not read ...')."""
    try:
        details = json.loads(message)
        message = f"{details['exception_type']} Error: {details['exception_message']}"
    except (ValueError, KeyError, TypeError):
        pass
    return message.splitlines()[0] if message else ""


def classify(error):
    """What a DuckDB failure (an exception from the query helper or a DuckDB op) means."""
    message = str(error)
    text = _first_line(message) or type(error).__name__
    if _LOCK_TEXT in message:
        return Failure(LOCKED, text, _holder(message))
    if _MISSING_TABLE.search(message):
        return Failure(MISSING_TABLE, text)
    if _DAMAGED.search(message):
        return Failure(DAMAGED, text)
    if _FILES_REFUSED in message:
        return Failure(FILES_REFUSED, text)
    return Failure(OTHER, text)


class DatabaseError(BrenlowError):
    """A query that failed; `failure` says how."""

    def __init__(self, message, failure):
        super().__init__(message)
        self.failure = failure


def retry_while_locked(attempt, errors, describe, lock_wait=LOCK_WAIT):
    """attempt(), tried again every 0.1 s for up to lock_wait seconds while the file is locked
    by another process (a logger holds it only while it writes a batch). Any other failure, or
    the lock still held at the end, raises a DatabaseError with the text describe(failure)."""
    deadline = time.monotonic() + lock_wait
    while True:
        try:
            return attempt()
        except errors as error:
            failure = classify(error)
            if failure.kind != LOCKED or time.monotonic() >= deadline:
                raise DatabaseError(describe(failure), failure) from None
            time.sleep(LOCK_RETRY)


def _helper(path):
    """The query helper module, once the database file is known to be there."""
    try:
        import _brenlow_query
    except ImportError as error:
        raise BrenlowError(f"cannot load the query helper: {error}") from None
    if not os.path.exists(path):
        raise DatabaseError(f"no database at {path} (run brenlow log first, or give --out)",
                            Failure(NO_FILE, "no such file"))
    return _brenlow_query


def _describer(path):
    def describe(failure):
        if failure.kind == LOCKED:
            return f"{path} is locked by {failure.holder}"
        if failure.kind == FILES_REFUSED:
            return f"{path}: {failure.text} (a query reaches other files only with --allow-files)"
        if failure.kind == DAMAGED:
            return f"{path} is damaged ({failure.text}): brenlow repair moves it aside and makes it anew from the CSV file"
        return f"{path}: {failure.text}"
    return describe


def query(path, sql, params=(), lock_wait=LOCK_WAIT, allow_files=False):
    """(columns, rows) of a read-only query; waits a little while a writer holds the file. The
    query reaches no other file unless `allow_files`."""
    helper = _helper(path)
    return retry_while_locked(
        lambda: helper.query(path, sql, [str(param) for param in params], allow_files),
        RuntimeError, _describer(path), lock_wait)


@contextlib.contextmanager
def query_rows(path, sql, params=(), lock_wait=LOCK_WAIT, allow_files=False, as_csv=False):
    """(columns, an iterator of the rows) of a read-only query as query() runs it, the rows
    fetched from DuckDB a chunk at a time as they are taken; with `as_csv`, an iterator of the
    chunks' rows as CSV lines (as the csv module writes the rows, lines ending in "\\n"). The
    file stays open (read-only) until the with-block ends."""
    helper = _helper(path)
    describe = _describer(path)
    found = retry_while_locked(
        lambda: helper.Rows(path, sql, [str(param) for param in params], allow_files),
        RuntimeError, describe, lock_wait)
    fetch = found.fetch_csv if as_csv else found.fetch

    def chunks():
        while True:
            try:
                chunk = fetch()
            except RuntimeError as error:
                failure = classify(error)
                raise DatabaseError(describe(failure), failure) from None
            if not chunk:
                return
            yield chunk
    try:
        yield found.columns, chunks() if as_csv else itertools.chain.from_iterable(chunks())
    finally:
        found.close()


def has_table(path, name):
    """Whether the DuckDB file at `path` holds the table `name`."""
    return query(path, "SELECT count(*) FROM duckdb_tables() WHERE table_name = ?", [name])[1][0][0] > 0


def remove_file(path):
    """Removes a DuckDB file and its write-ahead log, where they exist."""
    for name in (path, path + ".wal"):
        try:
            os.remove(name)
        except FileNotFoundError:
            pass


def text_literal(text):
    """`text` as an SQL text literal, for the statements that take no parameters (COPY, ATTACH,
    read_csv's file name)."""
    return "'" + text.replace("'", "''") + "'"


def run_sql(host, path, sql):
    """Runs `sql` on the DuckDB file at `path` through the op "duckdb_sql_cpp" (no table handed on)."""
    host.run_op("duckdb_sql_cpp", {"duckdb_path": path, "data_table": "", "out_table": "", "sql": sql})
