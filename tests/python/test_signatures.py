"""Electronic signatures of a run and its report: brenlow sign by a supervisor, the hash made again
the way docs/USAGE.md tells an inspector to (DuckDB and standard tools, no brenlow), who may not
sign, a signature's state as records are added to the run or changed, show's lines and column,
and brenlow report (its parts, no reference outside the file, a page per meter in print)."""
import csv
import glob
import html
import html.parser
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import _duckdb_probe
import chromium
from brenlow.core.records import epoch_of, iso_utc
from brenlow.trail import audit, users
from brenlow_run import Running, brenlow, query, wait_for

USAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "USAGE.md")
RUN = "signed-1"
PASSWORDS = {"ada": "ada-secret-one", "sue": "sue-secret-one", "olly": "olly-secret-one", "dan": "dan-secret-one",
             "wrong": "not-a-secret-of-anyone"}
NOTE = 'buffer "7.00" replaced, lot 12'  # a comma and quotes: a field the CSV writer quotes


def documented_check():
    """The query and the shell lines of docs/USAGE.md's "Checking a signature by hand"."""
    with open(USAGE, encoding="utf-8") as file:
        section = file.read().split("### Checking a signature by hand\n", 1)[1].split("\n### ", 1)[0]
    (sql,) = re.findall(r"```sql\n(.*?)```", section, re.S)
    (shell,) = re.findall(r"```sh\n(.*?)```", section, re.S)
    return sql, shell


def documented_hash(folder, run_id):
    """The SHA-256 of the run's signed text, made as the docs say, and the lines of its parts."""
    sql, shell = documented_check()
    target = os.path.join(folder, "signed.csv")
    _duckdb_probe.query(os.path.join(folder, "brenlow.duckdb"),
                        sql.replace("'RUN'", f"'{run_id}'").replace("'signed.csv'", f"'{target}'"))
    with open(target, "rb") as file:
        readings = file.read().count(b"\n") - 1  # its header
    done = subprocess.run(["sh", "-c", shell.replace("RUN", run_id)], cwd=folder, capture_output=True, text=True)
    digest, _ = done.stdout.split()
    with open(target, "rb") as file:
        lines = file.read().count(b"\n")
    os.remove(target)
    return digest, readings, lines - readings - 1


def added_by_repair(folder, changes):
    """Readings of the run after its last, that only the CSV file held (as a logger killed before
    its database write leaves them), added by brenlow repair: each the last one with the changes
    of an entry of `changes`, the next reading number and 0.1 s later."""
    (day_file,) = glob.glob(os.path.join(folder, "readings-*.csv"))
    with open(day_file, newline="") as file:
        last = list(csv.DictReader(file))[-1]
    with open(day_file, "a", newline="") as file:
        writer = csv.DictWriter(file, list(last), lineterminator="\n")
        for step, change in enumerate(changes, 1):
            writer.writerow(dict(last, reading=int(last["reading"]) + step,
                                 time=iso_utc(epoch_of(last["time"]) + 0.1 * step), **change))
    repaired = brenlow("repair", "--out", folder)
    assert repaired.returncode == 0 and f"({len(changes)} readings)" in repaired.stdout, repaired.stdout + repaired.stderr


