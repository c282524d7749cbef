"""The tables of brenlow.duckdb in format 4, where a reader with DuckDB alone starts.

`readings` holds every reading once, typed: one row per (run_id, meter, reading), appended in
time order, so that DuckDB's zone maps on `time` skip all but the stretch a query asks for.
`readings_by_minute` sums up each meter's readings per minute of a run (count, min, max, mean
and spread, first and last), and `run_totals` each run and meter, both kept current with every
write: a long range is drawn from a few thousand rows and the runs are listed without reading
the readings. The column names of `readings` come from the declaration of a reading
(brenlow.core.reading.FIELDS). `pipeline_state` keeps what the op "duckdb_checkpoint_cpp"
writes: each run's meter settings and each alarm event transition for good, and a batch of
readings only until it is moved into `readings` (its data table is dropped then).
"""
from brenlow.core.reading import FIELDS
from brenlow.core.records import ROUNDING

FORMAT_VERSION = 4        # the format this brenlow writes and the newest it reads
FORMAT_TABLE = "brenlow_format"
READINGS = "readings"
BY_MINUTE = "readings_by_minute"
RUN_TOTALS = "run_totals"

# The typed columns of a reading: the run first and the meter last, as in the files of format 3.
READING_COLUMNS = (("run_id", "VARCHAR"), *((field.column, field.sql) for field in FIELDS), ("meter", "VARCHAR"))
READING_NAMES = tuple(name for name, _ in READING_COLUMNS)

# Per run, meter and minute. The pH's mean and m2 (the sum of squared distances from that
# mean) merge exactly across minutes (ph_readings counts the readings with a pH).
BY_MINUTE_COLUMNS = (
    ("run_id", "VARCHAR"), ("meter", "VARCHAR"), ("minute", "TIMESTAMP"), ("readings", "BIGINT"),
    ("ph_readings", "BIGINT"), ("ph_mean", "DOUBLE"), ("ph_m2", "DOUBLE"), ("ph_min", "DOUBLE"),
    ("ph_max", "DOUBLE"), ("first_time", "TIMESTAMP"), ("first_ph", "DOUBLE"), ("last_time", "TIMESTAMP"),
    ("last_ph", "DOUBLE"), ("temperature_readings", "BIGINT"), ("temperature_mean", "DOUBLE"),
    ("temperature_min", "DOUBLE"), ("temperature_max", "DOUBLE"))

RUN_TOTALS_COLUMNS = (
    ("run_id", "VARCHAR"), ("meter", "VARCHAR"), ("started", "TIMESTAMP"), ("ended", "TIMESTAMP"),
    ("readings", "BIGINT"), ("missed", "BIGINT"), ("ph_readings", "BIGINT"), ("ph_mean", "DOUBLE"),
    ("ph_m2", "DOUBLE"), ("ph_min", "DOUBLE"), ("ph_max", "DOUBLE"), ("temperature_min", "DOUBLE"),
    ("temperature_max", "DOUBLE"))


def _create(table, columns):
    body = ", ".join(f"{name} {kind}" for name, kind in columns)
    return f"CREATE TABLE IF NOT EXISTS {table} ({body});"


CREATE_TABLES = "\n".join([
    _create(READINGS, READING_COLUMNS),
    _create(BY_MINUTE, BY_MINUTE_COLUMNS),
    _create(RUN_TOTALS, RUN_TOTALS_COLUMNS),
    f"CREATE TABLE IF NOT EXISTS {FORMAT_TABLE} (version INTEGER PRIMARY KEY);",
    # Not INSERT OR IGNORE: its check of the key loads the table's index, a few ms of every write.
    f"INSERT INTO {FORMAT_TABLE} SELECT {FORMAT_VERSION} "
    f"WHERE NOT EXISTS (SELECT 1 FROM {FORMAT_TABLE} WHERE version = {FORMAT_VERSION});",
])

def runs_select(totals=RUN_TOTALS):
    """SQL: the runs as the view `runs` shows them (the columns of format 3), one row per run and
    meter, from `totals` (the columns of run_totals). `readings` counts those with a pH: a
    reading without one is among the missed."""
    return f"""SELECT run_id, started, ended, ph_readings AS readings, missed,
       ph_mean AS mean_ph,
       CASE WHEN ph_readings = 0 THEN NULL
            WHEN sqrt(ph_m2 / ph_readings) <= {ROUNDING} * greatest(1, abs(ph_mean)) THEN 0
            ELSE sqrt(ph_m2 / ph_readings) / sqrt(ph_readings) END AS se_ph,
       ph_min AS min_ph, ph_max AS max_ph,
       temperature_min AS min_temperature, temperature_max AS max_temperature,
       meter
FROM {totals}"""


def minute_rows(source):
    """SQL: the rows of readings_by_minute for the readings of `source` (a relation with the
    columns of `readings`)."""
    return f"""SELECT run_id, meter, time_bucket(INTERVAL 1 minute, time) AS minute, count(*) AS readings,
       count(ph) AS ph_readings, avg(ph) AS ph_mean, coalesce(var_pop(ph) * count(ph), 0) AS ph_m2,
       min(ph) AS ph_min, max(ph) AS ph_max, min(time) AS first_time, arg_min(ph, time) AS first_ph,
       max(time) AS last_time, arg_max(ph, time) AS last_ph, count(temperature) AS temperature_readings,
       avg(temperature) AS temperature_mean, min(temperature) AS temperature_min,
       max(temperature) AS temperature_max
FROM {source} GROUP BY run_id, meter, minute"""


