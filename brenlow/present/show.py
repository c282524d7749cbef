"""`brenlow show`: the runs and their meters, one run's meters or readings, or any read-only
query, as an aligned table or as CSV."""
import csv
import sys

from brenlow.storage import database, ledger, run_ids
from brenlow.storage.locations import OutputFiles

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


def run_show(folder, run_id, sql, as_csv, allow_files=False, meter=None):
    """The runs (of `meter` only, if named: one row per run and meter), a run's readings (of a
    lab's run: its meters, unless a meter is named), or the rows of `sql`."""
    path = OutputFiles(folder).duckdb
    ledger.check_format(path)
    if sql is not None:
        columns, rows = database.query(path, sql, allow_files=allow_files)
    elif run_id is not None:
        columns, rows = _run(path, run_id, meter)
        if columns is None:
            return 1
    else:
        columns, rows = ledger.runs_table(path, meter=meter)
        if not rows and meter is not None:
            print(f"brenlow: no runs of meter {meter} in {path} (brenlow show lists the runs and their meters)",
                  file=sys.stderr)
            return 1
        ended = columns.index("ended")
        rows = [row[:ended] + ("running",) + row[ended + 1:] if run_ids.is_running(folder, row[0]) else row
                for row in rows]
    _print_rows(columns, rows, as_csv)
    return 0


def _run(path, run_id, meter):
    """(columns, rows) of what `show RUN [--meter NAME]` prints: the readings of a run of one
    meter or of the named meter, else one row per meter of a lab's run; (None, None) after
    telling that the run has no readings (a meter it lacks raises ledger.UnknownRun)."""
    meters = ledger.run_meters(path, run_id)
    if not meters:
        print(f"brenlow: no readings of run {run_id} in {path}", file=sys.stderr)
        return None, None
    ledger.require_meter(run_id, meters, meter)
    if meter is None and len(meters) > 1:
        return ledger.run_meters_table(path, run_id)
    return ledger.run_table(path, run_id, meter)


def _print_rows(columns, rows, as_csv):
    if as_csv:
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(columns)
        writer.writerows(["" if value is None else value for value in row] for row in rows)
    else:
        print(format_table(columns, rows))
