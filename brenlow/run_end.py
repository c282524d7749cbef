"""The end of a run: the last DuckDB write (waiting a while for a file another process holds),
the summary, the plot, and the exit status with a line for each reading left unwritten. Each
reading is counted once: only in the CSV file, only in the database, or in neither; the last
are printed on stderr as CSV lines, the last place left for them."""
import csv
import io
import time

from brenlow import plot
from brenlow.errors import EXIT_FAILURE, EXIT_OK, EXIT_USAGE
from brenlow.records import counted, number_ranges
from brenlow.summary import summarize

FINAL_FLUSH_WAIT = 30.0   # seconds the last DuckDB write may wait for a locked file


def final_write(write, locked, path, console, stop):
    """Calls write() (True once nothing is left queued and the views are made); while another
    process holds the file (locked()), again every second for up to FINAL_FLUSH_WAIT s."""
    if write() or not locked():
        return  # waiting helps only while another process holds the file
    console.warn(f"waiting up to {FINAL_FLUSH_WAIT:g} s to write the last readings to {path} "
                 f"(a second Ctrl-C stops waiting)")
    signals = stop.requests
    deadline = time.monotonic() + FINAL_FLUSH_WAIT
    while time.monotonic() < deadline and stop.requests == signals:
        stop.sleep_until(min(time.monotonic() + 1.0, deadline), more_than=signals)
        if write():
            break


def _final_flush(run):
    """Writes the queue and remakes the views. True when no reading is left queued."""
    duckdb = run.duckdb
    duckdb.refresh_views()
    final_write(lambda: run.flush() and duckdb.views_ready, lambda: duckdb.locked, duckdb.path, run.console,
                run.stop)
    return not duckdb.queue


def _as_csv(readings, run_id, meter):
    """The readings as the CSV file would hold them, with its header line."""
    text = io.StringIO()
    rows = [reading.csv_row(run_id, meter) for reading in readings]
    writer = csv.DictWriter(text, fieldnames=list(rows[0]), lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return text.getvalue().rstrip("\n")


def unwritten(run_id, meter, files, queued, csv_missing, lab=False):
    """Lines naming the readings that missed a file, each reading in one line only: `queued` are
    the meter's readings left unwritten to the database, `csv_missing` the numbers of those the
    CSV file did not take. In a lab the lines name the meter."""
    unflushed = {reading.number for reading in queued}
    csv_missing = set(csv_missing)
    only_csv, only_database, neither = unflushed - csv_missing, csv_missing - unflushed, unflushed & csv_missing

    def named(numbers):
        of = f"meter {meter} in run {run_id}" if lab else f"run {run_id}"
        return f"readings {number_ranges(numbers)} of {of} ({counted(len(numbers), 'reading')})"
    problems = []
    if only_csv:
        problems.append(f"{named(only_csv)} are only in {files.csv}: {files.duckdb} could not be written "
                        f"(brenlow repair adds them to it once it can be written)")
    if only_database:
        problems.append(f"{named(only_database)} are only in {files.duckdb}: {files.csv} could not be "
                        f"written")
    if neither:
        lost = [reading for reading in queued if reading.number in neither]
        problems.append(f"{named(neither)} are in neither file, as neither could be written: they follow as CSV "
                        f"lines, keep them\n" + _as_csv(lost, run_id, meter))
    return problems


def unwritten_events(duckdb, events_path):
    """The line naming the alarm event states that only events.csv holds, if any."""
    if not duckdb.events:
        return []
    return [f"{len(duckdb.events)} alarm event states are only in {events_path}: {duckdb.path} could not be "
            f"written (brenlow repair adds them to it once it can be written)"]


def finish_run(run):
    """Writes out the run (a RunLogger) and reports it; returns the exit status."""
    status = EXIT_OK
    written = []
    if run.csv.written:
        written.append(f"{run.files.csv} (one line per reading)")
    flushed = _final_flush(run)
    if run.alarms.transitions:
        written.append(f"{run.alarms.events_path} ({run.alarms.transitions} alarm event transitions)")
    if flushed:
        written.append(f"{run.files.duckdb} (views readings, runs)")
        if not run.duckdb.views_ready:
            run.console.warn(f"warning: the views of {run.files.duckdb} could not be remade; the next run remakes them")
    problems = unwritten(run.run_id, run.settings.meter, run.files, [] if flushed else run.duckdb.queue,
                         run.csv.missing)
    problems += unwritten_events(run.duckdb, run.alarms.events_path)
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
    run.console.say("  files: " + (", ".join(written) or "none"))
    if problems:
        status = EXIT_FAILURE
        for problem in problems:
            run.console.warn("error: " + problem)
    if run.start_check.failure is not None:
        status = EXIT_USAGE
        run.console.warn(run.start_check.failure)
    elif not summary.taken:
        status = EXIT_FAILURE
        cause = run.meter_condition.condition
        run.console.warn(f"error: run {run.run_id} took no reading" + (f": {cause}" if cause else ""))
    return status
