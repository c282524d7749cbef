"""brenlow's CSV files read by DuckDB itself, for repair: the readings of a file as a relation of
the columns of `readings`, and the passes that add those the database lacks. Whether the database
holds a reading is told by its key (run, meter, reading number), never by a count: the first pass
counts the file's readings per run, meter and minute against readings_by_minute, the cheap first
look that finds the minutes falling short; the minutes whose counts agree are then compared by
key (an anti join of the file's readings against `readings` over their stretch of time), as a
minute can hold as many readings in both stores and still differ (some only in the database, the
CSV file having refused its appends, others only in the file, the database held at the end).
Read-only, the keys of a file and of the database are also compared whole, as bits (a bit per
reading number of a run and meter, KEY_BLOCK numbers a row, the memory of a few bytes a
thousand readings however many there are): whether the database holds a whole day file before
it is removed, and for brenlow verify both ways, the readings only the files hold and those
only the database holds. The next pass copies the stretch of the file that holds the minutes falling short into
a scratch table; then a day at a time, each day in a transaction of its own, the readings missing
in those minutes are added and their minutes' and runs' summaries made anew; at the end each
run's missed readings are counted from what the database then holds. DuckDB works within
MEMORY_LIMIT, however long the file is, and a repair that is stopped keeps the days it finished."""
from brenlow.core.reading import FIELDS
from brenlow.storage import schema
from brenlow.storage.database import text_literal as _literal

# Tables repair keeps between its passes, dropped at its end.
MINUTES = "repair_minutes"   # per run, meter and minute: the file's readings
GAPS = "repair_gaps"         # the minutes of which the database lacks readings
UNMATCHED = "repair_unmatched"  # the minutes holding a reading of the file whose key the database lacks
LINES = "lines.repair_lines"  # the file's readings of the stretch that holds the gaps, in a scratch file
                              # beside the database, so that the database does not keep their space
RUNS = "repair_runs"         # per run and meter of the files read: the first minute they hold of it
LEFT_OUT = "repair_left_out"  # lines that are not a whole reading, or not UTF-8 text
ADDED = "repair_added"       # per run and meter: ranges of reading numbers added (first, last, count)
KEY = ("run_id", "meter", "reading")  # a reading's key: never twice in `readings`
# DuckDB's memory for a pass: beyond it, it works through temporary files beside the database.
MEMORY_LIMIT = "1GB"
# Up to this many readings to add, the exact unbroken ranges of numbers are told; beyond it, per
# run and meter the first and last number and the count.
RANGES_UP_TO = 100_000
# Keys are compared as bits: per run, meter and block of this many reading numbers, a bit each
# (8 KB a block), so that a comparison takes memory by the blocks, not by the readings.
KEY_BLOCK_BITS = 16
KEY_BLOCK = 1 << KEY_BLOCK_BITS
NO_BITS = f"bitstring('0'::BIT, {KEY_BLOCK})"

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


def _file_minutes(path, columns):
    """SQL: the lines of the file per run, meter and minute (`whole` false for the lines that are
    no whole reading): how many, the first and last reading number."""
    return f"""SELECT whole, run_id, meter, time_bucket(INTERVAL 1 minute, time) AS minute, count(*) AS readings,
       min(reading) AS first, max(reading) AS last
FROM ({source(path, columns)}) GROUP BY ALL"""


def _timestamp(seconds):
    return f"to_timestamp({int(seconds)})::TIMESTAMP"


def _stored_between(start, end):
    """SQL: the keys of the readings of `readings` taken from `start` to before `end` (SQL
    timestamps): the zone maps on `time` leave the rest of the table unread."""
    return f"(SELECT {', '.join(KEY)} FROM {schema.READINGS} WHERE time >= {start} AND time < {end})"


def count_pass(path, columns):
    """SQL: the first pass over a file: MINUTES, LEFT_OUT and GAPS (the minutes of which
    readings_by_minute holds fewer readings than the file) made anew, the file's runs added to
    RUNS."""
    return f"""SET memory_limit = '{MEMORY_LIMIT}';
CREATE OR REPLACE TABLE {MINUTES} AS
{_file_minutes(path, columns)};
CREATE OR REPLACE TABLE {LEFT_OUT} AS
SELECT (SELECT count(DISTINCT line) FROM reject_errors WHERE error_type <> '{_ENCODING}')
       + (SELECT coalesce(sum(readings), 0) FROM {MINUTES} WHERE NOT whole) AS cut,
       (SELECT count(DISTINCT line) FROM reject_errors WHERE error_type = '{_ENCODING}') AS not_text;
CREATE OR REPLACE TABLE {GAPS} AS
SELECT c.run_id, c.meter, c.minute, c.readings, c.readings > c.last - c.first + 1 AS doubled
FROM {MINUTES} c LEFT JOIN {schema.BY_MINUTE} m ON {_same("m", "c", "run_id", "meter", "minute")}
WHERE c.whole AND coalesce(m.readings, 0) < c.readings;
CREATE TABLE IF NOT EXISTS {RUNS} (run_id VARCHAR, meter VARCHAR, since TIMESTAMP);
INSERT INTO {RUNS} SELECT run_id, meter, min(minute) FROM {MINUTES} WHERE whole GROUP BY ALL;"""


