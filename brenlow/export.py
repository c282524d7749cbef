"""`brenlow export --parquet DIR [RUN]`: one Parquet file per run, written by DuckDB's COPY
through the op "duckdb_sql_cpp"."""
import os

from brenlow import database
from brenlow.errors import BrenlowError
from brenlow.host import load_ops
from brenlow.locations import OutputFiles
from brenlow.runs_query import run_ids

COPY_SQL = ("COPY (SELECT * FROM readings WHERE run_id = '{run_id}' ORDER BY reading) "
            "TO '{target}' (FORMAT parquet)")


def _quoted(text):
    return text.replace("'", "''")


def run_export(folder, target_folder, run_id):
    host = load_ops(opcua=False)
    path = OutputFiles(folder).duckdb
    runs = run_ids(path)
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
        payload = {"duckdb_path": path, "data_table": "readings", "out_table": "readings",
                   "sql": COPY_SQL.format(run_id=_quoted(run), target=_quoted(target))}
        _copy(host, payload, run)
        print(target)
    return 0


def _copy(host, payload, run):
    """Runs the COPY, waiting a little while a logger writes to the file."""
    def describe(error, holder):
        reason = f"the database is locked by {holder}" if holder else database.error_text(error)
        return f"cannot export run {run}: {reason}"
    database.retry_while_locked(lambda: host.run_op("duckdb_sql_cpp", payload), host.OpError, describe)
