"""A meter's recent readings in memory: the last KEEP_SECONDS before its newest reading (at most
KEEP_MOST readings), whatever run they belong to, column by column. Older readings are the
database's to answer (brenlow.web.history), so the memory this takes does not grow with the
time a lab has run."""
import array
import bisect
import math

from brenlow.core import reading

KEEP_SECONDS = 3600.0
KEEP_MOST = 20_000
MAX_POINTS = 4000          # an answer's points; more are thinned to each stretch's first, lowest, highest and last
SPARK_MINUTES = 60
SPARK_DIGITS = 3
SPARK_EVERY = 5.0          # seconds of readings between two computations of a tile's sparkline

NUMBER, TIME, PH, STATUS = (reading.BY_NAME[name] for name in ("number", "time", "ph", "status"))


def _charted(field):
    """Whether the field is a column of a chart: the reading number and the measured values are,
    counts and words are not."""
    return field is NUMBER or field.kind in ("time", "float", "optional")


def _number(value):
    return math.nan if value is None else value


def _json_number(value):
    return None if value != value else value


class MeterSeries:
    """One meter's recent readings (a column per charted field), the runs they belong to, and
    its newest reading whole."""

    def __init__(self, name):
        self.name = name
        charted = [field for field in reading.FIELDS if _charted(field)]
        self.columns = {field.json: array.array("d") for field in charted}
        self._plan = tuple((self.columns[field.json], reading.FIELDS.index(field)) for field in charted)
        self.time, self.number, self.ph = (self.columns[field.json] for field in (TIME, NUMBER, PH))
        self.runs = []             # [run id, first time, last time] of each run among the readings kept
        self.newest = None         # the newest reading's values, one per field of reading.FIELDS
        self.gap = False           # slots were skipped before the newest reading
        self._spark, self._spark_at = None, None
        self._number_at, self._time_at = reading.FIELDS.index(NUMBER), reading.FIELDS.index(TIME)

    def add(self, run_id, values):
        """A reading of the run: its values, one per field of reading.FIELDS in its order."""
        number, at = values[self._number_at], values[self._time_at]
        same_run = bool(self.runs) and self.runs[-1][0] == run_id
        self.gap = same_run and bool(self.number) and number - self.number[-1] > 1
        for column, index in self._plan:
            column.append(_number(values[index]))
        if same_run:
            self.runs[-1][2] = at
        else:
            self.runs.append([run_id, at, at])
        self.newest = values
        if len(self.time) > KEEP_MOST * 1.25 or at - self.time[0] > KEEP_SECONDS * 1.25:
            self._trim()

    def _trim(self):
        cut = max(len(self.time) - KEEP_MOST, bisect.bisect_left(self.time, self.time[-1] - KEEP_SECONDS))
        for column in self.columns.values():
            del column[:cut]
        first = self.time[0]
        self.runs = [run for run in self.runs if run[2] >= first]
        self.runs[0][1] = max(self.runs[0][1], first)

    @property
    def run_id(self):
        return self.runs[-1][0]

    def period(self):
        """The usual time between readings (median of the last few), None before two."""
        times = self.time[-21:]
        steps = sorted(b - a for a, b in zip(times, times[1:]) if b > a)
        return steps[len(steps) // 2] if steps else None

    def latest(self, now):
        """The newest reading's fields (by JSON key; its status as row_status, "status" is the
        meter's), its age, the usual period and whether slots were skipped before it."""
        tile = {"meter": self.name, **{field.json: field.to_json(value)
                                       for field, value in zip(reading.FIELDS, self.newest)}}
        tile["row_status"] = tile.pop(STATUS.json)
        tile.update(run_id=self.run_id, age=max(0.0, now - self.time[-1]), period=self.period(), gap=self.gap)
        return tile

    def spark(self):
        """The last SPARK_MINUTES minutes before the newest reading: {start (UTC seconds), step
        (60), mean, low, high: a pH per minute (None where none was read)}, computed again every
        SPARK_EVERY seconds of readings."""
        newest = self.time[-1]
        if self._spark_at is None or newest - self._spark_at >= SPARK_EVERY or newest < self._spark_at:
            self._spark, self._spark_at = self._minutes(newest), newest
        return self._spark

    def _minutes(self, newest):
        end = (newest // 60 + 1) * 60
        start = end - 60 * SPARK_MINUTES
        sums = [[0, 0.0, math.inf, -math.inf] for _ in range(SPARK_MINUTES)]
        for at, ph in zip(self.time[bisect.bisect_left(self.time, start):], self.ph[bisect.bisect_left(self.time, start):]):
            if ph == ph:
                cell = sums[min(SPARK_MINUTES - 1, int((at - start) // 60))]
                cell[0] += 1
                cell[1] += ph
                cell[2] = min(cell[2], ph)
                cell[3] = max(cell[3], ph)
        def column(value):
            return [round(value(cell), SPARK_DIGITS) if cell[0] else None for cell in sums]
        return {"start": start, "step": 60, "mean": column(lambda cell: cell[1] / cell[0]),
                "low": column(lambda cell: cell[2]), "high": column(lambda cell: cell[3])}

    def points(self, after_ms=None, since=None):
        """Columns of the readings after the time `after_ms` (milliseconds, as an answer gave it)
        or from `since` (UTC seconds) on, thinned to MAX_POINTS by keeping each stretch's first,
        lowest, highest and last pH reading (so a reading far off the rest is never dropped), the
        newest always."""
        if after_ms is not None:
            start = bisect.bisect_right(self.time, after_ms / 1000)
            while start < len(self.time) and round(self.time[start] * 1000) <= after_ms:
                start += 1
        else:
            start = bisect.bisect_left(self.time, since) if since is not None else 0
        picked = _thinned(self.ph, start, len(self.time))
        return {key: [(int if column is self.number else _json_number)(column[i]) for i in picked]
                for key, column in self.columns.items()}

    def runs_since(self, since):
        return [run for run in self.runs if run[2] >= since]


def _thinned(ph, start, end):
    """Indices from start to end: all when at most MAX_POINTS, else per stretch of consecutive
    readings the first and the last with a pH and those with the lowest and the highest, in
    order: a line through them draws each stretch as the line through all its readings would."""
    if end - start <= MAX_POINTS:
        return range(start, end)
    size = -(-(end - start) // (MAX_POINTS // 4))
    picked = []
    for first in range(start, end, size):
        stretch = [i for i in range(first, min(first + size, end)) if ph[i] == ph[i]] or [first]
        low = min(stretch, key=ph.__getitem__)
        high = max(stretch, key=ph.__getitem__)
        picked.extend(sorted({stretch[0], low, high, stretch[-1]}))
    if picked[-1] != end - 1:
        picked.append(end - 1)
    return picked
