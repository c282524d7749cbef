"""What a damaged database still holds, copied into the new one made in its place: the meter
settings and alarm events, and every reading that reads back, a stretch of time at a time (a
data table at a time in the older formats), so that one damaged block costs only the readings
stored in it. What does not read back stays in the damaged file, which is kept aside, and is
named in a line."""
import time

from brenlow.storage import database, legacy, schema

_SLICE_SECONDS = 86_400   # the first stretch tried; a stretch that fails is halved ...
_SMALLEST_SECONDS = 60    # ... down to a minute


def _copy(host, new_path, damaged_path, sql):
    """Runs `sql` on the new file with the damaged one attached read-only as `damaged`; the
    damage's words when DuckDB cannot read what it needs, else None."""
    try:
        database.run_sql(host, new_path, f"ATTACH {database.text_literal(damaged_path)} AS damaged (READ_ONLY);\n"
                                         f"BEGIN TRANSACTION;\n{sql}\nCOMMIT;")
    except host.OpError as error:
        return database.classify(error).text
    return None


def _counts(new_path):
    _, rows = database.query(new_path, f"SELECT run_id, meter, count(*) FROM {schema.READINGS} GROUP BY ALL")
    return {(run_id, meter): count for run_id, meter, count in rows}


def salvage(host, damaged_path, new_path, say):
    """Copies what reads back of the damaged file into the new file (of format 4, without
    readings yet); returns {(run id, meter): readings salvaged}."""
    names = ", ".join(schema.READING_NAMES)
    problem = _copy(host, new_path, damaged_path,
                    f"INSERT INTO pipeline_state SELECT * FROM damaged.pipeline_state WHERE NOT {legacy.READING_STEPS};")
    if problem is not None:
        say(f"the meter settings and alarm events in {damaged_path} do not read back ({problem}); events.csv "
            f"gives the alarm events back")
    version = _format(host, new_path, damaged_path)
    if version is None:
        say(f"nothing of {damaged_path} reads back: no reading is salvaged from it")
        return {}
    if version >= 4:
        _salvage_typed(host, new_path, damaged_path, names, say)
    else:
        _salvage_batches(host, new_path, damaged_path, names, say)
    found = _counts(new_path)
    _rebuild_summaries(host, new_path)
    return found


def _format(host, new_path, damaged_path):
    """The damaged file's format, None when not even that reads."""
    problem = _copy(host, new_path, damaged_path, "CREATE OR REPLACE TEMP TABLE probe AS "
                                                  "SELECT max(version) AS version FROM damaged.brenlow_format;")
    if problem is None:
        return 4 if _has(host, new_path, damaged_path, schema.READINGS) else 3
    return 1 if _has(host, new_path, damaged_path, "pipeline_state") else None


def _has(host, new_path, damaged_path, table):
    return _copy(host, new_path, damaged_path, f"CREATE OR REPLACE TEMP TABLE probe AS "
                                               f"SELECT count(*) FROM damaged.{table} LIMIT 0;") is None


def _salvage_typed(host, new_path, damaged_path, names, say):
    whole = _copy(host, new_path, damaged_path, f"INSERT INTO {schema.READINGS} SELECT {names} FROM damaged.readings;")
    if whole is None:
        return
    span = _span(host, new_path, damaged_path)
    if span is None:
        say(f"the readings in {damaged_path} do not read back ({whole}): none is salvaged from it")
        return
    lost = []
    stack = [(start, min(start + _SLICE_SECONDS, span[1] + 1)) for start in range(span[0], span[1] + 1, _SLICE_SECONDS)]
    while stack:
        start, end = stack.pop(0)
        problem = _copy(host, new_path, damaged_path,
                        f"INSERT INTO {schema.READINGS} SELECT {names} FROM damaged.readings "
                        f"WHERE time >= to_timestamp({start})::TIMESTAMP AND time < to_timestamp({end})::TIMESTAMP;")
        if problem is None:
            continue
        if end - start > _SMALLEST_SECONDS:
            middle = (start + end) // 2
            stack[:0] = [(start, middle), (middle, end)]
        else:
            lost.append((start, end, problem))
    for start, end, problem in _joined(lost):
        say(f"the readings in {damaged_path} from {_utc(start)} to {_utc(end)} do not read back ({problem}): "
            f"they stay in that file")


def _span(host, new_path, damaged_path):
    """(first, last) whole seconds of the damaged file's readings, from its summaries."""
    for table, first, last in ((schema.RUN_TOTALS, "started", "ended"), (schema.BY_MINUTE, "minute", "minute")):
        problem = _copy(host, new_path, damaged_path,
                        f"CREATE OR REPLACE TABLE salvage_span AS SELECT floor(epoch(min({first})))::BIGINT AS first, "
                        f"ceil(epoch(max({last}))) ::BIGINT + 60 AS last FROM damaged.{table};")
        if problem is None:
            _, rows = database.query(new_path, "SELECT first, last FROM salvage_span")
            database.run_sql(host, new_path, "DROP TABLE salvage_span;")
            if rows[0][0] is not None:
                return rows[0]
            return None
    return None


def _joined(lost):
    """Adjacent lost stretches as one."""
    joined = []
    for start, end, problem in sorted(lost):
        if joined and joined[-1][1] == start:
            joined[-1] = (joined[-1][0], end, joined[-1][2])
        else:
            joined.append((start, end, problem))
    return joined


def _utc(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


def _salvage_batches(host, new_path, damaged_path, names, say):
    problem = _copy(host, new_path, damaged_path, "CREATE OR REPLACE TABLE salvage_tables AS "
                                                  f"{legacy.recorded_runs_select().replace('pipeline_state', 'damaged.pipeline_state')};")
    if problem is not None:
        say(f"the batches of readings in {damaged_path} do not read back ({problem}): none is salvaged from it")
        return
    _, rows = database.query(new_path, "SELECT DISTINCT data_table FROM salvage_tables ORDER BY 1")
    database.run_sql(host, new_path, "DROP TABLE salvage_tables;")
    for (table,) in rows:
        problem = _copy(host, new_path, damaged_path,
                        f"INSERT INTO {schema.READINGS} SELECT DISTINCT ON (run_id, meter, reading) {names} "
                        f"FROM ({legacy.readings_select({table}, 'damaged.')}) ORDER BY time, meter;")
        if problem is not None:
            say(f"the readings of {damaged_path}'s table {table} do not read back ({problem}): they stay in that file")


def _rebuild_summaries(host, new_path):
    run_columns = ", ".join(name for name, _ in schema.RUN_TOTALS_COLUMNS if name != "missed")
    database.run_sql(host, new_path, f"""
BEGIN TRANSACTION;
DELETE FROM {schema.BY_MINUTE};
INSERT INTO {schema.BY_MINUTE} {schema.minute_rows(schema.READINGS)} ORDER BY minute, meter;
DELETE FROM {schema.RUN_TOTALS};
INSERT INTO {schema.RUN_TOTALS} ({run_columns}, missed) SELECT *, 0 FROM ({schema.run_rows(schema.READINGS)});
COMMIT;""")
