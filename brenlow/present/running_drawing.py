"""A meter's Drawing (brenlow.present.plot) made as its readings come, in memory that does not
grow with the run. While the run has at most MAX_COLUMNS readings every one is kept, and the
drawing is that of plot.drawing_of. Beyond that the readings go into columns of consecutive
readings, at most 2 × MAX_COLUMNS of them: once they are full, neighbours are merged pairwise and
each column stands for twice the readings. A column keeps its first, lowest, highest and last pH
reading, the pH line drawn through them, so that one reading's spike or a step stays in the plot
however long the run. The stretches without a pH are found as they pass, the usual spacing of
readings taken from the first MAX_COLUMNS; when they are more than 2 × MAX_COLUMNS, those
closest to each other are joined."""
import array
import math

from brenlow.core.series import RunSeries
from brenlow.present import plot

MOST_COLUMNS = 2 * plot.MAX_COLUMNS
MOST_OUTAGES = 2 * plot.MAX_COLUMNS

# A column's values, one after another in a flat array: how many readings, the sum of their times
# (from the first reading's), lowest and highest pH, the sum and count of window means, the
# highest window SE, the sum and count of temperatures; the time and pH of its first pH reading,
# the times of the lowest and highest, the time and pH of its last (NaN before a pH).
(COUNT, TIME, PH_LOW, PH_HIGH, MEAN_SUM, MEANS, SE_HIGH, TEMPERATURE_SUM, TEMPERATURES,
 FIRST_TIME, FIRST_PH, LOW_TIME, HIGH_TIME, LAST_TIME, LAST_PH) = range(15)
WIDTH = 15
NAN = math.nan
EMPTY = (0.0, 0.0, math.inf, -math.inf, 0.0, 0.0, -math.inf, 0.0, 0.0, NAN, NAN, NAN, NAN, NAN, NAN)


def _merged(a, b):
    first = b if math.isnan(a[FIRST_PH]) else a
    low = b if b[PH_LOW] < a[PH_LOW] else a
    high = b if b[PH_HIGH] > a[PH_HIGH] else a
    last = a if math.isnan(b[LAST_PH]) else b
    return (a[COUNT] + b[COUNT], a[TIME] + b[TIME], low[PH_LOW], high[PH_HIGH],
            a[MEAN_SUM] + b[MEAN_SUM], a[MEANS] + b[MEANS], max(a[SE_HIGH], b[SE_HIGH]),
            a[TEMPERATURE_SUM] + b[TEMPERATURE_SUM], a[TEMPERATURES] + b[TEMPERATURES],
            first[FIRST_TIME], first[FIRST_PH], low[LOW_TIME], high[HIGH_TIME], last[LAST_TIME], last[LAST_PH])


def _pairs(columns):
    """Neighbouring columns merged pairwise (a last one without a partner stays as it is)."""
    return [_merged(*columns[i:i + 2]) if i + 1 < len(columns) else columns[i] for i in range(0, len(columns), 2)]


