"""The lab's record from the command line: brenlow users and their roles, the audit trail's file
(appends from many processes, a torn last line), notes, show --audit, and the trail's copy in
the database (the view `audit`, brought up to date by the logger's writes and by repair)."""
import csv
import io
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import signal
import unittest
import unittest.mock

from brenlow.core.records import iso_utc
from brenlow.trail import audit
from brenlow_run import Running, brenlow, query, wait_for

PASSWORDS = {"ann": "ann-first-secret", "bob": "bob-first-secret", "vic": "vic-first-secret",
             "vic2": "vic-second-secret", "vic3": "vic-third-secret", "eve": "eve-first-secret",
             "wrong": "not-anyones-secret"}


class Folder(unittest.TestCase):
    """A data folder and a password file per entry of PASSWORDS, outside the folder."""

    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        self.out = os.path.join(self.root, "data")
        self.files = {}
        for key, password in PASSWORDS.items():
            path = os.path.join(self.root, key + ".pw")
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
            with os.fdopen(descriptor, "w") as file:
                file.write(password + "\n")
            self.files[key] = path

    def run_brenlow(self, *args):
        return brenlow(*args, "--out", self.out, stdin=subprocess.DEVNULL)

    def records(self):
        return list(audit.read(self.out))

    def add_admin(self):
        result = self.run_brenlow("user", "add", "ann", "--role", "admin", "--new-password-file", self.files["ann"])
        self.assertEqual(result.returncode, 0, result.stderr)


