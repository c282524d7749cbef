"""The brenlow command's other paths: usage and config errors, the config file, show, plot and
export on a finished run; and the schedule and plot arithmetic on their own."""
import csv
import datetime
import fcntl
import glob
import gzip
import math
import re
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

import _duckdb_probe
from brenlow.alarms import events
from brenlow.core.errors import UsageError
from brenlow.settings import lab_config, log_options
from brenlow.present import plot
from brenlow.present.plot_time import Clock
from brenlow.core.reading import Reading
from brenlow.storage import csv_files
from brenlow.run.conditions import ConditionReporter
from brenlow.run.schedule import Schedule
from brenlow.core.series import RunSeries
from brenlow.present.summary import Summary
from brenlow_run import COMMAND, Running, brenlow, csv_rows, wait_for


class UsageErrors(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def config(self, text, name="brenlow.toml"):
        path = os.path.join(self.folder, name)
        with open(path, "wb" if isinstance(text, bytes) else "w") as file:
            file.write(text)
        return path

    def test_one_line_exit_2_nothing_written(self):
        out = os.path.join(self.folder, "out")
        # (arguments, text the message must hold)
        cases = [
            (["--readings", "0"], "readings"),
            (["--period", "-1"], "period"),
            (["--period", "nan"], "period"),
            (["--window", "1.5"], "--window"),
            (["--method", "median"], "--method"),
            (["--endpoint", "http://meter:4840/x"], "opc.tcp"),
            (["--simulate", "--endpoint", "opc.tcp://127.0.0.1:4840/x"], "--simulate"),
            (["--readings", "3", "--duration", "2"], "--duration"),
            (["--run-id", "a b"], "run-id"),
            (["--no-such-option"], "--no-such-option"),
            (["--config", os.path.join(self.folder, "missing.toml")], "missing.toml"),
            (["--config", self.config('perod = 0.5\n', "key.toml")], "unknown key 'perod'"),
            (["--config", self.config('period = "fast"\n', "value.toml")], "period"),
            (["--config", self.config('period = \n', "syntax.toml")], "TOML"),
            (["--config", self.config(b'period = 0.5 # \xff\n', "latin.toml")], "not UTF-8"),
            # values the clocks or the integer types cannot hold, caught before anything starts
            (["--period", "1e12"], "period"),
            (["--duration", "1e308"], "duration"),
            (["--duration", "1e300"], "duration"),
            (["--flush-every", "0"], "flush-every"),
            (["--flush-every", "2 minutes"], "flush-every"),
            (["--keep-csv-days", "0"], "keep-csv-days: a whole number of days from 1 to 3660"),
            (["--keep-csv-days", "1.5"], "--keep-csv-days"),
            (["--config", self.config('keep-csv-days = "7"\n', "keep.toml")], "keep-csv-days"),
            (["--config", self.config('ph-node = "ns=2;s=a\\u0000b"\n', "nul-node.toml")], "ph-node"),
            (["--config", self.config(f'out = "{out}\\u0000x"\n', "nul-out.toml")], "out"),
            # host names a resolver refuses, a port out of range, a file nested beyond any config
            (["--endpoint", "opc.tcp://a..b:4840/x"], "labels of 1 to 63 characters"),
            (["--endpoint", f"opc.tcp://{'a' * 64}.b:4840/x"], "labels of 1 to 63 characters"),
            (["--endpoint", "opc.tcp://meter:99999/x"], "port"),
            (["--config", self.config("a = " + "[" * 5000 + "]" * 5000 + "\n", "deep.toml")], "nested too deeply"),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                result = brenlow("log", "--out", out, *arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertIn(expected, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_a_value_of_another_type_is_said_so(self):
        # (the file, the line that must be said)
        meter = '[[meter]]\nname = "tank-1"\nendpoint = "opc.tcp://127.0.0.1:4840/x"\n'
        cases = [
            ('period = "5"\n', 'period must be a number of seconds, not text ("5")'),
            ("period = true\n", "period must be a number of seconds, not a boolean (true)"),
            ("readings = 2.5\n", "readings must be a whole number of readings, not a decimal number (2.5)"),
            ('keep-csv-days = "7"\n', 'keep-csv-days must be a whole number of days, not text ("7")'),
            ("flush-every = 2.5\n", 'flush-every must be a whole number of readings (10) or a text of seconds ("2s"), '
                                    "not a decimal number (2.5)"),
            ("out = 3\n", "out must be a folder's path (text), not a whole number (3)"),
            ('simulate = "yes"\n', 'simulate must be true or false, not text ("yes")'),
            ("window = [60]\n", "window must be a whole number of readings, not a list ([60])"),
            ("endpoint = 2026-12-14T08:00:00Z\n", "endpoint must be text, not a date and time (2026-12-14T08:00:00"),
            ("method = {name = \"mean\"}\n", 'method must be text, not a table ({name = "mean"})'),
            (meter + 'ph-limits = "6.5, 7.5"\n', '[[meter]] 1 (tank-1): ph-limits must be a list of two numbers '
                                                 '[low, high], not text ("6.5, 7.5")'),
            (meter + 'on-alarm = "notify-lab"\n', "on-alarm must be a list of texts [program, argument, ...], not "
                                                  'text ("notify-lab")'),
        ]
        out = os.path.join(self.folder, "out")
        for number, (text, expected) in enumerate(cases):
            with self.subTest(text=text):
                path = self.config(text, f"typed-{number}.toml")
                result = brenlow("log", "--out", out, "--config", path)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(f"config file {path}: {expected}" if not text.startswith("[[") else expected,
                              result.stderr)
                self.assertFalse(os.path.exists(out))
        # Every key says so, in words of its own type.
        for key, option in log_options.BY_KEY.items():
            wrong = {"some": "table"} if option.types is not str else 3
            with self.subTest(key=key):
                with self.assertRaisesRegex(UsageError, rf"^file: {key} must be .+, not "):
                    log_options.check_value(key, wrong, "file")

    def test_lab_config_errors(self):
        out = os.path.join(self.folder, "out")
        not_executable = self.config("", "not-executable.sh")
        nodes = 'ph-node = "ns=2;s=M.pH"\ntemperature-node = "ns=2;s=M.temperature"\n'

        def meter(name, extra=""):
            return f'[[meter]]\nname = "{name}"\n{extra}'
        top = 'endpoint = "opc.tcp://127.0.0.1:4840/x"\n' + nodes
        # (file, further arguments, text the message must hold)
        cases = [
            (top + meter("tank-1") + meter("Tank_1"), [], "is named 'Tank_1', as [[meter]] 1 is"),
            (nodes + meter("tank-1", 'endpoint = "opc.tcp://127.0.0.1:4840/x"\n') + meter("tank-2"), [],
             "[[meter]] 2 (tank-2): no endpoint"),
            ('endpoint = "opc.tcp://127.0.0.1:4840/x"\n' + meter("tank-1"), [], "no ph-node"),
            (top + meter("tank-1", "ph-limits = [7.5, 6.5]\n"), [], "bad value [7.5, 6.5] for ph-limits"),
            (top + meter("tank-1", "temperature-limits = [20, 20]\n"), [], "for temperature-limits"),
            (top + meter("tank-1", "ph-limits = [true, 8]\n"), [], "for ph-limits"),
            (top + "ph-limits = [6.5, 7.5]\n" + meter("tank-1", "ph-alarm-limits = [6.8, 8]\n"), [],
             "ph-alarm-limits [6.8, 8.0] must lie outside ph-limits [6.5, 7.5]"),
            (top + meter("tank-1", "ph-limits = [6.5, 7.5]\ndeadband = 0.5\n"), [], "deadband 0.5 must be below"),
            (top + meter("tank-1", "perod = 2\n"), [], "[[meter]] 1 (tank-1): unknown key 'perod'"),
            (top + meter("tank-1", "out = 'x'\n"), [], "unknown key 'out'"),
            (top + meter("tank-1", "keep-csv-days = 7\n"), [], "unknown key 'keep-csv-days'"),
            (top + meter("tank 1"), [], "bad value 'tank 1' for name"),
            (top + "[[meter]]\nperiod = 2\n", [], "[[meter]] 1: no name"),
            (top + meter("tank-1", 'on-alarm = ["brenlow-no-such-program", "x"]\n'), [], "for on-alarm"),
            (top + meter("tank-1", f'on-alarm = ["{not_executable}"]\n'), [], "for on-alarm"),
            (top + meter("tank-1", "on-alarm = []\n"), [], "for on-alarm"),
            (top + meter("tank-1", 'alarm-on = "median"\n'), [], "for alarm-on"),
            (top + meter("tank-1", "on-alarm-timeout = 0\n"), [], "bad value 0 for on-alarm-timeout"),
            (top + meter("tank-1", "period = 5\noffline-after = 5\n"), [],
             "offline-after 5 must be longer than the period (5 s)"),
            (top + meter("tank-1"), ["--endpoint", "opc.tcp://127.0.0.1:4841/x"], "--endpoint sets one meter"),
            (top + 'meter = ["tank-1", "tank-2"]\n', [], "meter must be a name or [[meter]] tables"),
            (nodes + "simulate = true\n" + meter("tank-1", 'endpoint = "opc.tcp://127.0.0.1:4840/x"\n'), [],
             "simulate sets one meter"),
            (top + "ph-alarm-limits = [7, 9]\nph-limits = [6, 8]\n", [], "must lie outside ph-limits"),
            (top + "".join(meter(f"tank-{number}") for number in range(101)), [], "one logger reads at most 100 meters"),
            # limits of the top level are blamed on it, not on the first table that takes them
            (top + "ph-alarm-limits = [7, 9]\nph-limits = [6, 8]\n" + meter("tank-1") + meter("tank-2"), [],
             "its top-level ph-limits and ph-alarm-limits, taken by [[meter]] 1 (tank-1): ph-alarm-limits"),
            (top + "period = 5\noffline-after = 5\n" + meter("tank-1"), [],
             "its top-level offline-after and period, taken by [[meter]] 1 (tank-1): offline-after 5"),
            ("", ["--meter", "tank/1"], "--meter: bad value 'tank/1' for meter"),
        ]
        for number, (text, arguments, expected) in enumerate(cases):
            with self.subTest(expected=expected):
                path = self.config(text, f"lab-{number}.toml")
                result = brenlow("log", "--out", out, "--config", path, *arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertIn(expected, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_out_naming_a_file(self):
        path = self.config("", "a-file")
        result = brenlow("log", "--simulate", "--readings", "1", "--out", path)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stderr.strip(), f"brenlow: --out {path} is a file, not a folder")

    def test_config_file_and_overriding_option(self):
        out = os.path.join(self.folder, "out")
        path = self.config(f'simulate = true\nperiod = 0.1\nreadings = 20\nwindow = 2\nrun-id = "from-file"\n'
                           f'out = "{out}"\nmethod = "harmonic"\n')
        result = brenlow("log", "--config", path, "--readings", "3", "--run-id", "from-option")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = csv_rows(out)
        self.assertEqual({row["run_id"] for row in rows}, {"from-option"})
        self.assertLessEqual(len(rows), 3)
        self.assertEqual(max(int(row["window_samples"]) for row in rows), min(2, len(rows)))
        self.assertIn("(harmonic)", result.stdout)

    def test_run_id_already_recorded(self):
        out = os.path.join(self.folder, "out")
        first = brenlow("log", "--simulate", "--readings", "1", "--run-id", "same-id", "--out", out)
        self.assertEqual(first.returncode, 0, first.stderr)
        for run_id in ("same-id", "same_id", "Same-ID"):
            with self.subTest(run_id=run_id):
                again = brenlow("log", "--simulate", "--readings", "1", "--run-id", run_id, "--out", out)
                self.assertEqual(again.returncode, 2, again.stderr)
                self.assertIn("already in", again.stderr)
        self.assertEqual(len(csv_rows(out)), 1)

    def test_run_id_claimed_in_the_folder(self):
        # Two loggers started at once into one folder: the claim files decide, not the database.
        out = os.path.join(self.folder, "out")
        claims = os.path.join(out, ".run-ids")
        os.makedirs(claims)
        now = time.time()
        for second in range(-1, 60):  # the default id of any start within the next minute
            open(os.path.join(claims, time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(now + second)).lower()), "w").close()
        open(os.path.join(claims, "taken_id"), "w").close()
        refused = brenlow("log", "--simulate", "--readings", "1", "--run-id", "Taken-ID", "--out", out)
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertEqual(len(refused.stderr.strip().splitlines()), 1, refused.stderr)
        self.assertIn("already in", refused.stderr)
        default = brenlow("log", "--simulate", "--readings", "1", "--out", out)
        self.assertEqual(default.returncode, 0, default.stderr)
        (row,) = csv_rows(out)
        self.assertRegex(row["run_id"], r"^\d{8}T\d{6}Z-2$")
        self.assertTrue(os.path.exists(os.path.join(claims, row["run_id"].lower().replace("-", "_"))))

    def test_explicit_run_id_refused_while_the_database_cannot_be_checked(self):
        out = os.path.join(self.folder, "out")
        first = brenlow("log", "--simulate", "--readings", "1", "--run-id", "first", "--out", out)
        self.assertEqual(first.returncode, 0, first.stderr)
        with open(os.path.join(out, "brenlow.duckdb"), "rb+") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            result = brenlow("log", "--simulate", "--readings", "1", "--run-id", "second", "--out", out)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertIn("cannot check that run id second is new", result.stderr)
        self.assertEqual(len(csv_rows(out)), 1)


class LabSettings(unittest.TestCase):
    """A good lab file: what each meter gets from its table, the top level, the defaults and the
    command line."""

    def read(self, text, option_values=None):
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as file:
            file.write(text)
        self.addCleanup(os.remove, file.name)
        return lab_config.read_lab(file.name, option_values or {})

    def test_two_meters(self):
        lab = self.read("""
endpoint = "opc.tcp://10.0.0.1:4840/Shared"
period = 2
ph-limits = [6.5, 7.5]
deadband = 0.05
out = "lab-data"
keep-csv-days = 30

[[meter]]
name = "tank-1"
ph-node = "ns=2;s=Tank1.pH"
temperature-node = "ns=2;s=Tank1.temperature"

[[meter]]
name = "reactor_2"
endpoint = "opc.tcp://10.0.0.2:4840/Reactor"
ph-node = "ns=2;s=Reactor.pH"
temperature-node = "ns=2;s=Reactor.temperature"
period = 0.5
method = "harmonic"
ph-limits = [5, 6]
ph-alarm-limits = [4.5, 6.5]
temperature-limits = [30, 37]
offline-after = 10
alarm-on = "reading"
on-alarm = ["true", "--tank", "reactor 2"]
""", {"window": 5})
        self.assertEqual((lab.settings.out, lab.settings.keep_csv_days), ("lab-data", 30))
        # (meter, field, value): from the top level, from the table, from the command line, defaults
        first, second = lab.meters
        cases = [(first, "name", "tank-1"), (first, "endpoint", "opc.tcp://10.0.0.1:4840/Shared"),
                 (first, "period", 2.0), (first, "window", 5), (first, "method", "arithmetic"),
                 (first, "ph_limits", (6.5, 7.5)), (first, "ph_alarm_limits", None), (first, "deadband", 0.05),
                 (first, "offline_after", None), (first, "alarm_on", "mean"), (first, "on_alarm", None),
                 (second, "name", "reactor_2"), (second, "endpoint", "opc.tcp://10.0.0.2:4840/Reactor"),
                 (second, "ph_node", "ns=2;s=Reactor.pH"), (second, "period", 0.5), (second, "window", 5),
                 (second, "method", "harmonic"), (second, "ph_limits", (5.0, 6.0)),
                 (second, "ph_alarm_limits", (4.5, 6.5)), (second, "temperature_limits", (30.0, 37.0)),
                 (second, "offline_after", 10.0), (second, "alarm_on", "reading"),
                 (second, "on_alarm", ("true", "--tank", "reactor 2"))]
        for meter, field, value in cases:
            with self.subTest(meter=meter.name, field=field):
                self.assertEqual(getattr(meter, field), value)
        # The command line's period wins over each meter's own.
        self.assertEqual({meter.period for meter in self.read(
            'endpoint = "opc.tcp://h:4840/x"\nph-node = "a"\ntemperature-node = "b"\n[[meter]]\nname = "a"\n'
            'period = 3\n[[meter]]\nname = "b"\n', {"period": 0.25}).meters}, {0.25})

    def test_one_meter(self):
        # (file, command line, the meter's name and endpoint as the run reads it)
        cases = [("", {}, "meter-1", "opc.tcp://127.0.0.1:4840/VirtualPhServer"),
                 ("", {"meter": "bench-3"}, "bench-3", "opc.tcp://127.0.0.1:4840/VirtualPhServer"),
                 ('meter = "bench-4"\nendpoint = "opc.tcp://h:1/x"\n', {}, "bench-4", "opc.tcp://h:1/x"),
                 ('[[meter]]\nname = "only"\nendpoint = "opc.tcp://h:2/x"\nph-node = "a"\ntemperature-node = "b"\n'
                  'ph-limits = [6, 8]\n', {}, "only", "opc.tcp://h:2/x")]
        for text, option_values, name, endpoint in cases:
            with self.subTest(text=text, options=option_values):
                (meter,) = self.read(text, option_values).meters
                self.assertEqual((meter.name, meter.endpoint), (name, endpoint))
        self.assertEqual(meter.ph_limits, (6.0, 8.0))


class FinishedRun(unittest.TestCase):
    """show, plot and export on the runs of one folder."""

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp()
        for run_id in ("first", "second"):
            result = brenlow("log", "--simulate", "--readings", "4", "--period", "0.1", "--run-id", run_id,
                             "--out", cls.out)
            assert result.returncode == 0, result.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out)

    def show(self, *args):
        result = brenlow("show", "--out", self.out, *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_show(self):
        runs = self.show()
        self.assertEqual(runs[0].split()[:7], ["run_id", "meter", "started", "ended", "readings", "missed", "mean_ph"])
        self.assertEqual([line.split()[0] for line in runs[2:]], ["first", "second"])
        readings = self.show("second")
        self.assertEqual(len(readings) - 2, len([r for r in csv_rows(self.out) if r["run_id"] == "second"]))
        self.assertEqual(self.show("--csv", "--sql", "SELECT run_id, readings + missed AS slots FROM runs "
                                   "ORDER BY run_id"), ["run_id,slots", "first,4", "second,4"])

    def test_the_folder_of_a_config_file(self):
        # The commands that read a folder take it from the logger's config file; --out wins.
        config = os.path.join(self.out, "lab.toml")
        with open(config, "w") as file:
            file.write(f'out = "{self.out}"\nperiod = 2\n')
        elsewhere = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, elsewhere)
        # (command, what it prints of this folder)
        cases = [(["show"], "second"), (["plot", "first"], os.path.join(self.out, "first.svg")),
                 (["export", "--parquet", os.path.join(elsewhere, "parquet"), "first"], "first"),
                 (["repair"], "nothing to add")]
        for arguments, expected in cases:
            with self.subTest(command=arguments[0]):
                result = brenlow(*arguments, "--config", config)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(expected, result.stdout)
        result = brenlow("show", "--config", config, "--out", elsewhere)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"no database at {elsewhere}/brenlow.duckdb", result.stderr)
        bad = os.path.join(elsewhere, "bad.toml")
        with open(bad, "w") as file:
            file.write("out = 3\n")
        result = brenlow("show", "--config", bad)
        self.assertEqual((result.returncode, result.stderr.count("\n")), (2, 1), result.stderr)
        self.assertIn("out must be a folder's path (text), not a whole number (3)", result.stderr)

    def test_show_sql_reaches_no_other_file(self):
        database = os.path.join(self.out, "brenlow.duckdb")
        before = pathlib.Path(database).read_bytes()
        target = os.path.join(self.out, "copied.csv")
        # (query, text of the refusal)
        cases = [(f"COPY (SELECT 'oops' AS x) TO '{database}' (FORMAT csv)", "disabled"),
                 (f"COPY (SELECT 1 AS x) TO '{target}' (FORMAT csv)", "disabled"),
                 (f"ATTACH '{database}' AS again (READ_WRITE)", "attach"),
                 (f"SELECT * FROM read_csv('{os.path.join(self.out, 'readings.csv')}')", "disabled")]
        for sql, refusal in cases:
            with self.subTest(sql=sql):
                result = brenlow("show", "--out", self.out, "--sql", sql)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(refusal, result.stderr.lower())
        self.assertEqual(pathlib.Path(database).read_bytes(), before)
        self.assertFalse(os.path.exists(target))
        allowed = brenlow("show", "--out", self.out, "--allow-files", "--sql",
                          f"COPY (SELECT 1 AS x) TO '{target}' (FORMAT csv)")
        self.assertEqual(allowed.returncode, 0, allowed.stderr)
        self.assertTrue(os.path.exists(target))
        os.remove(target)

    def test_closed_pipe_ends_quietly(self):
        for arguments in (["--sql", "SELECT * FROM range(300000)"], ["--csv", "--sql", "SELECT * FROM range(300000)"],
                          ["second"]):
            with self.subTest(arguments=arguments):
                process = subprocess.Popen([COMMAND, "show", "--out", self.out, *arguments], stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                process.stdout.readline()
                process.stdout.close()
                stderr = process.stderr.read()
                process.stderr.close()
                self.assertEqual((process.wait(), stderr), (0, ""))

    def test_long_answers(self):
        # Rows of many chunks: as CSV all of them as the query gives them; as a table aligned by
        # its first 10,000 rows, a wider cell after those sticking out.
        shown = self.show("--csv", "--sql", "SELECT i, i * 0.5 AS half, 'r' || i AS name, NULL AS nothing "
                                            "FROM range(25000) r(i)")
        self.assertEqual(shown, ["i,half,name,nothing"] + [f"{i},{i * 0.5},r{i}," for i in range(25000)])
        table = self.show("--sql", "SELECT i, CASE WHEN i < 10000 THEN 'a' ELSE 'wider' END AS w FROM range(10002) r(i)")
        self.assertEqual(table[:3], ["   i  w", "----  -", "   0  a"])
        self.assertEqual(table[-1], "10001  wider")
        self.assertEqual(len(table), 10004)

    def test_times_read_alike(self):
        (shown,) = self.show("--csv", "--sql", "SELECT time FROM readings WHERE run_id = 'first' AND reading = 1")[1:]
        (listed,) = [line for line in self.show("first")[2:] if line.split()[0] == "1"]
        self.assertRegex(shown, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(listed.split()[1], shown)

    def test_show_errors(self):
        # (arguments, text the message must hold)
        cases = [(["--sql", "DROP VIEW runs"], "read-only"), (["--sql", "SELEKT"], "syntax"),
                 (["--out", os.path.join(self.out, "nowhere")], "no database")]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                result = brenlow("show", "--out", self.out, *arguments)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertIn(expected, result.stderr)

    def test_plot(self):
        for arguments, run_id in (([], "second"), (["first"], "first")):
            with self.subTest(run=run_id):
                path = os.path.join(self.out, run_id + ".svg")
                os.remove(path)
                result = brenlow("plot", "--out", self.out, *arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.strip(), path)
                root = ElementTree.parse(path).getroot()
                self.assertEqual(len(root.findall(".//{http://www.w3.org/2000/svg}circle")),
                                 len([r for r in csv_rows(self.out) if r["run_id"] == run_id and r["status"] == "ok"]))
        missing = brenlow("plot", "--out", self.out, "third")
        self.assertEqual(missing.returncode, 1)
        self.assertIn("no run third", missing.stderr)

    def test_export_parquet(self):
        target = os.path.join(self.out, "parquet")
        result = brenlow("export", "--parquet", target, "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(os.path.join(target, "meter=meter-1"))), ["run=first", "run=second"])
        database = os.path.join(self.out, "brenlow.duckdb")
        for run_id in ("first", "second"):
            exported = _duckdb_probe.query(":memory:", f"SELECT reading, ph, temperature, time FROM "
                                                       f"read_parquet('{target}/meter=meter-1/run={run_id}/*.parquet') "
                                                       f"ORDER BY reading", read_only=False)
            recorded = _duckdb_probe.query(database, f"SELECT reading, ph, temperature, time FROM readings "
                                                     f"WHERE run_id = '{run_id}' ORDER BY reading")
            self.assertEqual(exported, recorded)
            self.assertEqual(len(exported), 4 - _duckdb_probe.query(database, f"SELECT missed FROM runs "
                                                                              f"WHERE run_id = '{run_id}'")[0][0])


FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
USAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "USAGE.md")
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo.sh")
SVG = "{http://www.w3.org/2000/svg}"
LAB_METERS = ["sim-01", "sim-02", "sim-03"]


def docs_store_query():
    """The query of docs/USAGE.md that reads a tree of many labs' Parquet folders, and the
    folder it names."""
    with open(USAGE, encoding="utf-8") as file:
        text = file.read()
    (sql,) = [block for block in re.findall(r"```sql\n(.*?)```", text, re.S) if "hive_partitioning" in block]
    (store,) = set(re.findall(r"read_parquet\('(.*?)/\*\*/\*\.parquet'", sql))
    return sql, store


def parquet_rows(sql):
    return _duckdb_probe.query(":memory:", sql, read_only=False)


def log_simulated_lab(out, run_id, meters, readings=3):
    """`brenlow log --simulate METERS` until every meter has `readings` readings, then Ctrl-C: a
    worker that starts late skips its first slots, so a run of a set count of slots may leave
    a meter without a reading."""
    logger = Running("log", "--simulate", str(meters), "--period", "0.1", "--run-id", run_id,
                     "--quiet", "--out", out)
    try:
        def every_meter_read():
            counts = {}
            for row in csv_rows(out):
                if row["run_id"] == run_id:
                    counts[row["meter"]] = counts.get(row["meter"], 0) + 1
            return len(counts) == meters and min(counts.values()) >= readings
        wait_for(every_meter_read, f"{readings} readings of each meter of run {run_id}")
        logger.process.send_signal(signal.SIGINT)
    finally:
        status, _, stderr = logger.finish()
    assert status == 0, stderr


class LabReadBack(unittest.TestCase):
    """show, plot and export on a simulated lab's runs (brenlow log --simulate 3), a run of one
    meter beside them, and a file of format 1 (no meters)."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        cls.out = os.path.join(cls.root, "lab")
        cls.old = os.path.join(cls.root, "old")
        # (arguments of brenlow log)
        log_simulated_lab(cls.out, "lab-1", 3, readings=5)
        result = brenlow("log", "--simulate", "--readings", "3", "--period", "0.2", "--run-id", "single", "--quiet",
                         "--out", cls.out)
        assert result.returncode == 0, result.stderr
        os.makedirs(cls.old)
        # Made by the release that wrote no format table: runs before-1 (6 readings) and before-2.
        with gzip.open(os.path.join(FIXTURES, "format1-no-version.duckdb.gz")) as source, \
                open(os.path.join(cls.old, "brenlow.duckdb"), "wb") as target:
            shutil.copyfileobj(source, target)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def recorded(self, sql, folder=None):
        return _duckdb_probe.query(os.path.join(folder or self.out, "brenlow.duckdb"), sql)

    def test_simulate_names_its_meters(self):
        self.assertEqual(sorted({row["meter"] for row in csv_rows(self.out) if row["run_id"] == "lab-1"}), LAB_METERS)
        self.assertEqual({row["meter"] for row in csv_rows(self.out) if row["run_id"] == "single"}, {"meter-1"})
        # each meter read its own object of the one virtual meter
        self.assertEqual(self.recorded("SELECT meter, ph_node FROM meters WHERE run_id = 'lab-1' ORDER BY meter"),
                         [(f"sim-0{n}", f"ns=2;s=VirtualPhMeter0{n}.pH") for n in (1, 2, 3)])
        self.assertEqual(len({endpoint for (endpoint,) in self.recorded(
            "SELECT endpoint FROM meters WHERE run_id = 'lab-1'")}), 1)

    def test_simulate_errors(self):
        # (arguments, text of the one line)
        cases = [(["--simulate", "0"], "--simulate: bad value '0'"), (["--simulate", "100"], "from 1 to 99"),
                 (["--simulate", "x"], "bad value 'x'"), (["--simulate", "3", "--meter", "tank"], "leave out --meter"),
                 (["--simulate", "3", "--endpoint", "opc.tcp://127.0.0.1:4840/x"], "leave out --endpoint"),
                 (["--simulate", "2", "--ph-node", "ns=2;s=X.pH"], "leave out --ph-node")]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                out = os.path.join(self.root, "refused")
                result = brenlow("log", *arguments, "--readings", "1", "--out", out)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertIn(expected, result.stderr)
                self.assertFalse(os.path.exists(out))

    def test_show(self):
        # (folder, arguments, status, the first column's values, the meters shown, or the message)
        lab, old = self.out, self.old
        sim_03 = [str(number) for (number,) in self.recorded(
            "SELECT reading FROM readings WHERE run_id = 'lab-1' AND meter = 'sim-03' ORDER BY reading")]
        cases = [
            (lab, [], 0, ["lab-1"] * 3 + ["single"], LAB_METERS + ["meter-1"]),
            (lab, ["--meter", "sim-02"], 0, ["lab-1"], ["sim-02"]),
            (lab, ["--meter", "meter-1"], 0, ["single"], ["meter-1"]),
            (lab, ["lab-1"], 0, LAB_METERS, LAB_METERS),          # a lab's run: its meters
            (lab, ["lab-1", "--meter", "sim-03"], 0, sim_03, ["sim-03"] * len(sim_03)),
            (lab, ["single"], 0, ["1", "2", "3"], ["meter-1"] * 3),  # a run of one meter: its readings
            (lab, ["single", "--meter", "meter-1"], 0, ["1", "2", "3"], ["meter-1"] * 3),
            (lab, ["--meter", "sim-09"], 1, "no runs of meter sim-09", None),
            (lab, ["lab-1", "--meter", "sim-09"], 1, "run lab-1 has no meter sim-09 (its meters: sim-01, sim-02, "
                                                     "sim-03)", None),
            (lab, ["nothing", "--meter", "sim-01"], 1, "no readings of run nothing", None),
            (old, [], 0, ["before-1", "before-2"], ["", ""]),
            (old, ["before-1"], 0, ["1", "2", "3", "4", "5", "6"], [""] * 6),
            (old, ["--meter", "meter-1"], 1, "no runs of meter meter-1", None),
            (old, ["before-1", "--meter", "meter-1"], 1, "logged before meters had names", None),
        ]
        for folder, arguments, status, first, meters in cases:
            with self.subTest(folder=os.path.basename(folder), arguments=arguments):
                result = brenlow("show", "--out", folder, "--csv", *arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                if status:
                    self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                    self.assertIn(first, result.stderr)
                    continue
                rows = list(csv.DictReader(result.stdout.splitlines()))
                self.assertEqual([list(row.values())[0] for row in rows], first)
                self.assertEqual([row["meter"] for row in rows], meters)
        # The aligned table of a lab's run names each meter's endpoint and limits.
        table = brenlow("show", "--out", lab, "lab-1").stdout.splitlines()
        self.assertEqual(table[0].split()[:3], ["meter", "readings", "missed"])
        self.assertIn("endpoint", table[0])

    def write_events(self, folder, rows):
        with open(events.path_in(folder), "w", newline="", encoding="utf-8") as file:
            writer = csv.DictWriter(file, fieldnames=events.EVENT_COLUMNS)
            writer.writeheader()
            writer.writerows(rows)
        self.addCleanup(os.remove, events.path_in(folder))

    def panels(self, path):
        """{meter: (top, bottom) of its part of the drawing} from the headings of a lab's plot."""
        root = ElementTree.parse(path).getroot()
        headings = []
        for text in root.iter(SVG + "text"):
            spans = list(text.iter(SVG + "tspan"))
            if spans and spans[0].get("font-weight") == "bold":
                headings.append((spans[0].text, float(text.get("y"))))
        bottoms = [y for _, y in headings[1:]] + [float(root.get("viewBox").split()[3])]
        return root, {name: (y, bottom) for (name, y), bottom in zip(headings, bottoms)}

    def test_plot_panels_and_alarm_bands(self):
        started, ended = self.recorded("SELECT epoch(min(time)), epoch(max(time)) FROM readings "
                                       "WHERE run_id = 'lab-1'")[0]
        ((single_start,),) = self.recorded("SELECT epoch(min(time)) FROM readings WHERE run_id = 'single'")

        def at(seconds):
            return datetime.datetime.fromtimestamp(seconds, datetime.UTC).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        middle = (started + ended) / 2
        event_rows = [  # a closed warning of sim-02, an open alarm of sim-03, another run's event
            {"run_id": "lab-1", "meter": "sim-02", "kind": "ph", "level": "high", "opened": at(started),
             "closed": at(middle), "extreme": "7.9", "limit": "7.5"},
            {"run_id": "lab-1", "meter": "sim-03", "kind": "ph", "level": "highhigh", "opened": at(middle),
             "closed": "", "extreme": "8.7", "limit": "8.5"},
            {"run_id": "single", "meter": "meter-1", "kind": "ph", "level": "low", "opened": at(single_start),
             "closed": at(single_start + 0.1), "extreme": "6.1", "limit": "6.5"}]
        self.write_events(self.out, event_rows)
        # (arguments, file written, meters drawn, events drawn: (meter, colour, label))
        cases = [([], "lab-1.svg", LAB_METERS, [("sim-02", plot.WARNING_COLOUR, "pH high max 7.90"),
                                                ("sim-03", plot.ALARM_COLOUR, "pH high-high max 8.70 (open)")]),
                 (["--meter", "sim-03"], "lab-1-sim-03.svg", ["sim-03"],
                  [("sim-03", plot.ALARM_COLOUR, "pH high-high max 8.70 (open)")]),
                 (["--meter", "sim-01"], "lab-1-sim-01.svg", ["sim-01"], [])]
        for arguments, name, meters, drawn in cases:
            with self.subTest(arguments=arguments):
                result = brenlow("plot", "--out", self.out, "lab-1", *arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                path = os.path.join(self.out, name)
                self.assertEqual(result.stdout.strip(), path)
                root, panels = self.panels(path)
                labels = [text.text for text in root.iter(SVG + "text")]
                self.assertEqual(labels.count("pH"), len(meters))  # one pH axis per panel
                if len(meters) > 1:
                    self.assertEqual(list(panels), meters)
                    self.assertIn("pH run lab-1: 3 meters", labels)
                self.assertEqual(len(root.findall(f".//{SVG}circle")),
                                 len([row for row in csv_rows(self.out) if row["run_id"] == "lab-1"
                                      and row["meter"] in meters and row["status"] == "ok"]))
                bands = [rect for rect in root.iter(SVG + "rect") if rect.get("class") == "event"]
                self.assertEqual([band.get("fill") for band in bands], [colour for _, colour, _ in drawn])
                for band, (meter, _, label) in zip(bands, drawn):
                    self.assertIn(label, labels)
                    if len(meters) > 1:
                        top, bottom = panels[meter]
                        self.assertTrue(top <= float(band.get("y")) < bottom, (meter, band.get("y"), panels))
                # The open alarm reaches the end of the run: the right edge of the panel.
                for band, (_, _, label) in zip(bands, drawn):
                    if label.endswith("(open)"):
                        right = float(band.get("x")) + float(band.get("width"))
                        self.assertAlmostEqual(right, plot.WIDTH - plot.RIGHT, delta=1)
        # A run of one meter and a file of format 1 still plot as one panel; a missing meter is named.
        for folder, arguments, status, expected in [
                (self.out, ["single"], 0, os.path.join(self.out, "single.svg")),
                (self.old, ["before-1"], 0, os.path.join(self.old, "before-1.svg")),
                (self.out, ["lab-1", "--meter", "sim-09"], 1, "run lab-1 has no meter sim-09"),
                (self.old, ["before-1", "--meter", "sim-01"], 1, "logged before meters had names")]:
            with self.subTest(folder=folder, arguments=arguments):
                result = brenlow("plot", "--out", folder, *arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(expected, result.stdout if status == 0 else result.stderr)
        single = ElementTree.parse(os.path.join(self.out, "single.svg")).getroot()
        self.assertEqual([rect.get("fill") for rect in single.iter(SVG + "rect") if rect.get("class") == "event"],
                         [plot.WARNING_COLOUR])

    def export(self, target, *arguments, folder=None):
        result = brenlow("export", "--out", folder or self.out, "--parquet", target, *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_export_partitions_and_since(self):
        target = os.path.join(self.root, "partitions")
        written = self.export(target)
        expected = {f"meter={meter}/run=lab-1" for meter in LAB_METERS} | {"meter=meter-1/run=single"}
        self.assertEqual({os.path.relpath(os.path.dirname(path), target) for path in written}, expected)
        self.assertEqual(sorted(os.path.relpath(os.path.dirname(path), target)
                                for path in glob.glob(f"{target}/**/*.parquet", recursive=True)), sorted(expected))
        tree = f"read_parquet('{target}/**/*.parquet', hive_partitioning = true)"
        columns = "run_id, meter, reading, time, ph, temperature, window_mean, status"
        everything = sorted(self.recorded(f"SELECT {columns} FROM readings"))
        self.assertEqual(sorted(parquet_rows(f"SELECT {columns} FROM {tree}")), everything)
        self.assertEqual(parquet_rows(f"SELECT DISTINCT run = run_id FROM {tree}"), [(True,)])
        # Again: the partitions are replaced, not added to.
        self.export(target)
        self.assertEqual(parquet_rows(f"SELECT count(*) FROM {tree}"), [(len(everything),)])
        # --since, with and without a zone; a run and a meter named.
        # The meter's third reading (a slot a slow build overran is skipped, so not always number 3).
        ((since_text,),) = self.recorded("SELECT time FROM readings WHERE run_id = 'lab-1' AND meter = 'sim-02' "
                                         "ORDER BY reading LIMIT 1 OFFSET 2")  # ISO 8601 UTC with a Z
        since = datetime.datetime.fromisoformat(since_text.replace("Z", "+00:00"))
        at_since = f"time >= TIMESTAMP '{since_text[:-1]}'"
        # (arguments, the readings the folder must hold)
        cases = [(["--since", since_text], at_since),
                 (["--since", since.astimezone(datetime.timezone(datetime.timedelta(hours=2))).isoformat()], at_since),
                 (["--since", since_text[:-1]], at_since),  # no zone: UTC
                 (["lab-1", "--meter", "sim-02", "--since", since_text],
                  f"run_id = 'lab-1' AND meter = 'sim-02' AND {at_since}"),
                 (["single"], "run_id = 'single'")]
        for number, (arguments, where) in enumerate(cases):
            with self.subTest(arguments=arguments):
                folder = os.path.join(self.root, f"since-{number}")
                self.export(folder, *arguments)
                self.assertEqual(sorted(parquet_rows(f"SELECT {columns} FROM read_parquet('{folder}/**/*.parquet', "
                                                     f"hive_partitioning = true)")),
                                 sorted(self.recorded(f"SELECT {columns} FROM readings WHERE {where}")))
        # bad input: one line, status 1 or 2
        for arguments, status, expected in [(["--since", "yesterday"], 2, "--since: bad time 'yesterday'"),
                                            (["nothing"], 1, "no run nothing"),
                                            (["--meter", "sim-09"], 1, "no meter sim-09")]:
            with self.subTest(arguments=arguments):
                result = brenlow("export", "--out", self.out, "--parquet", os.path.join(self.root, "bad"), *arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertIn(expected, result.stderr)

    def test_export_new_twice_adds_only_new_readings(self):
        out = os.path.join(self.root, "growing")
        target = os.path.join(self.root, "store")
        tree = f"read_parquet('{target}/**/*.parquet', hive_partitioning = true)"
        key = "run_id, meter, reading"

        def log(run_id, count):
            log_simulated_lab(out, run_id, count)
        # (run logged before the export, files the export writes, readings in the store after it)
        log("a", 2)
        first = self.export(target, "--new", folder=out)
        self.assertEqual(len(first), 2)
        self.assertTrue(all(os.path.basename(path) == "e000001_0.parquet" for path in first), first)
        log("b", 3)
        second = self.export(target, "--new", folder=out)
        self.assertEqual(sorted(os.path.relpath(path, target) for path in second),
                         [f"meter=sim-0{n}/run=b/e000002_0.parquet" for n in (1, 2, 3)])
        recorded = sorted(self.recorded(f"SELECT {key} FROM readings", out))
        self.assertEqual(sorted(parquet_rows(f"SELECT {key} FROM {tree}")), recorded)  # each reading once
        # Nothing new: nothing written; the first files untouched.
        before = {path: os.stat(path).st_mtime_ns for path in first}
        self.assertEqual(self.export(target, "--new", folder=out), [f"brenlow: no new readings for {target}"])
        self.assertEqual({path: os.stat(path).st_mtime_ns for path in first}, before)
        # A cut-short export's files (not in the state file) are removed by the next one.
        stray = os.path.join(target, "meter=sim-01", "run=a", "e000003_0.parquet")
        shutil.copyfile(first[0], stray)
        log("c", 2)
        third = self.export(target, "--new", folder=out)
        self.assertEqual(len(third), 2)
        self.assertFalse(os.path.exists(stray))
        self.assertEqual(sorted(parquet_rows(f"SELECT {key} FROM {tree}")),
                         sorted(self.recorded(f"SELECT {key} FROM readings", out)))
        # A --new folder takes no snapshot, a snapshot folder no --new, nor another database's export.
        for folder, arguments, expected in [(out, [], "written by brenlow export --new"),
                                            (self.out, ["--new"], "not of"),
                                            (self.out, ["--new"], "Parquet files of an export without --new")]:
            with self.subTest(arguments=arguments, expected=expected):
                store = target if expected != "Parquet files of an export without --new" else \
                    os.path.join(self.root, "snapshot")
                if store != target:
                    self.export(store)
                result = brenlow("export", "--out", folder, "--parquet", store, *arguments)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(expected, result.stderr)

    def test_docs_query_reads_many_labs_as_one_table(self):
        sql, store_in_docs = docs_store_query()
        store = os.path.join(self.root, "ph-store")
        # Two labs: this one, and the file of format 1 (its meter NULL).
        self.export(os.path.join(store, "lab=north"), "--new")
        self.export(os.path.join(store, "lab=south"), "--new", folder=self.old)
        rows = parquet_rows(sql.replace(store_in_docs, store))
        expected = [("north", meter, count) for meter, count in sorted(self.recorded(
            "SELECT meter, count(*) FROM readings GROUP BY meter"))]
        expected += [("south", None, self.recorded("SELECT count(*) FROM readings", self.old)[0][0])]
        self.assertEqual([(lab, meter, count) for lab, meter, count, *_ in rows], expected)
        for lab, meter, count, mean_ph, latest in rows:
            self.assertTrue(6 < mean_ph < 8, (lab, meter, mean_ph))


class RunningAndInterrupted(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.out)

    def test_a_run_being_logged_shows_as_running(self):
        logger = Running("log", "--simulate", "--period", "0.05", "--flush-every", "1s", "--run-id", "live",
                         "--quiet", "--out", self.out)
        self.addCleanup(logger.finish, 0)
        wait_for(lambda: os.path.exists(os.path.join(self.out, "brenlow.duckdb")) and len(csv_rows(self.out)) > 30,
                 "the first write")
        while_running = brenlow("show", "--out", self.out, "--csv")
        logger.process.send_signal(signal.SIGINT)
        self.assertEqual(logger.finish()[0], 0)
        after = brenlow("show", "--out", self.out, "--csv")
        self.assertEqual(while_running.stdout.splitlines()[1].split(",")[3], "running")
        self.assertRegex(after.stdout.splitlines()[1].split(",")[3], r"Z$")

    def test_ctrl_c_at_any_moment_is_no_traceback(self):
        # From the interpreter's start through the imports into the command: a Ctrl-C always ends
        # the command (a logger that runs until stopped too), never in a traceback.
        commands = [["show", "--out", self.out], ["log", "--simulate", "--out", os.path.join(self.out, "ctrl-c")]]
        for command in commands:
            for delay in (0.0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.7):
                with self.subTest(command=command[0], delay=delay):
                    process = subprocess.Popen([COMMAND, *command], stdout=subprocess.PIPE,
                                               stderr=subprocess.PIPE, text=True)
                    time.sleep(delay)
                    process.send_signal(signal.SIGINT)
                    try:
                        _, stderr = process.communicate(timeout=60)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.communicate()
                        self.fail("the Ctrl-C was lost: the command went on")
                    self.assertNotIn("Traceback", stderr)
                    # A negative status: the signal came before the launcher started Python.
                    if process.returncode >= 0:
                        self.assertIn(process.returncode, (0, 1, 130), stderr)


class ScheduleArithmetic(unittest.TestCase):
    def test_next_slot(self):
        schedule = Schedule(start=100.0, period=0.5, slots=10)
        # (first slot not taken, clock, expected (slot, missed))
        cases = [(0, 99.0, (0, 0)), (0, 100.0, (0, 0)), (0, 100.49, (0, 0)), (3, 101.9, (3, 0)),
                 (3, 102.0, (4, 1)), (3, 103.26, (6, 3)), (8, 200.0, (10, 2))]
        for slot, now, expected in cases:
            with self.subTest(slot=slot, now=now):
                self.assertEqual(schedule.next_slot(slot, now), expected)
        self.assertEqual(schedule.due(4), 102.0)
        self.assertTrue(schedule.finished(10))
        self.assertFalse(Schedule(0.0, 1.0).finished(10 ** 9))


class MeterRecoveryMessage(unittest.TestCase):
    def test_skipped_slots_are_counted(self):
        # Three failed attempts, the middle one so slow that it overran 12 slots.
        lines = []
        reporter = ConditionReporter("the meter reads again after {count}", lines.append, noun="missed reading")
        reporter.skip(5)  # no condition yet: an ordinary overrun
        reporter.update(1, "cannot read the meter: no answer", "counted as missed")
        reporter.update(2, "cannot read the meter: no answer", "counted as missed")
        reporter.skip(12)
        reporter.update(15, "cannot read the meter: no answer", "counted as missed")
        reporter.update(16, None, "")
        self.assertEqual(lines,
                         ["reading 1: cannot read the meter: no answer; counted as missed",
                          "reading 16: the meter reads again after 3 missed readings and 12 skipped slots"])

    def test_a_lasting_failure_is_told_again_now_and_then(self):
        now = [0.0]
        lines = []
        reporter = ConditionReporter("back after {count}", lines.append, repeat_every=300, clock=lambda: now[0])
        for number, clock in enumerate((0, 100, 299, 300, 400, 650), 1):
            now[0] = clock
            reporter.update(number, "cannot read the meter: refused", "counted as missed")
        self.assertEqual(lines, ["reading 1: cannot read the meter: refused; counted as missed",
                                 "reading 4: still cannot read the meter: refused (4 readings missed so far)",
                                 "reading 6: still cannot read the meter: refused (6 readings missed so far)"])


def point(time, ph, temperature, mean, se):
    """A reading for a series (its number and window do not show in a plot)."""
    return Reading(0, time, ph, temperature, mean, se, 1, "ok")


class PlotSize(unittest.TestCase):
    def test_long_run_stays_small_and_legible(self):
        series = RunSeries("long")
        for i in range(100000):
            ph = math.nan if i % 997 == 0 else 7 + 0.05 * math.sin(i / 5000) + 0.001 * (i % 7)
            series.add(point(1.8e9 + i, ph, 25 + math.cos(i / 9000), ph, 0.002))
        summary = Summary("long", taken=series.taken, missed=series.missed, mean=7.0, se=0.0001, min_ph=6.9,
                          max_ph=7.1, min_temperature=24.0, max_temperature=26.0)
        text = plot.render_panels("long", [plot.Panel(None, plot.drawing_of(series), summary)], utc=True)
        self.assertLess(len(text.encode()), 200_000)
        root = ElementTree.fromstring(text)
        self.assertNotIn("width", root.attrib)  # a viewBox only: it scales to where it is shown
        labels = [element.text for element in root.iter("{http://www.w3.org/2000/svg}text")]
        self.assertIn("time (UTC)", labels)  # the run spans two days: every tick names its day
        self.assertIn("Jan 15 12:00", labels)
        ph_labels = [float(label) for label in labels if label.replace(".", "").isdigit()]
        self.assertIn(7.0, ph_labels)
        self.assertGreaterEqual(len(ph_labels), 4 + 3)  # pH and temperature ticks to read a value off
        # 100 readings lost every 997: each failed reading is a stretch without a pH.
        self.assertEqual(len(plot.outages(series)), len(range(0, 100000, 997)))


    def test_a_full_disk_leaves_no_part_written_file(self):
        series = RunSeries("full")
        for i in range(10):
            series.add(point(1.8e9 + i, 7.0, 25.0, 7.0, 0.001))
        summary = Summary("full", taken=10, missed=0, mean=7.0, se=0.001, min_ph=7.0, max_ph=7.0,
                          min_temperature=25.0, max_temperature=25.0)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "full.svg")
        os.symlink("/dev/full", path + ".part")  # every write to it fails: no space left on device
        with self.assertRaises(OSError):
            plot.write_panel(path, "full", plot.Panel(None, plot.drawing_of(series), summary))
        self.assertEqual(os.listdir(folder), [])


class PlotLab(unittest.TestCase):
    def series(self, meter_number, count=120, drift=0.0):
        series = RunSeries("lab")
        for i in range(count):
            ph = 7 + 0.01 * meter_number + drift * i / count + 0.002 * (i % 5)
            series.add(point(1.8e9 + i, ph, 25 + 0.1 * meter_number, ph, 0.001))
        return series

    def panel(self, name, series, limits=None):
        summary = Summary("lab", taken=series.taken, missed=0, mean=7.0, se=0.001, min_ph=min(series.ph),
                          max_ph=max(series.ph), min_temperature=25.0, max_temperature=25.5)
        return plot.Panel(name, plot.drawing_of(series), summary, limits or {})

    def test_panels_limits_and_events(self):
        limits = {"ph_limits": (6.5, 7.5), "ph_alarm_limits": (6.0, 8.5)}
        panels = [self.panel("tank-1", self.series(1), limits), self.panel("tank-2", self.series(2)),
                  self.panel("tank-3", self.series(3, drift=2.0), limits)]
        lab_events = [events.Event("lab", "tank-3", "ph", "high", 1.8e9 + 30, 1.8e9 + 50, 7.9, 7.5),
                      events.Event("lab", "tank-3", "ph", "highhigh", 1.8e9 + 90, None, 8.9, 8.5),
                      events.Event("lab", "tank-2", "offline", "offline", 1.8e9 + 10, 1.8e9 + 20, None, 5.0),
                      events.Event("lab", "tank-9", "ph", "low", 1.8e9, 1.8e9 + 5, 6.0, 6.5)]  # no such panel
        root = ElementTree.fromstring(plot.render_panels("lab", panels, utc=True, events=lab_events))
        labels = [text.text for text in root.iter(SVG + "text")]
        bands = [rect.get("fill") for rect in root.iter(SVG + "rect") if rect.get("class") == "event"]
        # offline shades both panels of tank-2; tank-9's event has no panel
        self.assertEqual(sorted(bands), sorted([plot.ALARM_COLOUR] * 2 + [plot.WARNING_COLOUR, plot.ALARM_COLOUR]))
        self.assertEqual(labels.count("pH"), 3)
        # Limits in a panel's range are drawn: tank-3 drifts from 7.03 to 9.03 (7.5 and 8.5); tank-1
        # stays near 7.01 (none).
        limit_lines = [line for line in root.iter(SVG + "line") if line.get("class") == "limit"]
        self.assertEqual(len(limit_lines), 2)
        self.assertIn("high-high 8.5", labels)
        self.assertIn("limits: warning, alarm", labels)
        self.assertIn("meter offline (alarm)", labels)

    def test_fifty_meters_stay_small(self):
        panels = [self.panel(f"sim-{n:02d}", self.series(n, count=3000)) for n in range(1, 51)]
        text = plot.render_panels("big", panels, utc=True)
        self.assertLess(len(text.encode()), 5_000_000)
        self.assertEqual(len(ElementTree.fromstring(text).findall(f".//{SVG}circle")), 0)


class PlotTimeAxis(unittest.TestCase):
    def test_ticks_at_round_clock_times(self):
        start = 1.8e9 + 7  # 2027-01-15T08:00:07Z
        # (span in seconds, first tick label, step in seconds)
        cases = [(10, "08:00:08", 2), (14.5, "08:00:08", 2), (600, "08:02", 120), (4 * 3600, "08:30", 1800),
                 (2 * 86400, "Jan 15 12:00", 21600)]
        clock = Clock(utc=True)
        for span, first, step in cases:
            with self.subTest(span=span):
                ticks, got_step = clock.ticks(start, start + span)
                self.assertEqual(got_step, step)
                self.assertTrue(4 <= len(ticks) <= 9, ticks)
                self.assertEqual(clock.label(ticks[0], got_step, clock.spans_days(start, start + span)), first)

    def test_local_zone_is_named(self):
        previous = os.environ.get("TZ")
        self.addCleanup(lambda: (os.environ.pop("TZ", None) if previous is None
                                 else os.environ.__setitem__("TZ", previous), time.tzset()))
        os.environ["TZ"] = "Europe/Berlin"
        time.tzset()
        clock = Clock()
        self.assertEqual(clock.zone(1.8e9), "CET, UTC+01:00")
        self.assertEqual(clock.label(1.8e9, 60, False), "09:00")

    def test_outages(self):
        series = RunSeries("gaps")
        # every second; a 13 s hole after 10 s; two failed readings at 30 and 31 s
        for t in [*range(0, 11), *range(24, 40)]:
            series.add(point(1.8e9 + t, math.nan if t in (30, 31) else 7.0, 25.0, 7.0, 0.01))
        self.assertEqual([(a - 1.8e9, b - 1.8e9) for a, b in plot.outages(series)], [(10, 24), (29, 32)])
        # A stretch without readings is the logger's; one of failed readings the meter's.
        self.assertEqual([plot.outage_words(series, a, b) for a, b in plot.outages(series)],
                         ["no readings 14 s", "no pH 3 s"])


class Demo(unittest.TestCase):
    """scripts/demo.sh (make demo) logging its lab for a few seconds: the files it says the run
    wrote, and the virtual meters it started stopped at its end."""

    def test_the_files_it_names_are_the_runs(self):
        parent = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, parent)
        out = os.path.join(parent, "demo")  # and demo.secrets beside it
        # Its output ends once the virtual meters it started are stopped too.
        result = subprocess.run(["sh", DEMO, COMMAND, out, "3"], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        said = dict(re.findall(r"^demo: ([^:]+):\s+(.*)$", result.stdout, re.MULTILINE))
        folder, names = re.fullmatch(r"(.*) \((.*)\)", said["its files"]).groups()
        names = names.split(", ")
        self.assertEqual(folder, out)
        # Every CSV file of readings of the folder (the run's day's), the database; each one there.
        self.assertEqual([name for name in names if name.startswith("readings")],
                         [os.path.basename(path) for path in csv_files.all_files(out)])
        self.assertIn("brenlow.duckdb", names)
        for name in names:
            self.assertTrue(os.path.isfile(os.path.join(out, name)), name)
        self.assertTrue(os.path.isfile(said["the lab's plot"]), said)


if __name__ == "__main__":
    unittest.main()