def agreeing_span():
    """SQL, after the count pass: the UTC seconds from the first minute whose counts agree (the
    database holds as many of its readings as the file, or more) to the end of the last; NULLs
    when there is none."""
    return f"""SELECT epoch(min(c.minute))::BIGINT, epoch(max(c.minute))::BIGINT + 60
FROM {MINUTES} c JOIN {schema.BY_MINUTE} m ON {_same("m", "c", "run_id", "meter", "minute")}
WHERE c.whole AND m.readings >= c.readings"""


def key_pass(path, columns, since, until):
    """SQL: the minutes from `since` to before `until` (UTC seconds) whose counts agree, but of
    which the database lacks a reading of the file by its key, added to GAPS."""
    start, end = _timestamp(since), _timestamp(until)
    return f"""SET memory_limit = '{MEMORY_LIMIT}';
CREATE OR REPLACE TABLE {UNMATCHED} AS
SELECT f.run_id, f.meter, time_bucket(INTERVAL 1 minute, f.time) AS minute FROM ({source(path, columns)}) f
ANTI JOIN {_stored_between(start, end)} s ON {_same("s", "f", *KEY)}
WHERE f.whole AND f.time >= {start} AND f.time < {end} GROUP BY ALL;
INSERT INTO {GAPS}
SELECT c.run_id, c.meter, c.minute, c.readings, c.readings > c.last - c.first + 1 AS doubled
FROM {MINUTES} c SEMI JOIN {UNMATCHED} u ON {_same("u", "c", "run_id", "meter", "minute")}
ANTI JOIN {GAPS} g ON {_same("g", "c", "run_id", "meter", "minute")}
WHERE c.whole;
DROP TABLE {UNMATCHED};"""


def lacking(path, columns, since, until):
    """SQL, a read-only query of one row: the file's whole readings (each once, however often its
    line was written) and how many of them the database lacks, by key, the file's readings being
    taken from `since` to before `until` (UTC seconds; one taken outside counts as lacking)."""
    start, end = _timestamp(since), _timestamp(until)
    keys = f"(SELECT {', '.join(KEY)} FROM ({source(path, columns)}) WHERE whole)"
    return f"""WITH f AS MATERIALIZED ({_key_bits(keys)}),
s AS ({_key_bits(_stored_between(start, end))})
SELECT coalesce(sum(bit_count(f.bits)), 0)::BIGINT, coalesce(sum(bit_count({_lacked("f.bits", "s.bits")})), 0)::BIGINT
FROM f LEFT JOIN s ON {_same("s", "f", "run_id", "meter", "block")}"""


def _on_days(days, time="time"):
    """SQL: a reading taken (`time`) on one of the UTC days `days` (their starts, UTC seconds)."""
    return " OR ".join(f"({time} >= {_timestamp(day)} AND {time} < {_timestamp(day + 86_400)})"
                       for day in days) or "false"


def _key_bits(relation, *also):
    """SQL: the keys of the readings of `relation` as bits: a row per run, meter (and the
    columns `also`) and block of KEY_BLOCK reading numbers, a bit set for each number it holds,
    however often."""
    group = ", ".join(("run_id", "meter", *also))
    return f"""SELECT {group}, reading >> {KEY_BLOCK_BITS} AS block,
       bitstring_agg(reading & {KEY_BLOCK - 1}, 0, {KEY_BLOCK - 1}) AS bits
FROM {relation} GROUP BY ALL"""


def _lacked(have, of):
    """SQL: the bits of `have` that `of` lacks (either NULL: none)."""
    return f"coalesce({have}, {NO_BITS}) & ~coalesce({of}, {NO_BITS})"


def file_keys_table(table):
    """SQL: `table`, for file_keys, made if it is not there."""
    return f"CREATE TABLE IF NOT EXISTS {table} (run_id VARCHAR, meter VARCHAR, file INTEGER, block BIGINT, bits BIT);"


def file_keys(table, number, path, columns):
    """SQL: the keys of the file's whole readings, as bits (_key_bits), added to `table` (made if
    it is not there) as the file `number`'s."""
    keys = f"(SELECT run_id, meter, reading, {int(number)} AS file FROM ({source(path, columns)}) WHERE whole)"
    return f"""SET memory_limit = '{MEMORY_LIMIT}';
{file_keys_table(table)}
INSERT INTO {table} {_key_bits(keys, "file")};"""


