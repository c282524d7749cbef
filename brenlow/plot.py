"""The run's plot as a small SVG written directly: the pH readings with the window mean and its
standard-error band above, the temperature in a panel of its own below (so it never hides the
pH), on a wall-clock time axis (local time with its zone, or UTC); stretches without readings
are shaded and labelled. Long runs are thinned to at most MAX_COLUMNS columns (each keeps its
lowest and highest pH), so the file stays small whatever the run's length. The drawing has a
viewBox and no fixed size, so it scales to where it is shown."""
import math
import os
from xml.sax.saxutils import escape

from brenlow.plot_time import Clock, duration_text

WIDTH, HEIGHT = 960, 600
LEFT, RIGHT, TOP = 78, 30, 70
PH_BOTTOM = 380                     # the pH panel spans TOP..PH_BOTTOM
TEMP_TOP, TEMP_BOTTOM = 402, 502    # the temperature panel
MAX_COLUMNS = 600
DOTS_UP_TO = 300          # readings drawn as dots as well as a line
PH_COLOUR, MEAN_COLOUR, TEMPERATURE_COLOUR, OUTAGE_COLOUR = "#5b6770", "#1f5fbf", "#d2691e", "#9a9a9a"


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


def enough_ticks(low, high, at_least=4):
    """nice_ticks with at least `at_least` labelled values, so a value can be read off."""
    ticks, step = nice_ticks(low, high)
    count = 6
    while len(ticks) < at_least and count < 40:
        count *= 2
        ticks, step = nice_ticks(low, high, count)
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
    """Maps a time and a value to a point of a panel (top..bottom in the drawing)."""

    def __init__(self, t_low, t_high, y_low, y_high, top, bottom):
        self.t_low, self.t_span = t_low, (t_high - t_low) or 1.0
        self.y_low, self.y_high = y_low, y_high
        self.top, self.bottom = top, bottom

    def x(self, t):
        return LEFT + (t - self.t_low) / self.t_span * (WIDTH - LEFT - RIGHT)

    def y(self, value):
        return self.bottom - (value - self.y_low) / (self.y_high - self.y_low) * (self.bottom - self.top)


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


