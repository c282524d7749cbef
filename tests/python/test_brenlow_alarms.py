"""Alarms of `brenlow log` end to end: a lab on the virtual meter whose drifting meter leaves its
limits (console line, events.csv, the DuckDB view `events`, the on-alarm program with the event in
its environment), an on-alarm program that hangs (killed after its time limit, reported, while
the readings go on), one that cannot be started, and a single meter's run with limits."""
import datetime
import glob
import os
import re
import shutil
import signal
import stat
import tempfile
import threading
import time
import unittest

from brenlow.storage.run_ids import STALE_AFTER, HeartbeatWatch, claim_run_id
from brenlow_run import Running, VirtualLab, brenlow, csv_rows, is_alive, query, wait_for

PERIOD = 0.2


def events_csv(folder):
    return csv_rows(folder, "events.csv")


def text_of(path):
    if not os.path.exists(path):
        return ""
    with open(path) as file:
        return file.read()


def readings_of(folder, meter):
    return [row for row in csv_rows(folder) if row["meter"] == meter]


class TempFolder(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.out)

    def script(self, name, body, interpreter="/bin/sh"):
        path = os.path.join(self.out, name)
        with open(path, "w") as file:
            file.write(f"#!{interpreter}\n{body}")
        os.chmod(path, stat.S_IRWXU)
        return path

    def lab_config(self, endpoint, top, meters=3):
        text = f'endpoint = "{endpoint}"\nperiod = {PERIOD}\nflush-every = 3\nwindow = 3\n{top}'
        for number in range(1, meters + 1):
            text += (f'[[meter]]\nname = "tank-{number}"\nph-node = "ns=2;s=VirtualPhMeter0{number}.pH"\n'
                     f'temperature-node = "ns=2;s=VirtualPhMeter0{number}.temperature"\n')
        path = os.path.join(self.out, "lab.toml")
        with open(path, "w") as file:
            file.write(text)
        return path