class UserAdministration(Folder):
    def test_the_roles_and_logins_of_user_administration(self):
        def as_(user, key=None):
            return ["--user", user, "--password-file", self.files[key or user]]

        def new(key):
            return ["--new-password-file", self.files[key]]
        # (arguments, exit status, what stderr holds or stdout for a success), in order: each
        # step finds the folder as the steps before it left it.
        steps = [
            (["user", "add", "bob", "--role", "operator", *new("bob")], 2, "the first user must be an admin"),
            (["user", "add", "ann", "--role", "admin", *as_("ann"), *new("ann")], 2, "added without --user"),
            (["user", "add", "ann", "--role", "admin", "--full-name", "Ann  Admin", *new("ann")], 0, "added admin ann"),
            (["user", "add", "bob", "--role", "operator", *new("bob")], 2, "needs an admin's login: give --user"),
            (["user", "add", "bob", "--role", "operator", *as_("ann", "wrong"), *new("bob")], 2,
             "wrong user name or password"),
            (["user", "add", "bob", "--role", "wizard", *as_("ann"), *new("bob")], 2, "bad role 'wizard'"),
            (["user", "add", "bob", "--role", "operator", *as_("ann"), "--new-password-file", self.files["ann"]], 2,
             "name the same file"),
            (["user", "add", "bob", "--role", "operator", *as_("ann"), *new("bob")], 0, "added operator bob"),
            (["user", "add", "vic", "--role", "viewer", *as_("ann"), *new("vic")], 0, "added viewer vic"),
            (["user", "add", "eve", "--role", "viewer", *as_("vic"), *new("eve")], 2,
             "vic is a viewer: adding a user needs an admin"),
            (["user", "add", "ann", "--role", "viewer", *as_("ann"), *new("eve")], 2, "the user name ann is taken"),
            (["user", "passwd", "vic", "--password-file", self.files["vic"], *new("vic2")], 0,
             "changed the password of vic"),
            (["user", "passwd", "vic", "--password-file", self.files["vic"], *new("vic3")], 2,
             "wrong user name or password"),
            (["user", "passwd", "vic", *as_("ann"), *new("vic3")], 0, "changed the password of vic"),
            (["user", "passwd", "ann", *as_("bob"), *new("eve")], 2,
             "bob is an operator: changing another user's password needs an admin"),
            (["user", "disable", "ann", *as_("ann")], 2, "ann is the last enabled admin"),
            (["user", "disable", "vic", *as_("bob")], 2, "bob is an operator: disabling a user needs an admin"),
            (["user", "disable", "vic", *as_("ann")], 0, "disabled vic"),
            (["user", "passwd", "vic", "--password-file", self.files["vic3"], *new("eve")], 2,
             "the user vic is disabled"),
            (["user", "add", "vic", "--role", "viewer", *as_("ann"), *new("eve")], 2,
             "the user name vic is taken (names are never used again, a disabled user's neither)"),
            (["user", "disable", "nobody", *as_("ann")], 2, "no user nobody"),
        ]
        for arguments, status, expected in steps:
            with self.subTest(arguments=arguments):
                result = self.run_brenlow(*arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                if status:
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(expected, result.stderr if status else result.stdout)

        listed = self.run_brenlow("user", "list", "--csv")
        self.assertEqual(list(csv.reader(io.StringIO(listed.stdout))), [
            ["name", "full_name", "role", "status", "created"],
            ["ann", "Ann Admin", "admin", "enabled", unittest.mock.ANY],
            ["bob", "bob", "operator", "enabled", unittest.mock.ANY],
            ["vic", "vic", "viewer", "disabled", unittest.mock.ANY]])

        # The changes and the refused logins, each a record; a login that succeeded is none.
        os_user = audit.os_user()
        self.assertEqual([(r.who, r.kind, r.what, r.old, r.new, r.reason) for r in self.records()], [
            (os_user, "user", "user ann added", "", "admin", ""),
            (os_user, "login", "refused", "", "ann", "wrong password"),
            ("ann", "user", "user bob added", "", "operator", ""),
            ("ann", "user", "user vic added", "", "viewer", ""),
            ("vic", "login", "refused", "", "vic", "vic is a viewer: adding a user needs an admin"),
            ("vic", "user", "user vic password changed", "", "", ""),
            (os_user, "login", "refused", "", "vic", "wrong password"),
            ("ann", "user", "user vic password changed", "", "", ""),
            ("bob", "login", "refused", "", "bob",
             "bob is an operator: changing another user's password needs an admin"),
            ("bob", "login", "refused", "", "bob", "bob is an operator: disabling a user needs an admin"),
            ("ann", "user", "user vic disabled", "viewer", "disabled", ""),
            (os_user, "login", "refused", "", "vic", "disabled"),
        ])
        self.assertEqual([r.seq for r in self.records()], list(range(1, 13)))

        # Nothing of a plain password in any byte of the folder; the users file its owner's alone.
        for name in os.listdir(self.out):
            with open(os.path.join(self.out, name), "rb") as file:
                data = file.read()
            for password in PASSWORDS.values():
                self.assertNotIn(password.encode(), data, name)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.out, "users.json")).st_mode), 0o600)

    def test_a_password_is_read_from_a_file_or_a_terminal_only(self):
        self.add_admin()
        result = self.run_brenlow("user", "add", "bob", "--role", "viewer", "--user", "ann")
        self.assertEqual(result.returncode, 2)
        self.assertIn("no terminal to ask on; give --password-file FILE", result.stderr)
        # (option, what stderr holds): none is taken as --password-file, whose error would show its "path"
        for option, expected in (("--password", "a password is never given on the command line"),
                                 ("--new-password", "a password is never given on the command line"),
                                 ("--pass", "ambiguous option")):
            with self.subTest(option=option):
                result = self.run_brenlow("user", "passwd", "ann", option, PASSWORDS["ann"])
                self.assertEqual(result.returncode, 2)
                self.assertIn(expected, result.stderr)
                self.assertNotIn(PASSWORDS["ann"], result.stderr)
        self.assertEqual([record.kind for record in self.records()], ["user"])

    def test_a_login_unknown_to_the_folder(self):
        result = self.run_brenlow("note", "tank-1", "text", "--user", "ann", "--password-file", self.files["ann"])
        self.assertEqual(result.returncode, 2)
        self.assertIn("no brenlow users in", result.stderr)
        self.add_admin()
        result = self.run_brenlow("note", "tank-1", "text", "--user", "zed", "--password-file", self.files["ann"])
        self.assertEqual(result.returncode, 2)
        self.assertIn("wrong user name or password", result.stderr)  # whether the name exists is not told
        refused, = [record for record in self.records() if record.kind == "login"]
        self.assertEqual((refused.new, refused.reason), ("zed", "no such user"))


