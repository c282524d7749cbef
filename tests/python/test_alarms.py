"""The alarm engine (brenlow.alarms.rules) in process, as a table of cases: each case a meter's limits
and a sequence of steps (a reading, or the time passing), checked against the transitions
expected after each step. Also the on-alarm program's runner (brenlow.alarms.program) with small
programs of its own."""
import csv
import dataclasses
import io
import math
import os
import shutil
import stat
import tempfile
import time
import types
import unittest

from brenlow.alarms import events, rules
from brenlow.alarms.program import AlarmProgram, environment as program_environment
from brenlow.alarms.rules import CHANGED, CLOSED, OPENED, STILL_OPEN, AlarmEngine
from brenlow.run.console import Console, lab_status_lines
from brenlow.core.reading import Reading

NAN = math.nan
T0 = 1_765_000_000.0


def r(ph, temperature=25.0, mean=None):
    """A reading step: the pH (the mean defaults to it) and the temperature."""
    return ("reading", ph, temperature, ph if mean is None else mean)


def idle(seconds):
    """A step without a reading: `seconds` pass."""
    return ("idle", seconds)


def late(ph, asked):
    """A reading that arrives a second after the step before, asked for `asked` seconds earlier (a
    meter slow to answer)."""
    return ("late", ph, asked)


def pause(seconds):
    """The logger itself does not run for `seconds` (SIGSTOP, a starved machine), then looks."""
    return ("pause", seconds)


