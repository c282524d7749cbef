"""The stored format of brenlow.duckdb, and the only module that names its payload keys, steps,
tables and views; everything else in the application reads and writes through the functions here.

Format 4 (brenlow.storage.schema) keeps every reading once in the typed table `readings`, with
per-minute and per-run summaries. The logger's batches pass through the op "duckdb_checkpoint_cpp"
under the step "ph.lab" (the pH values in the run's data table, the rest of each reading and its
meter as lists in the batch's state row) and are moved into the typed tables at once
(brenlow.storage.moving). A run's meter settings are a state row of the step METER_STEP each,
an alarm event's transition one of EVENT_STEP, a record of the folder's audit trail (audit.csv,
the record itself) one of AUDIT_STEP, all kept. The views `runs`, `meters`, `events`,
`event_changes` and `audit` read them (`readings_calibrated`: the readings with the calibration
records of `audit`); the table `brenlow_format` records the format versions that wrote the
file. A view is made at every writer's first write (migrate.ready): a new one (as `audit` or
`readings_calibrated`) reads state rows an older brenlow writes none of and passes over, so it
needs no new format. Files of formats 1 to 3 read through brenlow.storage.legacy and are moved to format 4
before anything is written into them (brenlow.storage.migrate).
"""
import dataclasses
import datetime
import json
import os

from brenlow.alarms.events import EVENT_COLUMNS
from brenlow.core.errors import BrenlowError
from brenlow.core.reading import FIELDS, Reading, stored_lists
from brenlow.core.records import iso_utc, number_or_none
from brenlow.core.series import RunSeries
from brenlow.storage import database, legacy, moving, schema
from brenlow.trail import audit

FORMAT_VERSION = schema.FORMAT_VERSION
FORMAT_TABLE = schema.FORMAT_TABLE
METER_STEP = "meter"
EVENT_STEP = "event"
AUDIT_STEP = "audit"
MAX_BATCH = 1000          # readings per checkpoint call when a long queue is written out
ROW_GROUP = 122_880       # rows DuckDB hands one thread at a time: fewer gain nothing from a second

# A meter's settings as its state row keeps them: (payload key, SQL type in the view).
METER_SETTINGS = (("endpoint", "VARCHAR"), ("ph_node", "VARCHAR"), ("temperature_node", "VARCHAR"),
                  ("period", "DOUBLE"), ("window", "BIGINT"), ("method", "VARCHAR"), ("ph_limits", "DOUBLE[]"),
                  ("ph_alarm_limits", "DOUBLE[]"), ("temperature_limits", "DOUBLE[]"),
                  ("temperature_alarm_limits", "DOUBLE[]"), ("deadband", "DOUBLE"), ("offline_after", "DOUBLE"),
                  ("alarm_on", "VARCHAR"), ("on_alarm", "VARCHAR[]"))

# Writing ------------------------------------------------------------------------------------

def checkpoint_payload(run_id, duckdb_path, batch, missed, sample_id):
    """The payload duckdb_checkpoint_cpp stages a batch of a run's readings from: `batch` holds
    (meter, reading) pairs, `missed` each meter's missed readings so far (skipped slots have no
    row of their own). The pH values go to the run's data table; the state row's JSON carries
    the readings' other fields and meters as lists in the same order (missing values as null).
    The sample id ties the batch's data rows to its state row: new among the batches staged in
    the data table, or the same as a copy of this very batch."""
    readings = [reading for _, reading in batch]
    return {"run_id": run_id, "step": moving.LAB_STEP, "duckdb_path": duckdb_path, "sample_id": sample_id,
            "missed": [missed[meter] for meter in sorted(missed)], "missed_meter": sorted(missed),
            "values": [reading.ph for reading in readings], **stored_lists(readings),
            "meter": [meter for meter, _ in batch]}


