"""`brenlow serve`: the server in this process over output folders made here (rows made with
Reading.csv_row, events with Event.csv_row), tables of hostile requests, the history read from
a run's DuckDB file, the command's own checks, and the pages in a real browser (headless
Chromium) over a simulated lab of two meters being logged."""
import contextlib
import csv
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import urllib.error
import urllib.request

import chromium
from brenlow_run import COMMAND, Running, VirtualLab, brenlow, csv_rows, wait_for

from brenlow.core import reading
from brenlow.alarms.events import EVENT_COLUMNS, EVENTS_CSV, Event
from brenlow.core.meter_status import STATES
from brenlow.core.reading import CSV_COLUMNS, FIELDS, Field, Reading, json_fields
from brenlow.core.records import counted, epoch_of, folded
from brenlow.storage.run_ids import claim_run_id
from brenlow.web import connections, server as web_server

RUN = "lab-7"
NOW = time.time()
# What the pages read of a meter: its tile (the newest reading and the meter's state), its points.
TILE_KEYS = {"meter", "time", "reading", "ph", "temperature", "mean", "se", "samples", "row_status", "run_id", "age",
             "period", "gap", "status"}
LAB_TILE_KEYS = TILE_KEYS | {"spark"}
POINT_KEYS = {"time", "reading", "ph", "temperature", "mean", "se"}


def write_csv(path, rows, header=True, mode="w", columns=CSV_COLUMNS):
    with open(path, mode, newline="", encoding="utf-8") as file:
        writer = csv.DictWriter(file, columns, extrasaction="ignore")
        if header:
            writer.writeheader()
        writer.writerows(rows)


def reading_rows(run_id, meter, numbers, start, ph=7.0, period=1.0, status="ok"):
    return [Reading(n, start + n * period, ph + n / 1000, 21.0 + n / 100, ph + n / 2000, 0.001, min(n, 10),
                    status).csv_row(run_id, meter) for n in numbers]


def write_events(folder, events):
    with open(os.path.join(folder, EVENTS_CSV), "w", newline="", encoding="utf-8") as file:
        writer = csv.DictWriter(file, EVENT_COLUMNS)
        writer.writeheader()
        writer.writerows(event.csv_row() for event in events)


# How far down the pH chart's plot area (0 its top, 1 its foot) the highest opaque pixel in the pH
# line's own colour lies: the lowest-to-highest band and its edges are translucent (the canvas
# keeps their alpha), the run marks' names and dotted lines are of another colour.
PH_LINE_TOP = """(() => {
  const canvas = document.querySelector('.ph-chart canvas'), box = canvas.getBoundingClientRect();
  const over = document.querySelector('.ph-chart .u-over').getBoundingClientRect(), scale = canvas.width / box.width;
  const width = Math.round(over.width * scale), height = Math.round(over.height * scale);
  const pixels = canvas.getContext('2d').getImageData(Math.round((over.left - box.left) * scale),
                                                      Math.round((over.top - box.top) * scale), width, height).data;
  const colour = [0x5b, 0x67, 0x70];
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const at = 4 * (y * width + x);
      if (pixels[at + 3] >= 230 && colour.every((value, k) => Math.abs(pixels[at + k] - value) <= 10)) return y / height;
    }
  return 1;
})()"""


def page_errors(browser):
    """The browser's errors but the busy answers (503) the pages ask again."""
    return [error for error in browser.errors() if "status of 503" not in error]


class ServedFolder(unittest.TestCase):
    """A server in this process over a folder of its own."""

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="brenlow-serve-")
        self.addCleanup(shutil.rmtree, self.out, True)
        self.fill()
        self.server = web_server.make_server(self.out, "127.0.0.1", 0)
        thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        thread.start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.port = self.server.server_address[1]

    def fill(self):
        pass

    def get(self, path):
        """(status, headers, body) of a GET through urllib."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=10) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def json(self, path):
        status, _, body = self.get(path)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def raw(self, request):
        """(status, headers text, body) of a request sent byte for byte."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as connection:
            connection.sendall(request)
            answer = b""
            while True:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                answer += chunk
        head, _, body = answer.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        return status, head.decode("latin-1"), body

    def declared(self):
        """What declared.js gives the pages."""
        status, headers, body = self.get("/assets/declared.js")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/javascript"), headers["Content-Type"])
        found = re.fullmatch(r'(?s)(?://[^\n]*\n)?"use strict";\nconst DECLARED = (.*);\n', body.decode())
        return json.loads(found.group(1))

    def assertOneLine(self, body):
        text = body.decode("utf-8")
        self.assertEqual(text.count("\n"), 1, text)
        self.assertNotIn("Traceback", text)
        self.assertNotIn("<html", text.lower())
        self.assertNotIn("<!doctype", text.lower())


