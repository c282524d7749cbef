"""Alarm events that a logger left open when it stopped without a word (killed, the machine off):
the next logger of the folder closes them at its start, at the last time their logger was known
to be alive (its heartbeat), so that no alarm stays open forever and the lab is told that nothing
watched its meters meanwhile."""
from brenlow.alarms import events
from brenlow.storage import run_ids


def left_open(folder):
    """(Event, its transitions so far, when its logger was last alive) of every event that
    events.csv holds open and whose run no logger runs any more."""
    found = []
    for row in events.read_rows(folder):
        if row["closed"] or run_ids.is_running(folder, row["run_id"]):
            continue
        try:
            event = events.from_row(row)
        except ValueError:
            continue  # a row this reader cannot take is left as it is
        alive = run_ids.last_alive(folder, event.run_id)
        found.append((event, row["transitions"], alive if alive is not None else event.opened))
    return found
