"""`brenlow report RUN [--meter NAME] [--out-file FILE]`: a run's record as one HTML file that
stands on its own (its style and the plots inline, nothing fetched) and prints on A4: a cover page
with the run, its signatures and whether each holds, and the seal of the record (the last
checkpoint, the key's fingerprint); then a page or more per meter with its summary, its plot,
its alarm events, notes and gaps; then the run's audit records. Every time is UTC."""
import dataclasses
import html
import os
import time

from brenlow.alarms import events
from brenlow.alarms.rules import LEVEL_WORDS
from brenlow.core.errors import BrenlowError
from brenlow.core.host import load_ops
from brenlow.core.records import counted, iso_utc
from brenlow.core.version import VERSION
from brenlow.present import plot
from brenlow.present.run_panel import meter_panel
from brenlow.present.summary import summarize
from brenlow.records import signatures
from brenlow.storage import ledger
from brenlow.storage.locations import OutputFiles
from brenlow.trail import audit, checkpoints, seal

_STYLE = """
@page { size: A4; margin: 14mm 12mm 16mm 12mm; }
* { box-sizing: border-box; }
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; font-size: 9.5pt; color: #111;
       margin: 0 auto; max-width: 190mm; line-height: 1.35; }
h1 { font-size: 17pt; margin: 0 0 2mm; }
h2 { font-size: 13pt; margin: 0 0 3mm; padding-bottom: 1mm; border-bottom: 1.5px solid #333; }
h3 { font-size: 10.5pt; margin: 5mm 0 1.5mm; }
h2, h3 { break-after: avoid; }
section { margin-top: 8mm; }
section.meter, section.trail { break-before: page; }
table { border-collapse: collapse; width: 100%; margin: 0 0 2mm; }
thead { display: table-header-group; }
tr { break-inside: avoid; }
th, td { text-align: left; vertical-align: top; padding: 1.2mm 1.8mm; border-bottom: 0.5px solid #bbb;
         overflow-wrap: anywhere; }
th { background: #eee; font-weight: bold; }
table.facts th { width: 34%; background: none; font-weight: normal; color: #444; }
td.number { text-align: right; white-space: nowrap; }
.hash { font-family: "DejaVu Sans Mono", monospace; font-size: 8pt; }
.none { color: #555; font-style: italic; margin: 0 0 2mm; }
.holds { color: #17692c; font-weight: bold; }
.earlier { color: #8a5a00; font-weight: bold; }
.broken { color: #b01c1c; font-weight: bold; }
figure { margin: 2mm 0; break-inside: avoid; }
figure svg { width: 100%; height: auto; display: block; }
footer { margin-top: 6mm; color: #555; font-size: 8pt; }
"""

NOTE, GAP = "note", "gap"


def _text(value):
    return html.escape("" if value is None else str(value))


def _time(seconds):
    return "" if seconds is None else iso_utc(seconds)


