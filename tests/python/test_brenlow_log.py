"""`brenlow log` end to end: against the virtual pH meter and against node-opcua, through
meter restarts, a locked database, signals and bad node ids."""
import contextlib
import datetime
import fcntl
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

from brenlow_run import (COMMAND, NodeOpcuaPeer, Running, VirtualLab, free_port, brenlow, children, children_named,
                         cpu_time, csv_rows, group_members, is_alive, query, today_csv, virtual_meters, wait_for)
from fake_opcua import silent_server
from brenlow.run.worker import WORKER_NAME
from brenlow.core.reading import Reading
from brenlow.core.records import counted
from brenlow.settings import flush_rule
from brenlow.storage import csv_files, database
from brenlow.storage.csv_store import CsvStore
from brenlow.storage.duckdb_store import DuckdbStore
from brenlow.storage.store import WRITER_NAME, Outcome, Store, outboxes

PERIOD = 0.2
CSV_COLUMNS = ["time", "run_id", "meter", "reading", "ph", "temperature_c", "window_mean_ph", "window_se",
               "window_samples", "status"]
SVG = "{http://www.w3.org/2000/svg}"


def utc(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class TempFolder(unittest.TestCase):
    def setUp(self):
        self.out = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.out)


class ShortSimulatedRun(unittest.TestCase):
    """One short run against the simulated meter, checked in every file it wrote."""
    READINGS = 8

    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp()
        cls.result = brenlow("log", "--simulate", "--readings", str(cls.READINGS), "--period", str(PERIOD),
                             "--window", "3", "--flush-every", "3", "--run-id", "short-1", "--out", cls.out)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out)

    def test_exit_and_summary(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertNotIn("Traceback", self.result.stderr)
        self.assertIn("run short-1:", self.result.stdout)
        self.assertRegex(self.result.stdout, r"mean pH \d+\.\d{4} ± \d+\.\d{4}")
        self.assertIn(os.path.join(self.out, "short-1.svg"), self.result.stdout)

    def test_csv_lines(self):
        rows = csv_rows(self.out)
        self.assertEqual(list(rows[0]), CSV_COLUMNS)
        numbers = [int(row["reading"]) for row in rows]
        self.assertEqual(numbers, sorted(numbers))
        self.assertEqual(len(rows) + self.missed(), self.READINGS)
        for row in rows:
            self.assertEqual(row["run_id"], "short-1")
            self.assertRegex(row["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            if row["status"] == "ok":
                self.assertTrue(6 < float(row["ph"]) < 8 and 15 < float(row["temperature_c"]) < 35, row)
                self.assertLessEqual(int(row["window_samples"]), 3)
                self.assertGreaterEqual(float(row["window_se"]), 0.0)

    def test_times_follow_the_schedule(self):
        # A reading is never taken before its slot: start + (number - 1) x period. The start is not
        # recorded, and the first reading may be late by anything short of a period (later, its
        # slot would be skipped), so each reading is less than a period short of that spacing.
        rows = csv_rows(self.out)
        first_time, first_number = utc(rows[0]["time"]), int(rows[0]["reading"])
        previous = None
        for row in rows:
            elapsed = utc(row["time"]) - first_time
            self.assertGreater(elapsed, (int(row["reading"]) - first_number - 1) * PERIOD, row)
            if previous is not None:
                self.assertGreater(utc(row["time"]), previous)
            previous = utc(row["time"])

    def test_views_hold_every_reading(self):
        rows = csv_rows(self.out)
        viewed = query(self.out, "SELECT reading, ph, temperature, status, epoch(time) FROM readings "
                                 "WHERE run_id = 'short-1' ORDER BY reading")
        self.assertEqual([v[0] for v in viewed], [int(row["reading"]) for row in rows])
        for view_row, row in zip(viewed, rows):
            self.assertEqual(view_row[1], float(row["ph"]))
            self.assertEqual(view_row[2], float(row["temperature_c"]))
            self.assertEqual(view_row[3], row["status"])
            self.assertAlmostEqual(view_row[4], utc(row["time"]), delta=0.0005)
        (run,) = query(self.out, "SELECT run_id, readings, missed FROM runs")
        self.assertEqual(run, ("short-1", len(rows), self.missed()))

    def test_state_rows_keep_the_window_out(self):
        for (payload,) in query(self.out, "SELECT payload_json FROM pipeline_state WHERE step <> 'meter'"):
            self.assertNotIn('"window"', payload)

    def test_plot_holds_every_reading(self):
        tree = ElementTree.parse(os.path.join(self.out, "short-1.svg"))
        dots = tree.getroot().findall(f".//{SVG}circle")
        self.assertEqual(len(dots), len([row for row in csv_rows(self.out) if row["ph"]]))
        texts = " ".join(text.text or "" for text in tree.getroot().iter(f"{SVG}text"))
        for expected in ("short-1", "pH", "°C", "time on "):
            self.assertIn(expected, texts)

    def missed(self):
        return self.READINGS - len(csv_rows(self.out))


NEEDS_NODE = unittest.skipUnless(os.environ.get("BRENLOW_NODE"), "Node.js not found at configure time: the "
                                                                 "logger is not tested against node-opcua")


@NEEDS_NODE
class NodeOpcuaMeter(TempFolder):
    """The logger against node-opcua, an OPC UA server independent of open62541."""

    @classmethod
    def setUpClass(cls):
        cls.peer = NodeOpcuaPeer()
        cls.endpoint = cls.peer.endpoint

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def test_readings(self):
        result = brenlow("log", "--endpoint", self.endpoint, "--readings", "4", "--period", str(PERIOD),
                         "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = [row for row in csv_rows(self.out) if row["status"] == "ok"]
        self.assertTrue(rows)
        for row in rows:
            self.assertEqual((float(row["ph"]), float(row["temperature_c"])), (6.86, 21.5))
            self.assertEqual(float(row["window_mean_ph"]), 6.86)
        self.assertEqual(query(self.out, "SELECT DISTINCT ph, temperature FROM readings"), [(6.86, 21.5)])

    def test_wrong_node_ids(self):
        # A pH node that cannot give a value stops the run, naming the node and why.
        # (node, reason in the last line)
        cases = [("ns=2;s=NoSuch.pH", "the server has no node ns=2;s=NoSuch.pH (BadNodeIdUnknown)"),
                 ("ns=2;s=Interop.Int32", "holds an Int32, not a Double or Float")]
        for node, reason in cases:
            with self.subTest(node=node):
                out = os.path.join(self.out, node)
                result = brenlow("log", "--endpoint", self.endpoint, "--period", "0.1", "--out", out,
                                 "--ph-node", node)
                self.assertEqual(result.returncode, 2, result.stderr)
                last = result.stderr.strip().splitlines()[-1]
                self.assertIn(node, last)
                self.assertIn(reason, last)
                self.assertIn(f"no pH value (NaN) from node {node}: ", result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                # The NaN readings are recorded as missed, never fed into a window.
                rows = csv_rows(out)
                self.assertEqual(len(rows), 3)
                self.assertTrue(all(row["window_mean_ph"] == "" for row in rows))
        # A temperature node without a usable value is reported once; the pH is logged.
        out = os.path.join(self.out, "temperature")
        node = "ns=2;s=Interop.Int32"
        result = brenlow("log", "--endpoint", self.endpoint, "--period", "0.1", "--readings", "4", "--out", out,
                         "--temperature-node", node)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.count(f"no temperature value (NaN) from node {node}"), 1, result.stderr)
        rows = csv_rows(out)
        self.assertTrue(rows)
        self.assertEqual({(row["status"], float(row["ph"]), row["temperature_c"]) for row in rows},
                         {("temperature-nan", 6.86, "")})


    def test_passing_ph_problems_do_not_stop_the_run(self):
        # (node, reason, readings, period): the slow node answers after the client's 5 s time-out
        cases = [("ns=2;s=Interop.Uncertain", "has status UncertainInitialValue", 4, "0.1"),
                 ("ns=2;s=Interop.Slow", "the read timed out after 5 s (BadTimeout)", 3, "0.2")]
        for node, reason, readings, period in cases:
            with self.subTest(node=node):
                out = os.path.join(self.out, node)
                result = brenlow("log", "--endpoint", self.endpoint, "--period", period, "--readings", str(readings),
                                 "--out", out, "--ph-node", node)
                # The run goes on to its end, then says that it took nothing (status 1).
                self.assertEqual(result.returncode, 1, result.stderr)
                *lines, last = result.stderr.splitlines()
                self.assertEqual("\n".join(lines).count(f"no pH value (NaN) from node {node}: "), 1, result.stderr)
                self.assertIn("took no reading", last)
                self.assertIn(reason, result.stderr)
                self.assertNotIn("--ph-node", result.stderr)
                self.assertIn(f"0 readings taken, {readings} missed", result.stdout)
                self.assertEqual({row["status"] for row in csv_rows(out)}, {"ph-nan"})


@NEEDS_NODE
class MeterRestartedMidRun(TempFolder):
    # node-opcua can listen again on the port it left at once; the virtual meter (no address
    # reuse, on purpose) waits out the closed connections' TIME_WAIT.
    def test_run_goes_on(self):
        meter = NodeOpcuaPeer()
        logger = Running("log", "--endpoint", meter.endpoint, "--period", str(PERIOD), "--out", self.out,
                         "--flush-every", "2")
        try:
            wait_for(lambda: len(csv_rows(self.out)) >= 3, "readings before the meter stops")
            meter.stop()
            wait_for(lambda: sum(row["status"] == "connect-failed" for row in csv_rows(self.out)) >= 3,
                     "failed readings while the meter is away")
            meter = NodeOpcuaPeer(meter.port)
            wait_for(lambda: csv_rows(self.out)[-1]["status"] == "ok", "readings after the restart")
            restarted_at = len(csv_rows(self.out))
            wait_for(lambda: len(csv_rows(self.out)) >= restarted_at + 2, "more readings after the restart")
        finally:
            logger.process.send_signal(signal.SIGINT)
            status, stdout, stderr = logger.finish()
            meter.stop()
        self.assertEqual(status, 0, stderr)
        self.assertNotIn("Traceback", stderr)
        # A meter shutting down may answer a last read without values (NaN) before it refuses.
        failed = [row for row in csv_rows(self.out) if row["status"] in ("connect-failed", "ph-nan")]
        # Reported on change of state, with the cause and then the count, not once per reading.
        self.assertEqual(stderr.count("cannot read the meter: connection refused"), 1, stderr)
        self.assertIn(f"the meter reads again after {counted(len(failed), 'missed reading')}", stderr)
        (missed, readings) = query(self.out, "SELECT missed, readings FROM runs")[0]
        self.assertGreaterEqual(missed, len(failed))
        self.assertEqual(readings, sum(row["status"] == "ok" for row in csv_rows(self.out)))
        self.assertRegex(stdout, rf"{readings} readings taken, {missed} missed")


def views_made(folder):
    try:
        return bool(query(folder, "SELECT count(*) FROM runs"))
    except RuntimeError:  # no file yet, or the logger writing it
        return False


class DatabaseHeldByAnotherProcess(TempFolder):
    """Another process holds the DuckDB file's lock (as DuckDB itself does) for a while."""

    def start(self, *options):
        logger = Running("log", "--simulate", "--period", "0.1", "--flush-every", "2", "--out", self.out, *options)
        self.addCleanup(logger.finish, 0)
        database = os.path.join(self.out, "brenlow.duckdb")
        wait_for(lambda: len(csv_rows(self.out)) >= 3 and views_made(self.out), "the first write with its views")
        return logger, database

    def test_readings_wait_in_memory_until_the_file_is_free(self):
        logger, database = self.start()
        with open(database, "rb+") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)  # waits while the logger writes a batch
            # Writes come at most once a second: hold the file until one of them met the lock.
            wait_for(lambda: "locked by" in logger.stderr(), "a write meeting the lock")
        wait_for(lambda: "written again" in logger.stderr(), "a write after the file is free")
        logger.process.send_signal(signal.SIGINT)
        status, stdout, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        self.assertIn(f"locked by process {os.getpid()}", stderr)
        self.assertIn("written again", stderr)
        self.assertEqual(query(self.out, "SELECT reading FROM readings ORDER BY reading"),
                         [(int(row["reading"]),) for row in csv_rows(self.out)])

    def test_show_while_logging(self):
        # The reader and the logger each keep the file only for a moment and wait for the other.
        logger, database = self.start("--readings", "30")
        shown = []
        while logger.process.poll() is None:
            result = brenlow("show", "--out", self.out)
            self.assertEqual(result.returncode, 0, result.stderr)
            shown.append(result.stdout)
        status, stdout, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        self.assertTrue(shown)
        self.assertEqual(query(self.out, "SELECT count(*) FROM readings"), [(len(csv_rows(self.out)),)])

    def test_end_while_held_names_the_readings_only_in_the_csv(self):
        logger, database = self.start()
        # A write before the held one (a slow machine's first write may come later than three readings).
        def written():
            try:
                return query(self.out, "SELECT count(*) FROM readings")[0][0] > 0
            except Exception:  # noqa: BLE001  (not made yet, or held by the logger's write this moment)
                return False
        wait_for(written, "a first write to the database")
        with open(database, "rb+") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            locked_at = len(csv_rows(self.out))
            wait_for(lambda: len(csv_rows(self.out)) >= locked_at + 3, "readings while the file is held")
            logger.process.send_signal(signal.SIGTERM)
            wait_for(lambda: "waiting up to 30 s" in logger.stderr(), "the final flush's waiting")
            logger.process.send_signal(signal.SIGTERM)  # a second signal ends the waiting
            status, stdout, stderr = logger.finish()
        self.assertEqual(status, 1, stderr)
        self.assertNotIn("Traceback", stderr)
        self.assertIn("queued in memory (already in the CSV file)", stderr)
        # The database holds the readings of every write before the held one.
        self.assertIn(f"{database} (table readings", stdout.splitlines()[-1])
        match = re.search(r"readings? ([\d, -]+) of run \S+ \((\d+) readings?\) are only in (\S+):", stderr)
        self.assertIsNotNone(match, stderr)
        self.assertEqual(match.group(3), csv_files.all_files(self.out)[-1])
        in_database = {row[0] for row in query(self.out, "SELECT reading FROM readings")}
        only_in_csv = [int(row["reading"]) for row in csv_rows(self.out) if int(row["reading"]) not in in_database]
        self.assertEqual(int(match.group(2)), len(only_in_csv))
        self.assertIn(str(only_in_csv[-1]), match.group(1))
        # Once the file is free, repair puts them in; a second repair finds nothing to add.
        repaired = brenlow("repair", "--out", self.out)
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        self.assertIn(f"({counted(len(only_in_csv), 'reading')}) from", repaired.stdout)
        self.assertEqual(sorted(row[0] for row in query(self.out, "SELECT reading FROM readings")),
                         sorted(int(row["reading"]) for row in csv_rows(self.out)))
        again = brenlow("repair", "--out", self.out)
        self.assertEqual((again.returncode, again.stdout.split(":")[0]), (0, "nothing to add"))


class EachReadingOnce(TempFolder):
    """Faults around the database's writes: each reading ends in it exactly once."""

    def start(self, *options):
        logger = Running("log", "--simulate", "--period", "0.05", "--out", self.out, *options)
        self.addCleanup(logger.finish, 0)
        wait_for(lambda: len(csv_rows(self.out)) >= 3, "the first readings")
        return logger

    def assert_each_reading_once(self):
        expected = sorted((row["run_id"], int(row["reading"])) for row in csv_rows(self.out))
        self.assertEqual(sorted(query(self.out, "SELECT run_id, reading FROM readings")), expected)
        self.assertEqual(query(self.out, "SELECT sum(readings) FROM run_totals"), [(len(expected),)])
        self.assertEqual(query(self.out, "SELECT sum(readings) FROM readings_by_minute"), [(len(expected),)])

    def test_writers_killed_at_any_moment(self):
        # The database writes run in a child of the logger: kill it, whatever it is at (staging,
        # moving, committed), again and again, and every child after it.
        logger = self.start("--flush-every", "3")
        killed = set()
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            workers = set(children_named(logger.pid, WORKER_NAME.format("")))
            for child in set(children(logger.pid)) - workers - set(virtual_meters(logger.pid)) - killed:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(child, signal.SIGKILL)
                    killed.add(child)
            time.sleep(0.01)
        logger.process.send_signal(signal.SIGINT)
        status, _, stderr = logger.finish()
        self.assertTrue(killed)
        self.assertEqual(status, 0, stderr)
        self.assert_each_reading_once()

    def writer(self, logger, other_than=None):
        """The logger's writer process, once there is one (other than `other_than`)."""
        found = []
        wait_for(lambda: found.extend(set(children_named(logger.pid, WRITER_NAME)) - {other_than}) or found,
                 "a writer process")
        return found[0]

    def test_one_writer_for_the_whole_run(self):
        logger = self.start("--duration", "6")
        database = os.path.join(self.out, "brenlow.duckdb")
        writers, changes = set(), set()
        while logger.process.poll() is None:
            with contextlib.suppress(FileNotFoundError):  # the logger's end
                writers.update(children_named(logger.pid, WRITER_NAME))
                changes.add(os.stat(database).st_mtime_ns)
            time.sleep(0.02)
        status, _, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(len(writers), 1)
        self.assertGreaterEqual(len(changes), 4)  # the file written again and again meanwhile
        self.assertFalse(is_alive(writers.pop()))
        self.assert_each_reading_once()

    def test_a_killed_writer_is_started_again(self):
        logger = self.start()
        first = self.writer(logger)
        # At a moment it writes (its CPU time grows), if one comes soon.
        before, deadline = cpu_time(first), time.monotonic() + 5
        while cpu_time(first) == before and time.monotonic() < deadline:
            time.sleep(0.005)
        os.kill(first, signal.SIGKILL)
        self.writer(logger, other_than=first)
        wait_for(lambda: "written again" in logger.stderr(), "a write by the new writer")
        logger.process.send_signal(signal.SIGINT)
        status, _, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        self.assertIn("its writer process ended without a result (killed by SIGKILL), the next write starts a new "
                      "one;", stderr)
        self.assertIn("brenlow.duckdb is written again; every queued reading is in it", stderr)
        self.assert_each_reading_once()

    def test_repair_while_logging(self):
        logger = self.start("--flush-every", "20")
        for _ in range(4):
            result = brenlow("repair", "--out", self.out)
            self.assertEqual(result.returncode, 0, result.stderr)
        logger.process.send_signal(signal.SIGINT)
        status, _, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        self.assert_each_reading_once()

    def test_killed_loggers_readings_are_added_at_the_next_start(self):
        logger = self.start("--flush-every", "100000")
        wait_for(lambda: len(csv_rows(self.out)) >= 10, "readings only in the CSV file")
        logger.process.kill()
        logger.finish()
        taken = {row["run_id"] for row in csv_rows(self.out)}
        result = brenlow("log", "--simulate", "--readings", "3", "--period", "0.05", "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout + result.stderr, r"added \d+ readings of 1 earlier run that only the CSV files "
                                                        r"held to ")
        self.assertEqual(len(taken), 1)
        self.assert_each_reading_once()
        again = brenlow("log", "--simulate", "--readings", "3", "--period", "0.05", "--out", self.out)
        self.assertNotIn("earlier run", again.stdout + again.stderr)


class StoreFailures(TempFolder):
    def test_the_other_store_is_still_written(self):
        # (file made unwritable by a folder in its place, the store that must hold every reading,
        #  text of the last error line, where the failure line says the readings are)
        day_file = os.path.basename(today_csv(self.out))
        cases = [(day_file, "database", "are only in {out}/brenlow.duckdb: {out}/{csv} could not",
                  "cannot write {out}/{csv}: Is a directory; the readings it misses stay out of it, queued for the "
                  "database\n"),
                 ("brenlow.duckdb", "csv", "are only in {out}/{csv}: {out}/brenlow.duckdb could not",
                  "queued in memory (already in the CSV file), retrying")]
        for blocked, holder, expected, failed in cases:
            with self.subTest(blocked=blocked):
                out = os.path.join(self.out, blocked)
                os.makedirs(os.path.join(out, blocked))
                result = brenlow("log", "--simulate", "--readings", "4", "--period", "0.1", "--flush-every", "2",
                                 "--out", out)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertIn(expected.format(out=out, csv=day_file), result.stderr.strip().splitlines()[-1])
                self.assertIn(failed.format(out=out, csv=day_file), result.stderr)
                self.assertNotIn("written again", result.stderr)
                if blocked == day_file:  # the system's reason, and the file not claimed as written
                    self.assertIn(f"cannot write {out}/{day_file}: Is a directory", result.stderr)
                    self.assertNotIn(f"{day_file} (one line", result.stdout)
                self.assertRegex(result.stdout, r"readings? taken")
                if holder == "database":
                    self.assertEqual(query(out, "SELECT count(*) FROM readings")[0][0] +
                                     query(out, "SELECT missed FROM runs")[0][0], 4)
                else:
                    self.assertEqual(len(csv_rows(out)) + int(re.search(r"(\d+) missed", result.stdout).group(1)), 4)

    def test_a_folder_that_cannot_be_written_is_refused_at_once(self):
        # Another user's folder: as root, the command runs without the capability to override
        # file permissions (what root needs to write where others may not); otherwise it is the
        # user's own folder made read-only. (the folder denied, how the line says so)
        if os.geteuid() == 0:
            prefix = ["setpriv", "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search"]
            if subprocess.run([*prefix, "true"]).returncode != 0:
                self.skipTest("setpriv cannot drop root's capabilities here")
        else:
            prefix = []
        cases = [("", "it"), (".run-ids", "{out}/.run-ids")]
        for number, (denied, named) in enumerate(cases):
            with self.subTest(denied=denied):
                out = os.path.join(self.out, f"case-{number}")
                place = os.path.join(out, denied)
                os.makedirs(place)
                if prefix:
                    os.chown(place, 65534, 65534)
                    whose = f"{named.format(out=out)} belongs to "
                else:
                    os.chmod(place, 0o555)
                    whose = f"{named.format(out=out)} is read-only"
                result = subprocess.run([*prefix, COMMAND, "log", "--simulate", "--readings", "2", "--out", out],
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(f"cannot write the data folder {out} (Permission denied: {whose}", result.stderr)
                self.assertIn("or choose another --out", result.stderr)
                self.assertEqual(sorted(os.listdir(out)), [denied] if denied else [])
                os.chmod(place, 0o755)

    def test_unreachable_meter_is_reported_once_with_its_cause(self):
        port = free_port()
        result = brenlow("log", "--endpoint", f"opc.tcp://127.0.0.1:{port}/VirtualPhServer", "--readings", "3",
                         "--period", "0.1", "--out", self.out)
        self.assertEqual(result.returncode, 1, result.stderr)
        *lines, last = result.stderr.splitlines()
        self.assertEqual("\n".join(lines).count(f"connection refused by 127.0.0.1:{port}"), 1, result.stderr)
        self.assertIn("took no reading: cannot read the meter: connection refused", last)
        self.assertEqual([row["status"] for row in csv_rows(self.out)], ["connect-failed"] * len(csv_rows(self.out)))
        self.assertIn("0 readings taken, 3 missed", result.stdout)


    def test_silent_server_is_told_as_no_answer(self):
        # A server that takes the TCP connection and never answers is not one refusing the session.
        with silent_server() as silent:
            result = brenlow("log", "--endpoint", silent.endpoint, "--readings", "2", "--period", "0.2",
                             "--out", self.out)
        self.assertEqual(result.returncode, 1, result.stderr)
        *lines, last = result.stderr.splitlines()
        self.assertEqual("\n".join(lines).count(f"cannot read the meter: no answer within 5 s from 127.0.0.1:{silent.port}"),
                         1, result.stderr)
        self.assertIn("took no reading", last)
        self.assertNotIn("refused", result.stderr)
        self.assertIn("0 readings taken, 2 missed", result.stdout)


    def test_damaged_database_is_moved_aside_and_made_anew(self):
        first = brenlow("log", "--simulate", "--readings", "4", "--period", "0.1", "--run-id", "before", "--out", self.out)
        self.assertEqual(first.returncode, 0, first.stderr)
        database = os.path.join(self.out, "brenlow.duckdb")
        os.truncate(database, 3 * 4096 + 1000)
        damaged = pathlib.Path(database).read_bytes()
        second = brenlow("log", "--simulate", "--readings", "3", "--period", "0.1", "--run-id", "after", "--out", self.out)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertIn(f"{database} is damaged (", second.stderr)
        (aside,) = [name for name in os.listdir(self.out) if ".damaged-" in name]
        self.assertEqual(pathlib.Path(os.path.join(self.out, aside)).read_bytes(), damaged)
        counts = dict(query(self.out, "SELECT run_id, readings + missed FROM runs"))
        self.assertEqual(counts, {"before": 4, "after": 3})
        # A file that is no database at all: repair moves it aside too.
        with open(database, "wb") as file:
            file.write(os.urandom(3000))
        repaired = brenlow("repair", "--out", self.out)
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        self.assertIn("moved aside", repaired.stdout)
        self.assertEqual(dict(query(self.out, "SELECT run_id, readings + missed FROM runs")), counts)


class Scripted:
    """A run's store, written in memory: each write fails while `failing`."""
    failing = False

    def __init__(self, path):
        Store.__init__(self, path)

    def write(self, items, missed):
        if self.failing:
            return Outcome(0, database.Failure(database.OTHER, "Permission denied"))
        return Outcome(len(items))

    def state(self):
        return None


class ScriptedCsv(Scripted, CsvStore):
    pass


class ScriptedDuckdb(Scripted, DuckdbStore):
    pass


class FailureLines(unittest.TestCase):
    """What a failing store's line says of the readings it lacks: where they are meanwhile."""

    def test_lines_name_where_the_readings_are(self):
        # (each reading's (CSV fails, database fails, database written), a line that must be said)
        cases = [
            ([(True, False, False)], "cannot write day.csv: Permission denied; the readings it misses stay out of it, "
                                     "queued for the database"),
            ([(False, False, True)] * 2 + [(False, True, True)],
             "cannot write brenlow.duckdb: Permission denied; 1 reading queued in memory (already in the CSV file)"),
            ([(False, True, True), (True, True, False)],
             "the readings it misses stay out of it, queued for the database, which cannot be written either"),
            ([(True, True, True)], "1 reading queued in memory (not in the CSV file either)"),
            # the CSV file failed for reading 1 only: of the 3 readings the database lacks, 2 are in it
            ([(True, False, False), (False, False, False), (False, True, True)],
             "3 readings queued in memory (2 of them already in the CSV file, 1 of them not in the CSV file "
             "either), retrying"),
        ]
        for script, expected in cases:
            with self.subTest(script=script):
                self.assertIn(expected, "\n".join(self.lines(script)))

    def test_a_write_of_nothing_is_no_sign_of_a_store_written_again(self):
        # The run's last write of a CSV file that failed for every reading writes nothing.
        lines = self.lines([(True, False, False)] * 3, last_write=True)
        self.assertEqual([line for line in lines if "written again" in line], [])
        lines = self.lines([(True, False, False), (False, False, False)])
        self.assertIn("day.csv is written again", lines)

    @staticmethod
    def lines(script, last_write=False):
        lines = []
        csv, duckdb = outboxes([ScriptedCsv("day.csv"), ScriptedDuckdb("brenlow.duckdb")],
                               flush_rule.FlushRule(count=10), lines.append)
        for number, (csv_fails, duckdb_fails, duckdb_written) in enumerate(script, 1):
            reading = Reading(number, 1.8e9 + number, 7.0, 25.0, 7.0, 0.0, number, "ok")
            csv.store.failing, duckdb.store.failing = csv_fails, duckdb_fails
            for outbox in (csv, duckdb):
                outbox.add(("meter-1", reading))
            csv.flush({})
            if duckdb_written:
                duckdb.flush({})
        if last_write:
            csv.store.failing = False
            csv.flush({})
        return lines


class OlderFiles(TempFolder):
    def test_a_file_of_other_columns_is_never_appended(self):
        # (the file that holds a reading of the columns before the meter's, the file the runs write)
        today = csv_files.day_name(time.time())
        cases = [("readings.csv", re.escape(today)),  # the one file of releases before the day files
                 (today, re.escape(today[:-len(".csv")]) + r"T\d{6}Z\.csv")]
        for older, written in cases:
            with self.subTest(older=older):
                out = os.path.join(self.out, older)
                os.makedirs(out)
                old = os.path.join(out, older)
                old_header = ",".join(column for column in CSV_COLUMNS if column != "meter")
                old_text = f"{old_header}\n2026-01-01T00:00:00.000Z,before,1,7.1,21.5,7.1,0,1,ok\n"
                with open(old, "w") as file:
                    file.write(old_text)
                for run_id in ("first", "second"):
                    result = brenlow("log", "--simulate", "--readings", "2", "--period", "0.1", "--run-id", run_id,
                                     "--meter", "tank-1", "--out", out)
                    self.assertEqual(result.returncode, 0, result.stderr)
                (new,) = [name for name in os.listdir(out) if re.fullmatch(written, name)]
                with open(old) as file:
                    self.assertEqual(file.read(), old_text)
                rows = csv_rows(out, new)  # the second run appends to the first's file
                self.assertEqual(list(rows[0]), CSV_COLUMNS)
                self.assertEqual({(row["run_id"], row["meter"]) for row in rows}, {("first", "tank-1"), ("second", "tank-1")})
                # repair reads both headers: the older line goes in without a meter
                repaired = brenlow("repair", "--out", out)
                self.assertEqual(repaired.returncode, 0, repaired.stderr)
                self.assertIn("run before: added readings 1 (1 reading)", repaired.stdout)
                self.assertEqual(query(out, "SELECT run_id, meter, readings + missed FROM runs ORDER BY run_id"),
                                 [("before", None, 1), ("first", "tank-1", 2), ("second", "tank-1", 2)])
                self.assertEqual(query(out, "SELECT run_id, meter, endpoint LIKE 'opc.tcp://127.0.0.1:%' FROM meters "
                                            "ORDER BY run_id"), [("first", "tank-1", True), ("second", "tank-1", True)])


TANKS = {"tank-1", "tank-2", "tank-3"}


class Lab(TempFolder):
    """The run engine with several meters (the virtual meter serving three, and one that refuses), and
    with one where a case is the same for both."""

    @classmethod
    def setUpClass(cls):
        cls.lab = VirtualLab(3)

    @classmethod
    def tearDownClass(cls):
        cls.lab.stop()

    def config(self, *options, refused=False, wrong_node=False):
        text = f'endpoint = "{self.lab.endpoint}"\nperiod = {PERIOD}\nflush-every = 3\n' + "".join(
            f'{option}\n' for option in options)
        for number, period in ((1, PERIOD), (2, 0.3), (3, PERIOD)):
            text += (f'[[meter]]\nname = "tank-{number}"\nph-node = "ns=2;s=VirtualPhMeter0{number}.pH"\n'
                     f'temperature-node = "ns=2;s=VirtualPhMeter0{number}.temperature"\nperiod = {period}\n')
        if refused:
            text += (f'[[meter]]\nname = "refused"\nendpoint = "opc.tcp://127.0.0.1:{free_port()}/x"\n'
                     f'ph-node = "ns=2;s=VirtualPhMeter01.pH"\ntemperature-node = "ns=2;s=x"\n')
        if wrong_node:
            text += ('[[meter]]\nname = "wrong-node"\nph-node = "ns=2;s=NoSuchMeter.pH"\n'
                     'temperature-node = "ns=2;s=VirtualPhMeter01.temperature"\n')
        path = os.path.join(self.out, "lab.toml")
        with open(path, "w") as file:
            file.write(text)
        return path

    def workers(self, logger):
        """The meters' workers among the logger's children (its DuckDB writer is one too)."""
        return children_named(logger.pid, WORKER_NAME.format(""))

    @staticmethod
    def meters_read(folder):
        return {row["meter"] for row in csv_rows(folder)}

    def test_every_meter_recorded(self):
        result = brenlow("log", "--config", self.config("readings = 5", refused=True), "--run-id", "lab-1",
                         "--out", self.out)
        # One meter took no reading: status 1, naming it; the others' readings are all kept.
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("took no reading of 1 of 4 meters: refused", result.stderr.strip().splitlines()[-1])
        self.assertEqual(result.stderr.count("cannot read meter refused: connection refused"), 1, result.stderr)
        rows = csv_rows(self.out)
        # Every slot of every meter is accounted for (a slow build may overrun one: missed, not lost).
        counts = query(self.out, "SELECT meter, readings + missed, readings > 0 FROM runs ORDER BY meter")
        self.assertEqual(counts, [("refused", 5, False), ("tank-1", 5, True), ("tank-2", 5, True),
                                  ("tank-3", 5, True)])
        self.assertEqual(sorted(query(self.out, "SELECT meter, reading FROM readings WHERE ph IS NOT NULL")),
                         sorted((row["meter"], int(row["reading"])) for row in rows if row["status"] == "ok"))
        self.assertEqual(query(self.out, "SELECT meter, period FROM meters ORDER BY meter"),
                         [("refused", PERIOD), ("tank-1", PERIOD), ("tank-2", 0.3), ("tank-3", PERIOD)])
        # Each meter's own values: the virtual meters centre apart.
        means = dict(query(self.out, "SELECT meter, mean_ph FROM runs WHERE readings > 0"))
        self.assertEqual(len(set(means.values())), 3, means)  # their own nodes: never the same values
        for name in ("tank-1", "tank-2", "tank-3"):
            self.assertTrue(os.path.exists(os.path.join(self.out, f"lab-1-{name}.svg")))

    def test_a_wrong_ph_node_stops_only_its_meter(self):
        result = brenlow("log", "--config", self.config("readings = 8", wrong_node=True), "--out", self.out)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("error: meter wrong-node is read no further: the first 3 readings from "
                      f"{self.lab.endpoint} gave no pH value from node ns=2;s=NoSuchMeter.pH (ph-node of meter "
                      "wrong-node)", result.stderr)
        # The other meters read on to the end (a slot overrun on a busy machine is only skipped).
        rows = csv_rows(self.out)
        self.assertEqual(sum(row["meter"] == "wrong-node" for row in rows), 3)
        last = {name: max(int(row["reading"]) for row in rows if row["meter"] == name) for name in TANKS}
        self.assertTrue(all(number > 5 for number in last.values()), last)

    def test_readings_no_file_took_are_printed(self):
        # (case, options, its meters, how a meter's line names its readings): one meter and a lab
        cases = [("one meter", ["--simulate", "--readings", "4", "--period", "0.1"], ["meter-1"], "of run "),
                 ("lab", ["--config", self.config("readings = 3")], sorted(TANKS), "of meter {name} in run ")]
        for case, options, names, of in cases:
            with self.subTest(case=case):
                out = os.path.join(self.out, case)
                day_file = os.path.basename(today_csv(out))
                for name in (day_file, "brenlow.duckdb"):
                    os.makedirs(os.path.join(out, name, name))
                result = brenlow("log", *options, "--out", out)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotIn("only in", result.stderr)  # each reading is named once
                # The failure lines never claim that the other file holds the readings, or takes them again.
                self.assertIn(f"{day_file}: Is a directory; the readings it misses stay out of it, queued for the "
                              f"database", result.stderr)
                self.assertIn("queued in memory (not in the CSV file either)", result.stderr)
                self.assertNotIn("already in the CSV file", result.stderr)
                self.assertNotIn("written again", result.stderr)
                self.assertNotIn(f"{day_file} (one line", result.stdout)
                self.assertNotIn("brenlow.duckdb (views", result.stdout)
                printed = 0
                for name in names:
                    start = result.stderr.index(of.format(name=name))
                    first = result.stderr[start:].splitlines()[0]
                    self.assertIn("are in neither file", first)
                    count = int(re.search(r"\((\d+) readings?\)", first).group(1))
                    header, *lines = result.stderr[start:].splitlines()[1:count + 2]
                    self.assertEqual(header, ",".join(CSV_COLUMNS))
                    # Every reading taken (a slot overrun on a slow build is only skipped) is printed.
                    self.assertGreaterEqual(count, 1)
                    self.assertEqual([line.split(",")[2] for line in lines], [name] * count, result.stderr)
                    printed += count
                taken = sum(int(n) for n in re.findall(r"(\d+) readings? taken", result.stdout))
                self.assertEqual(printed, taken)

    def test_database_damaged_mid_run_is_made_anew(self):
        logger = Running("log", "--config", self.config(), "--out", self.out)
        self.addCleanup(logger.finish, 0)
        database = os.path.join(self.out, "brenlow.duckdb")
        wait_for(lambda: os.path.exists(database) and self.meters_read(self.out) == TANKS, "the first write")
        garbage = os.urandom(8192)
        with open(database + ".new", "wb") as file:
            file.write(garbage)
        os.replace(database + ".new", database)  # a write under way finishes in the file it opened
        wait_for(lambda: f"{database} is damaged (" in logger.stderr(), "the rebuild")
        logger.process.send_signal(signal.SIGINT)
        status, _, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        (aside,) = [name for name in os.listdir(self.out) if ".damaged-" in name]
        with open(os.path.join(self.out, aside), "rb") as file:
            self.assertEqual(file.read(), garbage)
        rows = csv_rows(self.out)
        self.assertEqual(query(self.out, "SELECT count(*) FROM readings"), [(len(rows),)])
        self.assertEqual(query(self.out, "SELECT count(DISTINCT meter) FROM readings"), [(3,)])

    def test_a_dead_worker_is_started_again(self):
        # (case, options, its meters): one meter is read by a worker as a lab's meters are
        cases = [("one meter", ["--simulate", "--period", str(PERIOD)], {"meter-1"}),
                 ("lab", ["--config", self.config()], TANKS)]
        for case, options, names in cases:
            with self.subTest(case=case):
                self.dead_worker_is_started_again(os.path.join(self.out, case), options, names)

    def dead_worker_is_started_again(self, out, options, names):
        logger = Running("log", *options, "--out", out)
        self.addCleanup(logger.finish, 0)
        wait_for(lambda: all(sum(row["meter"] == name for row in csv_rows(out)) >= 3 for name in names),
                 "readings of every meter")
        before = set(self.workers(logger))
        self.assertEqual(len(before), len(names))
        victim = sorted(before)[0]
        os.kill(victim, signal.SIGKILL)
        wait_for(lambda: "started again" in logger.stderr(), "the restart")
        counts = dict.fromkeys(names, 0)
        for row in csv_rows(out):
            counts[row["meter"]] = counts.get(row["meter"], 0) + 1
        wait_for(lambda: all(sum(row["meter"] == name for row in csv_rows(out)) > count + 2
                             for name, count in counts.items()), "readings of every meter after the restart")
        after = set(self.workers(logger))
        self.assertEqual(len(after), len(names))
        self.assertNotIn(victim, after)
        logger.process.send_signal(signal.SIGTERM)
        status, stdout, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        self.assertRegex(stderr, rf"the worker of meter ({'|'.join(map(re.escape, names))}) ended \(killed by SIGKILL\) "
                                 rf"after reading \d+: started again")
        for pid in after:
            self.assertFalse(is_alive(pid))
        # Numbers go on after the restart, none twice, and the window keeps its readings.
        for name in names:
            rows = [row for row in csv_rows(out) if row["meter"] == name]
            numbers = [int(row["reading"]) for row in rows]
            self.assertEqual(numbers, sorted(set(numbers)))
            window = [int(row["window_samples"]) for row in rows]
            self.assertTrue(all(later > earlier for earlier, later in zip(window, window[1:])), (name, window))

    def test_no_worker_outlives_the_logger(self):
        # (how the logger is ended, its exit status, or None when killed)
        cases = [(signal.SIGINT, 0), (signal.SIGTERM, 0), (signal.SIGHUP, 0), (signal.SIGKILL, None)]
        for number, status in cases:
            with self.subTest(signal=number.name):
                out = os.path.join(self.out, number.name)
                logger = Running("log", "--config", self.config(), "--out", out, own_group=True)
                self.addCleanup(logger.process.kill)  # a failed case leaves no logger running
                # A meter stopped before its first reading would end the run with status 1.
                wait_for(lambda: self.meters_read(out) == TANKS, "a reading of every meter")
                workers = self.workers(logger)
                self.assertEqual(len(workers), 3)
                wait_for(lambda: children_named(logger.pid, WRITER_NAME), "the writer process")
                logger.process.send_signal(number)
                ended, stdout, stderr = logger.finish()
                if status is not None:
                    self.assertEqual(ended, status, stderr)
                    self.assertIn(f"stopping on {number.name}", stdout)
                    self.assertEqual(query(out, "SELECT count(*) FROM readings"), [(len(csv_rows(out)),)])
                    # The run's end waited for every process it started, its writer among them.
                    self.assertEqual(group_members(logger.pid), [])
                for pid in workers:
                    wait_for(lambda: not is_alive(pid), "the worker to end", timeout=10)
                # The writer of a killed logger ends by itself, after a write under way, in the
                # folder the test removes.
                wait_for(lambda: not group_members(logger.pid), "the logger's writer to end")


class Signals(TempFolder):
    def test_sigterm_and_sigint_end_the_run_cleanly(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number.name):
                out = os.path.join(self.out, number.name)
                logger = Running("log", "--simulate", "--period", str(PERIOD), "--out", out)
                wait_for(lambda: len(csv_rows(out)) >= 2, "readings")
                meter_pids = virtual_meters(logger.pid)
                self.assertEqual(len(meter_pids), 1)
                logger.process.send_signal(number)
                status, stdout, stderr = logger.finish()
                self.assertEqual(status, 0, stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertIn(f"stopping on {number.name}", stdout)
                self.assertRegex(stdout, r"readings? taken, \d+ missed")
                self.assertFalse(is_alive(meter_pids[0]))
                rows = csv_rows(out)
                self.assertEqual(query(out, "SELECT count(*) FROM readings"), [(len(rows),)])

    def test_closed_stdout_still_writes_out_the_run(self):
        # brenlow log ... | head -2: the console goes away, the run does not.
        logger = subprocess.Popen([COMMAND, "log", "--simulate", "--readings", "10", "--period", "0.1",
                                   "--out", self.out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for _ in range(2):
                logger.stdout.readline()
            logger.stdout.close()
            stderr = logger.stderr.read()
            status = logger.wait(timeout=120)
        finally:
            if logger.poll() is None:
                logger.kill()
                logger.wait()
            logger.stderr.close()
        self.assertEqual(status, 0, stderr)
        self.assertNotIn("BrokenPipe", stderr)
        rows = csv_rows(self.out)
        self.assertEqual(query(self.out, "SELECT count(*) FROM readings"), [(len(rows),)])
        self.assertEqual(query(self.out, "SELECT readings + missed FROM runs"), [(10,)])
        self.assertTrue(any(name.endswith(".svg") for name in os.listdir(self.out)))

    def test_killed_logger_takes_the_meter_along(self):
        logger = Running("log", "--simulate", "--period", str(PERIOD), "--out", self.out)
        wait_for(lambda: len(csv_rows(self.out)) >= 1, "a reading")
        (meter_pid,) = virtual_meters(logger.pid)
        logger.process.kill()
        logger.finish()
        wait_for(lambda: not is_alive(meter_pid), "the meter to stop after its parent was killed", timeout=10)


if __name__ == "__main__":
    unittest.main()
