"""`brenlow serve` under load, for docs/RELIABILITY.md: its resident memory and threads while
many clients ask histories it has not kept (each another meter or stretch), and its threads
while thousands of connections dribble their request a byte at a time, with the live page asked
meanwhile. Prints a table of figures (markdown); needs a folder with a database (for example one
made by bench/month_lab.py and `brenlow repair`).

    python3.13 bench/serve_load.py --brenlow build/bin/brenlow --folder LAB_DIR \\
        [--clients 200] [--minutes 3] [--dribblers 3000] [--dribble-seconds 75]
"""
import argparse
import datetime
import json
import random
import re
import selectors
import socket
import subprocess
import threading
import time

from serve_month_row import get, resident_mb, summary

SAMPLE_EVERY = 5.0      # seconds between two looks at the server's memory and threads
DRIBBLE_EVERY = 5.0     # seconds between two bytes of a dribbling connection
SPANS = (3600, 6 * 3600, 86400, 3 * 86400, 6 * 86400)  # seconds a history client asks for


def threads(pid):
    with open(f"/proc/{pid}/status") as file:
        return int(re.search(r"Threads:\s+(\d+)", file.read()).group(1))


def epoch(text):
    return datetime.datetime.fromisoformat(str(text).replace("Z", "+00:00")).replace(
        tzinfo=datetime.UTC).timestamp()


class Sampler(threading.Thread):
    """(seconds since the start, resident MB, threads) of the process every SAMPLE_EVERY s."""

    def __init__(self, pid, stop):
        super().__init__(daemon=True)
        self.pid, self.stop, self.samples = pid, stop, []

    def run(self):
        began = time.monotonic()
        while True:
            self.samples.append((time.monotonic() - began, resident_mb(self.pid), threads(self.pid)))
            if self.stop.wait(SAMPLE_EVERY):
                return


def history_load(base, pid, clients, minutes):
    """Rows of `clients` clients each asking, one after another, the history of a random meter
    over a random stretch of the database's time (a busy answer waited out as the pages do)."""
    runs = json.loads(get(base + "/api/runs")[2])["runs"]
    meters = sorted({run["meter"] for run in runs})
    first, last = min(epoch(run["started"]) for run in runs), max(epoch(run["ended"]) for run in runs)
    stop, times, lock = threading.Event(), [], threading.Lock()

    def client(seed):
        chance = random.Random(seed)
        while not stop.is_set():
            span = min(chance.choice(SPANS), int(last - first))
            end = chance.randint(int(first + span), int(last))
            seconds, status, _ = get(f"{base}/api/history?meter={chance.choice(meters)}&from={end - span}&to={end}")
            with lock:
                times.append((seconds, status))
            if status == 503:
                stop.wait(2.0)  # Retry-After
    start_rss, start_threads = resident_mb(pid), threads(pid)
    sampler = Sampler(pid, stop)
    sampler.start()
    workers = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(clients)]
    for worker in workers:
        worker.start()
    time.sleep(minutes * 60)
    stop.set()
    for worker in workers:
        worker.join()
    sampler.join()
    rss = [mb for _, mb, _ in sampler.samples]
    counts = {status: sum(1 for _, s in times if s == status) for status in {s for _, s in times}}
    return [
        (f"{clients} clients asking histories not kept (a random one of {len(meters)} meters, 1 hour to 6 days) "
         f"for {minutes:g} minutes", ", ".join(f"{n} status {s}" for s, n in sorted(counts.items())) + "; answered: "
         + summary([t if s == 200 else None for t, s in times if s != 503])),
        ("resident memory of serve: at the start, then each minute under that load",
         f"{start_rss:.0f} MB, then " + ", ".join(f"{mb:.0f}" for at, mb, _ in sampler.samples[::int(60 / SAMPLE_EVERY)])
         + f" MB (most {max(rss):.0f}, last {rss[-1]:.0f})"),
        ("threads of serve: at the start, most under that load",
         f"{start_threads}, most {max(n for _, _, n in sampler.samples)}"),
    ]


def dribble(base, pid, count, seconds):
    """Rows of `count` connections each sending its request line, then a header a byte every
    DRIBBLE_EVERY s, for `seconds` from the first one's start, while the lab's answer is asked
    every SAMPLE_EVERY s."""
    host, port = re.match(r"http://([^:/]+):(\d+)", base).groups()
    watch = selectors.DefaultSelector()
    opened, refused, closed_at, live, samples = [], 0, {}, [], []
    began = time.monotonic()
    next_byte = next_sample = began

    def close(connection):
        closed_at.setdefault(connection, time.monotonic() - began)
        watch.unregister(connection)
        connection.close()
    while time.monotonic() - began < seconds:
        for _ in range(min(50, count - len(opened) - refused)):
            try:
                connection = socket.create_connection((host, int(port)), timeout=5)
                connection.sendall(b"GET /api/lab HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Dribble: ")
            except OSError:
                refused += 1
                continue
            connection.setblocking(False)
            opened.append(connection)
            watch.register(connection, selectors.EVENT_READ)
        now = time.monotonic()
        if now >= next_sample:
            samples.append((now - began, threads(pid)))
            live.append(get(base + "/api/lab", timeout=5)[:2])
            next_sample += SAMPLE_EVERY
        if now >= next_byte:
            for connection in opened:
                if connection not in closed_at:
                    try:
                        connection.send(b"a")
                    except OSError:
                        close(connection)
            next_byte += DRIBBLE_EVERY
        for key, _ in watch.select(timeout=0.05):
            try:
                data = key.fileobj.recv(65536)
            except OSError:
                data = b""
            if not data:
                close(key.fileobj)
    for connection in opened:
        if connection not in closed_at:
            connection.close()
    ends = sorted(closed_at.values())
    return [
        (f"{count} connections sending their request a byte every {DRIBBLE_EVERY:g} s, for {seconds:g} s",
         f"{len(opened)} connected ({refused} refused); the server closed {len(ends)} of them"
         + (f", the last {ends[-1]:.0f} s after the first connected" if ends else "")
         + f"; {len(opened) - len(ends)} still open at {seconds:g} s"),
        ("threads of serve meanwhile (every 5 s)", ", ".join(f"{n}" for _, n in samples)),
        ("the lab's answer asked meanwhile (every 5 s)", summary([t if s == 200 else None for t, s in live])),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--brenlow", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--minutes", type=float, default=3.0)
    parser.add_argument("--dribblers", type=int, default=3000)
    parser.add_argument("--dribble-seconds", type=float, default=75.0)
    args = parser.parse_args()
    rows = []
    for load in ("history", "dribble"):
        served = subprocess.Popen([args.brenlow, "serve", "--out", args.folder, "--port", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            base = re.search(r"(http://\S+?)/ ", served.stdout.readline()).group(1)
            while get(base + "/api/lab")[1] != 200:
                time.sleep(0.2)
            if load == "history" and args.clients:
                rows += history_load(base, served.pid, args.clients, args.minutes)
            elif load == "dribble" and args.dribblers:
                rows += dribble(base, served.pid, args.dribblers, args.dribble_seconds)
        finally:
            served.terminate()
            served.wait(30)
    print("| what | result |\n|---|---|")
    for row in rows:
        print(f"| {' | '.join(row)} |")


if __name__ == "__main__":
    main()
