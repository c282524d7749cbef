"""`brenlow plot [RUN] [--utc] [--format svg|png]`: the plot of a recorded run (default: the
latest). A PNG is made from the SVG by rsvg-convert (Debian's librsvg2-bin) when it is there."""
import os
import shutil
import subprocess

from brenlow import ledger, plot
from brenlow.errors import BrenlowError
from brenlow.host import load_ops
from brenlow.locations import OutputFiles
from brenlow.summary import summarize

FORMATS = ("svg", "png")
PNG_WIDTH = 1920  # pixels; the SVG scales without loss


def run_plot(folder, run_id, utc=False, image_format="svg"):
    host = load_ops(opcua=False)
    files = OutputFiles(folder)
    ledger.check_format(files.duckdb)
    run_id = run_id or ledger.latest_run(files.duckdb)
    series = ledger.load_series(files.duckdb, run_id)
    summary = summarize(host, series)
    if not summary.taken:
        raise BrenlowError(f"run {run_id} has no pH readings to plot")
    path = files.plot(run_id)
    try:
        plot.write_plot(path, series, summary, utc)
    except OSError as error:
        raise BrenlowError(f"cannot write {path}: {error.strerror}") from None
    if image_format == "png":
        path = _png(path)
    print(path)
    return 0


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
