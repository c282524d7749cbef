"""The run's plot as a small SVG written directly: pH readings, the window mean with its
standard-error band, the temperature on a second axis, a title with the run's summary.
Long runs are thinned to at most MAX_COLUMNS columns (each keeps its lowest and highest pH),
so the file stays small whatever the run's length."""
import math
import os
from xml.sax.saxutils import escape

from brenlow.records import iso_utc

WIDTH, HEIGHT = 960, 540
LEFT, RIGHT, TOP, BOTTOM = 78, 82, 70, 86
MAX_COLUMNS = 600
DOTS_UP_TO = 300          # readings drawn as dots as well as a line
PH_COLOUR, MEAN_COLOUR, TEMPERATURE_COLOUR = "#5b6770", "#1f5fbf", "#d2691e"


def nice_ticks(low, high, count=6):
    """Round tick values covering [low, high]: steps of 1, 2 or 5 times a power of ten."""
    span = high - low
    raw = span / max(count - 1, 1)
    magnitude = 10 ** math.floor(math.log10(raw))
    step = next(factor * magnitude for factor in (1, 2, 2.5, 5, 10) if factor * magnitude >= raw)
    first = math.ceil(low / step - 1e-9)
    ticks = []
    value = first * step
    while value <= high + step * 1e-9:
        ticks.append(round(value, 12))
        first += 1
        value = first * step
    return ticks, step


def _label(value, step):
    decimals = max(0, -math.floor(math.log10(step) + 1e-9))
    if step * 10 ** decimals % 1:
        decimals += 1
    return f"{value:.{decimals}f}"


def _range(values, minimum_span):
    finite = [value for value in values if not math.isnan(value)]
    if not finite:
        return 0.0, 1.0
    low, high = min(finite), max(finite)
    middle, span = (low + high) / 2, max(high - low, minimum_span)
    return middle - span * 0.55, middle + span * 0.55


def _time_unit(span):
    if span <= 300:
        return 1.0, "s"
    if span <= 5 * 3600:
        return 60.0, "min"
    return 3600.0, "h"


