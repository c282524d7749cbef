"""A database of formats 1 to 3 moved to format 4 before anything is written into it: the new file
is made beside the old one from what the old one holds (each reading once, the meter settings and
alarm events as they were) and takes its place only when complete, so a move that is stopped
leaves the old file as it was and is begun again by the next writer."""
import os

from brenlow.core.errors import BrenlowError
from brenlow.core.records import counted
from brenlow.storage import database, ledger, legacy, schema

_MOVING = ".format4-part"


def ready(host, path, say=None):
    """Makes `path` ready for writing in format 4: a new file gets the tables and views, a file
    of an older format is moved (told to `say`, when given); a newer format is refused. A file
    without state rows holds no batch to move (a first writer was killed between making the file
    and its first commit): it gets the tables and views in place."""
    older = os.path.exists(path) and ledger.check_format(path) < schema.FORMAT_VERSION
    if older and database.has_table(path, "pipeline_state"):
        move(host, path, say or (lambda line: None))
    ledger.create_views(host, path)


def move(host, path, say):
    """Moves the file of an older format, which has state rows, to format 4."""
    tables = {table for _, table in database.query(path, legacy.recorded_runs_select())[1]}
    say(f"moving {path} to format 4 (each reading once in the table readings, with summaries per minute and run); "
        f"the file stays as it is until the move is complete")
    target = path + _MOVING
    database.remove_file(target)
    # The old file's write-ahead log is merged into it first: a file attached read-only does not replay it.
    database.run_sql(host, path, "CHECKPOINT;")
    old = database.text_literal(path)
    missed = legacy.missed_select("old.")
    names = ", ".join(schema.READING_NAMES)
    run_columns = ", ".join(name for name, _ in schema.RUN_TOTALS_COLUMNS if name != "missed")
    database.run_sql(host, target, f"""ATTACH {old} AS old (READ_ONLY);
CREATE TABLE pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT, data_table TEXT, payload_json TEXT);
INSERT INTO pipeline_state SELECT * FROM old.pipeline_state WHERE NOT {legacy.READING_STEPS};
{schema.CREATE_TABLES}
INSERT INTO {schema.READINGS}
SELECT DISTINCT ON (run_id, meter, reading) {names} FROM ({legacy.readings_select(tables, "old.")})
ORDER BY time, meter;
INSERT INTO {schema.BY_MINUTE} {schema.minute_rows(schema.READINGS)} ORDER BY minute, meter;
INSERT INTO {schema.RUN_TOTALS} ({run_columns}, missed)
SELECT r.*, coalesce(m.missed, 0) FROM ({schema.run_rows(schema.READINGS)}) r
LEFT JOIN ({missed}) m
  ON m.run_id = r.run_id AND m.meter IS NOT DISTINCT FROM r.meter;
DETACH old;""")
    ledger.create_views(host, target)
    _, counts = database.query(target, f"SELECT count(*), count(DISTINCT run_id) FROM {schema.READINGS}")
    try:
        os.replace(target, path)
    except OSError as error:
        raise BrenlowError(f"cannot put the moved {path} in place: {error.strerror}") from None
    readings, runs = counts[0]
    say(f"{path} is in format 4: {counted(readings, 'reading')} of {counted(runs, 'run')}")
