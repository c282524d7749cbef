"""The end of a run: the last write of every store (waiting a while for a file another process
holds), then its writer process ended and waited for, the accounting of readings a store does not
hold, each meter's summary and plot, and the exit status. Each reading left out of a store is
named once, by the stores that hold it; readings no store holds are printed on stderr as CSV
lines, the last place left for them. The view prints what is found (brenlow.run.run_view)."""
import csv
import dataclasses
import io
import time

from brenlow.core.errors import EXIT_FAILURE, EXIT_OK, EXIT_USAGE
from brenlow.core.records import counted, number_ranges
from brenlow.present import plot
from brenlow.storage import run_ids

FINAL_FLUSH_WAIT = 30.0   # seconds the last write may wait for a file another process holds


@dataclasses.dataclass
class MeterEnd:
    name: str
    summary: object            # brenlow.present.summary.Summary
    unwritten: list            # lines naming readings a store does not hold
    plot: str | None = None    # the plot's path, once written
    plot_error: str | None = None
    stopped: str | None = None  # why the meter was read no further
    cause: str | None = None    # the meter's condition at the end (why it took no reading)


@dataclasses.dataclass
class RunEnd:
    run_id: str
    meters: list               # MeterEnd, in the lab's order
    notes: list                # (line, is an error) of the stores
    files: list                # "path (what it holds)" of the files that hold readings of the run

    @property
    def status(self):
        if any(meter.stopped for meter in self.meters):
            return EXIT_USAGE
        if any(meter.unwritten or meter.plot_error or not meter.summary.taken for meter in self.meters) \
                or any(error for _, error in self.notes):
            return EXIT_FAILURE
        return EXIT_OK


def final_write(write, locked, path, console, stop):
    """Calls write() (True once nothing is left to write); while another process holds the file
    (locked()), again every second for up to FINAL_FLUSH_WAIT s."""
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


def as_csv(readings, run_id, meter):
    """The readings as the CSV file would hold them, with its header line."""
    text = io.StringIO()
    rows = [reading.csv_row(run_id, meter) for reading in readings]
    writer = csv.DictWriter(text, fieldnames=list(rows[0]), lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return text.getvalue().rstrip("\n")


def unwritten(run_id, meter, outboxes, lab):
    """Lines naming the meter's readings that some store does not hold, each reading in one line
    only, grouped by the stores that hold it. In a lab the lines name the meter."""
    lacking = {}   # reading number -> the outboxes without it
    readings = {}
    for outbox in outboxes:
        for reading in outbox.unstored(meter):
            lacking.setdefault(reading.number, []).append(outbox)
            readings[reading.number] = reading
    groups = {}
    for number, without in lacking.items():
        groups.setdefault(tuple(without), []).append(number)

    def named(numbers):
        of = f"meter {meter} in run {run_id}" if lab else f"run {run_id}"
        return f"readings {number_ranges(numbers)} of {of} ({counted(len(numbers), 'reading')})"
    problems = []
    for without, numbers in sorted(groups.items(), key=lambda item: len(item[0])):
        if len(without) == len(outboxes):
            where = "neither file, as neither" if len(outboxes) == 2 else "no store, as none"
            problems.append(f"{named(numbers)} are in {where} could be written: they follow as CSV lines, keep "
                            f"them\n" + as_csv([readings[number] for number in sorted(numbers)], run_id, meter))
            continue
        holders = ", ".join(outbox.store.path for outbox in outboxes if outbox not in without)
        for outbox in without:
            problems.append(f"{named(numbers)} are only in {holders}: {outbox.store.path} could not be written"
                            f"{outbox.store.catch_up}")
    return problems


def _last_writes(engine):
    missed = engine.missed()
    for outbox in engine.outboxes:
        try:
            final_write(lambda: outbox.flush(missed) and outbox.store.settled(), lambda: outbox.locked,
                        outbox.store.path, engine.console, engine.stop)
        finally:
            outbox.close()


def _meter_end(engine, run, lab):
    summary = run.record.figures.summary()
    end = MeterEnd(run.name, summary, unwritten(engine.run_id, run.name, engine.outboxes, lab),
                   stopped=run.stopped, cause=run.condition.condition)
    if summary.taken:
        path = engine.files.plot(engine.view.plot_name(engine.run_id, run.name))
        try:
            plot.write_panel(path, engine.run_id, plot.Panel(None, run.record.drawing.drawing(), summary))
            end.plot = path
        except OSError as error:
            end.plot_error = f"cannot write the plot {path}: {error.strerror}"
    return end


def finish(engine):
    """Writes out the run (a brenlow.run.engine.RunEngine), has the view report it, and returns the
    exit status."""
    _last_writes(engine)
    if not any(outbox.queue or outbox.given_up for outbox in engine.outboxes):
        run_ids.mark_stored(engine.files.folder, engine.run_id)
    lab = len(engine.runs) > 1
    files = [outbox.store.listed() for outbox in engine.outboxes if outbox.written]
    transitions = sum(run.alarms.transitions for run in engine.runs)
    if transitions:
        files.insert(1, f"{engine.files.events} ({transitions} alarm event transitions)")
    end = RunEnd(engine.run_id, [_meter_end(engine, run, lab) for run in engine.runs],
                 [note for outbox in engine.outboxes for note in outbox.store.end_notes()], files)
    engine.view.report(end)
    return end.status
