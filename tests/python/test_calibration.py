"""Calibrations of a meter's electrode: the arithmetic (slope, offset, the limits), `brenlow
calibrate` and `brenlow electrode` as a user runs them, and the view `readings_calibrated`, each
reading with the calibration in force at its time."""
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import _duckdb_probe
from brenlow.core.errors import UsageError
from brenlow.records import calibration
from brenlow.records.calibration import Buffer, Limits
from brenlow.trail import audit, users
from brenlow_run import brenlow, query

# The worked example of docs/USAGE.md: three buffers at 25 °C.
WORKED = ("4.01:171.3:25.0", "7.00:-2.1:25.0", "10.01:-175.2:25.0")


class Arithmetic(unittest.TestCase):
    def test_the_nernst_slope(self):
        # ln(10)·R·T/F: 59.16 mV/pH at 25 °C, 54.20 at 0 °C
        self.assertAlmostEqual(calibration.nernst(25.0), 59.159, places=3)
        self.assertAlmostEqual(calibration.nernst(0.0), 54.199, places=3)

    def test_slope_offset_and_result(self):
        # (buffers, limits, slope %, slope mV/pH at 25 °C, offset mV, faults' beginnings)
        cases = [
            ("the worked example", WORKED, Limits(), 97.6, 57.75, -1.6, []),
            ("two buffers: the line through both", WORKED[:2], Limits(), 98.0, 57.99, -2.1, []),
            # at 35 °C the Nernst slope is 61.14 mV/pH: 58 mV/pH is 94.9 % of it, 56.12 at 25 °C
            ("a slope at a higher temperature", ("4.00:174:35", "7.00:0:35"), Limits(), 94.9, 56.12, 0.0,
             ["slope 94.9 % below 95 %"]),
            ("a slope too low", ("4.01:150.0:25", "7.00:-2.1:25"), Limits(), 86.0, 50.87, -2.1,
             ["slope 86.0 % below 95 %", "slope 50.87 mV/pH at 25 °C outside 53.5 to 62"]),
            ("a slope too high for mV/pH", ("4.00:188:25", "7.00:2:25"), Limits(), 104.8, 62.0, 2.0, []),
            ("a slope too high", ("4.00:189:25", "7.00:2:25"), Limits(), 105.4, 62.33, 2.0,
             ["slope 62.33 mV/pH at 25 °C outside 53.5 to 62"]),
            ("an electrode wired backwards", ("4.01:-171.3:25", "7.00:2.1:25"), Limits(), -98.0, -57.99, 2.1,
             ["slope -98.0 % below 95 %", "slope -57.99 mV/pH"]),
            ("an offset too far", ("4.01:210:25", "7.00:35:25"), Limits(), 98.9, 58.53, 35.0,
             ["offset +35.0 mV beyond ±30 mV"]),
            ("a negative offset too far", ("4.01:140:25", "7.00:-35:25"), Limits(), 98.9, 58.53, -35.0,
             ["offset -35.0 mV beyond ±30 mV"]),
            ("a meter's own limits", WORKED, Limits(slope_min=98.0, offset_max=1.0), 97.6, 57.75, -1.6,
             ["slope 97.6 % below 98 %", "offset -1.6 mV beyond ±1 mV"]),
        ]
        for name, texts, limits, slope, slope_mv, offset, faults in cases:
            with self.subTest(name):
                result = calibration.calibrated([calibration.buffer_of(text) for text in texts], limits)
                self.assertEqual((result.slope, result.slope_mv, result.offset), (slope, slope_mv, offset))
                self.assertEqual(len(result.faults), len(faults), result.faults)
                for fault, beginning in zip(result.faults, faults):
                    self.assertTrue(fault.startswith(beginning), fault)
                self.assertEqual(result.result, "fail" if faults else "pass")

    def test_three_buffers_off_a_line_take_the_least_squares_line(self):
        # mV = -59·(pH - 7) off by +1, -2, +1: the line is that of the points without the errors
        buffers = [Buffer(4.0, 178.0, 25.0), Buffer(7.0, -2.0, 25.0), Buffer(10.0, -176.0, 25.0)]
        result = calibration.calibrated(buffers)
        self.assertEqual((result.slope, result.offset), (round(59.0 / calibration.nernst(25.0) * 100, 1), 0.0))

    def test_bad_buffers_are_refused_in_one_line(self):
        cases = [("7.00:-2.1", "give PH:MV:CELSIUS"), ("7.00:-2.1:25:1", "give PH:MV:CELSIUS"),
                 ("seven:-2.1:25", "give PH:MV:CELSIUS"), ("", "give PH:MV:CELSIUS"),
                 ("7.00:nan:25", "mV nan is outside"), ("20:-2.1:25", "pH 20 is outside"),
                 ("7.00:-2.1:200", "°C 200 is outside"), ("7.00:inf:25", "mV inf is outside")]
        for text, message in cases:
            with self.subTest(text), self.assertRaises(UsageError) as raised:
                calibration.buffer_of(text)
            self.assertIn(message, str(raised.exception))
            self.assertNotIn("\n", str(raised.exception))
        for buffers, message in [([Buffer(7.0, 0.0, 25.0)], "two buffers or more"),
                                 ([Buffer(7.0, 0.0, 25.0), Buffer(7.0, 3.0, 25.0)], "all the same")]:
            with self.subTest(message), self.assertRaises(UsageError) as raised:
                calibration.calibrated(buffers)
            self.assertIn(message, str(raised.exception))

    def test_expiry(self):
        day = datetime.date(2027, 1, 2)
        self.assertEqual([calibration.expired(expiry, day) for expiry in (None, "2027-01-02", "2027-01-01")],
                         [False, False, True])
        with self.assertRaises(UsageError):
            calibration.expired("02/01/2027", day)