class DriftingMeter(TempFolder):
    """Meter 2 of three rises from about 7 to 9 over about 20 s: its alarm opens at high, moves
    to high-high; the others stay within their limits."""

    def test_alarm_everywhere(self):
        lab = VirtualLab(3, "--drift-out", "2")
        self.addCleanup(lab.stop)
        env_file = os.path.join(self.out, "env.txt")
        program = self.script("notify", f'env | grep ^BRENLOW_EVENT_ | sort >> "{env_file}"; echo --- >> "{env_file}"\n')
        config = self.lab_config(lab.endpoint, f'ph-limits = [6.0, 7.5]\nph-alarm-limits = [5.5, 7.9]\n'
                                               f'deadband = 0.05\non-alarm = ["{program}"]\n')
        out = os.path.join(self.out, "data")
        logger = Running("log", "--config", config, "--run-id", "drift-1", "--out", out)
        self.addCleanup(logger.finish, 0)
        wait_for(lambda: any(row["level"] == "highhigh" for row in events_csv(out)), "the high-high level", 90)
        wait_for(lambda: "highhigh" in text_of(env_file), "the program's run", 30)
        # A meter stopped before its first reading rightly ends the run with status 1.
        wait_for(lambda: {row["meter"] for row in csv_rows(out)} == {"tank-1", "tank-2", "tank-3"},
                 "a reading of every meter", 60)
        logger.process.send_signal(signal.SIGTERM)
        status, stdout, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        # The console: one line per transition, the table per period with the alarm.
        self.assertRegex(stdout, r"ALARM meter tank-2: pH mean \d\.\d+ above (high limit 7\.5|high-high limit 7\.9)\n")
        self.assertRegex(stdout, r"ALARM meter tank-2: pH mean \d\.\d+ above high-high limit 7\.9( \(was high\))?\n")
        self.assertRegex(stdout, r"ALARM meter tank-2: pH high-high still open at the end of the run")
        self.assertNotRegex(stdout, r"ALARM meter tank-[13]")
        self.assertRegex(stdout, r"run drift-1 at \d\d:\d\d:\d\d UTC: 3 meters; ")
        self.assertRegex(stdout, r"\ntank-2 +\d\.\d{4} +\d\.\d{4} ± \d\.\d{4} +\d+\.\d\d +alarm +pH high-high\n")
        self.assertRegex(stdout, r"\ntank-1 +\d\.\d{4} .* ok\n")
        self.assertNotIn("\x1b[", stdout)   # not a terminal: plain lines
        self.assertNotIn("on-alarm", stderr)
        # events.csv: one line per transition, all of one event (one opening).
        rows = events_csv(out)
        self.assertEqual({(row["run_id"], row["meter"], row["kind"]) for row in rows}, {("drift-1", "tank-2", "ph")})
        self.assertEqual(len({row["opened"] for row in rows}), 1, rows)
        self.assertEqual(rows[-1]["level"], "highhigh")
        self.assertEqual(rows[-1]["closed"], "")
        self.assertEqual(rows[-1]["limit"], "7.9")
        self.assertGreater(float(rows[-1]["extreme"]), 7.9)
        # The DuckDB view: the event's latest state.
        (event,) = query(out, 'SELECT run_id, meter, kind, level, opened, closed, extreme, "limit" FROM events')
        self.assertEqual(event[:4], ("drift-1", "tank-2", "ph", "highhigh"))
        self.assertIsNone(event[5])
        self.assertEqual(event[6:], (float(rows[-1]["extreme"]), 7.9))
        # The program ran with the event in its environment, once per transition.
        runs = [dict(line.split("=", 1) for line in block.strip().splitlines())
                for block in text_of(env_file).split("---") if block.strip()]
        states = [run["BRENLOW_EVENT_STATE"] for run in runs]
        self.assertEqual(states, ["opened"] + ["changed"] * (len(runs) - 1))
        self.assertEqual(len(runs), len(rows) - 1)  # each transition; the row at the end is none
        self.assertEqual({run["BRENLOW_EVENT_METER"] for run in runs}, {"tank-2"})
        self.assertEqual({run["BRENLOW_EVENT_RUN_ID"] for run in runs}, {"drift-1"})
        self.assertEqual(runs[-1]["BRENLOW_EVENT_LEVEL"], "highhigh")
        self.assertEqual(runs[-1]["BRENLOW_EVENT_LIMIT"], "7.9")
        self.assertEqual({run["BRENLOW_EVENT_OPENED"] for run in runs}, {rows[0]["opened"]})


