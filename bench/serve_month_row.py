"""make bench-serve-month: `brenlow serve` over the folder of make bench-month (a month of a
50-meter lab: its CSV file and database): the time from the command's start to the first answer
of each page, its resident memory after the start, after every kind of answer and after minutes
of polling, and the answer times of the live and the history addresses alone and with 50 clients
polling as the pages do. The section "Serving a month of a lab" of bench/RESULTS.md is written
anew.

    python3.13 bench/serve_month_row.py --brenlow build/bin/brenlow --folder MONTH_DIR/lab \\
        --results bench/RESULTS.md [--clients 50] [--minutes 3]
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import threading
import time
import urllib.error
import urllib.request

SECTION = "## Serving a month of a lab"


def get(url, timeout=30):
    """(seconds, status, body) of a GET."""
    began = time.monotonic()
    try:
        with urllib.request.urlopen(url, timeout=timeout) as answer:
            body = answer.read()
            status = answer.status
    except urllib.error.HTTPError as error:
        body, status = error.read(), error.code
    except OSError:
        body, status = b"", 0
    return time.monotonic() - began, status, body


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as file:
        return int(re.search(r"VmRSS:\s+(\d+)", file.read()).group(1)) / 1024


class Poller(threading.Thread):
    """A page left open: the lab's answer and a meter's new readings every second, and the meter's
    last 24 hours every 30 seconds (as the meter page showing 24 hours does)."""

    def __init__(self, base, meter, newest, stop, times, history_times, live_meter=None):
        super().__init__(daemon=True)
        self.base, self.meter, self.newest, self.stop = base, meter, newest, stop
        self.live_meter = live_meter or meter
        self.times, self.history_times = times, history_times

    def run(self):
        history_at = time.monotonic() + 30 * random.random()
        after_ms = 0
        while not self.stop.is_set():
            began = time.monotonic()
            for path in ("/api/lab", f"/api/meter?meter={self.live_meter}&range=1h&after={after_ms}"):
                seconds, status, body = get(self.base + path)
                self.times.append((seconds, status))
                if status == 200 and path.startswith("/api/meter"):
                    times = json.loads(body)["points"]["time"]
                    after_ms = round(times[-1] * 1000) if times else after_ms
            if began >= history_at:
                history_at += 30
                seconds, status, _ = get(f"{self.base}/api/history?meter={self.meter}&from={self.newest - 86400}"
                                         f"&to={self.newest}")
                self.history_times.append((seconds, status))
            self.stop.wait(max(0.0, 1.0 - (time.monotonic() - began)))


def answer_times(base, paths, rounds):
    """{path: [seconds]} of `rounds` GETs of each path, one after another; failures as None."""
    found = {path: [] for path in paths}
    for _ in range(rounds):
        for path in paths:
            seconds, status, _ = get(base + path)
            found[path].append(seconds if status == 200 else None)
    return found


def summary(times):
    done = sorted(t for t in times if t is not None)
    failed = len(times) - len(done)
    if not done:
        return f"all {failed} failed"
    p95 = done[min(len(done) - 1, int(len(done) * 0.95))]
    text = f"median {statistics.median(done) * 1000:.0f} ms, 95th percentile {p95 * 1000:.0f} ms, max {done[-1] * 1000:.0f} ms"
    return text + (f"; {failed} of {len(times)} busy or failed" if failed else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--brenlow", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--minutes", type=float, default=3.0)
    args = parser.parse_args()

    began = time.monotonic()
    served = subprocess.Popen([args.brenlow, "serve", "--out", args.folder, "--port", "0"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        base = re.search(r"(http://\S+?)/ ", served.stdout.readline()).group(1)
        rows = []
        status = 0
        while status != 200:
            _, status, body = get(base + "/api/lab")
        lab = json.loads(body)
        first_lab = time.monotonic() - began
        meter = lab["meters"][len(lab["meters"]) // 3]["meter"]
        newest = int(lab["meters"][len(lab["meters"]) // 3]["time"])
        after_ms = newest * 1000 - 5000
        start_rss = resident_mb(served.pid)
        rows.append(("start to the lab page's first answer (`/api/lab`: 50 tiles with their sparklines)",
                     f"{first_lab:.2f} s", f"{start_rss:.0f} MB", "at most 2 s, 200 MB"))
        runs = json.loads(get(base + "/api/runs")[2])["runs"]
        week_run = max(runs, key=lambda run: run["readings"])["run_id"]
        firsts = [("the meter page, 1 hour (memory)", f"/api/meter?meter={meter}&range=1h"),
                  ("the meter page, 24 hours", f"/api/history?meter={meter}&from={newest - 86400}&to={newest}"),
                  ("the meter page, 30 days", f"/api/history?meter={meter}&from={newest - 30 * 86400}&to={newest}"),
                  ("the past-runs page (`/api/runs`)", "/api/runs"),
                  (f"a week's run of a meter (`/api/run`)", f"/api/run?run={week_run}&meter={meter}")]
        for label, path in firsts:
            seconds, status, body = get(base + path)
            rows.append((f"first answer: {label}", f"{seconds * 1000:.0f} ms, {len(body) / 1024:.0f} kB (status {status})",
                         "-", "at most 1 s, 1 MB"))
        after_all = resident_mb(served.pid)

        live_paths = ["/api/lab", f"/api/meter?meter={meter}&range=1h&after={after_ms}"]
        history_paths = [f"/api/history?meter=meter-{n:02d}&from={newest - days * 86400}&to={newest}"
                         for n, days in ((3, 1), (11, 7), (29, 30), (41, 1))] + ["/api/runs"]
        alone = answer_times(base, live_paths + history_paths, 5)
        stop, poll_times, history_polls = threading.Event(), [], []
        pollers = [Poller(base, f"meter-{1 + n % 50:02d}", newest, stop, poll_times, history_polls)
                   for n in range(args.clients)]
        for poller in pollers:
            poller.start()
        time.sleep(5)
        busy = answer_times(base, live_paths + history_paths, 5)
        memory = [resident_mb(served.pid)]
        deadline = time.monotonic() + args.minutes * 60
        while time.monotonic() < deadline:
            time.sleep(15)
            memory.append(resident_mb(served.pid))
        stop.set()
        for poller in pollers:
            poller.join()
        for kind, paths in (("live (`/api/lab`, `/api/meter` after a time)", live_paths),
                            ("history (`/api/history` of 1, 7 and 30 days, `/api/runs`)", history_paths)):
            rows.append((f"answer times, {kind}, alone", summary([t for p in paths for t in alone[p]]), "-",
                         "at most 1 s"))
            rows.append((f"answer times, {kind}, with {args.clients} pages polling every second",
                         summary([t for p in paths for t in busy[p]]), "-", "at most 1 s"))
        rows.append((f"the {args.clients} pages' own polls over {args.minutes:g} minutes",
                     summary([seconds if status == 200 else None for seconds, status in poll_times]), "-",
                     "every poll answered"))
        rows.append((f"the {args.clients} pages' own 24-hour histories (one each 30 s)",
                     summary([seconds if status == 200 else None for seconds, status in history_polls]), "-",
                     "at most 1 s, or busy"))
        rows.append(("resident memory: after the start, after each kind of answer, then every 15 s of polling",
                     f"{start_rss:.0f} MB, {after_all:.0f} MB, then {min(memory):.0f} to {max(memory):.0f} MB "
                     f"(first {memory[0]:.0f}, last {memory[-1]:.0f})", f"{max(memory):.0f} MB",
                     "at most 200 MB, flat"))
    finally:
        served.terminate()
        served.wait(30)
    rows.append(with_a_logger(args, [run["run_id"] for run in runs], newest))
    write_section(args.results, rows, args)


def with_a_logger(args, run_ids, newest):
    """A logger of 5 simulated meters writing into a copy of the month's database while `serve`
    answers the 50 pages (live and history) over it: how often the logger found the database
    held for longer than it waits (each time it says "readings queued in memory")."""
    from brenlow.storage import run_ids as claims
    scratch = args.folder.rstrip("/") + "-with-a-logger"
    shutil.rmtree(scratch, True)
    os.makedirs(scratch)
    try:
        shutil.copy(os.path.join(args.folder, "brenlow.duckdb"), scratch)
        for run_id in run_ids:  # repair made the database from the CSV file: nothing to back-fill
            os.makedirs(os.path.join(scratch, claims.CLAIMS), exist_ok=True)
            claims.mark_stored(scratch, run_id)
        logger = subprocess.Popen([args.brenlow, "log", "--simulate", "5", "--period", "1", "--quiet",
                                   "--out", scratch], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        served = subprocess.Popen([args.brenlow, "serve", "--out", scratch, "--port", "0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        base = re.search(r"(http://\S+?)/ ", served.stdout.readline()).group(1)
        stop, poll_times, history_polls = threading.Event(), [], []
        pollers = [Poller(base, f"meter-{1 + n % 50:02d}", newest, stop, poll_times, history_polls,
                          live_meter=f"sim-{1 + n % 5:02d}") for n in range(args.clients)]
        for poller in pollers:
            poller.start()
        time.sleep(args.minutes * 60)
        stop.set()
        for poller in pollers:
            poller.join()
        served.terminate()
        served.wait(30)
        logger.send_signal(signal.SIGINT)
        output, _ = logger.communicate(timeout=120)
    finally:
        shutil.rmtree(scratch, True)
    queued = [line for line in output.splitlines() if "queued in memory" in line]
    return (f"a logger of 5 meters writing into the month's database for {args.minutes:g} minutes while "
            f"{args.clients} pages poll (live every second, 24 hours every 30 s)",
            f"{len(queued)} times the logger queued its readings" + (f" (first: {queued[0][:160]})" if queued else "")
            + f"; the pages' histories: {summary([t if s == 200 else None for t, s in history_polls])}", "-",
            "never queued")


def write_section(path, rows, args):
    with open(path) as file:
        text = file.read()
    before, _, rest = text.partition("\n" + SECTION + "\n")
    after = rest.partition("\n## ")[2]
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    lines = [SECTION, "",
             f"- `brenlow serve` over the folder of the section \"A month of a lab\" (its CSV file and database, "
             f"no logger running); date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; commit {commit}",
             f"- a polling page asks for `/api/lab` and for a meter's readings after the newest it has, every "
             f"second, as the lab and meter pages do; {args.clients} of them at once", "",
             "| what | result | memory | target |", "|---|---|---|---|",
             *(f"| {' | '.join(row)} |" for row in rows), ""]
    section = "\n".join(lines)
    with open(path, "w") as file:
        file.write(before.rstrip("\n") + "\n\n" + section + ("\n## " + after if after else ""))


if __name__ == "__main__":
    main()