def outages(series):
    """(start, end) of each stretch without a pH reading: failed readings, and gaps of more
    than 2.5 times the usual spacing, from the last reading before to the first after."""
    times, ph = series.time, series.ph
    good = [i for i in range(len(times)) if not math.isnan(ph[i])]
    steps = sorted(b - a for a, b in zip(times, times[1:]))
    usual = steps[len(steps) // 2] if steps else 0.0
    found = []
    if good and good[0] > 0:
        found.append((times[0], times[good[0]]))
    for i, j in zip(good, good[1:]):
        if j > i + 1 or times[j] - times[i] > 2.5 * usual:
            found.append((times[i], times[j]))
    if good and good[-1] < len(times) - 1:
        found.append((times[good[-1]], times[-1]))
    return found


def _time_axis(out, clock, frame, t_low, t_high):
    ticks, step = clock.ticks(t_low, t_high)
    with_day = clock.spans_days(t_low, t_high)
    out.append('<g stroke="#e3e3e3">')
    for tick in ticks:
        x = frame.x(tick)
        out.append(f'<line x1="{x:.1f}" y1="{TOP}" x2="{x:.1f}" y2="{PH_BOTTOM}"/>'
                   f'<line x1="{x:.1f}" y1="{TEMP_TOP}" x2="{x:.1f}" y2="{TEMP_BOTTOM}"/>')
    out.append('</g><g fill="#333">')
    for tick in ticks:
        out.append(f'<text x="{frame.x(tick):.1f}" y="{TEMP_BOTTOM + 18}" text-anchor="middle">'
                   f'{clock.label(tick, step, with_day)}</text>')
    out.append('</g>')
    day = "" if with_day else f" on {clock.day(t_low)}"
    out.append(f'<text x="{(LEFT + WIDTH - RIGHT) / 2:.0f}" y="{TEMP_BOTTOM + 42}" text-anchor="middle">'
               f'time{day} ({escape(clock.zone(t_low))})</text>')


def _value_axis(out, frame, ticks, step, title, colour):
    out.append('<g stroke="#e3e3e3">')
    for tick in ticks:
        out.append(f'<line x1="{LEFT}" y1="{frame.y(tick):.1f}" x2="{WIDTH - RIGHT}" y2="{frame.y(tick):.1f}"/>')
    out.append(f'</g><g fill="{colour}">')
    for tick in ticks:
        out.append(f'<text x="{LEFT - 8}" y="{frame.y(tick) + 4:.1f}" text-anchor="end">{_label(tick, step)}</text>')
    out.append('</g>')
    out.append(f'<text transform="translate(20 {(frame.top + frame.bottom) / 2:.0f}) rotate(-90)" '
               f'text-anchor="middle" fill="{colour}">{escape(title)}</text>')
    out.append(f'<rect x="{LEFT}" y="{frame.top}" width="{WIDTH - RIGHT - LEFT}" height="{frame.bottom - frame.top}" '
               f'fill="none" stroke="#888"/>')


def _outages(out, frames, series):
    """Shades every stretch without readings in both panels and labels it with its length: in
    the stretch when it is wide enough, else beside it, unless that would cover another label."""
    ph_frame = frames[0]
    free_from = 0.0  # where the last label ended
    for start, end in outages(series):
        x0, x1 = ph_frame.x(start), ph_frame.x(end)
        for frame in frames:
            out.append(f'<rect x="{x0:.1f}" y="{frame.top}" width="{max(x1 - x0, 1.5):.1f}" '
                       f'height="{frame.bottom - frame.top}" fill="{OUTAGE_COLOUR}" fill-opacity="0.3"/>')
        text = f"meter offline {duration_text(end - start)}"
        width = 6.5 * len(text)
        if x1 - x0 >= width + 8:
            x, anchor, left = (x0 + x1) / 2, "middle", (x0 + x1 - width) / 2
        else:
            x, anchor, left = x1 + 4, "start", x1 + 4
        if left >= free_from and left + width <= WIDTH - RIGHT:
            out.append(f'<text x="{x:.1f}" y="{TOP + 16}" text-anchor="{anchor}" font-size="12" '
                       f'fill="#555">{text}</text>')
            free_from = left + width + 6


def render(series, summary, utc=False):
    columns, per_column = _columns(series)
    clock = Clock(utc)
    t_low, t_high = series.time[0], series.time[-1]
    ph_low, ph_high = _range([c[1] for c in columns] + [c[2] for c in columns]
                             + [c[3] + c[4] for c in columns] + [c[3] - c[4] for c in columns], 0.02)
    temp_low, temp_high = _range([c[5] for c in columns], 0.5)
    ph_frame = _Frame(t_low, t_high, ph_low, ph_high, TOP, PH_BOTTOM)
    temp_frame = _Frame(t_low, t_high, temp_low, temp_high, TEMP_TOP, TEMP_BOTTOM)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {WIDTH} {HEIGHT}" '
           f'font-family="sans-serif" font-size="13">',
           f'<title>pH run {escape(series.run_id)}</title>',
           f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
           f'<text x="{LEFT}" y="28" font-size="18" font-weight="bold">pH run {escape(series.run_id)}</text>',
           f'<text x="{LEFT}" y="50" fill="#333">{escape(summary.counts_text())} · '
           f'{escape(summary.ph_text())} · {escape(summary.temperature_text())}</text>']

    _outages(out, (ph_frame, temp_frame), series)
    _time_axis(out, clock, ph_frame, t_low, t_high)
    _value_axis(out, ph_frame, *enough_ticks(ph_low, ph_high), "pH", "#333")
    has_temperature = any(not math.isnan(c[5]) for c in columns)
    temp_ticks, temp_step = enough_ticks(temp_low, temp_high, 3) if has_temperature else ([], 1.0)
    _value_axis(out, temp_frame, temp_ticks, temp_step,
                "°C" if has_temperature else "°C: not read", TEMPERATURE_COLOUR)

    # Data: SE band, pH readings, window mean; temperature in its own panel.
    band = _band(ph_frame, columns)
    out.append(f'<path d="{band}" fill="{MEAN_COLOUR}" fill-opacity="0.25" stroke="{MEAN_COLOUR}" '
               f'stroke-opacity="0.45" stroke-width="0.6"/>')
    ph_points = []
    for c in columns:
        if math.isnan(c[1]):
            ph_points.append(None)
        elif per_column == 1:
            ph_points.append((ph_frame.x(c[0]), ph_frame.y(c[1])))
        else:
            ph_points += [(ph_frame.x(c[0]), ph_frame.y(c[1])), (ph_frame.x(c[0]), ph_frame.y(c[2]))]
    out.append(f'<path d="{_path(ph_points)}" fill="none" stroke="{PH_COLOUR}" stroke-width="0.8"/>')
    if len(series.time) <= DOTS_UP_TO:
        out.append(f'<g fill="{PH_COLOUR}">')
        out += [f'<circle cx="{p[0]:.1f}" cy="{p[1]:.1f}" r="2"/>' for p in ph_points if p is not None]
        out.append('</g>')
    mean = [None if math.isnan(c[3]) else (ph_frame.x(c[0]), ph_frame.y(c[3])) for c in columns]
    out.append(f'<path d="{_path(mean)}" fill="none" stroke="{MEAN_COLOUR}" stroke-width="2"/>')
    temperature = [None if math.isnan(c[5]) else (temp_frame.x(c[0]), temp_frame.y(c[5])) for c in columns]
    out.append(f'<path d="{_path(temperature)}" fill="none" stroke="{TEMPERATURE_COLOUR}" stroke-width="1.4"/>')

    # Legend, in one row at the foot.
    ph_label = "pH reading" + (f" (lowest and highest of every {per_column})" if per_column > 1 else "")
    out.append(f'<g transform="translate({LEFT} {HEIGHT - 14})" font-size="12">'
               f'<line x1="0" y1="-4" x2="26" y2="-4" stroke="{PH_COLOUR}"/>'
               f'<text x="32" y="0">{ph_label}</text>'
               f'<rect x="330" y="-9" width="26" height="10" fill="{MEAN_COLOUR}" fill-opacity="0.25"/>'
               f'<line x1="330" y1="-4" x2="356" y2="-4" stroke="{MEAN_COLOUR}" stroke-width="2"/>'
               f'<text x="362" y="0">window mean ± standard error</text>'
               f'<rect x="580" y="-9" width="26" height="10" fill="{OUTAGE_COLOUR}" fill-opacity="0.25"/>'
               f'<text x="612" y="0">no readings</text></g>')
    out.append('</svg>\n')
    return "\n".join(out)


def write_plot(path, series, summary, utc=False):
    """Writes the plot (a run with at least one reading) to `path` whole or not at all."""
    text = render(series, summary, utc)
    partial = path + ".part"
    with open(partial, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(partial, path)
