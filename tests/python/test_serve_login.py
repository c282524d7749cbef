"""Logins on `brenlow serve`: a server in this process over a folder with a user of each role, on
a clock the test moves (the 15 minutes of a session and of a lock pass at once), requests from
several loopback addresses (127.0.0.x) as from several machines; a table of abuse, each refused
and told to the audit trail; --require-login; HTTPS with a certificate made here by openssl; the
audit records an answer gives, read from the end of the file."""
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import unittest.mock
import urllib.parse

import chromium
from brenlow_run import COMMAND, brenlow
from test_brenlow_serve import RecordedOnce, page_errors, reading_rows, write_csv

from brenlow.core.records import iso_utc
from brenlow.trail import audit, users
from brenlow.web import connections, logins, server as web_server

# name -> (role, password); the first added must be the admin.
USERS = {"ada": ("admin", "ada-password-1"), "otto": ("operator", "otto-password-1"),
         "sue": ("supervisor", "sue-password-1"), "vic": ("viewer", "vic-password-1")}
FORM = "application/x-www-form-urlencoded"
TEMPLATE = None  # a folder holding users.json with USERS, made once for the module


def setUpModule():
    global TEMPLATE
    TEMPLATE = tempfile.mkdtemp(prefix="brenlow-users-")
    for name, (role, password) in USERS.items():
        users.add(TEMPLATE, name, role, password, full_name=name.title() + " Example")


def tearDownModule():
    shutil.rmtree(TEMPLATE, ignore_errors=True)


class Clock:
    """The server's clock for sessions and locks, moved by the test."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class Answer:
    def __init__(self, response):
        self.status, self.headers, self.body = response.status, response.headers, response.read()

    @property
    def json(self):
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode("utf-8")

    def cookie(self):
        """{attribute: value} of the answer's Set-Cookie, the cookie's own name and value first."""
        return dict(part.strip().partition("=")[::2] for part in self.headers["Set-Cookie"].split(";"))


class Session:
    """A browser's login: its cookie's value and its CSRF token."""

    def __init__(self, token, csrf):
        self.token, self.csrf = token, csrf

    @classmethod
    def of(cls, answer):
        return cls(answer.cookie()["brenlow_session"], answer.json["csrf"])


class LoginServer(unittest.TestCase):
    """A server in this process over a folder with USERS, its sessions and locks on `clock`."""

    require_login = False
    tls_files = None

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="brenlow-login-")
        self.addCleanup(shutil.rmtree, self.out, True)
        self.fill()
        shutil.copy2(users.path_in(TEMPLATE), users.path_in(self.out))
        self.clock = Clock()
        self.server = web_server.make_server(self.out, "127.0.0.1", 0, self.require_login, self.tls_files,
                                             clock=self.clock)
        thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        thread.start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.port = self.server.server_address[1]
        self.seen = 0  # audit records looked at

    def fill(self):
        pass

    def connection(self, source):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10, source_address=(source, 0))

    def request(self, method, path, fields=None, session=None, csrf=None, source="127.0.0.1", headers=None):
        """The Answer to a request from `source` (an address 127.0.0.x), for a POST with a form of
        `fields`, with the session's cookie and its CSRF token (unless `csrf` names another)."""
        sent = dict(headers or {})
        if session is not None:
            sent["Cookie"] = f"brenlow_session={session.token}"
        form = dict(fields or {})
        token = session.csrf if csrf is None and session is not None else csrf
        if token:
            form["csrf"] = token
        body = None
        if method == "POST":
            body = urllib.parse.urlencode(form).encode()
            sent.setdefault("Content-Type", FORM)
        connection = self.connection(source)
        try:
            connection.request(method, path, body=body, headers=sent)
            return Answer(connection.getresponse())
        finally:
            connection.close()

    def log_in(self, name, password=None, source="127.0.0.1"):
        """(the Answer to a login as `name`, its Session when it went through)."""
        answer = self.request("POST", "/login", {"user": name, "password": password or USERS[name][1]}, source=source)
        return answer, Session.of(answer) if answer.status == 200 else None

    def added(self):
        """`who kind what: reason` of each audit record added since the last look."""
        records = list(audit.read(self.out))
        found = [f"{record.who} {record.kind} {record.what}: {record.reason}" for record in records[self.seen:]]
        self.seen = len(records)
        return found

    def assertAnswer(self, answer, status, *records):
        """The answer is `status` with one line, and the audit trail gained exactly `records`
        (regular expressions over `who kind what: reason`)."""
        self.assertEqual(answer.status, status, answer.body)
        if status != 200:
            self.assertEqual(answer.text.count("\n"), 1, answer.text)
        added = self.added()
        self.assertEqual(len(added), len(records), added)
        for found, expected in zip(added, records):
            self.assertRegex(found, expected)


