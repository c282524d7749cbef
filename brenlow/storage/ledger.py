"""The stored format of brenlow.duckdb, and the only module that knows it.

A meter's readings in a run are written in batches by the op "duckdb_checkpoint_cpp" under the
meter's own step (reading_step): the pH values go to the run's and meter's data table (named by
the op from the run id and the step), and the batch's state row carries the meter and the rest
of each reading as JSON lists (the payload below). A lab writes all its meters' readings in one
batch under LAB_STEP (format 3), with the meter of each reading in a list: one data table per
run, as every table adds to the cost of each later write to the file. Files of format 1 hold
batches of one unnamed meter under the step STEP. A run's meter settings are a state row of the step
METER_STEP each, without values. The views `readings`, `runs` and `meters` put them together;
the table `brenlow_format` records the format versions that wrote the file. Everything else in the application reads and writes
through the functions here and names no payload key, view or column of its own.
"""
import dataclasses

from brenlow.alarms.events import EVENT_COLUMNS
from brenlow.core.errors import BrenlowError
from brenlow.core.reading import FIELDS, Reading, batch_columns, stored_lists, view_columns
from brenlow.core.records import ROUNDING, folded, iso_utc, number_or_none
from brenlow.core.series import RunSeries
from brenlow.storage import database

FORMAT_VERSION = 3        # the format this brenlow writes and the newest it reads
STEP = "ph"               # format 1: the batches of a run's one meter, which has no name
LAB_STEP = "ph.lab"       # format 3: a lab's batches of all its meters (a meter's step ends in its length)
METER_STEP = "meter"
EVENT_STEP = "event"
FORMAT_TABLE = "brenlow_format"
MAX_BATCH = 1000          # readings per checkpoint call when a long queue is written out
_READING_STEPS = f"(step = '{STEP}' OR starts_with(step, '{STEP}.'))"
# A meter's settings as its state row keeps them: (payload key, SQL type in the view).
METER_SETTINGS = (("endpoint", "VARCHAR"), ("ph_node", "VARCHAR"), ("temperature_node", "VARCHAR"),
                  ("period", "DOUBLE"), ("window", "BIGINT"), ("method", "VARCHAR"), ("ph_limits", "DOUBLE[]"),
                  ("ph_alarm_limits", "DOUBLE[]"), ("temperature_limits", "DOUBLE[]"),
                  ("temperature_alarm_limits", "DOUBLE[]"), ("deadband", "DOUBLE"), ("offline_after", "DOUBLE"),
                  ("alarm_on", "VARCHAR"), ("on_alarm", "VARCHAR[]"))


# Writing ------------------------------------------------------------------------------------

def reading_step(meter):
    """The step of a meter's readings (None: format 1's unnamed meter). The op names the data
    table 'data_<run id>_<step>' with every character but letters, digits and '_' as '_'; the
    name's length at the end keeps two runs and meters from sharing a table (run 'a' of meter
    'b_ph_c' and run 'a_ph_b' of meter 'c' would otherwise)."""
    return STEP if meter is None else f"{STEP}.{meter}.{len(meter)}"


def checkpoint_payload(run_id, duckdb_path, batch, missed, sample_id=None, meter=None):
    """The payload duckdb_checkpoint_cpp records a batch of readings from: the pH values go to
    the run's data table, and the state row's JSON carries the reading's other fields as lists
    in the same order (reading.stored_lists; missing values as null), and the run's missed
    readings so far (skipped slots have no row of their own). The sample id ties the batch's
    data rows to its state row: the first reading's number, unless given."""
    if sample_id is None:
        sample_id = batch[0].number if batch else 0
    payload = {"run_id": run_id, "step": reading_step(meter), "duckdb_path": duckdb_path, "sample_id": sample_id,
               "missed": missed, "values": [reading.ph for reading in batch], **stored_lists(batch)}
    if meter is not None:
        payload["meter"] = meter
    return payload


def lab_checkpoint_payload(run_id, duckdb_path, batch, missed, sample_id):
    """The payload of a batch of a run's readings in the lab layout: `batch` holds (meter,
    reading) pairs, `missed` each meter's missed readings so far. The sample id must be new in
    the run's data table."""
    payload = checkpoint_payload(run_id, duckdb_path, [reading for _, reading in batch], 0, sample_id)
    payload["step"] = LAB_STEP
    payload["missed"] = [missed[meter] for meter in sorted(missed)]
    payload["missed_meter"] = sorted(missed)
    payload["meter"] = [meter for meter, _ in batch]
    return payload