def _table(head, rows, numeric=()):
    """A table of `rows` (texts, escaped here) under the column names `head`; the columns of
    `numeric` (indexes) right-aligned."""
    out = ["<table><thead><tr>", *(f"<th>{_text(name)}</th>" for name in head), "</tr></thead><tbody>"]
    for row in rows:
        out.append("<tr>" + "".join(f'<td class="number">{_text(cell)}</td>' if index in numeric else
                                    f"<td>{_text(cell)}</td>" for index, cell in enumerate(row)) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def _facts(pairs):
    """A table of (name, value) lines; a value given as markup is ("html", markup)."""
    rows = []
    for name, value in pairs:
        cell = value[1] if isinstance(value, tuple) else _text(value)
        rows.append(f"<tr><th>{_text(name)}</th><td>{cell}</td></tr>")
    return f'<table class="facts"><tbody>{"".join(rows)}</tbody></table>'


def _none(what):
    return f'<p class="none">{_text(what)}</p>'


@dataclasses.dataclass
class _Run:
    """What the report shows, read once."""
    folder: str
    run_id: str
    meters: list           # the meters reported, by name (None: format 1's unnamed meter)
    panels: dict           # meter -> plot.Panel (None for a meter without readings)
    settings: dict         # meter -> {column of ledger.run_meters_table: value}
    stretches: list        # the run's alarm events cut at each change of level, for the plots
    event_rows: list       # the run's alarm events' states (events.read_rows)
    records: list          # the run's audit records
    signed: list           # signatures.of_run


def _read(folder, run_id, meter):
    files = OutputFiles(folder)
    ledger.check_format(files.duckdb)
    meters = ledger.run_meters(files.duckdb, run_id)
    if not meters:
        raise ledger.UnknownRun(f"no run {run_id} in {files.duckdb} (brenlow show lists the runs)")
    ledger.require_meter(run_id, meters, meter)
    meters = [name for name in meters if meter is None or name == meter]
    host = load_ops(opcua=False)
    limits = ledger.meter_limits(files.duckdb, run_id)
    panels = {name: meter_panel(files.duckdb, run_id, name, lambda series: summarize(host, series),
                                limits.get(name, {})) for name in meters}
    columns, rows = ledger.run_meters_table(files.duckdb, run_id)
    settings = {row[0]: dict(zip(columns, row)) for row in rows}
    try:
        stretches = events.stretches(folder, run_id)
        event_rows = [row for row in events.read_rows(folder) if row["run_id"] == run_id]
    except (OSError, ValueError) as error:
        raise BrenlowError(f"cannot read {events.path_in(folder)}: {getattr(error, 'strerror', None) or error}") from None
    return _Run(folder, run_id, meters, panels, settings, stretches, event_rows, list(audit.read(folder, run_id=run_id)),
                signatures.of_run(folder, run_id))


def _state(holds):
    style = "holds" if holds is True else "broken" if holds is False else "earlier"
    return ("html", f'<span class="{style}">{_text(signatures.state_words(holds))}</span>')


def _signatures(run):
    if not run.signed:
        return _none("The run is not signed.")
    rows = []
    for record, holds in run.signed:
        signed = signatures.parsed(record)
        state = _state(holds)[1]
        if signed is None:
            rows.append(f"<tr><td colspan=4>signature record {record.seq} is not as brenlow writes one</td>"
                        f"<td>{state}</td></tr>")
            continue
        counts = signed.counts
        what = (f"{counted(counts.readings, 'reading')}, {counted(counts.events, 'event row')}, "
                f"{counted(counts.audit, 'audit record')}")
        rows.append(f"<tr><td>{_text(signed.meaning)}</td><td>{_text(signed.name)} ({_text(record.who)})</td>"
                    f"<td>{_text(_time(record.time))}</td><td>{_text(what)}<br><span class=\"hash\">SHA-256 "
                    f"{_text(signed.sha256)}</span></td><td>{state}</td></tr>")
    return ("<table><thead><tr><th>meaning</th><th>signed by</th><th>at</th><th>records signed</th>"
            f"<th>state</th></tr></thead><tbody>{''.join(rows)}</tbody></table>")


def _seal_facts(folder):
    """The last checkpoint (its seq, time, the SHA-256 of its body that the next one names) and
    the fingerprint of the folder's records-public.pem, with whether the checkpoint's signature
    checks with that key."""
    checkpoint = checkpoints.last(folder)
    if checkpoint is None:
        return _none("No checkpoint seals this folder's files yet.")
    pairs = [("last checkpoint", f"seq {checkpoint.seq} at {checkpoint.time}"),
             ("SHA-256 of its body", ("html", f'<span class="hash">{_text(checkpoints.body_digest(checkpoint.body))}'
                                              f"</span>")),
             ("signed by the key", ("html", f'<span class="hash">{_text(checkpoint.key)}</span>'))]
    try:
        with open(seal.public_path(folder), "rb") as file:
            public_pem = file.read()
        fingerprint = seal.fingerprint(public_pem)
        checks = seal.verify(public_pem, checkpoint.body.encode("ascii"), checkpoint.signature)
    except (OSError, seal.SealError) as error:
        pairs.append(("records-public.pem", f"cannot be read: {getattr(error, 'strerror', None) or error}"))
        return _facts(pairs)
    verdict = ("checks with this key" if checks and fingerprint == checkpoint.key
               else "does not check with this key")
    style = "holds" if verdict.startswith("checks") else "broken"
    pairs += [("fingerprint of records-public.pem", ("html", f'<span class="hash">{_text(fingerprint)}</span>')),
              ("the checkpoint's signature", ("html", f'<span class="{style}">{verdict}</span>'))]
    return _facts(pairs)


def _cover(run, meter):
    panels = [panel for panel in run.panels.values() if panel is not None]
    first = min((panel.drawing.first for panel in panels), default=None)
    last = max((panel.drawing.last for panel in panels), default=None)
    named = [name for name in run.meters if name is not None]
    title = f"pH run {run.run_id}" + (f" · meter {meter}" if meter is not None else "")
    run_notes = [record for record in run.records if record.kind in (NOTE, GAP) and not record.meter]
    return "".join([
        f"<header><h1>{_text(title)}</h1>",
        _facts([("data folder", os.path.abspath(run.folder)),
                ("meters", ", ".join(named) if named else "one (logged before meters had names)"),
                ("readings from", f"{_time(first)} to {_time(last)}" if first is not None else "no readings"),
                ("report made", f"{iso_utc(time.time())} by brenlow {VERSION}"),
                ("times", "UTC throughout")]),
        "</header>",
        "<section><h2>Signatures</h2>", _signatures(run), "</section>",
        "<section><h2>Seal of the record</h2>", _seal_facts(run.folder), "</section>",
        *(["<section><h2>Notes and gaps of the whole run</h2>", _records_table(run_notes), "</section>"]
          if run_notes else []),
    ])


def _limits_text(settings, key):
    value = settings.get(key)
    return "not set" if value in (None, "") else str(value)


def _summary(panel, settings):
    pairs = []
    if panel is not None:
        summary = panel.summary
        pairs += [("readings", summary.counts_text()),
                  ("from", f"{_time(summary.started)} to {_time(summary.ended)}"),
                  ("pH", summary.ph_text()), ("temperature", summary.temperature_text())]
    else:
        pairs.append(("readings", "none"))
    if settings.get("endpoint"):
        pairs += [("meter", settings["endpoint"]), ("pH node", settings.get("ph_node") or "")]
    pairs += [("pH limits (warning; alarm)",
               f"{_limits_text(settings, 'ph_limits')}; {_limits_text(settings, 'ph_alarm_limits')}"),
              ("temperature limits (warning; alarm)",
               f"{_limits_text(settings, 'temperature_limits')}; {_limits_text(settings, 'temperature_alarm_limits')}")]
    return _facts(pairs)


def _plot(run, name, panel):
    if panel is None or not panel.summary.taken:
        return _none("No pH readings to plot.")
    mine = [event for event in run.stretches if event.meter == name] if name is not None else run.stretches
    svg = plot.render_panels(run.run_id, [dataclasses.replace(panel, meter=None)], utc=True, events=mine, meter=name)
    return f"<figure>{svg}</figure>"


def _events_table(rows):
    if not rows:
        return _none("No alarm events.")
    return _table(("kind", "level", "opened", "closed", "extreme", "limit", "changes"),
                  [(row["kind"], LEVEL_WORDS.get(row["level"], row["level"]), row["opened"],
                    row["closed"] or "still open", row["extreme"], row["limit"], row["transitions"])
                   for row in rows], numeric=(4, 5, 6))


def _records_table(records, with_kind=True):
    if not records:
        return None
    head = ("seq", "time", "who", *(("kind", "meter") if with_kind else ()), "what", "old → new", "reason",
            "corrects")

    def change(record):
        return f"{record.old} → {record.new}" if record.old or record.new else ""
    return _table(head, [(record.seq, _time(record.time), record.who,
                          *((record.kind, record.meter) if with_kind else ()), record.what, change(record),
                          record.reason, "" if record.corrects is None else record.corrects) for record in records],
                  numeric=(0,))


def _meter_section(run, name):
    panel = run.panels[name]
    settings = run.settings.get(name, {})
    mine = [record for record in run.records if record.meter == (name or "")]
    parts = [f'<section class="meter"><h2>{_text("meter " + name if name is not None else "readings")}</h2>',
             _summary(panel, settings), _plot(run, name, panel),
             "<h3>Alarm events</h3>", _events_table([row for row in run.event_rows
                                                     if name is None or row["meter"] == name])]
    for kind, title, empty in ((NOTE, "Notes", "No notes."), (GAP, "Gaps and their causes", "No gaps recorded.")):
        parts += [f"<h3>{title}</h3>",
                  _records_table([record for record in mine if record.kind == kind], with_kind=False) or _none(empty)]
    parts.append("</section>")
    return "".join(parts)


def _trail(run):
    return ('<section class="trail"><h2>Audit trail of the run</h2>'
            + (_records_table(run.records) or _none("No audit records of this run."))
            + f"<footer>{counted(len(run.records), 'audit record')} of run {_text(run.run_id)}, in the order of "
              f"the folder's audit trail (audit.csv).</footer></section>")


def render(folder, run_id, meter=None):
    """The report of the recorded run `run_id` (only its meter `meter`, if named) as HTML (UTF-8
    bytes). Its signatures are checked against the records as they are now."""
    run = _read(folder, run_id, meter)
    title = f"pH run {run_id}" + (f", meter {meter}" if meter is not None else "")
    page = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
            f"<title>{_text(title)}</title><style>{_STYLE}</style></head><body>",
            _cover(run, meter), *(_meter_section(run, name) for name in run.meters), _trail(run), "</body></html>\n"]
    return "\n".join(page).encode("utf-8")


def default_path(folder, run_id, meter=None):
    """RUN.html, or RUN-METER.html for one meter's report, in the data folder."""
    return os.path.join(folder, f"{run_id}.html" if meter is None else f"{run_id}-{meter}.html")


def _write(path, data):
    """Writes the file whole or not at all."""
    partial = path + ".part"
    try:
        with open(partial, "wb") as file:
            file.write(data)
        os.replace(partial, path)
    except OSError as error:
        try:
            os.remove(partial)
        except OSError:
            pass
        raise BrenlowError(f"cannot write {path}: {error.strerror}") from None


def run_report(folder, run_id, meter=None, out_file=None):
    """Writes the run's report and prints its path."""
    path = out_file or default_path(folder, run_id, meter)
    _write(path, render(folder, run_id, meter))
    print(path)
    return 0