class Signing(unittest.TestCase):
    """A run of the simulated meter logged once (its pH below the limits, so that it has alarm
    event rows) and two readings repair added to it, with an admin, a supervisor, an operator and
    a disabled supervisor, and a note of the run; each test works on a copy of the folder."""

    @classmethod
    def setUpClass(cls):
        cls.original = tempfile.mkdtemp()
        config = os.path.join(cls.original, "lab.toml")
        with open(config, "w") as file:
            file.write("ph-limits = [7.5, 8.0]\n")
        result = brenlow("log", "--simulate", "--config", config, "--readings", "6", "--period", "0.1", "--run-id",
                         RUN, "--quiet", "--out", cls.original)
        assert result.returncode == 0, result.stderr
        # Values whose shortest digits are not all of their bits, and a reading without a pH.
        added_by_repair(cls.original, [{"ph": "7.1", "temperature_c": "25.0", "window_se": "1e-05"},
                                       {"ph": "", "status": "ph-nan", "window_mean_ph": "7.05"}])
        users.add(cls.original, "ada", "admin", PASSWORDS["ada"], "Ada Admin")
        for name, role, full_name in (("sue", "supervisor", "Sue Q. Visor"), ("olly", "operator", "Olly Operator"),
                                      ("dan", "supervisor", "Dan Gone")):
            users.add(cls.original, name, role, PASSWORDS[name], full_name)
        users.disable(cls.original, "dan")
        audit.append(cls.original, [audit.Record(kind="note", what=NOTE, who="olly", meter="meter-1", run_id=RUN),
                                    audit.Record(kind="note", what="another run's", who="olly", run_id="other")])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.original)

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.out = os.path.join(self.root, "data")
        shutil.copytree(self.original, self.out)
        self.password_files = {}
        for name, password in PASSWORDS.items():
            path = os.path.join(self.root, name + ".pw")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
                file.write(password + "\n")
            self.password_files[name] = path

    def sign(self, meaning="approved", user="sue", password=None, run_id=RUN):
        return brenlow("sign", run_id, "--meaning", meaning, "--user", user, "--password-file",
                       self.password_files[password or user], "--out", self.out, stdin=subprocess.DEVNULL)

    def signed(self, **arguments):
        result = self.sign(**arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [record for record in audit.read(self.out, kind="signature")][-1]

    def show(self, *arguments):
        result = brenlow("show", *arguments, "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def signature_lines(self):
        shown = self.show(RUN)
        self.assertIn(f"\nsignatures of run {RUN}:\n", shown)
        return [line.strip() for line in shown.split(f"signatures of run {RUN}:\n")[1].splitlines()]

    def test_the_signature_and_its_hash_made_again_by_hand(self):
        record = self.signed()
        self.assertEqual((record.who, record.what, record.reason, record.run_id, record.meter),
                         ("sue", "signed by Sue Q. Visor", "approved", RUN, ""))
        digest, readings, others = documented_hash(self.out, RUN)
        with open(os.path.join(self.out, "events.csv")) as file:
            events = sum(1 for line in file if line.startswith(RUN + ","))
        self.assertGreater(events, 0)
        stored = query(self.out, f"SELECT count(*) FROM readings WHERE run_id = '{RUN}'")[0][0]
        of_run = [line for line in audit.read(self.out, run_id=RUN) if line.kind != "signature"]
        self.assertIn(NOTE, [line.what for line in of_run])
        self.assertEqual(record.new, f"sha256={digest} readings={stored} events={events} audit={len(of_run)}")
        self.assertEqual((readings, others), (stored, events + len(of_run)))
        # Time in UTC, and the command's line names the record and the hash.
        self.assertRegex(iso_utc(record.time), r"Z$")
        result = self.sign(meaning="reviewed")
        self.assertIn(f"run {RUN} signed: reviewed by Sue Q. Visor (sue)", result.stdout)
        self.assertIn(f"SHA-256 {digest} of {stored} readings", result.stdout)

    def test_who_may_not_sign(self):
        # (arguments of sign, exit status, what stderr says, whether a refused login is recorded)
        cases = [({"user": "olly"}, 2, "olly is an operator: signing needs a supervisor", True),
                 ({"password": "wrong"}, 2, "wrong user name or password", True),
                 ({"user": "dan"}, 2, "the user dan is disabled", True),
                 ({"user": "nobody", "password": "wrong"}, 2, "wrong user name or password", True),
                 ({"meaning": "liked"}, 2, "invalid choice: 'liked'", False),
                 ({"run_id": "no-such-run"}, 1, "no run no-such-run", False),
                 ({"run_id": "live"}, 2, "run live is being logged: sign it once it has ended", False)]
        logger = Running("log", "--simulate", "--period", "0.1", "--run-id", "live", "--quiet", "--out", self.out)
        self.addCleanup(logger.finish)
        self.addCleanup(logger.process.terminate)
        def stored():
            try:
                return query(self.out, "SELECT count(*) FROM readings WHERE run_id = 'live'")[0][0] > 0
            except RuntimeError:  # held by the logger's write this moment
                return False
        wait_for(stored, "the live run in the database")
        for arguments, status, said, recorded in cases:
            with self.subTest(**arguments):
                before = len(list(audit.read(self.out)))
                result = self.sign(**arguments)
                self.assertEqual((result.returncode, result.stderr.count("\n")), (status, 1), result.stderr)
                self.assertIn(said, result.stderr)
                added = [record for record in list(audit.read(self.out))[before:]
                         if record.kind in ("login", "signature")]  # the live logger records its own
                self.assertEqual([(record.kind, record.what) for record in added],
                                 [("login", "refused")] if recorded else [])
        self.assertEqual(list(audit.read(self.out, kind="signature")), [])

    def test_records_added_later_or_changed(self):
        self.signed()
        before = query(self.out, f"SELECT count(*) FROM readings WHERE run_id = '{RUN}'")[0][0]
        (line,) = self.signature_lines()
        self.assertTrue(line.endswith(": holds"), line)
        added_by_repair(self.out, [{}, {}])
        (line,) = self.signature_lines()
        self.assertRegex(line, rf"^approved by Sue Q\. Visor \(sue\) at \S+Z: covers an earlier version "
                               rf"\({before} readings then, {before + 2} now[;)]")
        self.signed(meaning="reviewed")
        earlier, now = self.signature_lines()
        self.assertIn("covers an earlier version", earlier)
        self.assertTrue(now.startswith("reviewed by Sue Q. Visor (sue)") and now.endswith(": holds"), now)
        # The listing from the counts alone.
        header, _, row = self.show().splitlines()[:3]
        self.assertEqual(header.split()[-1], "signed")
        self.assertTrue(row.endswith("approved (earlier version), reviewed"), row)
        # A signed byte changed, no record more or less: the latest signature does not hold.
        events_csv = os.path.join(self.out, "events.csv")
        with open(events_csv) as file:
            text = file.read()
        changed = re.sub(r"(\n" + RUN + r",meter-1,ph,low,[^,]*,[^,]*,)(\d)", lambda match: match.group(1)
                         + str((int(match.group(2)) + 1) % 10), text, count=1)
        self.assertNotEqual(changed, text)
        with open(events_csv, "w") as file:
            file.write(changed)
        self.assertTrue(self.signature_lines()[1].endswith(": does not hold: the records it signed have changed"))

    def test_show_lists_the_signatures(self):
        self.assertNotIn("signatures of run", self.show(RUN))
        self.assertEqual(self.show("--csv").splitlines()[1].split(",")[-1], "")  # unsigned: an empty cell
        record = self.signed()
        self.assertEqual(self.signature_lines(), [f"approved by Sue Q. Visor (sue) at {iso_utc(record.time)}: holds"])
        listing = self.show("--csv").splitlines()
        self.assertEqual((listing[0].split(",")[-1], listing[1].split(",")[-1]), ("signed", "approved"))
        readings = self.show("--csv", RUN).splitlines()
        self.assertEqual({len(line.split(",")) for line in readings}, {len(readings[0].split(","))})

    def test_report(self):
        self.signed()
        result = brenlow("report", RUN, "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        path = os.path.join(self.out, RUN + ".html")
        self.assertEqual(result.stdout.strip(), path)
        with open(path, encoding="utf-8") as file:
            page = file.read()
        taken = query(self.out, f"SELECT readings FROM runs WHERE run_id = '{RUN}'")[0][0]
        with open(os.path.join(self.out, "events.csv"), newline="") as file:
            (opened,) = {row["opened"] for row in csv.DictReader(file)}
        for part in (f"{taken} readings taken", "<svg ", f"pH run {RUN}", "<h3>Alarm events</h3>", opened,
                     html.escape(NOTE), "Sue Q. Visor (sue)", '<span class="holds">holds</span>', "@page { size: A4"):
            self.assertIn(part, page)
        self.assertNotIn("another run&#x27;s", page)
        # Nothing outside the file: no web address but the SVG's namespace, no attribute naming a file.
        found = _References()
        found.feed(page)
        self.assertEqual(found.references, [])
        self.assertEqual(re.findall(r"https?://", page.replace('xmlns="http://www.w3.org/2000/svg"', "")), [])
        # One meter's report to a file given; a run that is not there.
        elsewhere = os.path.join(self.root, "meter-1.html")
        result = brenlow("report", RUN, "--meter", "meter-1", "--out-file", elsewhere, "--out", self.out)
        self.assertEqual((result.returncode, result.stdout.strip()), (0, elsewhere), result.stderr)
        missing = brenlow("report", "no-such-run", "--out", self.out)
        self.assertEqual((missing.returncode, missing.stderr.count("\n")), (1, 1), missing.stderr)
        self.assertIn("no run no-such-run", missing.stderr)
        self.assert_prints_a_page_per_part(path)

    def assert_prints_a_page_per_part(self, path):
        """Printed by headless Chromium: the cover and the meter a page each, the audit records
        from a page of their own on (skipped without Chromium)."""
        program = chromium.find()
        if program is None:
            return
        with open(path, encoding="utf-8") as file:
            page = file.read()
        trail = re.search(r'<section class="trail">.*?</section>', page, re.S)
        self.assertIsNotNone(trail)
        without_trail = os.path.join(self.root, "without-trail.html")
        with open(without_trail, "w", encoding="utf-8") as file:
            file.write(page[:trail.start()] + page[trail.end():])
        self.assertEqual(self._printed_pages(program, without_trail), 2)
        self.assertGreater(self._printed_pages(program, path), 2)

    def _printed_pages(self, program, path):
        pdf = os.path.join(self.root, "report.pdf")
        profile = tempfile.mkdtemp(prefix="brenlow-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        environment = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        subprocess.run([program, "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
                        "--no-pdf-header-footer", f"--print-to-pdf={pdf}", "file://" + path],
                       capture_output=True, timeout=120, env=environment)
        with open(pdf, "rb") as file:
            return len(re.findall(rb"/Type\s*/Page[^s]", file.read()))


class _References(html.parser.HTMLParser):
    """The attributes of a page that would make a browser fetch something (src, href, ...)."""

    def __init__(self):
        super().__init__()
        self.references = []

    def handle_starttag(self, tag, attributes):
        self.references += [(tag, name, value) for name, value in attributes
                            if name in ("src", "href", "xlink:href", "srcset", "data", "action", "poster")]
        if tag in ("link", "script", "img", "iframe", "object", "embed"):
            self.references.append((tag, "", ""))


if __name__ == "__main__":
    unittest.main()