def meter_payload(run_id, duckdb_path, meter, settings, endpoint):
    """The payload recording a run's meter settings (those of METER_SETTINGS, from the
    attributes of `settings`, the endpoint as read): a state row without values."""
    payload = {"run_id": run_id, "step": METER_STEP, "duckdb_path": duckdb_path, "sample_id": 0, "meter": meter}
    for key, _ in METER_SETTINGS:
        value = getattr(settings, key)
        payload[key] = list(value) if isinstance(value, tuple) else value
    payload["endpoint"] = endpoint
    return payload


def event_payload(duckdb_path, event, revision, state, at=None, note=""):
    """The payload recording one transition (`state`: opened, changed or closed) of an alarm
    event (brenlow.alarms.events.Event) that happened at `at` (None: not known), with its note: a
    state row without values."""
    return {"run_id": event.run_id, "step": EVENT_STEP, "duckdb_path": duckdb_path, "sample_id": revision,
            "meter": event.meter, "kind": event.kind, "level": event.level, "opened": iso_utc(event.opened),
            "closed": None if event.closed is None else iso_utc(event.closed),
            "extreme": number_or_none(event.extreme), "limit": number_or_none(event.limit),
            "state": state, "revision": revision, "at": None if at is None else iso_utc(at), "note": note}


_BATCH_COLUMNS = f"""
        CAST(payload_json::JSON->>'$.sample_id' AS BIGINT) AS first_reading,
        {batch_columns()},
        CASE WHEN step = '{LAB_STEP}' THEN NULL ELSE payload_json::JSON->>'$.meter' END AS meter,
        CASE WHEN step = '{LAB_STEP}' THEN CAST(payload_json::JSON->'$.meter' AS VARCHAR[]) END AS meters"""

# Each batch's missed readings so far, per meter: (run_id, data_table, meter, missed).
_MISSED_SELECT = f"""SELECT run_id, data_table, payload_json::JSON->>'$.meter' AS meter,
           CAST(payload_json::JSON->>'$.missed' AS BIGINT) AS missed
    FROM pipeline_state WHERE {_READING_STEPS} AND step <> '{LAB_STEP}'
    UNION ALL
    SELECT run_id, data_table, unnest(CAST(payload_json::JSON->'$.missed_meter' AS VARCHAR[])) AS meter,
           unnest(CAST(payload_json::JSON->'$.missed' AS BIGINT[])) AS missed
    FROM pipeline_state WHERE step = '{LAB_STEP}'"""

_RUNS_SELECT = f"""WITH missed AS (
    SELECT run_id, meter, max(missed) AS missed FROM ({_MISSED_SELECT}) GROUP BY ALL
)
SELECT readings.run_id AS run_id,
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
       max(temperature) AS max_temperature,
       readings.meter AS meter
FROM readings JOIN missed ON missed.run_id = readings.run_id AND missed.meter IS NOT DISTINCT FROM readings.meter
GROUP BY readings.run_id, readings.meter"""

_METERS_SELECT = "SELECT run_id, payload_json::JSON->>'$.meter' AS meter, " + ", ".join(
    f"CAST(payload_json::JSON->'$.{key}' AS {kind}) AS {key}" if kind.endswith("[]")
    else f"CAST(payload_json::JSON->>'$.{key}' AS {kind}) AS {key}" for key, kind in METER_SETTINGS) + \
    f" FROM pipeline_state WHERE step = '{METER_STEP}'"

# Each event's latest state row (latest = 1), its times as the payload's ISO texts.
_EVENT_ROWS = f"""SELECT run_id,
           payload_json::JSON->>'$.meter' AS meter,
           payload_json::JSON->>'$.kind' AS kind,
           payload_json::JSON->>'$.level' AS level,
           payload_json::JSON->>'$.opened' AS opened,
           payload_json::JSON->>'$.closed' AS closed,
           CAST(payload_json::JSON->>'$.extreme' AS DOUBLE) AS extreme,
           CAST(payload_json::JSON->>'$.limit' AS DOUBLE) AS "limit",
           CAST(payload_json::JSON->>'$.revision' AS BIGINT) AS revision,
           row_number() OVER (PARTITION BY run_id, payload_json::JSON->>'$.meter', payload_json::JSON->>'$.kind',
                                           payload_json::JSON->>'$.opened'
                              ORDER BY CAST(payload_json::JSON->>'$.revision' AS BIGINT) DESC) AS latest
    FROM pipeline_state WHERE step = '{EVENT_STEP}'"""