def _gap_after(times):
    """Readings after which the record has a gap (more than twice the usual spacing)."""
    steps = sorted(b - a for a, b in zip(times, times[1:]))
    if not steps:
        return set()
    usual = steps[len(steps) // 2]
    return {i for i, (a, b) in enumerate(zip(times, times[1:])) if b - a > 2.5 * usual}


def _columns(series):
    """Per column: (time, low pH, high pH, mean, se, temperature), NaN where nothing was read;
    one column per reading while the run is short, with an empty column marking each gap."""
    count = len(series.time)
    per_column = max(1, math.ceil(count / MAX_COLUMNS))
    gaps = _gap_after(series.time) if per_column == 1 else set()
    columns = []
    for start in range(0, count, per_column):
        end = min(start + per_column, count)
        def finite(values):
            return [value for value in values[start:end] if not math.isnan(value)]
        ph, mean = finite(series.ph), finite(series.mean)
        se, temperature = finite(series.se), finite(series.temperature)
        columns.append((
            series.time[start] if per_column == 1 else sum(series.time[start:end]) / (end - start),
            min(ph) if ph else math.nan, max(ph) if ph else math.nan,
            sum(mean) / len(mean) if mean else math.nan, max(se) if se else math.nan,
            sum(temperature) / len(temperature) if temperature else math.nan))
        if start in gaps:
            columns.append((series.time[start],) + (math.nan,) * 5)
    return columns, per_column


class _Frame:
    """Maps data to the plotting area."""

    def __init__(self, t_low, t_high, y_low, y_high):
        self.t_low, self.t_span = t_low, (t_high - t_low) or 1.0
        self.y_low, self.y_high = y_low, y_high

    def x(self, t):
        return LEFT + (t - self.t_low) / self.t_span * (WIDTH - LEFT - RIGHT)

    def y(self, value, low=None, high=None):
        low = self.y_low if low is None else low
        high = self.y_high if high is None else high
        return HEIGHT - BOTTOM - (value - low) / (high - low) * (HEIGHT - TOP - BOTTOM)


def _path(points):
    """An SVG path through (x, y) points; a None point breaks the line."""
    parts, pen_down = [], False
    for point in points:
        if point is None:
            pen_down = False
            continue
        parts.append(f"{'L' if pen_down else 'M'}{point[0]:.1f} {point[1]:.1f}")
        pen_down = True
    return "".join(parts)


def _band(frame, columns):
    """Polygons of mean ± se, one per stretch without gaps."""
    polygons, stretch = [], []
    for column in columns + [None]:
        if column is None or math.isnan(column[3]) or math.isnan(column[4]):
            if stretch:
                upper = [(frame.x(t), frame.y(mean + se)) for t, mean, se in stretch]
                lower = [(frame.x(t), frame.y(mean - se)) for t, mean, se in reversed(stretch)]
                polygons.append("M" + "L".join(f"{x:.1f} {y:.1f}" for x, y in upper + lower) + "Z")
                stretch = []
            continue
        stretch.append((column[0], column[3], column[4]))
    return "".join(polygons)


def render(series, summary):
    columns, per_column = _columns(series)
    t_low, t_high = series.time[0], series.time[-1]
    ph_low, ph_high = _range([c[1] for c in columns] + [c[2] for c in columns]
                             + [c[3] + c[4] for c in columns] + [c[3] - c[4] for c in columns], 0.02)
    temp_low, temp_high = _range([c[5] for c in columns], 0.5)
    frame = _Frame(t_low, t_high, ph_low, ph_high)
    divisor, unit = _time_unit(t_high - t_low)
    right_x = WIDTH - RIGHT
    bottom_y = HEIGHT - BOTTOM
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="13">',
           f'<title>pH run {escape(series.run_id)}</title>',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<text x="{LEFT}" y="28" font-size="18" font-weight="bold">pH run {escape(series.run_id)}</text>',
           f'<text x="{LEFT}" y="50" fill="#333">{escape(summary.counts_text())} · '
           f'{escape(summary.ph_text())} · {escape(summary.temperature_text())}</text>']

    # Grid, ticks and tick labels: time below, pH left, temperature right.
    ticks, step = nice_ticks(0.0, (t_high - t_low) / divisor or 1.0)
    out.append('<g stroke="#e3e3e3">')
    for tick in ticks:
        x = frame.x(t_low + tick * divisor)
        out.append(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{bottom_y}"/>')
    ph_ticks, ph_step = nice_ticks(ph_low, ph_high)
    for tick in ph_ticks:
        out.append(f'<line x1="{LEFT}" y1="{frame.y(tick):.1f}" x2="{right_x}" y2="{frame.y(tick):.1f}"/>')
    out.append('</g><g fill="#333">')
    for tick in ticks:
        out.append(f'<text x="{frame.x(t_low + tick * divisor):.1f}" y="{bottom_y + 18}" '
                   f'text-anchor="middle">{_label(tick, step)}</text>')
    for tick in ph_ticks:
        out.append(f'<text x="{LEFT - 8}" y="{frame.y(tick) + 4:.1f}" text-anchor="end">{_label(tick, ph_step)}</text>')
    has_temperature = any(not math.isnan(c[5]) for c in columns)
    temp_ticks, temp_step = nice_ticks(temp_low, temp_high) if has_temperature else ([], 1.0)
    for tick in temp_ticks:
        y = frame.y(tick, temp_low, temp_high)
        out.append(f'<text x="{right_x + 8}" y="{y + 4:.1f}" fill="{TEMPERATURE_COLOUR}">'
                   f'{_label(tick, temp_step)}</text>')
    out.append('</g>')
    out.append(f'<rect x="{LEFT}" y="{TOP}" width="{right_x - LEFT}" height="{bottom_y - TOP}" '
               f'fill="none" stroke="#888"/>')

    # Axis titles.
    out.append(f'<text x="{(LEFT + right_x) / 2:.0f}" y="{bottom_y + 40}" text-anchor="middle">'
               f'time since {iso_utc(t_low)[:19].replace("T", " ")} UTC ({unit})</text>')
    out.append(f'<text transform="translate(22 {(TOP + bottom_y) / 2:.0f}) rotate(-90)" '
               f'text-anchor="middle">pH</text>')
    out.append(f'<text transform="translate({WIDTH - 20} {(TOP + bottom_y) / 2:.0f}) rotate(90)" '
               f'text-anchor="middle" fill="{TEMPERATURE_COLOUR}">temperature (°C)'
               f'{"" if has_temperature else ": not read"}</text>')

    # Data: SE band, temperature, pH readings, window mean.
    out.append(f'<path d="{_band(frame, columns)}" fill="{MEAN_COLOUR}" fill-opacity="0.18" stroke="none"/>')
    temperature = [None if math.isnan(c[5]) else (frame.x(c[0]), frame.y(c[5], temp_low, temp_high)) for c in columns]
    out.append(f'<path d="{_path(temperature)}" fill="none" stroke="{TEMPERATURE_COLOUR}" stroke-width="1.4" '
               f'stroke-dasharray="5 3"/>')
    ph_points = []
    for c in columns:
        if math.isnan(c[1]):
            ph_points.append(None)
        elif per_column == 1:
            ph_points.append((frame.x(c[0]), frame.y(c[1])))
        else:
            ph_points += [(frame.x(c[0]), frame.y(c[1])), (frame.x(c[0]), frame.y(c[2]))]
    out.append(f'<path d="{_path(ph_points)}" fill="none" stroke="{PH_COLOUR}" stroke-width="0.8"/>')
    if len(series.time) <= DOTS_UP_TO:
        out.append(f'<g fill="{PH_COLOUR}">')
        out += [f'<circle cx="{p[0]:.1f}" cy="{p[1]:.1f}" r="2"/>' for p in ph_points if p is not None]
        out.append('</g>')
    mean = [None if math.isnan(c[3]) else (frame.x(c[0]), frame.y(c[3])) for c in columns]
    out.append(f'<path d="{_path(mean)}" fill="none" stroke="{MEAN_COLOUR}" stroke-width="2"/>')

    # Legend, in one row below the time axis.
    ph_label = "pH reading" + (f" (lowest and highest of every {per_column})" if per_column > 1 else "")
    out.append(f'<g transform="translate({LEFT} {HEIGHT - 16})" font-size="12">'
               f'<line x1="0" y1="-4" x2="26" y2="-4" stroke="{PH_COLOUR}"/>'
               f'<text x="32" y="0">{ph_label}</text>'
               f'<rect x="330" y="-9" width="26" height="10" fill="{MEAN_COLOUR}" fill-opacity="0.18"/>'
               f'<line x1="330" y1="-4" x2="356" y2="-4" stroke="{MEAN_COLOUR}" stroke-width="2"/>'
               f'<text x="362" y="0">window mean ± standard error</text>'
               f'<line x1="580" y1="-4" x2="606" y2="-4" stroke="{TEMPERATURE_COLOUR}" stroke-dasharray="5 3"/>'
               f'<text x="612" y="0">temperature (right axis)</text></g>')
    out.append('</svg>\n')
    return "\n".join(out)


def write_plot(path, series, summary):
    """Writes the plot (a run with at least one reading) to `path` whole or not at all."""
    text = render(series, summary)
    partial = path + ".part"
    with open(partial, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(partial, path)
