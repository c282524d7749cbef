"""The CSV files of a folder, one per UTC day: a run across midnight, the order readers take the
files in, and --keep-csv-days removing an old day's file only once the database holds every
reading of it."""
import calendar
import csv
import io
import os
import shutil
import tempfile
import time
import types
import unittest

from brenlow_run import brenlow, csv_rows, query, today_csv
from brenlow.core.host import load_ops
from brenlow.core.reading import CSV_COLUMNS, Reading
from brenlow.storage import csv_files, csv_retention, ledger, repair
from brenlow.storage.csv_store import CsvStore

MIDNIGHT = calendar.timegm((2026, 12, 15, 0, 0, 0))
DAY = 86_400
HEADER = ",".join(CSV_COLUMNS)


def reading(number, when, ph=7.0):
    return Reading(number, when, ph, 25.0, ph, 0.001, 1, "ok")


def lines_of(path):
    with open(path) as file:
        return file.read().splitlines()


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.host = load_ops(opcua=False)

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, run_id, whens, first=1):
        """Readings of meter m taken at `whens`, numbered from `first`, appended to the file `name`."""
        for number, when in enumerate(whens, first):
            self.host.run_op("csv_sink", {"csvPath": self.path(name), "data": reading(number, when).csv_row(run_id, "m")})


class RunAcrossMidnight(Folder):
    def test_each_reading_in_the_file_of_its_day(self):
        # Two meters read every half second across midnight; a reading of the day before comes
        # in after the first of the new day, as a lab's meters may send them.
        items = [(meter, reading(number, MIDNIGHT - 2.0 + number / 2 + offset))
                 for number in range(1, 9) for meter, offset in (("a", 0.0), ("b", 0.1))]
        items.insert(6, items.pop(5))  # b's 23:59:59.6 after a's 00:00:00.0
        store = CsvStore(self.host, types.SimpleNamespace(folder=self.folder, csv=None), "night")
        self.assertEqual(store.write(items, {}).written, len(items))
        before, after = self.path("readings-20261214.csv"), self.path("readings-20261215.csv")
        self.assertEqual(csv_files.all_files(self.folder), [before, after])
        self.assertEqual(store.listed(), f"{before}, {after} (one line per reading)")
        for path, day in ((before, "2026-12-14"), (after, "2026-12-15")):
            lines = lines_of(path)
            self.assertEqual(lines[0], HEADER)
            self.assertNotIn(HEADER, lines[1:])
            self.assertEqual({line.split(",")[0][:10] for line in lines[1:]}, {day})
        self.assertEqual(len(csv_rows(self.folder)), len(items))
        # repair and show read both files: every reading once
        repaired = brenlow("repair", "--out", self.folder)
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        for meter in ("a", "b"):  # a run's numbers told as one range, whatever the day files they are in
            self.assertIn(f"run night (meter {meter}): added readings 1-8 (8 readings) from {before}, {after}",
                          repaired.stdout)
        for meter in ("a", "b"):
            shown = brenlow("show", "night", "--meter", meter, "--csv", "--out", self.folder)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertEqual([row["reading"] for row in csv.DictReader(io.StringIO(shown.stdout))],
                             [str(number) for number in range(1, 9)])
        # no slot missed: the numbers of the first day's file are not missed in the second's
        self.assertEqual(query(self.folder, "SELECT meter, readings, missed FROM runs ORDER BY meter"),
                         [("a", 8, 0), ("b", 8, 0)])
        again = brenlow("repair", "--out", self.folder)
        self.assertTrue(again.stdout.startswith("nothing to add"), again.stdout)

    def test_files_named_in_the_list_of_a_long_run(self):
        store = CsvStore(self.host, types.SimpleNamespace(folder=self.folder, csv=None), "long")
        store.write([("m", reading(day, MIDNIGHT + day * DAY)) for day in range(5)], {})
        self.assertEqual(store.listed(), f"{self.path('readings-20261215.csv')} … {self.path('readings-20261219.csv')} "
                                         f"(5 files, one line per reading)")