def store_batches(host, duckdb_path, run_id, items, missed, sample_id):
    """Stages `items` ((meter, reading) pairs; none records a changed count of missed readings
    alone) in batches whose sample ids count on from `sample_id`, then moves them into the
    typed tables. The readings are in the file once this returns; a failure raises, and the
    same call again (the same items and sample id) leaves each reading there once."""
    data_table = None
    for start in range(0, max(len(items), 1), MAX_BATCH):
        payload = checkpoint_payload(run_id, duckdb_path, items[start:start + MAX_BATCH], missed, sample_id + start)
        data_table = host.run_op("duckdb_checkpoint_cpp", payload)["data_table"]
    # DuckDB's threads as many as the batch keeps busy: a thread per core started for a second's
    # batch costs more than the move itself.
    move_staged(host, duckdb_path, data_table, min(len(os.sched_getaffinity(0)), 1 + len(items) // ROW_GROUP))


def move_staged(host, duckdb_path, data_table, threads=None):
    """Moves the batches staged in `data_table` into the typed tables (with `threads` of DuckDB's,
    None: as many as it sets). Another writer may have moved them between their staging and this
    move (a repair or a logger's start settling the file, the logger itself): a data table that is
    gone was moved, as a move drops it on commit."""
    try:
        host.run_op("duckdb_sql_cpp", moving.move_payload(duckdb_path, data_table, threads))
    except host.OpError:
        if database.has_table(duckdb_path, data_table):
            raise


def settle(host, duckdb_path):
    """Moves the batches a writer staged but did not move (it was killed in between) into the
    typed tables; returns how many data tables held some."""
    _, rows = database.query(duckdb_path, f"SELECT DISTINCT data_table FROM pipeline_state "
                                          f"WHERE step = '{moving.LAB_STEP}'")
    for (data_table,) in rows:
        move_staged(host, duckdb_path, data_table)
    return len(rows)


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


def audit_payload(duckdb_path, record):
    """The payload copying an audit record (brenlow.trail.audit.Record, as read from the file) into
    the database: a state row without values, its sample id the record's seq, its run id the
    record's."""
    payload = {"run_id": record.run_id, "step": AUDIT_STEP, "duckdb_path": duckdb_path, "sample_id": record.seq}
    for column, value in zip(audit.COLUMNS, record.row()):
        payload.setdefault(column, value)
    payload.update(seq=record.seq, corrects=record.corrects)
    return payload


# The audit records' columns as the view `audit` types them (the others VARCHAR).
_AUDIT_TYPES = {"seq": "BIGINT", "time": "TIMESTAMP", "corrects": "BIGINT"}
# One row per record: a record copied twice (a repair and the logger at once) is shown once.
_AUDIT_SELECT = "SELECT DISTINCT ON (seq) * FROM (SELECT " + ", ".join(
    f"CAST(payload_json::JSON->>'$.{column}' AS {_AUDIT_TYPES[column]}) AS {column}" if column in _AUDIT_TYPES
    else f"payload_json::JSON->>'$.{column}' AS {column}" for column in audit.COLUMNS) + \
    f" FROM pipeline_state WHERE step = '{AUDIT_STEP}') ORDER BY seq"


# Each reading with the calibration of its meter in force at its time (the latest calibration
# record, brenlow calibrate's, at or before it) and that calibration's flag: "none" before the
# meter's first, else "failed", "expired buffer" or "ok".
CALIBRATION_FLAGS = ("none", "failed", "expired buffer", "ok")
_CALIBRATIONS = """SELECT meter, time, seq, who,
       CAST(new::JSON->>'$.slope' AS DOUBLE) AS slope,
       CAST(new::JSON->>'$.offset' AS DOUBLE) AS "offset",
       new::JSON->>'$.result' AS result,
       coalesce(CAST(new::JSON->>'$.expired' AS BOOLEAN), false) AS expired,
       new::JSON->>'$.serial' AS serial
FROM audit WHERE kind = 'calibration' AND json_valid(new)"""
_READINGS_CALIBRATED_SELECT = f"""SELECT r.*, c.seq AS calibration_seq, c.time AS calibration_time,
       c.who AS calibration_who, c.slope AS calibration_slope, c."offset" AS calibration_offset,
       c.serial AS calibration_serial,
       CASE WHEN c.seq IS NULL THEN 'none' WHEN c.result IS DISTINCT FROM 'pass' THEN 'failed'
            WHEN c.expired THEN 'expired buffer' ELSE 'ok' END AS calibration
FROM {schema.READINGS} r ASOF LEFT JOIN ({_CALIBRATIONS}) c ON r.meter = c.meter AND r.time >= c.time"""


def _meters_select(state="SELECT * FROM pipeline_state"):
    """SQL: each run's meters with their settings, from the state rows `state` selects."""
    return "SELECT run_id, payload_json::JSON->>'$.meter' AS meter, " + ", ".join(
        f"CAST(payload_json::JSON->'$.{key}' AS {kind}) AS {key}" if kind.endswith("[]")
        else f"CAST(payload_json::JSON->>'$.{key}' AS {kind}) AS {key}" for key, kind in METER_SETTINGS) + \
        f" FROM ({state}) WHERE step = '{METER_STEP}'"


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

_VIEWS = f"""CREATE OR REPLACE VIEW runs AS {schema.runs_select()};
CREATE OR REPLACE VIEW meters AS {_meters_select()};
CREATE OR REPLACE VIEW events AS {_EVENTS_SELECT};
CREATE OR REPLACE VIEW event_changes AS {_EVENT_CHANGES_SELECT};
CREATE OR REPLACE VIEW audit AS {_AUDIT_SELECT};
CREATE OR REPLACE VIEW readings_calibrated AS {_READINGS_CALIBRATED_SELECT};"""


def create_views(host, duckdb_path):
    """Makes the typed tables (when new) and the views, and records the format."""
    sql = f"""CREATE TABLE IF NOT EXISTS pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, data_table TEXT,
    payload_json TEXT);
{schema.CREATE_TABLES}
{_VIEWS}"""
    database.run_sql(host, duckdb_path, sql)


# Reading ------------------------------------------------------------------------------------

_known_formats = {}  # path -> (the file's and its WAL's state, the format read then)


def _file_state(path):
    """What changes whenever anything is written to the file or its write-ahead log."""
    def state(name):
        try:
            status = os.stat(name)
        except FileNotFoundError:
            return None
        return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns
    return state(path), state(path + ".wal")


def file_format(path, lock_wait=database.LOCK_WAIT):
    """The newest format that wrote the file: 1 for a file from before the format was recorded.
    Read again only once the file or its log changed: a query of a large file reads its format
    first, and each open of it takes a while."""
    before = _file_state(path)
    known = _known_formats.get(path)
    if known is not None and known[0] == before:
        return known[1]
    try:
        _, rows = database.query(path, f"SELECT max(version) FROM {FORMAT_TABLE}", lock_wait=lock_wait)
        version = rows[0][0] or 1
    except database.DatabaseError as error:
        if error.failure.kind != database.MISSING_TABLE:
            raise
        version = 1
    if _file_state(path) == before and before[0] is not None:
        _known_formats[path] = (before, version)
    return version


def check_format(path, lock_wait=database.LOCK_WAIT):
    """Refuses a file written by a newer format than this brenlow reads; returns its format."""
    version = file_format(path, lock_wait)
    if version > FORMAT_VERSION:
        raise BrenlowError(f"{path} was written by a newer brenlow (format {version}; this one reads up to "
                           f"format {FORMAT_VERSION}): upgrade brenlow to read it")
    return version


def _relations(path, lock_wait=database.LOCK_WAIT):
    """SQL: the WITH clause that gives every query `readings`, `readings_by_minute`, `runs` and
    `meters`, whatever the file's format (the tables of format 4; made afresh from the batches in
    an older file, whose views may be older than its last batch)."""
    if file_format(path, lock_wait) >= 4:
        return f"WITH runs AS ({schema.runs_select()}), meters AS ({_meters_select()})"
    try:
        _, rows = database.query(path, legacy.recorded_runs_select(), lock_wait=lock_wait)
    except database.DatabaseError as error:
        if error.failure.kind != database.MISSING_TABLE:
            raise
        return _NO_RELATIONS  # a file the op began without finishing its first batch
    return f"WITH {legacy.relations({table for _, table in rows})}, meters AS ({_meters_select()})"


def _nothing(columns):
    return "SELECT " + ", ".join(f"NULL::{kind} AS {name}" for name, kind in columns) + " WHERE false"


_NO_RELATIONS = (f"WITH readings AS ({_nothing(schema.READING_COLUMNS)}), "
                 f"{schema.BY_MINUTE} AS ({_nothing(schema.BY_MINUTE_COLUMNS)}), "
                 f"runs AS ({schema.runs_select('(' + _nothing(schema.RUN_TOTALS_COLUMNS) + ')')}), "
                 f"meters AS ({_meters_select(_nothing([(name, 'VARCHAR') for name in ('run_id', 'step', 'payload_json')]))})")


def _read(path, sql, params=(), lock_wait=database.LOCK_WAIT):
    """(columns, rows) of `sql` over the relations of _relations (a WITH clause of its own goes on
    from theirs)."""
    relations = _relations(path, lock_wait)
    if sql.startswith("WITH "):
        sql = ", " + sql[len("WITH "):]
    return database.query(path, f"{relations} {sql}", params, lock_wait=lock_wait)


def recorded_run_ids(path, lock_wait=database.LOCK_WAIT):
    """The ids of the runs with readings in the file; none for a missing or new file."""
    try:
        _, rows = _read(path, "SELECT DISTINCT run_id FROM runs", lock_wait=lock_wait)
    except database.DatabaseError as error:
        if error.failure.kind == database.NO_FILE:
            return set()
        raise
    return {row[0] for row in rows}


def run_ids(path, lock_wait=database.LOCK_WAIT):
    """Recorded run ids, oldest first."""
    _, rows = _read(path, "SELECT run_id FROM runs GROUP BY run_id ORDER BY min(started), run_id",
                    lock_wait=lock_wait)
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
    _, rows = _read(path, "SELECT DISTINCT meter FROM runs WHERE run_id = ? ORDER BY meter NULLS FIRST", [run_id])
    return [row[0] for row in rows]


def require_meter(run_id, meters, meter):
    """Refuses a `meter` that is not among the run's `meters` (run_meters); None asks for none."""
    if meter is None or meter in meters:
        return
    named = [name for name in meters if name is not None]
    having = f"its meters: {', '.join(named)}" if named else "it was logged before meters had names: leave out --meter"
    raise UnknownRun(f"run {run_id} has no meter {meter} ({having})")


# A reading's fields as `readings` gives them, the time in seconds since the epoch.
_READING_VALUES = ", ".join(f"epoch(readings.{field.column})" if field.kind == "time" else f"readings.{field.column}"
                            for field in FIELDS)
# The run's span of time: the typed table is read only there.
# The run's span of time, as constants: the typed table is read only there (a bound computed in
# the same query is not always pushed down to the table's scan).
_RUN_SPAN = "readings.time BETWEEN CAST(? AS TIMESTAMP) AND CAST(? AS TIMESTAMP)"


def _span(path, run_id, lock_wait=database.LOCK_WAIT):
    """[first, last] reading time of the run as parameters of _RUN_SPAN (an empty span for an
    unknown run)."""
    _, rows = _read(path, "SELECT strftime(min(started), '%Y-%m-%d %H:%M:%S.%f'), "
                          "strftime(max(ended), '%Y-%m-%d %H:%M:%S.%f') FROM runs WHERE run_id = ?", [run_id],
                    lock_wait=lock_wait)
    first, last = rows[0]
    return [first, last] if first is not None else ["1970-01-01", "1969-12-31"]


def _reading_of(values):
    """The Reading of a row of _READING_VALUES (NULL as a value not read)."""
    return Reading.from_message({field.name: value for field, value in zip(FIELDS, values)})


def load_run(path, run_id, meter=None, lock_wait=database.LOCK_WAIT):
    """{meter: RunSeries} of the run's meters (only the named one, if given), in order of their
    names (the key None for a run of format 1), for the summary and the plot."""
    _, rows = _read(path, f"SELECT readings.meter, runs.missed, {_READING_VALUES} "
                          "FROM readings JOIN runs ON runs.run_id = readings.run_id "
                          "AND runs.meter IS NOT DISTINCT FROM readings.meter "
                          f"WHERE readings.run_id = ? AND {_RUN_SPAN} AND (? = '' OR readings.meter = ?) "
                          "ORDER BY readings.meter NULLS FIRST, reading",
                    [run_id, *_span(path, run_id, lock_wait), meter or "", meter or ""], lock_wait=lock_wait)
    found = {}
    for name, missed, *values in rows:
        series = found.get(name)
        if series is None:
            series = found[name] = RunSeries(run_id)
            series.missed = missed
        series.add(_reading_of(values))
    return found


def latest_meter_settings(path, lock_wait=database.LOCK_WAIT):
    """{meter: (run id, {setting: value})}: the settings each meter of the file was last logged
    with (its run that started last), the keys of METER_SETTINGS; empty for a file without any."""
    sql = (f"SELECT runs.run_id, runs.meter, pipeline_state.payload_json FROM runs JOIN pipeline_state "
           f"ON pipeline_state.step = '{METER_STEP}' AND pipeline_state.run_id = runs.run_id "
           f"AND (pipeline_state.payload_json::JSON->>'$.meter') = runs.meter "
           f"QUALIFY row_number() OVER (PARTITION BY runs.meter ORDER BY runs.started DESC) = 1")
    try:
        _, rows = _read(path, sql, lock_wait=lock_wait)
    except database.DatabaseError as error:
        if error.failure.kind in (database.NO_FILE, database.MISSING_TABLE):
            return {}
        raise
    found = {}
    for run_id, meter, payload in rows:
        settings = json.loads(payload)
        found[meter] = (run_id, {key: settings.get(key) for key, _ in METER_SETTINGS})
    return found


_LIMIT_SETTINGS = ("ph_limits", "ph_alarm_limits", "temperature_limits", "temperature_alarm_limits")


def meter_limits(path, run_id, lock_wait=database.LOCK_WAIT):
    """{meter: {setting: (low, high)}} of the limits the run's meters were logged with (those of
    _LIMIT_SETTINGS that were set); empty for a run of format 1."""
    _, rows = _read(path, f"SELECT meter, {', '.join(_LIMIT_SETTINGS)} FROM meters WHERE run_id = ?", [run_id],
                    lock_wait=lock_wait)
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


def audit_seqs(path):
    """The seqs of the audit records copied into the file; none for a file without any."""
    try:
        _, rows = database.query(path, f"SELECT DISTINCT CAST(payload_json::JSON->>'$.seq' AS BIGINT) "
                                       f"FROM pipeline_state WHERE step = '{AUDIT_STEP}'")
    except database.DatabaseError as error:
        if error.failure.kind in (database.MISSING_TABLE, database.NO_FILE):
            return set()
        raise
    return {seq for seq, in rows}


_UTC_TEXT = "strftime({0}, '%Y-%m-%dT%H:%M:%S.%gZ') AS {0}"
_RUNS_TABLE = (f"SELECT run_id, meter, {_UTC_TEXT.format('started')}, {_UTC_TEXT.format('ended')}, readings, "
               "missed, mean_ph, se_ph, min_ph, max_ph, min_temperature, max_temperature FROM runs "
               "WHERE ? = '' OR meter = ? "
               "ORDER BY min(runs.started) OVER (PARTITION BY run_id), run_id, meter NULLS FIRST")
_RUN_TABLE = ("SELECT " + ", ".join(_UTC_TEXT.format(field.column) if field.kind == "time" else field.column
                                     for field in FIELDS) +
              f", meter FROM readings WHERE run_id = ? AND {_RUN_SPAN} AND (? = '' OR meter = ?) "
              "ORDER BY reading, meter")
_RUN_METERS_TABLE = ("SELECT runs.meter, readings, missed, mean_ph, se_ph, min_ph, max_ph, min_temperature, "
                     "max_temperature, endpoint, ph_node, ph_limits, ph_alarm_limits, temperature_limits, "
                     "temperature_alarm_limits FROM runs LEFT JOIN meters ON meters.run_id = runs.run_id "
                     "AND meters.meter = runs.meter WHERE runs.run_id = ? ORDER BY runs.meter NULLS FIRST")


def runs_table(path, meter=None, lock_wait=database.LOCK_WAIT):
    """(columns, rows): one row per recorded run and meter (of the named meter only, if given)."""
    return _read(path, _RUNS_TABLE, [meter or "", meter or ""], lock_wait=lock_wait)


def run_table(path, run_id, meter=None):
    """(columns, rows): one row per reading of the run (of its named meter only, if given); no
    rows for an unknown run."""
    with run_table_rows(path, run_id, meter) as (columns, rows):
        return columns, list(rows)


def run_table_rows(path, run_id, meter=None, as_csv=False):
    """run_table as database.query_rows gives it: a with-block's (columns, an iterator of the
    rows, fetched as they are taken; with `as_csv`, of their CSV lines)."""
    return database.query_rows(path, f"{_relations(path)} {_RUN_TABLE}",
                               [run_id, *_span(path, run_id), meter or "", meter or ""], as_csv=as_csv)


def run_meters_table(path, run_id):
    """(columns, rows): one row per meter of the run, with its counts, pH and temperature
    figures and settings."""
    return _read(path, _RUN_METERS_TABLE, [run_id])


def run_points(path, run_id, lock_wait=database.LOCK_WAIT):
    """The run's readings for a chart: rows of the meter and then a value per field of a reading
    (reading.FIELDS; the time in UTC seconds since the epoch, NULL for a value not read), by meter
    and reading; none for an unknown run."""
    _, rows = _read(path, f"SELECT readings.meter, {_READING_VALUES} FROM readings WHERE run_id = ? AND {_RUN_SPAN} "
                          "ORDER BY meter, reading", [run_id, *_span(path, run_id, lock_wait)], lock_wait=lock_wait)
    return rows


# The text of a run's readings that an electronic signature signs, fixed for good (a signature
# made today must check in years, whatever fields a reading has by then): a CSV file with a
# header, a line per reading in order of meter and reading number, numbers as C's "%.17g" writes
# them (every bit of a double, in a form no DuckDB version changes) and times in UTC with
# microseconds. `RUN` stands for the run id's text literal. What DuckDB's COPY ... TO 'FILE'
# writes of it is exactly the text brenlow hashes (an empty text would be written '""' by COPY:
# none is).
SIGNED_READINGS = """SELECT nullif(run_id, '') AS run_id, nullif(meter, '') AS meter, reading,
       strftime(time, '%Y-%m-%dT%H:%M:%S.%fZ') AS time, printf('%.17g', ph) AS ph,
       printf('%.17g', temperature) AS temperature, printf('%.17g', window_mean) AS window_mean,
       printf('%.17g', window_se) AS window_se, window_samples, nullif(status, '') AS status
FROM readings WHERE run_id = RUN ORDER BY meter, reading"""


def signed_readings(path, run_id):
    """The run's readings as SIGNED_READINGS gives them: a with-block's (columns, an iterator of
    chunks of its CSV lines after the header, fetched from DuckDB as they are taken)."""
    sql = SIGNED_READINGS.replace("WHERE run_id = RUN", f"WHERE run_id = ? AND {_RUN_SPAN}")
    return database.query_rows(path, f"{_relations(path)} {sql}", [run_id, *_span(path, run_id)], as_csv=True)


def reading_counts(path, lock_wait=database.LOCK_WAIT):
    """{run id: its readings (rows of `readings`, with or without a pH)}, from the runs' summaries
    in a file of format 4 (none of the readings is read)."""
    if file_format(path, lock_wait) >= 4:
        sql = f"SELECT run_id, sum(readings) FROM {schema.RUN_TOTALS} GROUP BY run_id"
    else:
        sql = "SELECT run_id, count(*) FROM readings GROUP BY run_id"
    return dict(_read(path, sql, lock_wait=lock_wait)[1])


def _literal(value):
    """A text or number as an SQL literal (NULL for None), for the statements that take no
    parameters (COPY)."""
    if value is None:
        return "NULL"
    if isinstance(value, (int, float)):
        return repr(value)
    return database.text_literal(value)


def write_parquet(path, run_id, target, lock_wait=database.LOCK_WAIT):
    """Writes the recorded run `run_id` to the Parquet file `target` with the database opened
    read-only (no lock a logger waits for), without the op; False for an unknown run. COPY takes
    no parameters: the run id goes in as the file records it, found by comparing in Python, and
    the target is the caller's own file name."""
    recorded = [run for run in run_ids(path, lock_wait) if run == run_id]
    if not recorded:
        return False
    first, last = _span(path, run_id, lock_wait)
    # The rows come in time order, as they are stored: no sort that would hold the run in memory.
    sql = (f"COPY ({_relations(path, lock_wait)} SELECT * FROM readings WHERE run_id = {_literal(recorded[0])} "
           f"AND readings.time BETWEEN CAST({_literal(first)} AS TIMESTAMP) AND CAST({_literal(last)} AS TIMESTAMP)) "
           f"TO {_literal(target)} (FORMAT parquet)")
    database.query(path, sql, lock_wait=lock_wait, allow_files=True)
    return True


def export_parts(path, run_id=None, meter=None, since=None):
    """{(run id, meter): highest reading number} of the readings an export may write: of the
    run and meter if named, at or after `since` (a naive UTC datetime) if given."""
    _, rows = _read(path, "SELECT run_id, meter, max(reading) FROM readings WHERE (? = '' OR run_id = ?) "
                          "AND (? = '' OR meter = ?) AND (? = '' OR time >= CAST(? AS TIMESTAMP)) GROUP BY ALL",
                    [run_id or "", run_id or "", meter or "", meter or "", since or "", since or ""])
    return {(run, name): last for run, name, last in rows}


# An export's memory: by default DuckDB's COPY takes a thread a core, 80% of the memory and holds
# half a million rows of each partition (run and meter) before it writes them: 2.6 GB for three
# days of a 50-meter lab. Bounded so, the same export takes about 400 MB, in twice the time.
_EXPORT_LIMITS = "SET memory_limit = '256MB'; SET threads = 4; SET partitioned_write_flush_threshold = 65536;"


def parquet_payload(path, target_folder, parts, since, file_pattern):
    """The duckdb_sql_cpp payload that writes readings as Parquet files partitioned hive-style,
    `target_folder`/meter=NAME/run=ID/`file_pattern`.parquet (the meter of a run of format 1:
    meter=NULL, which readers take as NULL): of each (run id, meter) of `parts`, those
    numbered after its `after` and up to its `upto` ({(run id, meter): (after, upto)}), at or
    after `since` (a naive UTC datetime) if given. A file keeps every column of `readings`
    but the partition columns (run_id stays, for readers of a single file); its rows come in
    time order, as they are stored (a sort would hold them all in memory)."""
    bounds = ", ".join(f"({_literal(run)}, {_literal(meter)}, {after}, {upto})"
                       for (run, meter), (after, upto) in sorted(parts.items(), key=lambda item: (item[0][0],
                                                                                                 item[0][1] or "")))
    since_rule = f" AND readings.time >= CAST({_literal(since.isoformat(sep=' '))} AS TIMESTAMP)" if since else ""
    sql = (f"{_EXPORT_LIMITS} COPY ({_relations(path)}, bounds(run_id, meter, after, upto) AS (VALUES {bounds}) "
           f"SELECT readings.*, readings.run_id AS run FROM readings JOIN bounds ON bounds.run_id = readings.run_id "
           f"AND bounds.meter IS NOT DISTINCT FROM readings.meter "
           f"WHERE readings.reading > bounds.after AND readings.reading <= bounds.upto{since_rule}) "
           f"TO {database.text_literal(target_folder)} (FORMAT parquet, PARTITION_BY (meter, run), OVERWRITE_OR_IGNORE, "
           f"FILENAME_PATTERN {database.text_literal(file_pattern + '_{i}')})")
    return {"duckdb_path": path, "data_table": "readings", "out_table": "readings", "sql": sql}


@dataclasses.dataclass
class Damage:
    """What of a database file does not read back: DuckDB's words on it."""
    file: str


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


def _full_read(table):
    return f"SELECT count(*), sum(hash(COLUMNS(*))) FROM {table}"


def damage(path):
    """Reads back the catalog and every table (every stored value, so that a damaged block
    shows); None when all of it reads."""
    problem = _reads_back(path, "SELECT count(*), sum(hash(sql)) FROM duckdb_views() UNION ALL "
                                "SELECT count(*), sum(hash(sql)) FROM duckdb_tables()")
    if problem is not None:
        return Damage(problem)
    try:
        _, rows = database.query(path, "SELECT table_name FROM duckdb_tables() WHERE NOT temporary")
    except database.DatabaseError as error:
        if error.failure.kind != database.DAMAGED:
            raise
        return Damage(error.failure.text)
    for (table,) in rows:
        try:
            problem = _reads_back(path, _full_read(table))
        except database.DatabaseError as error:
            if error.failure.kind != database.MISSING_TABLE:
                raise
            continue  # a writer moved the batches staged in it since the list was read, and dropped it
        if problem is not None:
            return Damage(f"table {table}: {problem}")
    return None


_RUN_FIGURES = ("SELECT readings, missed, epoch(started), epoch(ended), mean_ph, se_ph, min_ph, max_ph, "
                "min_temperature, max_temperature FROM runs WHERE run_id = ? AND meter IS NOT DISTINCT FROM "
                "CAST(nullif(?, '') AS VARCHAR)")


def run_figures(path, run_id, meter, lock_wait=database.LOCK_WAIT):
    """(readings taken, missed, started and ended in UTC seconds, mean pH, its SE, lowest and
    highest pH, lowest and highest temperature) of a run's meter (None: format 1's unnamed
    meter), from the run's summary; None for an unknown run or meter."""
    _, rows = _read(path, _RUN_FIGURES, [run_id, meter or ""], lock_wait=lock_wait)
    return rows[0] if rows else None


def _meter_readings(meter_rule, numbered=True):
    position = "row_number() OVER (ORDER BY reading) AS position, " if numbered else ""
    return (f"SELECT {position}epoch(time) AS t, ph, window_mean, window_se, "
            f"temperature FROM readings WHERE run_id = ? AND {_RUN_SPAN} AND {meter_rule}")


def _line_points(t):
    """SQL select list: a group's first pH and its time, the times of its lowest and highest pH,
    its last pH and its time, of the readings with a pH (DuckDB's arg_min and arg_max pass over
    the rows whose value or key is NULL); `t` the readings' time in seconds."""
    return (f"arg_min(ph, {t}), min({t}) FILTER (WHERE ph IS NOT NULL), arg_min({t}, ph), arg_max({t}, ph), "
            f"arg_max(ph, {t}), max({t}) FILTER (WHERE ph IS NOT NULL)")


def plot_columns(path, run_id, meter, most, lock_wait=database.LOCK_WAIT):
    """The readings of a run's meter thinned in the database to `most` columns of equal time from
    its first reading to its last, as the plot draws them: (readings, rows of (column, mean time,
    lowest pH, highest pH, mean window mean, highest window SE, mean temperature, first pH and its
    time, the times of the lowest and the highest pH, last pH and its time) of the columns with
    readings, rows of (start, end, whether readings failed there) of each stretch without a pH
    reading, first time, last time). A line through each column's first, lowest, highest and last
    pH is drawn, at a column a pixel, as the line through every reading would be. A stretch
    without a pH is one of failed readings, or a gap of more than 2.5 times the median spacing of
    the readings."""
    meter_rule = "meter = ?" if meter is not None else "meter IS NULL AND ? = ''"
    params = [run_id, *_span(path, run_id, lock_wait), meter or ""]
    _, rows = _read(path, f"WITH r AS ({_meter_readings(meter_rule, numbered=False)}) SELECT count(*), min(t), max(t) "
                          "FROM r", params, lock_wait=lock_wait)
    readings, first, last = rows[0]
    if not readings:
        return 0, [], [], None, None
    most = int(most)
    scale = most / ((last - first) or 1.0)
    sql = f"""WITH r AS ({_meter_readings(meter_rule, numbered=False)})
SELECT least(floor((t - {first!r}) * {scale!r}), {most - 1}) AS col, avg(t), min(ph), max(ph), avg(window_mean),
       max(window_se), avg(temperature), {_line_points('t')}
FROM r GROUP BY col ORDER BY col"""
    _, columns = _read(path, sql, params, lock_wait=lock_wait)
    gaps = f"""WITH r AS ({_meter_readings(meter_rule)}),
usual AS (SELECT median(step) AS step FROM (SELECT t - lag(t) OVER (ORDER BY position) AS step FROM r)),
good AS (SELECT position, t, lead(position) OVER (ORDER BY position) AS next_position,
                lead(t) OVER (ORDER BY position) AS next_t FROM r WHERE ph IS NOT NULL),
edges AS (SELECT min(position) AS first_good, max(position) AS last_good, max(t) AS last_good_t,
                 min(t) AS first_good_t FROM good)
SELECT t, next_t, next_position > position + 1 FROM good, usual
WHERE next_t IS NOT NULL AND (next_position > position + 1 OR next_t - t > 2.5 * usual.step)
UNION ALL SELECT (SELECT min(t) FROM r), first_good_t, true FROM edges WHERE first_good > 1
UNION ALL SELECT last_good_t, (SELECT max(t) FROM r), true FROM edges WHERE last_good < (SELECT count(*) FROM r)
ORDER BY 1"""
    _, outages = _read(path, gaps, params, lock_wait=lock_wait)
    return readings, columns, outages, first, last


_HISTORY_RULE = ("meter = ? AND (? = '' OR run_id = ?) AND {column} BETWEEN CAST(? AS TIMESTAMP) "
                 "AND CAST(? AS TIMESTAMP)")
# A row of a history: its time, mean, lowest and highest pH, window mean and SE, mean temperature
# and readings, then the points of the pH line in it: its first and last pH reading (value and
# time) and the times of its lowest and highest (ph_min, ph_max).
HISTORY_COLUMNS = ("time", "ph", "ph_min", "ph_max", "mean", "se", "temperature", "readings",
                   "ph_first", "ph_first_time", "ph_min_time", "ph_max_time", "ph_last", "ph_last_time")
_READINGS_AT = HISTORY_COLUMNS.index("readings")

# The points of the pH line in a bucket of the minute summaries (whole minutes): the first and
# last as the minutes keep them (the time of a minute's first or last reading, its first or last
# pH); the lowest and highest at the middle of their minute's readings, whose times the minutes
# do not keep.
_MINUTE_MIDDLE = "(epoch(first_time) + epoch(last_time)) / 2"
_MINUTE_LINE_POINTS = ("arg_min(first_ph, first_time), epoch(min(first_time) FILTER (WHERE first_ph IS NOT NULL)), "
                       f"arg_min({_MINUTE_MIDDLE}, ph_min), arg_max({_MINUTE_MIDDLE}, ph_max), "
                       "arg_max(last_ph, last_time), epoch(max(last_time) FILTER (WHERE last_ph IS NOT NULL))")


def _timestamp_text(epoch_seconds):
    return datetime.datetime.fromtimestamp(epoch_seconds, datetime.UTC).strftime("%Y-%m-%d %H:%M:%S.%f")


def meter_history(path, meter, start, end, most, run_id=None, lock_wait=database.LOCK_WAIT):
    """A meter's readings from `start` to `end` (UTC seconds), whatever run they belong to (only
    `run_id`'s, if given), in at most `most` rows of HISTORY_COLUMNS, oldest first: every
    reading when that many fit (its pH as its own lowest, highest, first and last), else buckets
    of equal time with the mean, lowest and highest pH and the first, lowest, highest and last
    pH reading with their times, so that a line through those points, bucket by bucket, is
    drawn as the line through every reading would be at a bucket a pixel: no reading far from
    the rest is lost. Returns (bucket width in seconds, 0 for readings, rows). A span short
    enough for buckets under a minute is read from the typed table; a longer one from the minute
    summaries, so its cost grows with the minutes asked for, not with the readings."""
    bounds = [meter, run_id or "", run_id or "", _timestamp_text(start), _timestamp_text(end)]
    minute_bounds = [*bounds[:3], _timestamp_text(start - start % 60), bounds[4]]
    width = (end - start) / most
    if width >= 60:
        width = 60 * -(-width // 60)
        _, rows = _read(path, f"""SELECT floor(epoch(minute) / {width!r}) AS bucket,
       sum(ph_mean * ph_readings) / nullif(sum(ph_readings), 0), min(ph_min), max(ph_max), NULL, NULL,
       sum(temperature_mean * temperature_readings) / nullif(sum(temperature_readings), 0), sum(readings),
       {_MINUTE_LINE_POINTS}
FROM {schema.BY_MINUTE} WHERE {_HISTORY_RULE.format(column='minute')} GROUP BY bucket ORDER BY bucket""",
                        minute_bounds, lock_wait=lock_wait)
        if sum(row[_READINGS_AT] for row in rows) > most:
            return width, [((bucket + 0.5) * width, *values) for bucket, *values in rows]
    else:
        _, rows = _read(path, f"SELECT coalesce(sum(readings), 0) FROM {schema.BY_MINUTE} "
                              f"WHERE {_HISTORY_RULE.format(column='minute')}", minute_bounds, lock_wait=lock_wait)
        if rows[0][0] > most:
            _, rows = _read(path, f"""SELECT floor(epoch(time) / {width!r}) AS bucket, avg(ph), min(ph), max(ph), NULL,
       NULL, avg(temperature), count(*), {_line_points('epoch(time)')} FROM readings WHERE {_HISTORY_RULE.format(column='time')}
GROUP BY bucket ORDER BY bucket""", bounds, lock_wait=lock_wait)
            return width, [((bucket + 0.5) * width, *values) for bucket, *values in rows]
    _, rows = _read(path, "SELECT t, ph, ph, ph, window_mean, window_se, temperature, 1, ph, ph_t, ph_t, ph_t, ph, ph_t "
                          "FROM (SELECT epoch(time) AS t, CASE WHEN ph IS NULL THEN NULL ELSE epoch(time) END AS ph_t, "
                          f"ph, window_mean, window_se, temperature, time, reading FROM readings "
                          f"WHERE {_HISTORY_RULE.format(column='time')}) ORDER BY time, reading", bounds,
                    lock_wait=lock_wait)
    return 0, rows


def meter_runs(path, meter, start, end, lock_wait=database.LOCK_WAIT):
    """(run id, first and last reading time in UTC seconds) of each run of the meter with
    readings from `start` to `end`, oldest first."""
    _, rows = _read(path, "SELECT run_id, epoch(started), epoch(ended) FROM runs WHERE meter = ? "
                          "AND ended >= CAST(? AS TIMESTAMP) AND started <= CAST(? AS TIMESTAMP) ORDER BY started",
                    [meter, _timestamp_text(start), _timestamp_text(end)], lock_wait=lock_wait)
    return rows
