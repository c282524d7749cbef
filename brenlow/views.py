"""The views `readings` (one row per reading) and `runs` (one row per run), made with the op
"duckdb_sql_cpp" over every run's data table and the batches' state rows."""

_BATCH_COLUMNS = """
        CAST(payload_json::JSON->>'$.sample_id' AS BIGINT) AS first_reading,
        CAST(payload_json::JSON->'$.reading' AS BIGINT[]) AS reading,
        CAST(payload_json::JSON->'$.time' AS VARCHAR[]) AS time,
        CAST(payload_json::JSON->'$.temperature' AS DOUBLE[]) AS temperature,
        CAST(payload_json::JSON->'$.mean' AS DOUBLE[]) AS window_mean,
        CAST(payload_json::JSON->'$.se' AS DOUBLE[]) AS window_se,
        CAST(payload_json::JSON->'$.samples' AS BIGINT[]) AS window_samples,
        CAST(payload_json::JSON->'$.status' AS VARCHAR[]) AS status"""

RUNS_SQL = """CREATE OR REPLACE VIEW runs AS
WITH missed AS (
    SELECT run_id, max(CAST(payload_json::JSON->>'$.missed' AS BIGINT)) AS missed
    FROM pipeline_state WHERE step = 'ph' GROUP BY run_id
)
SELECT run_id,
       min(time) AS started,
       max(time) AS ended,
       count(ph) AS readings,
       any_value(missed.missed) AS missed,
       avg(ph) AS mean_ph,
       stddev_pop(ph) / sqrt(count(ph)) AS se_ph,
       min(ph) AS min_ph,
       max(ph) AS max_ph,
       min(temperature) AS min_temperature,
       max(temperature) AS max_temperature
FROM readings JOIN missed USING (run_id) GROUP BY run_id;"""


def readings_sql(data_tables):
    """The `readings` view over the given data tables (names made by duckdb_checkpoint_cpp,
    letters, digits and '_' only)."""
    samples = "\n    UNION ALL ".join(
        f"SELECT '{table}' AS data_table, idx, value, sample_id FROM {table}" for table in sorted(data_tables))
    return f"""CREATE OR REPLACE VIEW readings AS
WITH batches AS (
    SELECT run_id, data_table,{_BATCH_COLUMNS}
    FROM pipeline_state WHERE step = 'ph'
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
    """(Re)creates both views so that they cover `data_tables`."""
    payload = {"duckdb_path": duckdb_path, "data_table": sorted(data_tables)[0], "out_table": "readings",
               "sql": readings_sql(data_tables) + "\n" + RUNS_SQL}
    host.run_op("duckdb_sql_cpp", payload)
