"""`brenlow export --parquet DIR [RUN]`: one Parquet file per run, written by DuckDB's COPY
through the op "duckdb_sql_cpp"."""
import os

from brenlow import database, ledger
from brenlow.errors import BrenlowError
from brenlow.host import load_ops
from brenlow.locations import OutputFiles

def run_export(folder, target_folder, run_id):
    host = load_ops(opcua=False)
    path = OutputFiles(folder).duckdb
    ledger.check_format(path)
    runs = ledger.run_ids(path)
    if run_id is not None:
        if run_id not in runs:
            raise BrenlowError(f"no run {run_id} in {path} (brenlow show lists the runs)")
        runs = [run_id]
    try:
        os.makedirs(target_folder, exist_ok=True)
    except OSError as error:
        raise BrenlowError(f"cannot create {target_folder}: {error.strerror}") from None
    for run in runs:
        target = os.path.join(target_folder, run + ".parquet")
        _copy(host, ledger.export_payload(path, run, target), run)
        print(target)
    return 0


def _copy(host, payload, run):
    """Runs the COPY, waiting a little while a logger writes to the file."""
    def describe(failure):
        reason = f"the database is locked by {failure.holder}" if failure.kind == database.LOCKED else failure.text
        return f"cannot export run {run}: {reason}"
    database.retry_while_locked(lambda: host.run_op("duckdb_sql_cpp", payload), host.OpError, describe)
