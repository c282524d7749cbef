"""A meter's panel of a stored run's plot: a long run thinned by the database to the plot's
columns, with the summary the database keeps of it (neither grows with the run's length); a short
one read whole, its summary from its readings."""
from brenlow.present import plot
from brenlow.present.summary import Summary
from brenlow.storage import database, ledger


def meter_panel(path, run_id, meter, summarize, limits=None, lock_wait=database.LOCK_WAIT):
    """The Panel of the run's meter (None: format 1's unnamed meter), or None for a meter without
    readings; `summarize(series)` sums up a short run."""
    count, per_column, columns, outages, first, last = ledger.plot_columns(path, run_id, meter, plot.MAX_COLUMNS,
                                                                           lock_wait)
    if count == 0:
        return None
    if per_column == 1:
        series = ledger.load_series(path, run_id, meter, lock_wait)
        return plot.Panel(meter, plot.drawing_of(series), summarize(series), limits or {})
    summary = Summary(run_id, *ledger.run_figures(path, run_id, meter, lock_wait))
    nan = float("nan")
    columns = [tuple(nan if value is None else value for value in column) for column in columns]
    outages = [(start, end, plot.outage_text(failed, end - start)) for start, end, failed in outages]
    return plot.Panel(meter, plot.Drawing(columns, per_column, count, outages, first, last), summary, limits or {})