def _merged_mean(count_a, mean_a, count_b, mean_b):
    total = f"({count_a} + {count_b})"
    return (f"CASE WHEN {total} = 0 THEN NULL "
            f"ELSE (coalesce({mean_a}, 0) * {count_a} + coalesce({mean_b}, 0) * {count_b}) / {total} END")


def _merged_m2(count_a, mean_a, m2_a, count_b, mean_b, m2_b):
    """Chan's combination of two groups' sums of squared distances."""
    total = f"({count_a} + {count_b})"
    return (f"CASE WHEN {count_a} = 0 THEN {m2_b} WHEN {count_b} = 0 THEN {m2_a} "
            f"ELSE {m2_a} + {m2_b} + ({mean_b} - {mean_a}) * ({mean_b} - {mean_a}) * {count_a} * {count_b} / {total} END")


def _least(a, b):
    return f"least({a}, {b})"


def _greatest(a, b):
    return f"greatest({a}, {b})"


def _count(table, column):
    return f"coalesce({table}.{column}, 0)"


def _merged_readings(old, new):
    """The select list's part both summaries share: the readings, the pH's count, mean, spread
    and extremes, merged."""
    return [f"{_count(old, 'readings')} + {new}.readings",
            f"{_count(old, 'ph_readings')} + {new}.ph_readings",
            _merged_mean(_count(old, "ph_readings"), f"{old}.ph_mean", f"{new}.ph_readings", f"{new}.ph_mean"),
            _merged_m2(_count(old, "ph_readings"), f"{old}.ph_mean", f"coalesce({old}.ph_m2, 0)",
                       f"{new}.ph_readings", f"{new}.ph_mean", f"{new}.ph_m2"),
            _least(f"{old}.ph_min", f"{new}.ph_min"), _greatest(f"{old}.ph_max", f"{new}.ph_max")]


def _merged_temperature_extremes(old, new):
    return [_least(f"{old}.temperature_min", f"{new}.temperature_min"),
            _greatest(f"{old}.temperature_max", f"{new}.temperature_max")]


def merged_minutes(old, new):
    """SQL select list: a row of readings_by_minute merging `old` (an existing row, columns NULL
    when none) with `new` (the rows of minute_rows for readings just added)."""
    first_old = f"{old}.first_time IS NOT NULL AND {old}.first_time <= {new}.first_time"
    last_old = f"{old}.last_time IS NOT NULL AND {old}.last_time >= {new}.last_time"
    return ",\n       ".join([
        f"{new}.run_id", f"{new}.meter", f"{new}.minute",
        *_merged_readings(old, new),
        f"CASE WHEN {first_old} THEN {old}.first_time ELSE {new}.first_time END",
        f"CASE WHEN {first_old} THEN {old}.first_ph ELSE {new}.first_ph END",
        f"CASE WHEN {last_old} THEN {old}.last_time ELSE {new}.last_time END",
        f"CASE WHEN {last_old} THEN {old}.last_ph ELSE {new}.last_ph END",
        f"{_count(old, 'temperature_readings')} + {new}.temperature_readings",
        _merged_mean(_count(old, "temperature_readings"), f"{old}.temperature_mean",
                     f"{new}.temperature_readings", f"{new}.temperature_mean"),
        *_merged_temperature_extremes(old, new),
    ])


def run_rows(source):
    """SQL: the rows of run_totals, but the missed readings, of the readings of `source` (a
    relation with the columns of `readings`)."""
    return f"""SELECT run_id, meter, min(time) AS started, max(time) AS ended, count(*) AS readings,
       count(ph) AS ph_readings, avg(ph) AS ph_mean, coalesce(var_pop(ph) * count(ph), 0) AS ph_m2,
       min(ph) AS ph_min, max(ph) AS ph_max, min(temperature) AS temperature_min,
       max(temperature) AS temperature_max
FROM {source} GROUP BY run_id, meter"""


def merged_runs(old, new):
    """SQL select list: a row of run_totals but the missed readings, merging `old` (an existing
    row, columns NULL when none) with `new` (a row of run_rows for readings just added)."""
    return ",\n       ".join([
        f"{new}.run_id", f"{new}.meter",
        _least(f"{old}.started", f"{new}.started"), _greatest(f"{old}.ended", f"{new}.ended"),
        *_merged_readings(old, new),
        *_merged_temperature_extremes(old, new),
    ])


def runs_of_minutes(minutes):
    """SQL: the rows of run_totals, but the missed readings, of the minute rows `minutes` (the
    columns of readings_by_minute): the pH's spread pooled exactly over the minutes."""
    return f"""WITH m AS (SELECT * FROM {minutes}),
pooled AS (SELECT run_id, meter, sum(ph_mean * ph_readings) / nullif(sum(ph_readings), 0) AS mean
           FROM m WHERE ph_readings > 0 GROUP BY ALL)
SELECT m.run_id, m.meter, min(first_time) AS started, max(last_time) AS ended, sum(readings) AS readings,
       sum(ph_readings) AS ph_readings, any_value(p.mean) AS ph_mean,
       coalesce(sum(ph_m2 + ph_readings * (ph_mean - p.mean) * (ph_mean - p.mean)) FILTER (WHERE ph_readings > 0), 0)
           AS ph_m2,
       min(ph_min) AS ph_min, max(ph_max) AS ph_max, min(temperature_min) AS temperature_min,
       max(temperature_max) AS temperature_max
FROM m LEFT JOIN pooled p ON p.run_id = m.run_id AND p.meter IS NOT DISTINCT FROM m.meter
GROUP BY m.run_id, m.meter"""
