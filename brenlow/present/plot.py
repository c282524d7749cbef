"""The run's plot as a small SVG written directly: the pH readings with the window mean and its
standard-error band above, the temperature in a panel of its own below (so it never hides the
pH), on a wall-clock time axis (local time with its zone, or UTC); stretches without readings
are shaded and labelled, and so are alarm events (brenlow.alarms.events.Event: amber for a warning,
red for an alarm). A lab's run gets one such pair of panels per meter, one above the other on
one time axis. Long runs are thinned, so the file stays small whatever the run's length: a
stored run by the database to a column of time per unit of the drawing's width (LINE_COLUMNS),
a run being logged in memory to at most MAX_COLUMNS columns of consecutive readings; the pH line
is drawn through each column's first, lowest, highest and last reading, as the line through every
reading would be drawn at a column a pixel, so that no spike or step is lost. The drawing has a
viewBox and no fixed size, so it scales to where it is shown."""
import bisect
import contextlib
import dataclasses
import math
import os
from xml.sax.saxutils import escape

from brenlow.alarms.rules import LEVEL_WORDS
from brenlow.present.plot_time import Clock, duration_text

WIDTH, HEIGHT = 960, 600
LEFT, RIGHT, TOP = 78, 30, 70
PH_BOTTOM = 380                     # the pH panel spans TOP..PH_BOTTOM
TEMP_TOP, TEMP_BOTTOM = 402, 502    # the temperature panel
MAX_COLUMNS = 600
LINE_COLUMNS = WIDTH - LEFT - RIGHT   # a stored run's columns: a pixel each at the drawing's own size
DOTS_UP_TO = 300          # readings drawn as dots as well as a line
GAP = 2.5                 # a spacing of more than this many usual ones is a gap in the record
PH_COLOUR, MEAN_COLOUR, TEMPERATURE_COLOUR, OUTAGE_COLOUR = "#5b6770", "#1f5fbf", "#d2691e", "#9a9a9a"
WARNING_COLOUR, ALARM_COLOUR = "#e69f00", "#d62728"
WARNING_LEVELS = ("low", "high")  # other levels (lowlow, highhigh, offline) are alarms
# A lab's plot: per meter a heading, its pH panel and its temperature panel.
LAB_TOP = 62
LAB_HEADING, LAB_PH, LAB_GAP, LAB_TEMPERATURE, LAB_SPACE = 24, 150, 8, 60, 22
LAB_FOOT = 64                       # time labels and the axis title below the last panel
LEGEND_ROW = 18
MIN_LABEL_SPACING = 16               # pixels between the labels of a value axis
KIND_WORDS = {"ph": "pH", "temperature": "°C", "offline": "meter"}


@dataclasses.dataclass
class Drawing:
    """What a panel draws of a meter's readings: per column (time, lowest pH, highest pH, window
    mean, window SE, temperature), NaN where nothing was read; the readings each column stands
    for; every stretch without a pH reading (start, end, what it was in words); the times of the
    first and last reading; the points (time, pH) of the pH line in time order, None where it
    breaks (None: a column per reading, the line through them)."""
    columns: list
    per_column: int
    count: int
    outages: list
    first: float
    last: float
    line: list = None


@dataclasses.dataclass
class Panel:
    """One meter's part of the plot: its name (None for a run's only meter, which the title
    names), its readings as drawn and their summary."""
    meter: str | None
    drawing: Drawing
    summary: object  # Summary
    limits: dict = dataclasses.field(default_factory=dict)  # {"ph_limits": (low, high), ...} as logged


def drawing_of(series):
    """The Drawing of a RunSeries (at least one reading)."""
    columns, per_column, line = _columns(series)
    return Drawing(columns, per_column, len(series.time),
                   [(start, end, outage_words(series, start, end)) for start, end in outages(series)],
                   series.time[0], series.time[-1], line)


