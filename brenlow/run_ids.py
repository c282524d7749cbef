"""Choosing and claiming a run's id: new in the database and claimed in the output folder, so
two loggers started at once into the same folder never share one."""
import os
import time

from brenlow import ledger
from brenlow.errors import BrenlowError, UsageError

CLAIMS = ".run-ids"  # DIR/.run-ids/<folded id>: one empty file per run ever started in DIR


def _claim(folder, run_id):
    """Creates the run's claim file; False when another run holds it already."""
    claims = os.path.join(folder, CLAIMS)
    try:
        os.makedirs(claims, exist_ok=True)
        os.close(os.open(os.path.join(claims, ledger.folded(run_id)), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
    except FileExistsError:
        return False
    except OSError as error:
        raise BrenlowError(f"cannot claim the run id in {claims}: {error.strerror}") from None
    return True


def choose_run_id(requested, folder, duckdb_path, warn):
    """The run id: the one asked for, else the UTC start time (with -2, -3, ... when taken).
    Refuses an asked-for id already in the database or claimed in the folder (also one that
    differs only in letter case or '-' against '_', as those share a table), and one that
    cannot be checked because another process holds the database."""
    try:
        recorded = ledger.recorded_runs(duckdb_path)
    except BrenlowError as error:
        if requested is not None:
            raise UsageError(f"cannot check that run id {requested} is new ({error}): try again when the "
                             f"database is free") from None
        warn(f"warning: cannot check the run ids already in the database ({error})")
        recorded = {}
    taken = {ledger.folded(run_id) for run_id in recorded}
    if requested is not None:
        if ledger.folded(requested) in taken or not _claim(folder, requested):
            raise UsageError(f"run id {requested} is already in {duckdb_path} or {os.path.join(folder, CLAIMS)} "
                             f"(or one that differs only in letter case or '-' and '_'): choose another --run-id")
        return requested
    base = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
    candidate, suffix = base, 1
    while ledger.folded(candidate) in taken or not _claim(folder, candidate):
        suffix += 1
        candidate = f"{base}-{suffix}"
    return candidate
