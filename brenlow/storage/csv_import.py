"""brenlow's CSV files read by DuckDB itself, for repair: the readings of a file as a relation of
the columns of `readings`, and the passes that add those the database lacks. The first pass
counts the file's readings per run, meter and minute and compares them with readings_by_minute
(the same count, read-only, tells whether the database holds a whole file, before it is removed);
the second copies the stretch of the file that holds the minutes falling short into a scratch
table; then a day at a time, each day in a transaction of its own, the readings missing in those
minutes are added and their minutes' and runs' summaries made anew. DuckDB works within
MEMORY_LIMIT, however long the file is, and a repair that is stopped keeps the days it finished."""
from brenlow.core.reading import FIELDS, WITHOUT_PH
from brenlow.storage import schema
from brenlow.storage.database import text_literal as _literal

# Tables repair keeps between its passes, dropped at its end.
MINUTES = "repair_minutes"   # per run, meter and minute: the file's readings
GAPS = "repair_gaps"         # the minutes the database holds fewer of
LINES = "lines.repair_lines"  # the file's readings of the stretch that holds the gaps, in a scratch file
                              # beside the database, so that the database does not keep their space
MISSED = "repair_missed"     # per run and meter: missed readings as the file shows them
LEFT_OUT = "repair_left_out"  # lines that are not a whole reading, or not UTF-8 text
ADDED = "repair_added"       # per run and meter: ranges of reading numbers added (first, last, count)
# DuckDB's memory for a pass: beyond it, it works through temporary files beside the database.
MEMORY_LIMIT = "1GB"
# Up to this many readings to add, the exact unbroken ranges of numbers are told; beyond it, per
# run and meter the first and last number and the count.
RANGES_UP_TO = 100_000

_ENCODING = "INVALID ENCODING"


def _cast(field, text):
    if field.sql == "VARCHAR":
        return f"nullif({text}, '')"
    return f"TRY_CAST({text} AS {field.sql})"


def source(path, columns):
    """SQL: the lines of the CSV file `path` (its header's `columns`) as rows of `readings`,
    with `whole` false for a line that is no whole reading (no run, number, time or status)."""
    names = "{" + ", ".join(f"{_literal(column)}: 'VARCHAR'" for column in columns) + "}"
    values = [f"nullif(run_id, '') AS run_id"]
    for field in FIELDS:
        values.append(f"{_cast(field, field.csv) if field.csv in columns else 'NULL::' + field.sql} AS {field.column}")
    values.append("nullif(meter, '') AS meter" if "meter" in columns else "NULL::VARCHAR AS meter")
    whole = " AND ".join(f"{column} IS NOT NULL" for column in ("run_id", "reading", "time", "status"))
    return f"""SELECT *, ({whole}) AS whole FROM (
    SELECT {', '.join(values)}
    FROM read_csv({_literal(path)}, header = true, auto_detect = false, columns = {names}, delim = ',',
                  quote = '"', escape = '"', ignore_errors = true, store_rejects = true))"""


def _same(a, b, *columns):
    return " AND ".join(f"{a}.{column} IS NOT DISTINCT FROM {b}.{column}" for column in columns)


def _file_minutes(path, columns, each_reading_once=False):
    """SQL: the lines of the file per run, meter and minute (`whole` false for the lines that are
    no whole reading): how many (a line written twice counted once if `each_reading_once`), the
    first and last reading number, how many readings failed."""
    failed = ", ".join(_literal(status) for status in WITHOUT_PH)
    readings = "count(DISTINCT reading)" if each_reading_once else "count(*)"
    return f"""SELECT whole, run_id, meter, time_bucket(INTERVAL 1 minute, time) AS minute, {readings} AS readings,
       min(reading) AS first, max(reading) AS last, count(*) FILTER (WHERE status IN ({failed})) AS failed
FROM ({source(path, columns)}) GROUP BY ALL"""


def _short(minutes):
    """SQL: the whole minutes of `minutes` (a relation as _file_minutes makes) of which
    readings_by_minute holds fewer readings: how many the file holds and how many more."""
    return f"""SELECT c.run_id, c.meter, c.minute, c.readings, c.readings > c.last - c.first + 1 AS doubled,
       c.readings - coalesce(m.readings, 0) AS lacking
FROM {minutes} c LEFT JOIN {schema.BY_MINUTE} m ON {_same("m", "c", "run_id", "meter", "minute")}
WHERE c.whole AND coalesce(m.readings, 0) < c.readings"""


def count_pass(path, columns):
    """SQL: the first pass over a file (GAPS, MISSED, LEFT_OUT made anew)."""
    return f"""SET memory_limit = '{MEMORY_LIMIT}';
CREATE OR REPLACE TABLE {MINUTES} AS
{_file_minutes(path, columns)};
CREATE OR REPLACE TABLE {LEFT_OUT} AS
SELECT (SELECT count(DISTINCT line) FROM reject_errors WHERE error_type <> '{_ENCODING}')
       + (SELECT coalesce(sum(readings), 0) FROM {MINUTES} WHERE NOT whole) AS cut,
       (SELECT count(DISTINCT line) FROM reject_errors WHERE error_type = '{_ENCODING}') AS not_text;
CREATE OR REPLACE TABLE {GAPS} AS
{_short(MINUTES)};
CREATE OR REPLACE TABLE {MISSED} AS
SELECT run_id, meter, max(last) - sum(readings) + sum(failed) AS missed FROM {MINUTES} WHERE whole GROUP BY ALL;
DROP TABLE {MINUTES};"""


