"""Reading the DuckDB file through the application's read-only query helper, and telling who
holds the file when DuckDB refuses it."""
import json
import os
import re
import time

from brenlow.errors import BrenlowError

LOCK_WAIT = 5.0  # a logger holds the file only while it writes a batch
_LOCK_TEXT = "Could not set lock on file"
_HOLDER = re.compile(r"\(PID (\d+)\)")


def lock_holder(message):
    """For DuckDB's lock error: 'process PID (command line)'; None for other errors."""
    if _LOCK_TEXT not in message:
        return None
    match = _HOLDER.search(message)
    if match is None:
        return "another process"
    pid = match.group(1)
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as file:
            command = file.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        command = ""
    return f"process {pid} ({command})" if command else f"process {pid}"


def error_text(error):
    """The first line of a DuckDB error, unwrapped from the JSON form some of its exceptions
    take ('IO Error: Could not read ...')."""
    text = str(error)
    try:
        details = json.loads(text)
        text = f"{details['exception_type']} Error: {details['exception_message']}"
    except (ValueError, KeyError, TypeError):
        pass
    return text.splitlines()[0] if text else type(error).__name__


def retry_while_locked(attempt, errors, describe, lock_wait=LOCK_WAIT):
    """attempt(), tried again every 0.1 s for up to lock_wait seconds while DuckDB reports the
    file locked by another process (a logger holds it only while it writes a batch). Any other
    error, or the lock still held at the end, raises a BrenlowError with the text
    describe(error, holder) (holder None when the file was not locked)."""
    deadline = time.monotonic() + lock_wait
    while True:
        try:
            return attempt()
        except errors as error:
            holder = lock_holder(str(error))
            if holder is None or time.monotonic() >= deadline:
                raise BrenlowError(describe(error, holder)) from None
            time.sleep(0.1)


def query(path, sql, params=(), lock_wait=LOCK_WAIT):
    """(columns, rows) of a read-only query; waits a little while a writer holds the file."""
    try:
        import _brenlow_query
    except ImportError as error:
        raise BrenlowError(f"cannot load the query helper: {error}") from None
    if not os.path.exists(path):
        raise BrenlowError(f"no database at {path} (run brenlow log first, or give --out)")

    def describe(error, holder):
        return f"{path} is locked by {holder}" if holder else f"{path}: {error_text(error)}"
    return retry_while_locked(lambda: _brenlow_query.query(path, sql, [str(param) for param in params]),
                              RuntimeError, describe, lock_wait)


def recorded_runs(path, lock_wait=LOCK_WAIT):
    """{run id: data table} of the runs recorded in the file; empty for a new file."""
    if not os.path.exists(path):
        return {}
    try:
        _, rows = query(path, "SELECT DISTINCT run_id, data_table FROM pipeline_state WHERE step = 'ph'",
                        lock_wait=lock_wait)
    except BrenlowError as error:
        if "Table with name pipeline_state does not exist" in str(error):
            return {}
        raise
    return dict(rows)
