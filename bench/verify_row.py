"""make bench-verify: `brenlow verify` of the folder of make bench-month (a month of a 50-meter lab,
bench/month_lab.py, its database made by `brenlow repair`), once the folder has a checkpoint: one
covering its CSV file, signed with a records key of the bench's own, as a logger's first
checkpoint covers an older folder's files. Every core, and two (`taskset -c 0,1`), each the
fastest of a few whole commands with the peak resident memory of its process; the floor is
`openssl dgst -sha256` of the CSV file, what reading it once and hashing it take. The section "Verifying a
month of a lab" of bench/RESULTS.md is written anew.

    python3.13 bench/verify_row.py --python-dir build/python --brenlow build/bin/brenlow \\
        --folder MONTH_DIR/lab --results bench/RESULTS.md [--repeats 2]
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from month_row import time_peak  # noqa: E402  (beside this file)

SECTION = "## Verifying a month of a lab"


def checkpointed(folder, python_dir):
    """The folder given a checkpoint covering its files, once (the key in a pki folder beside it)."""
    sys.path.insert(0, python_dir)
    from brenlow.storage.locations import OutputFiles
    from brenlow.trail import checkpoints, seal
    if os.path.exists(os.path.join(folder, checkpoints.LOG_NAME)):
        return
    key = seal.records_key(os.path.join(os.path.dirname(os.path.abspath(folder)), "verify-pki"))
    seal.publish(key, folder)
    checkpoints.checkpoint_once(folder, key, OutputFiles(folder).checkpointed())


def write_section(path, rows, notes):
    with open(path) as file:
        text = file.read()
    text, _, rest = text.partition("\n" + SECTION)
    later = rest.partition("\n## ")[2]
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    lines = ["", SECTION, "",
             f"- date {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; commit {commit}",
             *(f"- {note}" for note in notes), "",
             "| what | time | peak memory | floor: `openssl dgst -sha256` of the CSV file | target |", "|---|---|---|---|---|",
             *(f"| {' | '.join(row)} |" for row in rows), ""]
    with open(path, "w") as file:
        file.write(text.rstrip("\n") + "\n" + "\n".join(lines) + ("\n## " + later if later else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--brenlow", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--repeats", type=int, default=2)
    args = parser.parse_args()
    checkpointed(args.folder, args.python_dir)
    csv_paths = [os.path.join(args.folder, name) for name in sorted(os.listdir(args.folder))
                 if name.startswith("readings") and name.endswith(".csv")]
    sizes = sum(os.path.getsize(path) for path in csv_paths)
    rows = []
    for cores, pinned in (("every core", []), ("2 cores (`taskset -c 0,1`)", ["taskset", "-c", "0,1"])):
        floor = min(time_peak([*pinned, "openssl", "dgst", "-sha256", *csv_paths])[0] for _ in range(args.repeats))
        seconds, peak = min(time_peak([*pinned, args.brenlow, "verify", "--out", args.folder])[:2]
                            for _ in range(args.repeats))
        rows.append((f"`brenlow verify` of the month, {cores}", f"{seconds:.1f} s, {sizes / seconds / 1e6:.0f} MB of CSV "
                     f"a second", f"{peak:.0f} MB", f"{floor:.1f} s ({seconds / floor:.1f}x)",
                     "at least 200 MB of CSV a second"))
    notes = [f"the folder of make bench-month: {sizes / 1e9:.1f} GB of CSV, its database made by `brenlow repair`; one "
             f"checkpoint covering the CSV file (bench/verify_row.py makes it), so `verify` hashes every byte once, "
             f"checks the signature and compares the database's readings with the file's by key, both ways",
             "each figure the fastest of a few whole commands; the machine is shared, so figures move by a fifth"]
    write_section(args.results, rows, notes)
    print("\n".join(" | ".join(row) for row in rows))


if __name__ == "__main__":
    main()
