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
from brenlow import database, ledger, repair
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
            "constant": [([reading(1, 7.1), reading(2, 7.1), reading(3, 7.1)], 0)],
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
            ("constant", [(1, 7.1, 21.5, "ok"), (2, 7.1, 21.5, "ok"), (3, 7.1, 21.5, "ok")], 0),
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
        self.assertEqual(runs["constant"]["se_ph"], 0)  # not the rounding noise of a sum of squares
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


def write_csv(path, run_id, readings):
    import csv
    rows = [reading.csv_row(run_id) for reading in readings]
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
        self.host.run_op("duckdb_checkpoint_cpp", ledger.checkpoint_payload(run_id, self.path, readings, missed))

    def numbers(self):
        return {run_id: sorted(numbers) for run_id, numbers in ledger.recorded_readings(self.path).items()}

    def test_backfill_adds_what_only_the_csv_holds_once(self):
        self.write("a", self.runs["a"][:2])
        # A write cut short: the data rows of readings 3-4 without their state row.
        self.write("a", self.runs["a"][2:4])
        _duckdb_probe.query(self.path, "DELETE FROM pipeline_state WHERE payload_json LIKE '%\"sample_id\": 3%'",
                            read_only=False)
        added, unreadable = repair.backfill(self.host, self.path, self.csv)
        self.assertEqual((added, unreadable), ({"a": [3, 4, 5], "b": [1, 2, 4, 5]}, 0))
        self.assertEqual(self.numbers(), {"a": [1, 2, 3, 4, 5], "b": [1, 2, 4, 5]})
        self.assertEqual(repair.backfill(self.host, self.path, self.csv), ({}, 0))
        columns, rows = ledger.runs_table(self.path)
        runs = {row[0]: dict(zip(columns, row)) for row in rows}
        self.assertEqual((runs["b"]["readings"], runs["b"]["missed"]), (3, 2))  # reading 5 failed, slot 3 skipped
        _, (row,) = database.query(self.path, "SELECT count(*) FROM readings WHERE run_id = 'a'")
        self.assertEqual(row, (5,))  # the stored view covers the back-filled batches

    def test_cut_csv_line_is_left_out(self):
        with open(self.csv, "a") as file:
            file.write("2026-12-14T10:00:00.000Z,a,6,7.1")
        added, unreadable = repair.backfill(self.host, self.path, self.csv)
        self.assertEqual((sorted(added["a"]), unreadable), ([1, 2, 3, 4, 5], 1))

    def test_damage_found(self):
        self.write("a", self.runs["a"])
        self.write("b", self.runs["b"])
        ledger.create_views(self.host, self.path, set(ledger.recorded_runs(self.path).values()))
        self.assertIsNone(ledger.damage(self.path))
        original = open(self.path, "rb").read()
        # (how the file is damaged, whole file or only run a)
        cases = [("block", lambda: damage_block_of(self.path, "data_a_ph"), False),
                 ("cut", lambda: os.truncate(self.path, 3 * 4096 + 262144), True),
                 ("overwritten", lambda: open(self.path, "wb").write(b"oops\n"), True)]
        for name, spoil, whole in cases:
            with self.subTest(name):
                with open(self.path, "wb") as file:
                    file.write(original)
                spoil()
                found = ledger.damage(self.path)
                self.assertIsNotNone(found)
                if whole:
                    self.assertIsNotNone(found.file)
                else:
                    self.assertEqual((found.file, set(found.runs)), (None, {"a"}))
                    self.assertIn("checksum", found.runs["a"])
                    self.assertEqual([row[0] for row in ledger.runs_table(
                        self.path, ledger.readable_tables(self.path, found))[1]], ["b"])
                with self.assertRaises(database.DatabaseError) as caught:
                    ledger.runs_table(self.path)
                self.assertEqual(caught.exception.failure.kind, database.DAMAGED)

    def test_rebuild_keeps_the_damaged_bytes(self):
        self.write("a", self.runs["a"][:3])
        os.truncate(self.path, 3 * 4096 + 1000)
        damaged = open(self.path, "rb").read()
        lines = []
        added, _ = repair.rebuild(self.host, self.path, self.csv, ledger.damage(self.path), lines.append)
        (aside,) = [name for name in os.listdir(self.folder) if ".damaged-" in name]
        self.assertEqual(open(os.path.join(self.folder, aside), "rb").read(), damaged)
        self.assertIn(aside, lines[0])
        self.assertEqual(self.numbers(), {"a": [1, 2, 3, 4, 5], "b": [1, 2, 4, 5]})
        self.assertIsNone(ledger.damage(self.path))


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