class Live(ServedFolder):
    def fill(self):
        self.start = time.time() - 25
        write_csv(os.path.join(self.out, "readings.csv"),
                  reading_rows("old-run", "tank-1", range(1, 4), self.start - 100)
                  + reading_rows(RUN, "tank-1", range(1, 21), self.start)
                  + reading_rows(RUN, "tank-2", range(1, 21), self.start, ph=6.5))
        write_events(self.out, [
            Event(RUN, "tank-1", "ph", "high", self.start + 2, self.start + 5, 7.2, 7.1),
            Event(RUN, "tank-2", "ph", "low", self.start + 10, None, 6.4, 6.45),
            Event("old-run", "tank-2", "temperature", "high", self.start - 90, None, 30.0, 28.0)])
        self.claim = claim_run_id(RUN, self.out, os.path.join(self.out, "brenlow.duckdb"), print)
        self.addCleanup(lambda: self.claim and self.claim.__exit__(None, None, None))

    def tile(self, meter):
        return next(tile for tile in self.json("/api/lab")["meters"] if tile["meter"] == meter)

    def test_lab_shows_the_newest_rows_and_open_alarms(self):
        lab = self.json("/api/lab")
        self.assertEqual(lab["run_id"], RUN)
        self.assertEqual([tile["meter"] for tile in lab["meters"]], ["tank-1", "tank-2"])
        rows = {row["meter"]: row for row in csv_rows(self.out)}
        for tile in lab["meters"]:
            row = rows[tile["meter"]]
            self.assertEqual(tile["reading"], int(row["reading"]))
            self.assertAlmostEqual(tile["ph"], float(row["ph"]))
            self.assertAlmostEqual(tile["temperature"], float(row["temperature_c"]))
            self.assertAlmostEqual(tile["mean"], float(row["window_mean_ph"]))
            self.assertAlmostEqual(tile["se"], float(row["window_se"]))
            self.assertEqual(tile["samples"], int(row["window_samples"]))
            self.assertEqual(tile["row_status"], row["status"])
            self.assertEqual(set(tile), LAB_TILE_KEYS)
        # Only the newest run's open alarm: tank-1's closed, the old run's of another run.
        self.assertEqual([(a["meter"], a["kind"], a["level"]) for a in lab["alarms"]], [("tank-2", "ph", "low")])
        self.assertEqual({tile["meter"]: tile["status"] for tile in lab["meters"]}, {"tank-1": "ok", "tank-2": "alarm"})

    def ms(self, meter, number, run_id=RUN):
        """The time of a reading in the CSV file, in milliseconds, as the meter page asks with it."""
        row = next(row for row in csv_rows(self.out) if (row["run_id"], row["meter"], int(row["reading"]))
                   == (run_id, meter, number))
        return round(epoch_of(row["time"]) * 1000)

    def test_readings_after_a_time(self):
        data = self.json(f"/api/meter?meter=tank-1&after={self.ms('tank-1', 15)}")
        self.assertEqual(data["points"]["reading"], [16, 17, 18, 19, 20])
        self.assertEqual((set(data["points"]), set(data["latest"])), (POINT_KEYS, TILE_KEYS))
        rows = {int(row["reading"]): row for row in csv_rows(self.out) if row["meter"] == "tank-1"
                and row["run_id"] == RUN}
        for key, column in (("time", "time"), ("ph", "ph"), ("temperature", "temperature_c"),
                            ("mean", "window_mean_ph"), ("se", "window_se")):
            expected = [float(rows[n][column]) if key != "time" else epoch_of(rows[n][column]) for n in range(16, 21)]
            self.assertEqual(data["points"][key], expected, key)
        self.assertEqual(self.json(f"/api/meter?meter=tank-1&after={self.ms('tank-1', 20)}")["points"]["reading"], [])
        # The meter's own events over the time shown: its alarm closed before reading 16 is not.
        self.assertEqual(data["events"], [])
        self.assertEqual([e["kind"] for e in self.json("/api/meter?meter=tank-1&range=10m")["events"]], ["ph"])
        status, _, body = self.get("/api/meter?meter=tank-9")
        self.assertEqual(status, 404)
        self.assertOneLine(body)

    def test_a_range_goes_across_runs(self):
        # The earlier run's three readings lie within the last 10 minutes: they are shown, with
        # both runs' spans; the last minute holds only the newest run's.
        data = self.json("/api/meter?meter=tank-1&range=10m")
        self.assertEqual(data["points"]["reading"], [1, 2, 3, *range(1, 21)])
        self.assertEqual([run[0] for run in data["runs"]], ["old-run", RUN])
        old = [row for row in csv_rows(self.out) if row["run_id"] == "old-run"]
        self.assertEqual(data["runs"][0][1:], [epoch_of(old[0]["time"]), epoch_of(old[-1]["time"])])
        self.assertEqual(data["latest"]["run_id"], RUN)

    def test_a_torn_last_line_waits_for_its_end(self):
        path = os.path.join(self.out, "readings.csv")
        line = ",".join(str(value) for value in reading_rows(RUN, "tank-1", [21], self.start)[0].values()) + "\n"
        with open(path, "a") as file:
            file.write(line[:17])
        self.assertEqual(self.tile("tank-1")["reading"], 20)
        time.sleep(0.25)
        self.assertEqual(self.tile("tank-1")["reading"], 20)
        with open(path, "a") as file:
            file.write(line[17:])
        time.sleep(0.25)
        self.assertEqual(self.tile("tank-1")["reading"], 21)

    def test_a_damaged_line_is_skipped(self):
        path = os.path.join(self.out, "readings.csv")
        with open(path, "a") as file:
            file.write("2026-12-14T10:00:0,lab-7,tank-1,xx\n\x00\x00\x00\n")
        write_csv(path, reading_rows(RUN, "tank-1", [21], self.start), header=False, mode="a")
        time.sleep(0.25)
        self.assertEqual(self.json(f"/api/meter?meter=tank-1&after={self.ms('tank-1', 19)}")["points"]["reading"],
                         [20, 21])

    def test_a_new_file_or_a_file_begun_anew_is_read_from_its_start(self):
        # A dated file, begun when readings.csv has older columns, is the newest.
        time.sleep(0.25)
        write_csv(os.path.join(self.out, "readings-20991231T000000Z.csv"),
                  reading_rows("lab-8", "tank-3", range(1, 4), NOW - 3))
        time.sleep(0.25)
        lab = self.json("/api/lab")
        self.assertEqual((lab["run_id"], [t["meter"] for t in lab["meters"]]), ("lab-8", ["tank-3"]))
        os.remove(os.path.join(self.out, "readings-20991231T000000Z.csv"))
        write_csv(os.path.join(self.out, "readings.csv"), reading_rows("lab-9", "tank-1", [1], NOW))
        time.sleep(0.25)
        lab = self.json("/api/lab")
        self.assertEqual((lab["run_id"], [t["reading"] for t in lab["meters"]]), ("lab-9", [1]))

    def test_statuses(self):
        now = time.time()
        cases = [  # (rows of tank-5, status)
            (reading_rows(RUN, "tank-5", range(1, 4), now - 3), "ok"),
            (reading_rows(RUN, "tank-5", range(1, 4), now - 60), "offline"),
            (reading_rows(RUN, "tank-5", [1, 2], now - 3) + reading_rows(RUN, "tank-5", [3], now - 3, status="ph-nan"),
             "missed"),
            (reading_rows(RUN, "tank-5", [1, 2, 5], now - 6), "missed"),
            (reading_rows(RUN, "tank-5", [1, 2], now - 3) + reading_rows(RUN, "tank-5", [3], now - 3,
                                                                          status="connect-failed"), "offline"),
        ]
        for rows, status in cases:
            with self.subTest(status=status, rows=[(r["reading"], r["status"]) for r in rows]):
                write_csv(os.path.join(self.out, "readings.csv"), rows)
                time.sleep(0.25)
                self.assertEqual(self.tile("tank-5")["status"], status)
        write_events(self.out, [Event(RUN, "tank-5", "offline", "offline", now - 5, None, None, 10.0)])
        write_csv(os.path.join(self.out, "readings.csv"), reading_rows(RUN, "tank-5", range(1, 4), now - 3))
        time.sleep(0.25)
        self.assertEqual(self.tile("tank-5")["status"], "offline")
        self.assertTrue(self.json("/api/lab")["running"])

    def test_the_most_urgent_state_is_shown(self):
        now = time.time()
        fresh = reading_rows(RUN, "tank-5", range(1, 4), now - 3)
        quiet = reading_rows(RUN, "tank-5", range(1, 4), now - 60)
        skipped = reading_rows(RUN, "tank-5", [1, 2, 5], now - 6)
        lacking_and_quiet = (reading_rows(RUN, "tank-5", [1, 2], now - 60)
                             + reading_rows(RUN, "tank-5", [3], now - 60, status="ph-nan"))
        limit = Event(RUN, "tank-5", "ph", "high", now - 5, None, 7.3, 7.2)
        offline = Event(RUN, "tank-5", "offline", "offline", now - 5, None, None, 10.0)
        cases = [  # (rows of tank-5, events, status)
            (quiet, [limit], "alarm"),
            (fresh, [offline, limit], "alarm"),
            (skipped, [limit], "alarm"),
            (skipped, [offline], "offline"),
            (lacking_and_quiet, [], "offline"),
            (fresh, [Event(RUN, "tank-5", "ph", "high", now - 5, now - 4, 7.3, 7.2)], "ok"),
            (fresh, [Event(RUN, "tank-1", "ph", "high", now - 5, None, 7.3, 7.2),
                     Event("old-run", "tank-5", "offline", "offline", now - 90, None, None, 10.0)], "ok"),
        ]
        for rows, run_events, status in cases:
            with self.subTest(status=status, rows=[(r["reading"], r["status"]) for r in rows],
                              events=[(e.run_id, e.meter, e.kind, e.closed is None) for e in run_events]):
                write_csv(os.path.join(self.out, "readings.csv"), rows)
                write_events(self.out, run_events)
                time.sleep(0.25)
                self.assertEqual(self.tile("tank-5")["status"], status)
                self.assertEqual(self.json("/api/meter?meter=tank-5")["latest"]["status"], status)

    def test_columns_a_file_lacks_or_adds(self):
        # A file older than a field lacks its column (a value not read); one newer than this server
        # has a column it passes over. A file without what places a row is not read.
        rows = reading_rows(RUN, "tank-5", range(1, 4), time.time() - 3)
        for row in rows:
            row["conductivity"] = "1.5"
        last = rows[-1]
        whole = {"reading": 3, "ph": last["ph"], "temperature": last["temperature_c"], "mean": last["window_mean_ph"],
                 "se": last["window_se"], "samples": 3, "row_status": "ok"}
        cases = [  # (the file's columns, what tank-5's tile shows; None: no tile)
            ([*CSV_COLUMNS, "conductivity"], whole),
            (["conductivity", *reversed(CSV_COLUMNS)], whole),
            ([c for c in CSV_COLUMNS if c != "window_se"], {**whole, "se": None}),
            ([c for c in CSV_COLUMNS if c not in ("temperature_c", "window_samples")],
             {**whole, "temperature": None, "samples": 0}),
            ([c for c in CSV_COLUMNS if c != "meter"], None),
            ([c for c in CSV_COLUMNS if c != "reading"], None),
            ([c for c in CSV_COLUMNS if c != "status"], None),
        ]
        for columns, shown in cases:
            with self.subTest(columns=columns):
                write_csv(os.path.join(self.out, "readings.csv"), rows, columns=columns)
                time.sleep(0.25)
                tiles = self.json("/api/lab")["meters"]
                if shown is None:
                    self.assertEqual(tiles, [])
                    continue
                tile = next(tile for tile in tiles if tile["meter"] == "tank-5")
                self.assertEqual({key: tile[key] for key in shown}, shown)
                self.assertEqual(set(tile), LAB_TILE_KEYS)

    def test_the_pages_get_the_fields_and_states_from_the_server(self):
        declared = self.declared()
        self.assertEqual(declared["fields"], json_fields())
        self.assertEqual([(state["word"], state["meaning"]) for state in declared["states"]], list(STATES))
        # Every field a page shows has its value in the tile (the reading's status as row_status).
        tile = self.tile("tank-1")
        self.assertLessEqual({field["name"] for field in declared["fields"]} - {"status"}, set(tile))
        self.assertEqual(tile["row_status"], declared["reading_ok"])
        for page in ("/", "/meter?meter=tank-1"):
            with self.subTest(page=page):
                scripts = re.findall(r'<script src="([^"]+)"', self.get(page)[2].decode())
                self.assertLess(scripts.index("/assets/declared.js"), scripts.index("/assets/common.js"))

    def test_a_logger_that_beats_on_a_clock_far_behind_does_not_hang(self):
        # The folder's clock (a share's) a minute behind the server's: the heartbeat is judged by
        # its changing, and the logger's last sign of life is told on the server's clock.
        claim_file = os.path.join(self.out, ".run-ids", folded(RUN))
        for step in range(3):
            os.utime(claim_file, (time.time() - 60 + step, time.time() - 60 + step))
            time.sleep(0.25)
            lab = self.json("/api/lab")
            self.assertTrue(lab["running"])
            self.assertFalse(lab["stale"])
        self.assertAlmostEqual(lab["alive"], time.time(), delta=5)

    def test_a_run_no_logger_logs_any_more_has_ended(self):
        self.claim.__exit__(None, None, None)
        self.claim = None
        cases = [  # (rows of tank-5, events, status)
            (reading_rows(RUN, "tank-5", range(1, 4), time.time() - 3), [], "ended"),
            (reading_rows(RUN, "tank-5", range(1, 4), time.time() - 600),
             [Event(RUN, "tank-5", "offline", "offline", time.time() - 500, None, None, 10.0)], "ended"),
            (reading_rows(RUN, "tank-5", range(1, 4), time.time() - 600),
             [Event(RUN, "tank-5", "ph", "high", time.time() - 700, None, 7.3, 7.2)], "alarm"),
            (reading_rows(RUN, "tank-5", [1, 2, 5], time.time() - 6, status="ph-nan"), [], "ended"),
        ]
        for rows, run_events, status in cases:
            with self.subTest(status=status, events=[e.kind for e in run_events]):
                write_csv(os.path.join(self.out, "readings.csv"), rows)
                write_events(self.out, run_events)
                time.sleep(0.25)
                lab = self.json("/api/lab")
                self.assertFalse(lab["running"])
                self.assertFalse(lab["stale"])
                self.assertLessEqual(lab["alive"], time.time())  # when its logger last beat
                self.assertEqual(self.tile("tank-5")["status"], status)
                self.assertEqual(self.json("/api/meter?meter=tank-5")["latest"]["status"], status)

    def test_hostile_paths(self):
        secret = os.path.join(os.path.dirname(self.out), "brenlow-serve-secret.txt")
        with open(secret, "w") as file:
            file.write("SECRET-OUTSIDE\n")
        self.addCleanup(os.remove, secret)
        name = os.path.basename(secret)
        paths = ["/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
                 f"/../{name}", f"/%2e%2e/{name}", f"/assets/../../{name}", "/assets/../web/server.py",
                 "/assets/%2e%2e/server.py", "/assets/..%2fserver.py", "/assets/vendor/../../server.py",
                 "/assets/vendor/..%2F..%2Fserver.py", "//etc/passwd", "/etc/passwd", secret, "/readings.csv",
                 "/brenlow.duckdb", "/events.csv", "/assets/", "/assets", "/assets/app.css/../../server.py",
                 "/assets/app.css%00.py", "/..\\..\\etc\\passwd", "/assets/%2fetc%2fpasswd", "/meter/../../etc/passwd",
                 "/api/../../etc/passwd", "/download/../readings.csv", "/%00", "/~root", "/.%2e/etc/passwd"]
        for path in paths:
            with self.subTest(path=path):
                status, head, body = self.raw(f"GET {path} HTTP/1.0\r\n\r\n".encode())
                self.assertIn(status, (400, 404), body)
                self.assertOneLine(body)
        # The absolute form, and a request line that is no request at all.
        for request in (b"GET http://127.0.0.1/etc/passwd HTTP/1.0\r\n\r\n", b"GET * HTTP/1.0\r\n\r\n",
                        b"GET " + secret.encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n", b"GARBAGE\r\n\r\n",
                        b"GET /" + b"a" * 70000 + b" HTTP/1.0\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n"):
            with self.subTest(request=request[:60]):
                status, head, body = self.raw(request)
                self.assertIn(status, (400, 404, 414, 505), body)
                self.assertOneLine(body)
                for leak in (b"SECRET-OUTSIDE", b"root:", b"import ", CSV_COLUMNS[0].encode() + b",run_id"):
                    self.assertNotIn(leak, body)

    def test_a_page_elsewhere_cannot_read_it_through_its_own_name(self):
        # DNS rebinding: a name of the attacker's pointing at 127.0.0.1 shows in the Host header.
        for host, status in (("evil.example", 400), ("evil.example:80", 400), ("127.0.0.1.evil.example", 400),
                             (f"127.0.0.1:{self.port}", 200), (f"localhost:{self.port}", 200), ("[::1]:80", 200)):
            with self.subTest(host=host):
                answer, _, body = self.raw(f"GET /api/lab HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
                                           .encode())
                self.assertEqual(answer, status, body)
                if status == 400:
                    self.assertOneLine(body)

    def test_only_get_and_head(self):
        for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT", "PROPFIND", "FOO"):
            with self.subTest(method=method):
                status, head, body = self.raw(f"{method} /api/lab HTTP/1.0\r\nContent-Length: 2\r\n\r\n{{}}".encode())
                self.assertEqual(status, 405, body)
                self.assertIn("Allow: GET, HEAD", head)
                self.assertOneLine(body)
        status, head, body = self.raw(b"HEAD / HTTP/1.0\r\n\r\n")
        self.assertEqual((status, body), (200, b""))
        self.assertRegex(head, r"Content-Length: [1-9]")

    def test_parameters_are_checked(self):
        cases = [  # (path, text the one-line answer must hold)
            ("/api/meter", "parameter meter is missing"),
            ("/api/meter?meter=../x", "bad meter"),
            ("/api/meter?meter=tank-1'%20OR%20'1'='1", "bad meter"),
            ("/api/meter?meter=%00", "bad meter"),
            ("/api/meter?meter=" + "a" * 65, "bad meter"),
            ("/api/meter?meter=tank-1&after=-1", "bad after"),
            ("/api/meter?meter=tank-1&after=1e3", "bad after"),
            ("/api/meter?meter=tank-1&after=abc", "bad after"),
            ("/api/meter?meter=tank-1&after=99999999999999999999", "bad after"),
            ("/api/meter?meter=tank-1&range=2h", "bad range"),
            ("/api/meter?meter=tank-1&meter=tank-2", "given twice"),
            ("/api/meter?meter=tank-1&sql=DROP", "unknown parameter 'sql'"),
            ("/api/lab?x=1", "unknown parameter 'x'"),
            ("/api/lab?%ff=1", "malformed query string"),
            ("/api/meter?meter=%ff", "malformed query string"),
            ("/api/lab?a&&b", "malformed query string"),
            ("/api/lab?" + "x=1&" * 300, "query string too long"),
            ("/meter?meter=<script>", "bad meter"),
            ("/runs?run=x;DROP%20TABLE%20runs", "bad run"),
            ("/api/run?run=r1'--", "bad run"),
            ("/api/run", "parameter run is missing"),
            ("/download/plot.svg?run=r1&meter=../../x", "bad meter"),
            ("/download/run.parquet?run=%2e%2e%2fx", "bad run"),
            ("/assets/app.css?v=1", "an asset takes no parameters"),
        ]
        for path, expected in cases:
            with self.subTest(path=path[:80]):
                status, _, body = self.get(path)
                self.assertEqual(status, 400, body)
                self.assertOneLine(body)
                self.assertIn(expected, body.decode())

    def test_no_traceback_in_an_answer(self):
        def broken(*args):
            raise RuntimeError("secret detail")
        self.server.routes.live.lab = broken
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors):
            status, _, body = self.get("/api/lab")
        self.assertEqual(status, 500)
        self.assertOneLine(body)
        self.assertNotIn(b"secret", body)
        self.assertIn("RuntimeError: secret detail", errors.getvalue())
        self.assertEqual(errors.getvalue().count("\n"), 1)

    def test_pages_and_assets_are_served_from_the_package(self):
        for path, kind in (("/", "text/html"), ("/meter?meter=tank-1", "text/html"), ("/runs", "text/html"),
                           ("/assets/app.css", "text/css"), ("/assets/declared.js", "text/javascript"),
                           ("/assets/vendor/uPlot.iife.min.js", "text/javascript"),
                           ("/assets/vendor/uPlot.min.css", "text/css"), ("/assets/vendor/LICENSE", "text/plain")):
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 200)
                self.assertTrue(headers["Content-Type"].startswith(kind), headers["Content-Type"])
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
                self.assertIn("default-src 'self'", headers["Content-Security-Policy"])
                # Nothing is fetched from elsewhere: no CDN, no internet on the user's side.
                if kind in ("text/html", "text/css"):
                    self.assertNotRegex(body.decode(), r"(https?:)?//[a-z]")
        self.assertIn(b"MIT", self.get("/assets/vendor/LICENSE")[2])


