"""The stored format, in process: batches written through the ops into a temporary DuckDB file
and read back through the views; files written by earlier and newer versions; and every DuckDB
failure the application recognises, produced by the real DuckDB."""
import gzip
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import _duckdb_probe
from brenlow import database, ledger
from brenlow.errors import BrenlowError
from brenlow.host import load_ops
from brenlow.records import Reading

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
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
        # run id -> batches of (readings, missed so far)
        cls.runs = {
            "plain": [([reading(1), reading(2, 7.2)], 0), ([reading(3, 7.4)], 0)],
            "no-temperature": [([reading(1, 6.9, math.nan, "temperature-nan"), reading(2)], 0)],
            "with-gaps": [([reading(1), reading(2, math.nan, math.nan, "connect-failed"), reading(5)], 3),
                          ([], 4)],
            "Run-7": [([reading(1, 8.0)], 0)],
        }
        for run_id, batches in cls.runs.items():
            for batch, missed in batches:
                cls.host.run_op("duckdb_checkpoint_cpp", ledger.checkpoint_payload(run_id, cls.path, batch, missed))
        ledger.create_views(cls.host, cls.path, set(ledger.recorded_runs(cls.path).values()))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def test_readings_read_back(self):
        # (run id, [(reading, pH, temperature, status)], missed)
        cases = [
            ("plain", [(1, 7.0, 21.5, "ok"), (2, 7.2, 21.5, "ok"), (3, 7.4, 21.5, "ok")], 0),
            ("no-temperature", [(1, 6.9, None, "temperature-nan"), (2, 7.0, 21.5, "ok")], 0),
            ("with-gaps", [(1, 7.0, 21.5, "ok"), (2, None, None, "connect-failed"), (5, 7.0, 21.5, "ok")], 4),
            ("Run-7", [(1, 8.0, 21.5, "ok")], 0),
        ]
        for run_id, expected, missed in cases:
            with self.subTest(run_id=run_id):
                _, rows = ledger.run_table(self.path, run_id)
                self.assertEqual([(row[0], row[2], row[3], row[7]) for row in rows], expected)
                self.assertEqual(rows[0][1], "2025-12-06T05:46:41.000Z")
                series = ledger.load_series(self.path, run_id)
                self.assertEqual(series.missed, missed)
                self.assertEqual(list(series.time), [T0 + number for number, *_ in expected])

    def test_runs(self):
        columns, rows = ledger.runs_table(self.path)
        runs = {row[0]: dict(zip(columns, row)) for row in rows}
        self.assertEqual(set(runs), set(self.runs))
        self.assertEqual((runs["plain"]["readings"], runs["plain"]["min_ph"], runs["plain"]["max_ph"]), (3, 7.0, 7.4))
        self.assertEqual((runs["with-gaps"]["readings"], runs["with-gaps"]["missed"]), (2, 4))
        self.assertEqual(ledger.recorded_runs(self.path)["Run-7"], "data_Run_7_ph")
        self.assertEqual(set(ledger.run_ids(self.path)), set(self.runs))
        ledger.check_format(self.path)

    def test_unknown_run(self):
        self.assertEqual(ledger.run_table(self.path, "nothing")[1], [])
        with self.assertRaisesRegex(BrenlowError, "no run nothing"):
            ledger.load_series(self.path, "nothing")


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

    def test_newer_format_refused(self):
        host = load_ops(opcua=False)
        host.run_op("duckdb_checkpoint_cpp", ledger.checkpoint_payload("r", self.path, [reading(1)], 0))
        ledger.create_views(host, self.path, {"data_r_ph"})
        _duckdb_probe.query(self.path, f"INSERT INTO {ledger.FORMAT_TABLE} VALUES ({ledger.FORMAT_VERSION + 1})",
                            read_only=False)
        with self.assertRaises(BrenlowError) as caught:
            ledger.check_format(self.path)
        message = str(caught.exception)
        self.assertEqual(len(message.splitlines()), 1)
        self.assertIn(f"format {ledger.FORMAT_VERSION + 1}", message)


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
                 ("SELEKT 1", database.OTHER)]
        for sql, kind in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.failure(sql).kind, kind)
        os.remove(self.path)
        self.assertEqual(self.failure().kind, database.NO_FILE)


if __name__ == "__main__":
    unittest.main()
