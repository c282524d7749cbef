"""`brenlow verify` as an inspector runs it, on copies of one small folder logged by the real
logger (two runs of two simulated meters, an older day file from before the checkpoints, an
audit record a command appended): untouched it verifies, also after a kill -9 of the logger and
after its restart and after retention; each way of tampering is caught, naming the record; and
the shell blocks of docs/VERIFYING.md, run with openssl, hold on the folder and fail on a
tampered one. The records key lies in the suite's BRENLOW_PKI."""
import calendar
import csv
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from brenlow_run import Running, brenlow, csv_rows, group_members, wait_for
from brenlow.core.host import load_ops
from brenlow.core.reading import Reading
from brenlow.storage import csv_files, database
from brenlow.trail import audit, checkpoints, seal

PKI = os.environ["BRENLOW_PKI"]
PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "VERIFYING.md")
DAY = 86_400


def lines(path):
    with open(path, "rb") as file:
        return file.read().splitlines(keepends=True)


def write_lines(path, found):
    with open(path, "wb") as file:
        file.write(b"".join(found))


def offset_of(found, index):
    return sum(len(line) for line in found[:index])


class Fixture:
    """The folder every case copies, made once: an older day file (repaired into the database),
    a run, an audit record appended by a command with its checkpoint, another run; the
    checkpoints.log of after the first run, and a witness (a copy of the whole log)."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="brenlow-verify-")
        self.data = os.path.join(self.base, "data")
        os.makedirs(self.data)
        host = load_ops(opcua=False)
        self.old_day = csv_files.day_name(time.time() - 10 * DAY)
        when = time.time() - 10 * DAY
        for number in range(1, 4):
            reading = Reading(number, when + number, 7.0, 25.0, 7.0, 0.001, number, "ok")
            host.run_op("csv_sink", {"csvPath": os.path.join(self.data, self.old_day),
                                     "data": reading.csv_row("before-checkpoints", "m")})
        self._brenlow("repair", "--out", self.data)
        self._log()
        self.older_log = os.path.join(self.base, "checkpoints-after-run-1.log")
        shutil.copy(self.log, self.older_log)
        audit.append(self.data, [audit.Record("note", "buffer bottle changed", who="os:inspector")])
        key = seal.records_key(PKI)
        checkpoints.checkpoint_once(self.data, key, [audit.AUDIT_CSV, self.old_day, self.day])
        self._log()
        self.witness = os.path.join(self.base, "witness.log")
        shutil.copy(self.log, self.witness)
        self.public_key = os.path.join(self.base, "records-public.pem")
        shutil.copy(os.path.join(self.data, seal.PUBLIC_NAME), self.public_key)

    @property
    def log(self):
        return os.path.join(self.data, checkpoints.LOG_NAME)

    @property
    def day(self):
        return csv_files.day_name(time.time())

    def _log(self):
        self._brenlow("log", "--simulate", "2", "--readings", "12", "--period", "0.05", "--quiet", "--out", self.data)

    @staticmethod
    def _brenlow(*args):
        result = brenlow(*args)
        if result.returncode != 0:
            raise AssertionError(f"brenlow {' '.join(args)}: {result.stderr}")

    def copy(self, test):
        folder = tempfile.mkdtemp(prefix="brenlow-verify-case-")
        test.addCleanup(shutil.rmtree, folder)
        target = os.path.join(folder, "data")
        shutil.copytree(self.data, target)
        return target


FIXTURE = None


def setUpModule():
    global FIXTURE
    FIXTURE = Fixture()


def tearDownModule():
    shutil.rmtree(FIXTURE.base)


def key_fingerprint():
    with open(FIXTURE.public_key, "rb") as file:
        return seal.fingerprint(file.read())


def verify(folder, *args):
    return brenlow("verify", "--out", folder, *args)


def failures(result):
    return [line[len("failed: "):] for line in result.stdout.splitlines() if line.startswith("failed: ")]


def day_file(folder):
    """The newest day file, the logged runs'."""
    return csv_files.all_files(folder)[-1]


def first_run(folder):
    return csv_rows(folder, os.path.basename(day_file(folder)))[0]["run_id"]


def sql(folder, statement):
    database.run_sql(load_ops(opcua=False), os.path.join(folder, "brenlow.duckdb"), statement)


def reading_line(found, index):
    """(time, run, meter, number) of the CSV line `index`."""
    cells = found[index].decode().split(",")
    return cells[0], cells[1], cells[2], int(cells[3])


def where(path, found, index, record):
    """The start of the failure line naming the line `index` of the file and its record."""
    return f"{os.path.basename(path)} byte {offset_of(found, index):,} (line {index + 1}; {record})"


def described(run_id, meter, number):
    return f"run {run_id}, meter {meter}, reading {number}"


