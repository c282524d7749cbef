"""A database of formats 1 to 3 moved to format 4 before anything is written into it: the new file
is made beside the old one from what the old one holds (each reading once, the meter settings and
alarm events as they were) and takes its place only when its readings are those of the old file,
so a move that is stopped or fails leaves the old file as it was and is begun again by the next
writer.

One move at a time (brenlow.storage.move_lock): two writers that find the old format (a logger's
first write and a repair, two repairs) do not both make the new file; the second waits for the
first, or tries again later, and finds the move done.

DuckDB works within MEMORY_LIMIT, however large the file: a first pass counts the readings of
each batch's state row, then the readings go in a slice of state rows at a time, each slice of
about READINGS_PER_STEP readings, as the logger's batches go in (brenlow.storage.moving: a
reading already there is skipped, the summaries merged). DuckDB reads a table some thousand
rows at a time, and a state row of a long batch holds a thousand readings as JSON: the first
pass reads a run's rows a few at a time where its batches are long."""
import os
import shutil

from brenlow.core.errors import BrenlowError
from brenlow.core.records import counted
from brenlow.storage import database, ledger, legacy, move_lock, moving, schema

_MOVING = ".format4-part"
_BATCHES = "format4_move_batches"  # readings per state row of a batch, the first pass's count
_LISTED = "format4_move_listed"    # the readings per run and meter that the old file's batches list
MEMORY_LIMIT = "256MB"
READINGS_PER_STEP = 100_000  # readings of the old file's batches DuckDB holds at a time, at most
VECTOR_ROWS = 2_048         # rows DuckDB reads at a time
THREADS = 1
_LIMITS = f"SET memory_limit = '{MEMORY_LIMIT}';\nSET threads = {THREADS};"


def ready(host, path, say=None, wait=True):
    """Makes `path` ready for writing in format 4: a new file gets the tables and views, a file
    of an older format is moved (told to `say`, when given); a newer format is refused. While
    another process moves the file: with `wait`, says so once and waits for the move's end;
    without (a logger's write), raises a DatabaseError of the kind LOCKED, so the write is tried
    again later."""
    say = say or (lambda line: None)
    if _to_move(path):
        with move_lock.held(path, say, wait):
            if _to_move(path):  # not moved by the process this one waited for
                move(host, path, say)
    ledger.create_views(host, path)


def _to_move(path):
    """Whether `path` is a file of an older format with state rows. A file without them holds no
    batch to move (a first writer was killed between making the file and its first commit): it
    gets the tables and views in place."""
    return os.path.exists(path) and ledger.check_format(path) < schema.FORMAT_VERSION \
        and database.has_table(path, "pipeline_state")


def move(host, path, say):
    """Moves the file of an older format, which has state rows, to format 4. Only the holder of
    the move lock calls it."""
    say(f"moving {path} to format 4 (each reading once in the table readings, with summaries per minute and run); "
        f"the file stays as it is until the move is complete")
    target = path + _MOVING
    _remove_part(target)  # left by a mover that was killed: no one else moves now
    try:
        # The old file's write-ahead log is merged into it first: a file attached read-only does not replay it.
        database.run_sql(host, path, "CHECKPOINT;")
        tables = sorted({table for _, table in database.query(path, legacy.recorded_runs_select())[1]})
        _count_batches(host, path, target, tables)
        _fill(host, path, target, _slices(target))
        readings, runs = _checked(path, target)
        database.run_sql(host, target, f"DROP TABLE {_LISTED};")
        ledger.create_views(host, target)
        _put_in_place(target, path)
    finally:
        _remove_part(target)
    say(f"{path} is in format 4: {counted(readings, 'reading')} of {counted(runs, 'run')}")


def _remove_part(target):
    database.remove_file(target)
    shutil.rmtree(target + ".tmp", ignore_errors=True)  # DuckDB's temporary directory


def _between(first, last):
    return f"rowid BETWEEN {first} AND {last}"


def _count_steps(path, tables):
    """SQL conditions on the old file's state rows, each picking those that one statement counts
    the readings of: a data table's rows, so many at a time that DuckDB holds at most
    READINGS_PER_STEP readings of them (by the table's longest batch)."""
    _, spans = database.query(path, f"SELECT data_table, min(rowid), max(rowid) FROM pipeline_state "
                                    f"WHERE {legacy.READING_STEPS} GROUP BY ALL")
    _, rows = database.query(path, f"SELECT data_table, max(n) FROM (SELECT data_table, count(*) AS n FROM "
                                   f"({legacy.samples_select(tables)}) GROUP BY data_table, sample_id) GROUP BY ALL")
    longest = dict(rows)
    steps = []
    for data_table, first, last in spans:
        rows = READINGS_PER_STEP // longest.get(data_table, 1)
        of_table = f"data_table = {database.text_literal(data_table)}"
        if rows >= VECTOR_ROWS:
            steps.append(of_table)
        else:
            steps.extend(f"{of_table} AND {_between(start, min(start + rows, last + 1) - 1)}"
                         for start in range(first, last + 1, max(rows, 1)))
    return steps


def _count_batches(host, path, target, tables):
    """The first pass: each state row of a batch (its rowid, data table, sample id and count of
    readings) in the table _BATCHES of the new file."""
    counts = "\n".join(f"""INSERT INTO {_BATCHES}
SELECT state_row, data_table, b.sample_id, len(b.reading) FROM (
    SELECT rowid AS state_row, data_table,
           json_transform(payload_json, '{{"sample_id": "BIGINT", "reading": ["BIGINT"]}}') AS b
    FROM old.pipeline_state WHERE {legacy.READING_STEPS} AND {step});""" for step in _count_steps(path, tables))
    database.run_sql(host, target, f"""{_LIMITS}
ATTACH {database.text_literal(path)} AS old (READ_ONLY);
BEGIN TRANSACTION;
CREATE TABLE {_BATCHES} (state_row BIGINT, data_table VARCHAR, first_reading BIGINT, readings BIGINT);
{counts}
COMMIT;
DETACH old;""")