# (name, engine settings, steps, expected: {step index: [(state, kind, level), ...]}) — steps
# not named in `expected` give no transition. Readings are one second apart.
PH = dict(ph_limits=(6.0, 8.0))
PH_ALARM = dict(ph_limits=(6.0, 8.0), ph_alarm_limits=(5.0, 9.0))
CASES = [
    ("no limits, no transitions", {}, [r(7), r(12), r(1), r(NAN)], {}),
    ("inside the limits", PH, [r(6.0), r(8.0), r(7.0)], {}),
    ("high opens and closes", PH, [r(7), r(8.2), r(8.5), r(7.9)],
     {1: [(OPENED, "ph", "high")], 3: [(CLOSED, "ph", "high")]}),
    ("low opens and closes", PH, [r(5.9), r(6.1)], {0: [(OPENED, "ph", "low")], 1: [(CLOSED, "ph", "low")]}),
    ("hovering at the limit without a deadband opens and closes each time", PH,
     [r(8.01), r(7.99), r(8.01), r(7.99)],
     {0: [(OPENED, "ph", "high")], 1: [(CLOSED, "ph", "high")], 2: [(OPENED, "ph", "high")],
      3: [(CLOSED, "ph", "high")]}),
    ("hovering at the limit with a deadband opens once", dict(PH, deadband=0.1),
     [r(8.01), r(7.99), r(8.02), r(7.95), r(8.03), r(7.91), r(7.89)],
     {0: [(OPENED, "ph", "high")], 6: [(CLOSED, "ph", "high")]}),
    ("deadband on the low side", dict(PH, deadband=0.1), [r(5.99), r(6.05), r(5.98), r(6.09), r(6.11)],
     {0: [(OPENED, "ph", "low")], 4: [(CLOSED, "ph", "low")]}),
    ("level up and down is one event", PH_ALARM, [r(8.5), r(9.3), r(8.7), r(9.1), r(7.5)],
     {0: [(OPENED, "ph", "high")], 1: [(CHANGED, "ph", "highhigh")], 2: [(CHANGED, "ph", "high")],
      3: [(CHANGED, "ph", "highhigh")], 4: [(CLOSED, "ph", "highhigh")]}),
    ("straight to high-high, back inside at once", PH_ALARM, [r(9.5), r(7)],
     {0: [(OPENED, "ph", "highhigh")], 1: [(CLOSED, "ph", "highhigh")]}),
    ("high-high keeps its level within the deadband", dict(PH_ALARM, deadband=0.2),
     [r(9.1), r(8.85), r(8.75), r(7.85), r(7.75)],
     {0: [(OPENED, "ph", "highhigh")], 2: [(CHANGED, "ph", "high")], 4: [(CLOSED, "ph", "highhigh")]}),
    ("low-low", PH_ALARM, [r(5.5), r(4.5), r(5.5), r(6.5)],
     {0: [(OPENED, "ph", "low")], 1: [(CHANGED, "ph", "lowlow")], 2: [(CHANGED, "ph", "low")],
      3: [(CLOSED, "ph", "lowlow")]}),
    ("alarm limits alone", dict(ph_alarm_limits=(5.0, 9.0)), [r(8.5), r(9.5), r(8.5)],
     {1: [(OPENED, "ph", "highhigh")], 2: [(CLOSED, "ph", "highhigh")]}),
    ("NaN readings change nothing", PH, [r(8.5), r(NAN), r(NAN), r(8.6), r(NAN), r(7)],
     {0: [(OPENED, "ph", "high")], 5: [(CLOSED, "ph", "high")]}),
    ("a NaN before any value opens nothing", PH, [r(NAN), r(7)], {}),
    ("mean judged by default", PH, [r(8.5, mean=7.5), r(7.5, mean=8.1), r(9, mean=7.9)],
     {1: [(OPENED, "ph", "high")], 2: [(CLOSED, "ph", "high")]}),
    ("no mean yet judges nothing", PH, [("reading", 9.0, 25.0, None)], {}),
    ("alarm-on reading judges each reading", dict(PH, alarm_on="reading"),
     [r(8.5, mean=7.5), r(7.5, mean=8.1), r(9, mean=7.9)],
     {0: [(OPENED, "ph", "high")], 1: [(CLOSED, "ph", "high")], 2: [(OPENED, "ph", "high")]}),
    ("temperature is judged on each reading", dict(temperature_limits=(20.0, 30.0)),
     [r(7, 31), r(7, NAN), r(7, 29), r(7, 19)],
     {0: [(OPENED, "temperature", "high")], 2: [(CLOSED, "temperature", "high")],
      3: [(OPENED, "temperature", "low")]}),
    ("pH and temperature are events of their own", dict(PH, temperature_limits=(20.0, 30.0)),
     [r(8.5, 31), r(7, 31), r(7, 25)],
     {0: [(OPENED, "ph", "high"), (OPENED, "temperature", "high")], 1: [(CLOSED, "ph", "high")],
      2: [(CLOSED, "temperature", "high")]}),
    ("offline after S seconds without a reading, closed by the next", dict(offline_after=5.0),
     [r(7), idle(3), idle(1.5), idle(1), idle(10), r(7), idle(4)],
     {3: [(OPENED, "offline", "offline")], 5: [(CLOSED, "offline", "offline")]}),
    ("failed readings count as none", dict(offline_after=2.5), [r(7), r(NAN), r(NAN), r(NAN), r(7.1)],
     {3: [(OPENED, "offline", "offline")], 4: [(CLOSED, "offline", "offline")]}),
    ("a meter that never reads goes offline", dict(offline_after=2.0), [idle(1), idle(1.5), idle(5)],
     {1: [(OPENED, "offline", "offline")]}),
    ("a slow meter's reading closes its offline event when it arrives, never before it opened",
     dict(offline_after=2.0), [r(7), idle(4), late(7, 4)],
     {1: [(OPENED, "offline", "offline")], 2: [(CLOSED, "offline", "offline")]}),
    ("a pause of the logger is not the meters' silence", dict(offline_after=2.0), [r(7), pause(20), r(7), idle(3)],
     {3: [(OPENED, "offline", "offline")]}),
    ("offline and a limit at once", dict(PH, offline_after=2.0), [r(8.5), idle(3), r(8.6), r(7)],
     {0: [(OPENED, "ph", "high")], 1: [(OPENED, "offline", "offline")], 2: [(CLOSED, "offline", "offline")],
      3: [(CLOSED, "ph", "high")]}),
]


def run_case(settings, steps):
    """The transitions after each step, and the engine."""
    engine = AlarmEngine("run-1", "tank-2", start=T0, **settings)
    now = T0
    found = []
    for step in steps:
        if step[0] == "reading":
            now += 1.0
            found.append(engine.reading(now, *step[1:]))
        elif step[0] == "late":
            now += 1.0
            found.append(engine.reading(now - step[2], step[1], 25.0, step[1], arrived=now))
        elif step[0] == "pause":
            engine.paused(step[1])
            now += step[1]
            found.append(engine.tick(now))
        else:
            now += step[1]
            found.append(engine.tick(now))
    return found, engine


