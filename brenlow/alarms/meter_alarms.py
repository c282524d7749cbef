"""What the logger does with a meter's alarm events (brenlow.alarms.rules gives them): each opening,
change of level and closing is one console line, a row appended to events.csv in the output
folder, a transition handed to the run's stores (`record`; the database writes it with its next batch), and a run
of the meter's on-alarm program. Only the logger process (the one writer) does this, never a
worker."""
from brenlow.alarms import events, program, rules
from brenlow.core.records import iso_utc


class MeterAlarms:
    def __init__(self, host, folder, run_id, name, settings, record, console, start):
        self.host = host
        self.folder = folder
        self.record = record  # (event, revision, state) -> None
        self.console = console
        self.alarm_on = settings.alarm_on
        self.engine = rules.AlarmEngine.for_meter(run_id, name, settings, start)
        self.program = None
        if settings.on_alarm:
            self.program = program.AlarmProgram(settings.on_alarm, name, console.warn,
                                                timeout=settings.on_alarm_timeout)
        self.transitions = 0
        self._csv_problem = None

    @property
    def events_path(self):
        return events.path_in(self.folder)

    def open_events(self):
        return self.engine.open_events()

    def reading(self, time, ph, temperature, mean, arrived):
        """A reading taken at wall time `time` that reached the logger at `arrived` (steady clock)."""
        if self.engine.watches:
            self._handle(self.engine.reading(time, ph, temperature, mean, arrived))

    def paused(self, seconds):
        self.engine.paused(seconds)

    def tick(self, now):
        if self.engine.offline_after is not None:
            self._handle(self.engine.tick(now))
        if self.program is not None:
            self.program.poll()

    def finish(self, deadline=None):
        """At the end of the run: says which events are still open (and records their extreme so
        far), lets the program end (until the monotonic `deadline`, else END_WAIT seconds)."""
        for state in self.engine.at_end():
            event = state.event
            extreme = "" if event.extreme is None else f", extreme {event.extreme:g}"
            self.console.alarm(f"ALARM meter {event.meter}: {rules.summary(event)} still open at the end of the run "
                               f"(opened {iso_utc(event.opened)}{extreme})")
            self._record(state)
        if self.program is not None:
            self.program.finish(deadline=deadline)

    def _handle(self, transitions):
        for transition in transitions:
            self.transitions += 1
            line = rules.describe(transition, self.alarm_on)
            self.console.alarm(line)
            self._record(transition)
            if self.program is not None:
                self.program.notify(transition, line)

    def _record(self, transition):
        """The event's row in events.csv, its transition to the stores."""
        self._write_csv(transition.event)
        self.record(transition.event, transition.revision, transition.state)

    def _write_csv(self, event):
        path = self.events_path
        try:
            events.append(self.host, self.folder, event)
        except (self.host.OpError, OSError) as error:
            problem = getattr(error, "strerror", None) or str(error)
            if problem != self._csv_problem:
                self._csv_problem = problem
                self.console.warn(f"error: cannot write {path}: {problem}; the event still goes to the database")
            return
        if self._csv_problem is not None:
            self._csv_problem = None
            self.console.warn(f"{path} is written again")
