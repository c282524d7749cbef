"""`brenlow plot [RUN] [--meter NAME] [--utc] [--format svg|png]`: the plot of a recorded run
(default: the latest): one panel per meter of a lab's run, or only the named meter's, with the
alarm events of events.csv shaded. A PNG is made from the SVG by rsvg-convert (Debian's
librsvg2-bin) when it is there."""
import dataclasses
import os
import shutil
import subprocess

from brenlow.alarms import events
from brenlow.core.errors import BrenlowError
from brenlow.core.host import load_ops
from brenlow.present import plot
from brenlow.present.run_panel import meter_panel
from brenlow.present.summary import summarize
from brenlow.storage import ledger
from brenlow.storage.locations import OutputFiles

FORMATS = ("svg", "png")
PNG_WIDTH = 1920  # pixels; the SVG scales without loss


def run_plot(folder, run_id, utc=False, image_format="svg", meter=None):
    host = load_ops(opcua=False)
    files = OutputFiles(folder)
    ledger.check_format(files.duckdb)
    run_id = run_id or ledger.latest_run(files.duckdb)
    meters = ledger.run_meters(files.duckdb, run_id)
    if not meters:
        raise BrenlowError(f"no run {run_id} in {files.duckdb} (brenlow show lists the runs)")
    ledger.require_meter(run_id, meters, meter)
    limits = ledger.meter_limits(files.duckdb, run_id)
    found = [name for name in meters if meter is None or name == meter]
    panels = [panel for panel in (meter_panel(files.duckdb, run_id, name, lambda series: summarize(host, series),
                                              limits.get(name, {})) for name in found) if panel is not None]
    if not any(panel.summary.taken for panel in panels):
        raise BrenlowError(f"run {run_id} has no pH readings to plot" if meter is None
                           else f"meter {meter} of run {run_id} has no pH readings to plot")
    run_events = [event for event in _events(folder, run_id) if event.meter in found]
    try:
        if meter is not None or len(panels) == 1:
            # A run of one meter, or one meter of a lab's: the plot the logger writes at the end.
            path = files.plot(run_id if meter is None else f"{run_id}-{meter}")
            (panel,) = panels
            plot.write_panel(path, run_id, dataclasses.replace(panel, meter=meter), utc, run_events)
        else:
            path = files.plot(run_id)
            plot.write_panels(path, run_id, panels, utc, run_events)
    except OSError as error:
        raise BrenlowError(f"cannot write {path}: {error.strerror}") from None
    if image_format == "png":
        path = _png(path)
    print(path)
    return 0


def _events(folder, run_id):
    """The alarm events of the run, as events.csv in the folder holds them (none without it), cut
    at each change of level so that each level is shaded for its own stretch."""
    try:
        return events.stretches(folder, run_id)
    except OSError as error:
        raise BrenlowError(f"cannot read {events.path_in(folder)}: {error.strerror}") from None
    except ValueError as error:
        raise BrenlowError(f"cannot read {events.path_in(folder)}: {error}") from None


def _png(svg):
    converter = shutil.which("rsvg-convert")
    if converter is None:
        raise BrenlowError(f"cannot make a PNG: rsvg-convert is not installed (Debian package librsvg2-bin); "
                           f"the plot is at {svg}")
    png = os.path.splitext(svg)[0] + ".png"
    done = subprocess.run([converter, "-w", str(PNG_WIDTH), "-o", png, svg], capture_output=True, text=True)
    if done.returncode != 0:
        reason = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else f"status {done.returncode}"
        raise BrenlowError(f"cannot make a PNG of {svg}: rsvg-convert: {reason}")
    return png