_EVENTS_SELECT = f"""SELECT run_id, meter, kind, level, CAST(opened AS TIMESTAMP) AS opened,
       CAST(closed AS TIMESTAMP) AS closed, extreme, "limit"
FROM ({_EVENT_ROWS}) WHERE latest = 1"""

# Every transition of every event, in order (the time it happened is missing in rows written
# before it was recorded).
_EVENT_CHANGES_SELECT = f"""SELECT run_id,
       payload_json::JSON->>'$.meter' AS meter,
       payload_json::JSON->>'$.kind' AS kind,
       CAST(payload_json::JSON->>'$.opened' AS TIMESTAMP) AS opened,
       CAST(payload_json::JSON->>'$.revision' AS BIGINT) AS revision,
       payload_json::JSON->>'$.state' AS state,
       payload_json::JSON->>'$.level' AS level,
       CAST(payload_json::JSON->>'$.at' AS TIMESTAMP) AS at,
       payload_json::JSON->>'$.note' AS note
FROM pipeline_state WHERE step = '{EVENT_STEP}'"""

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
    FROM pipeline_state WHERE {_READING_STEPS}
), samples AS (
    {samples or _NO_SAMPLES}
)
SELECT b.run_id,
       {view_columns("b", "s.idx + 1", "CASE WHEN isnan(s.value) THEN NULL ELSE s.value END")},
       coalesce(b.meters[s.idx + 1], b.meter) AS meter
FROM samples s JOIN batches b ON b.data_table = s.data_table AND b.first_reading = s.sample_id"""


def create_views(host, duckdb_path, data_tables):
    """(Re)creates the views `readings`, `runs`, `meters` and `events` so that they cover
    `data_tables`, and records the format."""
    payload = {"duckdb_path": duckdb_path, "data_table": sorted(data_tables)[0], "out_table": "readings",
               "sql": "\n".join([f"CREATE OR REPLACE VIEW readings AS {_readings_select(data_tables)};",
                                 f"CREATE OR REPLACE VIEW runs AS {_RUNS_SELECT};",
                                 f"CREATE OR REPLACE VIEW meters AS {_METERS_SELECT};",
                                 f"CREATE OR REPLACE VIEW events AS {_EVENTS_SELECT};",
                                 f"CREATE OR REPLACE VIEW event_changes AS {_EVENT_CHANGES_SELECT};", _FORMAT_ROW])}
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
    """{run id: set of its data tables, one per meter} of the runs recorded in the file; empty
    for a new file."""
    try:
        _, rows = database.query(path, f"SELECT DISTINCT run_id, data_table FROM pipeline_state WHERE {_READING_STEPS}",
                                 lock_wait=lock_wait)
    except database.DatabaseError as error:
        if error.failure.kind in (database.MISSING_TABLE, database.NO_FILE):
            return {}
        raise
    runs = {}
    for run_id, table in rows:
        runs.setdefault(run_id, set()).add(table)
    return runs


def all_tables(runs):
    """The data tables of recorded_runs' answer."""
    return set().union(*runs.values())


def _fresh_views(tables):
    """The views `readings`, `runs` and `meters` as a WITH clause made afresh from the data
    tables: the views in the file may be older than its last batch."""
    return f"WITH readings AS ({_readings_select(tables)}), runs AS ({_RUNS_SELECT}), meters AS ({_METERS_SELECT})"


def _read(path, sql, params=(), tables=None, lock_wait=database.LOCK_WAIT):
    """(columns, rows) of `sql` over `readings`, `runs` and `meters` made afresh from the data
    tables (all recorded ones by default)."""
    if tables is None:
        tables = all_tables(recorded_runs(path, lock_wait))
    return database.query(path, f"{_fresh_views(tables)} {sql}", params, lock_wait=lock_wait)


def run_ids(path, lock_wait=database.LOCK_WAIT):
    """Recorded run ids, oldest first."""
    _, rows = _read(path, "SELECT run_id FROM runs ORDER BY started", lock_wait=lock_wait)
    return [row[0] for row in rows]


def latest_run(path):
    runs = run_ids(path)
    if not runs:
        raise BrenlowError(f"no runs in {path}")
    return runs[-1]