# (a folder's first user is an admin)
PASSWORDS = {"ann": ("admin", "ann-first-secret"), "olga": ("operator", "olga-first-secret"),
             "vera": ("viewer", "vera-first-secret")}


class Folder(unittest.TestCase):
    """A data folder with an admin, an operator and a viewer (made once for the class: a hash
    costs half a second), their passwords in files outside it."""

    @classmethod
    def setUpClass(cls):
        cls.users = tempfile.mkdtemp()
        cls.files = {}
        for name, (role, password) in PASSWORDS.items():
            users.add(cls.users, name, role, password)
            path = os.path.join(cls.users, name + ".pw")
            with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
                file.write(password + "\n")
            cls.files[name] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.users)

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.out = os.path.join(self.root, "data")
        os.makedirs(self.out)
        shutil.copy(users.path_in(self.users), users.path_in(self.out))

    def run_brenlow(self, *args):
        return brenlow(*args, "--out", self.out, stdin=subprocess.DEVNULL)

    def calibrate(self, meter, buffers, *more, user="olga"):
        return self.run_brenlow("calibrate", meter, *[part for text in buffers for part in ("--buffer", text)],
                                *more, "--user", user, "--password-file", self.files[user])

    def calibrations(self):
        return list(audit.read(self.out, kind="calibration"))


