"""`brenlow watch --config LAB.toml`: a second pair of eyes on the logger. It looks every few
seconds at the run whose logger beat last in the lab's folder; when that logger has stopped (its
claim released: killed, ended, the machine restarted) or hangs (it holds its run but its heartbeat
has not changed for run_ids.STALE_AFTER seconds), it runs each meter's on-alarm program once with a
logger event (BRENLOW_EVENT_KIND=logger, state opened), and once a logger runs again, once more
(closed).
The heartbeat is judged on watch's own clock, never by the folder's (run_ids.HeartbeatWatch)."""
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


def trouble(heartbeat, monotonic, wall):
    """(run, why the folder's logger is not watching, since when) of the folder's newest run,
    judged by a run_ids.HeartbeatWatch; None while it runs and beats (and while no logger ever
    ran in the folder)."""
    run = run_ids.newest(heartbeat.folder)
    if run is None:
        return None
    stale, since = heartbeat.look(run, monotonic, wall)
    since = wall if since is None else since
    if not run_ids.is_running(heartbeat.folder, run):
        return run, f"the logger of run {run} is not running since {iso_utc(since)}", since
    if stale:
        return run, f"the logger of run {run} hangs: no heartbeat since {iso_utc(since)}", since
    return None


def run_watch(lab, every):
    folder = lab.settings.out
    programs = [AlarmProgram(meter.on_alarm, meter.name, lambda line: print(f"brenlow: {line}", file=sys.stderr),
                             timeout=meter.on_alarm_timeout)
                for meter in lab.meters if meter.on_alarm]
    print(f"brenlow watch: watching the logger of {folder} every {every:g} s (Ctrl-C stops)", flush=True)
    heartbeat = run_ids.HeartbeatWatch(folder)
    down = None   # the open logger event, while the logger is not watching
    with StopSignals() as stop:
        while not stop.requested:
            now = time.time()
            found = trouble(heartbeat, time.monotonic(), now)
            if found is not None and down is None:
                run, why, since = found
                down = Event(run, "", LOGGER, LOGGER, since, None, None, None)
                _announce(programs, Transition(OPENED, down, None, at=now), f"ALARM {why}")
            elif found is None and down is not None:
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
