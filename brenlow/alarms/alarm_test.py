"""`brenlow alarm-test`: runs the on-alarm program of each meter of a lab once with a test event
(kind, level and state "test"), so that the way from an alarm to whoever it must reach is tried
before an alarm needs it. Status 0 when every program ran and ended well."""
import sys
import time

from brenlow.alarms.events import Event
from brenlow.alarms.program import AlarmProgram
from brenlow.alarms.rules import Transition
from brenlow.core.errors import EXIT_FAILURE, EXIT_OK

TEST = "test"


def test_transition(meter):
    """The test event of a meter: opened now, no value."""
    return Transition(TEST, Event(TEST, meter, TEST, TEST, time.time(), None, None, None), None)


def run_alarm_test(lab):
    status = EXIT_OK
    for meter in lab.meters:
        if not meter.on_alarm:
            print(f"meter {meter.name}: no on-alarm program")
            continue
        problems = []
        program = AlarmProgram(meter.on_alarm, meter.name, problems.append, timeout=meter.on_alarm_timeout)
        program.notify(test_transition(meter.name), f"brenlow alarm-test: a test of the on-alarm program of meter "
                                                    f"{meter.name}, not an alarm")
        program.finish(wait=meter.on_alarm_timeout)
        if problems:
            status = EXIT_FAILURE
            for line in problems:
                print(f"brenlow: error: {line}", file=sys.stderr)
        else:
            print(f"meter {meter.name}: {meter.on_alarm[0]} ran and ended well")
    return status