class Table(unittest.TestCase):
    def test_cases(self):
        for name, settings, steps, expected in CASES:
            with self.subTest(name):
                found, _ = run_case(settings, steps)
                for index, transitions in enumerate(found):
                    self.assertEqual([(t.state, t.event.kind, t.event.level) for t in transitions],
                                     expected.get(index, []), f"step {index} ({steps[index]})")
                    for t in transitions:  # no event closes before it opened
                        if t.event.closed is not None:
                            self.assertGreaterEqual(t.event.closed, t.event.opened, f"step {index}")

    def test_one_event_keeps_its_opening_and_extreme(self):
        found, engine = run_case(PH_ALARM, [r(8.5), r(9.3), r(9.6), r(8.7), r(7.5)])
        transitions = [t for step in found for t in step]
        self.assertEqual({t.event.opened for t in transitions}, {T0 + 1})
        self.assertEqual([t.event.extreme for t in transitions], [8.5, 9.3, 9.6, 9.6])
        self.assertEqual([t.event.limit for t in transitions], [8.0, 9.0, 8.0, 9.0])
        self.assertEqual([t.revision for t in transitions], [1, 2, 3, 4])
        closed = transitions[-1].event
        self.assertEqual((closed.closed, closed.level), (T0 + 5, "highhigh"))
        self.assertEqual(engine.open_events(), [])

    def test_low_side_extreme_is_the_lowest(self):
        found, _ = run_case(PH, [r(5.5), r(5.2), r(5.8), r(7)])
        self.assertEqual([t.event.extreme for step in found for t in step], [5.5, 5.2])

    def test_open_events_and_returned_copies(self):
        found, engine = run_case(dict(PH, offline_after=1.5), [r(8.5), idle(2)])
        self.assertEqual([(event.kind, event.closed) for event in engine.open_events()],
                         [("offline", None), ("ph", None)])
        found[0][0].event.level = "changed by the caller"
        self.assertEqual(engine.open_events()[1].level, "high")

    def test_at_end_the_open_events_with_their_extreme(self):
        found, engine = run_case(dict(PH, offline_after=1.5), [r(8.5), r(8.9), r(8.7), idle(2)])
        states = engine.at_end()
        self.assertEqual([(t.state, t.event.kind, t.event.extreme, t.event.closed, t.revision) for t in states],
                         [(STILL_OPEN, "offline", None, None, 2), (STILL_OPEN, "ph", 8.9, None, 2)])
        self.assertEqual(len(engine.open_events()), 2)  # still open: nobody saw them close

    def test_watches(self):
        self.assertFalse(AlarmEngine("r", "m").watches)
        self.assertTrue(AlarmEngine("r", "m", offline_after=3).watches)
        self.assertTrue(AlarmEngine("r", "m", temperature_alarm_limits=(0, 50)).watches)