def stored_keys(table, unmatched=(), since=None):
    """SQL: `table` made anew with the keys of `readings` as bits (_key_bits): `bits` all of them,
    `kept` those that must be in a file and `early` those taken before `since` (UTC seconds, None:
    none), which need not; neither holds those taken on the UTC days `unmatched` (their starts,
    UTC seconds: days whose file was removed)."""
    bit = f"bitstring_agg(reading & {KEY_BLOCK - 1}, 0, {KEY_BLOCK - 1})"
    kept = f"NOT ({_on_days(unmatched)})"
    early = f"time < {_timestamp(since)}" if since is not None else "false"
    return f"""SET memory_limit = '{MEMORY_LIMIT}';
CREATE OR REPLACE TABLE {table} AS
SELECT run_id, meter, reading >> {KEY_BLOCK_BITS} AS block, {bit} AS bits,
       {bit} FILTER (WHERE {kept} AND NOT ({early})) AS kept, {bit} FILTER (WHERE {kept} AND {early}) AS early
FROM {schema.READINGS} GROUP BY ALL;"""


def differing(table, files, stored):
    """SQL: `table` made anew, from the tables of file_keys (`files`) and stored_keys (`stored`),
    with the readings one side holds and the other lacks, by key, a row per run, meter, block and
    side: run_id, meter, block, file (the number of the file whose readings the database lacks;
    NULL for readings only the database holds, those of no file), `early` (true for readings only
    the database holds that were taken before stored_keys' `since`), how many, and the first
    one's reading number."""
    in_files = f"(SELECT run_id, meter, block, bit_or(bits) AS bits FROM {files} GROUP BY ALL)"
    only_stored = f"FROM {stored} s LEFT JOIN {in_files} f ON {_same('s', 'f', 'run_id', 'meter', 'block')}"
    return f"""SET memory_limit = '{MEMORY_LIMIT}';
CREATE OR REPLACE TABLE {table} AS
SELECT run_id, meter, block, file, early, bit_count(bits) AS count,
       (block << {KEY_BLOCK_BITS}) + bit_position('1'::BIT, bits) - 1 AS first FROM (
    SELECT f.run_id, f.meter, f.block, f.file, false AS early, {_lacked("f.bits", "s.bits")} AS bits
    FROM {files} f LEFT JOIN {stored} s ON {_same("s", "f", "run_id", "meter", "block")}
    UNION ALL
    SELECT s.run_id, s.meter, s.block, NULL, false, {_lacked("s.kept", "f.bits")} {only_stored}
    UNION ALL
    SELECT s.run_id, s.meter, s.block, NULL, true, {_lacked("s.early", "f.bits")} {only_stored})
WHERE bit_count(bits) > 0;"""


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
    start, end = _timestamp(day), _timestamp(int(day) + 86_400)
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
CREATE TEMP TABLE touched AS SELECT DISTINCT run_id, meter FROM {gaps};
CREATE TEMP TABLE renewed AS
SELECT r.*, coalesce(t.missed, 0) AS missed
FROM ({schema.runs_of_minutes(f"(SELECT s.* FROM {schema.BY_MINUTE} s SEMI JOIN touched k ON {_same('s', 'k', 'run_id', 'meter')})")}) r
LEFT JOIN {schema.RUN_TOTALS} t ON {_same("t", "r", "run_id", "meter")};
DELETE FROM {schema.RUN_TOTALS} s WHERE EXISTS (SELECT 1 FROM renewed r WHERE {_same("s", "r", "run_id", "meter")});
INSERT INTO {schema.RUN_TOTALS} ({run_columns}, missed) SELECT * FROM renewed;
DROP TABLE renewed; DROP TABLE touched; DROP TABLE have;
COMMIT;"""


def missed_pass(since):
    """SQL, once every file is read: the missed readings of each run and meter of RUNS as the
    database now holds them (the slots up to its highest reading number without a reading with a
    pH, its numbers read from `since`, UTC seconds, on), where they are more than run_totals says;
    RUNS dropped. Counted from the files, a number only the database holds would count as missed,
    as would the numbers of a run's earlier days in another file."""
    return f"""SET memory_limit = '{MEMORY_LIMIT}';
CREATE TEMP TABLE numbered AS
SELECT s.run_id, s.meter, max(s.reading) AS last FROM {schema.READINGS} s
SEMI JOIN {RUNS} k ON {_same("s", "k", "run_id", "meter")} WHERE s.time >= {_timestamp(since)} GROUP BY ALL;
UPDATE {schema.RUN_TOTALS} t SET missed = n.last - t.ph_readings FROM numbered n
WHERE {_same("t", "n", "run_id", "meter")} AND n.last - t.ph_readings > coalesce(t.missed, 0);
DROP TABLE numbered;
DROP TABLE {RUNS};"""


def drop_tables(every=False):
    """SQL: the tables of a file's passes dropped (RUNS too if `every`)."""
    tables = (MINUTES, GAPS, UNMATCHED, LEFT_OUT, ADDED) + ((RUNS,) if every else ())
    return "\n".join(f"DROP TABLE IF EXISTS {table};" for table in tables)
