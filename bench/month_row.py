"""make bench-month: a month of a 50-meter lab read every second (bench/month_lab.py), its
database made by `brenlow repair` from the CSV file, then the bytes a reading takes and each
query a lab runs, every figure a whole `brenlow` command (time and peak memory of the process),
side by side with DuckDB's own query on a Parquet file of the same rows: the floor. The section
"A month of a lab" of bench/RESULTS.md is written anew.

    python3.13 bench/month_row.py --python-dir build/python --brenlow build/bin/brenlow \\
        --folder WORK_DIR --results bench/RESULTS.md [--meters 50] [--days 30] [--keep-csv]
"""
import argparse
import json
import os
import subprocess
import sys
import time

SECTION = "## A month of a lab"


def time_peak(command, env=None):
    """(seconds, peak resident MB, stdout) of a command, its peak measured alone by /usr/bin/time."""
    began = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", *command], capture_output=True, text=True, env=env)
    seconds = time.monotonic() - began
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed: {done.stderr.strip()[-500:]}")
    return seconds, int(done.stderr.strip().splitlines()[-1]) / 1024, done.stdout


def floor_command(python, python_dir, target, sql):
    """A process that runs `sql` with DuckDB's read-only query helper (allowed to read files)."""
    code = (f"import sys; sys.path.insert(0, {python_dir!r}); import _brenlow_query; "
            f"_brenlow_query.query({target!r}, {sql!r}, [], True)")
    return [python, "-c", code]


def best(command, repeats=3, env=None):
    """The fastest of a few runs (seconds, its peak MB)."""
    runs = [time_peak(command, env)[:2] for _ in range(repeats)]
    return min(runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--brenlow", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--meters", type=int, default=50)
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--keep-csv", action="store_true", help="use the folder's CSV file if it is there")
    args = parser.parse_args()
    sys.path.insert(0, args.python_dir)
    from brenlow.core.host import load_ops
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import month_lab

    lab = os.path.join(args.folder, "lab")
    readings = args.meters * args.days * 86_400
    rows, notes = [], []
    database = os.path.join(lab, "brenlow.duckdb")
    if os.path.exists(database):
        os.remove(database)
    csv_path = os.path.join(lab, "readings.csv")
    if args.keep_csv and os.path.exists(csv_path):
        notes.append("the CSV file: made by an earlier run of bench/month_lab.py")
    else:
        csv_path, made = month_lab.make(lab, args.meters, args.days, load_ops(opcua=False))
        notes.append(f"the CSV file: {readings:,} readings made by DuckDB in {made:.0f} s")

    seconds, peak, _ = time_peak([args.brenlow, "repair", "--out", lab])
    rows.append(("`brenlow repair` of the whole CSV file into a new database", f"{seconds:.0f} s, "
                 f"{readings / seconds:,.0f} readings/s", f"{peak:.0f} MB", "-", "at least 100,000 readings/s"))

    parquet = os.path.join(args.folder, "month.parquet")
    subprocess.run(floor_command(sys.executable, args.python_dir, database,
                                 f"COPY readings TO '{parquet}' (FORMAT parquet)"), check=True)
    sizes = {"database": os.path.getsize(database), "CSV": os.path.getsize(csv_path), "Parquet": os.path.getsize(parquet)}
    rows.append(("bytes a reading takes", ", ".join(f"{name} {size / readings:.1f}" for name, size in sizes.items()),
                 "-", "Parquet", "database at most 40"))

    _, _, runs_csv = time_peak([args.brenlow, "show", "--out", lab, "--csv"])
    run_id = runs_csv.splitlines()[1].split(",")[0]
    day = "2026-11-20"
    meter_day = (f"SELECT * FROM readings WHERE meter = 'meter-07' AND time >= TIMESTAMP '{day}' "
                 f"AND time < TIMESTAMP '{day}' + INTERVAL 1 day ORDER BY time")
    queries = [
        ("`brenlow show`: the runs", [args.brenlow, "show", "--out", lab],
         "SELECT run_id, meter, min(time), max(time), count(ph), avg(ph), stddev_pop(ph) / sqrt(count(ph)), "
         "min(ph), max(ph), min(temperature), max(temperature) FROM read_parquet('{p}') GROUP BY ALL",
         "at most 1 s"),
        ("one meter's day: `brenlow show --sql` of its 86,400 readings", [args.brenlow, "show", "--out", lab, "--csv",
                                                                          "--sql", meter_day],
         meter_day.replace("FROM readings", "FROM read_parquet('{p}')"), "at most 1 s"),
        (f"`brenlow plot RUN --meter meter-07` (a week's run: 604,800 readings)",
         [args.brenlow, "plot", run_id, "--meter", "meter-07", "--out", lab],
         f"SELECT time, ph, window_mean, window_se, temperature FROM read_parquet('{{p}}') "
         f"WHERE run_id = '{run_id}' AND meter = 'meter-07' ORDER BY reading", "a month at most 3 s"),
        (f"`brenlow export --parquet DIR RUN` (a week of 50 meters: 30.2 million readings)",
         [args.brenlow, "export", "--parquet", os.path.join(args.folder, "export"), run_id, "--out", lab],
         f"COPY (SELECT * FROM read_parquet('{{p}}') WHERE run_id = '{run_id}') TO "
         f"'{os.path.join(args.folder, 'floor-export')}' (FORMAT parquet, PARTITION_BY (meter), OVERWRITE_OR_IGNORE)",
         "within 3x of the floor"),
    ]
    # The floor's DuckDB opens an empty file of its own (the query helper opens files read-only).
    empty = os.path.join(args.folder, "floor.duckdb")
    if not os.path.exists(empty):
        from brenlow.storage.database import run_sql
        run_sql(load_ops(opcua=False), empty, "CREATE TABLE IF NOT EXISTS x (x INTEGER);")
    for label, command, floor_sql, target in queries:
        seconds, peak = best(command)
        floor_seconds, floor_peak = best(floor_command(sys.executable, args.python_dir, empty,
                                                       floor_sql.format(p=parquet)))
        rows.append((label, f"{seconds:.2f} s", f"{peak:.0f} MB", f"{floor_seconds:.2f} s, {floor_peak:.0f} MB "
                     f"(**{seconds / floor_seconds:.1f}x**)", target))
    rows.append(flush_row(database, args.meters))
    write_section(args.results, args.meters, args.days, readings, rows, notes)
    print(json.dumps(rows, indent=1))