class Command(Folder):
    def test_a_calibration_recorded(self):
        result = self.calibrate("tank-1", WORKED, "--lot", "B-2231", "--expiry", "2020-06-30", "--serial", "E-100",
                                "--comment", "weekly")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("tank-1: slope 97.6 % (57.75 mV/pH at 25 °C), offset -1.6 mV at pH 7: pass", result.stdout)
        self.assertIn("expiry 2020-06-30 has passed", result.stdout)
        record, = self.calibrations()
        self.assertEqual((record.who, record.meter, record.what, record.reason),
                         ("olga", "tank-1", "calibrated", "weekly"))
        self.assertEqual(json.loads(record.new), {
            "buffers": [[4.01, 171.3, 25.0], [7.0, -2.1, 25.0], [10.01, -175.2, 25.0]], "slope": 97.6,
            "slope_mv": 57.75, "offset": -1.6, "result": "pass", "faults": [], "lot": "B-2231",
            "expiry": "2020-06-30", "expired": True, "serial": "E-100"})
        self.assertNotIn(" ", record.new)  # compact

    def test_a_failed_calibration_is_recorded_with_status_1(self):
        result = self.calibrate("tank-1", ("4.01:210:25", "7.00:35:25"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("offset +35.0 mV beyond ±30 mV", result.stdout)
        self.assertEqual(json.loads(self.calibrations()[0].new)["result"], "fail")

    def test_the_meters_limits_from_the_config_file(self):
        config = os.path.join(self.root, "lab.toml")
        with open(config, "w") as file:
            file.write(f'out = "{self.out}"\nph-node = "ns=2;s=Meter.pH"\n'
                       'temperature-node = "ns=2;s=Meter.temperature"\n'
                       'calibration-offset-max = 40\n'
                       '[[meter]]\nname = "tank-1"\nendpoint = "opc.tcp://127.0.0.1:4840"\n'
                       '[[meter]]\nname = "tank-2"\nendpoint = "opc.tcp://127.0.0.1:4841"\n'
                       'calibration-offset-max = 20\ncalibration-slope-mv = [55.0, 60.0]\n')
        buffers = ["--buffer", "4.01:210:25", "--buffer", "7.00:35:25"]
        login = ["--user", "olga", "--password-file", self.files["olga"]]
        # tank-1 takes the file's top level (40 mV); tank-2 its own (20 mV)
        first = brenlow("calibrate", "tank-1", *buffers, *login, "--config", config, stdin=subprocess.DEVNULL)
        self.assertEqual(first.returncode, 0, first.stdout + first.stderr)
        second = brenlow("calibrate", "tank-2", *buffers, *login, "--config", config, stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertIn("offset +35.0 mV beyond ±20 mV", second.stdout)
        with open(config, "a") as file:
            file.write("calibration-slope-min = 300\n")
        bad = brenlow("calibrate", "tank-2", *buffers, *login, "--config", config, stdin=subprocess.DEVNULL)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("bad value 300 for calibration-slope-min", bad.stderr)
        self.assertEqual(len(self.calibrations()), 2)

    def test_refusals_are_one_line_and_record_nothing(self):
        cases = [(("7.00:-2.1", "4.01:171.3:25"), (), "olga", "--buffer '7.00:-2.1': give PH:MV:CELSIUS"),
                 (("7.00:-2.1:25",), (), "olga", "a calibration needs two buffers or more"),
                 ((), (), "olga", "a calibration needs two buffers or more"),
                 (WORKED, ("--expiry", "2027-13-01"), "olga", "--expiry '2027-13-01': give"),
                 (WORKED, ("--serial", " "), "olga", "--serial: an empty text"),
                 (WORKED, (), "vera", "vera is a viewer: a calibration needs an operator")]
        for buffers, more, user, message in cases:
            with self.subTest(message):
                result = self.calibrate("tank-1", buffers, *more, user=user)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("brenlow: " + message), result.stderr)
                self.assertEqual(self.calibrations(), [])
        bad_meter = self.calibrate("tank 1", WORKED)
        self.assertEqual(bad_meter.returncode, 2)
        self.assertIn("bad value 'tank 1' for meter", bad_meter.stderr)

    def test_the_electrode_a_history_per_serial(self):
        steps = [("tank-1", WORKED, ("--serial", "E-1")), ("tank-2", WORKED, ("--serial", "E-9")),
                 ("tank-1", ("4.01:210:25", "7.00:35:25"), ("--serial", "E-1")),
                 ("tank-1", WORKED, ("--serial", "E-2", "--expiry", "2020-01-01"))]
        for meter, buffers, more in steps:
            self.calibrate(meter, buffers, *more)
        shown = self.run_brenlow("electrode", "tank-1")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        blocks = shown.stdout.strip().split("\n\n")
        self.assertEqual([block.splitlines()[0] for block in blocks],
                         ["electrode E-1 of tank-1: 2 calibrations", "electrode E-2 of tank-1: 1 calibration"])
        rows = [line.split() for block in blocks for line in block.splitlines()[3:]]
        self.assertEqual([(row[0], row[2], row[3], row[5], row[6], row[7]) for row in rows],
                         [("1", "olga", "97.6", "-1.6", "pass", "E-1"), ("3", "olga", "98.9", "35", "fail", "E-1"),
                          ("4", "olga", "97.6", "-1.6", "pass", "E-2")])
        self.assertEqual(rows[2][8:], ["expired", "buffer"])
        none = self.run_brenlow("electrode", "tank-3")
        self.assertEqual((none.returncode, none.stdout), (0, ""))
        self.assertIn("no calibration of tank-3", none.stderr)


class View(Folder):
    def log(self, readings):
        result = self.run_brenlow("log", "--simulate", "--readings", str(readings), "--period", "0.05", "--quiet")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_reading_with_the_calibration_in_force(self):
        self.log(20)
        # the file as a brenlow without the view left it: the next writer's first write makes it
        _duckdb_probe.query(os.path.join(self.out, "brenlow.duckdb"), "DROP VIEW readings_calibrated",
                            read_only=False)
        meter = "meter-1"
        self.assertEqual(self.calibrate(meter, WORKED).returncode, 0)
        self.assertEqual(self.calibrate("tank-9", ("4.01:210:25", "7.00:35:25")).returncode, 1)  # another meter
        repaired = self.run_brenlow("repair")
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        self.assertEqual(query(self.out, "SELECT calibration, count(*) FROM readings_calibrated GROUP BY ALL"),
                         [("none", 20)])  # made again, the calibration after every reading
        self.log(5)
        self.assertEqual(self.calibrate(meter, ("4.01:210:25", "7.00:35:25")).returncode, 1)
        self.log(5)
        self.assertEqual(self.calibrate(meter, WORKED, "--expiry", "2020-01-01").returncode, 0)
        self.log(5)
        repaired = self.run_brenlow("repair")
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        seqs = [record.seq for record in self.calibrations() if record.meter == meter]
        rows = query(self.out, "SELECT run_id, calibration, calibration_seq, calibration_slope, calibration_offset "
                               "FROM readings_calibrated ORDER BY time")
        self.assertEqual(len(rows), 35)
        runs = sorted({row[0] for row in rows})
        flags = {run: {row[1:] for row in rows if row[0] == run} for run in runs}
        self.assertEqual([flags[run] for run in runs],
                         [{("none", None, None, None)}, {("ok", seqs[0], 97.6, -1.6)},
                          {("failed", seqs[1], 98.9, 35.0)}, {("expired buffer", seqs[2], 97.6, -1.6)}])
        # the readings just before and just after the first calibration's time
        at = query(self.out, f"SELECT time FROM audit WHERE seq = {seqs[0]}")[0][0]
        around = query(self.out, f"""(SELECT calibration FROM readings_calibrated WHERE time < '{at}'
                                      ORDER BY time DESC LIMIT 1)
                                     UNION ALL (SELECT calibration FROM readings_calibrated WHERE time >= '{at}'
                                      ORDER BY time LIMIT 1)""")
        self.assertEqual(around, [("none",), ("ok",)])


if __name__ == "__main__":
    unittest.main()
