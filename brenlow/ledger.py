"""The stored format of brenlow.duckdb, and the only module that knows it.

A run's readings are written in batches by the op "duckdb_checkpoint_cpp" under the step
STEP: the pH values go to the run's data table (named by the op from the run id and the step),
and the batch's state row carries the rest of each reading as JSON lists (the payload below).
The views `readings` and `runs` put the two together; the table `brenlow_format` records the
format versions that wrote the file. Everything else in the application reads and writes
through the functions here and names no payload key, view or column of its own.
"""
from brenlow import database
from brenlow.errors import BrenlowError
from brenlow.records import ROUNDING, iso_utc, number_or_none
from brenlow.series import RunSeries

FORMAT_VERSION = 1        # the format this brenlow writes and the newest it reads
STEP = "ph"
FORMAT_TABLE = "brenlow_format"


def folded(run_id):
    """The form two run ids share a data table under: DuckDB ignores the case of table names,
    and the op turns '-' into '_'."""
    return run_id.lower().replace("-", "_")


# Writing ------------------------------------------------------------------------------------

def checkpoint_payload(run_id, duckdb_path, batch, missed):
    """The payload duckdb_checkpoint_cpp records a batch of readings from: the pH values go to
    the run's data table, and the state row's JSON carries each reading's number, time,
    temperature, window statistics and status in the same order (missing values as null), and
    the run's missed readings so far (skipped slots have no row of their own)."""
    return {
        "run_id": run_id,
        "step": STEP,
        "duckdb_path": duckdb_path,
        "sample_id": batch[0].number if batch else 0,
        "missed": missed,
        "values": [reading.ph for reading in batch],
        "reading": [reading.number for reading in batch],
        "time": [iso_utc(reading.time) for reading in batch],
        "temperature": [number_or_none(reading.temperature) for reading in batch],
        "mean": [number_or_none(reading.mean) for reading in batch],
        "se": [number_or_none(reading.se) for reading in batch],
        "samples": [reading.samples for reading in batch],
        "status": [reading.status for reading in batch],
    }


_BATCH_COLUMNS = """
        CAST(payload_json::JSON->>'$.sample_id' AS BIGINT) AS first_reading,
        CAST(payload_json::JSON->'$.reading' AS BIGINT[]) AS reading,
        CAST(payload_json::JSON->'$.time' AS VARCHAR[]) AS time,
        CAST(payload_json::JSON->'$.temperature' AS DOUBLE[]) AS temperature,
        CAST(payload_json::JSON->'$.mean' AS DOUBLE[]) AS window_mean,
        CAST(payload_json::JSON->'$.se' AS DOUBLE[]) AS window_se,
        CAST(payload_json::JSON->'$.samples' AS BIGINT[]) AS window_samples,
        CAST(payload_json::JSON->'$.status' AS VARCHAR[]) AS status"""

_RUNS_VIEW = f"""CREATE OR REPLACE VIEW runs AS
WITH missed AS (
    SELECT run_id, max(CAST(payload_json::JSON->>'$.missed' AS BIGINT)) AS missed
    FROM pipeline_state WHERE step = '{STEP}' GROUP BY run_id
)
SELECT run_id,
       min(time) AS started,
       max(time) AS ended,
       count(ph) AS readings,
       any_value(missed.missed) AS missed,
       avg(ph) AS mean_ph,
       CASE WHEN stddev_pop(ph) <= {ROUNDING} * greatest(1, abs(avg(ph))) THEN 0
            ELSE stddev_pop(ph) / sqrt(count(ph)) END AS se_ph,
       min(ph) AS min_ph,
       max(ph) AS max_ph,
       min(temperature) AS min_temperature,
       max(temperature) AS max_temperature
FROM readings JOIN missed USING (run_id) GROUP BY run_id;"""

_FORMAT_ROW = f"""CREATE TABLE IF NOT EXISTS {FORMAT_TABLE} (version INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO {FORMAT_TABLE} VALUES ({FORMAT_VERSION});"""


def _readings_view(data_tables):
    """The `readings` view over the given data tables (names made by duckdb_checkpoint_cpp:
    letters, digits and '_' only)."""
    samples = "\n    UNION ALL ".join(
        f"SELECT '{table}' AS data_table, idx, value, sample_id FROM {table}" for table in sorted(data_tables))
    return f"""CREATE OR REPLACE VIEW readings AS
WITH batches AS (
    SELECT run_id, data_table,{_BATCH_COLUMNS}
    FROM pipeline_state WHERE step = '{STEP}'
), samples AS (
    {samples}
)
SELECT b.run_id,
       b.reading[s.idx + 1] AS reading,
       CAST(b.time[s.idx + 1] AS TIMESTAMP) AS time,
       CASE WHEN isnan(s.value) THEN NULL ELSE s.value END AS ph,
       b.temperature[s.idx + 1] AS temperature,
       b.window_mean[s.idx + 1] AS window_mean,
       b.window_se[s.idx + 1] AS window_se,
       b.window_samples[s.idx + 1] AS window_samples,
       b.status[s.idx + 1] AS status
FROM samples s JOIN batches b ON b.data_table = s.data_table AND b.first_reading = s.sample_id;"""