def flush_row(database, meters):
    """A logger's write into the month's database: 10 s of the lab, staged by the checkpoint op and
    moved into the typed table (the fastest of 5, each a run of its own after the month)."""
    from brenlow.core.host import load_ops
    from brenlow.core.reading import Reading
    from brenlow.storage import ledger
    host = load_ops(opcua=False)
    import _brenlow_query
    _, rows = _brenlow_query.query(database, "SELECT epoch(max(time)) FROM readings", [], False)
    after = rows[0][0] + 3600
    times = []
    for repeat in range(5):
        items = [(f"meter-{m + 1:02d}", Reading(second + 1, after + repeat * 60 + second, 7.0, 25.0, 7.0, 0.001, 1, "ok"))
                 for second in range(10) for m in range(meters)]
        began = time.monotonic()
        ledger.store_batches(host, database, f"bench-flush-{repeat}", items, {f"meter-{m + 1:02d}": 0
                                                                             for m in range(meters)}, 1)
        times.append(time.monotonic() - began)
    return (f"a logger's write: 10 s of the lab ({10 * meters} readings) staged and moved into the month's database",
            f"{min(times) * 1000:.0f} ms (median {sorted(times)[2] * 1000:.0f} ms)", "-", "-", "-")


def write_section(path, meters, days, readings, rows, notes):
    with open(path) as file:
        text = file.read()
    text, _, rest = text.partition("\n" + SECTION)
    text = text.rstrip("\n") + "\n"
    later = rest.partition("\n## ")[2]  # the sections after this one stay
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    lines = ["", SECTION, "",
             f"- {meters} meters read every second for {days} days: {readings:,} readings in brenlow's CSV format; "
             f"date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; commit {commit}",
             "- each figure is a whole command, the fastest of 3 runs, with the peak resident memory of its "
             "process; the floor is DuckDB's own query on a Parquet file of the same rows, in a process of its own",
             *(f"- {note}" for note in notes), "",
             "| what | time | peak memory | floor: DuckDB on Parquet | target |", "|---|---|---|---|---|",
             *(f"| {' | '.join(row)} |" for row in rows), ""]
    with open(path, "w") as file:
        file.write(text + "\n".join(lines) + ("\n## " + later if later else ""))


if __name__ == "__main__":
    main()