class UnknownRun(BrenlowError):
    """No such run (or no such meter of the run) in the file."""


def run_meters(path, run_id):
    """The meters of a recorded run, by name (None for a run of format 1, whose one meter has
    no name); empty for an unknown run."""
    _, rows = _read(path, "SELECT DISTINCT meter FROM readings WHERE run_id = ? ORDER BY meter NULLS FIRST", [run_id])
    return [row[0] for row in rows]


def require_meter(run_id, meters, meter):
    """Refuses a `meter` that is not among the run's `meters` (run_meters); None asks for none."""
    if meter is None or meter in meters:
        return
    named = [name for name in meters if name is not None]
    having = f"its meters: {', '.join(named)}" if named else "it was logged before meters had names: leave out --meter"
    raise UnknownRun(f"run {run_id} has no meter {meter} ({having})")


# A reading's fields as the `readings` view gives them, the time in seconds since the epoch.
_READING_VALUES = ", ".join(f"epoch(readings.{field.column})" if field.kind == "time" else f"readings.{field.column}"
                            for field in FIELDS)


def _reading_of(values):
    """The Reading of a row of _READING_VALUES (NULL as a value not read)."""
    return Reading.from_message({field.name: value for field, value in zip(FIELDS, values)})


def load_run(path, run_id, meter=None, lock_wait=database.LOCK_WAIT):
    """{meter: RunSeries} of the run's meters (only the named one, if given), in order of their
    names (the key None for a run of format 1), for the summary and the plot."""
    _, rows = _read(path, f"SELECT readings.meter, runs.missed, {_READING_VALUES} "
                          "FROM readings JOIN runs ON runs.run_id = readings.run_id "
                          "AND runs.meter IS NOT DISTINCT FROM readings.meter "
                          "WHERE readings.run_id = ? AND (? = '' OR readings.meter = ?) "
                          "ORDER BY readings.meter NULLS FIRST, reading",
                    [run_id, meter or "", meter or ""], lock_wait=lock_wait)
    found = {}
    for name, missed, *values in rows:
        series = found.get(name)
        if series is None:
            series = found[name] = RunSeries(run_id)
            series.missed = missed
        series.add(_reading_of(values))
    return found


_LIMIT_SETTINGS = ("ph_limits", "ph_alarm_limits", "temperature_limits", "temperature_alarm_limits")


def meter_limits(path, run_id):
    """{meter: {setting: (low, high)}} of the limits the run's meters were logged with (those of
    _LIMIT_SETTINGS that were set); empty for a run of format 1."""
    _, rows = _read(path, f"SELECT meter, {', '.join(_LIMIT_SETTINGS)} FROM meters WHERE run_id = ?", [run_id])
    found = {}
    for meter, *limits in rows:
        found[meter] = {key: tuple(float(value) for value in _list(text))
                        for key, text in zip(_LIMIT_SETTINGS, limits) if text is not None}
    return found


def _list(value):
    """A list as the query helper gives it back: DuckDB's text of it, '[6.5, 7.5]'."""
    if isinstance(value, (list, tuple)):
        return value
    return [part for part in str(value).strip("[]").split(",") if part.strip()]


def load_series(path, run_id, meter=None, lock_wait=database.LOCK_WAIT):
    """The readings of the run's meter (its only one, unless named) as a RunSeries."""
    found = load_run(path, run_id, meter, lock_wait)
    if not found:
        raise UnknownRun(f"no run {run_id} in {path} (brenlow show lists the runs)")
    if len(found) > 1:
        raise BrenlowError(f"run {run_id} has the meters {', '.join(sorted(found))}: name one")
    return next(iter(found.values()))


def events_table(path):
    """(columns, rows): the state of every alarm event in the file, in order of opening; none
    in a file written before events were recorded (or without a run)."""
    try:
        return database.query(path, f"WITH events AS ({_EVENTS_SELECT}) SELECT run_id, meter, kind, level, "
                                    f"{_UTC_TEXT.format('opened')}, {_UTC_TEXT.format('closed')}, extreme, "
                                    f"\"limit\" FROM events ORDER BY opened, meter, kind")
    except database.DatabaseError as error:
        if error.failure.kind in (database.MISSING_TABLE, database.NO_FILE):
            return list(EVENT_COLUMNS), []
        raise


