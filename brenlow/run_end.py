"""The end of a run: the last DuckDB write (waiting a while for a file another process holds),
the summary, the plot, and the exit status with a line for each reading left unwritten."""
import time

from brenlow import plot
from brenlow.errors import EXIT_FAILURE, EXIT_OK, EXIT_USAGE
from brenlow.records import number_ranges
from brenlow.summary import summarize

FINAL_FLUSH_WAIT = 30.0   # seconds the last DuckDB write may wait for a locked file


def _final_flush(run):
    """Writes the queue and remakes the views; waits up to FINAL_FLUSH_WAIT while another
    process holds the file. True when no reading is left queued."""
    duckdb, missed = run.duckdb, run.series.missed
    duckdb.refresh_views()

    def done():
        return duckdb.flush(missed) and duckdb.views_ready
    if done() or not duckdb.locked:
        return not duckdb.queue  # waiting helps only while another process holds the file
    run.console.warn(f"waiting up to {FINAL_FLUSH_WAIT:g} s to write the last readings to {duckdb.path} "
                     f"(a second Ctrl-C stops waiting)")
    signals = run.stop.requests
    deadline = time.monotonic() + FINAL_FLUSH_WAIT
    while time.monotonic() < deadline and run.stop.requests == signals:
        run.stop.sleep_until(min(time.monotonic() + 1.0, deadline), more_than=signals)
        if done():
            break
    return not duckdb.queue


def finish_run(run):
    """Writes out the run (a RunLogger) and reports it; returns the exit status."""
    status = EXIT_OK
    problems = []
    written = [f"{run.files.csv} (one line per reading)"]
    if _final_flush(run):
        written.append(f"{run.files.duckdb} (views readings, runs)")
        if not run.duckdb.views_ready:
            run.console.warn(f"warning: the views of {run.files.duckdb} could not be remade; the next run remakes them")
    else:
        unflushed = [reading.number for reading in run.duckdb.queue]
        problems.append(f"readings {number_ranges(unflushed)} of run {run.run_id} ({len(unflushed)} readings) "
                        f"are only in {run.files.csv}: {run.files.duckdb} could not be written")
    if run.csv.missing:
        problems.append(f"readings {number_ranges(run.csv.missing)} of run {run.run_id} are not in "
                        f"{run.files.csv}" + ("" if problems else " (they are in the database)"))
    summary = summarize(run.host, run.series)
    if summary.taken:
        plot_path = run.files.plot(run.run_id)
        try:
            plot.write_plot(plot_path, run.series, summary)
            written.append(f"{plot_path} (plot)")
        except OSError as error:
            problems.append(f"cannot write the plot {plot_path}: {error.strerror}")
    for line in summary.lines():
        run.console.say(line)
    run.console.say("  files: " + ", ".join(written))
    if problems:
        status = EXIT_FAILURE
        for problem in problems:
            run.console.warn("error: " + problem)
    if run.start_check.failure is not None:
        status = EXIT_USAGE
        run.console.warn(run.start_check.failure)
    return status