class Order(Folder):
    def test_oldest_first_the_newest_last(self):
        # (files with the time each was last written to, the order readers take them in)
        cases = [
            ([("readings-20261201.csv", 1), ("readings-20261130.csv", 2), ("readings.csv", 3)],
             ["readings.csv", "readings-20261130.csv", "readings-20261201.csv"]),
            # files begun when the columns changed: this release's (after the day's file), and
            # one of a release before the day files, written to before the upgrade that day
            ([("readings-20261202.csv", 10), ("readings-20261202T101010Z.csv", 20)],
             ["readings-20261202.csv", "readings-20261202T101010Z.csv"]),
            ([("readings-20261203T081502Z.csv", 10), ("readings-20261203.csv", 20), ("readings-20261204.csv", 30)],
             ["readings-20261203T081502Z.csv", "readings-20261203.csv", "readings-20261204.csv"]),
        ]
        for files, expected in cases:
            with self.subTest(expected=expected):
                for name in os.listdir(self.folder):
                    os.remove(self.path(name))
                for name, written in files:
                    self.write(name, "r", [MIDNIGHT])
                    os.utime(self.path(name), (MIDNIGHT + written, MIDNIGHT + written))
                self.assertEqual([os.path.basename(path) for path in csv_files.all_files(self.folder)], expected)

    def test_a_day_begun_with_other_columns(self):
        day_file = self.path("readings-20261215.csv")
        with open(day_file, "w") as file:
            file.write(",".join(column for column in CSV_COLUMNS if column != "meter") + "\n")
        begun = csv_files.for_reading(self.folder, MIDNIGHT + 3723.5)
        self.assertEqual(begun, self.path("readings-20261215T010203Z.csv"))
        self.write(os.path.basename(begun), "r", [MIDNIGHT + 3723.5])
        # later readings of the day go on in it; the next day has a file of its own
        self.assertEqual(csv_files.for_reading(self.folder, MIDNIGHT + 7200), begun)
        self.assertEqual(csv_files.for_reading(self.folder, MIDNIGHT + DAY), self.path("readings-20261216.csv"))


class OldDays(Folder):
    NOW = MIDNIGHT + 5 * DAY + 12 * 3600  # 2026-12-20T12:00Z

    def day(self, days_ago, run_id, count=3):
        """A day file of `count` readings, taken at noon `days_ago` days before NOW."""
        when = self.NOW - days_ago * DAY
        name = csv_files.day_name(when)
        self.write(name, run_id, [when + second for second in range(count)])
        return name


class KeepDays(OldDays):

    def stored(self):
        repair.backfill(self.host, self.path("brenlow.duckdb"), csv_files.all_files(self.folder))

    def test_an_old_day_goes_once_the_database_holds_it(self):
        old = self.day(10, "old")
        lacking = self.day(9, "lacking")
        foreign = "readings-20261212.csv"
        with open(self.path(foreign), "w") as file:
            file.write("date,value\n2026-12-12,1\n")
        self.write("readings.csv", "before-days", [self.NOW - 30 * DAY])
        self.write("readings-20261208T101010Z.csv", "changed", [self.NOW - 12 * DAY])
        kept = [self.day(2, "two-days-ago"), self.day(1, "yesterday"), self.day(0, "today")]
        self.stored()
        self.write(lacking, "lacking", [self.NOW - 9 * DAY + 60], first=4)  # a reading the database lacks
        lines = csv_retention.remove_stored(self.path("brenlow.duckdb"), self.folder, 2, self.NOW)
        self.assertEqual(lines, [
            (f"removed {old}: its 3 readings are all in brenlow.duckdb (keep-csv-days 2)", True),
            (f"kept {lacking}, older than keep-csv-days 2: 1 reading of it is not in brenlow.duckdb: brenlow repair "
             f"adds them", False),
            (f"kept {foreign}, older than keep-csv-days 2: its first line is not the header of brenlow's readings",
             False)])
        self.assertEqual(sorted(os.listdir(self.folder)),
                         sorted(["brenlow.duckdb", "readings.csv", "readings-20261208T101010Z.csv", lacking, foreign,
                                 *kept]))
        # once repair has added it, the lacking day goes too
        self.stored()
        self.assertEqual(csv_retention.remove_stored(self.path("brenlow.duckdb"), self.folder, 2, self.NOW)[0],
                         (f"removed {lacking}: its 4 readings are all in brenlow.duckdb (keep-csv-days 2)", True))

    def test_kept_whatever_their_age(self):
        # (files: the folder's newest day being old, or no database to check against; lines)
        cases = [("the newest file", lambda: [self.day(10, "a"), self.day(9, "b")], True,
                  ["removed {0}: its 3 readings are all in brenlow.duckdb (keep-csv-days 2)"]),
                 ("no database", lambda: [self.day(10, "a"), self.day(0, "b")], False,
                  ["kept {0}, older than keep-csv-days 2: there is no brenlow.duckdb to hold its readings"])]
        for case, made, stored, expected in cases:
            with self.subTest(case):
                for name in os.listdir(self.folder):
                    os.remove(self.path(name))
                names = made()
                if stored:
                    self.stored()
                lines = csv_retention.remove_stored(self.path("brenlow.duckdb"), self.folder, 2, self.NOW)
                self.assertEqual([line for line, _ in lines], [text.format(*names) for text in expected])
                self.assertTrue(os.path.exists(self.path(names[-1])))