@dataclasses.dataclass
class _Block:
    """Where a panel is drawn: its pH and temperature frames, the top of its heading."""
    panel: Panel
    ph: object
    temperature: object
    top: float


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
    """Readings after which the record has a gap (more than GAP times the usual spacing)."""
    steps = sorted(b - a for a, b in zip(times, times[1:]))
    if not steps:
        return set()
    usual = steps[len(steps) // 2]
    return {i for i, (a, b) in enumerate(zip(times, times[1:])) if b - a > GAP * usual}


def _ph(point):
    return point[1]


def column_line(*points):
    """A column's points of the pH line from its first, lowest, highest and last pH reading
    ((time, pH); none, or a pH of None, for a column without one): in time order (those of one
    time in that order), each once; [None], a break of the line, for a column without a pH."""
    points = sorted((point for point in points if point[1] is not None), key=lambda point: point[0])
    return [point for index, point in enumerate(points) if index == 0 or point != points[index - 1]] or [None]


def _columns(series):
    """Per column: (time, low pH, high pH, mean, se, temperature), NaN where nothing was read;
    one column per reading while the run is short, with an empty column marking each gap; and
    the pH line through each column's first, lowest, highest and last reading (None while every
    reading has its column)."""
    count = len(series.time)
    per_column = max(1, math.ceil(count / MAX_COLUMNS))
    gaps = _gap_after(series.time) if per_column == 1 else set()
    columns, line = [], None if per_column == 1 else []
    for start in range(0, count, per_column):
        end = min(start + per_column, count)
        def finite(values):
            return [value for value in values[start:end] if not math.isnan(value)]
        ph, mean = finite(series.ph), finite(series.mean)
        if line is not None:
            read = [(series.time[i], series.ph[i]) for i in range(start, end) if not math.isnan(series.ph[i])]
            line += column_line(*(read[:1] + [min(read, key=_ph), max(read, key=_ph)] + read[-1:] if read else []))
        se, temperature = finite(series.se), finite(series.temperature)
        columns.append((
            series.time[start] if per_column == 1 else sum(series.time[start:end]) / (end - start),
            min(ph) if ph else math.nan, max(ph) if ph else math.nan,
            sum(mean) / len(mean) if mean else math.nan, max(se) if se else math.nan,
            sum(temperature) / len(temperature) if temperature else math.nan))
        if start in gaps:
            columns.append((series.time[start],) + (math.nan,) * 5)
    return columns, per_column, line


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
    than GAP times the usual spacing, from the last reading before to the first after."""
    times, ph = series.time, series.ph
    good = [i for i in range(len(times)) if not math.isnan(ph[i])]
    steps = sorted(b - a for a, b in zip(times, times[1:]))
    usual = steps[len(steps) // 2] if steps else 0.0
    found = []
    if good and good[0] > 0:
        found.append((times[0], times[good[0]]))
    for i, j in zip(good, good[1:]):
        if j > i + 1 or times[j] - times[i] > GAP * usual:
            found.append((times[i], times[j]))
    if good and good[-1] < len(times) - 1:
        found.append((times[good[-1]], times[-1]))
    return found


def _time_axis(out, clock, blocks, t_low, t_high):
    """Grid lines at round clock times in every panel, their labels below the last one."""
    frame = blocks[-1].temperature
    ticks, step = clock.ticks(t_low, t_high)
    with_day = clock.spans_days(t_low, t_high)
    out.append('<g stroke="#e3e3e3">')
    for tick in ticks:
        x = frame.x(tick)
        for block in blocks:
            for panel in (block.ph, block.temperature):
                out.append(f'<line x1="{x:.1f}" y1="{panel.top}" x2="{x:.1f}" y2="{panel.bottom}"/>')
    out.append('</g><g fill="#333">')
    for tick in ticks:
        out.append(f'<text x="{frame.x(tick):.1f}" y="{frame.bottom + 18}" text-anchor="middle">'
                   f'{clock.label(tick, step, with_day)}</text>')
    out.append('</g>')
    day = "" if with_day else f" on {clock.day(t_low)}"
    out.append(f'<text x="{(LEFT + WIDTH - RIGHT) / 2:.0f}" y="{frame.bottom + 42}" text-anchor="middle">'
               f'time{day} ({escape(clock.zone(t_low))})</text>')


def _value_axis(out, frame, ticks, step, title, colour):
    # In a low panel only every other (or third ...) tick is kept, so that no two labels touch.
    spacing = abs(frame.y(ticks[1]) - frame.y(ticks[0])) if len(ticks) > 1 else MIN_LABEL_SPACING
    every = max(1, math.ceil(MIN_LABEL_SPACING / spacing - 1e-9))
    if every > 1:
        middle = min(range(len(ticks)), key=lambda i: abs(frame.y(ticks[i]) - (frame.top + frame.bottom) / 2))
        ticks = [tick for index, tick in enumerate(ticks) if (index - middle) % every == 0]
        step *= every
    out.append('<g stroke="#e3e3e3">')
    for tick in ticks:
        out.append(f'<line x1="{LEFT}" y1="{frame.y(tick):.1f}" x2="{WIDTH - RIGHT}" y2="{frame.y(tick):.1f}"/>')
    out.append(f'</g><g fill="{colour}">')
    for tick in ticks:
        out.append(f'<text x="{LEFT - 8}" y="{frame.y(tick) + 4:.1f}" text-anchor="end">{_label(tick, step)}</text>')
    out.append('</g>')
    out.append(f'<text transform="translate(20 {(frame.top + frame.bottom) / 2:.0f}) rotate(-90)" '
               f'text-anchor="middle" fill="{colour}">{escape(title)}</text>')


def _border(out, frame):
    out.append(f'<rect x="{LEFT}" y="{frame.top}" width="{WIDTH - RIGHT - LEFT}" height="{frame.bottom - frame.top}" '
               f'fill="none" stroke="#888"/>')


# A white outline under a label drawn over data, grid or dashed lines keeps it readable.
HALO = 'stroke="#fff" stroke-width="3" stroke-linejoin="round" paint-order="stroke"'


class _Labels:
    """Labels along one line of a panel, each placed only where it covers no other."""

    def __init__(self):
        self.free_from = 0.0

    def place(self, out, x0, x1, y, text, colour):
        """Inside the stretch x0..x1 when it is wide enough, else just after it."""
        width = 6.5 * len(text)
        if x1 - x0 >= width + 8:
            x, anchor, left = (x0 + x1) / 2, "middle", (x0 + x1 - width) / 2
        else:
            x, anchor, left = x1 + 4, "start", x1 + 4
        if left >= self.free_from and left + width <= WIDTH - RIGHT:
            out.append(f'<text x="{x:.1f}" y="{y:.1f}" text-anchor="{anchor}" font-size="12" '
                       f'fill="{colour}" {HALO}>{escape(text)}</text>')
            self.free_from = left + width + 6


def outage_words(series, start, end):
    """What a stretch without a pH reading was: readings that failed (the meter gave no pH), or
    no readings at all (the logger took none: it stalled or was stopped)."""
    first, last = bisect.bisect_left(series.time, start), bisect.bisect_right(series.time, end)
    return outage_text(any(math.isnan(series.ph[i]) for i in range(first, last)), end - start)


def outage_text(failed, seconds):
    return f"{'no pH' if failed else 'no readings'} {duration_text(seconds)}"


def _outages(out, frames, drawing):
    """Shades every stretch without readings in both panels and labels it with what it was and
    its length: in the stretch when it is wide enough, else beside it, unless that would cover
    another label."""
    ph_frame = frames[0]
    labels = _Labels()
    for start, end, words in drawing.outages:
        x0, x1 = ph_frame.x(start), ph_frame.x(end)
        for frame in frames:
            out.append(f'<rect x="{x0:.1f}" y="{frame.top}" width="{max(x1 - x0, 1.5):.1f}" '
                       f'height="{frame.bottom - frame.top}" fill="{OUTAGE_COLOUR}" fill-opacity="0.3"/>')
        labels.place(out, x0, x1, ph_frame.top + 16, words, "#555")


def is_alarm(event):
    """True for an alarm level (low-low, high-high, offline), False for a warning."""
    return event.level not in WARNING_LEVELS


def event_text(event):
    """The band's label: what left its range, how far, and whether it is still open."""
    what = KIND_WORDS.get(event.kind, event.kind)
    level = LEVEL_WORDS.get(event.level, event.level)
    text = f"{what} {level}" if event.kind != "offline" else "meter offline (alarm)"
    if event.extreme is not None and event.kind != "offline":
        text += f" {'min' if 'low' in event.level else 'max'} {event.extreme:.2f}"
    return text + (" (open)" if event.closed is None else "")


def _events(out, block, events, t_low, t_high):
    """Shades each event's span (to the end of the run while it is open) in the panel of its
    kind (both panels for offline), in the colour of its level, labelled at the panel's foot."""
    labels = {id(block.ph): _Labels(), id(block.temperature): _Labels()}
    for event in sorted(events, key=lambda event: event.opened):
        start = max(event.opened, t_low)
        end = min(event.closed if event.closed is not None else t_high, t_high)
        if end < start:
            continue
        colour = ALARM_COLOUR if is_alarm(event) else WARNING_COLOUR
        frames = {"ph": (block.ph,), "temperature": (block.temperature,)}.get(event.kind,
                                                                             (block.ph, block.temperature))
        x0, x1 = block.ph.x(start), block.ph.x(end)
        for frame in frames:
            out.append(f'<rect class="event" x="{x0:.1f}" y="{frame.top}" width="{max(x1 - x0, 2):.1f}" '
                       f'height="{frame.bottom - frame.top}" fill="{colour}" fill-opacity="0.16"/>'
                       f'<rect x="{x0:.1f}" y="{frame.top}" width="{max(x1 - x0, 2):.1f}" height="5" '
                       f'fill="{colour}"/>')
        frame = frames[0]
        labels[id(frame)].place(out, x0, x1, frame.bottom - 6, event_text(event), colour)


def _limits(out, block):
    """The meter's warning and alarm limits that fall in its panels: dashed lines in the colour
    of their level, each labelled at the right."""
    for key, frame in (("ph", block.ph), ("temperature", block.temperature)):
        for suffix, colour, words in (("_limits", WARNING_COLOUR, ("low", "high")),
                                      ("_alarm_limits", ALARM_COLOUR, ("low-low", "high-high"))):
            limits = block.panel.limits.get(key + suffix)
            for value, word in zip(limits or (), words):
                if not frame.y_low <= value <= frame.y_high:
                    continue
                y = frame.y(value)
                out.append(f'<line class="limit" x1="{LEFT}" y1="{y:.1f}" x2="{WIDTH - RIGHT}" y2="{y:.1f}" '
                           f'stroke="{colour}" stroke-width="1.2" stroke-dasharray="6 4"/>')
                above = y - 4 if y - 14 > frame.top else y + 13
                out.append(f'<text x="{WIDTH - RIGHT - 4}" y="{above:.1f}" text-anchor="end" font-size="11" '
                           f'fill="{colour}" {HALO}>{word} {value:g}</text>')


def _data(out, block, columns, count, line):
    """SE band, pH readings, window mean; the temperature in its own panel."""
    ph_frame, temp_frame = block.ph, block.temperature
    band = _band(ph_frame, columns)
    out.append(f'<path d="{band}" fill="{MEAN_COLOUR}" fill-opacity="0.25" stroke="{MEAN_COLOUR}" '
               f'stroke-opacity="0.45" stroke-width="0.6"/>')
    if line is None:  # a column per reading
        line = [None if math.isnan(c[1]) else (c[0], c[1]) for c in columns]
    ph_points = [None if point is None else (ph_frame.x(point[0]), ph_frame.y(point[1])) for point in line]
    out.append(f'<path d="{_path(ph_points)}" fill="none" stroke="{PH_COLOUR}" stroke-width="0.8"/>')
    if count <= DOTS_UP_TO:
        out.append(f'<g fill="{PH_COLOUR}">')
        out += [f'<circle cx="{p[0]:.1f}" cy="{p[1]:.1f}" r="2"/>' for p in ph_points if p is not None]
        out.append('</g>')
    mean = [None if math.isnan(c[3]) else (ph_frame.x(c[0]), ph_frame.y(c[3])) for c in columns]
    out.append(f'<path d="{_path(mean)}" fill="none" stroke="{MEAN_COLOUR}" stroke-width="2"/>')
    temperature = [None if math.isnan(c[5]) else (temp_frame.x(c[0]), temp_frame.y(c[5])) for c in columns]
    out.append(f'<path d="{_path(temperature)}" fill="none" stroke="{TEMPERATURE_COLOUR}" stroke-width="1.4"/>')


def _panel(out, block, clock_range, events):
    """One meter's panels: value axes, outages, events, data, borders."""
    drawing = block.panel.drawing
    t_low, t_high = clock_range
    columns, per_column = drawing.columns, drawing.per_column
    _outages(out, (block.ph, block.temperature), drawing)
    _events(out, block, events, t_low, t_high)
    _value_axis(out, block.ph, *enough_ticks(block.ph.y_low, block.ph.y_high), "pH", "#333")
    has_temperature = any(not math.isnan(c[5]) for c in columns)
    temp_ticks, temp_step = enough_ticks(block.temperature.y_low, block.temperature.y_high,
                                         3) if has_temperature else ([], 1.0)
    _value_axis(out, block.temperature, temp_ticks, temp_step,
                "°C" if has_temperature else "°C: not read", TEMPERATURE_COLOUR)
    _limits(out, block)
    _data(out, block, columns, drawing.count, drawing.line)
    _border(out, block.ph)
    _border(out, block.temperature)
    return per_column


def _ranges(drawing):
    """(pH low, pH high, temperature low, temperature high) of a panel's value axes."""
    columns = drawing.columns
    ph_low, ph_high = _range([c[1] for c in columns] + [c[2] for c in columns]
                             + [c[3] + c[4] for c in columns] + [c[3] - c[4] for c in columns], 0.02)
    return (ph_low, ph_high, *_range([c[5] for c in columns], 0.5))


def _legend(out, top, per_column, with_events, with_limits=False):
    """The legend at the foot, in rows as wide as the drawing; returns the height it takes."""
    ph_label = "pH reading" + (f" (first, lowest, highest and last of every {per_column})" if per_column > 1 else "")
    items = [(f'<line x1="0" y1="-4" x2="26" y2="-4" stroke="{PH_COLOUR}"/>', ph_label),
             (f'<rect x="0" y="-9" width="26" height="10" fill="{MEAN_COLOUR}" fill-opacity="0.25"/>'
              f'<line x1="0" y1="-4" x2="26" y2="-4" stroke="{MEAN_COLOUR}" stroke-width="2"/>',
              "window mean ± standard error"),
             (f'<rect x="0" y="-9" width="26" height="10" fill="{OUTAGE_COLOUR}" fill-opacity="0.25"/>',
              "no readings")]
    if with_limits:
        items.append((f'<line x1="0" y1="-4" x2="12" y2="-4" stroke="{WARNING_COLOUR}" stroke-width="1.2" '
                      f'stroke-dasharray="4 2"/><line x1="14" y1="-4" x2="26" y2="-4" stroke="{ALARM_COLOUR}" '
                      f'stroke-width="1.2" stroke-dasharray="4 2"/>', "limits: warning, alarm"))
    if with_events:
        items += [(f'<rect x="0" y="-9" width="26" height="10" fill="{colour}" fill-opacity="0.3"/>'
                   f'<rect x="0" y="-9" width="26" height="3" fill="{colour}"/>', text)
                  for colour, text in ((WARNING_COLOUR, "warning (outside the limits)"),
                                       (ALARM_COLOUR, "alarm (outside the alarm limits, or offline)"))]
    x, row = 0.0, 0
    out.append(f'<g font-size="12">')
    for symbol, text in items:
        width = 32 + 6.6 * len(text) + 24
        if x > 0 and x + width > WIDTH - RIGHT - LEFT:
            x, row = 0.0, row + 1
        out.append(f'<g transform="translate({LEFT + x:.0f} {top + row * LEGEND_ROW})">{symbol}'
                   f'<text x="32" y="0">{escape(text)}</text></g>')
        x += width
    out.append('</g>')
    return (row + 1) * LEGEND_ROW


def render_panels(run_id, panels, utc=False, events=None, meter=None):
    """The plot of a run: one pair of panels (pH, temperature) per Panel on one time axis; each
    event is shaded in the panel of its meter (every event in a run's only panel)."""
    events = list(events or ())
    clock = Clock(utc)
    t_low = min(panel.drawing.first for panel in panels)
    t_high = max(panel.drawing.last for panel in panels)
    single = len(panels) == 1 and panels[0].meter is None
    blocks = []
    for index, panel in enumerate(panels):
        ph_low, ph_high, temp_low, temp_high = _ranges(panel.drawing)
        if single:
            top, ph_top, ph_bottom, temp_top, temp_bottom = 0, TOP, PH_BOTTOM, TEMP_TOP, TEMP_BOTTOM
        else:
            top = LAB_TOP + index * (LAB_HEADING + LAB_PH + LAB_GAP + LAB_TEMPERATURE + LAB_SPACE)
            ph_top = top + LAB_HEADING
            ph_bottom = ph_top + LAB_PH
            temp_top = ph_bottom + LAB_GAP
            temp_bottom = temp_top + LAB_TEMPERATURE
        blocks.append(_Block(panel, _Frame(t_low, t_high, ph_low, ph_high, ph_top, ph_bottom),
                             _Frame(t_low, t_high, temp_low, temp_high, temp_top, temp_bottom), top))
    legend_top = blocks[-1].temperature.bottom + LAB_FOOT + 6
    body = []
    _time_axis(body, clock, blocks, t_low, t_high)
    per_column = 1
    for block in blocks:
        mine = events if single else [event for event in events if event.meter == block.panel.meter]
        per_column = max(per_column, _panel(body, block, (t_low, t_high), mine))
        if not single:
            summary = block.panel.summary
            body.append(f'<text x="{LEFT}" y="{block.top + LAB_HEADING - 7}"><tspan font-weight="bold" '
                        f'font-size="15">{escape(block.panel.meter or "meter")}</tspan>'
                        f'<tspan fill="#333" dx="12">{escape(summary.counts_text())} · '
                        f'{escape(summary.ph_text())} · {escape(summary.temperature_text())}</tspan></text>')
    legend_height = _legend(body, legend_top, per_column, bool(events), any('class="limit"' in part for part in body))
    height = max(HEIGHT, legend_top + legend_height - 4) if single else legend_top + legend_height
    title = f"pH run {run_id}" if single else f"pH run {run_id}: {len(panels)} meters"
    if single and meter is not None:
        title += f" · meter {meter}"
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {WIDTH} {height:.0f}" '
           f'font-family="sans-serif" font-size="13">',
           f'<title>{escape(title)}</title>',
           f'<rect width="{WIDTH}" height="{height:.0f}" fill="white"/>',
           f'<text x="{LEFT}" y="28" font-size="18" font-weight="bold">{escape(title)}</text>']
    if single:
        summary = panels[0].summary
        out.append(f'<text x="{LEFT}" y="50" fill="#333">{escape(summary.counts_text())} · '
                   f'{escape(summary.ph_text())} · {escape(summary.temperature_text())}</text>')
    out += body
    out.append('</svg>\n')
    return "\n".join(out)


def _write(path, text):
    """Writes the file whole or not at all."""
    partial = path + ".part"
    try:
        with open(partial, "w", encoding="utf-8") as file:
            file.write(text)
        os.replace(partial, path)
    except OSError:
        with contextlib.suppress(OSError):
            os.remove(partial)  # a disk full halfway leaves no part-written plot behind
        raise


def write_panel(path, run_id, panel, utc=False, events=None):
    """Writes the plot of a run's one meter (a Panel with at least one reading; its meter, if
    named, in the title) to `path`."""
    _write(path, render_panels(run_id, [dataclasses.replace(panel, meter=None)], utc, events, panel.meter))


def write_panels(path, run_id, panels, utc=False, events=None):
    """Writes the plot of several meters of a run (Panel, each with at least one reading) to
    `path`; each event is shaded in its meter's panel."""
    _write(path, render_panels(run_id, panels, utc, events))