class Untouched(unittest.TestCase):
    def test_the_folder_verifies_and_says_what_it_trusted(self):
        folder = FIXTURE.copy(self)
        for args in ((), ("--key", FIXTURE.public_key, "--witness", FIXTURE.witness)):
            with self.subTest(args=args):
                result = verify(folder, *args)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(failures(result), [])
                last = result.stdout.splitlines()[-1]
                self.assertTrue(last.startswith(f"verified {folder}: "), last)
                self.assertIn(f"the database's 51 readings those of the CSV files", last)
        fingerprint = key_fingerprint()
        self.assertIn(f"key: trusting {fingerprint}, the folder's own records-public.pem", verify(folder).stdout)
        self.assertIn(f"key: trusting {fingerprint}, the key of {FIXTURE.public_key} (--key)", result.stdout)
        # the older day file was there before a checkpoint named it: covered only as it was then
        self.assertRegex(result.stdout, rf"not covered: {FIXTURE.old_day} bytes 0 to \d+ \(records from .*\) were "
                                        rf"written before checkpoint \d+ \(.*\) first named the file")

    def test_while_a_logger_runs_after_its_kill_and_its_restart(self):
        folder = FIXTURE.copy(self)
        logger = Running("log", "--simulate", "--period", "0.05", "--out", folder, own_group=True)
        self.addCleanup(logger.finish)
        before = len(csv_rows(folder))
        wait_for(lambda: len(csv_rows(folder)) >= before + 30, "thirty readings")
        running = verify(folder)
        self.assertEqual(running.returncode, 0, running.stdout + running.stderr)
        self.assertRegex(running.stdout, r"not yet covered: .*: a logger is running \(run \w+\)")
        for pid in group_members(logger.pid):
            os.kill(pid, signal.SIGKILL)
        logger.finish()
        killed = verify(folder)
        self.assertEqual(killed.returncode, 0, killed.stdout + killed.stderr)
        self.assertRegex(killed.stdout, rf"not yet covered: {re.escape(os.path.basename(day_file(folder)))} bytes "
                                        rf"[\d,]+ to [\d,]+ \(\d+ records, .*\) were written after the last checkpoint")

        restarted = brenlow("log", "--simulate", "--readings", "3", "--period", "0.05", "--quiet", "--out", folder)
        self.assertEqual(restarted.returncode, 0, restarted.stderr)
        result = verify(folder)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("not yet covered", result.stdout)
        self.assertRegex(result.stdout, rf"{re.escape(os.path.basename(day_file(folder)))}: bytes \d+ to \d+ lay past "
                                        rf"the last checkpoint when a logger started \(audit record \d+")

    def test_a_day_file_removed_by_retention(self):
        folder = FIXTURE.copy(self)
        result = brenlow("log", "--simulate", "--readings", "3", "--period", "0.05", "--keep-csv-days", "1",
                         "--out", folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(folder, FIXTURE.old_day)))
        result = verify(folder)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, rf"{FIXTURE.old_day}: removed by retention, audit record \d+ \(.*\): .*its 3 "
                                        rf"readings are all in brenlow.duckdb")


    def test_a_note_appended_while_no_logger_runs(self):
        folder = FIXTURE.copy(self)
        later = checkpoints.parse(lines(os.path.join(folder, checkpoints.LOG_NAME))[-1].decode()).time
        audit.append(folder, [audit.Record("note", "electrode cleaned", who="os:inspector", meter="sim-01",
                                           time=time.time() + 3600)])
        result = verify(folder)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, rf"not yet covered: audit.csv bytes [\d,]+ to [\d,]+ \(1 record, .*\) were "
                                        rf"written after the last checkpoint \(\d+, {later}\)")

    def test_a_folder_older_than_checkpoints(self):
        folder = FIXTURE.copy(self)
        for name in (checkpoints.LOG_NAME, seal.PUBLIC_NAME):
            os.remove(os.path.join(folder, name))
        result = verify(folder)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(f"not covered: {folder} has no checkpoint: none of its files is covered ({FIXTURE.old_day} (",
                      result.stdout)
        self.assertIn("the database's 51 readings those of the CSV files", result.stdout.splitlines()[-1])