APPENDER = """
import sys
from brenlow.core.records import iso_utc
from brenlow.trail import audit
folder, name, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
for number in range(rounds):
    audit.append(folder, [audit.Record(kind="note", what=f"{name} {number} a", meter=name, who=name),
                          audit.Record(kind="note", what=f"{name} {number} b, \\"quoted\\"\\nnext", meter=name, who=name)])
"""


class AuditFile(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.path = audit.path_in(self.folder)

    def test_appends_of_many_processes_at_once(self):
        writers, rounds = 6, 40
        processes = [subprocess.Popen([sys.executable, "-c", APPENDER, self.folder, f"p{number}", str(rounds)])
                     for number in range(writers)]
        for process in processes:
            self.assertEqual(process.wait(timeout=120), 0)
        with open(self.path, "rb") as file:
            lines = file.read().split(b"\n")
        self.assertEqual(lines[0], audit.HEADER.rstrip("\n").encode())
        self.assertEqual(lines[-1], b"")  # the file ends with a whole line
        rows = [next(csv.reader([line.decode()])) for line in lines[1:-1]]
        self.assertTrue(all(len(row) == len(audit.COLUMNS) for row in rows))
        self.assertEqual([int(row[0]) for row in rows], list(range(1, writers * rounds * 2 + 1)))
        records = list(audit.read(self.folder))
        self.assertEqual(len(records), writers * rounds * 2)
        for name in (f"p{number}" for number in range(writers)):
            mine = [record.what for record in records if record.who == name]
            # A process's records in its own order, each append's two adjacent; the line end is a space.
            self.assertEqual(mine, [text for number in range(rounds)
                                    for text in (f"{name} {number} a", f'{name} {number} b, "quoted" next')])
            pairs = [record.seq for record in records if record.who == name]
            self.assertTrue(all(second == first + 1 for first, second in zip(pairs[::2], pairs[1::2])))

    def test_a_torn_last_line(self):
        audit.append(self.folder, [audit.Record(kind="note", what="one"), audit.Record(kind="note", what="two")])
        _, whole = audit.tail_after(self.folder, 0)
        with open(self.path, "ab") as file:
            file.write(b"3,2027-01-02T17:5")  # a writer that died in its write
        with open(self.path, "rb") as file:
            before = file.read()
        self.assertEqual([record.what for record in audit.read(self.folder)], ["one", "two"])
        self.assertEqual(audit.tail_after(self.folder, whole), ([], whole))  # not yet a record
        added, = audit.append(self.folder, [audit.Record(kind="note", what="three")])
        self.assertEqual(added.seq, 3)
        with open(self.path, "rb") as file:
            after = file.read()
        self.assertTrue(after.startswith(before + b"\n3,"))  # bytes only added, the torn line ended
        self.assertEqual([(record.seq, record.what) for record in audit.read(self.folder)],
                         [(1, "one"), (2, "two"), (3, "three")])
        found, offset = audit.tail_after(self.folder, whole)
        self.assertEqual(([record.what for record in found], offset), (["three"], len(after)))


class Notes(Folder):
    def setUp(self):
        super().setUp()
        self.add_admin()
        for name, role in (("bob", "operator"), ("vic", "viewer")):
            result = self.run_brenlow("user", "add", name, "--role", role, "--user", "ann", "--password-file",
                                      self.files["ann"], "--new-password-file", self.files[name])
            self.assertEqual(result.returncode, 0, result.stderr)

    def note(self, user, *arguments):
        return self.run_brenlow("note", *arguments, "--user", user, "--password-file", self.files[user])

    def show(self, *arguments):
        result = self.run_brenlow("show", "--audit", "--csv", *arguments)
        self.assertEqual(result.returncode, 0, result.stderr)
        return [row[1:] for row in csv.reader(io.StringIO(result.stdout))][1:]

    def test_notes_and_the_audit_trail_shown(self):
        # (arguments, exit status, what stderr holds)
        cases = [
            (["bob", "tank-1", "buffer 7 changed", "--at", "2026-12-14T09:00:00+01:00"], 0, ""),
            (["bob", "tank-2", "probe cleaned", "--from", "2026-12-14T08:00:00", "--to", "2026-12-14T08:30:00Z"], 0,
             ""),
            (["ann", "tank-1", "looked at it"], 0, ""),
            (["vic", "tank-1", "mine"], 2, "vic is a viewer: a note needs an operator"),
            (["bob", "tank-1", "x", "--from", "2026-12-14T08:00:00Z"], 2, "give both"),
            (["bob", "tank-1", "x", "--at", "2026-12-14T08:00:00Z", "--to", "2026-12-14T09:00:00Z"], 2,
             "leave it out with --at"),
            (["bob", "tank-1", "x", "--from", "2026-12-14T09:00:00Z", "--to", "2026-12-14T08:00:00Z"], 2,
             "is before --from"),
            (["bob", "tank-1", "x", "--at", "yesterday"], 2, "--at: bad time 'yesterday'"),
            (["bob", "tank-1", "x", "--at", "2026-12-14T08:00:00Z", "--from", "2026-12-14T08:00:00Z"], 2,
             "not allowed with argument"),
            (["bob", "tank-1", " "], 2, "an empty note"),
        ]
        for (user, *arguments), status, expected in cases:
            with self.subTest(arguments=arguments):
                result = self.note(user, *arguments)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(expected, result.stderr)

        notes = self.show("--kind", "note")
        self.assertEqual([row[1:] for row in notes], [
            ["bob", "note", "tank-1", "", "buffer 7 changed", "2026-12-14T08:00:00.000Z", "2026-12-14T08:00:00.000Z",
             "", ""],
            ["bob", "note", "tank-2", "", "probe cleaned", "2026-12-14T08:00:00.000Z", "2026-12-14T08:30:00.000Z",
             "", ""],
            ["ann", "note", "tank-1", "", "looked at it", "", "", "", ""]])
        self.assertEqual([row[5] for row in self.show("--meter", "tank-1")], ["buffer 7 changed", "looked at it"])
        self.assertEqual([row[5] for row in self.show("--who", "ann", "--kind", "note")], ["looked at it"])
        self.assertEqual([row[5] for row in self.show("--kind", "login")], ["refused"])
        self.assertEqual([row[5] for row in self.show("--who", "nobody")], [])
        every = self.show()
        times = [row[0] for row in every]
        self.assertEqual(self.show("--since", times[3], "--until", times[4]), every[3:5])
        self.assertEqual(self.show("--since", "2099-01-01T00:00:00+02:00"), [])

        table = self.run_brenlow("show", "--audit", "--kind", "note")
        self.assertEqual(table.stdout.splitlines()[0].split(), list(audit.COLUMNS))
        self.assertEqual(len(table.stdout.splitlines()), 2 + 3)
        # (arguments, what stderr holds)
        for arguments, expected in [(["show", "--who", "ann"], "--who picks records of the audit trail"),
                                    (["show", "--audit", "--sql", "SELECT 1"], "leave out RUN, --sql"),
                                    (["show", "--audit", "--since", "now"], "--since: bad time 'now'")]:
            with self.subTest(arguments=arguments):
                result = self.run_brenlow(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(expected, result.stderr)


class DatabaseCopy(Folder):
    def count(self, relation):
        """The rows of the relation; -1 while there is no database yet or a write holds it."""
        if not os.path.exists(os.path.join(self.out, "brenlow.duckdb")):
            return -1
        try:
            return query(self.out, f"SELECT count(*) FROM {relation}")[0][0]
        except RuntimeError:
            return -1

    def audit_rows(self):
        return query(self.out, "SELECT seq, who, kind, meter, what FROM audit ORDER BY seq")

    def copied(self, what):
        """True once the view holds the record `what`; False while it does not or a write holds it."""
        try:
            return bool(query(self.out, f"SELECT 1 FROM audit WHERE what = '{what}'"))
        except RuntimeError:
            return False

    def same_rows(self, rows):
        """The rows without those the machine's pace decides (a meter's readings late on a slow
        machine make a gap; the logger paused): the rest come as the test makes them."""
        return [row for row in rows if not (row[2] == "clock" or row[2] == "gap" and row[4] != "logger stopped")]

    def test_the_view_audit_after_a_logged_run_a_note_and_a_repair(self):
        self.add_admin()
        note = ["--user", "ann", "--password-file", self.files["ann"]]
        self.assertEqual(self.run_brenlow("note", "sim-01", "before the run", *note).returncode, 0)
        run = Running("log", "--simulate", "--period", "0.1", "--duration", "30", "--flush-every", "1s", "--quiet",
                      "--out", self.out)
        try:
            wait_for(lambda: self.count("readings") > 0, "the first write")
            self.assertEqual(self.run_brenlow("note", "sim-01", "during the run", *note).returncode, 0)
            # The logger's next write copies it, from where its last copy stopped (after the run's
            # own two start records, its lab's and its meter's).
            wait_for(lambda: self.copied("during the run"), "the note's copy")
            os.kill(run.pid, signal.SIGINT)
            status, _, stderr = run.finish()
            self.assertEqual(status, 0, stderr)
        finally:
            run.finish()
        self.assertEqual(self.run_brenlow("note", "sim-01", "after the run", *note).returncode, 0)
        # The run's stop records and the last note wait for a write or a repair: what the view
        # holds is the file's first records, each once.
        in_file = [record.seq for record in self.records()]
        held = [row[0] for row in self.audit_rows()]
        self.assertEqual(held, in_file[:len(held)])
        self.assertEqual([row[2] for row in self.same_rows(self.audit_rows())], ["user", "note", "start", "start",
                                                                                "note"])

        repaired = self.run_brenlow("repair")
        self.assertEqual(repaired.returncode, 0, repaired.stderr)
        # the stop records, the note, repair's own
        self.assertIn(f"added {len(in_file) - len(held) + 1} audit records from", repaired.stdout)
        again = self.run_brenlow("repair")
        self.assertIn("added 1 audit record from", again.stdout)  # its own record only
        # A run's first write copies the records after the last the file holds, none twice.
        self.assertEqual(self.run_brenlow("note", "sim-01", "before the second run", *note).returncode, 0)
        second = self.run_brenlow("log", "--simulate", "--period", "0.05", "--readings", "5", "--quiet")
        self.assertEqual(second.returncode, 0, second.stderr)
        rows = self.audit_rows()
        self.assertEqual(query(self.out, "SELECT count(*), count(DISTINCT payload_json) FROM pipeline_state "
                                         "WHERE step = 'audit'"), [(len(rows), len(rows))])
        self.assertEqual([row[0] for row in rows], list(range(1, len(rows) + 1)))
        # (the second run's start: its settings changed since the first, the gap between them)
        self.assertEqual([row[2] for row in self.same_rows(rows)],
                         ["user", "note", "start", "start", "note", "stop", "stop", "note", "repair", "repair", "note",
                          "start", "start", "setting", "setting", "gap"])
        self.assertEqual([row[1:] for row in rows if row[2] in ("user", "note")],
                         [(audit.os_user(), "user", "", "user ann added"), ("ann", "note", "sim-01", "before the run"),
                          ("ann", "note", "sim-01", "during the run"), ("ann", "note", "sim-01", "after the run"),
                          ("ann", "note", "sim-01", "before the second run")])
        view = query(self.out, "SELECT column_name, data_type FROM information_schema.columns "
                               "WHERE table_name = 'audit' ORDER BY ordinal_position")
        typed = {"seq": "BIGINT", "time": "TIMESTAMP", "corrects": "BIGINT"}
        self.assertEqual(view, [(column, typed.get(column, "VARCHAR")) for column in audit.COLUMNS])
        # (the second run's stop records come after its last write: not copied yet)
        times = query(self.out, "SELECT strftime(time, '%Y-%m-%dT%H:%M:%S.%gZ') FROM audit ORDER BY seq")
        self.assertEqual([row[0] for row in times], [iso_utc(record.time) for record in self.records()][:len(rows)])


if __name__ == "__main__":
    unittest.main()