def _slices(target):
    """The old file's state rows of batches in slices of about READINGS_PER_STEP readings, in the
    order they were written: [(first rowid, last rowid, {data table: (first, last sample id)})]."""
    _, rows = database.query(target, f"""SELECT slice, data_table, min(state_row), max(state_row),
       min(first_reading), max(first_reading) FROM (
    SELECT *, (sum(readings) OVER (ORDER BY state_row) - readings) // {READINGS_PER_STEP} AS slice FROM {_BATCHES})
GROUP BY ALL ORDER BY slice, data_table""")
    slices = {}
    for number, data_table, first_row, last_row, first_id, last_id in rows:
        first, last, sample_ids = slices.get(number, (first_row, last_row, {}))
        sample_ids[data_table] = (first_id, last_id)
        slices[number] = (min(first, first_row), max(last, last_row), sample_ids)
    return [slices[number] for number in sorted(slices)]


def _slice_statements(first, last, sample_ids):
    """SQL: the readings of the state rows `first` to `last` (their data rows within the sample
    ids `sample_ids`) added to the new file, each once, in a transaction; and in the table
    `listed`, per run and meter, those of their keys that `readings` lacked before. A key an
    earlier slice listed is in `readings` by then, so each is counted once; one the new file
    lost is counted again, and the counts then differ."""
    names = ", ".join(schema.READING_NAMES)
    samples = f"({legacy.samples_select(sample_ids, 'old.', sample_ids)})"
    return f"""BEGIN TRANSACTION;
CREATE TEMP TABLE slice_states AS {legacy.batch_states('old.', _between(first, last))};
CREATE TEMP TABLE slice_rows AS {legacy.batch_rows('slice_states')};
INSERT INTO listed
SELECT run_id, meter, count(*) FROM (SELECT run_id, meter, reading, min(time) AS time FROM slice_rows GROUP BY ALL) k
WHERE NOT EXISTS (SELECT 1 FROM {schema.READINGS} r
                  WHERE r.time BETWEEN (SELECT min(time) FROM slice_rows) AND (SELECT max(time) FROM slice_rows)
                    AND r.run_id = k.run_id AND r.meter IS NOT DISTINCT FROM k.meter AND r.reading = k.reading)
GROUP BY ALL;
{moving.add_statements(f"SELECT {names} FROM ({legacy.joined(samples, 'slice_rows')}) "
                       f"QUALIFY row_number() OVER (PARTITION BY run_id, meter, reading) = 1",
                       legacy.missed_rows('slice_states'))}
DROP TABLE slice_rows;
DROP TABLE slice_states;
COMMIT;"""


def _fill(host, path, target, slices):
    """Makes the new file `target` from the old one: its state rows but the batches', and the
    readings each once, slice by slice in the order they were written, with their summaries
    (brenlow.storage.moving); and the table _LISTED, the count of readings per run and meter
    that the old file's batches list."""
    added = "\n".join(_slice_statements(*piece) for piece in slices)
    database.run_sql(host, target, f"""{_LIMITS}
ATTACH {database.text_literal(path)} AS old (READ_ONLY);
DROP TABLE {_BATCHES};
BEGIN TRANSACTION;
CREATE TABLE pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, data_table TEXT, payload_json TEXT);
INSERT INTO pipeline_state SELECT * FROM old.pipeline_state WHERE NOT {legacy.READING_STEPS};
{schema.CREATE_TABLES}
COMMIT;
CREATE TEMP TABLE listed (run_id VARCHAR, meter VARCHAR, readings BIGINT);
{added}
CREATE TABLE {_LISTED} AS SELECT run_id, meter, sum(readings) AS readings FROM listed GROUP BY ALL;
DROP TABLE listed;
DETACH old;""")


def _checked(path, target):
    """(readings, runs) of the new file, once it holds as many readings of each run and meter as
    the old file's batches list (each (run, meter, reading) once); else raises, the old file as
    it was."""
    _, rows = database.query(target, f"""SELECT coalesce(l.run_id, m.run_id), coalesce(l.meter, m.meter),
       coalesce(l.readings, 0), coalesce(m.readings, 0)
FROM {_LISTED} l FULL JOIN (SELECT run_id, meter, count(*) AS readings FROM {schema.READINGS} GROUP BY ALL) m
  ON m.run_id = l.run_id AND m.meter IS NOT DISTINCT FROM l.meter
ORDER BY ALL""")
    differ = [row for row in rows if row[2] != row[3]]
    if differ:
        run_id, meter, listed, moved = differ[0]
        of = f"run {run_id}" + (f" (meter {meter})" if meter is not None else "")
        raise BrenlowError(f"cannot move {path} to format 4: the new file's readings differ from the old one's for "
                           f"{counted(len(differ), 'run or meter', 'runs or meters')} ({of}: {moved} where the old "
                           f"one holds {listed}); {path} stays as it was")
    return sum(row[3] for row in rows), len({row[0] for row in rows})


def _put_in_place(target, path):
    try:
        os.replace(target, path)
    except OSError as error:
        raise BrenlowError(f"cannot put the moved {path} in place: {error.strerror}") from None
