"""A run's settings in the audit trail: at its start one `start` record for the lab (the run's own
settings as JSON, the config file's path and SHA-256) and one for each meter (its settings as
JSON), a `setting` record for each setting that differs from the meter's previous run, and a
`gap` record for each meter that no logger read since its previous run ended.

The previous run of a meter is found from its latest `start` record, the audit trail read from
its end until every meter of the run is found (or the file's start); a folder whose trail has no
start record yet is asked its database's `meters` view instead. A meter never logged before has
no `setting` record."""
import dataclasses
import json
import os

from brenlow.core.records import counted, folded, iso_utc
from brenlow.settings.log_options import IN_TABLE, OPTIONS
from brenlow.storage import database, ledger, run_ids
from brenlow.trail import audit

STARTED = "logger started"      # `what` of a lab's start record
METER_SETTINGS = "meter settings"  # `what` of a meter's start record
RUN_KEYS = tuple(option.key for option in OPTIONS if not option.in_table)
# A run's own, not a setting that changes between runs: its id, its length, its folder.
NOT_COMPARED = ("run-id", "readings", "duration", "out")
DATABASE_WAIT = 0.5  # seconds the database's meters view is waited for while another process holds the file


def _json(value):
    """A setting's value as JSON-able: lists for tuples, the text of a flush rule."""
    if isinstance(value, tuple):
        return [_json(part) for part in value]
    if value is None or isinstance(value, (bool, int, float, str, list)):
        return value
    return str(value)


def text(value):
    return json.dumps(value, ensure_ascii=False)


def run_settings(lab, run_id):
    """{key: value} of the run's own settings (those of no meter), as JSON values."""
    values = {key: _json(getattr(lab.settings, key.replace("-", "_"))) for key in RUN_KEYS}
    values.update({"run-id": run_id, "simulate": lab.simulated})
    return values


def meter_settings(meter):
    """{key: value} of a meter's settings (its [[meter]] keys but its name), as JSON values."""
    return {key: _json(getattr(meter, key.replace("-", "_"))) for key in IN_TABLE if key != "name"}


@dataclasses.dataclass
class Previous:
    """A meter's previous run: its id, its settings, its end as the trail or its heartbeat tells
    (None when neither does), and the settings of the whole run (those of the lab; None when not
    known)."""
    run_id: str
    settings: dict
    ended: float | None
    lab: dict | None = None


def previous_runs(folder, meters, duckdb_path):
    """{folded meter name: Previous} of the meters of `meters` (MeterSettings) logged before in the
    folder."""
    wanted = {folded(meter.name) for meter in meters}
    found, labs, stops = {}, {}, {}
    seen_start = False
    for record in audit.backwards(folder, kinds=("start", "stop")):
        if record.kind == "stop":
            stops.setdefault(record.run_id, record.time)
            continue
        seen_start = True
        if not record.meter:
            labs.setdefault(record.run_id, _settings_of(record))
        elif folded(record.meter) in wanted and folded(record.meter) not in found:
            settings = _settings_of(record)
            if settings is not None:
                found[folded(record.meter)] = Previous(record.run_id, settings, stops.get(record.run_id))
        if len(found) == len(wanted) and all(previous.run_id in labs for previous in found.values()):
            break
    if not seen_start:
        found = _from_database(duckdb_path, wanted)
    for previous in found.values():
        previous.lab = labs.get(previous.run_id)
        alive = run_ids.last_alive(folder, previous.run_id)
        if alive is not None and (previous.ended is None or alive > previous.ended):
            previous.ended = alive
        if run_ids.is_running(folder, previous.run_id):
            previous.ended = None  # its logger reads it still: no gap to tell
    return found


def _settings_of(record):
    try:
        settings = json.loads(record.new)
    except ValueError:
        return None
    return settings if isinstance(settings, dict) else None


def _from_database(duckdb_path, wanted):
    """The meters' latest settings as the database recorded them (its meters view: the settings
    it keeps, in their keys of a config file), for a folder whose audit trail is new."""
    if not os.path.exists(duckdb_path):
        return {}
    try:
        latest = ledger.latest_meter_settings(duckdb_path, lock_wait=DATABASE_WAIT)
    except database.DatabaseError:
        return {}  # held by another process, or damaged: nothing said of the meters' previous runs
    return {folded(meter): Previous(run_id, {key.replace("_", "-"): value for key, value in settings.items()}, None)
            for meter, (run_id, settings) in latest.items() if meter is not None and folded(meter) in wanted}


def _changes(old, new, skip=()):
    """(key, old text, new text) of the keys both know whose values differ."""
    return [(key, text(old[key]), text(value)) for key, value in new.items()
            if key in old and key not in skip and _json(old[key]) != value]


def _source(lab):
    if lab.config is None:
        return "options only"
    return f"config {os.path.abspath(lab.config)} sha256 {lab.config_sha256}"


def start_records(lab, run_id, previous, now):
    """The records of the run's start (brenlow.trail.audit.Record, at `now`): the lab's and each
    meter's start, the settings changed since each meter's previous run, and the gaps since."""
    settings = run_settings(lab, run_id)
    records = [audit.Record("start", STARTED, run_id=run_id, new=text(settings), reason=_source(lab), time=now)]
    changes, gaps = [], []
    # The endpoint of a simulated meter is the port its virtual meter was given at this start.
    skip = ("endpoint",) if lab.simulated else ()
    for meter in lab.meters:
        mine = meter_settings(meter)
        records.append(audit.Record("start", METER_SETTINGS, meter=meter.name, run_id=run_id, new=text(mine),
                                    time=now))
        before = previous.get(folded(meter.name))
        if before is None:
            continue
        changes += [audit.Record("setting", key, meter=meter.name, run_id=run_id, old=old, new=new,
                                 reason=f"changed since run {before.run_id}", time=now)
                    for key, old, new in _changes(before.settings, mine, skip)]
        gap = _stopped_gap(meter, run_id, before, now)
        if gap is not None:
            gaps.append(gap)
    latest = max(previous.values(), key=lambda before: before.ended or 0.0, default=None)
    if latest is not None and latest.lab is not None:
        changes[:0] = [audit.Record("setting", key, run_id=run_id, old=old, new=new,
                                    reason=f"changed since run {latest.run_id}", time=now)
                       for key, old, new in _changes(latest.lab, settings, NOT_COMPARED)]
    return records + changes + gaps


def _stopped_gap(meter, run_id, before, now):
    """The gap from the end of the meter's previous run to this start, when it missed a reading."""
    if before.ended is None or now - before.ended < meter.period:
        return None
    missed = int((now - before.ended) / meter.period)
    return audit.Record("gap", "logger stopped", meter=meter.name, run_id=run_id, old=iso_utc(before.ended),
                        new=iso_utc(now), time=now,
                        reason=f"no logger read the meter from the end of run {before.run_id} to this start; "
                               f"{counted(missed, 'reading')} missed at its period of {meter.period:g} s")
