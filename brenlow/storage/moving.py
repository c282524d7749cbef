"""Readings into the typed tables of format 4, each exactly once.

The logger's batches reach the file through the op "duckdb_checkpoint_cpp" (a data table of pH
values and a state row with the reading's other fields as lists); the op "duckdb_sql_cpp" then
moves every batch staged in that data table into `readings`, in one transaction: a reading the
table already holds (a batch written twice, a writer killed after its commit, a repair that came
first) is skipped, the summaries take in only what was added, and the batches' rows and their data
table are dropped. A transaction that does not commit leaves the batches staged for the next move.
"""
from brenlow.core.reading import batch_columns, view_columns
from brenlow.storage import schema

LAB_STEP = "ph.lab"   # the step of every batch of readings (the meter of each reading in a list)


def staged_batches(data_table):
    """SQL: the state rows of the batches staged in `data_table`."""
    return f"pipeline_state WHERE step = '{LAB_STEP}' AND data_table = '{data_table}'"


def _staged_readings(data_table):
    """SQL: the readings staged in `data_table`, each once (a batch written twice shares its
    sample id with its copy)."""
    return f"""SELECT DISTINCT ON (run_id, meter, reading) * FROM (
    SELECT b.run_id,
           {view_columns("b", "s.idx + 1", "CASE WHEN isnan(s.value) THEN NULL ELSE s.value END")},
           b.meters[s.idx + 1] AS meter
    FROM {data_table} s JOIN (
        SELECT run_id, CAST(payload_json::JSON->>'$.sample_id' AS BIGINT) AS first_reading,
               {batch_columns()},
               CAST(payload_json::JSON->'$.meter' AS VARCHAR[]) AS meters
        FROM {staged_batches(data_table)}
    ) b ON b.first_reading = s.sample_id AND s.idx < len(b.reading)
)"""


def _staged_missed(data_table):
    return f"""SELECT run_id, meter, max(missed) AS missed FROM (
    SELECT run_id, unnest(CAST(payload_json::JSON->'$.missed_meter' AS VARCHAR[])) AS meter,
           unnest(CAST(payload_json::JSON->'$.missed' AS BIGINT[])) AS missed
    FROM {staged_batches(data_table)}
) GROUP BY ALL"""


def _same_reading(a, b):
    return f"{a}.run_id = {b}.run_id AND {a}.meter IS NOT DISTINCT FROM {b}.meter AND {a}.reading = {b}.reading"


def _same_key(a, b, *columns):
    return " AND ".join(f"{a}.{column} IS NOT DISTINCT FROM {b}.{column}" for column in columns)


def add_statements(incoming, missed):
    """SQL statements (without a transaction of their own) adding the readings of the relation
    `incoming` (the columns of `readings`, each reading at most once) that `readings` lacks, and
    the missed counts of the relation `missed` (run_id, meter, missed; the highest count wins),
    with the summaries kept current. The time range of `incoming` bounds what is read of the
    tables, so a write costs what it adds."""
    names = ", ".join(schema.READING_NAMES)
    minute_names = ", ".join(name for name, _ in schema.BY_MINUTE_COLUMNS)
    return f"""
CREATE TEMP TABLE incoming AS SELECT {names} FROM ({incoming});
CREATE TEMP TABLE fresh AS SELECT i.* FROM incoming i WHERE NOT EXISTS (
    SELECT 1 FROM (SELECT run_id, meter, reading FROM {schema.READINGS}
                   WHERE time BETWEEN (SELECT min(time) FROM incoming) AND (SELECT max(time) FROM incoming)) r
    WHERE {_same_reading("r", "i")});
INSERT INTO {schema.READINGS} SELECT {names} FROM fresh ORDER BY time, meter;
CREATE TEMP TABLE fresh_minutes AS {schema.minute_rows("fresh")};
CREATE TEMP TABLE merged_minutes AS SELECT {schema.merged_minutes("o", "n")}
FROM fresh_minutes n LEFT JOIN (
    SELECT * FROM {schema.BY_MINUTE}
    WHERE minute BETWEEN (SELECT min(minute) FROM fresh_minutes) AND (SELECT max(minute) FROM fresh_minutes)) o
ON {_same_key("o", "n", "run_id", "meter", "minute")};
DELETE FROM {schema.BY_MINUTE} o
WHERE o.minute BETWEEN (SELECT min(minute) FROM fresh_minutes) AND (SELECT max(minute) FROM fresh_minutes)
  AND EXISTS (SELECT 1 FROM fresh_minutes n WHERE {_same_key("o", "n", "run_id", "meter", "minute")});
INSERT INTO {schema.BY_MINUTE} ({minute_names}) SELECT * FROM merged_minutes ORDER BY minute, meter;
CREATE TEMP TABLE fresh_missed AS SELECT run_id, meter, max(missed) AS missed FROM ({missed}) GROUP BY ALL;
CREATE TEMP TABLE fresh_runs AS
WITH found AS ({schema.run_rows("fresh")}),
     keys AS (SELECT run_id, meter FROM found UNION SELECT run_id, meter FROM fresh_missed)
SELECT k.run_id, k.meter, f.started, f.ended, coalesce(f.readings, 0) AS readings,
       coalesce(f.ph_readings, 0) AS ph_readings, f.ph_mean, coalesce(f.ph_m2, 0) AS ph_m2, f.ph_min, f.ph_max,
       f.temperature_min, f.temperature_max, m.missed
FROM keys k LEFT JOIN found f ON {_same_key("f", "k", "run_id", "meter")}
LEFT JOIN fresh_missed m ON {_same_key("m", "k", "run_id", "meter")};
CREATE TEMP TABLE merged_runs AS
SELECT {schema.merged_runs("o", "n")}, greatest(coalesce(o.missed, 0), coalesce(n.missed, 0)) AS missed
FROM fresh_runs n LEFT JOIN {schema.RUN_TOTALS} o ON {_same_key("o", "n", "run_id", "meter")};
DELETE FROM {schema.RUN_TOTALS} o WHERE EXISTS (SELECT 1 FROM fresh_runs n WHERE {_same_key("o", "n", "run_id", "meter")});
INSERT INTO {schema.RUN_TOTALS} ({", ".join(name for name, _ in schema.RUN_TOTALS_COLUMNS if name != "missed")}, missed)
SELECT * FROM merged_runs;
DROP TABLE merged_runs; DROP TABLE fresh_runs; DROP TABLE fresh_missed; DROP TABLE merged_minutes;
DROP TABLE fresh_minutes; DROP TABLE fresh; DROP TABLE incoming;"""


def move_payload(duckdb_path, data_table, threads=None):
    """The duckdb_sql_cpp payload that moves the batches staged in `data_table` into the typed
    tables and drops them, with DuckDB's threads set to `threads` (None: as DuckDB sets them)."""
    sql = f"""{"" if threads is None else f"SET threads = {threads};"}
BEGIN TRANSACTION;
{schema.CREATE_TABLES}
{add_statements(_staged_readings("{in_table}"), _staged_missed("{in_table}"))}
DELETE FROM {staged_batches("{in_table}")};
DROP TABLE {{in_table}};
COMMIT;"""
    return {"duckdb_path": duckdb_path, "data_table": data_table, "out_table": schema.READINGS, "sql": sql}