class Tampered(unittest.TestCase):
    """Each way of changing the folder, and the failure verify names it by."""

    def check(self, tamper, *args):
        """Tampers with a copy of the fixture (tamper(folder) -> the failure expected, or the
        failures: each the start of a failure line, or a tuple of its start and parts) and
        verifies it; returns the failure lines."""
        folder = FIXTURE.copy(self)
        expected = tamper(folder)
        result = verify(folder, *args)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        found = failures(result)
        for wanted in expected if isinstance(expected, list) else [expected]:
            start, *parts = wanted if isinstance(wanted, tuple) else (wanted,)
            self.assertTrue(any(line.startswith(start) and all(part in line for part in parts) for line in found),
                            f"{wanted!r} not in\n" + "\n".join(found))
        last = result.stdout.splitlines()[-1]
        self.assertTrue(last.startswith(f"NOT VERIFIED {folder}: ") and last.endswith(f"; the first: {found[0]}"), last)
        return found

    def test_each_change_is_named(self):
        for case, tamper in (("a digit of a pH changed", self.ph_changed), ("a line deleted", self.line_deleted),
                             ("a line inserted", self.line_inserted), ("two lines swapped", self.lines_swapped),
                             ("a file truncated", self.truncated), ("an audit record edited", self.audit_edited),
                             ("a checkpoint forged", self.checkpoint_forged),
                             ("an older checkpoints.log put back", self.older_log_put_back),
                             ("the public key replaced", self.key_replaced),
                             ("a reading added to the database only", self.added_to_database),
                             ("a reading removed from the database only", self.removed_from_database),
                             ("a day file removed without a retention record", self.day_file_removed),
                             ("checkpoints.log removed", self.log_removed)):
            with self.subTest(case):
                self.check(tamper)

    @staticmethod
    def ph_changed(folder):
        path = day_file(folder)
        found = lines(path)
        cells = found[5].split(b",")
        old = cells[4]
        cells[4] = old[:-1] + (b"1" if old[-1:] != b"1" else b"2")
        found[5] = b",".join(cells)
        write_lines(path, found)
        _, run_id, meter, number = reading_line(found, 5)
        at = offset_of(found, 5) + len(b",".join(cells[:4])) + 1 + len(old) - 1
        return (f"{os.path.basename(path)} byte {at:,} (line 6; {described(run_id, meter, number)}): "
                f"ph {cells[4].decode()} in the file, {old.decode()} in the database")

    @staticmethod
    def line_deleted(folder):
        path = day_file(folder)
        found = lines(path)
        _, run_id, meter, number = reading_line(found, 6)
        del found[6]
        write_lines(path, found)
        return [where(path, found, 6, described(run_id, meter, number)) + ": its line is missing here; the database "
                                                                          "holds it",
                f"brenlow.duckdb holds 1 reading of run {run_id} that no CSV file holds: the first "
                f"{described(run_id, meter, number)}, taken "]

    @staticmethod
    def line_inserted(folder):
        path = day_file(folder)
        found = lines(path)
        cells = found[4].split(b",")
        cells[3] = b"999"
        found.insert(7, b",".join(cells))
        write_lines(path, found)
        return where(path, found, 7, described(cells[1].decode(), cells[2].decode(), 999)) + \
            ": a reading the database does not hold"

    @staticmethod
    def lines_swapped(folder):
        path = day_file(folder)
        found = lines(path)
        meter = reading_line(found, 3)[2]
        later = next(index for index in range(4, len(found)) if reading_line(found, index)[2] == meter)
        found[3], found[later] = found[later], found[3]
        write_lines(path, found)
        _, run_id, _, number = reading_line(found, 3)
        return where(path, found, 3, described(run_id, meter, number)) + f": comes before reading {number - 1}"

    @staticmethod
    def truncated(folder):
        path = day_file(folder)
        found = lines(path)
        write_lines(path, found[:-3])
        _, run_id, meter, number = reading_line(found, len(found) - 4)
        return f"{os.path.basename(path)} is {offset_of(found, len(found) - 3):,} bytes long, but checkpoint ", \
            f"cut at byte {offset_of(found, len(found) - 3):,} (line {len(found) - 2}, after " \
            f"{described(run_id, meter, number)})"

    @staticmethod
    def audit_edited(folder):
        path = audit.path_in(folder)
        found = lines(path)
        (index,) = [number for number, line in enumerate(found) if b"buffer bottle changed" in line]
        seq = found[index].split(b",")[0].decode()
        at = offset_of(found, index) + found[index].index(b"buffer bottle changed") + len("buffer bottle ch")
        found[index] = found[index].replace(b"buffer bottle changed", b"buffer bottle checked")
        write_lines(path, found)
        return f"audit.csv byte {at:,} (line {index + 1}; audit record {seq} (note)): what buffer bottle checked in " \
               f"the file, buffer bottle changed in the database's copy"

    @staticmethod
    def checkpoint_forged(folder):
        log = os.path.join(folder, checkpoints.LOG_NAME)
        found = lines(log)
        found[1] = re.sub(rb"files=(\S*?):(\d+):", lambda match: match.group(0).replace(
            match.group(2), str(int(match.group(2)) - 1).encode()), found[1], count=1)
        write_lines(log, found)
        return f"checkpoint 2 ({checkpoints.LOG_NAME} line 2 (byte {len(found[0]):,}), "

    @staticmethod
    def older_log_put_back(folder):
        shutil.copy(FIXTURE.older_log, os.path.join(folder, checkpoints.LOG_NAME))
        path = day_file(folder)
        found = lines(path)
        first = first_run(folder)
        second = next(index for index in range(1, len(found)) if reading_line(found, index)[1] != first)
        _, run_id, meter, number = reading_line(found, second)
        return where(path, found, second, described(run_id, meter, number)) + \
            f": of run {run_id}, which ended with a checkpoint after its last writes"

    @staticmethod
    def key_replaced(folder):
        other = seal.records_key(os.path.join(folder, "..", "other-pki"))
        with open(os.path.join(folder, seal.PUBLIC_NAME), "wb") as file:
            file.write(other.public_pem)
        count = len(lines(os.path.join(folder, checkpoints.LOG_NAME)))
        return f"none of the {count} checkpoints of {checkpoints.LOG_NAME} is signed by the key {other.fingerprint}; " \
               f"they name the key {key_fingerprint()}"

    @staticmethod
    def added_to_database(folder):
        run_id = first_run(folder)
        sql(folder, f"INSERT INTO readings SELECT * REPLACE (reading + 1000 AS reading) FROM readings "
                    f"WHERE run_id = '{run_id}' AND reading = 1 AND meter = 'sim-01'")
        return f"brenlow.duckdb holds 1 reading of run {run_id} that no CSV file holds: the first " \
               f"{described(run_id, 'sim-01', 1001)}, taken "

    @staticmethod
    def removed_from_database(folder):
        path = day_file(folder)
        found = lines(path)
        _, run_id, meter, number = reading_line(found, 8)
        sql(folder, f"DELETE FROM readings WHERE run_id = '{run_id}' AND meter = '{meter}' AND reading = {number}")
        return where(path, found, 8, described(run_id, meter, number)) + ": a reading brenlow.duckdb does not hold"

    @staticmethod
    def day_file_removed(folder):
        os.remove(os.path.join(folder, FIXTURE.old_day))
        return f"{FIXTURE.old_day} is gone: checkpoint "

    @staticmethod
    def log_removed(folder):
        os.remove(os.path.join(folder, checkpoints.LOG_NAME))
        return f"there is no {checkpoints.LOG_NAME} though {seal.PUBLIC_NAME} says checkpoints were signed"

    def test_the_key_given_from_outside(self):
        def replaced(folder):
            self.key_replaced(folder)
            return f"{os.path.join(folder, seal.PUBLIC_NAME)} is the key "
        found = self.check(replaced, "--key", FIXTURE.public_key)
        self.assertRegex(found[0], rf" is the key [0-9a-f]{{64}}, not the key of --key {re.escape(FIXTURE.public_key)} "
                                   rf"\({key_fingerprint()}\): the folder's public key was replaced$")

    def test_a_witness_catches_a_chain_written_anew_with_the_private_key(self):
        def rewritten(folder):
            self.ph_changed(folder)
            os.remove(os.path.join(folder, checkpoints.LOG_NAME))
            names = [os.path.basename(path) for path in csv_files.all_files(folder)] + [audit.AUDIT_CSV]
            checkpoints.checkpoint_once(folder, seal.records_key(PKI), names)
            return f"checkpoint 1 of {checkpoints.LOG_NAME} is not the witness's ("
        self.check(rewritten, "--witness", FIXTURE.witness)

        def put_back(folder):
            shutil.copy(FIXTURE.older_log, os.path.join(folder, checkpoints.LOG_NAME))
            return f"checkpoint {len(lines(FIXTURE.older_log)) + 1} of the witness ("
        self.check(put_back, "--witness", FIXTURE.witness)


class Page(unittest.TestCase):
    """docs/VERIFYING.md: its shell blocks, run in order in the data folder, hold on the folder
    and fail on a tampered one."""

    @staticmethod
    def blocks():
        with open(PAGE) as file:
            return re.findall(r"^```sh\n(.*?)^```", file.read(), re.S | re.M)

    def run_page(self, folder):
        script = "set -e\n" + "\n".join(self.blocks())
        return subprocess.run(["bash", "-c", script], cwd=folder, capture_output=True, text=True, timeout=300,
                              env=dict(os.environ, WITNESS=FIXTURE.witness))

    def test_the_pages_commands(self):
        self.assertGreaterEqual(len(self.blocks()), 3)
        folder = FIXTURE.copy(self)
        done = self.run_page(folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        fingerprint = key_fingerprint()
        self.assertIn(fingerprint, done.stdout)
        for case, tamper in (("a digit of a pH changed", Tampered.ph_changed),
                             ("a checkpoint forged", Tampered.checkpoint_forged)):
            with self.subTest(case):
                folder = FIXTURE.copy(self)
                tamper(folder)
                self.assertNotEqual(self.run_page(folder).returncode, 0)


if __name__ == "__main__":
    unittest.main()
