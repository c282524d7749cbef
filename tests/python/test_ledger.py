"""The stored format, in process: batches written through the ops into a temporary DuckDB file
and read back through the views; files written by earlier and newer versions; and every DuckDB
failure the application recognises, produced by the real DuckDB."""
import contextlib
import gzip
import json
import math
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import types
import unittest
import unittest.mock
import xml.etree.ElementTree as ElementTree

import _duckdb_probe
from brenlow.alarms import rules
from brenlow.storage import csv_files, database, ledger, migrate, repair
from brenlow.storage.csv_store import CsvStore
from brenlow.core.errors import BrenlowError
from brenlow.core.host import load_ops
from brenlow.core.reading import CSV_COLUMNS, Reading
from brenlow.present import plot, run_panel

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
MOVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "mover.py")
T0 = 1_765_000_000.0  # 2025-12-06T05:46:40Z


def reading(number, ph=7.0, temperature=21.5, status="ok"):
    mean = None if math.isnan(ph) else ph
    return Reading(number, T0 + number, ph, temperature, mean, None if mean is None else 0.01, 1, status)


class Written(unittest.TestCase):
    """Runs written batch by batch as the logger writes them, read back as the commands read them."""

    @classmethod
    def setUpClass(cls):
        cls.host = load_ops(opcua=False)
        cls.folder = tempfile.mkdtemp()
        cls.path = os.path.join(cls.folder, "brenlow.duckdb")
        # (run id, meter) -> batches of (readings, missed so far); meter None: a batch of format 1
        cls.runs = {
            ("plain", "meter-1"): [([reading(1), reading(2, 7.2)], 0), ([reading(3, 7.4)], 0)],
            ("no-temperature", "meter-1"): [([reading(1, 6.9, math.nan, "temperature-nan"), reading(2)], 0)],
            ("with-gaps", "meter-1"): [([reading(1), reading(2, math.nan, math.nan, "connect-failed"), reading(5)], 3),
                                       ([], 4)],
            ("Run-7", "meter-1"): [([reading(1, 8.0)], 0)],
            ("constant", "meter-1"): [([reading(1, 7.1), reading(2, 7.1), reading(3, 7.1)], 0)],
            # two meters of one run, their readings numbered alike, interleaved batches
            ("lab", "tank-1"): [([reading(1, 6.5), reading(2, 6.6)], 0), ([reading(3, 6.7)], 0)],
            ("lab", "Tank_2"): [([reading(1, 8.0)], 0), ([reading(3, 8.2)], 1)],
            # their data tables would share a name if only the characters were kept
            ("a", "b_ph_c"): [([reading(1, 5.0)], 0)],
            ("a_ph_b", "c"): [([reading(1, 9.0)], 0)],
            ("old", None): [([reading(1, 7.7), reading(2, 7.8)], 0)],
        }
        migrate.ready(cls.host, cls.path)
        sample_ids = {}
        for batch_number in range(2):
            for (run_id, meter), batches in cls.runs.items():
                if batch_number < len(batches):
                    batch, missed = batches[batch_number]
                    sample_ids[run_id] = sample_ids.get(run_id, 0) + 1
                    ledger.store_batches(cls.host, cls.path, run_id, [(meter, item) for item in batch],
                                         {meter: missed}, 100 * sample_ids[run_id])
        # A lab's batches hold every meter's readings.
        lab_batches = [([("r-1", reading(1, 6.1)), ("r-2", reading(1, 7.1)), ("r-1", reading(2, 6.2))],
                        {"r-1": 0, "r-2": 0}),
                       ([("r-2", reading(3, 7.3)), ("r-1", reading(3, 6.3))], {"r-1": 1, "r-2": 1})]
        for number, (batch, missed) in enumerate(lab_batches):
            ledger.store_batches(cls.host, cls.path, "hall", batch, missed, sample_id=1 + 3 * number)
        settings = types.SimpleNamespace(ph_node="ns=2;s=T1.pH", temperature_node="ns=2;s=T1.temperature", period=2.0,
                                         window=5, method="harmonic", ph_limits=(6.5, 7.5), ph_alarm_limits=None,
                                         temperature_limits=None, temperature_alarm_limits=None, deadband=0.05,
                                         offline_after=30.0, alarm_on="mean", on_alarm=("true", "x"), endpoint=None)
        cls.host.run_op("duckdb_checkpoint_cpp",
                        ledger.meter_payload("lab", cls.path, "tank-1", settings, "opc.tcp://10.0.0.1:4840/x"))
        # Alarm events of the lab's meters, every transition a state row, as the logger writes them.
        engine = rules.AlarmEngine("lab", "tank-1", ph_limits=(6.5, 7.5), ph_alarm_limits=(6.0, 8.0),
                                    offline_after=5.0, start=T0)
        steps = [(T0 + 1, 7.6), (T0 + 2, 8.3), (T0 + 3, 7.7), (T0 + 4, 7.0), (T0 + 5, 7.9)]
        transitions = [t for time, ph in steps for t in engine.reading(time, ph, 21.5, ph)]
        transitions += engine.tick(T0 + 11)
        for transition in transitions:
            cls.host.run_op("duckdb_checkpoint_cpp", ledger.event_payload(cls.path, transition.event,
                                                                          transition.revision, transition.state))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def test_readings_read_back(self):
        # (run id, meter, [(reading, pH, temperature, status)], missed)
        cases = [
            ("plain", "meter-1", [(1, 7.0, 21.5, "ok"), (2, 7.2, 21.5, "ok"), (3, 7.4, 21.5, "ok")], 0),
            ("no-temperature", "meter-1", [(1, 6.9, None, "temperature-nan"), (2, 7.0, 21.5, "ok")], 0),
            ("with-gaps", "meter-1", [(1, 7.0, 21.5, "ok"), (2, None, None, "connect-failed"), (5, 7.0, 21.5, "ok")],
             4),
            ("Run-7", "meter-1", [(1, 8.0, 21.5, "ok")], 0),
            ("constant", "meter-1", [(1, 7.1, 21.5, "ok"), (2, 7.1, 21.5, "ok"), (3, 7.1, 21.5, "ok")], 0),
            ("lab", "tank-1", [(1, 6.5, 21.5, "ok"), (2, 6.6, 21.5, "ok"), (3, 6.7, 21.5, "ok")], 0),
            ("lab", "Tank_2", [(1, 8.0, 21.5, "ok"), (3, 8.2, 21.5, "ok")], 1),
            ("a", "b_ph_c", [(1, 5.0, 21.5, "ok")], 0),
            ("a_ph_b", "c", [(1, 9.0, 21.5, "ok")], 0),
            ("old", None, [(1, 7.7, 21.5, "ok"), (2, 7.8, 21.5, "ok")], 0),
            ("hall", "r-1", [(1, 6.1, 21.5, "ok"), (2, 6.2, 21.5, "ok"), (3, 6.3, 21.5, "ok")], 1),
            ("hall", "r-2", [(1, 7.1, 21.5, "ok"), (3, 7.3, 21.5, "ok")], 1),
        ]
        for run_id, meter, expected, missed in cases:
            with self.subTest(run_id=run_id, meter=meter):
                columns, rows = ledger.run_table(self.path, run_id)
                rows = [row for row in rows if row[columns.index("meter")] == meter]
                self.assertEqual([(row[0], row[2], row[3], row[7]) for row in rows], expected)
                self.assertEqual(rows[0][1], "2025-12-06T05:46:41.000Z")
                series = ledger.load_series(self.path, run_id, meter)
                self.assertEqual(series.missed, missed)
                self.assertEqual(list(series.time), [T0 + number for number, *_ in expected])
        with self.assertRaisesRegex(BrenlowError, "run lab has the meters Tank_2, tank-1: name one"):
            ledger.load_series(self.path, "lab")

    def test_each_reading_once_however_often_written(self):
        # (what became of a write before it was made again with the same readings and sample id,
        # as the logger does after a failure or a writer killed)
        cases = [("taken", lambda path, items: ledger.store_batches(self.host, path, "again", items, {"m": 0}, 1)),
                 ("staged, the writer killed before the move", lambda path, items: self.host.run_op(
                     "duckdb_checkpoint_cpp", ledger.checkpoint_payload("again", path, items, {"m": 0}, 1))),
                 ("data rows only, the writer killed before the state row", lambda path, items: self.host.run_op(
                     "duckdb_checkpoint_cpp", dict(ledger.checkpoint_payload("again", path, items, {"m": 0}, 1),
                                                   cut_short=b"")))]
        items = [("m", reading(1, 7.0)), ("m", reading(2, 7.2))]
        for name, first_try in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "brenlow.duckdb")
                migrate.ready(self.host, path)
                try:
                    first_try(path, items)
                except TypeError:
                    pass  # the state row could not be made
                ledger.store_batches(self.host, path, "again", items + [("m", reading(3, 7.4))], {"m": 0}, 1)
                self.assertEqual(ledger.run_table(path, "again")[1],
                                 [(n, f"2025-12-06T05:46:4{n}.000Z", ph, 21.5, ph, 0.01, 1, "ok", "m")
                                  for n, ph in ((1, 7.0), (2, 7.2), (3, 7.4))])
                self.assertEqual(database.query(path, "SELECT readings, round(mean_ph, 12) FROM runs")[1], [(3, 7.2)])
                self.assertEqual(database.query(path, "SELECT sum(readings) FROM readings_by_minute")[1], [(3,)])
                self.assertEqual(database.query(path, "SELECT count(*) FROM pipeline_state WHERE step = 'ph.lab'")[1],
                                 [(0,)])

    def test_batches_another_writer_moved_first(self):
        # A repair (or a logger's start) settles the file between a writer's staging and its move:
        # the writer's move finds its batches gone into the tables, which is its write done.
        items = [("m", reading(1, 7.0)), ("m", reading(2, 7.2))]
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "brenlow.duckdb")
            migrate.ready(self.host, path)
            data_table = self.host.run_op("duckdb_checkpoint_cpp",
                                          ledger.checkpoint_payload("raced", path, items, {"m": 0}, 1))["data_table"]
            self.assertEqual(ledger.settle(self.host, path), 1)
            ledger.move_staged(self.host, path, data_table)
            self.assertEqual([row[0] for row in ledger.run_table(path, "raced")[1]], [1, 2])
            self.assertEqual(database.query(path, "SELECT readings FROM runs")[1], [(2,)])

    def test_runs(self):
        columns, rows = ledger.runs_table(self.path)
        runs = {(row[0], row[columns.index("meter")]): dict(zip(columns, row)) for row in rows}
        self.assertEqual(set(runs), set(self.runs) | {("hall", "r-1"), ("hall", "r-2")})
        # ((run id, meter), {column: value})
        cases = [(("plain", "meter-1"), {"readings": 3, "min_ph": 7.0, "max_ph": 7.4}),
                 (("with-gaps", "meter-1"), {"readings": 2, "missed": 4}),
                 (("constant", "meter-1"), {"se_ph": 0}),  # not the rounding noise of a sum of squares
                 (("lab", "tank-1"), {"readings": 3, "missed": 0, "max_ph": 6.7}),
                 (("lab", "Tank_2"), {"readings": 2, "missed": 1, "min_ph": 8.0}),
                 (("old", None), {"readings": 2, "missed": 0}),
                 (("hall", "r-2"), {"readings": 2, "missed": 1, "max_ph": 7.3})]
        for key, expected in cases:
            with self.subTest(run=key):
                self.assertEqual({column: runs[key][column] for column in expected}, expected)
        self.assertEqual(set(ledger.run_ids(self.path)), {run_id for run_id, _ in self.runs} | {"hall"})
        self.assertEqual(ledger.check_format(self.path), 4)
        # The runs' figures from the summaries are those of their readings.
        self.assertEqual(database.query(self.path, """
            SELECT count(*) FROM runs r JOIN (SELECT run_id, meter, count(ph) AS n, avg(ph) AS mean,
                   stddev_pop(ph) / sqrt(count(ph)) AS se FROM readings GROUP BY ALL) f
            ON f.run_id = r.run_id AND f.meter IS NOT DISTINCT FROM r.meter
            WHERE f.n <> r.readings OR abs(f.mean - r.mean_ph) > 1e-12 OR abs(f.se - r.se_ph) > 1e-9""")[1], [(0,)])

    def test_meters(self):
        # The query helper gives lists as their text.
        columns, rows = database.query(self.path, "SELECT * FROM meters")
        self.assertEqual([dict(zip(columns, row)) for row in rows], [{
            "run_id": "lab", "meter": "tank-1", "endpoint": "opc.tcp://10.0.0.1:4840/x", "ph_node": "ns=2;s=T1.pH",
            "temperature_node": "ns=2;s=T1.temperature", "period": 2.0, "window": 5, "method": "harmonic",
            "ph_limits": "[6.5, 7.5]", "ph_alarm_limits": None, "temperature_limits": None,
            "temperature_alarm_limits": None, "deadband": 0.05, "offline_after": 30.0, "alarm_on": "mean",
            "on_alarm": "[true, x]"}])

    def test_events(self):
        expected = [("lab", "tank-1", "ph", "highhigh", "2025-12-06T05:46:41.000Z", "2025-12-06T05:46:44.000Z", 8.3,
                     8.0),
                    ("lab", "tank-1", "ph", "high", "2025-12-06T05:46:45.000Z", None, 7.9, 7.5),
                    ("lab", "tank-1", "offline", "offline", "2025-12-06T05:46:51.000Z", None, None, 5.0)]
        columns, rows = ledger.events_table(self.path)
        self.assertEqual(columns, ["run_id", "meter", "kind", "level", "opened", "closed", "extreme", "limit"])
        self.assertEqual(rows, expected)
        # The view in the file: one row per event, its latest state.
        self.assertEqual(database.query(self.path, 'SELECT kind, level, closed IS NULL, extreme, "limit" FROM events '
                                                   "ORDER BY opened")[1],
                         [(row[2], row[3], row[5] is None, row[6], row[7]) for row in expected])

    def test_unknown_run(self):
        self.assertEqual(ledger.run_table(self.path, "nothing")[1], [])
        with self.assertRaisesRegex(BrenlowError, "no run nothing"):
            ledger.load_series(self.path, "nothing")


