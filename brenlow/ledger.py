"""The stored format of brenlow.duckdb, and the only module that knows it.

A run's readings are written in batches by the op "duckdb_checkpoint_cpp" under the step
STEP: the pH values go to the run's data table (named by the op from the run id and the step),
and the batch's state row carries the rest of each reading as JSON lists (the payload below).
The views `readings` and `runs` put the two together; the table `brenlow_format` records the
format versions that wrote the file. Everything else in the application reads and writes
through the functions here and names no payload key, view or column of its own.
"""
import dataclasses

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

def checkpoint_payload(run_id, duckdb_path, batch, missed, sample_id=None):
    """The payload duckdb_checkpoint_cpp records a batch of readings from: the pH values go to
    the run's data table, and the state row's JSON carries each reading's number, time,
    temperature, window statistics and status in the same order (missing values as null), and
    the run's missed readings so far (skipped slots have no row of their own). The sample id
    ties the batch's data rows to its state row: the first reading's number, unless given."""
    if sample_id is None:
        sample_id = batch[0].number if batch else 0
    return {
        "run_id": run_id,
        "step": STEP,
        "duckdb_path": duckdb_path,
        "sample_id": sample_id,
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

_RUNS_SELECT = f"""WITH missed AS (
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
FROM readings JOIN missed USING (run_id) GROUP BY run_id"""

_FORMAT_ROW = f"""CREATE TABLE IF NOT EXISTS {FORMAT_TABLE} (version INTEGER PRIMARY KEY);
INSERT OR IGNORE INTO {FORMAT_TABLE} VALUES ({FORMAT_VERSION});"""

_NO_SAMPLES = "SELECT NULL::VARCHAR AS data_table, NULL::BIGINT AS idx, NULL::DOUBLE AS value, " \
              "NULL::BIGINT AS sample_id WHERE false"


def _readings_select(data_tables):
    """One row per reading over the given data tables (names made by duckdb_checkpoint_cpp:
    letters, digits and '_' only)."""
    samples = "\n    UNION ALL ".join(
        f"SELECT '{table}' AS data_table, idx, value, sample_id FROM {table}" for table in sorted(data_tables))
    return f"""WITH batches AS (
    SELECT run_id, data_table,{_BATCH_COLUMNS}
    FROM pipeline_state WHERE step = '{STEP}'
), samples AS (
    {samples or _NO_SAMPLES}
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
FROM samples s JOIN batches b ON b.data_table = s.data_table AND b.first_reading = s.sample_id"""


def create_views(host, duckdb_path, data_tables):
    """(Re)creates the views `readings` and `runs` so that they cover `data_tables`, and records
    the format."""
    payload = {"duckdb_path": duckdb_path, "data_table": sorted(data_tables)[0], "out_table": "readings",
               "sql": "\n".join([f"CREATE OR REPLACE VIEW readings AS {_readings_select(data_tables)};",
                                 f"CREATE OR REPLACE VIEW runs AS {_RUNS_SELECT};", _FORMAT_ROW])}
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


def _read(path, sql, params=(), tables=None):
    """(columns, rows) of `sql` over `readings` and `runs` made afresh from the data tables
    (all recorded ones by default): the views in the file may be older than its last batch."""
    if tables is None:
        tables = set(recorded_runs(path).values())
    return database.query(path, f"WITH readings AS ({_readings_select(tables)}), runs AS ({_RUNS_SELECT}) {sql}",
                          params)


def run_ids(path):
    """Recorded run ids, oldest first."""
    _, rows = _read(path, "SELECT run_id FROM runs ORDER BY started")
    return [row[0] for row in rows]


def latest_run(path):
    runs = run_ids(path)
    if not runs:
        raise BrenlowError(f"no runs in {path}")
    return runs[-1]


def load_series(path, run_id):
    """The run's readings as a RunSeries, for the summary and the plot."""
    _, rows = _read(path, "SELECT epoch(time), ph, temperature, window_mean, window_se, runs.missed "
                          "FROM readings JOIN runs USING (run_id) WHERE run_id = ? ORDER BY reading", [run_id])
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


def runs_table(path, tables=None):
    """(columns, rows): one row per recorded run (of the given data tables only, if given)."""
    return _read(path, _RUNS_TABLE, tables=tables)


def run_table(path, run_id):
    """(columns, rows): one row per reading of the run; no rows for an unknown run."""
    return _read(path, _RUN_TABLE, [run_id])


def recorded_readings(path, run_ids_wanted=None):
    """{run id: set of reading numbers} in the file (of the given runs only, if given)."""
    _, rows = _read(path, "SELECT run_id, reading FROM readings")
    found = {}
    for run_id, number in rows:
        if run_ids_wanted is None or run_id in run_ids_wanted:
            found.setdefault(run_id, set()).add(number)
    return found


def run_facts(path):
    """{run id: (missed readings recorded, lowest sample id in its data table)}."""
    runs = recorded_runs(path)
    if not runs:
        return {}
    lowest = " UNION ALL ".join(f"SELECT '{table}' AS data_table, min(sample_id) AS lowest FROM {table}"
                               for table in sorted(set(runs.values())))
    _, rows = database.query(path, f"""WITH lowest AS ({lowest})
SELECT run_id, max(CAST(payload_json::JSON->>'$.missed' AS BIGINT)), any_value(lowest.lowest)
FROM pipeline_state JOIN lowest USING (data_table) WHERE step = ? GROUP BY run_id""", [STEP])
    return {run_id: (missed or 0, lowest or 0) for run_id, missed, lowest in rows}


@dataclasses.dataclass
class Damage:
    """What of a database file does not read back: the whole file (its catalog or the state
    table, so no run can be read) or some runs' data tables."""
    file: str | None = None
    runs: dict = dataclasses.field(default_factory=dict)  # run id -> what DuckDB said


def _reads_back(path, sql):
    """None when the query reads, else DuckDB's words on the damage; any other failure (a lock,
    a file that cannot be opened) is raised."""
    try:
        database.query(path, sql)
    except database.DatabaseError as error:
        if error.failure.kind != database.DAMAGED:
            raise
        return error.failure.text
    return None


def _full_read(table, columns):
    return f"SELECT '{table}', count(*), sum(hash({', '.join(columns)})) FROM {table}"


def damage(path):
    """Reads back the catalog, the state table and every run's data table (every stored value,
    so that a damaged block shows); None when all of it reads."""
    catalog = _reads_back(path, "SELECT count(*), sum(hash(sql)) FROM duckdb_views() UNION ALL "
                                "SELECT count(*), sum(hash(sql)) FROM duckdb_tables()")
    if catalog is not None:
        return Damage(file=catalog)
    try:
        runs = recorded_runs(path)
    except database.DatabaseError as error:
        if error.failure.kind != database.DAMAGED:
            raise
        return Damage(file=error.failure.text)
    state = _full_read("pipeline_state", ("run_id", "step", "duckdb_path", "data_table", "payload_json"))
    tables = {table: _full_read(table, ("idx", "value", "sample_id")) for table in set(runs.values())}
    if _reads_back(path, " UNION ALL ".join([state, *tables.values()])) is None:
        return None
    problem = _reads_back(path, state)
    if problem is not None:
        return Damage(file=problem)
    found = Damage()
    for table, sql in tables.items():
        problem = _reads_back(path, sql)
        if problem is not None:
            found.runs.update({run_id: problem for run_id, run_table in runs.items() if run_table == table})
    return found if found.runs else None


def readable_tables(path, found):
    """The data tables of the runs that read, given the damage found."""
    return {table for run_id, table in recorded_runs(path).items() if run_id not in found.runs}


def _quoted(text):
    return text.replace("'", "''")


def export_payload(path, run_id, target):
    """The duckdb_sql_cpp payload that writes one run's readings to a Parquet file (COPY takes
    no parameters, so the run id and the file name go in as quoted literals)."""
    sql = (f"COPY (SELECT * FROM readings WHERE run_id = '{_quoted(run_id)}' ORDER BY reading) "
           f"TO '{_quoted(target)}' (FORMAT parquet)")
    return {"duckdb_path": path, "data_table": "readings", "out_table": "readings", "sql": sql}