def event_states(path):
    """{(run id, meter, kind, opened as its ISO text): (revision, (level, closed ISO text or None,
    extreme, limit))} of the events recorded in the file; empty for a file without any."""
    try:
        _, rows = database.query(path, f'SELECT run_id, meter, kind, opened, revision, level, closed, extreme, "limit" '
                                       f"FROM ({_EVENT_ROWS}) WHERE latest = 1")
    except database.DatabaseError as error:
        if error.failure.kind in (database.MISSING_TABLE, database.NO_FILE):
            return {}
        raise
    return {tuple(row[:4]): (row[4], tuple(row[5:])) for row in rows}


_UTC_TEXT = "strftime({0}, '%Y-%m-%dT%H:%M:%S.%gZ') AS {0}"
_RUNS_TABLE = (f"SELECT run_id, meter, {_UTC_TEXT.format('started')}, {_UTC_TEXT.format('ended')}, readings, "
               "missed, mean_ph, se_ph, min_ph, max_ph, min_temperature, max_temperature FROM runs "
               "WHERE ? = '' OR meter = ? "
               "ORDER BY min(runs.started) OVER (PARTITION BY run_id), run_id, meter NULLS FIRST")
_RUN_TABLE = ("SELECT " + ", ".join(_UTC_TEXT.format(field.column) if field.kind == "time" else field.column
                                     for field in FIELDS) +
              ", meter FROM readings WHERE run_id = ? AND (? = '' OR meter = ?) ORDER BY reading, meter")
_RUN_METERS_TABLE = ("SELECT runs.meter, readings, missed, mean_ph, se_ph, min_ph, max_ph, min_temperature, "
                     "max_temperature, endpoint, ph_node, ph_limits, ph_alarm_limits, temperature_limits, "
                     "temperature_alarm_limits FROM runs LEFT JOIN meters ON meters.run_id = runs.run_id "
                     "AND meters.meter = runs.meter WHERE runs.run_id = ? ORDER BY runs.meter NULLS FIRST")


def runs_table(path, tables=None, meter=None, lock_wait=database.LOCK_WAIT):
    """(columns, rows): one row per recorded run and meter (of the given data tables only, if
    given; of the named meter only, if given)."""
    return _read(path, _RUNS_TABLE, [meter or "", meter or ""], tables=tables, lock_wait=lock_wait)


def run_table(path, run_id, meter=None):
    """(columns, rows): one row per reading of the run (of its named meter only, if given); no
    rows for an unknown run."""
    return _read(path, _RUN_TABLE, [run_id, meter or "", meter or ""])


def run_meters_table(path, run_id):
    """(columns, rows): one row per meter of the run, with its counts, pH and temperature
    figures and settings."""
    return _read(path, _RUN_METERS_TABLE, [run_id])


def run_points(path, run_id, lock_wait=database.LOCK_WAIT):
    """The run's readings for a chart: rows of the meter and then a value per field of a reading
    (reading.FIELDS; the time in UTC seconds since the epoch, NULL for a value not read), by meter
    and reading; none for an unknown run."""
    _, rows = _read(path, f"SELECT readings.meter, {_READING_VALUES} FROM readings WHERE run_id = ? "
                          "ORDER BY meter, reading", [run_id], lock_wait=lock_wait)
    return rows


def write_parquet(path, run_id, target, lock_wait=database.LOCK_WAIT):
    """Writes the recorded run `run_id` to the Parquet file `target` with the database opened
    read-only (no lock a logger waits for), without the op; False for an unknown run. COPY takes
    no parameters: the run id goes in as the file records it, found by comparing in Python, and
    the target is the caller's own file name."""
    recorded = [run for run in run_ids(path, lock_wait) if run == run_id]
    if not recorded:
        return False
    tables = all_tables(recorded_runs(path, lock_wait))
    sql = (f"COPY (WITH readings AS ({_readings_select(tables)}) SELECT * FROM readings "
           f"WHERE run_id = '{_quoted(recorded[0])}' ORDER BY reading, meter) TO '{_quoted(target)}' (FORMAT parquet)")
    database.query(path, sql, lock_wait=lock_wait, allow_files=True)
    return True


def recorded_readings(path):
    """{(run id, meter): set of reading numbers} in the file (the meter None in format 1)."""
    _, rows = _read(path, "SELECT run_id, meter, reading FROM readings")
    found = {}
    for run_id, meter, number in rows:
        found.setdefault((run_id, meter), set()).add(number)
    return found