def wobble(number):
    return 7.0 + 0.01 * (number * 7 % 5)


# Series of 3000 readings a second apart, one meter each: (pH of reading n, NaN for a failed
# one; the readings left out).
SERIES = {
    "constant": (lambda n: 7.1, ()),
    "spike-up": (lambda n: 12.5 if n == 1234 else wobble(n), ()),
    "spike-down": (lambda n: 2.0 if n == 1777 else wobble(n), ()),
    "step": (lambda n: wobble(n) + (1.0 if n > 1507 else 0.0), ()),
    "gap": (lambda n: math.nan if n in (1, 2, 2000, 2001, 3000) else wobble(n), range(1001, 1401)),
}


def column_figures(points, column_of):
    """{column: (first, lowest, highest, last)} of a line through (time, pH) points in time order
    (a stable sort: points of one time keep their order): what the line shows in each column."""
    found = {}
    for at, ph in sorted(points, key=lambda point: point[0]):
        first, low, high, _ = found.get(column_of(at), (ph, ph, ph, ph))
        found[column_of(at)] = (first, min(low, ph), max(high, ph), ph)
    return found


class Thinning(unittest.TestCase):
    """A long stretch is thinned by the database to each column's first, lowest, highest and last
    pH reading: a line through those draws in every column what the line through every reading
    draws there, for the plot and for the history alike."""

    @classmethod
    def setUpClass(cls):
        cls.host = load_ops(opcua=False)
        cls.folder = tempfile.mkdtemp()
        cls.path = os.path.join(cls.folder, "brenlow.duckdb")
        migrate.ready(cls.host, cls.path)
        cls.readings = {}
        for index, (name, (ph_of, left_out)) in enumerate(SERIES.items()):
            cls.readings[name] = [reading(n, ph_of(n), 21.5) if not math.isnan(ph_of(n))
                                  else reading(n, math.nan, math.nan, "connect-failed")
                                  for n in range(1, 3001) if n not in left_out]
            ledger.store_batches(cls.host, cls.path, "thin", [(name, item) for item in cls.readings[name]],
                                 {name: 0}, 1 + 10_000 * index)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def full_line(self, name):
        return [(item.time, item.ph) for item in self.readings[name] if not math.isnan(item.ph)]

    def assert_drawn_alike(self, line, name, column_of):
        """The line `line` ((time, pH) points, None where it breaks) shows in every column what
        the line through every reading shows."""
        points = [point for point in line if point is not None]
        self.assertEqual(column_figures(points, column_of), column_figures(self.full_line(name), column_of))
        values = [ph for _, ph in self.full_line(name)]
        self.assertEqual((min(ph for _, ph in points), max(ph for _, ph in points)), (min(values), max(values)))

    def test_history(self):
        # (most rows, from the typed table or the minute summaries)
        for most, minutes in ((200, False), (20, True)):
            for name in SERIES:
                with self.subTest(name, most=most):
                    width, rows = ledger.meter_history(self.path, name, T0, T0 + 3001, most)
                    self.assertEqual(width >= 60, minutes)
                    found = [dict(zip(ledger.HISTORY_COLUMNS, row)) for row in rows]
                    def column_of(at):
                        return math.floor(at / width)
                    line = [(row[f"ph_{which}_time"], row[f"ph_{which}"]) for row in found
                            for which in ("first", "min", "max", "last") if row[f"ph_{which}"] is not None]
                    self.assert_drawn_alike(line, name, column_of)
                    self.assertEqual(sum(row["readings"] for row in found), len(self.readings[name]))
                    # Each row's points lie in its bucket. From the typed table they are readings
                    # of it; the minutes keep the times of their first and last reading only (with
                    # a pH or not), and none of their lowest and highest.
                    by_column = {}
                    for at, ph in self.full_line(name):
                        by_column.setdefault(column_of(at), []).append((at, ph))
                    for row in found:
                        if row["ph_first"] is None:
                            continue
                        column = column_of(row["ph_first_time"])
                        inside = by_column[column]
                        self.assertEqual({column_of(row[f"ph_{which}_time"]) for which in ("min", "max", "last")},
                                         {column})
                        self.assertEqual((row["ph_first"], row["ph_last"]), (inside[0][1], inside[-1][1]))
                        if not minutes:
                            self.assertEqual((row["ph_first_time"], row["ph_last_time"]), (inside[0][0], inside[-1][0]))
                            self.assertIn((row["ph_min_time"], row["ph_min"]), inside)
                            self.assertIn((row["ph_max_time"], row["ph_max"]), inside)
        # Few enough to show every reading: each its own first, lowest, highest and last.
        width, rows = ledger.meter_history(self.path, "gap", T0, T0 + 3001, 5000)
        self.assertEqual(width, 0)
        for row in (dict(zip(ledger.HISTORY_COLUMNS, row)) for row in rows):
            point = (None, None) if row["ph"] is None else (row["time"], row["ph"])
            self.assertEqual({(row[f"ph_{which}_time"], row[f"ph_{which}"]) for which in ("first", "min", "max", "last")},
                             {point})

    def test_plot(self):
        for name in SERIES:
            with self.subTest(name):
                panel = run_panel.meter_panel(self.path, "thin", name, summarize=None)
                drawing = panel.drawing
                first, last = drawing.first, drawing.last
                self.assertEqual((drawing.count, first, last), (len(self.readings[name]), T0 + 1, T0 + 3000))
                scale = plot.LINE_COLUMNS / (last - first)

                def column_of(at):
                    return min(math.floor((at - first) * scale), plot.LINE_COLUMNS - 1)
                self.assert_drawn_alike(drawing.line, name, column_of)
                # Columns without a reading between two break the line, as a gap breaks the whole
                # series' line; the stretches without a pH are those of the whole series.
                self.assertEqual(None in drawing.line, name == "gap")
                series = ledger.load_series(self.path, "thin", name)
                self.assertEqual(drawing.outages, plot.drawing_of(series).outages)
                # The plot draws that line.
                root = ElementTree.fromstring(plot.render_panels("thin", [panel]))
                path = next(element.get("d") for element in root.iter("{http://www.w3.org/2000/svg}path")
                            if element.get("stroke") == plot.PH_COLOUR)
                self.assertEqual(len(re.findall("[ML]", path)), sum(1 for point in drawing.line if point))
                self.assertEqual(path.count("M"), 1 + sum(1 for a, b in zip(drawing.line, drawing.line[1:])
                                                          if a is None and b is not None))