def create_views(host, duckdb_path, data_tables):
    """(Re)creates the views so that they cover `data_tables`, and records the format."""
    payload = {"duckdb_path": duckdb_path, "data_table": sorted(data_tables)[0], "out_table": "readings",
               "sql": "\n".join([_readings_view(data_tables), _RUNS_VIEW, _FORMAT_ROW])}
    host.run_op("duckdb_sql_cpp", payload)


# Reading ------------------------------------------------------------------------------------

def check_format(path, lock_wait=database.LOCK_WAIT):
    """Refuses a file written by a newer format than this brenlow reads. A file without the
    format table was written before it existed, in format 1."""
    try:
        _, rows = database.query(path, f"SELECT max(version) FROM {FORMAT_TABLE}", lock_wait=lock_wait)
    except database.DatabaseError as error:
        if error.failure.kind == database.MISSING_TABLE:
            return
        raise
    version = rows[0][0]
    if version is not None and version > FORMAT_VERSION:
        raise BrenlowError(f"{path} was written by a newer brenlow (format {version}; this one reads up to "
                           f"format {FORMAT_VERSION}): upgrade brenlow to read it")


def recorded_runs(path, lock_wait=database.LOCK_WAIT):
    """{run id: data table} of the runs recorded in the file; empty for a new file."""
    try:
        _, rows = database.query(path, "SELECT DISTINCT run_id, data_table FROM pipeline_state WHERE step = ?",
                                 [STEP], lock_wait=lock_wait)
    except database.DatabaseError as error:
        if error.failure.kind in (database.MISSING_TABLE, database.NO_FILE):
            return {}
        raise
    return dict(rows)


def run_ids(path):
    """Recorded run ids, oldest first."""
    _, rows = database.query(path, "SELECT run_id FROM runs ORDER BY started")
    return [row[0] for row in rows]


def latest_run(path):
    runs = run_ids(path)
    if not runs:
        raise BrenlowError(f"no runs in {path}")
    return runs[-1]


def load_series(path, run_id):
    """The run's readings as a RunSeries, for the summary and the plot."""
    _, rows = database.query(path, "SELECT epoch(time), ph, temperature, window_mean, window_se, runs.missed "
                                   "FROM readings JOIN runs USING (run_id) WHERE run_id = ? ORDER BY reading",
                             [run_id])
    if not rows:
        raise BrenlowError(f"no run {run_id} in {path} (brenlow show lists the runs)")
    series = RunSeries(run_id)
    for time, ph, temperature, mean, se, _ in rows:
        series.add(time, ph, temperature, mean, se)
    series.missed = rows[0][5]
    return series


_UTC_TEXT = "strftime({0}, '%Y-%m-%dT%H:%M:%S.%gZ') AS {0}"
_RUNS_TABLE = (f"SELECT run_id, {_UTC_TEXT.format('started')}, {_UTC_TEXT.format('ended')}, readings, missed, "
               "mean_ph, se_ph, min_ph, max_ph, min_temperature, max_temperature FROM runs ORDER BY started")
_RUN_TABLE = (f"SELECT reading, {_UTC_TEXT.format('time')}, ph, temperature, window_mean, window_se, "
              "window_samples, status FROM readings WHERE run_id = ? ORDER BY reading")


def runs_table(path):
    """(columns, rows): one row per recorded run."""
    return database.query(path, _RUNS_TABLE)


def run_table(path, run_id):
    """(columns, rows): one row per reading of the run; no rows for an unknown run."""
    return database.query(path, _RUN_TABLE, [run_id])


def _quoted(text):
    return text.replace("'", "''")


def export_payload(path, run_id, target):
    """The duckdb_sql_cpp payload that writes one run's readings to a Parquet file (COPY takes
    no parameters, so the run id and the file name go in as quoted literals)."""
    sql = (f"COPY (SELECT * FROM readings WHERE run_id = '{_quoted(run_id)}' ORDER BY reading) "
           f"TO '{_quoted(target)}' (FORMAT parquet)")
    return {"duckdb_path": path, "data_table": "readings", "out_table": "readings", "sql": sql}
