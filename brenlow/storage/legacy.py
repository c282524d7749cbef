"""Files of formats 1 to 3, read as format 4 reads: their readings, runs and minutes as
relations of the same columns, so that every query is written once (brenlow.storage.ledger), and
their move to format 4 (brenlow.storage.migrate).

In those formats a batch of readings stays where the op "duckdb_checkpoint_cpp" wrote it: the pH
values in the run's data table and the rest as JSON lists in the batch's state row. Format 1
holds one unnamed meter per run under the step "ph", format 2 a data table per meter (step
"ph.<meter>.<length>"), format 3 a lab's batches of all its meters under "ph.lab", the meter of
each reading in a list; the missed readings so far are in each state row."""
from brenlow.core.reading import batch_columns, view_columns
from brenlow.core.records import ROUNDING
from brenlow.storage import schema
from brenlow.storage.moving import LAB_STEP

STEP = "ph"
READING_STEPS = f"(step = '{STEP}' OR starts_with(step, '{STEP}.'))"

_NO_SAMPLES = "SELECT NULL::VARCHAR AS data_table, NULL::BIGINT AS idx, NULL::DOUBLE AS value, " \
              "NULL::BIGINT AS sample_id WHERE false"


def readings_select(data_tables, catalog=""):
    """SQL: one row per reading over the given data tables (names made by the op: letters,
    digits and '_' only), in the columns of format 4's `readings`; `catalog` prefixes every
    table ("old." for an attached file)."""
    samples = "\n    UNION ALL ".join(
        f"SELECT '{table}' AS data_table, idx, value, sample_id FROM {catalog}{table}" for table in sorted(data_tables))
    return f"""WITH batches AS (
    SELECT run_id, data_table,
        CAST(payload_json::JSON->>'$.sample_id' AS BIGINT) AS first_reading,
        {batch_columns()},
        CASE WHEN step = '{LAB_STEP}' THEN NULL ELSE payload_json::JSON->>'$.meter' END AS meter,
        CASE WHEN step = '{LAB_STEP}' THEN CAST(payload_json::JSON->'$.meter' AS VARCHAR[]) END AS meters
    FROM {catalog}pipeline_state WHERE {READING_STEPS}
), samples AS (
    {samples or _NO_SAMPLES}
)
SELECT b.run_id,
       {view_columns("b", "s.idx + 1", "CASE WHEN isnan(s.value) THEN NULL ELSE s.value END")},
       coalesce(b.meters[s.idx + 1], b.meter) AS meter
FROM samples s JOIN batches b ON b.data_table = s.data_table AND b.first_reading = s.sample_id"""


def missed_select(catalog=""):
    """SQL: each run's and meter's missed readings (run_id, meter, missed)."""
    return f"""SELECT run_id, meter, max(missed) AS missed FROM (
    SELECT run_id, payload_json::JSON->>'$.meter' AS meter, CAST(payload_json::JSON->>'$.missed' AS BIGINT) AS missed
    FROM {catalog}pipeline_state WHERE {READING_STEPS} AND step <> '{LAB_STEP}'
    UNION ALL
    SELECT run_id, unnest(CAST(payload_json::JSON->'$.missed_meter' AS VARCHAR[])) AS meter,
           unnest(CAST(payload_json::JSON->'$.missed' AS BIGINT[])) AS missed
    FROM {catalog}pipeline_state WHERE step = '{LAB_STEP}'
) GROUP BY ALL"""


_RUNS_SELECT = f"""SELECT readings.run_id AS run_id, min(time) AS started, max(time) AS ended, count(ph) AS readings,
       any_value(missed.missed) AS missed, avg(ph) AS mean_ph,
       CASE WHEN stddev_pop(ph) <= {ROUNDING} * greatest(1, abs(avg(ph))) THEN 0
            ELSE stddev_pop(ph) / sqrt(count(ph)) END AS se_ph,
       min(ph) AS min_ph, max(ph) AS max_ph, min(temperature) AS min_temperature,
       max(temperature) AS max_temperature, readings.meter AS meter
FROM readings JOIN ({missed_select()}) missed
  ON missed.run_id = readings.run_id AND missed.meter IS NOT DISTINCT FROM readings.meter
GROUP BY readings.run_id, readings.meter"""


def relations(data_tables):
    """SQL: the WITH clauses that give a file of formats 1 to 3 the relations `readings`, `runs`
    and `readings_by_minute` of format 4, made afresh from its data tables."""
    return (f"readings AS ({readings_select(data_tables)}), runs AS ({_RUNS_SELECT}), "
            f"{schema.BY_MINUTE} AS ({schema.minute_rows('readings')})")


def recorded_runs_select():
    """SQL: (run_id, data_table) of every batch of readings."""
    return f"SELECT DISTINCT run_id, data_table FROM pipeline_state WHERE {READING_STEPS}"
