"""The day files of readings (readings-YYYYMMDD.csv) kept for a number of days: an older one is
removed only once the database holds every reading of it, checked, not assumed: DuckDB reads the
file and looks up each reading's key (run, meter, reading number) in `readings` over the file's
day, read-only, a comparison that must find none missing (brenlow.storage.csv_import); a count
per minute could match for other readings. Never removed: the newest file, the day files of the
days kept (today's among them), readings.csv and the files begun on a change of columns
(readings-<UTC time>.csv)."""
import dataclasses
import os

from brenlow.core.records import counted
from brenlow.storage import csv_files, csv_import, database
from brenlow.trail import audit

KEY = "keep-csv-days"  # the option, as the lines name it


@dataclasses.dataclass
class DayCheck:
    """What the check of an old day file found: its line, whether it was removed, and then how
    many readings the database was found to hold of it."""
    name: str
    line: str
    removed: bool
    readings: int = 0

    def audit_record(self, database_name, keep_days):
        """The audit record of a file removed: which, the rule, and why it was safe."""
        held = "is" if self.readings == 1 else "are all"
        return audit.Record("retention", f"removed {self.name}", old=self.name,
                            reason=f"{KEY} {keep_days}: older than {counted(keep_days, 'day')}, and its "
                                   f"{counted(self.readings, 'reading')} {held} in {database_name} (each "
                                   f"reading's key found: run, meter, reading number)")


def old_day_files(folder, keep_days, now):
    """The folder's day files of a day more than `keep_days` days before the UTC day of `now`
    (UTC seconds), but its newest file."""
    today = now - now % csv_files.DAY
    return [path for path in csv_files.all_files(folder)[:-1]
            if (day := csv_files.day_of(path)) is not None and day < today - keep_days * csv_files.DAY]


def remove_stored(duckdb_path, folder, keep_days, now):
    """Removes the old day files whose readings the database holds; returns (line, removed) for
    each old day file."""
    return [(check.line, check.removed) for check in check_old_days(duckdb_path, folder, keep_days, now)]


def check_old_days(duckdb_path, folder, keep_days, now):
    """Removes the old day files whose readings the database holds; returns a DayCheck for each
    old day file."""
    database_name = os.path.basename(duckdb_path)
    checks = []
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
                    os.remove(path)
                    held = "is" if readings == 1 else "are all"
                    checks.append(DayCheck(name, f"removed {name}: its {counted(readings, 'reading')} {held} in "
                                                 f"{database_name} ({KEY} {keep_days})", True, readings))
                    continue
        except FileNotFoundError:
            continue  # removed meanwhile
        except OSError as error:
            why_kept = error.strerror or str(error)
        except database.DatabaseError as error:
            why_kept = f"cannot check it: {error}"
        checks.append(DayCheck(name, f"kept {name}, older than {KEY} {keep_days}: {why_kept}", False))
    return checks
