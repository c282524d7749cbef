"""What the console shows of a run: for one meter a line per reading and its summary with the
files written (OneMeterView); for a lab a status table of its meters and a summary per meter
(LabView). The engine is the same; only the words and the layout differ."""
import time

from brenlow.alarms.rules import summary as event_summary
from brenlow.core.meter_status import MeterFacts, meter_status
from brenlow.core.records import iso_utc
from brenlow.run.console import lab_status_lines

TABLE_EVERY = 1.0  # seconds between status tables at least (else the shortest period of the lab)


def view_for(console, lab):
    return OneMeterView(console) if len(lab.meters) == 1 else LabView(console, lab)


class OneMeterView:
    def __init__(self, console):
        self.console = console

    def meter_label(self, name):
        return "the meter"

    def of_meter(self, name):
        return ""

    def ph_node_setting(self, name):
        return "--ph-node"

    def plot_name(self, run_id, name):
        return run_id

    def starting(self, engine):
        (run,) = engine.runs
        meter, settings = run.meter, engine.settings
        planned = settings.planned_readings(meter.period)
        length = f"{planned} readings" if planned is not None else "until stopped (Ctrl-C)"
        self.console.say(f"run {engine.run_id}: reading {meter.endpoint} every {meter.period:g} s, {length}; window "
                         f"of {meter.window} ({meter.method}); files in {settings.out}")

    def reading(self, run, reading):
        self.console.reading(reading)

    def tick(self, engine):
        pass

    def meter_stopped(self, run):
        pass  # said last, at the end of the run

    def readings_ended(self, engine):
        pass

    def report(self, end):
        (meter,) = end.meters
        for line in meter.summary.lines():
            self.console.say(line)
        self.console.say("  files: " + (", ".join(end.files + ([f"{meter.plot} (plot)"] if meter.plot else []))
                                        or "none"))
        for line, error in end.notes:
            if not error:
                self.console.warn(line)
        for problem in meter.unwritten + [line for line, error in end.notes if error] + \
                ([meter.plot_error] if meter.plot_error else []):
            self.console.warn("error: " + problem)
        if meter.stopped is not None:
            self.console.warn(meter.stopped)
        elif not meter.summary.taken:
            self.console.warn(f"error: run {end.run_id} took no reading" + (f": {meter.cause}" if meter.cause else ""))


class LabView:
    def __init__(self, console, lab):
        self.console = console
        self.table_every = max(TABLE_EVERY, min(meter.period for meter in lab.meters))
        self.next_table = time.monotonic() + self.table_every

    def meter_label(self, name):
        return f"meter {name}"

    def of_meter(self, name):
        return f" of meter {name}"

    def ph_node_setting(self, name):
        return f"ph-node of meter {name}"

    def plot_name(self, run_id, name):
        return f"{run_id}-{name}"

    def starting(self, engine):
        names = ", ".join(f"{run.name} every {run.meter.period:g} s" for run in engine.runs)
        self.console.say(f"run {engine.run_id}: reading {len(engine.runs)} meters ({names}); files in "
                         f"{engine.settings.out}")

    def reading(self, run, reading):
        pass  # shown in the next status table

    def tick(self, engine):
        if time.monotonic() >= self.next_table:
            self.next_table = max(self.next_table + self.table_every, time.monotonic())
            self._status_table(engine)

    def meter_stopped(self, run):
        self.console.warn(f"error: meter {run.name} is read no further: {run.stopped}")

    def readings_ended(self, engine):
        self._status_table(engine)
        self.console.end_table()

    def _status_table(self, engine):
        """One line per meter: its latest reading, its status and its open alarms."""
        rows, counts = [], {}
        for run in engine.runs:
            events = run.alarms.open_events()
            status = meter_status(MeterFacts(open_kinds=tuple(event.kind for event in events),
                                             latest=None if run.latest is None else run.latest.status,
                                             stopped=run.stopped is not None))
            counts[status] = counts.get(status, 0) + 1
            rows.append((run.name, run.latest, status, ", ".join(event_summary(event) for event in events)))
        tally = ", ".join(f"{count} {status}" for status, count in sorted(counts.items()))
        header = f"run {engine.run_id} at {iso_utc(time.time())[11:19]} UTC: {len(engine.runs)} meters; {tally}"
        self.console.status_table(lab_status_lines(header, rows))

    def report(self, end):
        for line, error in end.notes:
            self.console.warn(("error: " if error else "") + line)
        for meter in end.meters:
            for problem in meter.unwritten:
                self.console.warn("error: " + problem)
        for meter in end.meters:
            self.console.say(f"meter {meter.name}:")
            for line in meter.summary.lines():
                self.console.say(line)
            if meter.plot:
                self.console.say(f"  plot: {meter.plot}")
            if meter.plot_error:
                self.console.warn("error: " + meter.plot_error)
        silent = [meter.name for meter in end.meters if not meter.summary.taken]
        if silent:
            self.console.warn(f"error: run {end.run_id} took no reading of {len(silent)} of {len(end.meters)} meters: "
                              f"{', '.join(silent)}")
        for meter in end.meters:
            if meter.stopped is not None:
                self.console.warn(f"error: meter {meter.name}: {meter.stopped}")
