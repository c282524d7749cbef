"""Row 9 of make bench: a logger's slots with and without `brenlow serve` answering a busy page
(CLIENTS clients asking for the meter's new readings, as the meter page does, for the whole run),
and the page's answer times."""
import json
import re
import statistics
import subprocess
import threading
import time
import urllib.error
import urllib.request

from harness import Line
from logger_row import csv_readings, logger_command

PERIOD = "0.01"
SLOTS = 3000            # 30 s at PERIOD
CLIENTS = 50
ASK_EVERY = 1.0         # seconds between one client's questions, as the meter page asks
METER = "meter-1"       # the simulated meter's name
REPEATS = 2             # runs of each kind, interleaved (a shared machine's noise shows between them)


def _run(bench, label, clients):
    """Runs the logger for SLOTS slots, with `clients` clients polling a `brenlow serve` of its
    folder meanwhile; (slots taken or an error text, answer times in seconds, failures)."""
    out = bench.folder("serve", label)
    logger = subprocess.Popen(logger_command(bench, out, PERIOD, "--readings", str(SLOTS)),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    served, times, failures, stop = None, [], [], threading.Event()
    workers = []
    if clients:
        served = subprocess.Popen([bench.args.brenlow, "serve", "--out", out, "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        url = re.search(r"(http://\S+/)", served.stdout.readline()).group(1)
        lock = threading.Lock()

        def client(number):
            after = 0
            time.sleep(number * ASK_EVERY / clients)  # spread over the second, as pages would be
            while not stop.is_set():
                began = time.perf_counter()
                try:
                    with urllib.request.urlopen(f"{url}api/meter?meter={METER}&after={after}", timeout=10) as answer:
                        body = answer.read()
                    found = json.loads(body)["points"]["time"]
                    if found:
                        after = round(found[-1] * 1000)
                    with lock:
                        times.append(time.perf_counter() - began)
                except urllib.error.HTTPError as error:
                    if error.code != 404:  # 404: no reading of the meter yet
                        with lock:
                            failures.append(f"status {error.code}")
                except OSError as error:
                    with lock:
                        failures.append(type(error).__name__)
                stop.wait(max(0.0, ASK_EVERY - (time.perf_counter() - began)))
        workers = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(clients)]
        for worker in workers:
            worker.start()
    logger.wait()
    stop.set()
    for worker in workers:
        worker.join()
    if served is not None:
        served.terminate()
        served.wait(timeout=30)
    if logger.returncode != 0:
        return f"not measured: brenlow log ended with status {logger.returncode}: {logger.stderr.read().strip()}", \
            times, failures
    rows = csv_readings(out)
    return sum(row["status"] == "ok" for row in rows), times, failures


def _slots(taken):
    if any(isinstance(count, str) for count in taken):
        return next(count for count in taken if isinstance(count, str))
    return (f"{statistics.median(taken) / SLOTS:.1%} of the slots taken (median of {len(taken)} runs: "
            + ", ".join(f"{count / SLOTS:.1%}" for count in taken) + ")")


def row_serve(bench):
    alone, busy, times, failures = [], [], [], []
    for repeat in range(REPEATS):
        alone.append(_run(bench, f"alone{repeat}", 0)[0])
        taken, answered, failed = _run(bench, f"busy{repeat}", CLIENTS)
        busy.append(taken)
        times += answered
        failures += failed
    quiet = Line("10", f"`brenlow log --simulate --period {PERIOD}`, {SLOTS} slots, no page open", "-",
                 "the logger's slots to compare with the next line")
    quiet.summary = _slots(alone)
    loaded = Line("10", f"the same, with `brenlow serve` answering {CLIENTS} clients that ask for the new readings "
                       f"every {ASK_EVERY:g} s (as the meter page does) for the whole run", "-",
                  "a busy page must cost the logger no slots, and every client must be answered")
    if times:
        ms = sorted(t * 1000 for t in times)
        p95 = ms[min(len(ms) - 1, int(len(ms) * 0.95))]
        answers = (f"{len(times)} answers, {len(failures)} failed; answer time median {statistics.median(ms):.1f} ms, "
                   f"95th percentile {p95:.1f} ms, max {ms[-1]:.0f} ms")
    else:
        answers = f"no answers ({len(failures)} failed)"
    loaded.summary = f"{_slots(busy)}; {answers}"
    return [quiet, loaded]
