"""`brenlow plot [RUN]`: the plot of a recorded run (default: the latest)."""
from brenlow import ledger, plot
from brenlow.errors import BrenlowError
from brenlow.host import load_ops
from brenlow.locations import OutputFiles
from brenlow.summary import summarize


def run_plot(folder, run_id):
    host = load_ops(opcua=False)
    files = OutputFiles(folder)
    ledger.check_format(files.duckdb)
    run_id = run_id or ledger.latest_run(files.duckdb)
    series = ledger.load_series(files.duckdb, run_id)
    summary = summarize(host, series)
    if not summary.taken:
        raise BrenlowError(f"run {run_id} has no pH readings to plot")
    path = files.plot(run_id)
    try:
        plot.write_plot(path, series, summary)
    except OSError as error:
        raise BrenlowError(f"cannot write {path}: {error.strerror}") from None
    print(path)
    return 0
