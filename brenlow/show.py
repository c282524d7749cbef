"""`brenlow show`: the runs, one run's readings, or any read-only query, as an aligned table
or as CSV."""
import csv
import sys

from brenlow import database, ledger, run_ids
from brenlow.locations import OutputFiles

def _cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return f"{value:.6g}" if abs(value) < 1e6 else f"{value:.6e}"
    return str(value)


def format_table(columns, rows):
    """Columns padded to their widest cell; numbers right-aligned."""
    cells = [[_cell(value) for value in row] for row in rows]
    widths = [max([len(name)] + [len(row[i]) for row in cells]) for i, name in enumerate(columns)]
    numeric = [bool(rows) and all(isinstance(row[i], (int, float)) or row[i] is None for row in rows)
               for i in range(len(columns))]

    def line(values):
        return "  ".join(value.rjust(width) if right else value.ljust(width)
                         for value, width, right in zip(values, widths, numeric)).rstrip()
    return "\n".join([line(columns), line(["-" * width for width in widths])] + [line(row) for row in cells])


def run_show(folder, run_id, sql, as_csv, allow_files=False):
    path = OutputFiles(folder).duckdb
    ledger.check_format(path)
    unreadable = {}
    if sql is not None:
        columns, rows = database.query(path, sql, allow_files=allow_files)
    elif run_id is not None:
        columns, rows = ledger.run_table(path, run_id)
        if not rows:
            print(f"brenlow: no readings of run {run_id} in {path}", file=sys.stderr)
            return 1
    else:
        columns, rows, unreadable = _runs(path)
        ended = columns.index("ended")
        rows = [row[:ended] + ("running",) + row[ended + 1:] if run_ids.is_running(folder, row[0]) else row
                for row in rows]
    _print_rows(columns, rows, as_csv)
    for run, problem in sorted(unreadable.items()):
        print(f"brenlow: run {run} cannot be read: {problem} (brenlow repair makes the database anew from the CSV "
              f"file)", file=sys.stderr)
    return 1 if unreadable else 0


def _runs(path):
    """(columns, rows, {run id: why it cannot be read}): a damaged file lists the runs that
    still read."""
    try:
        return *ledger.runs_table(path), {}
    except database.DatabaseError as error:
        if error.failure.kind != database.DAMAGED:
            raise
        found = ledger.damage(path)
        if found is None or found.file is not None:
            raise
    return *ledger.runs_table(path, ledger.readable_tables(path, found)), found.runs


def _print_rows(columns, rows, as_csv):
    if as_csv:
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(columns)
        writer.writerows(["" if value is None else value for value in row] for row in rows)
    else:
        print(format_table(columns, rows))
