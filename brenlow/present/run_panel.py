"""A meter's panel of a stored run's plot: a long run thinned by the database to the plot's
columns of time, with the summary the database keeps of it (neither grows with the run's length);
a short one read whole, its summary from its readings."""
import math

from brenlow.present import plot
from brenlow.present.summary import Summary
from brenlow.storage import database, ledger


def meter_panel(path, run_id, meter, summarize, limits=None, lock_wait=database.LOCK_WAIT):
    """The Panel of the run's meter (None: format 1's unnamed meter), or None for a meter without
    readings; `summarize(series)` sums up a short run."""
    count, rows, outages, first, last = ledger.plot_columns(path, run_id, meter, plot.LINE_COLUMNS, lock_wait)
    if count == 0:
        return None
    if count <= plot.MAX_COLUMNS:
        series = ledger.load_series(path, run_id, meter, lock_wait)
        return plot.Panel(meter, plot.drawing_of(series), summarize(series), limits or {})
    summary = Summary(run_id, *ledger.run_figures(path, run_id, meter, lock_wait))
    columns, line = thinned(rows)
    outages = [(start, end, plot.outage_text(failed, end - start)) for start, end, failed in outages]
    drawing = plot.Drawing(columns, math.ceil(count / plot.LINE_COLUMNS), count, outages, first, last, line)
    return plot.Panel(meter, drawing, summary, limits or {})


def thinned(rows):
    """The plot's columns and pH line of the rows of ledger.plot_columns: an empty column (which
    breaks the lines) where columns without readings lie between two, and per column its first,
    lowest, highest and last pH in time order, each once."""
    nan = float("nan")
    columns, line, before = [], [], None
    for number, time, low, high, mean, se, temperature, first, first_time, low_time, high_time, last, last_time in rows:
        if before is not None and number > before + 1:
            columns.append((time,) + (nan,) * 5)
            line.append(None)
        before = number
        columns.append(tuple(nan if value is None else value
                             for value in (time, low, high, mean, se, temperature)))
        line += plot.column_line((first_time, first), (low_time, low), (high_time, high), (last_time, last))
    return columns, line