class EventsFile(unittest.TestCase):
    """events.csv: each transition a row with its state, time and note; files of the first
    columns brought up to date; an event cut into its levels' stretches."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def write(self, columns, rows):
        with open(events.path_in(self.folder), "w", newline="") as file:
            writer = csv.writer(file, lineterminator="\n")
            writer.writerow(columns)
            writer.writerows(rows)

    def test_a_file_of_the_first_columns_is_brought_up_to_date(self):
        old = ["run-1", "tank-1", "ph", "high", "2025-12-06T05:46:41.000Z", "", "8.2", "8.0"]
        self.write(events.FIRST_EVENT_COLUMNS, [old])
        self.assertTrue(events.bring_up_to_date(self.folder))
        with open(events.path_in(self.folder)) as file:
            self.assertEqual(file.read().splitlines(), [",".join(events.EVENT_COLUMNS), ",".join(old) + ",,,"])
        self.assertFalse(events.bring_up_to_date(self.folder))
        (row,) = events.read_rows(self.folder)
        self.assertEqual((row["level"], row["state"], row["transitions"]), ("high", "", 1))

    def test_when_a_logger_that_left_an_event_open_was_last_alive(self):
        from brenlow.run.left_open import left_open
        os.makedirs(os.path.join(self.folder, ".run-ids"))
        opened = "2025-12-06T05:46:41.000Z"
        # (its claim touched this long after the opening, the time of the event's last line, when it was
        # alive): a heartbeat; an older brenlow's claim, made at its start, and line without a time
        cases = [(60.0, "", T0 + 61), (-30.0, "", None), (-30.0, opened, T0 + 1),
                 (-30.0, "2025-12-06T05:47:40.000Z", T0 + 60), (120.0, "2025-12-06T05:47:40.000Z", T0 + 121)]
        for number, (beat, at, alive) in enumerate(cases):
            with self.subTest(beat=beat, at=at):
                run = f"run_{number}"
                claim = os.path.join(self.folder, ".run-ids", run)
                with open(claim, "w"):
                    pass
                os.utime(claim, (T0 + 1 + beat, T0 + 1 + beat))
                self.write(events.EVENT_COLUMNS, [[run, "tank-1", "ph", "high", opened, "", "8.2", "8.0",
                                                   "open" if at else "", at, ""]])
                ((event, transitions, found),) = left_open(self.folder)
                self.assertEqual((event.run_id, transitions), (run, 1))
                if alive is None:
                    self.assertIsNone(found)
                else:
                    self.assertAlmostEqual(found, alive, delta=0.01)

    def test_each_level_for_its_own_stretch(self):
        def row(level, state, at, closed=""):
            return ["run-1", "tank-1", "ph", level, "2025-12-06T05:46:41.000Z", closed, "9.1", "9.0", state, at, ""]
        self.write(events.EVENT_COLUMNS, [
            row("high", "opened", "2025-12-06T05:46:41.000Z"),
            row("highhigh", "changed", "2025-12-06T05:46:50.000Z"),
            row("high", "changed", "2025-12-06T05:47:00.000Z"),
            row("highhigh", "closed", "2025-12-06T05:47:30.000Z", closed="2025-12-06T05:47:30.000Z")])
        found = [(event.level, event.opened - T0, event.closed - T0) for event in events.stretches(self.folder, "run-1")]
        self.assertEqual(found, [("high", 1.0, 10.0), ("highhigh", 10.0, 20.0), ("high", 20.0, 50.0)])
        self.assertEqual(events.read_rows(self.folder)[0]["transitions"], 4)


class FurtherOut(unittest.TestCase):
    def test_the_extreme_of_an_open_event_stays_current_in_events_csv(self):
        from brenlow.alarms.meter_alarms import MeterAlarms
        from brenlow.core.host import load_ops
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        settings = types.SimpleNamespace(ph_limits=(6.0, 8.0), ph_alarm_limits=None, temperature_limits=None,
                                         temperature_alarm_limits=None, deadband=0.0, offline_after=None,
                                         alarm_on="mean", on_alarm=None, on_alarm_timeout=30.0)
        alarms = MeterAlarms(load_ops(opcua=False), folder, "r", "tank-1", settings, lambda *record: None,
                             Console(quiet=True, stdout=io.StringIO(), stderr=io.StringIO()), T0)
        # (seconds after the start, the window mean, the extreme events.csv shows after it, its rows)
        steps = [(1, 8.1, "8.1", 1), (2, 8.4, "8.1", 1), (32, 8.6, "8.6", 2), (33, 8.5, "8.6", 2),
                 (90, 8.5, "8.6", 2)]
        for seconds, mean, shown, rows in steps:
            with self.subTest(seconds=seconds):
                alarms.reading(T0 + seconds, mean, 25.0, mean, T0 + seconds)
                (row,) = events.read_rows(folder)
                self.assertEqual((row["extreme"], row["transitions"], row["level"]), (shown, rows, "high"))


class WindowAfterAnOutage(unittest.TestCase):
    """A mean the alarms judge after an outage is made of readings after it."""

    def test_the_window_begins_anew_after_a_gap_longer_than_it_spans(self):
        from brenlow.core.host import load_ops
        from brenlow.run.worker import MeterWindow
        meter = types.SimpleNamespace(name="tank-1", window=3, period=1.0, method="arithmetic")
        window = MeterWindow(load_ops(opcua=False), meter, "outage-1", seed=[7.0])
        # (pH, when read, the mean after it, readings in the window)
        steps = [(7.0, 1.0, 7.0, 2), (7.0, 2.0, 7.0, 3), (9.0, 3.0, 23 / 3, 3),   # no gap: one window
                 (9.0, 5.5, 25 / 3, 3),                                           # a gap within its span
                 (8.0, 12.0, 8.0, 1), (8.5, 13.0, 8.25, 2)]                       # 6.5 s without: anew
        for ph, moment, mean, size in steps:
            with self.subTest(moment=moment):
                self.assertAlmostEqual(window.add(ph, moment)[0], mean)
                self.assertEqual(window.size, size)


class Words(unittest.TestCase):
    def lines(self, settings, steps, alarm_on="mean"):
        found, _ = run_case(settings, steps)
        return [rules.describe(t, alarm_on) for step in found for t in step]

    def test_lines(self):
        self.assertEqual(self.lines(PH_ALARM, [r(8.5), r(9.12), r(8.7), r(7.5)]), [
            "ALARM meter tank-2: pH mean 8.50 above high limit 8",
            "ALARM meter tank-2: pH mean 9.12 above high-high limit 9 (was high)",
            "ALARM meter tank-2: pH mean 8.70 back to high, still above high limit 8",
            "ALARM meter tank-2: pH mean 7.50 back within limits after 3.0 s (highest 9.12, reached high-high)"])
        self.assertEqual(self.lines(dict(temperature_limits=(20.0, 30.0)), [r(7, 18.25)], "reading"),
                         ["ALARM meter tank-2: temperature 18.25 °C below low limit 20 °C"])
        self.assertEqual(self.lines(dict(offline_after=5.0), [idle(6), r(7)]), [
            "ALARM meter tank-2: offline, no usable reading for 6.0 s (offline-after 5 s)",
            "ALARM meter tank-2: reads again after 1.0 s offline (7.0 s without a usable reading)"])


class Terminal(io.StringIO):
    def isatty(self):
        return True


class LabConsole(unittest.TestCase):
    ROWS = [("tank-1", Reading(3, T0, 7.01234, 24.5, 7.0, 0.00123, 3, "ok"), "ok", ""),
            ("tank-22", Reading(3, T0, NAN, NAN, 8.1, 0.01, 3, "connect-failed"), "alarm", "pH high"),
            ("tank-3", None, "waiting", "")]

    def test_table(self):
        self.assertEqual(lab_status_lines("head", self.ROWS), [
            "head",
            "meter    pH      mean ± SE        °C     status   alarms",
            "tank-1   7.0123  7.0000 ± 0.0012  24.50  ok",
            "tank-22          8.1000 ± 0.0100         alarm    pH high",
            "tank-3                                   waiting"])

    def test_plain_lines_when_not_a_terminal(self):
        out = io.StringIO()
        console = Console(stdout=out, stderr=io.StringIO())
        console.status_table(["a", "b"])
        console.alarm("ALARM x")
        console.status_table(["c", "d"])
        self.assertEqual(out.getvalue(), "a\nb\nALARM x\nc\nd\n")

    def test_in_place_on_a_terminal(self):
        out = Terminal()
        os.environ.setdefault("TERM", "xterm")
        console = Console(stdout=out, stderr=out)
        console.status_table(["a", "b"])
        console.alarm("ALARM x")          # printed above the table, which is drawn again below it
        console.status_table(["c", "d"])  # in place of the last one
        console.end_table()
        console.say("after")
        self.assertEqual(out.getvalue(), "a\nb\n\x1b[2F\x1b[JALARM x\na\nb\n\x1b[2F\x1b[Jc\nd\nafter\n")

    def test_quiet_prints_no_table_but_alarms(self):
        out = io.StringIO()
        console = Console(quiet=True, stdout=out, stderr=io.StringIO())
        console.status_table(["a"])
        console.alarm("ALARM x")
        self.assertEqual(out.getvalue(), "ALARM x\n")


def script(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, "w") as file:
        file.write("#!/bin/sh\n" + body)
    os.chmod(path, stat.S_IRWXU)
    return path


def wait(program, timeout=10):
    deadline = time.monotonic() + timeout
    while program.busy:
        program.poll()
        if time.monotonic() > deadline:
            raise AssertionError("the program did not end")
        time.sleep(0.02)


class Program(unittest.TestCase):
    """The on-alarm runner with small shell scripts (run directly, not through a shell)."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.lines = []
        found, _ = run_case(PH_ALARM, [r(8.5), r(9.2), r(7)])
        self.opened, self.changed, self.closed = [t for step in found for t in step]

    def tearDown(self):
        for name in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def test_environment(self):
        out = os.path.join(self.folder, "env")
        path = script(self.folder, "dump", f'env | grep ^BRENLOW_EVENT_ | sort > "{out}"\n')
        program = AlarmProgram([path], "tank-2", self.lines.append)
        program.notify(self.changed, "the line")
        wait(program)
        with open(out) as file:
            env = dict(line.rstrip("\n").split("=", 1) for line in file)
        self.assertEqual(env, {"BRENLOW_EVENT_RUN_ID": "run-1", "BRENLOW_EVENT_METER": "tank-2",
                               "BRENLOW_EVENT_KIND": "ph", "BRENLOW_EVENT_LEVEL": "highhigh",
                               "BRENLOW_EVENT_STATE": "changed", "BRENLOW_EVENT_VALUE": "9.2",
                               "BRENLOW_EVENT_LIMIT": "9.0", "BRENLOW_EVENT_EXTREME": "9.2",
                               "BRENLOW_EVENT_OPENED": "2025-12-06T05:46:41.000Z", "BRENLOW_EVENT_CLOSED": "",
                               "BRENLOW_EVENT_MESSAGE": "the line"})
        self.assertEqual(self.lines, [])
        # A value as a person reads it: the pH to 4 decimals, the temperature to 2, seconds to 1.
        cases = [("ph", 15.179607152938843, "15.1796"), ("temperature", 25.123456, "25.12"),
                 ("offline", 12.3456, "12.3")]
        for kind, value, text in cases:
            with self.subTest(kind=kind):
                event = dataclasses.replace(self.changed.event, kind=kind, limit=value, extreme=value)
                env = program_environment(dataclasses.replace(self.changed, event=event, value=value), "m")
                self.assertEqual([env["BRENLOW_EVENT_" + name] for name in ("VALUE", "LIMIT", "EXTREME")], [text] * 3)

    def test_arguments_are_not_shell_words(self):
        out = os.path.join(self.folder, "args")
        path = script(self.folder, "args", f'printf "%s\\n" "$@" > "{out}"\n')
        program = AlarmProgram([path, "a b", "$HOME", ";", "*"], "tank-2", self.lines.append)
        program.notify(self.opened, "x")
        wait(program)
        with open(out) as file:
            self.assertEqual(file.read().splitlines(), ["a b", "$HOME", ";", "*"])

    def test_one_at_a_time_in_order_latest_state_of_an_event(self):
        out = os.path.join(self.folder, "states")
        path = script(self.folder, "slow", f'echo "$BRENLOW_EVENT_STATE" >> "{out}"; sleep 0.3\n')
        program = AlarmProgram([path], "tank-2", self.lines.append)
        program.notify(self.opened, "x")
        program.notify(self.changed, "x")
        program.notify(self.closed, "x")   # replaces the waiting 'changed' state of the same event
        self.assertTrue(program.busy)
        for _ in range(3):
            wait(program)
        with open(out) as file:
            self.assertEqual(file.read().split(), ["opened", "closed"])
        self.assertEqual(len(self.lines), 1)
        self.assertIn("the changed state of its ph event is passed over for the newer closed state", self.lines[0])

    def test_failures_are_one_line_each(self):
        failing = script(self.folder, "failing", 'echo "no mail server" >&2; exit 3\n')
        hanging = script(self.folder, "hanging", "sleep 30\n")
        # endless stderr (a disk's worth if kept): only its tail is kept, the terminal's codes escaped
        chatty = script(self.folder, "chatty", "while :; do printf 'x%.0s' $(seq 500) >&2; echo >&2; "
                                                "printf '\\033[31mred\\000end\\n' >&2; done\n")
        cases = [
            ([failing], "failing for the opened ph event ended with exit status 3 (it said: no mail server)"),
            ([hanging], "hanging for the opened ph event still ran after its time limit of 0.3 s: killed"),
            ([chatty], "chatty for the opened ph event still ran after its time limit of 0.3 s: killed "
                       "(it said: \\x1b[31mred\\x00end)"),
            ([os.path.join(self.folder, "gone")], "cannot run "),
        ]
        for argv, expected in cases:
            with self.subTest(argv[0]):
                self.lines.clear()
                program = AlarmProgram(argv, "tank-2", self.lines.append, timeout=0.3)
                program.notify(self.opened, "x")
                if argv == [hanging]:
                    self.assertTrue(program.busy)  # notify returned while the program runs
                wait(program)
                self.assertEqual(len(self.lines), 1, self.lines)
                self.assertIn(expected, self.lines[0])
                self.assertTrue(self.lines[0].startswith("on-alarm of meter tank-2: "))

    def test_end_of_run_kills_what_still_runs(self):
        hanging = script(self.folder, "hanging", "sleep 30\n")
        program = AlarmProgram([hanging], "tank-2", self.lines.append)
        program.notify(self.opened, "x")
        program.notify(self.closed, "x")
        pid = program._running.process.pid
        program.finish(wait=0.2)
        self.assertFalse(program.busy)
        self.assertFalse(os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z")
        self.assertEqual(len(self.lines), 2, self.lines)
        self.assertIn("still ran when the run ended", self.lines[0])
        self.assertIn("1 event states were not announced", self.lines[1])


if __name__ == "__main__":
    unittest.main()