def run_facts(path):
    """{(run id, meter): (missed readings recorded, lowest sample id in its data table)}."""
    tables = all_tables(recorded_runs(path))
    if not tables:
        return {}
    lowest = " UNION ALL ".join(f"SELECT '{table}' AS data_table, min(sample_id) AS lowest FROM {table}"
                               for table in sorted(tables))
    _, rows = database.query(path, f"""WITH lowest AS ({lowest}), missed AS ({_MISSED_SELECT})
SELECT run_id, meter, max(missed), any_value(lowest.lowest)
FROM missed JOIN lowest USING (data_table) GROUP BY ALL""")
    return {(run_id, meter): (missed or 0, lowest or 0) for run_id, meter, missed, lowest in rows}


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
    tables = {table: _full_read(table, ("idx", "value", "sample_id")) for table in all_tables(runs)}
    if _reads_back(path, " UNION ALL ".join([state, *tables.values()])) is None:
        return None
    problem = _reads_back(path, state)
    if problem is not None:
        return Damage(file=problem)
    found = Damage()
    for table, sql in tables.items():
        problem = _reads_back(path, sql)
        if problem is not None:
            found.runs.update({run_id: problem for run_id, run_tables in runs.items() if table in run_tables})
    return found if found.runs else None


def readable_tables(path, found):
    """The data tables of the runs that read, given the damage found."""
    return all_tables({run_id: tables for run_id, tables in recorded_runs(path).items() if run_id not in found.runs})


def _quoted(text):
    return text.replace("'", "''")


def _literal(value):
    """A text or number as an SQL literal (NULL for None), for the statements that take no
    parameters (COPY)."""
    if value is None:
        return "NULL"
    if isinstance(value, (int, float)):
        return repr(value)
    return f"'{_quoted(value)}'"


def export_parts(path, run_id=None, meter=None, since=None):
    """{(run id, meter): highest reading number} of the readings an export may write: of the
    run and meter if named, at or after `since` (a naive UTC datetime) if given."""
    _, rows = _read(path, "SELECT run_id, meter, max(reading) FROM readings WHERE (? = '' OR run_id = ?) "
                          "AND (? = '' OR meter = ?) AND (? = '' OR time >= CAST(? AS TIMESTAMP)) GROUP BY ALL",
                    [run_id or "", run_id or "", meter or "", meter or "", since or "", since or ""])
    return {(run, name): last for run, name, last in rows}


def parquet_payload(path, target_folder, parts, since, file_pattern):
    """The duckdb_sql_cpp payload that writes readings as Parquet files partitioned hive-style,
    `target_folder`/meter=NAME/run=ID/`file_pattern`.parquet (the meter of a run of format 1:
    meter=NULL, which readers take as NULL): of each (run id, meter) of `parts`, those
    numbered after its `after` and up to its `upto` ({(run id, meter): (after, upto)}), at or
    after `since` (a naive UTC datetime) if given. A file keeps every column of `readings`
    but the partition columns (run_id stays, for readers of a single file)."""
    tables = all_tables(recorded_runs(path))
    bounds = ", ".join(f"({_literal(run)}, {_literal(meter)}, {after}, {upto})"
                       for (run, meter), (after, upto) in sorted(parts.items(), key=lambda item: (item[0][0],
                                                                                                 item[0][1] or "")))
    since_rule = f" AND readings.time >= CAST({_literal(since.isoformat(sep=' '))} AS TIMESTAMP)" if since else ""
    sql = (f"COPY ({_fresh_views(tables)}, bounds(run_id, meter, after, upto) AS (VALUES {bounds}) "
           f"SELECT readings.*, readings.run_id AS run FROM readings JOIN bounds ON bounds.run_id = readings.run_id "
           f"AND bounds.meter IS NOT DISTINCT FROM readings.meter "
           f"WHERE readings.reading > bounds.after AND readings.reading <= bounds.upto{since_rule} "
           f"ORDER BY readings.run_id, readings.meter, readings.reading) "
           f"TO '{_quoted(target_folder)}' (FORMAT parquet, PARTITION_BY (meter, run), OVERWRITE_OR_IGNORE, "
           f"FILENAME_PATTERN '{_quoted(file_pattern)}_{{i}}')")
    return {"duckdb_path": path, "data_table": "readings", "out_table": "readings", "sql": sql}
