"""A run's readings read back from the database views."""
from brenlow import database
from brenlow.errors import BrenlowError
from brenlow.series import RunSeries

READINGS_SQL = ("SELECT epoch(time), ph, temperature, window_mean, window_se, runs.missed "
                "FROM readings JOIN runs USING (run_id) WHERE run_id = ? ORDER BY reading")


def run_ids(duckdb_path):
    """Recorded run ids, oldest first."""
    _, rows = database.query(duckdb_path, "SELECT run_id FROM runs ORDER BY started")
    return [row[0] for row in rows]


def latest_run(duckdb_path):
    runs = run_ids(duckdb_path)
    if not runs:
        raise BrenlowError(f"no runs in {duckdb_path}")
    return runs[-1]


def load_series(duckdb_path, run_id):
    _, rows = database.query(duckdb_path, READINGS_SQL, [run_id])
    if not rows:
        raise BrenlowError(f"no run {run_id} in {duckdb_path} (brenlow show lists the runs)")
    series = RunSeries(run_id)
    for time, ph, temperature, mean, se, _ in rows:
        series.add(time, ph, temperature, mean, se)
    series.missed = rows[0][5]
    return series

