"""What the logger, repair and retention record in the audit trail besides readings: a run's
start with every setting and the settings changed since a meter's previous run, its stop, alarm
transitions as events.csv has them, gaps (a meter away, a logger killed or paused, a store that
cannot be written), a step of the wall clock, a repair's additions, a day file removed; and a
trail that cannot be written holding up no reading."""
import getpass
import hashlib
import json
import os
import shutil
import signal
import tempfile
import time
import unittest
import unittest.mock

from brenlow_run import NodeOpcuaPeer, Running, brenlow, csv_rows, today_csv, wait_for
from brenlow.core.host import load_ops
from brenlow.core.reading import Reading
from brenlow.core.records import epoch_of, iso_utc
from brenlow.storage import csv_files
from brenlow.trail import audit

PERIOD = 0.1
OS_USER = "os:" + getpass.getuser()


def records(folder, **only):
    return list(audit.read(folder, **only))


def run_id_of(folder):
    """The run id of the folder's latest start."""
    return records(folder, kind="start")[-1].run_id


class TempFolder(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.out = os.path.join(self.root, "data")

    def config(self, text, name="lab.toml"):
        path = os.path.join(self.root, name)
        with open(path, "w") as file:
            file.write(text)
        return path

    def log(self, *args, status=0):
        result = brenlow("log", "--period", str(PERIOD), "--out", self.out, *args)
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        return result


class Backwards(unittest.TestCase):
    def test_latest_first_of_the_kinds_asked_a_torn_line_none(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        audit.append(folder, [audit.Record("start", "logger started", run_id="a"),
                              audit.Record("note", "a note with ,start, in it"),
                              audit.Record("stop", "logger stopped", run_id="a"),
                              audit.Record("start", "logger started", run_id="b")])
        with open(audit.path_in(folder), "a") as file:
            file.write("5,2026-12-14T08:00:00.000Z,os:x,start,,torn,logger started,,,")  # no newline: torn
        cases = [(("start",), [(4, "b"), (1, "a")]), (("start", "stop"), [(4, "b"), (3, "a"), (1, "a")]),
                 (None, [(4, "b"), (3, "a"), (2, ""), (1, "a")])]
        for kinds, expected in cases:
            with self.subTest(kinds=kinds):
                self.assertEqual([(record.seq, record.run_id) for record in audit.backwards(folder, kinds)],
                                 expected)
        self.assertEqual(list(audit.backwards(os.path.join(folder, "none"))), [])


class SettingsBetweenRuns(TempFolder):
    LAB = "ph-limits = [6.0, {high}]\nwindow = 5\n"

    def test_a_changed_limit_is_one_setting_record(self):
        # (how the second run finds the first's settings: the trail's start records, or the
        # database's meters view for a folder whose trail is new)
        for source in ("trail", "database"):
            with self.subTest(source=source):
                shutil.rmtree(self.out, ignore_errors=True)
                config = self.config(self.LAB.format(high=8.0))
                self.log("--simulate", "--config", config, "--readings", "3")
                first = run_id_of(self.out)
                lab, meter = records(self.out, kind="start")
                with open(config, "rb") as file:
                    self.assertEqual(lab.reason, f"config {config} sha256 {hashlib.sha256(file.read()).hexdigest()}")
                self.assertEqual((lab.who, lab.what, lab.meter), (OS_USER, "logger started", ""))
                self.assertEqual(json.loads(lab.new)["readings"], 3)
                settings = json.loads(meter.new)
                self.assertEqual((meter.meter, settings["ph-limits"], settings["window"]), ("meter-1", [6.0, 8.0], 5))
                self.assertEqual(records(self.out, kind="setting"), [])
                stop, meter_stop = records(self.out, kind="stop")
                self.assertRegex(stop.new, r"^exit status 0; \d readings? taken, \d missed$")
                self.assertEqual(stop.reason, "ended: its planned readings taken or missed")
                self.assertEqual(meter_stop.meter, "meter-1")
                if source == "database":
                    os.remove(audit.path_in(self.out))
                    ended = os.stat(os.path.join(self.out, ".run-ids", first.lower())).st_mtime  # its heartbeat
                else:
                    ended = stop.time
                self.config(self.LAB.format(high=9.0))
                self.log("--simulate", "--config", config, "--readings", "3")
                second = run_id_of(self.out)
                (changed,) = records(self.out, kind="setting")
                self.assertEqual((changed.meter, changed.run_id, changed.what, changed.old, changed.new, changed.reason),
                                 ("meter-1", second, "ph-limits", "[6.0, 8.0]", "[6.0, 9.0]",
                                  f"changed since run {first}"))
                with open(config, "rb") as file:
                    self.assertIn(hashlib.sha256(file.read()).hexdigest(), records(self.out, kind="start")[-2].reason)
                (gap,) = records(self.out, kind="gap")
                self.assertEqual((gap.what, gap.meter, gap.old), ("logger stopped", "meter-1", iso_utc(ended)))
                self.assertIn(f"from the end of run {first} to this start", gap.reason)

    def test_options_only_and_a_meter_never_seen(self):
        self.log("--simulate", "--readings", "2", "--meter", "tank-1")
        self.log("--simulate", "--readings", "2", "--meter", "tank-2", "--window", "9")
        lab = records(self.out, kind="start")[-2]
        self.assertEqual(lab.reason, "options only")
        self.assertEqual([record.kind for record in records(self.out, run_id=run_id_of(self.out))],
                         ["start", "start", "stop", "stop"])


class KilledLogger(TempFolder):
    def test_its_silence_until_the_next_start_is_a_gap_and_its_readings_a_repair(self):
        logger = Running("log", "--simulate", "--period", str(PERIOD), "--flush-every", "1000", "--out", self.out)
        wait_for(lambda: len(csv_rows(self.out)) >= 3, "readings")
        logger.process.kill()
        logger.finish()
        killed = run_id_of(self.out)
        beat = os.stat(os.path.join(self.out, ".run-ids", killed.lower())).st_mtime
        taken = len(csv_rows(self.out))
        self.log("--simulate", "--readings", "2")
        self.assertEqual([record.run_id for record in records(self.out, kind="stop")], [run_id_of(self.out)] * 2)
        (gap,) = records(self.out, kind="gap")
        self.assertEqual((gap.what, gap.old, gap.run_id), ("logger stopped", iso_utc(beat), run_id_of(self.out)))
        self.assertEqual(epoch_of(gap.new), records(self.out, kind="start")[-1].time)
        (repaired,) = records(self.out, kind="repair")
        self.assertEqual((repaired.what, repaired.run_id, repaired.meter, repaired.new, repaired.who),
                         ("readings added", killed, "meter-1", f"readings 1-{taken} ({taken} readings)", OS_USER))
        self.assertIn("at a logger's start", repaired.reason)


class AlarmsAndAMeterAway(TempFolder):
    """The node-opcua meter (pH 6.86) below the low limit from the first reading, then stopped and
    started again on its port: a pH alarm open to the end, an offline alarm opened and closed,
    the stretch without readings one gap."""

    def test_transitions_as_events_csv_has_them_and_the_stretch_away(self):
        meter = NodeOpcuaPeer()
        config = self.config(f'endpoint = "{meter.endpoint}"\nph-limits = [7.0, 8.0]\nalarm-on = "reading"\n'
                             f'offline-after = 0.5\n')
        logger = Running("log", "--config", config, "--period", str(PERIOD), "--out", self.out)
        try:
            wait_for(lambda: len(csv_rows(self.out)) >= 3, "readings before the meter stops")
            meter.stop()
            wait_for(lambda: sum(row["status"] != "ok" for row in csv_rows(self.out)) >= 8, "failed readings")
            meter = NodeOpcuaPeer(meter.port)
            wait_for(lambda: csv_rows(self.out)[-1]["status"] == "ok", "readings after the restart")
        finally:
            logger.process.send_signal(signal.SIGINT)
            status, _, stderr = logger.finish()
            meter.stop()
        self.assertEqual(status, 0, stderr)
        rows = [row for row in csv_rows(self.out, "events.csv") if row["state"] != "further"]
        self.assertEqual({(row["kind"], row["state"]) for row in rows},
                         {("ph", "opened"), ("offline", "opened"), ("offline", "closed"), ("ph", "open")})
        expected = [(row["meter"], row["kind"] + " alarm " + ("still open at the end of the run" if row["state"] == "open"
                                                                else row["state"]), epoch_of(row["at"])) for row in rows]
        alarms = records(self.out, kind="alarm")
        self.assertEqual([(record.meter, record.what, record.time) for record in alarms], expected)
        opened = alarms[[record.what for record in alarms].index("ph alarm opened")]
        self.assertEqual((opened.old, opened.new), ("", "low"))
        self.assertRegex(opened.reason, r"^value 6\.86, limit 7, extreme 6\.86; meter meter-1: pH 6\.86 below low")
        # The stretch without readings: from the first reading missed to the first taken again.
        readings = csv_rows(self.out)
        first_missed = next(index for index, row in enumerate(readings) if row["status"] != "ok")
        back = next(index for index, row in enumerate(readings) if index > first_missed and row["status"] == "ok")
        (gap,) = records(self.out, kind="gap")
        self.assertIn(gap.what, ("meter offline", "no pH value"))
        self.assertEqual((gap.meter, gap.old, gap.new), ("meter-1", readings[first_missed]["time"], readings[back]["time"]))
        missed = int(gap.reason.rsplit("; ", 1)[1].split()[0])
        self.assertGreaterEqual(missed, back - first_missed)
        self.assertEqual(records(self.out, kind="stop")[0].reason, "stopped by Ctrl-C (SIGINT)")


class RepairAndRetention(TempFolder):
    def write_day(self, when, run_id, count):
        """`count` readings of meter m of the run, a second apart from `when`, in its day's file."""
        host = load_ops(opcua=False)
        path = csv_files.for_reading(self.out, when)
        for number in range(1, count + 1):
            reading = Reading(number, when + number, 7.0, 25.0, 7.0, 0.001, 1, "ok")
            host.run_op("csv_sink", {"csvPath": path, "data": reading.csv_row(run_id, "m")})
        return os.path.basename(path)

    def test_what_repair_added_and_the_day_file_retention_removed(self):
        os.makedirs(self.out)
        old = self.write_day(time.time() - 10 * csv_files.DAY, "old", 2)
        password = os.path.join(self.root, "ann.pw")
        with open(os.open(password, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write("ann-secret-password\n")
        added = brenlow("user", "add", "ann", "--role", "admin", "--new-password-file", password, "--out", self.out)
        self.assertEqual(added.returncode, 0, added.stderr)
        # (the repair's arguments, who it is recorded as, its records' what and new)
        cases = [((), OS_USER, [("readings added", "readings 1-2 (2 readings)")]),
                 (("--user", "ann", "--password-file", password), "ann", [("nothing to add", "")])]
        for arguments, who, expected in cases:
            with self.subTest(who=who):
                before = len(records(self.out, kind="repair"))
                result = brenlow("repair", "--out", self.out, *arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                made = records(self.out, kind="repair")[before:]
                self.assertEqual([(record.what, record.new) for record in made], expected)
                self.assertEqual({record.who for record in made}, {who})
                self.assertTrue(made[0].reason.endswith("; brenlow repair"), made[0].reason)
        self.assertEqual((made[0].run_id, made[0].meter), ("", ""))
        self.assertEqual((records(self.out, kind="repair")[0].run_id, records(self.out, kind="repair")[0].meter),
                         ("old", "m"))
        self.log("--simulate", "--readings", "2", "--keep-csv-days", "1")
        self.assertFalse(os.path.exists(os.path.join(self.out, old)))
        (removed,) = records(self.out, kind="retention")
        self.assertEqual((removed.what, removed.old, removed.run_id), (f"removed {old}", old, run_id_of(self.out)))
        self.assertEqual(removed.reason, "keep-csv-days 1: older than 1 day, and its 2 readings are all in "
                                         "brenlow.duckdb (each reading's key found: run, meter, reading number)")


class Clock(TempFolder):
    def test_a_step_of_the_wall_clock(self):
        # The logger's Python finds this sitecustomize first: its wall clock (time.time) is set 30 s
        # ahead once the flag file exists, its monotonic clock left alone.
        flag = os.path.join(self.root, "step")
        site = os.path.join(self.root, "site")
        os.makedirs(site)
        with open(os.path.join(site, "sitecustomize.py"), "w") as file:
            file.write(f"import os, time\n_wall = time.time\n"
                       f"time.time = lambda: _wall() + (30.0 if os.path.exists({flag!r}) else 0.0)\n")
        with unittest.mock.patch.dict(os.environ, PYTHONPATH=site + os.pathsep + os.environ["PYTHONPATH"]):
            logger = Running("log", "--simulate", "--period", str(PERIOD), "--out", self.out)
        wait_for(lambda: len(csv_rows(self.out)) >= 3, "readings")
        stepped = time.time()
        open(flag, "w").close()
        wait_for(lambda: epoch_of(csv_rows(self.out)[-1]["time"]) > stepped + 29, "a reading after the step")
        logger.process.send_signal(signal.SIGINT)
        status, _, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        (step,) = records(self.out, kind="clock")
        self.assertAlmostEqual(epoch_of(step.new) - epoch_of(step.old), 30.0, delta=0.5)
        self.assertRegex(step.reason, r"^\+(29\.[5-9]|30\.[0-4])\d* s against the monotonic clock")
        self.assertEqual(records(self.out, kind="gap"), [])

    def test_a_paused_logger_is_a_gap(self):
        logger = Running("log", "--simulate", "--period", str(PERIOD), "--out", self.out)
        wait_for(lambda: len(csv_rows(self.out)) >= 3, "readings")
        os.kill(logger.pid, signal.SIGSTOP)
        time.sleep(3)
        os.kill(logger.pid, signal.SIGCONT)
        wait_for(lambda: "did not run for" in logger.stderr(), "the pause noticed")
        logger.process.send_signal(signal.SIGINT)
        status, _, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        (gap,) = records(self.out, kind="gap")
        self.assertEqual((gap.what, gap.meter), ("logger paused", ""))
        self.assertGreater(epoch_of(gap.new) - epoch_of(gap.old), 2.0)
        self.assertIn("the logger itself did not run for", gap.reason)


class TrailOrStoreThatCannotBeWritten(TempFolder):
    """audit.csv, or the day's CSV file, made unwritable by a folder in its place."""

    def block(self, name):
        os.makedirs(os.path.join(self.out, name))

    def test_records_wait_in_memory_until_the_trail_takes_them(self):
        self.block(audit.AUDIT_CSV)
        logger = Running("log", "--simulate", "--period", str(PERIOD), "--out", self.out)
        wait_for(lambda: "cannot append to the audit trail" in logger.stderr(), "the trail's failure said")
        counted = len(csv_rows(self.out))
        wait_for(lambda: len(csv_rows(self.out)) >= counted + 3, "readings going on")
        freed = time.time()
        os.rmdir(audit.path_in(self.out))
        wait_for(lambda: os.path.isfile(audit.path_in(self.out)), "the kept records appended")
        logger.process.send_signal(signal.SIGINT)
        status, _, stderr = logger.finish()
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stderr.count("cannot append to the audit trail"), 1, stderr)
        self.assertIn(f"{audit.path_in(self.out)} is written again", stderr)
        kept = records(self.out)
        self.assertEqual([(record.seq, record.kind) for record in kept], [(1, "start"), (2, "start"), (3, "stop"),
                                                                          (4, "stop")])
        self.assertLess(kept[0].time, freed)  # the time it happened, not the time it was appended

    def test_records_the_trail_never_took_are_printed_at_the_end(self):
        self.block(audit.AUDIT_CSV)
        result = self.log("--simulate", "--readings", "3", status=1)
        self.assertEqual(len(csv_rows(self.out)), 3)
        self.assertIn(f"4 records of the run could not be appended to {audit.path_in(self.out)}: they follow as its "
                      f"lines, keep them\n{','.join(audit.COLUMNS)}\n,", result.stderr)
        self.assertRegex(result.stderr, rf",{OS_USER},stop,meter-1,\S+,meter stopped,,\"3 readings taken, 0 missed\"")

    def test_a_store_that_cannot_be_written_is_a_gap(self):
        day_file = os.path.basename(today_csv(self.out))
        self.block(day_file)
        self.log("--simulate", "--readings", "4", status=1)
        (gap,) = records(self.out, kind="gap")
        self.assertEqual(gap.what, "store failing")
        self.assertEqual(gap.reason, f"cannot write {os.path.join(self.out, day_file)}: Is a directory; 4 readings not "
                                     f"in it, until the run's end")


if __name__ == "__main__":
    unittest.main()