def lacking(path, columns):
    """SQL, a read-only query of one row: the file's whole readings and how many of them the
    database lacks, by the count pass's comparison of their minutes (each reading once, however
    often its line was written)."""
    return f"""WITH minutes AS MATERIALIZED ({_file_minutes(path, columns, each_reading_once=True)})
SELECT (SELECT coalesce(sum(readings), 0) FROM minutes WHERE whole),
       (SELECT coalesce(sum(lacking), 0) FROM ({_short("minutes")}))"""


def stage_pass(path, columns, scratch):
    """SQL: the file's whole readings from the first gap's minute to the last's into LINES, in
    the scratch file `scratch`."""
    names = ", ".join(schema.READING_NAMES)
    return f"""SET memory_limit = '{MEMORY_LIMIT}';
ATTACH {_literal(scratch)} AS lines;
CREATE OR REPLACE TABLE {LINES} AS SELECT {names} FROM ({source(path, columns)}) s
WHERE s.whole AND s.time >= (SELECT min(minute) FROM {GAPS})
  AND s.time < (SELECT max(minute) FROM {GAPS}) + INTERVAL 1 minute;"""


def day_pass(day, doubled, ranges, scratch):
    """SQL, one transaction: the readings of LINES in the short minutes of the UTC day that
    begins at `day` (UTC seconds) that the database lacks added (each once, also when a minute of
    the file holds more lines than numbers, a line written twice: `doubled`), the summaries of
    those minutes and of their runs made anew, ADDED given their numbers (each unbroken range
    when `ranges`, else per run and meter)."""
    names = ", ".join(schema.READING_NAMES)
    start, end = f"to_timestamp({int(day)})::TIMESTAMP", f"to_timestamp({int(day) + 86_400})::TIMESTAMP"
    gaps = f"(SELECT * FROM {GAPS} WHERE minute >= {start} AND minute < {end})"
    in_gap = f"""SEMI JOIN {gaps} g ON {_same("s", "g", "run_id", "meter")}
    AND time_bucket(INTERVAL 1 minute, s.time) = g.minute"""
    in_day = f"s.time >= {start} AND s.time < {end}"
    once = "DISTINCT ON (run_id, meter, reading) " if doubled else ""
    # ANTI JOIN, not NOT EXISTS: the latter would keep every reading's key in memory.
    not_had = f"""ANTI JOIN have h ON {_same("h", "s", "run_id", "meter", "reading")}"""
    new_readings = f"SELECT s.run_id, s.meter, s.reading FROM {schema.READINGS} s {in_gap} {not_had} WHERE {in_day}"
    if ranges:
        added = f"""SELECT run_id, meter, min(reading) AS first, max(reading) AS last, count(*) AS added FROM (
    SELECT *, reading - row_number() OVER (PARTITION BY run_id, meter ORDER BY reading) AS island
    FROM ({new_readings})) GROUP BY run_id, meter, island"""
    else:
        added = f"SELECT run_id, meter, min(reading) AS first, max(reading) AS last, count(*) AS added " \
                f"FROM ({new_readings}) GROUP BY ALL"
    run_columns = ", ".join(name for name, _ in schema.RUN_TOTALS_COLUMNS if name != "missed")
    return f"""SET memory_limit = '{MEMORY_LIMIT}';
ATTACH {_literal(scratch)} AS lines (READ_ONLY);
BEGIN TRANSACTION;
CREATE TEMP TABLE have AS SELECT s.run_id, s.meter, s.reading FROM {schema.READINGS} s {in_gap} WHERE {in_day};
INSERT INTO {schema.READINGS}
SELECT {once}{names} FROM {LINES} s {in_gap} {not_had} WHERE {in_day} ORDER BY time, meter;
CREATE TABLE IF NOT EXISTS {ADDED} (run_id VARCHAR, meter VARCHAR, first BIGINT, last BIGINT, added BIGINT);
INSERT INTO {ADDED} {added};
DELETE FROM {schema.BY_MINUTE} s WHERE s.minute >= {start} AND s.minute < {end}
  AND EXISTS (SELECT 1 FROM {gaps} g WHERE {_same("s", "g", "run_id", "meter", "minute")});
INSERT INTO {schema.BY_MINUTE}
{schema.minute_rows(f"(SELECT s.* FROM {schema.READINGS} s {in_gap} WHERE {in_day})")} ORDER BY minute, meter;
CREATE TEMP TABLE touched AS SELECT DISTINCT run_id, meter FROM {gaps} UNION SELECT run_id, meter FROM {MISSED};
CREATE TEMP TABLE renewed AS
SELECT r.*, greatest(coalesce(t.missed, 0), coalesce(m.missed, 0)) AS missed
FROM ({schema.runs_of_minutes(f"(SELECT s.* FROM {schema.BY_MINUTE} s SEMI JOIN touched k ON {_same('s', 'k', 'run_id', 'meter')})")}) r
LEFT JOIN {schema.RUN_TOTALS} t ON {_same("t", "r", "run_id", "meter")}
LEFT JOIN {MISSED} m ON {_same("m", "r", "run_id", "meter")};
DELETE FROM {schema.RUN_TOTALS} s WHERE EXISTS (SELECT 1 FROM renewed r WHERE {_same("s", "r", "run_id", "meter")});
INSERT INTO {schema.RUN_TOTALS} ({run_columns}, missed) SELECT * FROM renewed;
DROP TABLE renewed; DROP TABLE touched; DROP TABLE have;
COMMIT;"""


def drop_tables():
    return "\n".join(f"DROP TABLE IF EXISTS {table};" for table in (MINUTES, GAPS, MISSED, LEFT_OUT, ADDED))
