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
from brenlow.core.records import counted, epoch_of, iso_utc
from brenlow.core.version import VERSION
from brenlow.present import plot
from brenlow.present.run_panel import meter_panel
from brenlow.present.summary import summarize
from brenlow.records import signatures
from brenlow.storage import ledger
from brenlow.storage.locations import OutputFiles
from brenlow.trail import audit, checkpoints, seal

_STYLE = """
@page { size: A4; margin: 14mm 12mm 16mm 12mm;
        @bottom-left { content: FOOT; font: 7.5pt sans-serif; color: #555; }
        @bottom-right { content: "page " counter(page) " of " counter(pages); font: 7.5pt sans-serif; color: #555; } }
* { box-sizing: border-box; }
body { font-family: "DejaVu Sans", "Liberation Sans", Arial, sans-serif; font-size: 9pt; color: #111;
       margin: 0 auto; max-width: 190mm; line-height: 1.3; }
h1 { font-size: 16pt; margin: 0 0 3mm; }
h2 { font-size: 12.5pt; margin: 0 0 2.5mm; padding-bottom: 1mm; border-bottom: 1.5px solid #333; }
h3 { font-size: 10pt; margin: 4mm 0 1.2mm; }
h2, h3 { break-after: avoid; }
section { margin-top: 7mm; }
section.meter, section.trail { break-before: page; }
table { border-collapse: collapse; width: 100%; margin: 0 0 1.5mm; }
thead { display: table-header-group; }
tr { break-inside: avoid; }
th, td { text-align: left; vertical-align: top; padding: 0.9mm 1.6mm; border-bottom: 0.5px solid #bbb;
         overflow-wrap: break-word; }
th { background: #eee; font-weight: bold; white-space: nowrap; }
table.facts th { width: 24%; background: none; font-weight: normal; color: #444; white-space: normal; }
table.records { font-size: 8pt; }
.number { text-align: right; white-space: nowrap; }
.nowrap { white-space: nowrap; }
.long, .hash { overflow-wrap: anywhere; }
.hash { font-family: "DejaVu Sans Mono", monospace; font-size: 7.5pt; }
.none { color: #444; margin: 3mm 0 1mm; }
.none b { color: #111; }
.holds { color: #17692c; font-weight: bold; }
.earlier { color: #8a5a00; font-weight: bold; }
.broken { color: #b01c1c; font-weight: bold; }
figure { margin: 2.5mm 0 1mm; break-inside: avoid; }
figure svg { width: 100%; height: auto; display: block; }
footer { margin-top: 4mm; color: #555; font-size: 8pt; }
@media screen { body { padding: 8mm 4mm; } }
"""

NOTE, GAP = "note", "gap"


class _Markup(str):
    """Text that is HTML already, made here of escaped parts."""


def _text(value):
    if isinstance(value, _Markup):
        return value
    return html.escape("" if value is None else str(value))


def _span(style, text):
    return _Markup(f'<span class="{style}">{_text(text)}</span>')


def _time(seconds):
    return "" if seconds is None else iso_utc(seconds)


def _span_of_time(first, last):
    """'from FIRST to LAST', neither time broken across lines."""
    return _Markup(f"from {_span('nowrap', _time(first))} to {_span('nowrap', _time(last))}")


