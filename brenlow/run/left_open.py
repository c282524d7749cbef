"""Alarm events that a logger left open when it stopped without a word (killed, the machine off):
the next logger of the folder closes them at its start, at the last time their logger was known
to be alive (its heartbeat), so that no alarm stays open forever and the lab is told that nothing
watched its meters meanwhile."""
from brenlow.alarms import events
from brenlow.core.records import epoch_of
from brenlow.storage import run_ids


def _alive(folder, row, event):
    """When the event's logger was last known alive: its last heartbeat after the event opened,
    or the last line it wrote of the event (its opening, or the run's end for an event open when
    its run ended); None when neither tells (a run of a brenlow that kept no heartbeat: its claim
    file is as old as its start, and its lines have no time)."""
    beat = run_ids.last_alive(folder, event.run_id)
    known = [beat] if beat is not None and beat >= event.opened else []
    if row["at"]:
        known.append(epoch_of(row["at"]))
    return max(known) if known else None


def left_open(folder):
    """(Event, its transitions so far, when its logger was last alive or None) of every event
    that events.csv holds open and whose run no logger runs any more."""
    found = []
    for row in events.read_rows(folder):
        if row["closed"] or run_ids.is_running(folder, row["run_id"]):
            continue
        try:
            event = events.from_row(row)
        except ValueError:
            continue  # a row this reader cannot take is left as it is
        found.append((event, row["transitions"], _alive(folder, row, event)))
    return found