class _Outages:
    """The stretches without a pH reading, found reading by reading as plot.outages finds them in a
    whole series: failed readings, and gaps of more than plot.GAP × `usual` seconds."""

    def __init__(self, usual):
        self.usual = usual
        self.found = []          # [start, end, whether readings failed there]
        self.first = None        # time of the first reading
        self.last = None         # time of the latest reading
        self.last_good = None    # time of the latest reading with a pH
        self.failed = False      # readings without a pH since it (or since the first reading)

    def add(self, time, has_ph):
        if self.first is None:
            self.first = time
        if has_ph:
            if self.last_good is None:
                if self.failed:
                    self._found(self.first, time, True)
            elif self.failed or time - self.last_good > plot.GAP * self.usual:
                self._found(self.last_good, time, self.failed)
            self.last_good, self.failed = time, False
        else:
            self.failed = True
        self.last = time

    def _found(self, start, end, failed):
        self.found.append([start, end, failed])
        if len(self.found) > MOST_OUTAGES:
            self._join_closest()

    def _join_closest(self):
        """Joins the stretches across the shorter half of the spaces between them."""
        found = self.found
        spaces = sorted(b[0] - a[1] for a, b in zip(found, found[1:]))
        widest_joined = spaces[len(spaces) // 2]
        joined = [found[0]]
        for stretch in found[1:]:
            if stretch[0] - joined[-1][1] <= widest_joined:
                joined[-1] = [joined[-1][0], stretch[1], joined[-1][2] or stretch[2]]
            else:
                joined.append(stretch)
        self.found = joined

    def stretches(self):
        """[(start, end, words)], the run's last readings without a pH included."""
        found = list(self.found)
        if self.last_good is not None and self.failed:
            found.append([self.last_good, self.last, True])
        return [(start, end, plot.outage_text(failed, end - start)) for start, end, failed in found]


def _line(column):
    """The column's points of the pH line (plot.column_line)."""
    if math.isnan(column[FIRST_PH]):
        return plot.column_line()
    return plot.column_line((column[FIRST_TIME], column[FIRST_PH]), (column[LOW_TIME], column[PH_LOW]),
                            (column[HIGH_TIME], column[PH_HIGH]), (column[LAST_TIME], column[LAST_PH]))


class RunningDrawing:
    def __init__(self, run_id):
        self.count = 0
        self._series = RunSeries(run_id)  # every reading while they fit in the plot's columns
        self._first = None
        self._per_column = 1
        self._columns = array.array("d")  # full columns, WIDTH values each
        self._open = None                 # the column being filled (a list of WIDTH values)
        self._outages = None

    def add(self, reading):
        """Adds a reading (brenlow.core.reading.Reading)."""
        self.count += 1
        if self._series is not None:
            self._series.add(reading)
            if self.count > plot.MAX_COLUMNS:
                self._into_columns()
            return
        self._into_column(reading.time, reading.ph, reading.mean, reading.se, reading.temperature)
        self._outages.add(reading.time, reading.has_ph)

    def _into_columns(self):
        """From every reading to columns: the usual spacing of readings from those so far."""
        series, self._series = self._series, None
        times = series.time
        steps = sorted(b - a for a, b in zip(times, times[1:]))
        self._outages = _Outages(steps[len(steps) // 2])
        self._first = times[0]
        for i in range(len(times)):
            self._into_column(times[i], series.ph[i], series.mean[i], series.se[i], series.temperature[i])
            self._outages.add(times[i], not math.isnan(series.ph[i]))

    def _into_column(self, time, ph, mean, se, temperature):
        column = self._open
        if column is None:
            column = self._open = list(EMPTY)
        column[COUNT] += 1
        column[TIME] += time - self._first
        if not math.isnan(ph):
            if math.isnan(column[FIRST_PH]):
                column[FIRST_TIME], column[FIRST_PH] = time, ph
            if ph < column[PH_LOW]:
                column[PH_LOW], column[LOW_TIME] = ph, time
            if ph > column[PH_HIGH]:
                column[PH_HIGH], column[HIGH_TIME] = ph, time
            column[LAST_TIME], column[LAST_PH] = time, ph
        if mean is not None and not math.isnan(mean):
            column[MEAN_SUM] += mean
            column[MEANS] += 1
        if se is not None and not math.isnan(se):
            column[SE_HIGH] = max(column[SE_HIGH], se)
        if not math.isnan(temperature):
            column[TEMPERATURE_SUM] += temperature
            column[TEMPERATURES] += 1
        if column[COUNT] == self._per_column:
            self._columns.extend(column)
            self._open = None
            if len(self._columns) == MOST_COLUMNS * WIDTH:
                self._columns = array.array("d", (value for column in _pairs(self._full()) for value in column))
                self._per_column *= 2

    def _full(self):
        columns = self._columns
        return [columns[i:i + WIDTH] for i in range(0, len(columns), WIDTH)]

    def drawing(self):
        """The Drawing of the readings so far; None before the first."""
        if self._series is not None:
            return plot.drawing_of(self._series) if self.count else None
        columns, per_column = self._full() + ([self._open] if self._open else []), self._per_column
        while len(columns) > plot.MAX_COLUMNS:
            columns, per_column = _pairs(columns), per_column * 2
        line = [point for column in columns for point in _line(column)]
        return plot.Drawing([self._column(column) for column in columns], per_column, self.count,
                            self._outages.stretches(), self._outages.first, self._outages.last, line)

    def _column(self, column):
        """(time, lowest pH, highest pH, window mean, window SE, temperature) as plot.Drawing has them."""
        def finite(value):
            return value if math.isfinite(value) else math.nan

        def mean(total, count):
            return total / count if count else math.nan
        return (self._first + column[TIME] / column[COUNT], finite(column[PH_LOW]), finite(column[PH_HIGH]),
                mean(column[MEAN_SUM], column[MEANS]), finite(column[SE_HIGH]),
                mean(column[TEMPERATURE_SUM], column[TEMPERATURES]))