def _table(columns, rows, style=""):
    """A table of `rows` (values, escaped here unless _Markup) under `columns`: (name, the class
    of its cells: "number", "nowrap", "long" (broken anywhere) or "")."""
    def cell(tag, value, style):
        return f'<{tag} class="{style}">{_text(value)}</{tag}>' if style else f"<{tag}>{_text(value)}</{tag}>"
    out = [f'<table class="{style}">' if style else "<table>", "<thead><tr>",
           *(cell("th", name, "number" if kind == "number" else "") for name, kind in columns), "</tr></thead><tbody>"]
    for row in rows:
        out.append("<tr>" + "".join(cell("td", value, kind) for value, (_, kind) in zip(row, columns)) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def _facts(pairs):
    """A table of (name, value) lines."""
    rows = "".join(f"<tr><th>{_text(name)}</th><td>{_text(value)}</td></tr>" for name, value in pairs)
    return f'<table class="facts"><tbody>{rows}</tbody></table>'


def _none(what, heading=None):
    """A line telling that there is nothing (under a heading of its own, given in bold)."""
    return f'<p class="none">' + (f"<b>{_text(heading)}:</b> " if heading else "") + f"{_text(what)}</p>"


@dataclasses.dataclass
class _Run:
    """What the report shows, read once."""
    folder: str
    run_id: str
    meters: list           # the meters reported, by name (None: format 1's unnamed meter)
    panels: dict           # meter -> plot.Panel (None for a meter without readings)
    settings: dict         # meter -> {column of ledger.run_meters_table: value}
    limits: dict           # meter -> {setting: (low, high)} (ledger.meter_limits)
    stretches: list        # the run's alarm events cut at each change of level, for the plots
    event_rows: list       # the run's alarm events' states (events.read_rows)
    records: list          # the run's audit records
    notes: dict            # meter -> the notes on it about the run's time (_notes)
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
    except OSError as error:
        raise BrenlowError(f"cannot read {events.path_in(folder)}: {error.strerror}") from None
    except ValueError as error:
        raise BrenlowError(f"cannot read {events.path_in(folder)}: {error}") from None
    return _Run(folder, run_id, meters, panels, settings, limits, stretches, event_rows,
                list(audit.read(folder, run_id=run_id)), _notes(folder, run_id, panels), signatures.of_run(folder, run_id))


def _notes(folder, run_id, panels):
    """{meter: its notes about the run}: those of the run, and those on the meter about a moment or
    span (or, naming none, written at a moment) from its first reading to its last."""
    found = {name: [] for name in panels}
    for record in audit.read(folder, kind=NOTE):
        panel = panels.get(record.meter)
        if record.meter in found and (record.run_id == run_id or panel is not None and _during(record, panel.drawing)):
            found[record.meter].append(record)
    return found


def _during(note, drawing):
    try:
        start, end = (epoch_of(note.old), epoch_of(note.new or note.old)) if note.old else (note.time, note.time)
    except ValueError:
        return False  # not a time brenlow wrote
    return start <= drawing.last and end >= drawing.first


def _state(holds):
    return _span("holds" if holds is True else "broken" if holds is False else "earlier",
                 signatures.state_words(holds))


def _signatures(run):
    if not run.signed:
        return _none("The run is not signed.")
    rows = []
    for record, holds in run.signed:
        signed = signatures.parsed(record)
        if signed is None:
            rows.append(("", f"audit record {record.seq}: not a signature as brenlow writes one", "", "", _state(holds)))
            continue
        counts = signed.counts
        signed_text = (f"{counted(counts.readings, 'reading')}, {counted(counts.events, 'event row')}, "
                       f"{counted(counts.audit, 'audit record')}")
        rows.append((signed.meaning, f"{signed.name} ({record.who})", _time(record.time),
                     _Markup(f"{_text(signed_text)}<br>{_span('hash', 'SHA-256 ' + signed.sha256)}"), _state(holds)))
    return _table((("meaning", "nowrap"), ("signed by", ""), ("at (UTC)", "nowrap"), ("records signed", ""),
                   ("state", "")), rows)


# Columns of tables of audit records: (name, class, the cell of a record).
_SEQ = ("seq", "number", lambda record: record.seq)
_TIME = ("time", "nowrap", lambda record: _time(record.time))
_WHO = ("who", "nowrap", lambda record: record.who)
_TRAIL = (_SEQ, _TIME, _WHO, ("kind", "nowrap", lambda record: record.kind),
          ("meter", "nowrap", lambda record: record.meter), ("what", "", lambda record: record.what),
          ("old", "long", lambda record: record.old), ("new", "long", lambda record: record.new),
          ("reason", "", lambda record: record.reason),
          ("corrects", "number", lambda record: "" if record.corrects is None else record.corrects))
_NOTES = (_SEQ, ("written", "nowrap", _TIME[2]), _WHO,
          ("about", "", lambda record: _about(record.old, record.new)), ("note", "", lambda record: record.what))
_GAPS = (_SEQ, ("from", "nowrap", lambda record: record.old), ("until", "nowrap", lambda record: record.new),
         ("what", "", lambda record: record.what), ("cause", "", lambda record: record.reason))
_SHOWN_ALWAYS = 4  # the trail's columns after these are left out when no record has a value for them


def _about(start, end):
    """What a note is about: its moment, its span, or nothing said."""
    if not start:
        return ""
    return _span("nowrap", start) if start == end else _Markup(f"{_span('nowrap', start)} to {_span('nowrap', end)}")


def _records_table(records, columns):
    return _table([(name, kind) for name, kind, _ in columns],
                  [[cell(record) for _, _, cell in columns] for record in records], "records")


def _trail_table(records):
    columns = [column for index, column in enumerate(_TRAIL)
               if index < _SHOWN_ALWAYS or any(column[2](record) not in ("", None) for record in records)]
    return _records_table(records, columns)


def _seal_facts(folder):
    """The last checkpoint (its seq, time, the SHA-256 of its body that the next one names) and
    the fingerprint of the folder's records-public.pem, with whether the checkpoint's signature
    checks with that key."""
    checkpoint = checkpoints.last(folder)
    if checkpoint is None:
        return _none("No checkpoint seals this folder's files yet.")
    pairs = [("last checkpoint", f"seq {checkpoint.seq} at {checkpoint.time}"),
             ("SHA-256 of its body", _span("hash", checkpoints.body_digest(checkpoint.body))),
             ("signed by the key", _span("hash", checkpoint.key))]
    try:
        with open(seal.public_path(folder), "rb") as file:
            public_pem = file.read()
        fingerprint = seal.fingerprint(public_pem)
        checks = seal.verify(public_pem, checkpoint.body.encode("ascii"), checkpoint.signature)
    except OSError as error:
        return _facts(pairs + [(seal.PUBLIC_NAME, f"cannot be read: {error.strerror}")])
    except seal.SealError as error:
        return _facts(pairs + [(seal.PUBLIC_NAME, str(error))])
    checks = checks and fingerprint == checkpoint.key
    return _facts(pairs + [(f"fingerprint of {seal.PUBLIC_NAME}", _span("hash", fingerprint)),
                           ("the checkpoint's signature", _span("holds", "checks with this key") if checks
                            else _span("broken", "does not check with this key"))])


def _cover(run, meter):
    panels = [panel for panel in run.panels.values() if panel is not None]
    first = min((panel.drawing.first for panel in panels), default=None)
    last = max((panel.drawing.last for panel in panels), default=None)
    named = [name for name in run.meters if name is not None]
    title = f"pH run {run.run_id}" + (f" · meter {meter}" if meter is not None else "")
    run_gaps = [record for record in run.records if record.kind == GAP and not record.meter]
    return "".join([
        f"<header><h1>{_text(title)}</h1>",
        _facts([("data folder", os.path.abspath(run.folder)),
                ("meters" if meter is None else "meter", ", ".join(named) if named
                 else "one (logged before meters had names)"),
                ("readings", _span_of_time(first, last) if first is not None else "none"),
                ("report made", f"{iso_utc(time.time())} by brenlow {VERSION}"),
                ("times", "UTC throughout")]),
        "</header>",
        "<section><h2>Signatures</h2>", _signatures(run), "</section>",
        "<section><h2>Seal of the record</h2>", _seal_facts(run.folder), "</section>",
        *(["<section><h2>Gaps of the whole run</h2>", _records_table(run_gaps, _GAPS), "</section>"]
          if run_gaps else []),
    ])


def _range_text(limits, key):
    value = limits.get(key)
    return f"{value[0]:g} to {value[1]:g}" if value else "none"


def _summary(panel, settings, limits):
    if panel is not None:
        summary = panel.summary
        pairs = [("readings", _Markup(f"{_text(summary.counts_text())}, "
                                      f"{_span_of_time(summary.started, summary.ended)}")),
                 ("pH", summary.ph_text()), ("temperature", summary.temperature_text())]
    else:
        pairs = [("readings", "none")]
    if settings.get("endpoint"):
        pairs.append(("meter", f"{settings['endpoint']}, pH node {settings.get('ph_node') or ''}"))
    pairs.append(("limits", f"pH: warning {_range_text(limits, 'ph_limits')}, alarm "
                            f"{_range_text(limits, 'ph_alarm_limits')}; temperature: warning "
                            f"{_range_text(limits, 'temperature_limits')}, alarm "
                            f"{_range_text(limits, 'temperature_alarm_limits')}"))
    return _facts(pairs)


def _plot(run, name, panel):
    if panel is None or not panel.summary.taken:
        return _none("No pH readings to plot.")
    mine = [event for event in run.stretches if event.meter == name] if name is not None else run.stretches
    svg = plot.render_panels(run.run_id, [dataclasses.replace(panel, meter=None)], utc=True, events=mine, meter=name)
    return f"<figure>{svg}</figure>"


_DIGITS = {"ph": 4, "temperature": 2}  # decimals of an event's extreme value, by its kind


def _value(text, kind):
    if text == "":
        return ""
    digits = _DIGITS.get(kind)
    return f"{float(text):.{digits}f}" if digits is not None else text


def _events_table(rows):
    if not rows:
        return _none("none", "Alarm events")
    return "<h3>Alarm events</h3>" + _table(
        (("kind", "nowrap"), ("level", "nowrap"), ("opened", "nowrap"), ("closed", "nowrap"), ("extreme", "number"),
         ("limit", "number"), ("changes", "number")),
        [(row["kind"], LEVEL_WORDS.get(row["level"], row["level"]), row["opened"], row["closed"] or "still open",
          _value(row["extreme"], row["kind"]), row["limit"], row["transitions"]) for row in rows])


def _meter_section(run, name):
    panel = run.panels[name]
    gaps = [record for record in run.records if record.kind == GAP and record.meter == (name or "")]
    notes = run.notes.get(name, [])
    parts = [f'<section class="meter"><h2>{_text("meter " + name if name is not None else "readings")}</h2>',
             _summary(panel, run.settings.get(name, {}), run.limits.get(name, {})), _plot(run, name, panel),
             _events_table([row for row in run.event_rows if name is None or row["meter"] == name]),
             "<h3>Notes</h3>" + _records_table(notes, _NOTES) if notes else _none("none", "Notes"),
             "<h3>Gaps and their causes</h3>" + _records_table(gaps, _GAPS) if gaps
             else _none("none recorded", "Gaps and their causes"),
             "</section>"]
    return "".join(parts)


def _trail(run):
    table = _trail_table(run.records) if run.records else _none("No audit records of this run.")
    return (f'<section class="trail"><h2>Audit trail of the run</h2>{table}'
            f"<footer>{counted(len(run.records), 'audit record')} of run {_text(run.run_id)}, in the order of the "
            f"folder's audit trail (audit.csv).</footer></section>")


def _css_text(text):
    """`text` as a CSS string inside a style element: every character but letters, digits, blanks
    and a few signs as its escape."""
    return '"' + "".join(char if char.isalnum() or char in " .,:-_" else f"\\{ord(char):x} " for char in text) + '"'


def render(folder, run_id, meter=None):
    """The report of the recorded run `run_id` (only its meter `meter`, if named) as HTML (UTF-8
    bytes). Its signatures are checked against the records as they are now."""
    run = _read(folder, run_id, meter)
    title = f"pH run {run_id}" + (f", meter {meter}" if meter is not None else "")
    page = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
            f"<title>{_text(title)}</title><style>{_STYLE.replace('FOOT', _css_text(title))}</style></head><body>",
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
