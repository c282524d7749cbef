"""What the logger does with a meter's alarm events (brenlow.alarms.rules gives them): each opening,
change of level and closing is one console line, a row appended to events.csv in the output
folder, a transition handed to the run (`record`: its stores, the database writing it with its next batch, and
its audit trail), and a run of the meter's on-alarm program. Only the logger process (the one writer) does this, never a
worker."""
import dataclasses
import time

from brenlow.alarms import events, program, rules
from brenlow.core.records import iso_utc


LOGGER_STOPPED = "logger stopped"  # the note of an event closed because its logger stopped
FURTHER = "further"      # the state of a row that only moves an open event's extreme value
FURTHER_EVERY = 30.0     # seconds at least between such rows of one event (2880 a day at most)


class MeterAlarms:
    def __init__(self, host, folder, run_id, name, settings, record, console, start):
        self.host = host
        self.folder = folder
        self.record = record  # (transition, at, note, line) -> None
        self.console = console
        self.alarm_on = settings.alarm_on
        self.engine = rules.AlarmEngine.for_meter(run_id, name, settings, start)
        self.program = None
        if settings.on_alarm:
            self.program = program.AlarmProgram(settings.on_alarm, name, console.warn,
                                                timeout=settings.on_alarm_timeout)
        self.transitions = 0
        self._csv_problem = None
        self._shown = {}  # event key -> (the extreme events.csv shows, when it was written)

    @property
    def events_path(self):
        return events.path_in(self.folder)

    def open_events(self):
        return self.engine.open_events()

    def reading(self, time, ph, temperature, mean, arrived):
        """A reading taken at wall time `time` that reached the logger at `arrived` (steady clock)."""
        if self.engine.watches:
            self._handle(self.engine.reading(time, ph, temperature, mean, arrived))
            self._further(arrived)

    def _further(self, now):
        """Keeps the extreme value of an open event current in events.csv (where the live page
        reads it), with a row at most every FURTHER_EVERY seconds while it moves further out."""
        for event in self.engine.open_events():
            if event.extreme is None:
                continue
            shown, at = self._shown.get(event.key, (None, None))
            if event.extreme != shown and (at is None or now - at >= FURTHER_EVERY):
                self._shown[event.key] = (event.extreme, now)
                if shown is not None:
                    self._write_csv(event, FURTHER, now, "")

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
            line = (f"ALARM meter {event.meter}: {rules.summary(event)} still open at the end of the run "
                    f"(opened {iso_utc(event.opened)}{extreme})")
            self.console.alarm(line)
            self._record(state, line)
        if self.program is not None:
            self.program.finish(deadline=deadline)

    def _handle(self, transitions):
        for transition in transitions:
            self.transitions += 1
            line = rules.describe(transition, self.alarm_on)
            self.console.alarm(line)
            self._record(transition, line)
            if self.program is not None:
                self.program.notify(transition, line)

    def close_left_open(self, event, revision, alive_until, announce=True):
        """An event that a logger which stopped (killed, or the machine off) left open: closed at
        `alive_until`, the last time that logger is known to have run (None: not known, then at
        its opening), as the logger's stop and not the meter's return; said once, and to the
        program when `announce` (an event of another meter is only recorded through this one's
        files). An alarm that still holds opens anew with this run's readings."""
        closed = event.opened if alive_until is None else max(alive_until, event.opened)
        event = dataclasses.replace(event, closed=closed)
        transition = rules.Transition(rules.CLOSED, event, None, revision=revision, at=time.time())
        self.transitions += 1
        when = (f"at {iso_utc(closed)}" if alive_until is not None
                else "at a time it did not record (it kept no heartbeat)")
        line = (f"ALARM meter {event.meter}: {rules.summary(event)} of run {event.run_id} (opened "
                f"{iso_utc(event.opened)}) closed: its logger stopped {when}, and nothing watched the meter "
                f"until now")
        self.console.alarm(line)
        self._record(transition, line, LOGGER_STOPPED)
        if announce and self.program is not None:
            self.program.notify(transition, line)

    def _record(self, transition, line, note=""):
        """The transition's row in events.csv, and the transition (said in `line`) to the run."""
        at = transition.at if transition.at is not None else time.time()
        self._shown[transition.event.key] = (transition.event.extreme, at)
        self._write_csv(transition.event, transition.state, at, note)
        self.record(transition, at, note, line)

    def _write_csv(self, event, state, at, note):
        path = self.events_path
        try:
            events.append(self.host, self.folder, event, state, at, note)
        except (self.host.OpError, OSError) as error:
            problem = getattr(error, "strerror", None) or str(error)
            if problem != self._csv_problem:
                self._csv_problem = problem
                self.console.warn(f"error: cannot write {path}: {problem}; the event is queued for the database "
                                  f"(the end of the run says whether it got there)")
            return
        if self._csv_problem is not None:
            self._csv_problem = None
            self.console.warn(f"{path} is written again")