class Versions(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.path = os.path.join(self.folder, "brenlow.duckdb")

    def test_file_written_before_the_format_was_recorded(self):
        # Made by `brenlow log --simulate --readings 6 --period 0.2 --run-id before-1 --flush-every 4`
        # (and a second run, before-2) of the release that wrote no format table.
        with gzip.open(os.path.join(FIXTURES, "format1-no-version.duckdb.gz")) as source, \
                open(self.path, "wb") as target:
            shutil.copyfileobj(source, target)
        ledger.check_format(self.path)
        self.assertEqual(ledger.run_ids(self.path), ["before-1", "before-2"])
        _, rows = ledger.run_table(self.path, "before-1")
        self.assertEqual([row[0] for row in rows], [1, 2, 3, 4, 5, 6])
        self.assertTrue(all(6.0 < row[2] < 8.0 for row in rows))
        self.assertEqual(len(ledger.load_series(self.path, "before-2").ph), 3)
        self.assertEqual(ledger.events_table(self.path)[1], [])
        before = contents(self.path)
        # Written again: moved to format 4 first, the earlier runs read on, without a meter.
        host = load_ops(opcua=False)
        said = []
        migrate.ready(host, self.path, said.append)
        self.assertIn("is in format 4: 9 readings of 2 runs", said[-1])
        ledger.store_batches(host, self.path, "after", [("tank-1", reading(1))], {"tank-1": 0}, 1)
        self.assertEqual(ledger.check_format(self.path), 4)
        self.assertEqual(database.query(self.path, "SELECT run_id, meter, readings FROM runs ORDER BY run_id")[1],
                         [("after", "tank-1", 1), ("before-1", None, 6), ("before-2", None, 3)])
        self.assertEqual(database.query(self.path, f"SELECT max(version) FROM {ledger.FORMAT_TABLE}")[1],
                         [(ledger.FORMAT_VERSION,)])
        self.assertEqual(database.query(self.path, "SELECT count(*) FROM events")[1], [(0,)])
        self.assertEqual(ledger.events_table(self.path)[1], [])
        self.assertNotEqual(contents(self.path), before)
        self.assertEqual([name for name in os.listdir(self.folder) if name != "brenlow.duckdb"], [])

    def test_format_3_moved_with_each_reading_once(self):
        # A lab's run in format 3, one batch written twice under its sample id (a writer killed after
        # its commit), the meter's settings and an alarm event: all read back, and move once.
        host = load_ops(opcua=False)
        write_format_3(host, self.path, [([("t-1", reading(1, 6.5)), ("t-2", reading(1, 7.5))], {"t-1": 0, "t-2": 0}, 1),
                                         ([("t-1", reading(2, 6.6))], {"t-1": 0, "t-2": 1}, 3),
                                         ([("t-1", reading(2, 6.6))], {"t-1": 0, "t-2": 1}, 3)])
        self.assertEqual(ledger.check_format(self.path), 3)
        self.assertEqual(ledger.runs_table(self.path)[1][0][:2], ("lab", "t-1"))
        said = []
        migrate.ready(host, self.path, said.append)
        self.assertIn("is in format 4: 3 readings of 1 run", said[-1])
        self.assertEqual(database.query(self.path, "SELECT meter, reading, ph FROM readings ORDER BY ALL")[1],
                         [("t-1", 1, 6.5), ("t-1", 2, 6.6), ("t-2", 1, 7.5)])
        self.assertEqual(database.query(self.path, "SELECT meter, readings, missed FROM runs ORDER BY ALL")[1],
                         [("t-1", 2, 0), ("t-2", 1, 1)])

    def test_a_file_a_first_writer_was_killed_in_is_made_ready_in_place(self):
        # DuckDB makes the file when it opens it: a writer killed before its first commit leaves a
        # file with no table, which is no older format to move, and every later write must go in.
        host = load_ops(opcua=False)
        database.run_sql(host, self.path, "SELECT 1;")
        self.assertEqual(database.query(self.path, "SELECT count(*) FROM duckdb_tables()")[1], [(0,)])
        said = []
        migrate.ready(host, self.path, said.append)
        self.assertEqual(said, [])
        ledger.store_batches(host, self.path, "after", [("m", reading(1)), ("m", reading(2))], {"m": 0}, 1)
        self.assertEqual(ledger.check_format(self.path), ledger.FORMAT_VERSION)
        self.assertEqual(database.query(self.path, "SELECT run_id, readings FROM runs")[1], [("after", 2)])
        self.assertEqual(os.listdir(self.folder), ["brenlow.duckdb"])

    def test_newer_format_refused(self):
        host = load_ops(opcua=False)
        migrate.ready(host, self.path)
        ledger.store_batches(host, self.path, "r", [("m", reading(1))], {"m": 0}, 1)
        _duckdb_probe.query(self.path, f"INSERT INTO {ledger.FORMAT_TABLE} VALUES ({ledger.FORMAT_VERSION + 1})",
                            read_only=False)
        with self.assertRaises(BrenlowError) as caught:
            ledger.check_format(self.path)
        message = str(caught.exception)
        self.assertEqual(len(message.splitlines()), 1)
        self.assertIn(f"format {ledger.FORMAT_VERSION + 1}", message)


def write_format_3(host, path, batches, run_id="lab"):
    """A file as a release of format 3 wrote it: each batch ((meter, reading) pairs, the missed
    readings so far per meter, its sample id) staged under the step "ph.lab" and kept there."""
    for batch, missed, sample_id in batches:
        host.run_op("duckdb_checkpoint_cpp", dict(ledger.checkpoint_payload(run_id, path, batch, missed, sample_id),
                                                  step="ph.lab"))
    host.run_op("duckdb_sql_cpp", {"duckdb_path": path, "data_table": "x", "out_table": "x",
                                   "sql": "CREATE TABLE brenlow_format (version INTEGER PRIMARY KEY); "
                                          "INSERT INTO brenlow_format VALUES (3);"})


class Mover:
    """A writer of an older file in a process of its own (mover.py), its lines read as they come."""
    GUARD = 120  # seconds a line may take before the test gives up (a hung writer), never a measure

    def __init__(self, role, path, pause=None):
        self.role = role
        self.process = subprocess.Popen([sys.executable, MOVER, role, path, *([pause] if pause else [])],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def until(self, start):
        """Its lines up to the first that begins with `start` (returned), or to its end (None)."""
        while True:
            try:
                line = self._queue.get(timeout=self.GUARD)
            except queue.Empty:
                raise AssertionError(f"{self.role}: no line in {self.GUARD} s after {self.lines}") from None
            if line is None:
                self._queue.put(None)
                return None
            self.lines.append(line)
            if line.startswith(start):
                return line

    def go(self):
        """Lets it go on from its stop (or write again); one that has ended needs no line."""
        try:
            self.process.stdin.write("\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass

    def finish(self):
        """Waits for its end; returns its stderr, its exit status 0 asserted by the caller."""
        with contextlib.suppress(BrokenPipeError):
            self.process.stdin.close()
        self.until("\0")
        self.process.wait(timeout=self.GUARD)
        return self.process.stderr.read()

    def said(self, start):
        return [line for line in self.lines if line.startswith("said: " + start)]

    def outcomes(self):
        return [json.loads(line.split(": ", 1)[1]) for line in self.lines if line.startswith("outcome: ")]


class OneMoveAtATime(unittest.TestCase):
    """Two writers that find a database of format 3 (repairs, a logger's first write): the second
    waits for the first's move, or is told to try again later, and each reading is in the moved
    file once. The first is stopped at chosen points of its move, so that the second meets each."""
    READINGS = 400  # of two meters, in batches of 50, one of them written twice

    @classmethod
    def setUpClass(cls):
        cls.host = load_ops(opcua=False)
        cls.template = tempfile.mkdtemp()
        cls.original = os.path.join(cls.template, "brenlow.duckdb")
        items = [(meter, reading(number, 7.0 + number / 1000)) for number in range(1, cls.READINGS // 2 + 1)
                 for meter in ("t-1", "t-2")]
        batches = [(items[start:start + 50], {"t-1": 0, "t-2": 0}, start + 1) for start in range(0, len(items), 50)]
        write_format_3(cls.host, cls.original, batches + batches[3:4])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.template)

    def setUp(self):
        self.fresh()

    def fresh(self):
        """A folder of its own holding the file of format 3."""
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.path = os.path.join(self.folder, "brenlow.duckdb")
        shutil.copyfile(self.original, self.path)

    def assert_each_reading_once(self, written=0):
        self.assertEqual(ledger.check_format(self.path), 4)
        expected = self.READINGS + written
        self.assertEqual(database.query(self.path, "SELECT count(*), count(DISTINCT (run_id, meter, reading)) "
                                                   "FROM readings")[1], [(expected, expected)])
        self.assertEqual(database.query(self.path, "SELECT sum(readings) FROM run_totals")[1], [(expected,)])
        self.assertEqual(os.listdir(self.folder), ["brenlow.duckdb"])  # no part file, no lock file

    def finished(self, *movers):
        for mover in movers:
            stderr = mover.finish()
            self.assertEqual(mover.process.returncode, 0, f"{mover.role}: {mover.lines} {stderr}")

    def test_two_moves_at_once(self):
        # (the first writer, where its move stops, the second writer)
        cases = [("repair", "checkpoint", "repair"), ("repair", "filled", "repair"), ("repair", "renaming", "repair"),
                 ("write", "filled", "repair"), ("repair", "filled", "write"), ("write", "renaming", "write")]
        for first_role, pause, second_role in cases:
            with self.subTest(first=first_role, pause=pause, second=second_role):
                self.fresh()
                first = Mover(first_role, self.path, pause)
                self.assertEqual(first.until("paused at"), f"paused at {pause}", first.lines)
                second = Mover(second_role, self.path)
                # A repair waits for the move; a logger's write is told of it and tries again later.
                second.until("said: waiting for process" if second_role == "repair" else "outcome: ")
                first.go()
                self.finished(first)
                if second_role == "write":
                    second.go()
                self.finished(second)
                written = int("write" in (first_role, second_role))
                self.assert_each_reading_once(written)
                if second_role == "repair":
                    self.assertEqual((len(second.said("waiting for ")), second.said("moving ")), (1, []))
                else:
                    told, again = second.outcomes()
                    self.assertEqual((told["failure"]["kind"], again["failure"]), (database.LOCKED, None))
                    self.assertIn(f"process {first.process.pid} (", told["failure"]["holder"])
                    self.assertIn("which is moving it to format 4", told["failure"]["holder"])
                # A repair says its move; a logger's write moves without a word.
                self.assertEqual(len(first.said(f"{self.path} is in format 4")), int(first_role == "repair"))
                if first_role == "write":
                    self.assertEqual(first.outcomes()[-1]["failure"], None, first.lines)

    def test_one_after_the_other_and_together(self):
        # (the second started once the first ended, or both at once with no stop)
        for after in (True, False):
            with self.subTest(after=after):
                self.fresh()
                first = Mover("repair", self.path)
                if after:
                    self.finished(first)
                second = Mover("repair", self.path)
                self.finished(first, second)
                # One move is made (a move begun can meet the other's read of the file and is begun again).
                moved = first.said(f"{self.path} is in format 4") + second.said(f"{self.path} is in format 4")
                self.assertEqual(len(moved), 1, first.lines + second.lines)
                self.assert_each_reading_once()

    def test_a_mover_killed_leaves_the_move_to_the_next(self):
        # Killed with its new file filled: the kernel lets its lock go, and the writer waiting
        # moves the file itself, the part file left over removed first.
        first = Mover("repair", self.path, "filled")
        first.until("paused at")
        second = Mover("repair", self.path)
        second.until("said: waiting for process")
        first.process.kill()
        first.process.wait()
        self.finished(second)
        self.assertEqual(len(second.said(f"{self.path} is in format 4")), 1, second.lines)
        self.assert_each_reading_once()

    def test_new_file_unlike_the_old_is_not_put_in_place(self):
        before = contents(self.path)
        fill = migrate._fill
        # (what becomes of the new file's readings once it is filled, the words of the error)
        cases = [("DELETE FROM readings WHERE meter = 't-2' AND reading = 7",
                  "differ from the old one's for 1 run or meter (run lab (meter t-2): 199 where the old one holds 200)"),
                 ("INSERT INTO readings SELECT * FROM readings WHERE reading < 3",
                  "differ from the old one's for 2 runs or meters (run lab (meter t-1): 202 where the old one holds 200)")]
        for spoil, words in cases:
            with self.subTest(spoil=spoil):
                def spoilt(host, path, target, *args):
                    fill(host, path, target, *args)
                    database.run_sql(host, target, spoil + ";")
                with unittest.mock.patch.object(migrate, "_fill", spoilt), \
                        self.assertRaises(BrenlowError) as caught:
                    migrate.ready(self.host, self.path)
                message = str(caught.exception)
                self.assertEqual(len(message.splitlines()), 1)
                self.assertIn(words, message)
                self.assertIn(f"{self.path} stays as it was", message)
                self.assertEqual(contents(self.path), before)
                self.assertEqual(os.listdir(self.folder), ["brenlow.duckdb"])
        migrate.ready(self.host, self.path)
        self.assert_each_reading_once()

    def test_a_part_file_left_by_a_killed_mover_is_replaced(self):
        with open(self.path + ".format4-part", "wb") as file:
            file.write(b"not a database")
        migrate.ready(self.host, self.path)
        self.assert_each_reading_once()


def write_csv(path, run_id, readings, meter="m", columns=None):
    """Appends the readings as the logger would; `columns` leaves out the others (as files
    begun before the meter was recorded)."""
    import csv
    rows = [{key: value for key, value in reading.csv_row(run_id, meter).items() if columns is None or key in columns}
            for reading in readings]
    exists = os.path.exists(path)
    with open(path, "a", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(rows[0]), lineterminator="\n")
        if not exists:
            writer.writeheader()
        writer.writerows(rows)


def damage_block_of(path, table):
    """Overwrites bytes inside the first storage block of `table`, as a bad disk would."""
    (block,) = {row[0] for row in _duckdb_probe.query(path, f"SELECT block_id FROM pragma_storage_info('{table}')")
                if row[0] >= 0}
    with open(path, "r+b") as file:
        file.seek(3 * 4096 + block * 262144 + 64)
        file.write(b"\xff" * 64)


class DamageAndRepair(unittest.TestCase):
    """A database that does not read back, and readings that only the CSV file holds."""

    def setUp(self):
        self.host = load_ops(opcua=False)
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.path = os.path.join(self.folder, "brenlow.duckdb")
        self.csv = os.path.join(self.folder, "readings.csv")
        self.runs = {"a": [reading(n, 7.0 + n / 100) for n in range(1, 6)],
                     "b": [reading(n, 6.5) for n in (1, 2, 4)] + [reading(5, math.nan, math.nan, "connect-failed")]}
        for run_id, readings in self.runs.items():
            write_csv(self.csv, run_id, readings)

    def write(self, run_id, readings, missed=0):
        migrate.ready(self.host, self.path)
        ledger.store_batches(self.host, self.path, run_id, [("m", item) for item in readings], {"m": missed}, 1)

    def numbers(self):
        _, rows = database.query(self.path, "SELECT run_id, list(reading ORDER BY reading) FROM readings GROUP BY ALL")
        return {run_id: list(numbers) if isinstance(numbers, list) else json.loads(numbers) for run_id, numbers in rows}

    def test_backfill_adds_what_only_the_csv_holds_once(self):
        self.write("a", self.runs["a"][:2])
        # A write cut short: the data rows of readings 3-4 without their state row.
        with self.assertRaises(TypeError):
            self.host.run_op("duckdb_checkpoint_cpp", dict(ledger.checkpoint_payload(
                "a", self.path, [("m", item) for item in self.runs["a"][2:4]], {"m": 0}, 3), cut_short=b""))
        added, unreadable = repair.backfill(self.host, self.path, [self.csv])
        self.assertEqual((added, unreadable), ({("a", "m"): [(3, 5, 3)], ("b", "m"): [(1, 2, 2), (4, 5, 2)]}, []))
        self.assertEqual(self.numbers(), {"a": [1, 2, 3, 4, 5], "b": [1, 2, 4, 5]})
        self.assertEqual(repair.backfill(self.host, self.path, [self.csv]), ({}, []))
        columns, rows = ledger.runs_table(self.path)
        runs = {row[0]: dict(zip(columns, row)) for row in rows}
        self.assertEqual((runs["b"]["readings"], runs["b"]["missed"]), (3, 2))  # reading 5 failed, slot 3 skipped
        _, (row,) = database.query(self.path, "SELECT count(*) FROM readings WHERE run_id = 'a'")
        self.assertEqual(row, (5,))  # the stored view covers the back-filled batches

    def test_backfill_adds_the_event_states_only_events_csv_holds(self):
        from brenlow.alarms import events
        engine = rules.AlarmEngine("a", "m", ph_limits=(6.5, 7.5), ph_alarm_limits=(6.0, 8.0), start=T0)
        transitions = [t for time, ph in ((T0 + 1, 7.6), (T0 + 2, 8.2), (T0 + 3, 7.0), (T0 + 4, 6.4))
                       for t in engine.reading(time, ph, 21.5, ph)]
        for transition in transitions:
            events.append(self.host, self.folder, transition.event)
        self.write("a", self.runs["a"])
        # The database took the first two transitions only.
        for transition in transitions[:2]:
            self.host.run_op("duckdb_checkpoint_cpp", ledger.event_payload(self.path, transition.event,
                                                                           transition.revision, transition.state))
        self.assertEqual(repair.backfill_events(self.host, self.path, self.folder), 2)
        self.assertEqual([(row[2], row[3], row[5] is None, row[6]) for row in ledger.events_table(self.path)[1]],
                         [("ph", "highhigh", False, 8.2), ("ph", "low", True, 6.4)])
        self.assertEqual(database.query(self.path, "SELECT count(*) FROM events")[1], [(2,)])
        self.assertEqual(repair.backfill_events(self.host, self.path, self.folder), 0)
        # A damaged file made anew gets them all back.
        damage_block_of(self.path, "pipeline_state")
        said = []
        repair.rebuild(self.host, self.path, [self.csv], ledger.damage(self.path), said.append)
        self.assertIn("holds 2 alarm event states", said[-1])
        self.assertEqual(len(ledger.events_table(self.path)[1]), 2)

    def test_what_is_left_out_is_said_with_why(self):
        line = reading(6).csv_row("a", "m")
        whole = ",".join(str(line[column]) for column in CSV_COLUMNS)
        # (bytes appended to the CSV file, or the file's whole text; what repair says of it)
        cases = [(b"2026-12-14T10:00:00.000Z,a,m,6,7.1", f"left out 1 line of {self.csv}: not a whole reading"),
                 ((whole + ",7,8\n").encode(), f"left out 1 line of {self.csv}: not a whole reading"),
                 (whole.replace(",m,", ",m\xff,").encode("latin-1") + b"\n",
                  f"left out 1 line of {self.csv}: not UTF-8 text"),
                 ("when,what\n1,2\n", f"left out {self.csv}: its first line is not the header of brenlow's "
                                       f"readings (when,what)")]
        with open(self.csv, "rb") as file:
            original = file.read()
        for text, said in cases:
            with self.subTest(said=said, text=text):
                with open(self.csv, "wb") as file:
                    file.write(text.encode() if isinstance(text, str) else original + text)
                _, left_out = repair.backfill(self.host, self.path, [self.csv])
                self.assertEqual(left_out, [said])
        # The whole readings went in; nothing of the lines left out, no meter made of a bad byte.
        self.assertEqual(self.numbers(), {"a": [1, 2, 3, 4, 5], "b": [1, 2, 4, 5]})
        self.assertEqual(database.query(self.path, "SELECT DISTINCT meter FROM readings")[1], [("m",)])

    def test_both_headers(self):
        # A file begun before the meter was recorded, and the one begun after it.
        old = os.path.join(self.folder, "old.csv")
        new = os.path.join(self.folder, "readings-20261214T120000Z.csv")
        old_columns = [column for column in CSV_COLUMNS if column != "meter"]
        write_csv(old, "before", [reading(1, 6.1), reading(2, 6.2)], columns=old_columns)
        write_csv(new, "before", [reading(3, 6.3)], meter="tank-1")
        write_csv(new, "after", [reading(1, 6.4)], meter="tank-1")
        self.write("before", [reading(1, 6.1)])  # one reading already in, of another meter
        added, unreadable = repair.backfill(self.host, self.path, [old, new])
        self.assertEqual((added, unreadable), ({("before", None): [(1, 2, 2)], ("before", "tank-1"): [(3, 3, 1)],
                                                ("after", "tank-1"): [(1, 1, 1)]}, []))
        self.assertEqual(database.query(self.path, "SELECT run_id, meter, reading, ph FROM readings ORDER BY ALL")[1],
                         [("after", "tank-1", 1, 6.4), ("before", "m", 1, 6.1), ("before", "tank-1", 3, 6.3),
                          ("before", None, 1, 6.1), ("before", None, 2, 6.2)])

    def test_a_table_a_writer_drops_meanwhile_is_no_damage(self):
        # A logger moves its staged batch, dropping its data table, between the read-back's list
        # of the tables and its read of each (a repair or a start while a logger writes).
        self.write("a", self.runs["a"])
        self.host.run_op("duckdb_checkpoint_cpp", ledger.checkpoint_payload(
            "b", self.path, [("m", item) for item in self.runs["b"]], {"m": 0}, 1))
        listed = database.query

        def then_moved(path, sql, *args, **kwargs):
            answer = listed(path, sql, *args, **kwargs)
            if "FROM duckdb_tables() WHERE NOT temporary" in sql:
                ledger.settle(self.host, self.path)
            return answer
        with unittest.mock.patch.object(database, "query", then_moved):
            self.assertIsNone(ledger.damage(self.path))
        self.assertEqual(self.numbers(), {"a": [1, 2, 3, 4, 5], "b": [1, 2, 4, 5]})

    def test_damage_found(self):
        self.write("a", self.runs["a"])
        self.write("b", self.runs["b"])
        self.assertIsNone(ledger.damage(self.path))
        original = contents(self.path)
        # (how the file is damaged, whether the runs' summaries still read)
        cases = [("block", lambda: damage_block_of(self.path, "readings"), True),
                 ("cut", lambda: os.truncate(self.path, 3 * 4096 + 262144), False),
                 ("overwritten", lambda: open(self.path, "wb").write(b"oops\n"), False)]
        for name, spoil, summaries in cases:
            with self.subTest(name):
                with open(self.path, "wb") as file:
                    file.write(original)
                spoil()
                found = ledger.damage(self.path)
                self.assertIsNotNone(found)
                if summaries:
                    self.assertIn("table readings", found.file)
                    self.assertEqual([row[0] for row in ledger.runs_table(self.path)[1]], ["a", "b"])
                with self.assertRaises(database.DatabaseError) as caught:
                    ledger.run_table(self.path, "a")
                self.assertEqual(caught.exception.failure.kind, database.DAMAGED)

    def test_rebuild_keeps_the_damaged_bytes(self):
        self.write("a", self.runs["a"][:3])
        os.truncate(self.path, 3 * 4096 + 1000)
        damaged = contents(self.path)
        lines = []
        repair.rebuild(self.host, self.path, [self.csv], ledger.damage(self.path), lines.append)
        (aside,) = [name for name in os.listdir(self.folder) if ".damaged-" in name]
        self.assertEqual(contents(os.path.join(self.folder, aside)), damaged)
        self.assertIn(aside, lines[0])
        self.assertEqual(self.numbers(), {"a": [1, 2, 3, 4, 5], "b": [1, 2, 4, 5]})
        self.assertIsNone(ledger.damage(self.path))

    def test_rebuild_keeps_what_only_the_damaged_file_holds(self):
        # Readings 6-7 of run a reached only the database (the CSV file could not be written).
        self.write("a", self.runs["a"] + [reading(6, 7.6), reading(7, 7.7)])
        self.write("b", self.runs["b"][:2])
        original = contents(self.path)
        # (damaged table, CSV file kept, readings after the rebuild, words of a line said)
        cases = [("run_totals", True, {"a": [1, 2, 3, 4, 5, 6, 7], "b": [1, 2, 4, 5]},
                  "run a (meter m): 7 readings salvaged"),
                 ("run_totals", False, {"a": [1, 2, 3, 4, 5, 6, 7], "b": [1, 2]}, "run b (meter m): 2 readings salvaged"),
                 ("readings", True, {"a": [1, 2, 3, 4, 5], "b": [1, 2, 4, 5]}, "do not read back"),
                 ("readings", False, {}, "they stay in that file")]
        for table, csv_kept, numbers, said in cases:
            with self.subTest(table=table, csv_kept=csv_kept):
                for name in os.listdir(self.folder):
                    if ".damaged-" in name:
                        os.remove(os.path.join(self.folder, name))
                with open(self.path, "wb") as file:
                    file.write(original)
                damage_block_of(self.path, table)
                lines = []
                repair.rebuild(self.host, self.path, [self.csv] if csv_kept else [], ledger.damage(self.path),
                               lines.append)
                self.assertEqual(self.numbers(), numbers)
                self.assertTrue(any(said in line for line in lines), lines)
                self.assertIsNone(ledger.damage(self.path))


def contents(path):
    with open(path, "rb") as file:
        return file.read()


class CsvStoreReasons(unittest.TestCase):
    """Why the CSV file cannot be written, in the system's words, not only the op's."""

    def test_a_full_disk_is_named(self):
        host = load_ops(opcua=False)
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        files = types.SimpleNamespace(folder=folder, csv=csv_files.for_reading(folder, reading(1).time))
        os.symlink("/dev/full", files.csv)  # every write fails as on a full disk
        full = types.SimpleNamespace(f_bavail=0, f_bfree=0)
        # (free space the file system reports, whether the reason is the full disk)
        for space, named in ((full, True), (None, False)):
            with self.subTest(full=named), unittest.mock.patch("os.statvfs", wraps=os.statvfs) as statvfs:
                if space is not None:
                    statvfs.side_effect = None
                    statvfs.return_value = space
                outcome = CsvStore(host, files, "r").write([("m", reading(1))], {})
                self.assertEqual(outcome.written, 0)
                self.assertEqual(outcome.failure.text == "No space left on device", named, outcome.failure.text)


class RecognisedFailures(unittest.TestCase):
    """One case per DuckDB message the application tells apart: a DuckDB release that words one
    differently fails here, not in a logger left alone."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.path = os.path.join(self.folder, "brenlow.duckdb")
        _duckdb_probe.query(self.path, "CREATE TABLE t AS SELECT 1 AS x", read_only=False)

    def failure(self, sql="SELECT * FROM t"):
        with self.assertRaises(database.DatabaseError) as caught:
            database.query(self.path, sql, lock_wait=0)
        return caught.exception.failure

    def test_locked_by_another_process(self):
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, sys\nf = open(sys.argv[1], 'rb+')\nfcntl.lockf(f, fcntl.LOCK_EX)\n"
                                   "print('held', flush=True)\nsys.stdin.read()", self.path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        failure = self.failure()
        self.assertEqual(failure.kind, database.LOCKED)
        self.assertTrue(failure.holder.startswith(f"process {holder.pid} ("), failure.holder)

    def test_kinds(self):
        # (query, kind)
        cases = [("SELECT * FROM pipeline_state", database.MISSING_TABLE), ("SELECT * FROM runs", database.MISSING_TABLE),
                 (f"COPY t TO '{self.path}.csv'", database.FILES_REFUSED), ("SELEKT 1", database.OTHER)]
        for sql, kind in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.failure(sql).kind, kind)
        os.remove(self.path)
        self.assertEqual(self.failure().kind, database.NO_FILE)


if __name__ == "__main__":
    unittest.main()
