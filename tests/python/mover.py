"""A writer that finds a database of an older format, for the suites' races of two moves:

    mover.py ROLE PATH [PAUSE]

ROLE `repair` is `brenlow repair` of a folder without CSV files (waiting for a move under way);
`write` is a logger's first write of a reading (the DuckDB store's, which does not wait), and
writes again at each line on stdin, and once stdin is closed until it is written. Every line
said goes to stdout as `said: LINE`, a write's outcome as `outcome: JSON`. PAUSE stops the
writer's move where it is named, after printing `paused at PAUSE`, until a line comes on stdin:
`checkpoint` (the move begun, before the old file's write-ahead log is merged), `filled` (the
readings in the new file, before it is checked), `renaming` (before the new file takes the old
one's place)."""
import dataclasses
import json
import os
import sys
import time
import types
import unittest.mock

from brenlow.core.host import load_ops
from brenlow.core.reading import Reading
from brenlow.storage import database, repair, schema
from brenlow.storage.duckdb_store import DuckdbStore


def pause_at(name, wanted):
    if name == wanted:
        print(f"paused at {name}", flush=True)
        sys.stdin.readline()


def paused(path, wanted):
    """Patches that stop the move at `wanted`."""
    run_sql, replace = database.run_sql, os.replace

    def sql(host, target, text):
        if target == path and text.strip() == "CHECKPOINT;":
            pause_at("checkpoint", wanted)
        run_sql(host, target, text)
        if target != path and f"INSERT INTO {schema.READINGS}" in text:
            pause_at("filled", wanted)

    def rename(source, target):
        if target == path:
            pause_at("renaming", wanted)
        replace(source, target)
    return [unittest.mock.patch.object(database, "run_sql", sql), unittest.mock.patch.object(os, "replace", rename)]


def main():
    role, path, *pause = sys.argv[1:]
    host = load_ops(opcua=False)
    for patch in paused(path, pause[0] if pause else None):
        patch.start()

    def say(line):
        print(f"said: {line}", flush=True)
    if role == "repair":
        repair.backfill(host, path, [], say)
        return
    store = DuckdbStore(host, types.SimpleNamespace(duckdb=path, folder=os.path.dirname(path)), "after")
    store.begin([])
    while True:
        outcome = store.write([("tank-9", Reading(1, 1_765_000_000.0, 7.0, 21.5, 7.0, 0.01, 1, "ok"))], {"tank-9": 0})
        print(f"outcome: {json.dumps(dataclasses.asdict(outcome))}", flush=True)
        if outcome.failure is None:
            return
        if not sys.stdin.readline():
            # No more lines (the suite waits for the end): written again, as a logger's next flushes
            # would, once the other writer lets go of the file.
            time.sleep(database.LOCK_RETRY)


if __name__ == "__main__":
    main()