class KeepDaysOfALogger(Folder):
    def test_at_the_start(self):
        now = time.time()
        old, lacking = csv_files.day_name(now - 10 * DAY), csv_files.day_name(now - 9 * DAY)
        self.write(old, "old", [now - 10 * DAY])
        self.write(lacking, "lacking", [now - 9 * DAY])
        repaired = brenlow("repair", "--out", self.folder)
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        self.write(lacking, "lacking", [now - 9 * DAY + 1], first=2)
        result = brenlow("log", "--simulate", "--readings", "3", "--period", "0.1", "--keep-csv-days", "1",
                         "--out", self.folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"removed {old}: its 1 reading is in brenlow.duckdb (keep-csv-days 1)", result.stdout)
        self.assertIn(f"kept {lacking}, older than keep-csv-days 1: 1 reading of it is not in brenlow.duckdb",
                      result.stderr)
        self.assertNotIn("locked", result.stderr)  # the run's writes waited for the check
        self.assertFalse(os.path.exists(self.path(old)))
        self.assertTrue(os.path.exists(self.path(lacking)))
        self.assertEqual(len(csv_rows(self.folder, os.path.basename(today_csv(self.folder)))) +
                         query(self.folder, "SELECT missed FROM runs WHERE run_id NOT IN ('old', 'lacking')")[0][0], 3)


class SplitMinute(OldDays):
    """A minute of one meter whose readings are split between the stores: some only in the
    database (the CSV file refused its appends for a few seconds), others only in the CSV file
    (the database held by another process at the end of the run). The minute's counts in the two
    stores can match; each reading is still found by its key."""
    RUN = "split"

    class Refusing:
        """The ops' host, but csv_sink failing for the readings numbered in `refused`."""

        def __init__(self, host, refused):
            self._host, self._refused = host, refused
            self.OpError = host.OpError

        def run_op(self, name, payload):
            if name == "csv_sink" and payload["data"]["reading"] in self._refused:
                raise self.OpError("csv_sink_op: failed to write file: Operation not permitted")
            return self._host.run_op(name, payload)

    def logged(self, readings, csv_refused, database_took):
        """Readings 1 to `readings` of meter m, one a second within a minute nine days before NOW,
        through the CSV store with `csv_refused` failing, and `database_took` of them into the
        database; returns the day file's name."""
        when = self.NOW - 9 * DAY
        items = [("m", reading(number, when + number)) for number in range(1, readings + 1)]
        store = CsvStore(self.Refusing(self.host, set(csv_refused)), types.SimpleNamespace(folder=self.folder, csv=None),
                         self.RUN)
        for item in items:
            store.write([item], {})
        ledger.store_batches(self.host, self.path("brenlow.duckdb"), self.RUN, items[:database_took], {"m": 0}, 1)
        self.day(0, "today")  # the folder's newest file, never removed
        return csv_files.day_name(when)

    def numbers(self):
        return query(self.folder, f"SELECT reading FROM readings WHERE run_id = '{self.RUN}' ORDER BY reading")

    def remove_stored(self):
        return csv_retention.remove_stored(self.path("brenlow.duckdb"), self.folder, 2, self.NOW)[0]

    def test_each_reading_found_by_its_key(self):
        # (case, readings of the minute, numbers the CSV file refused, readings the database took)
        cases = [("the same count in both", 10, range(3, 6), 7),
                 ("more in the database than in the file", 10, range(3, 7), 8),
                 ("the file's first readings only in the database", 10, range(1, 5), 6)]
        for case, readings, refused, took in cases:
            with self.subTest(case):
                for name in os.listdir(self.folder):
                    os.remove(self.path(name))
                name = self.logged(readings, refused, took)
                only_in_csv = readings - took
                in_file = readings - len(refused)
                self.assertEqual(self.remove_stored(), (
                    f"kept {name}, older than keep-csv-days 2: {only_in_csv} readings of it are not in brenlow.duckdb: "
                    f"brenlow repair adds them", False))
                added, _ = repair.backfill(self.host, self.path("brenlow.duckdb"), csv_files.all_files(self.folder))
                self.assertEqual(added[(self.RUN, "m")], [(took + 1, readings, only_in_csv)])
                self.assertEqual(self.numbers(), [(number,) for number in range(1, readings + 1)])
                self.assertEqual(query(self.folder, f"SELECT readings, missed FROM run_totals WHERE run_id = '{self.RUN}'"),
                                 [(readings, 0)])
                self.assertEqual(query(self.folder, f"SELECT sum(readings) FROM readings_by_minute "
                                                    f"WHERE run_id = '{self.RUN}'"), [(readings,)])
                again, _ = repair.backfill(self.host, self.path("brenlow.duckdb"), csv_files.all_files(self.folder))
                self.assertNotIn((self.RUN, "m"), again)
                self.assertEqual(self.remove_stored(),
                                 (f"removed {name}: its {in_file} readings are all in brenlow.duckdb (keep-csv-days 2)",
                                  True))


if __name__ == "__main__":
    unittest.main()