class RecentStretch(ServedFolder):
    """What serve keeps in memory: the last hour before the newest reading, read from the end of
    the CSV files however long they are, and answers thinned without losing an excursion."""

    def fill(self):
        # Five hours of one meter at 1 s, then a second run after a restart; a spike in the last hour.
        self.end = time.time() - 1
        start = self.end - 5 * 3600
        first = reading_rows("run-a", "tank-1", range(1, 4 * 3600), start)
        second = reading_rows("run-b", "tank-1", range(1, 3600 - 60), self.end - 3600 + 60)
        second[1000]["ph"] = "12.5"
        write_csv(os.path.join(self.out, "readings.csv"), first + second)
        self.first_kept = self.end - 3600 - 60

    def test_only_the_last_hour_is_read_and_kept(self):
        live = self.server.routes.live
        added = []
        live.tail.add = lambda *row: (added.append(row), live._add(*row))
        with unittest.mock.patch("brenlow.web.csv_tail.READ_CHUNK", 16384):
            data = self.json("/api/meter?meter=tank-1&range=1h")
        # Of five hours, the start reads the last hour, a minute before it and part of a chunk.
        self.assertLess(len(added), 3600 + 60 + 16384 // 100)
        times = data["points"]["time"]
        self.assertEqual(len(times), len(set(times)))
        self.assertGreaterEqual(times[0], self.end - 3601 - 0.01)
        self.assertEqual([run[0] for run in data["runs"]], ["run-a", "run-b"])
        self.assertIn(12.5, data["points"]["ph"])
        self.assertGreaterEqual(data["kept_from"], self.end - 3600 - 400)

    def test_a_newer_day_file_follows_on(self):
        self.json("/api/lab")
        later = reading_rows("run-b", "tank-1", range(3600 - 60, 3600), self.end - 3600 + 60)
        write_csv(os.path.join(self.out, "readings-29991231.csv"), later)
        time.sleep(0.25)
        lab = self.json("/api/lab")
        self.assertEqual((lab["meters"][0]["reading"], lab["csv"]), (3599, "readings-29991231.csv"))
        data = self.json("/api/meter?meter=tank-1&range=10m")
        self.assertEqual(data["points"]["reading"][-61:], list(range(3539, 3600)))

    def test_many_readings_are_thinned_to_their_extremes(self):
        every = self.json("/api/meter?meter=tank-1&range=1h")["points"]
        with unittest.mock.patch("brenlow.web.recent.MAX_POINTS", 400):
            data = self.json("/api/meter?meter=tank-1&range=1h")
        self.assertLessEqual(len(data["points"]["time"]), 401)
        self.assertIn(12.5, data["points"]["ph"])
        self.assertEqual(data["points"]["time"], sorted(data["points"]["time"]))
        self.assertEqual(data["points"]["reading"][-1], 3539)
        # Of each stretch of readings, its first, lowest, highest and last are kept.
        readings = list(zip(every["reading"], every["ph"]))
        size = -(-len(readings) // 100)
        kept = {readings[-1][0]}
        for first in range(0, len(readings), size):
            stretch = readings[first:first + size]
            kept |= {stretch[0][0], min(stretch, key=lambda item: item[1])[0],
                     max(stretch, key=lambda item: item[1])[0], stretch[-1][0]}
        self.assertEqual(set(data["points"]["reading"]), kept)


class RecordedOnce:
    """A folder recorded once for the class (`record(folder)`), copied by each test into its own
    (`fill`) before its server starts."""

    @classmethod
    def setUpClass(cls):
        cls.recorded = tempfile.mkdtemp(prefix="brenlow-recorded-")
        cls.record(cls.recorded)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.recorded, True)

    def fill(self):
        shutil.rmtree(self.out)
        shutil.copytree(self.recorded, self.out)


class RecordedFolder(RecordedOnce, ServedFolder):
    """A recorded folder served as a copy by each test."""


class MonthOfAMeter(RecordedFolder):
    """A month of a meter in the database (a reading a minute, two runs with a day between them,
    one reading of pH 12.5): its history answers, thinned by the database."""

    DAY = 86400

    @classmethod
    def record(cls, folder):
        cls.end = (int(time.time()) // 60) * 60 - 60
        start = cls.end - 30 * cls.DAY
        rows = (reading_rows("month-a", "tank-1", range(1, 12 * 1440), start, period=60.0)
                + reading_rows("month-b", "tank-1", range(1, 17 * 1440), start + 13 * cls.DAY, period=60.0))
        for row in rows:
            row["ph"] = "7.0"
        cls.spike = epoch_of(rows[-5 * 1440]["time"])
        rows[-5 * 1440]["ph"] = "12.5"
        write_csv(os.path.join(folder, "readings.csv"), rows)
        result = brenlow("repair", "--out", folder, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr

    def history(self, seconds, end=None):
        end = end or self.end
        return self.json(f"/api/history?meter=tank-1&from={int(end - seconds)}&to={int(end)}")

    def in_csv(self, data):
        return sum(1 for row in csv_rows(self.out) if data["from"] <= epoch_of(row["time"]) <= data["to"])

    def test_the_spike_shows_in_every_range_that_holds_it(self):
        readings = [(epoch_of(row["time"]), float(row["ph"])) for row in csv_rows(self.out)]
        for days, end in ((30, None), (7, None), (1, self.spike + self.DAY / 2)):
            with self.subTest(days=days):
                data = self.history(days * self.DAY, end)
                points = data["points"]
                self.assertLessEqual(len(points["time"]), 1001)
                self.assertEqual(max(points["ph_max"]), 12.5)
                self.assertGreater(data["bucket"], 0)
                self.assertEqual(sum(points["readings"]), self.in_csv(data))
                # The pH line goes through the spike, and through each bucket's first and last reading.
                self.assertIn([self.spike, 12.5], [list(point) for point in zip(points["ph_max_time"], points["ph_max"])])
                buckets = {}
                for at, ph in readings:
                    if data["from"] <= at <= data["to"]:
                        buckets.setdefault(at // data["bucket"], []).append((at, ph))
                self.assertEqual([[list(inside[0]), list(inside[-1])] for _, inside in sorted(buckets.items())],
                                 [[[points["ph_first_time"][i], points["ph_first"][i]],
                                   [points["ph_last_time"][i], points["ph_last"][i]]] for i in range(len(points["time"]))])

    def test_runs_and_the_day_between_them(self):
        data = self.history(30 * self.DAY)
        self.assertEqual([run[0] for run in data["runs"]], ["month-a", "month-b"])
        times = data["points"]["time"]
        widest = max(b - a for a, b in zip(times, times[1:]))
        self.assertGreater(widest, self.DAY - 2 * data["bucket"])  # no bucket in the day without readings

    def test_a_short_stretch_is_every_reading(self):
        data = self.history(3600, end=self.spike + 600)
        self.assertEqual(data["bucket"], 0)
        self.assertEqual(len(data["points"]["time"]), self.in_csv(data))
        self.assertIn(12.5, data["points"]["ph"])

    @unittest.skipIf(chromium.find() is None, "headless Chromium is not installed (Debian: apt-get install chromium)")
    def test_the_month_view_in_a_browser(self):
        browser = chromium.Browser(chromium.find())
        self.addCleanup(browser.close)
        browser.go(f"http://127.0.0.1:{self.port}/meter?meter=tank-1&range=30d")
        found = browser.wait("(() => { const c = document.getElementById('charts').dataset;"
                             " return c.range === '30d' && c.points > 0 ? [c.points, c.highest, c.runs] : null; })()",
                             "the month's chart")
        self.assertLessEqual(int(found[0]), 1001)
        self.assertEqual((float(found[1]), found[2]), (12.5, "month-a month-b"))
        # The pH line itself (not only the band of the lowest and highest) rises to the spike,
        # near the top of the chart, where the readings of pH 7 lie near its foot.
        self.assertLess(browser.evaluate(PH_LINE_TOP), 0.15)
        shots = os.path.join(os.environ.get("BRENLOW_BUILD_DIR", self.out), "serve-screenshots")
        os.makedirs(shots, exist_ok=True)
        browser.screenshot(os.path.join(shots, "meter-month.png"))
        self.assertEqual(page_errors(browser), [])

    def test_parameters(self):
        cases = [  # (query, the one line's start)
            ("meter=tank-1&from=10", "parameter to is missing"),
            ("meter=tank-1&from=20&to=10", "bad span from 20 to 10"),
            ("meter=tank-1&from=0&to=99999999999", "bad span"),
            ("meter=tank-1&from=-5&to=10", "bad from"),
            ("meter=tank-1&from=1.5&to=10", "bad from"),
            ("meter=t'1&from=1&to=10", "bad meter"),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                status, _, body = self.get("/api/history?" + query)
                self.assertEqual(status, 400, body)
                self.assertOneLine(body)
                self.assertTrue(body.decode().startswith(expected), body)
        status, _, body = self.get("/api/meter?meter=tank-1&range=24h")
        self.assertEqual(status, 400)
        self.assertIn(b"one of 10m, 1h", body)

    def test_a_queue_of_history_requests_is_refused_quickly_and_live_answers_go_on(self):
        history = self.server.routes.history
        with unittest.mock.patch("brenlow.web.history.QUEUE_WAIT", 0.2):
            history._turn.acquire()  # a long query of another page
            try:
                for path in ("/api/history?meter=tank-1&from=1&to=100", "/api/runs"):
                    with self.subTest(path=path):
                        status, headers, body = self.get(path)
                        self.assertEqual((status, headers["Retry-After"]), (503, "2"), body)
                        self.assertOneLine(body)
                self.assertEqual(self.get("/api/lab")[0], 200)
            finally:
                history._turn.release()
        self.assertEqual(self.get("/api/history?meter=tank-1&from=1&to=100")[0], 200)


class SlowClients(ServedFolder):
    """Connections that send their request slowly, or not at all, or too much of it: a request
    must arrive whole by its deadline, only a few connections are read at once, and a page's
    request is still answered."""

    SENDING = 4

    def setUp(self):
        limits = unittest.mock.patch.multiple(connections, REQUEST_DEADLINE=0.5, MAX_SENDING=self.SENDING)
        limits.start()
        self.addCleanup(limits.stop)
        super().setUp()

    def fill(self):
        write_csv(os.path.join(self.out, "readings.csv"), reading_rows(RUN, "tank-1", range(1, 4), NOW - 3))

    def connect(self, sent=b""):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(connection.close)
        connection.sendall(sent)
        connection.setblocking(False)
        return connection

    def ended(self, connection):
        """Whether the server ended the connection, having answered nothing on it."""
        try:
            data = connection.recv(65536)
        except BlockingIOError:
            return False
        except ConnectionResetError:
            return True
        self.assertEqual(data, b"")
        return True

    def answered(self, path):
        try:
            return self.get(path)[0] == 200
        except OSError:  # closed at once: every place taken
            return False

    def handler_threads(self):
        return sum(1 for thread in threading.enumerate() if "process_request_thread" in thread.name)

    def test_a_request_dribbled_a_byte_at_a_time_is_dropped_at_its_deadline(self):
        # Its headers, or a form's body after them (the body's length within the limit).
        for start in (b"GET /api/lab HTTP/1.0\r\nX-Slow: ",
                      b"POST /login HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      b"Content-Length: 8000\r\n\r\nuser="):
            with self.subTest(start=start[:4]):
                connection = self.connect(start)

                def dropped():
                    try:
                        connection.send(b"a")  # a byte every 50 ms: no single read waits long
                    except OSError:
                        return True
                    return self.ended(connection)
                wait_for(dropped, "the dribbling connection to be dropped", timeout=30)
                self.assertEqual(self.get("/api/lab")[0], 200)

    def test_over_the_cap_a_connection_is_closed_at_once_and_a_page_answered_once_others_end(self):
        before = self.handler_threads()  # of servers of tests before, still ending
        with unittest.mock.patch.multiple(connections, REQUEST_DEADLINE=60, SENDING_GRACE=60):
            silent = [self.connect() for _ in range(self.SENDING)]
            wait_for(lambda: self.handler_threads() >= before + self.SENDING, "the silent connections to be taken")
            over = [self.connect(b"GET /api/lab HTTP/1.0\r\n\r\n") for _ in range(2 * self.SENDING)]
            wait_for(lambda: all(self.ended(connection) for connection in over), "the connections over the cap "
                     "to be closed", timeout=20)
            self.assertLessEqual(self.handler_threads(), before + self.SENDING)
            self.assertFalse(any(self.ended(connection) for connection in silent))
            for connection in silent:
                connection.close()
            wait_for(lambda: self.answered("/api/lab"), "the page to be answered", timeout=20)

    def test_a_page_is_answered_while_slow_connections_fill_the_cap(self):
        # The connection sending longest makes room once it had its grace: the page's request,
        # which arrives at once, is answered.
        with unittest.mock.patch.multiple(connections, REQUEST_DEADLINE=60, SENDING_GRACE=0.2):
            slow = [self.connect(b"GET /api/lab HTTP/1.0\r\n") for _ in range(3 * self.SENDING)]
            wait_for(lambda: self.answered("/api/lab"), "the page to be answered", timeout=20)
            wait_for(lambda: sum(not self.ended(connection) for connection in slow) == self.SENDING - 1,
                     "the longest sending to be cut off")
            self.assertEqual(sum(not self.ended(connection) for connection in slow), self.SENDING - 1)

    def test_a_request_larger_than_the_limit_is_refused(self):
        filler = b"".join(b"X-Filler-%d: %s\r\n" % (n, b"a" * 1000) for n in range(40))
        status, _, body = self.raw(b"GET /api/lab HTTP/1.0\r\n" + filler + b"\r\n")
        self.assertEqual(status, 431, body)
        self.assertOneLine(body)


class AFieldAdded(ServedFolder):
    """A field declared in brenlow.core.reading reaches the live answers and the pages' declaration
    with no other change."""

    CONDUCTIVITY = Field("conductivity", "float", "conductivity_us", "conductivity", "conductivity", "conductivity",
                         "DOUBLE", "µS/cm", 1, "conductivity")

    def fill(self):
        rows = reading_rows(RUN, "tank-1", range(1, 4), time.time() - 3)
        for number, row in enumerate(rows):
            row["conductivity_us"] = "" if number == 1 else 100 + number
        write_csv(os.path.join(self.out, "readings.csv"), rows, columns=[*CSV_COLUMNS, "conductivity_us"])
        declared = unittest.mock.patch.object(reading, "FIELDS", (*FIELDS, self.CONDUCTIVITY))
        declared.start()
        self.addCleanup(declared.stop)

    def test_in_the_live_answers_and_the_pages_declaration(self):
        self.assertEqual(self.json("/api/lab")["meters"][0]["conductivity"], 102)
        data = self.json("/api/meter?meter=tank-1")
        self.assertEqual(data["latest"]["conductivity"], 102)
        self.assertEqual(data["points"]["conductivity"], [100, None, 102])
        self.assertEqual(set(data["points"]), POINT_KEYS | {"conductivity"})
        self.assertEqual(self.declared()["fields"][-1],
                         {"name": "conductivity", "label": "conductivity", "unit": "µS/cm", "digits": 1})


class Symlinks(ServedFolder):
    """Files in the folder that are symlinks to files outside it are not read."""

    def fill(self):
        self.outside = tempfile.mkdtemp(prefix="brenlow-outside-")
        self.addCleanup(shutil.rmtree, self.outside, True)
        write_csv(os.path.join(self.out, "readings.csv"), reading_rows(RUN, "tank-1", range(1, 4), NOW - 3))
        write_csv(os.path.join(self.outside, "readings.csv"), reading_rows("outside-run", "secret", range(1, 4), NOW))
        write_events(self.outside, [Event(RUN, "tank-1", "ph", "high", NOW - 2, None, 7.5, 7.2)])
        with open(os.path.join(self.outside, "brenlow.duckdb"), "w") as file:
            file.write("not read")
        os.symlink(os.path.join(self.outside, "readings.csv"), os.path.join(self.out, "readings-20991231T000000Z.csv"))
        os.symlink(os.path.join(self.outside, EVENTS_CSV), os.path.join(self.out, EVENTS_CSV))
        os.symlink(os.path.join(self.outside, "brenlow.duckdb"), os.path.join(self.out, "brenlow.duckdb"))

    def test_symlinks_out_of_the_folder_are_not_followed(self):
        lab = self.json("/api/lab")
        self.assertEqual(lab["run_id"], RUN)
        self.assertEqual([tile["meter"] for tile in lab["meters"]], ["tank-1"])
        self.assertEqual(lab["alarms"], [])
        status, _, body = self.get("/api/runs")
        self.assertEqual(status, 503)
        self.assertOneLine(body)
        self.assertIn(b"outside the served folder", body)
        for path in ("/readings-20991231T000000Z.csv", "/events.csv", "/brenlow.duckdb"):
            self.assertEqual(self.get(path)[0], 404)


class History(RecordedFolder):
    """Past runs from the DuckDB file of a real (simulated) run."""

    @classmethod
    def record(cls, folder):
        result = brenlow("log", "--simulate", "--readings", "8", "--period", "0.05", "--run-id", "r1", "--quiet",
                         "--out", folder)
        assert result.returncode == 0, result.stderr

    def test_runs_and_one_run(self):
        # The readings the run took (a slot overrun on a slow build is skipped, not read).
        numbers = [int(row["reading"]) for row in csv_rows(self.recorded)]
        runs = self.json("/api/runs")["runs"]
        self.assertEqual([(run["run_id"], run["readings"]) for run in runs], [("r1", len(numbers))])
        self.assertFalse(runs[0]["running"])
        run = self.json("/api/run?run=r1")
        self.assertEqual((run["meters"], run["meter"], run["bucket"]), (["meter-1"], "meter-1", 0))
        rows = csv_rows(self.recorded)
        self.assertEqual(run["points"]["time"], [epoch_of(row["time"]) for row in rows])
        self.assertEqual(run["points"]["ph"], [float(row["ph"]) for row in rows])
        self.assertEqual(run["points"]["ph_max"], run["points"]["ph"])
        self.assertEqual(run["summary"][0]["readings"], len(numbers))
        self.assertEqual([r[0] for r in run["runs"]], ["r1"])

    def test_downloads(self):
        status, headers, body = self.get("/download/plot.svg?run=r1")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"<svg"), body[:80])
        self.assertIn('filename="r1.svg"', headers["Content-Disposition"])
        status, headers, body = self.get("/download/run.parquet?run=r1")
        self.assertEqual(status, 200)
        self.assertEqual(body[:4], b"PAR1")
        self.assertEqual(os.listdir(self.out), os.listdir(self.recorded))  # nothing written into the folder

    def test_an_unknown_run(self):
        for path in ("/api/run?run=r2", "/download/plot.svg?run=r2", "/download/run.parquet?run=r2",
                     "/download/plot.svg?run=r1&meter=tank-9"):
            with self.subTest(path=path):
                status, _, body = self.get(path)
                self.assertEqual(status, 404, body)
                self.assertOneLine(body)

    def test_a_locked_database_is_busy_not_waited_for(self):
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, sys, time\n"
             "file = open(sys.argv[1], 'r+b')\nfcntl.lockf(file, fcntl.LOCK_EX)\nprint('held', flush=True)\n"
             "time.sleep(60)\n", os.path.join(self.out, "brenlow.duckdb")], stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "held")
        for path in ("/api/runs", "/api/run?run=r1", "/download/run.parquet?run=r1"):
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 503, body)
                self.assertEqual(headers["Retry-After"], "2")
                self.assertIn(f"busy (held by process {holder.pid})".encode(), body)
                self.assertOneLine(body)
        holder.kill()
        self.assertEqual(self.get("/api/runs")[0], 200)


class Command(unittest.TestCase):
    """The command line: bad values are one line and status 2."""

    def test_bad_values(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        with open(os.path.join(folder, "a-file"), "w"):
            pass
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        cases = [  # (arguments, text of the one line)
            (["--port", "abc"], "bad --port 'abc'"), (["--port", "70000"], "bad --port '70000'"),
            (["--port", "-1"], "bad --port '-1'"), (["--port", ""], "bad --port ''"),
            (["--out", os.path.join(folder, "a-file")], "not a folder"),
            (["--host", "256.1.1.1", "--port", "0"], "cannot listen on 256.1.1.1"),
            (["--port", str(taken.getsockname()[1])], "cannot listen on 127.0.0.1"),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                if "--out" not in arguments:
                    arguments = arguments + ["--out", folder]
                result = brenlow("serve", *arguments, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(expected, result.stderr)
                self.assertNotIn("Traceback", result.stderr)

    def test_all_addresses_warn_and_sigterm_ends(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        served = subprocess.Popen([COMMAND, "serve", "--out", folder, "--host", "0.0.0.0", "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = served.stdout.readline()
        port = re.search(r"http://0\.0\.0\.0:(\d+)/", line).group(1)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/lab", timeout=10) as answer:
            self.assertIsNone(json.loads(answer.read())["run_id"])
        served.send_signal(signal.SIGTERM)
        stdout, stderr = served.communicate(timeout=30)
        self.assertEqual(served.returncode, 0, stderr)
        self.assertEqual(stderr.strip().splitlines(), [
            "brenlow serve: warning: listening on 0.0.0.0: anyone on the network who can reach this machine "
            "can read the page",
            "brenlow serve: warning: logins to 0.0.0.0 over plain HTTP: passwords and session cookies cross the "
            "network readable by anyone on the way; give --tls-cert and --tls-key"])


    def test_a_folder_no_logger_made_yet_is_waited_for(self):
        # Started at boot beside the logger, serve may come first: it says so and serves the folder
        # once the logger makes it.
        parent = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, parent)
        folder = os.path.join(parent, "lab", "data")
        served = subprocess.Popen([COMMAND, "serve", "--out", folder, "--port", "0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.addCleanup(served.kill)
        port = re.search(r"http://127\.0\.0\.1:(\d+)/", served.stdout.readline()).group(1)
        self.assertIn(f"{folder} does not exist yet: waiting for brenlow log to make it", served.stdout.readline())

        def meters():
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/lab", timeout=10) as answer:
                return [tile["meter"] for tile in json.loads(answer.read())["meters"]]
        self.assertEqual(meters(), [])
        os.makedirs(folder)
        write_csv(os.path.join(folder, "readings.csv"), reading_rows("late-1", "tank-1", [1, 2], time.time()))
        wait_for(lambda: meters() == ["tank-1"], "the folder's meter on the page")
        served.send_signal(signal.SIGTERM)
        _, stderr = served.communicate(timeout=30)
        self.assertEqual((served.returncode, stderr), (0, ""))


@unittest.skipIf(chromium.find() is None, "headless Chromium is not installed (Debian: apt-get install chromium)")
class InABrowser(unittest.TestCase):
    """A simulated lab of two meters logged, `brenlow serve` over it, the pages in Chromium."""

    PERIOD = 0.5

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="brenlow-browser-")
        self.addCleanup(shutil.rmtree, self.out, True)
        self.shots = os.path.join(os.environ.get("BRENLOW_BUILD_DIR", self.out), "serve-screenshots")
        os.makedirs(self.shots, exist_ok=True)
        lab = VirtualLab(2)
        self.addCleanup(lab.stop)
        config = os.path.join(self.out, "lab.toml")
        with open(config, "w") as file:
            file.write(f'endpoint = "{lab.endpoint}"\nperiod = {self.PERIOD}\nwindow = 10\n')
            for number in (1, 2):
                file.write(f'[[meter]]\nname = "tank-{number}"\nph-node = "ns=2;s=VirtualPhMeter0{number}.pH"\n'
                           f'temperature-node = "ns=2;s=VirtualPhMeter0{number}.temperature"\n')
        self.logger = Running("log", "--config", config, "--run-id", "browser-1", "--quiet", "--out", self.out)
        self.addCleanup(self.stop_logging)
        wait_for(lambda: {row["meter"] for row in csv_rows(self.out)} == {"tank-1", "tank-2"}, "a reading of each meter")
        self.served = subprocess.Popen([COMMAND, "serve", "--out", self.out, "--port", "0"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_serving)
        self.url = re.search(r"(http://\S+/)", self.served.stdout.readline()).group(1)
        self.browser = chromium.Browser(chromium.find())
        self.addCleanup(self.browser.close)

    def stop_logging(self):
        if self.logger.process.poll() is None:
            self.logger.process.send_signal(signal.SIGTERM)
        self.logger.finish(60)

    def stop_serving(self):
        self.served.send_signal(signal.SIGTERM)
        _, stderr = self.served.communicate(timeout=30)
        self.assertEqual(stderr, "")

    def tiles(self):
        return self.browser.evaluate("""[...document.querySelectorAll('.tile')].map(tile => {
            const field = name => tile.querySelector('[data-field=' + name + ']').textContent;
            return {meter: tile.dataset.meter, status: field('status'), ph: field('ph'), mean: field('mean'),
                    temperature: field('temperature'), reading: field('reading'), samples: field('samples')};
        })""")

    def newest(self):
        """{meter: its newest reading number in the CSV file}."""
        return {row["meter"]: int(row["reading"]) for row in csv_rows(self.out)}

    def shown(self, at_least):
        """The tiles, once every meter's shows at least reading `at_least[meter]`."""
        found = []

        def caught_up():
            found[:] = self.tiles()
            numbers = {tile["meter"]: int(re.match(r"no\. (\d+)", tile["reading"]).group(1)) for tile in found}
            return set(numbers) == set(at_least) and all(numbers[m] >= n for m, n in at_least.items())
        wait_for(caught_up, f"the tiles to show readings {at_least}", timeout=15)
        return found

    def check_tiles(self, tiles):
        """Each tile shows the values of its reading's CSV row, and "ok" when that reading is whole
        and follows the one before it (a slow machine may overrun a slot: then "missed")."""
        rows = {(row["meter"], int(row["reading"])): row for row in csv_rows(self.out)}
        for tile in tiles:
            number = int(re.match(r"no\. (\d+)", tile["reading"]).group(1))
            row = rows[tile["meter"], number]
            self.assertEqual(tile["ph"], f"{float(row['ph']):.3f}pH")
            self.assertEqual(tile["temperature"], f"{float(row['temperature_c']):.2f} °C")
            self.assertTrue(tile["mean"].startswith(f"{float(row['window_mean_ph']):.4f} ± "), (tile, row))
            self.assertEqual(tile["samples"], counted(int(row["window_samples"]), "reading"))
            whole = row["status"] == reading.OK and (number == 1 or (tile["meter"], number - 1) in rows)
            self.assertEqual(tile["status"], "ok" if whole else "missed", (tile, row))

    def sparklines(self):
        """Per tile: the share of its sparkline's width the drawing spans, the clock times under
        it, and its reading's line."""
        return self.browser.evaluate("""[...document.querySelectorAll('.tile')].map(tile => {
            const width = tile.querySelector('svg.spark').getBoundingClientRect().width;
            const drawn = [...tile.querySelectorAll('svg.spark :is(polygon, polyline, circle)')]
                .map(mark => mark.getBoundingClientRect());
            const spanned = Math.max(...drawn.map(r => r.right)) - Math.min(...drawn.map(r => r.left));
            return {meter: tile.dataset.meter, spanned: drawn.length ? spanned / width : 0,
                    times: [...tile.querySelectorAll('.spark-times span')].map(span => span.textContent),
                    reading: tile.querySelector('[data-field=reading]').textContent};
        })""")

    def test_lab_and_meter_pages(self):
        self.browser.go(self.url)
        self.browser.wait("document.querySelectorAll('.tile').length === 2", "the two tiles")
        self.assertEqual([tile["meter"] for tile in self.tiles()], ["tank-1", "tank-2"])
        # The tiles show the newest rows: those of the CSV file as it was just before looking.
        newest = self.newest()
        self.check_tiles(self.shown(newest))
        # The next reading appears without reloading the page.
        self.check_tiles(self.shown({meter: number + 1 for meter, number in self.newest().items()}))
        self.browser.screenshot(os.path.join(self.shots, "lab.png"))
        legend = self.browser.evaluate("[...document.querySelectorAll('#legend .badge')]"
                                       ".map(badge => [badge.textContent, badge.title])")
        self.assertEqual([tuple(state) for state in legend], list(STATES))
        # A run of seconds spans its sparklines' width, not its minute's sixtieth of the hour:
        # from its first reading's minute to its newest reading's, on a desktop and on a phone.
        first = {}
        for row in csv_rows(self.out):
            first.setdefault(row["meter"], time.strftime("%H:%M", time.localtime(epoch_of(row["time"]))))
        for width, height in ((1280, 800), (390, 844)):
            self.browser.resize(width, height)
            for spark in self.sparklines():
                self.assertGreater(spark["spanned"], 0.9, (width, spark))
                newest = re.search(r" at (\d\d:\d\d)", spark["reading"]).group(1)
                self.assertEqual(spark["times"], [first[spark["meter"]], newest], spark)
        self.browser.screenshot(os.path.join(self.shots, "lab-phone.png"))
        self.browser.resize(1280, 800)

        self.browser.go(self.url + "meter?meter=tank-2")
        size = self.browser.wait("""(() => { const c = document.querySelector('.ph-chart canvas');
            const n = Number(document.getElementById('charts').dataset.points || 0);
            return c && c.width > 0 && c.height > 0 && n > 0 ? [c.width, c.height, n] : null; })()""", "the chart")
        self.assertGreater(size[0], 300)
        points = size[2]
        self.browser.wait(f"Number(document.getElementById('charts').dataset.points) >= {points + 2}",
                          "new readings on the chart", timeout=10)
        last = int(self.browser.evaluate("document.getElementById('charts').dataset.last"))
        times = [round(epoch_of(row["time"]) * 1000) for row in csv_rows(self.out) if row["meter"] == "tank-2"]
        self.assertIn(last, times)
        self.assertGreaterEqual(last, times[-3])
        self.assertTrue(self.browser.evaluate("document.querySelector('.temp-chart canvas').width > 0"))
        self.assertRegex(self.browser.evaluate("document.querySelector('#facts [data-field=samples]').textContent"),
                         r"^\d+ readings?$")
        self.browser.screenshot(os.path.join(self.shots, "meter.png"))
        # Hovering shows a reading's values; dragging across zooms in and offers the way back.
        box = self.browser.evaluate("(() => { const r = document.querySelector('.ph-chart .u-over')"
                                    ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()")
        middle_y = box[1] + box[3] / 2
        legend = ("(() => { const v = document.querySelectorAll('.ph-chart .u-legend .u-value');"
                  " return v.length > 1 && /^\\d+\\.\\d{4}$/.test(v[1].textContent) ? "
                  "[v[0].textContent, v[1].textContent] : null; })()")
        hovered = []
        for fraction in (0.1, 0.9):
            self.browser.call("Input.dispatchMouseEvent", session=True, type="mouseMoved",
                              x=box[0] + box[2] * fraction, y=middle_y)
            hovered.append(self.browser.wait(legend, "the hovered values"))
            self.assertRegex(hovered[-1][0], r"\d\d:\d\d:\d\d")
        self.assertNotEqual(hovered[0][0], hovered[1][0])  # two readings' times, under the cursor
        for kind, fraction in (("mousePressed", 0.3), ("mouseMoved", 0.5), ("mouseReleased", 0.6)):
            self.browser.call("Input.dispatchMouseEvent", session=True, type=kind, x=box[0] + box[2] * fraction,
                              y=middle_y, button="left", buttons=1 if kind != "mouseReleased" else 0, clickCount=1)
        self.browser.wait("!document.getElementById('follow').classList.contains('hidden')", "the zoom's way back")

        # The run ended and the logger started again: the meter's page goes on across both runs.
        self.logger.process.send_signal(signal.SIGTERM)
        status, _, stderr = self.logger.finish()
        self.assertEqual(status, 0, stderr)
        self.logger = Running("log", "--config", os.path.join(self.out, "lab.toml"), "--run-id", "browser-2", "--quiet",
                              "--out", self.out)
        self.browser.go(self.url + "meter?meter=tank-2&range=10m")
        self.browser.wait("document.getElementById('charts').dataset.runs === 'browser-1 browser-2'",
                          "the meter's readings of both runs", timeout=20)
        self.browser.screenshot(os.path.join(self.shots, "meter-two-runs.png"))

        # The past-runs page shows the first run, its chart and its downloads, the second as running.
        self.browser.go(self.url + "runs?run=browser-1")
        self.browser.wait("document.querySelector('#runs-table tr.running[data-run=\"browser-2\"]') !== null",
                          "the running run marked", timeout=40)
        self.browser.wait("document.querySelectorAll('#summary tr[data-run=\"browser-1\"]').length === 2 && "
                          "document.querySelector('#charts .ph-chart canvas') !== null", "the run's summary and chart")
        links = self.browser.evaluate("[...document.querySelectorAll('#downloads a')].map(a => a.getAttribute('href'))")
        self.assertEqual(links, ["/download/plot.svg?run=browser-1&meter=tank-1", "/download/run.parquet?run=browser-1",
                                 "/report?run=browser-1"])
        self.browser.screenshot(os.path.join(self.shots, "runs.png"))
        # On a phone, a tap on the run's card at the end of the list brings its chart into sight,
        # right below the run's summary, which shows once: the charted meter's card (the list
        # leaves the run's cards out).
        self.browser.resize(390, 844)
        self.browser.go(self.url + "runs")
        self.browser.wait("document.querySelectorAll('#runs-table tr[data-run]').length === 4", "the runs' cards")
        self.browser.tap('#runs-table tr[data-run="browser-1"]:last-child')
        self.browser.wait("document.querySelector('#charts .ph-chart canvas') !== null", "the run's chart")
        shown = self.browser.evaluate("""(() => {
            const cards = [...document.querySelectorAll('tr[data-run="browser-1"]')].filter(card => card.offsetParent);
            return {cards: cards.map(card => [card.querySelector('td[data-label=meter]').textContent,
                                              card.getBoundingClientRect().top]),
                    chart: document.querySelector('#charts .ph-chart').getBoundingClientRect().top,
                    screen: innerHeight}; })()""")
        self.assertEqual([meter for meter, _ in shown["cards"]], ["tank-2"], shown)
        self.assertLess(shown["chart"] - shown["cards"][0][1], shown["screen"], shown)
        self.assertTrue(0 <= shown["chart"] < shown["screen"], shown)
        self.browser.screenshot(os.path.join(self.shots, "runs-phone.png"))
        # Not one error on any page: no failed load, no refusal of the Content-Security-Policy. A
        # "busy" answer (503) while the logger writes the database is one the pages ask again.
        self.assertEqual(page_errors(self.browser), [])


if __name__ == "__main__":
    unittest.main()