class Programs(TempFolder):
    """on-alarm programs that fail: the readings go on, one line says why."""

    @classmethod
    def setUpClass(cls):
        cls.lab = VirtualLab(2)

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def test_hanging_program_is_killed_while_readings_go_on(self):
        pid_file = os.path.join(self.out, "pid")
        # The shell waits for its sleep, which runs as a process of its own: both must be killed.
        program = self.script("hang", f'sleep 60 & echo $! > "{pid_file}"; wait\n')
        # Both meters' pH (about 7) is above the limits: alarms open at the first readings.
        config = self.lab_config(self.lab.endpoint, f'ph-limits = [5.0, 6.0]\non-alarm = ["{program}"]\n'
                                                    f'on-alarm-timeout = 1.5\n', meters=2)
        logger = Running("log", "--config", config, "--out", self.out)
        self.addCleanup(logger.finish, 0)
        wait_for(lambda: text_of(pid_file).strip(), "the program to start")
        sleeper = int(text_of(pid_file))
        started = time.monotonic()
        before = len(readings_of(self.out, "tank-1"))
        wait_for(lambda: "time limit" in logger.stderr(), "the time-out", 30)
        waited = time.monotonic() - started
        # Readings went on meanwhile (a slow machine may miss some, never most).
        self.assertGreaterEqual(len(readings_of(self.out, "tank-1")) - before, int(waited / PERIOD / 3))
        wait_for(lambda: not is_alive(sleeper), "the program's own child to be killed", 10)
        logger.process.send_signal(signal.SIGTERM)
        status, stdout, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        lines = [line for line in stderr.splitlines() if "on-alarm" in line]
        self.assertRegex(lines[0], r"^brenlow: on-alarm of meter tank-\d: \S+/hang for the opened ph event still ran "
                                   r"after its time limit of 1\.5 s: killed$")
        self.assertIn("ALARM meter tank-1: pH mean", stdout)
        self.assertIn("ALARM meter tank-2: pH mean", stdout)

    def test_program_that_cannot_start_is_reported(self):
        # An executable file whose interpreter is gone: found when the file is read, failing at its run.
        program = self.script("broken", "exit 0\n", interpreter="/nonexistent/interpreter")
        config = self.lab_config(self.lab.endpoint, f'ph-limits = [5.0, 6.0]\non-alarm = ["{program}"]\n', meters=2)
        result = brenlow("log", "--config", config, "--readings", "3", "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        for meter in ("tank-1", "tank-2"):
            self.assertRegex(result.stderr, rf"brenlow: on-alarm of meter {meter}: cannot run \S+/broken for the "
                                            rf"opened ph event: No such file or directory\n")
        # Every slot taken or counted missed (a loaded machine may overrun one).
        self.assertEqual(query(self.out, "SELECT meter, readings + missed FROM runs ORDER BY meter"),
                         [("tank-1", 3), ("tank-2", 3)])
        self.assertEqual(len(events_csv(self.out)), 4)  # opened, and still open at the end, per meter

    def test_missing_program_is_a_usage_error(self):
        not_executable = os.path.join(self.out, "notify.txt")
        with open(not_executable, "w"):
            pass
        # (the program, what the one line says of it)
        cases = [("brenlow-no-such-program", "brenlow-no-such-program not found on the PATH"),
                 (os.path.join(self.out, "gone", "notify"), f"{self.out}/gone/notify not found"),
                 (not_executable, f"{not_executable} is not an executable file")]
        for program, expected in cases:
            with self.subTest(program=program):
                config = self.lab_config(self.lab.endpoint, f'on-alarm = ["{program}"]\n', meters=2)
                result = brenlow("log", "--config", config, "--readings", "3", "--out", self.out)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertIn(f"bad value ['{program}'] for on-alarm: {expected}", result.stderr)
                self.assertFalse(glob.glob(os.path.join(self.out, "readings*.csv")))


class LoggerKilled(TempFolder):
    """A logger killed while a meter is in alarm, then started again: the old event is closed as
    the logger's stop (told once to the program), and the alarm that still holds opens anew."""

    def test_an_alarm_left_open_is_closed_at_the_next_start(self):
        lab = VirtualLab(1)
        self.addCleanup(lab.stop)
        calls = os.path.join(self.out, "calls")
        notify = self.script("notify", f'echo "$BRENLOW_EVENT_RUN_ID $BRENLOW_EVENT_STATE '
                                       f'$BRENLOW_EVENT_LEVEL" >> "{calls}"\n')
        # The simulated meter reads about 7: below these limits from its first mean on.
        config = self.lab_config(lab.endpoint, f'ph-limits = [7.5, 8.0]\non-alarm = ["{notify}"]\n', meters=1)
        first = Running("log", "--config", config, "--run-id", "first", "--out", self.out)
        self.addCleanup(first.finish, 0)
        def called():
            if not os.path.exists(calls):
                return ""
            with open(calls) as file:
                return file.read()
        wait_for(lambda: "first opened low" in called(), "the first alarm")
        first.process.kill()
        first.finish()
        killed_at = time.time()
        second = brenlow("log", "--config", config, "--run-id", "second", "--readings", "5", "--out", self.out)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn("ALARM meter tank-1: pH low of run first", second.stdout)
        self.assertIn("closed: its logger stopped at", second.stdout)
        rows = csv_rows(self.out, "events.csv")
        closing = [row for row in rows if row["run_id"] == "first" and row["state"] == "closed"]
        self.assertEqual(len(closing), 1, rows)
        self.assertEqual(closing[0]["note"], "logger stopped")
        self.assertLessEqual(closing[0]["opened"], closing[0]["closed"])
        self.assertLessEqual(time.mktime(time.strptime(closing[0]["closed"][:19], "%Y-%m-%dT%H:%M:%S"))
                             - time.timezone, killed_at + 1)
        self.assertTrue(any(row["run_id"] == "second" and row["state"] == "opened" for row in rows), rows)
        self.assertEqual([line.split()[:2] for line in called().splitlines() if line.startswith("first")],
                         [["first", "opened"], ["first", "closed"]])
        # The second run ends with its alarm open; the first's is closed, in the database too.
        self.assertEqual(query(self.out, "SELECT run_id, closed IS NOT NULL FROM events ORDER BY run_id"),
                         [("first", True), ("second", False)])
        self.assertEqual(query(self.out, "SELECT note FROM event_changes WHERE run_id = 'first' AND state = 'closed'"),
                         [("logger stopped",)])
        # The next start closes what the second run left open, and nothing of the first again.
        third = brenlow("log", "--config", config, "--run-id", "third", "--readings", "2", "--out", self.out)
        self.assertIn("pH low of run second", third.stdout)
        self.assertNotIn("of run first", third.stdout)


class SkewedHeartbeat:
    """A logger's heartbeat on its claim file as a folder whose clock is `skew` seconds off
    stamps it: a new time every 0.2 s while `beating` is set."""

    def __init__(self, path, skew):
        self.path, self.skew = path, skew
        self.beating = threading.Event()
        self.beating.set()
        self._ended = threading.Event()
        self._thread = threading.Thread(target=self._beat, daemon=True)
        self._thread.start()

    def _beat(self):
        while not self._ended.wait(0.2):
            if self.beating.is_set():
                stamp = time.time() + self.skew
                os.utime(self.path, (stamp, stamp))

    def end(self):
        self._ended.set()
        self._thread.join()


class HeartbeatJudged(TempFolder):
    """A logger is judged by its heartbeat (the claim file's time) changing, on the watcher's
    clocks, whatever the folder's clock says."""

    def test_looks(self):
        claim = claim_run_id("r1", self.out, os.path.join(self.out, "brenlow.duckdb"), print)
        self.addCleanup(claim.__exit__, None, None, None)
        path = os.path.join(self.out, ".run-ids", "r1")
        wall = 2_000_000_000.0
        # (the watcher's monotonic clock, the folder's time of the beat: whether stale, since)
        cases = [(0.0, wall - 3600, False, wall - 3600),              # first look: the file's time, an hour behind
                 (5.0, wall - 3595, False, wall + 5),                 # seen to change: the watcher's time
                 (5.0 + STALE_AFTER, wall - 3595, False, wall + 5),   # unchanged, not yet long enough
                 (5.1 + STALE_AFTER, wall - 3595, True, wall + 5),    # unchanged for longer: hangs
                 (20.0, wall + 7200, False, wall + 20)]               # beating again, now hours ahead
        watch = HeartbeatWatch(self.out)
        for monotonic, beat, stale, since in cases:
            with self.subTest(monotonic=monotonic):
                os.utime(path, (beat, beat))
                self.assertEqual(watch.look("r1", monotonic, wall + monotonic), (stale, since))
        first_look_ahead = HeartbeatWatch(self.out)
        os.utime(path, (wall + 7200, wall + 7200))
        self.assertEqual(first_look_ahead.look("r1", 0.0, wall), (False, wall))  # never after the first look


class Watch(TempFolder):
    def setUp(self):
        super().setUp()
        self.calls = os.path.join(self.out, "calls")
        self.notify = self.script("notify", f'echo "$BRENLOW_EVENT_KIND $BRENLOW_EVENT_STATE $BRENLOW_EVENT_METER" '
                                            f'>> "{self.calls}"\n')
        self.data = os.path.join(self.out, "data")
        os.makedirs(self.data)

    def config(self, top=None):
        """A lab of two meters, one with an on-alarm program; `top`: its top-level lines (default:
        out, the data folder)."""
        path = os.path.join(self.out, "lab.toml")
        with open(path, "w") as file:
            file.write(f'{f"out = {self.data!r}" if top is None else top}\nendpoint = "opc.tcp://127.0.0.1:4840/x"\n'
                       f'ph-node = "a"\ntemperature-node = "b"\n[[meter]]\nname = "tank-1"\n'
                       f'on-alarm = ["{self.notify}"]\n[[meter]]\nname = "tank-2"\n')
        return path

    def claim(self, run_id, folder=None):
        folder = folder or self.data
        return claim_run_id(run_id, folder, os.path.join(folder, "brenlow.duckdb"), print)

    def called(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as file:
            return file.read().splitlines()

    def stopped(self, watch):
        watch.process.send_signal(signal.SIGTERM)
        status, stdout, stderr = watch.finish()
        self.assertEqual(status, 0, stderr)
        return stdout

    def test_a_logger_that_stops_or_hangs_is_announced(self):
        watch = Running("watch", "--config", self.config(), "--every", "0.2")
        self.addCleanup(watch.finish, 0)
        claim = self.claim("logging")  # a logger runs
        time.sleep(1)
        self.assertEqual(self.called(), [])
        claim.__exit__(None, None, None)  # ... and stops
        wait_for(lambda: self.called() == ["logger opened tank-1"], "the logger's stop announced")
        again = self.claim("again")
        wait_for(lambda: self.called()[1:] == ["logger closed tank-1"], "the logger's return announced")
        # A logger that holds its run but beats no more hangs.
        wait_for(lambda: self.called()[2:] == ["logger opened tank-1"], "the hanging logger announced")
        again.__exit__(None, None, None)
        stdout = self.stopped(watch)
        self.assertIn("ALARM the logger of run logging is not running since", stdout)
        self.assertIn("ALARM the logger of run again hangs: no heartbeat since", stdout)

    def test_the_folder_of_out_or_of_the_config(self):
        # The folder log writes: --out, else the config file's out; a stopped logger in it is paged.
        elsewhere = os.path.join(self.out, "elsewhere")
        cases = [("the config's out", None, ()),
                 ("--out", "", ("--out", self.data)),
                 ("--out over the config's out", f"out = {elsewhere!r}", ("--out", self.data))]
        for index, (name, top, options) in enumerate(cases):
            with self.subTest(name):
                self.claim(f"stopped-{index}").__exit__(None, None, None)
                watch = Running("watch", "--config", self.config(top), "--every", "0.2", *options)
                self.addCleanup(watch.finish, 0)
                wait_for(lambda: len(self.called()) == index + 1 or watch.process.poll() is not None,
                         "the stopped logger paged")
                stdout = self.stopped(watch)
                self.assertIn(f"watching the logger of {self.data} every", stdout)
                self.assertIn(f"ALARM the logger of run stopped_{index} is not running since", stdout)

    def test_a_folder_whose_clock_is_off(self):
        # The claim file stamped an hour behind watch's clock, then an hour ahead: a logger is
        # judged by its heartbeat changing, not by the stamp against watch's clock.
        started = time.time()
        claim = self.claim("skewed")
        self.addCleanup(claim.__exit__, None, None, None)
        heartbeat = SkewedHeartbeat(os.path.join(self.data, ".run-ids", "skewed"), -3600)
        self.addCleanup(heartbeat.end)
        watch = Running("watch", "--config", self.config(), "--every", "0.2")
        self.addCleanup(watch.finish, 0)
        time.sleep(STALE_AFTER + 2)
        self.assertEqual(self.called(), [], "a beating logger paged")
        heartbeat.skew = 3600
        time.sleep(1)
        heartbeat.beating.clear()  # hangs
        wait_for(lambda: self.called() == ["logger opened tank-1"], "the hanging logger paged")
        heartbeat.skew = -3600
        heartbeat.beating.set()
        wait_for(lambda: self.called()[1:] == ["logger closed tank-1"], "the logger's return announced")
        time.sleep(2)
        self.assertEqual(len(self.called()), 2, self.called())
        stdout = self.stopped(watch)
        (since,) = re.findall(r"ALARM the logger of run skewed hangs: no heartbeat since (\S+)", stdout)
        # The last beat as watch saw it, on its own clock.
        self.assertTrue(started <= datetime.datetime.fromisoformat(since).timestamp() <= time.time(), since)


class AlarmTest(TempFolder):
    def test_each_program_runs_once_with_a_test_event(self):
        env_file = os.path.join(self.out, "env")
        notify = self.script("notify", f'env | grep ^BRENLOW_EVENT_ | sort >> "{env_file}"\n')
        failing = self.script("failing", 'echo "no mail server" >&2; exit 3\n')
        config = os.path.join(self.out, "lab.toml")
        with open(config, "w") as file:
            file.write('endpoint = "opc.tcp://127.0.0.1:4840/x"\nph-node = "a"\ntemperature-node = "b"\n'
                       f'[[meter]]\nname = "tank-1"\non-alarm = ["{notify}"]\n[[meter]]\nname = "tank-2"\n'
                       f'[[meter]]\nname = "tank-3"\non-alarm = ["{failing}"]\n')
        result = brenlow("alarm-test", "--config", config)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [f"meter tank-1: {notify} ran and ended well",
                                                      "meter tank-2: no on-alarm program"])
        self.assertIn("on-alarm of meter tank-3: ", result.stdout + result.stderr)
        self.assertIn("ended with exit status 3 (it said: no mail server)", result.stdout + result.stderr)
        with open(env_file) as file:
            env = dict(line.rstrip("\n").split("=", 1) for line in file)
        self.assertEqual({key: env[key] for key in ("BRENLOW_EVENT_KIND", "BRENLOW_EVENT_LEVEL", "BRENLOW_EVENT_STATE",
                                                    "BRENLOW_EVENT_METER")},
                         {"BRENLOW_EVENT_KIND": "test", "BRENLOW_EVENT_LEVEL": "test", "BRENLOW_EVENT_STATE": "test",
                          "BRENLOW_EVENT_METER": "tank-1"})


class SingleMeter(TempFolder):
    def test_single_meter_alarms_too(self):
        config = os.path.join(self.out, "one.toml")
        with open(config, "w") as file:
            file.write("ph-limits = [5.0, 6.0]\ntemperature-alarm-limits = [-10, 100]\n")
        result = brenlow("log", "--simulate", "--config", config, "--readings", "4", "--period", str(PERIOD),
                         "--run-id", "one", "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        # The console as before, with the alarm lines.
        self.assertRegex(result.stdout, r"\n +1 +\d\d:\d\d:\d\d\.\d{3}Z +pH \d\.\d{4}")
        self.assertRegex(result.stdout, r"ALARM meter meter-1: pH mean \d\.\d+ above high limit 6\n")
        rows = events_csv(self.out)
        self.assertEqual([(row["meter"], row["kind"], row["level"]) for row in rows], [("meter-1", "ph", "high")] * 2)
        self.assertEqual(query(self.out, "SELECT run_id, meter, kind, level, closed FROM events"),
                         [("one", "meter-1", "ph", "high", None)])


if __name__ == "__main__":
    unittest.main()
