"""`brenlow show`: the runs and their meters, one run's meters or readings, or any read-only
query, as an aligned table or as CSV."""
import csv
import itertools
import sys

from brenlow.storage import database, ledger, run_ids
from brenlow.storage.locations import OutputFiles

def _cell(value):
    if value is None:
        return ""
    if isinstance(value, float):
        return f"{value:.6g}" if abs(value) < 1e6 else f"{value:.6e}"
    return str(value)


TABLE_ROWS = 10_000  # an aligned table of more rows takes its widths from its first TABLE_ROWS


def format_table(columns, rows):
    """Columns padded to their widest cell; numbers right-aligned."""
    return "\n".join(_table_lines(columns, rows))


def _table_lines(columns, rows, more=()):
    """The lines of the table of `rows` and then of `more` (an iterator), the widths and the
    alignment of each column set by `rows` alone: a cell of `more` that is wider sticks out."""
    cells = [[_cell(value) for value in row] for row in rows]
    widths = [max([len(name)] + [len(row[i]) for row in cells]) for i, name in enumerate(columns)]
    numeric = [bool(rows) and all(isinstance(row[i], (int, float)) or row[i] is None for row in rows)
               for i in range(len(columns))]

    def line(values):
        return "  ".join(value.rjust(width) if right else value.ljust(width)
                         for value, width, right in zip(values, widths, numeric)).rstrip()
    yield line(columns)
    yield line(["-" * width for width in widths])
    for row in cells:
        yield line(row)
    for row in more:
        yield line([_cell(value) for value in row])


def run_show(folder, run_id, sql, as_csv, allow_files=False, meter=None, signatures=None):
    """The runs (of `meter` only, if named: one row per run and meter), a run's readings (of a
    lab's run: its meters, unless a meter is named), or the rows of `sql`. `signatures` tells
    the runs' signatures: `marks(folder)` for the listing's column `signed`, `lines(folder,
    run_id)` for the lines after a run's table (brenlow.records.signatures, which the command line
    hands down: its room is above this one); None shows none."""
    path = OutputFiles(folder).duckdb
    ledger.check_format(path)
    if sql is not None:
        with database.query_rows(path, sql, allow_files=allow_files, as_csv=as_csv) as (columns, rows):
            _print_streamed(columns, rows, as_csv)
        return 0
    if run_id is not None:
        status = _show_run(path, run_id, meter, as_csv)
        if status == 0 and signatures is not None and not as_csv:
            _print_signatures(run_id, signatures.lines(folder, run_id))
        return status
    columns, rows = ledger.runs_table(path, meter=meter)
    if not rows and meter is not None:
        print(f"brenlow: no runs of meter {meter} in {path} (brenlow show lists the runs and their meters)",
              file=sys.stderr)
        return 1
    ended = columns.index("ended")
    rows = [row[:ended] + ("running",) + row[ended + 1:] if run_ids.is_running(folder, row[0]) else row
            for row in rows]
    if signatures is not None:
        marks = signatures.marks(folder)
        columns, rows = [*columns, "signed"], [(*row, marks.get(row[0], "")) for row in rows]
    print_rows(columns, rows, as_csv)
    return 0


def _print_signatures(run_id, lines):
    """The run's signatures below its table, a line each (nothing for an unsigned run)."""
    if lines:
        print(f"\nsignatures of run {run_id}:")
        for line in lines:
            print("  " + line)


def _show_run(path, run_id, meter, as_csv):
    """Prints what `show RUN [--meter NAME]` shows: the readings of a run of one meter or of the
    named meter, else one row per meter of a lab's run; 1 after telling that the run has no
    readings (a meter it lacks raises ledger.UnknownRun)."""
    meters = ledger.run_meters(path, run_id)
    if not meters:
        print(f"brenlow: no readings of run {run_id} in {path}", file=sys.stderr)
        return 1
    ledger.require_meter(run_id, meters, meter)
    if meter is None and len(meters) > 1:
        print_rows(*ledger.run_meters_table(path, run_id), as_csv)
        return 0
    with ledger.run_table_rows(path, run_id, meter, as_csv) as (columns, rows):
        _print_streamed(columns, rows, as_csv)
    return 0


def _print_streamed(columns, rows, as_csv):
    """Prints what database.query_rows gives, as it comes: its CSV lines after the header, or
    the rows as print_rows prints them."""
    if not as_csv:
        print_rows(columns, rows, as_csv)
        return
    csv.writer(sys.stdout, lineterminator="\n").writerow(columns)
    for lines in rows:
        sys.stdout.write(lines)


def print_rows(columns, rows, as_csv):
    """Prints the rows (an iterator or a list) as they come: CSV row by row; a table at once if
    it has at most TABLE_ROWS rows, else with the widths of its first TABLE_ROWS rows (memory
    for those only, however many follow)."""
    if as_csv:
        writer = csv.writer(sys.stdout, lineterminator="\n")
        writer.writerow(columns)
        writer.writerows(["" if value is None else value for value in row] for row in rows)
        return
    rows = iter(rows)
    first = list(itertools.islice(rows, TABLE_ROWS))
    for line in _table_lines(columns, first, rows):
        print(line)
