"""The day files of readings (readings-YYYYMMDD.csv) kept for a number of days: an older one is
removed only once the database holds every reading of it, checked, not assumed: DuckDB reads the
file and looks up each reading's key (run, meter, reading number) in `readings` over the file's
day, read-only, a comparison that must find none missing (brenlow.storage.csv_import); a count
per minute could match for other readings. Never removed: the newest file, the day files of the
days kept (today's among them), readings.csv and the files begun on a change of columns
(readings-<UTC time>.csv). Each removal is recorded in the audit trail first (kind "retention",
`what` the file)."""
import os

from brenlow.core.records import counted
from brenlow.storage import csv_files, csv_import, database
from brenlow.trail import audit

KEY = "keep-csv-days"  # the option, as the lines name it


def old_day_files(folder, keep_days, now):
    """The folder's day files of a day more than `keep_days` days before the UTC day of `now`
    (UTC seconds), but its newest file."""
    today = now - now % csv_files.DAY
    return [path for path in csv_files.all_files(folder)[:-1]
            if (day := csv_files.day_of(path)) is not None and day < today - keep_days * csv_files.DAY]


def _record_removal(folder, name, path, why):
    """The audit record of a day file's removal, appended before it is removed: a file of the
    record is never gone without one (brenlow verify looks for it)."""
    audit.append(folder, [audit.Record("retention", name, old=f"{os.path.getsize(path)} bytes", reason=why)])


def remove_stored(duckdb_path, folder, keep_days, now):
    """Removes the old day files whose readings the database holds; returns (line, removed) for
    each old day file."""
    database_name = os.path.basename(duckdb_path)
    lines = []
    for path in old_day_files(folder, keep_days, now):
        name = os.path.basename(path)
        why_kept = None
        try:
            columns = csv_files.columns_of(path)
            if columns is None:
                why_kept = "its first line is not the header of brenlow's readings"
            elif not os.path.exists(duckdb_path):
                why_kept = f"there is no {database_name} to hold its readings"
            else:
                day = csv_files.day_of(path)
                _, rows = database.query(duckdb_path, csv_import.lacking(path, columns, day, day + csv_files.DAY),
                                         allow_files=True)
                readings, lacking = rows[0]
                if lacking:
                    why_kept = f"{counted(lacking, 'reading')} of it {'is' if lacking == 1 else 'are'} not in " \
                               f"{database_name}: brenlow repair adds them"
                else:
                    held = "is" if readings == 1 else "are all"
                    why = f"its {counted(readings, 'reading')} {held} in {database_name} ({KEY} {keep_days})"
                    _record_removal(folder, name, path, why)
                    os.remove(path)
                    lines.append((f"removed {name}: {why}", True))
                    continue
        except FileNotFoundError:
            continue  # removed meanwhile
        except OSError as error:
            why_kept = error.strerror or str(error)
        except database.DatabaseError as error:
            why_kept = f"cannot check it: {error}"
        except audit.AuditError as error:
            why_kept = f"its removal cannot be recorded: {error}"
        lines.append((f"kept {name}, older than {KEY} {keep_days}: {why_kept}", False))
    return lines