class Failures(LoginServer):
    def setUp(self):
        super().setUp()
        checks = unittest.mock.patch.object(users, "check", wraps=users.check)
        self.checked = checks.start()
        self.addCleanup(checks.stop)

    def test_failures_lock_the_user_and_the_address_for_15_minutes(self):
        cases = [  # (what, name, password, from, status, the records it adds)
            ("a wrong password", "otto", "wrong-pass", 2, 401, r"^otto login refused: 127\.0\.0\.2: wrong password$"),
            ("a name nobody has", "nobody", "wrong-pass", 2, 401, r"^nobody login refused: 127\.0\.0\.2: no such user$"),
            ("a disabled user", "vic", None, 2, 401, r"^vic login refused: 127\.0\.0\.2: disabled$"),
        ]
        # More wrong passwords of otto's, each from an address of its own: the fifth locks otto.
        cases += [(f"wrong password {n}", "otto", "wrong-pass", n, 401,
                   rf"^otto login refused: 127\.0\.0\.{n}: wrong password$") for n in (3, 4, 5)]
        cases += [("the fifth wrong password", "otto", "wrong-pass", 6, 401,
                   r"^otto login refused: 127\.0\.0\.6: wrong password$",
                   r"^otto login locked: 127\.0\.0\.6: 5 failed logins of the user otto within 15 minutes: locked "
                   r"for 15 minutes$")]
        # Locked, otto's own password is refused unchecked, from anywhere.
        cases += [("the locked user's right password", "otto", None, 7, 429,
                   r"^otto login refused: 127\.0\.0\.7: the user otto is locked after 5 failed logins$")]
        # Five failures from one address, each of another name, lock the address, whoever logs in from it.
        cases += [(f"a guess from one address {n}", f"guess{n}", "wrong-pass", 8, 401,
                   rf"^guess{n} login refused: 127\.0\.0\.8: no such user$") for n in range(4)]
        cases += [("the fifth guess", "guess4", "wrong-pass", 8, 401, r"^guess4 login refused: 127\.0\.0\.8: no such",
                   r"^guess4 login locked: 127\.0\.0\.8: 5 failed logins of the address 127\.0\.0\.8 within 15 min")]
        cases += [("the locked address", "sue", None, 8, 429,
                   r"^sue login refused: 127\.0\.0\.8: the address 127\.0\.0\.8 is locked after 5 failed logins$"),
                  ("the same user elsewhere", "sue", None, 9, 200,
                   r"^sue login logged in: 127\.0\.0\.9: password checked, role supervisor$")]
        users.disable(self.out, "vic")
        for what, name, password, source, status, *records in cases:
            with self.subTest(what):
                checks = self.checked.call_count
                answer = self.log_in(name, password, f"127.0.0.{source}")[0]
                self.assertAnswer(answer, status, *records)
                self.assertEqual(self.checked.call_count - checks, status != 429)  # locked: no password checked
                if status == 429:
                    self.assertIn("locked for 15 more minutes", answer.text)
                    self.assertEqual(answer.headers["Retry-After"], "900")
        # 15 minutes later both locks are gone (and sue's session, idle as long).
        self.clock.now += 15 * 60
        self.assertAnswer(self.log_in("otto", source="127.0.0.8")[0], 200,
                          r"^sue login session ended: 127\.0\.0\.9: 15 minutes without a request$",
                          r"^otto login logged in: 127\.0\.0\.8: ")

    def test_a_success_forgets_the_failures_before_it(self):
        for round in range(2):
            for _ in range(4):
                self.assertEqual(self.log_in("otto", "wrong-pass", f"127.0.1.{round}")[0].status, 401)
            self.assertEqual(self.log_in("otto", source=f"127.0.1.{round}")[0].status, 200)
        # Failures older than 15 minutes count no more either.
        for _ in range(4):
            self.assertEqual(self.log_in("sue", "wrong-pass", "127.0.2.1")[0].status, 401)
        self.clock.now += 15 * 60
        self.assertEqual(self.log_in("sue", "wrong-pass", "127.0.2.2")[0].status, 401)
        self.assertEqual(self.log_in("sue", source="127.0.2.3")[0].status, 200)

    def test_two_password_checks_at_once_the_others_wait_or_are_told_to_retry(self):
        at_once, most = [0], [0]
        lock = threading.Lock()

        def slow_check(folder, name, password):
            with lock:
                at_once[0] += 1
                most[0] = max(most[0], at_once[0])
            time.sleep(1.0)
            with lock:
                at_once[0] -= 1
            raise users.LoginRefused("wrong user name or password", "wrong password")
        answers = []
        with unittest.mock.patch.object(users, "check", slow_check), \
                unittest.mock.patch.object(logins, "CHECK_WAIT", 0.3):
            threads = [threading.Thread(target=lambda n=n: answers.append(self.log_in(f"user{n}", "wrong-pass")[0]))
                       for n in range(6)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(most[0], 2)
        statuses = sorted(answer.status for answer in answers)
        self.assertEqual(statuses, [401, 401, 503, 503, 503, 503])
        busy = [answer for answer in answers if answer.status == 503]
        self.assertTrue(all(answer.headers["Retry-After"] == "2" and "retry" in answer.text for answer in busy))


class Sessions(LoginServer):
    def test_refused_without_a_session_of_the_user_and_its_token(self):
        vic = self.log_in("vic", source="127.0.0.10")[1]
        sue = self.log_in("sue", source="127.0.0.11")[1]
        gone = self.log_in("otto", source="127.0.0.12")[1]
        self.assertEqual(self.request("POST", "/logout", session=gone, source="127.0.0.12").status, 200)
        otto = self.log_in("otto", source="127.0.0.14")[1]
        self.added()

        def idle():  # 15 minutes on, vic and otto having asked once on the way
            self.clock.now += 14 * 60
            for session, name in ((vic, "vic"), (otto, "otto")):
                self.assertEqual(self.request("GET", "/api/session", session=session).json["user"], name)
            self.clock.now += 60
        note = ("/api/note", {"meter": "tank-1", "text": "buffer changed"})
        logout = ("/logout", {})
        cases = [  # (what, action, session, its CSRF token, from, status, the records it adds, what goes before)
            ("a POST without a session", note, None, None, 20, 401,
             [r"^- login refused: 127\.0\.0\.20: POST /api/note without an open session$"], None),
            ("a forged cookie", note, Session("forged", "forged"), None, 21, 401,
             [r"^- login refused: 127\.0\.0\.21: POST /api/note without an open session$"], None),
            ("no CSRF token", logout, vic, "", 10, 403,
             [r"^vic login refused: 127\.0\.0\.10: POST /logout without a CSRF token$"], None),
            ("another session's CSRF token", logout, vic, sue.csrf, 10, 403,
             [r"^vic login refused: 127\.0\.0\.10: POST /logout with a CSRF token not the session's$"], None),
            ("a viewer's note", note, vic, None, 10, 403,
             [r"^vic login refused: 127\.0\.0\.10: POST /api/note: vic is viewer, to write a note needs operator$"],
             None),
            ("an operator's signature", ("/api/sign", {"run": "r1", "meaning": "approved",
                                                       "password": USERS["otto"][1]}), otto, None, 14, 403,
             [r"^otto login refused: 127\.0\.0\.14: POST /api/sign: otto is operator, to sign a run needs "
              r"supervisor$"], None),
            ("a session logged out", note, gone, None, 12, 401,
             [r"^- login refused: 127\.0\.0\.12: POST /api/note without an open session$"], None),
            ("a session timed out", note, sue, None, 11, 401,
             [r"^sue login session ended: 127\.0\.0\.11: 15 minutes without a request$",
              r"^- login refused: 127\.0\.0\.11: POST /api/note without an open session$"], idle),
        ]
        for what, (path, fields), session, csrf, source, status, records, before in cases:
            with self.subTest(what):
                if before:
                    before()
                    self.added()
                answer = self.request("POST", path, fields, session=session, csrf=csrf, source=f"127.0.0.{source}")
                self.assertAnswer(answer, status, *records)
        for session in (gone, sue):
            self.assertIsNone(self.request("GET", "/api/session", session=session).json["user"])
        self.assertEqual(self.request("GET", "/api/session", session=vic).json["user"], "vic")
        # The same refusal again within a minute is counted, not recorded; a minute on, once, with its count.
        refusal = r"^- login refused: 127\.0\.0\.30: POST /logout without an open session"
        self.assertAnswer(self.request("POST", "/logout", source="127.0.0.30"), 401, refusal + "$")
        for _ in range(30):
            self.assertAnswer(self.request("POST", "/logout", source="127.0.0.30"), 401)
        self.clock.now += 60
        self.assertAnswer(self.request("POST", "/logout", source="127.0.0.30"), 401,
                          refusal + r" \(31 times since the last record of it\)$")

    def test_the_session_answer_and_the_cookie(self):
        answer, otto = self.log_in("otto")
        self.assertEqual(answer.json, {"user": "otto", "full_name": "Otto Example", "role": "operator",
                                       "csrf": otto.csrf})
        cookie = answer.cookie()
        self.assertEqual(cookie, {"brenlow_session": otto.token, "Path": "/", "HttpOnly": "", "SameSite": "Strict"})
        self.assertGreaterEqual(len(otto.token), 40)
        self.assertNotEqual(otto.token, otto.csrf)
        self.assertEqual(self.request("GET", "/api/session", session=otto).json,
                         {"require_login": False, "user": "otto", "full_name": "Otto Example", "role": "operator",
                          "csrf": otto.csrf, "may": {"/logout": True, "/api/note": True, "/api/sign": False}})
        self.assertEqual(self.request("GET", "/api/session").json, {"require_login": False, "user": None})
        # A second login in the same browser ends the session before.
        second = self.request("POST", "/login", {"user": "otto", "password": USERS["otto"][1]}, session=otto)
        self.assertEqual(second.status, 200)
        self.assertIsNone(self.request("GET", "/api/session", session=otto).json["user"])
        out = self.request("POST", "/logout", session=Session.of(second))
        self.assertEqual(out.status, 200)
        self.assertEqual(out.cookie()["Max-Age"], "0")
        self.assertEqual([re.sub(r": .*", "", line) for line in self.added()],
                         ["otto login logged in", "otto login logged out", "otto login logged in",
                          "otto login logged out"])

    def test_a_pages_own_polling_does_not_keep_its_session_open(self):
        vic = self.log_in("vic")[1]
        for _ in range(20):  # a page asking every minute by itself
            self.clock.now += 60
            self.assertEqual(self.request("GET", "/api/lab", session=vic, headers={"X-Brenlow-Poll": "1"}).status, 200)
        self.assertIsNone(self.request("GET", "/api/session", session=vic).json["user"])

    def test_a_user_disabled_meanwhile_is_logged_out(self):
        otto = self.log_in("otto")[1]
        users.disable(self.out, "otto")
        self.added()
        self.assertIsNone(self.request("GET", "/api/session", session=otto).json["user"])
        self.assertEqual(self.added(), ["otto login session ended: 127.0.0.1: the user is disabled or gone"])


class Notes(LoginServer):
    def test_an_operators_notes_in_the_trail_and_the_meters_answer(self):
        otto = self.log_in("otto")[1]
        sue = self.log_in("sue")[1]
        self.added()
        notes = [  # (session, fields, the note's old and new)
            (otto, {"text": "buffer changed, electrode rinsed"}, ("", "")),
            (otto, {"text": "calibrated at pH 4 and 7", "at": "2027-01-02T08:15:00Z"},
             ("2027-01-02T08:15:00.000Z", "2027-01-02T08:15:00.000Z")),
            (sue, {"text": "drift: \u00e9lectrode replaced\nnext line", "from": "2027-01-02T08:00:00+01:00",
                   "to": "2027-01-02T09:30:00+01:00"}, ("2027-01-02T07:00:00.000Z", "2027-01-02T08:30:00.000Z")),
        ]
        for session, fields, span in notes:
            with self.subTest(fields["text"]):
                answer = self.request("POST", "/api/note", {"meter": "tank-1", **fields}, session=session)
                self.assertEqual(answer.status, 200, answer.body)
                record = answer.json["record"]
                self.assertEqual((record["kind"], record["meter"], record["old"], record["new"]), ("note", "tank-1", *span))
        self.request("POST", "/api/note", {"meter": "tank-2", "text": "another meter's"}, session=otto)
        records = self.request("GET", "/api/audit?meter=tank-1").json["records"]
        self.assertEqual([(record["who"], record["what"]) for record in records],
                         [("sue", "drift: \u00e9lectrode replaced next line"), ("otto", "calibrated at pH 4 and 7"),
                          ("otto", "buffer changed, electrode rinsed")])
        # The trail's own records, as brenlow note writes them; a note is no login record.
        self.assertEqual([line.split(": ")[0] for line in self.added()],
                         ["otto note buffer changed, electrode rinsed", "otto note calibrated at pH 4 and 7",
                          "sue note drift", "otto note another meter's"])
        cases = [  # (fields, text of the one line)
            ({"meter": "tank-1", "text": "  "}, "an empty note is not taken"),
            ({"meter": "tank-1"}, "an empty note is not taken"),
            ({"text": "x"}, "parameter meter is missing"),
            ({"meter": "../x", "text": "x"}, "bad meter"),
            ({"meter": "tank-1", "text": "x", "from": "2027-01-02T08:00:00Z"}, "from and to name a span together"),
            ({"meter": "tank-1", "text": "x", "at": "yesterday"}, "at: bad time 'yesterday'"),
            ({"meter": "tank-1", "text": "x", "from": "2027-01-02T09:00:00Z", "to": "2027-01-02T08:00:00Z"},
             "is before from"),
        ]
        for fields, expected in cases:
            with self.subTest(fields=fields):
                answer = self.request("POST", "/api/note", fields, session=otto)
                self.assertEqual(answer.status, 400, answer.body)
                self.assertEqual(answer.text.count("\n"), 1, answer.text)
                self.assertIn(expected, answer.text)
        self.assertEqual(self.added(), [])


def record_run(folder):
    """Run r1 of the simulated meter, 8 readings, logged into the folder."""
    result = brenlow("log", "--simulate", "--readings", "8", "--period", "0.05", "--run-id", "r1", "--quiet",
                     "--out", folder)
    assert result.returncode == 0, result.stderr


class Signing(RecordedOnce, LoginServer):
    record = staticmethod(record_run)

    def sign(self, session, password, meaning="approved", run="r1"):
        return self.request("POST", "/api/sign", {"run": run, "meaning": meaning, "password": password},
                            session=session)

    def signatures(self):
        return self.request("GET", "/api/signatures?run=r1").json["signatures"]

    def test_a_supervisor_signs_with_the_password_asked_again(self):
        sue = self.log_in("sue")[1]
        self.assertEqual(self.signatures(), [])
        self.added()
        answer = self.sign(sue, USERS["sue"][1])
        self.assertEqual(answer.status, 200, answer.body)
        signed = answer.json
        self.assertEqual((signed["who"], signed["name"], signed["meaning"]), ("sue", "Sue Example", "approved"))
        self.assertEqual(signed["counts"]["readings"], 8)
        self.assertRegex(signed["sha256"], r"^[0-9a-f]{64}$")
        record = audit.newest(self.out, 1)[0]
        self.assertEqual((record.kind, record.who, record.run_id, record.seq), ("signature", "sue", "r1", signed["seq"]))
        self.assertEqual(self.signatures(), [{"seq": signed["seq"], "time": record.time, "who": "sue",
                                              "name": "Sue Example", "meaning": "approved", "holds": True,
                                              "state": "holds"}])
        self.added()
        cases = [  # (what, the password, meaning, run, status, text of the one line, the records it adds)
            ("no password", "", "reviewed", "r1", 400, "asks for your password again"),
            ("a bad meaning", USERS["sue"][1], "seen", "r1", 400, "bad meaning 'seen'"),
            ("an unknown run", USERS["sue"][1], "reviewed", "r9", 404, "no run r9 in the database"),
            ("a wrong password", "wrong-pass", "reviewed", "r1", 401, "wrong user name or password",
             r"^sue login refused: 127\.0\.0\.1: to sign run r1: wrong password$"),
        ]
        for what, password, meaning, run, status, expected, *records in cases:
            with self.subTest(what):
                answer = self.sign(sue, password, meaning, run)
                self.assertAnswer(answer, status, *records)
                self.assertIn(expected, answer.text)
        # A wrong password in a signature is a failed login: the fifth locks sue out of both.
        for _ in range(4):
            self.assertEqual(self.sign(sue, "wrong-pass").status, 401)
        self.assertEqual(self.sign(sue, USERS["sue"][1]).status, 429)
        self.assertEqual(self.log_in("sue", source="127.0.0.2")[0].status, 429)
        self.assertEqual(len(self.signatures()), 1)

    def test_the_report_as_a_download(self):
        answer = self.request("GET", "/report?run=r1")
        self.assertEqual(answer.status, 200, answer.body)
        self.assertEqual(answer.headers["Content-Type"], "text/html; charset=utf-8")
        self.assertEqual(answer.headers["Content-Disposition"], 'attachment; filename="r1.html"')
        self.assertTrue(answer.text.startswith("<!DOCTYPE html>"), answer.text[:100])
        self.assertIn("pH run r1", answer.text)
        meter = self.request("GET", "/api/run?run=r1").json["meters"][0]
        answer = self.request("GET", f"/report?run=r1&meter={meter}")
        self.assertEqual(answer.headers["Content-Disposition"], f'attachment; filename="r1-{meter}.html"')
        for path, expected in (("/report?run=r9", "no run r9 in the database"),
                               ("/report?run=r1&meter=tank-9", "no run r1 of meter tank-9 in the database")):
            with self.subTest(path=path):
                answer = self.request("GET", path)
                self.assertEqual(answer.status, 404, answer.body)
                self.assertEqual(answer.text, expected + "\n")


class Forms(LoginServer):
    def test_bad_forms_are_refused_with_one_line(self):
        otto = self.log_in("otto")[1]
        body = urllib.parse.urlencode({"csrf": otto.csrf}).encode()
        cookie = {"Cookie": f"brenlow_session={otto.token}"}
        cases = [  # (what, method, path, headers, body, status, text of the one line)
            ("a GET of an action", "GET", "/logout", cookie, None, 405, "this address takes POST"),
            ("a POST of a read", "POST", "/api/lab", cookie, body, 405, "this address takes GET, HEAD"),
            ("no Content-Length", "POST", "/logout", cookie, None, 411, "Content-Length"),
            ("in chunks", "POST", "/logout", {**cookie, "Transfer-Encoding": "chunked"}, None, 411, "Content-Length"),
            ("too long a form", "POST", "/logout", {**cookie, "Content-Length": str(connections.MAX_BODY_BYTES + 1)},
             None, 413, f"at most {connections.MAX_BODY_BYTES} bytes"),
            ("another type", "POST", "/logout", {**cookie, "Content-Type": "application/json"}, b"{}", 415, FORM),
            ("fields in the address", "POST", "/logout?csrf=" + otto.csrf, cookie, body, 400, "in the request's body"),
            ("an unknown field", "POST", "/logout", cookie, body + b"&x=1", 400, "unknown parameter 'x'"),
            ("a field twice", "POST", "/logout", cookie, body + b"&" + body, 400, "given twice"),
            ("not UTF-8", "POST", "/logout", cookie, body + b"\xff", 400, "malformed form"),
            ("a login without a password", "POST", "/login", {}, b"user=otto", 400, "give a user name and a password"),
        ]
        for what, method, path, headers, sent, status, expected in cases:
            with self.subTest(what):
                connection = self.connection("127.0.0.1")
                try:
                    connection.putrequest(method, path)
                    headers = {"Content-Type": FORM, **headers}
                    if sent is not None:
                        headers.setdefault("Content-Length", str(len(sent)))
                    for name, value in headers.items():
                        connection.putheader(name, value)
                    connection.endheaders(sent)
                    answer = Answer(connection.getresponse())
                finally:
                    connection.close()
                self.assertEqual(answer.status, status, answer.body)
                self.assertEqual(answer.text.count("\n"), 1, answer.text)
                self.assertIn(expected, answer.text)
        self.assertEqual(self.request("GET", "/api/session", session=otto).json["user"], "otto")
        # A name longer than any user's is not checked, but told.
        self.added()
        self.assertAnswer(self.log_in("x" * 65, "wrong-pass")[0], 401,
                          r"^- login refused: 127\.0\.0\.1: a login with a user name of 65 characters$")


class RequireLogin(LoginServer):
    require_login = True

    def test_every_page_and_answer_needs_a_login(self):
        paths = {  # path -> what it is without a session: "page" (to the login page), "answer" (401), "open"
            "/": "page", "/meter?meter=tank-1": "page", "/runs?run=r1": "page",
            "/api/lab": "answer", "/api/meter?meter=tank-1": "answer", "/api/runs": "answer",
            "/api/run?run=r1": "answer", "/api/history?meter=tank-1&from=1&to=2": "answer",
            "/api/audit?meter=tank-1": "answer", "/download/plot.svg?run=r1": "answer",
            "/download/run.parquet?run=r1": "answer", "/no-such-page": "answer",
            "/login": "open", "/login?next=%2Fmeter%3Fmeter%3Dtank-1": "open", "/api/session": "open",
            "/assets/app.css": "open", "/assets/login.js": "open",
        }
        vic = self.log_in("vic")[1]
        for path, kind in paths.items():
            with self.subTest(path=path):
                answer = self.request("GET", path)
                if kind == "page":
                    self.assertEqual(answer.status, 303, answer.body)
                    self.assertEqual(answer.headers["Location"], "/login?" + urllib.parse.urlencode({"next": path}))
                else:
                    self.assertEqual(answer.status, 401 if kind == "answer" else 200, answer.body)
                # A viewer's session reaches each (an unknown run or page is still what it is).
                self.assertNotIn(self.request("GET", path, session=vic).status, (303, 401))
        self.assertEqual(self.request("GET", "/api/session").json, {"require_login": True, "user": None})
        for target in ("//evil.example/", "https://evil.example/", "/\\evil.example", "evil"):
            with self.subTest(next=target):
                self.assertEqual(self.request("GET", "/login?" + urllib.parse.urlencode({"next": target})).status, 400)


def make_certificate(folder):
    """(certificate, key) of a self-signed certificate for 127.0.0.1 and localhost."""
    certificate, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"], check=True, capture_output=True)
    return certificate, key


@unittest.skipIf(shutil.which("openssl") is None, "the openssl command is not installed")
class Tls(LoginServer):
    @classmethod
    def setUpClass(cls):
        cls.pki = tempfile.mkdtemp(prefix="brenlow-tls-")
        cls.tls_files = make_certificate(cls.pki)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.pki, ignore_errors=True)

    def connection(self, source):
        context = ssl.create_default_context(cafile=self.tls_files[0])
        return http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, source_address=(source, 0),
                                           context=context)

    def test_https_and_a_secure_cookie(self):
        self.assertEqual(self.request("GET", "/api/lab").status, 200)
        answer, otto = self.log_in("otto")
        self.assertEqual(answer.cookie(), {"brenlow_session": otto.token, "Path": "/", "HttpOnly": "",
                                           "SameSite": "Strict", "Secure": ""})
        self.assertEqual(self.request("GET", "/api/session", session=otto).json["user"], "otto")

    def test_clients_that_are_no_tls_clients_or_say_nothing_hold_no_more_than_on_plain_http(self):
        # A plain HTTP request gets no answer (its bytes are no handshake), and the server goes on.
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as plain:
            plain.sendall(b"GET /api/lab HTTP/1.0\r\n\r\n")
            self.assertNotIn(b"HTTP/1.0", self.received(plain))
        # A connection that says nothing waits for its handshake in a thread of its own: the
        # accepting thread takes others meanwhile, which are answered ...
        with unittest.mock.patch.object(connections, "REQUEST_DEADLINE", 60):
            with socket.create_connection(("127.0.0.1", self.port), timeout=10):
                self.assertEqual(self.request("GET", "/api/lab").status, 200)
        # ... and it is closed at its request's deadline, the handshake inside it.
        with unittest.mock.patch.object(connections, "REQUEST_DEADLINE", 0.5):
            with socket.create_connection(("127.0.0.1", self.port), timeout=10) as silent:
                self.assertEqual(self.received(silent), b"")
        self.assertEqual(self.request("GET", "/api/lab").status, 200)

    @staticmethod
    def received(connection):
        """What the server sent before it closed the connection."""
        data = b""
        try:
            while chunk := connection.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
        return data

    def test_the_command(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        certificate, key = self.tls_files
        served = subprocess.Popen([COMMAND, "serve", "--out", folder, "--host", "0.0.0.0", "--port", "0",
                                   "--require-login", "--tls-cert", certificate, "--tls-key", key],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        port = re.search(r"https://0\.0\.0\.0:(\d+)/", served.stdout.readline()).group(1)
        context = ssl.create_default_context(cafile=certificate)
        connection = http.client.HTTPSConnection("127.0.0.1", int(port), timeout=10, context=context)
        connection.request("GET", "/api/lab")
        self.assertEqual(connection.getresponse().status, 401)
        connection.close()
        served.terminate()
        _, stderr = served.communicate(timeout=30)
        self.assertEqual(served.returncode, 0, stderr)
        # Over TLS, only the line that anyone on the network reaches the login page.
        self.assertEqual(stderr.strip().splitlines(), [
            "brenlow serve: warning: listening on 0.0.0.0: anyone on the network who can reach this machine can "
            "reach the login page"])
        not_pem = os.path.join(folder, "not.pem")
        with open(not_pem, "w") as file:
            file.write("not a certificate\n")
        cases = [  # (arguments, text of the one line)
            (["--tls-cert", certificate], "--tls-cert FILE and --tls-key FILE go together"),
            (["--tls-key", key], "--tls-cert FILE and --tls-key FILE go together"),
            (["--tls-cert", not_pem, "--tls-key", key], "are not a PEM certificate and its private key"),
            (["--tls-cert", certificate, "--tls-key", os.path.join(folder, "none.pem")], "cannot read --tls-cert"),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                result = brenlow("serve", "--out", folder, "--port", "0", *arguments, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(expected, result.stderr)


class AuditAnswers(LoginServer):
    """/api/audit: the newest records first, of a meter, the last N or a stretch of time, read
    from the file's end."""

    DAY = 86400

    def write_trail(self, old, recent):
        """audit.csv with `old` records of a year ago, then `recent` of the last days (of meters
        tank-1 and tank-2 by turns), and a torn last line."""
        now = time.time()
        rows = []
        for seq in range(1, old + recent + 1):
            at = now - 365 * self.DAY + seq if seq <= old else now - (old + recent + 1 - seq) * 3600
            rows.append(audit.Record(kind="note", what=f"note {seq}", who="otto", meter=f"tank-{seq % 2 + 1}",
                                     reason="x" * 80, time=at, seq=seq).row())
        with open(audit.path_in(self.out), "w", encoding="utf-8") as file:
            file.write(audit.HEADER)
            file.writelines(",".join(row) + "\n" for row in rows)
            file.write(f"{old + recent + 1},{iso_utc(now)},otto,note,tank-1,,torn")
        return now

    def test_the_newest_first_of_a_meter_within_the_last_n_or_a_stretch(self):
        now = self.write_trail(old=100_000, recent=20)  # about 14 MB
        read = []
        real_pread = os.pread

        def counted_pread(descriptor, length, offset):
            read.append(length)
            return real_pread(descriptor, length, offset)
        cases = [  # (query, the notes' numbers the answer gives)
            ("meter=tank-1&last=3", [100020, 100018, 100016]),
            ("meter=tank-2", list(range(100019, 100000, -2))),
            ("last=4", [100020, 100019, 100018, 100017]),
            (f"meter=tank-1&from={int(now - 5.5 * 3600)}&to={int(now - 1.5 * 3600)}", [100018, 100016]),
        ]
        for query, numbers in cases:
            with self.subTest(query=query):
                read.clear()
                with unittest.mock.patch("os.pread", counted_pread):
                    answer = self.request("GET", "/api/audit?" + query)
                self.assertEqual(answer.status, 200, answer.body)
                records = answer.json["records"]
                self.assertEqual([int(record["what"].split()[1]) for record in records], numbers)
                self.assertEqual(set(records[0]), set(audit.COLUMNS))
                self.assertLess(sum(read), 1 << 20)  # the file's end only
        # A stretch of a year ago reads back to it, and no further.
        answer = self.request("GET", f"/api/audit?meter=tank-1&last=2&from={int(now - 366 * self.DAY)}&to="
                                     f"{int(now - 365 * self.DAY) + 11}")
        self.assertEqual([record["what"] for record in answer.json["records"]], ["note 10", "note 8"])
        for query, expected in (("last=0", "bad last"), ("last=501", "bad last"), ("meter=../x", "bad meter"),
                                ("from=1", "parameter to is missing"), ("who=otto", "unknown parameter")):
            with self.subTest(query=query):
                answer = self.request("GET", "/api/audit?" + query)
                self.assertEqual(answer.status, 400, answer.body)
                self.assertIn(expected, answer.text)

    def test_no_trail_yet(self):
        self.assertEqual(self.request("GET", "/api/audit?meter=tank-1").json, {"records": [], "most": 50})


@unittest.skipIf(chromium.find() is None, "headless Chromium is not installed (Debian: apt-get install chromium)")
class InABrowser(unittest.TestCase):
    """`brenlow serve --require-login` over a folder (`fill`), the pages in Chromium."""

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="brenlow-browser-login-")
        self.addCleanup(shutil.rmtree, self.out, True)
        self.fill()
        shutil.copy2(users.path_in(TEMPLATE), users.path_in(self.out))
        self.shots = os.path.join(os.environ.get("BRENLOW_BUILD_DIR", self.out), "serve-screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.served = subprocess.Popen([COMMAND, "serve", "--out", self.out, "--port", "0", "--require-login"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_serving)
        self.url = re.search(r"(http://\S+/)", self.served.stdout.readline()).group(1)
        self.browser = chromium.Browser(chromium.find())
        self.addCleanup(self.browser.close)

    def stop_serving(self):
        self.served.terminate()
        _, stderr = self.served.communicate(timeout=30)
        self.assertEqual(stderr, "")

    def log_in(self, page, name):
        """Goes to the page through the login page, logged in as `name`."""
        self.browser.go(self.url + page)
        self.browser.wait("location.pathname === '/login' && document.getElementById('user') !== null",
                          "the login page")
        self.browser.type_into("#user", name)
        self.browser.type_into("#password", USERS[name][1])
        self.browser.tap("#login button")
        self.browser.wait(f"location.pathname === '/{page.split('?')[0]}' && document.querySelector('#who .user') "
                          f"!== null", "the page, logged in")


class NoteInABrowser(InABrowser):
    """An operator logs in, writes a note on the meter page and sees it there."""

    def fill(self):
        write_csv(os.path.join(self.out, "readings.csv"), reading_rows("lab-7", "tank-1", range(1, 121), time.time() - 120))

    def test_an_operator_logs_in_and_writes_a_note(self):
        # The meter's page sends the browser to the login page, which comes back to it.
        self.browser.go(self.url + "meter?meter=tank-1")
        self.browser.wait("location.pathname === '/login' && document.getElementById('user') !== null",
                          "the login page")
        self.browser.screenshot(os.path.join(self.shots, "login.png"))
        self.browser.type_into("#user", "otto")
        self.browser.type_into("#password", "wrong-password")
        self.browser.tap("#login button")
        self.assertIn("wrong user name or password", self.browser.wait(
            "!document.getElementById('message').classList.contains('hidden') && "
            "document.getElementById('message').textContent", "the refusal"))
        self.browser.evaluate("document.getElementById('password').value = ''")
        self.browser.type_into("#password", USERS["otto"][1])
        self.browser.tap("#login button")
        self.browser.wait("location.pathname === '/meter' && document.querySelector('#who .user') !== null",
                          "the meter page, logged in")
        self.assertEqual(self.browser.evaluate("document.querySelector('#who .user').textContent"), "otto · operator")
        self.browser.wait("!document.getElementById('note-form').classList.contains('hidden')", "the note form")
        self.assertIn("No notes", self.browser.wait("document.getElementById('audit').textContent", "the meter's records"))
        # A note, about a moment of the meter's time.
        self.browser.type_into("#note-text", "buffer changed, electrode rinsed")
        self.browser.evaluate("document.getElementById('note-from').value = '2027-01-02T08:15:00'")
        self.browser.tap("#note-form button")
        row = self.browser.wait("""(() => { const row = document.querySelector('#audit-table tr[data-kind=note]');
            if (!row) return null;
            const field = name => row.querySelector('[data-field=' + name + ']').textContent;
            return {seq: row.dataset.seq, when: field('when'), who: field('who'), what: field('what'),
                    about: field('about')}; })()""", "the note on the page")
        record = audit.newest(self.out, 1)[0]
        self.assertEqual((record.kind, record.who, record.meter, int(row["seq"])), ("note", "otto", "tank-1", record.seq))
        self.assertEqual(row["who"], "otto")
        self.assertEqual(row["what"], "buffer changed, electrode rinsed")
        self.assertEqual(row["when"], self.browser.evaluate(f"B.dateTime({record.time})"))
        self.assertRegex(row["when"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(row["about"], "at 2027-01-02 08:15:00")
        self.assertEqual(self.browser.evaluate("document.getElementById('note-text').value"), "")
        self.browser.screenshot(os.path.join(self.shots, "meter-note.png"))
        self.browser.resize(390, 844)
        self.browser.screenshot(os.path.join(self.shots, "meter-note-phone.png"))
        self.browser.resize(1280, 800)
        # Logged out, the page is the login page again.
        self.browser.tap("#who button")
        self.browser.wait("location.pathname === '/login'", "the login page after the logout")
        # No error on any page but the refused login's answer.
        self.assertEqual(page_errors(self.browser), [
            "Failed to load resource: the server responded with a status of 401 (Unauthorized)"])


class SigningInABrowser(InABrowser):
    """A supervisor signs a recorded run on the past-runs page."""

    def fill(self):
        record_run(self.out)

    def test_a_supervisor_signs_a_run(self):
        self.log_in("runs?run=r1", "sue")
        self.assertEqual(self.browser.evaluate("document.querySelector('#who .user').textContent"), "sue · supervisor")
        self.assertEqual(self.browser.wait("document.querySelector('#signatures p') && "
                                           "document.querySelector('#signatures p').textContent", "no signature yet"),
                         "Not signed yet.")
        self.assertEqual(self.browser.evaluate("document.getElementById('sign-name').textContent"), "Sue Example (sue)")
        links = self.browser.evaluate("[...document.querySelectorAll('#downloads a')].map(a => a.getAttribute('href'))")
        self.assertIn("/report?run=r1", links)
        self.browser.evaluate("document.getElementById('sign-meaning').value = 'reviewed'")
        self.browser.type_into("#sign-password", USERS["sue"][1])
        self.browser.tap("#sign-form button")
        row = self.browser.wait("""(() => { const row = document.querySelector('#signatures-table tr[data-seq]');
            return row && [...row.querySelectorAll('td')].map(cell => cell.textContent); })()""", "the signature")
        record = audit.newest(self.out, 1)[0]
        self.assertEqual(row, ["reviewed", "Sue Example (sue)", self.browser.evaluate(f"B.dateTime({record.time})"),
                               "holds"])
        self.assertEqual(self.browser.evaluate("document.getElementById('sign-password').value"), "")
        self.browser.screenshot(os.path.join(self.shots, "runs-signed.png"))
        self.browser.resize(390, 844)
        self.browser.screenshot(os.path.join(self.shots, "runs-signed-phone.png"))
        self.assertEqual(page_errors(self.browser), [])


if __name__ == "__main__":
    unittest.main()
