"""Files of formats 1 to 3, read as format 4 reads: their readings, runs and minutes as
relations of the same columns, so that every query is written once (brenlow.storage.ledger), and
their move to format 4 (brenlow.storage.migrate).

In those formats a batch of readings stays where the op "duckdb_checkpoint_cpp" wrote it: the pH
values in the run's data table and the rest as JSON lists in the batch's state row. Format 1
holds one unnamed meter per run under the step "ph", format 2 a data table per meter (step
"ph.<meter>.<length>"), format 3 a lab's batches of all its meters under "ph.lab", the meter of
each reading in a list; the missed readings so far are in each state row."""
import json

from brenlow.core.reading import FIELDS, PH, batch_lists
from brenlow.core.records import ROUNDING
from brenlow.storage import schema
from brenlow.storage.moving import LAB_STEP

STEP = "ph"
READING_STEPS = f"(step = '{STEP}' OR starts_with(step, '{STEP}.'))"

_NO_SAMPLES = "SELECT NULL::VARCHAR AS data_table, NULL::BIGINT AS idx, NULL::DOUBLE AS value, " \
              "NULL::BIGINT AS sample_id WHERE false"


_READINGS_KEYS = {"sample_id": "BIGINT", **batch_lists(), "meter": "JSON"}
_MISSED_KEYS = {"meter": "JSON", "missed": "JSON", "missed_meter": ["VARCHAR"]}
_STATE_KEYS = {**_READINGS_KEYS, **_MISSED_KEYS}  # what batch_rows and missed_rows read of a state row


def batch_states(catalog="", where="true", keys=_STATE_KEYS):
    """SQL: the state rows of batches (those matching `where` as well): run_id, step, data_table
    and `b`, the keys `keys` ({key: type}, as DuckDB's json_transform takes them) of the row's
    JSON, which is read once for all of them."""
    return f"""SELECT run_id, step, data_table, json_transform(payload_json, '{json.dumps(keys)}') AS b
FROM {catalog}pipeline_state WHERE {READING_STEPS} AND ({where})"""


def batch_rows(states):
    """SQL: one row per reading that the state rows `states` (a relation as batch_states makes)
    list: run_id, data_table, first_reading (the batch's sample id), idx (its place in the batch),
    every field but the pH (typed as in `readings`) and the meter. The lists are taken apart
    before any join, so that no row carries a batch's lists."""
    fields = ",\n       ".join(f"CAST(unnest(b.{field.stored}) AS {field.sql}) AS {field.column}"
                               for field in FIELDS if field is not PH)
    return f"""SELECT run_id, data_table, b.sample_id AS first_reading, unnest(range(len(b.reading))) AS idx,
       {fields},
       coalesce(unnest(CASE WHEN step = '{LAB_STEP}' THEN CAST(b.meter AS VARCHAR[]) END),
                CASE WHEN step = '{LAB_STEP}' THEN NULL ELSE b.meter->>'$' END) AS meter
FROM {states}"""


def missed_rows(states):
    """SQL: the missed readings so far that each of the state rows `states` (as batch_states
    makes) holds, per meter (run_id, meter, missed)."""
    return f"""SELECT run_id, b.meter->>'$' AS meter, CAST(b.missed AS BIGINT) AS missed FROM {states}
WHERE step <> '{LAB_STEP}'
UNION ALL
SELECT run_id, unnest(b.missed_meter) AS meter, unnest(CAST(b.missed AS BIGINT[])) AS missed FROM {states}
WHERE step = '{LAB_STEP}'"""


def samples_select(data_tables, catalog="", sample_ids=None):
    """SQL: the pH values of the given data tables (names made by the op: letters, digits and
    '_' only), each row with its table's name; `catalog` prefixes every table ("old." for an
    attached file). `sample_ids` ({table: (first, last)}), when given, keeps those of each table
    within its range."""
    def rows(table):
        within = "" if sample_ids is None else f" WHERE sample_id BETWEEN {sample_ids[table][0]} AND {sample_ids[table][1]}"
        return f"SELECT '{table}' AS data_table, idx, value, sample_id FROM {catalog}{table}{within}"
    samples = "\n    UNION ALL ".join(rows(table) for table in sorted(data_tables))
    return samples or _NO_SAMPLES


def joined(samples, batches):
    """SQL: one row per reading in the columns of format 4's `readings`, from `samples` and
    `batches`, a table's name or a subquery in parentheses each (of the rows of samples_select
    and of batch_rows)."""
    columns = ", ".join("CASE WHEN isnan(s.value) THEN NULL ELSE s.value END AS ph" if field is PH
                        else f"b.{field.column}" for field in FIELDS)
    return f"""SELECT b.run_id, {columns}, b.meter
FROM {samples} s JOIN {batches} b
  ON b.data_table = s.data_table AND b.first_reading = s.sample_id AND b.idx = s.idx"""


def readings_select(data_tables, catalog=""):
    """SQL: one row per reading over the given data tables, in the columns of format 4's
    `readings`; `catalog` as for samples_select."""
    return joined(f"({samples_select(data_tables, catalog)})",
                  f"({batch_rows(f'({batch_states(catalog, keys=_READINGS_KEYS)})')})")


def missed_select(catalog=""):
    """SQL: each run's and meter's missed readings (run_id, meter, missed)."""
    return (f"SELECT run_id, meter, max(missed) AS missed "
            f"FROM ({missed_rows(f'({batch_states(catalog, keys=_MISSED_KEYS)})')}) GROUP BY ALL")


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
