"""`brenlow watch --config LAB.toml`: a second pair of eyes on the logger. It looks every few
seconds at the run whose logger beat last in the lab's folder; when that logger has stopped (its
claim released: killed, ended, the machine restarted) or hangs (it holds its run but its heartbeat
has not changed for run_ids.STALE_AFTER seconds), it runs each meter's on-alarm program once with a
logger event (BRENLOW_EVENT_KIND=logger, state opened), and once a logger runs again, once more
(closed).

The heartbeat is the claim file's modification time, stamped by the clock of whatever keeps the
folder: on a network share or a machine of its own that clock may be far from watch's. So watch
never compares that time with its own clock: it judges a logger by whether the time changes,
and how long it has not, on its own monotonic clock."""
import dataclasses
import sys
import time

from brenlow.alarms.events import Event
from brenlow.alarms.program import AlarmProgram
from brenlow.alarms.rules import CLOSED, OPENED, Transition
from brenlow.core.errors import EXIT_OK
from brenlow.core.records import iso_utc
from brenlow.core.stopping import StopSignals
from brenlow.storage import run_ids

LOGGER = "logger"   # the kind and level of the event


class HeartbeatWatch:
    """What watch has seen of the heartbeat of the folder's newest run: the claim file's time as
    last read, and when (watch's monotonic and wall clocks) it was first read or last seen to
    change."""

    def __init__(self, folder):
        self.folder = folder
        self._run = None
        self._beat = None
        self._seen = None          # (monotonic, wall) of the first look or of the last change seen
        self._changed = False      # the beat was seen to change since the first look

    def trouble(self, monotonic, wall):
        """(run, why the folder's logger is not watching, since when on watch's clock) or None
        while it runs and beats (and while no logger ever ran in the folder)."""
        run = run_ids.newest(self.folder)
        if run is None:
            return None
        beat = run_ids.last_alive(self.folder, run)
        if run != self._run:
            self._run, self._beat, self._seen, self._changed = run, beat, (monotonic, wall), False
        elif beat != self._beat:
            self._beat, self._seen, self._changed = beat, (monotonic, wall), True
        # Beaten before watch looked: the file's time is all there is, but a clock of the folder
        # ahead of watch's must not put the last beat after watch's first look.
        since = self._seen[1] if self._changed or beat is None else min(beat, self._seen[1])
        if not run_ids.is_running(self.folder, run):
            return run, f"the logger of run {run} is not running since {iso_utc(since)}", since
        if monotonic - self._seen[0] > run_ids.STALE_AFTER:
            return run, f"the logger of run {run} hangs: no heartbeat since {iso_utc(since)}", since
        return None


def run_watch(lab, every):
    folder = lab.settings.out
    programs = [AlarmProgram(meter.on_alarm, meter.name, lambda line: print(f"brenlow: {line}", file=sys.stderr),
                             timeout=meter.on_alarm_timeout)
                for meter in lab.meters if meter.on_alarm]
    print(f"brenlow watch: watching the logger of {folder} every {every:g} s (Ctrl-C stops)", flush=True)
    heartbeat = HeartbeatWatch(folder)
    down = None   # the open logger event, while the logger is not watching
    with StopSignals() as stop:
        while not stop.requested:
            now = time.time()
            trouble = heartbeat.trouble(time.monotonic(), now)
            if trouble is not None and down is None:
                run, why, since = trouble
                down = Event(run, "", LOGGER, LOGGER, since, None, None, None)
                _announce(programs, Transition(OPENED, down, None, at=now), f"ALARM {why}")
            elif trouble is None and down is not None:
                down.closed = now
                _announce(programs, Transition(CLOSED, down, None, revision=2, at=now),
                          f"ALARM the logger of {folder} runs again")
                down = None
            for program in programs:
                program.poll()
            stop.sleep_until(time.monotonic() + every)
        for program in programs:
            program.finish()
    return EXIT_OK


def _announce(programs, transition, line):
    """The line, and the transition to each meter's program as an event of its meter."""
    print(line, flush=True)
    for program in programs:
        event = dataclasses.replace(transition.event, meter=program.meter)
        program.notify(dataclasses.replace(transition, event=event), line)
