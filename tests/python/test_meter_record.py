"""What the logger keeps of a meter's readings: its summary and plot made as the readings come,
the same as those of the whole list of readings, in memory that does not grow with the run."""
import math
import tracemalloc
import unittest

from brenlow.core.host import load_ops
from brenlow.core.reading import Reading
from brenlow.core.series import RunSeries
from brenlow.present import plot
from brenlow.present.running_drawing import MOST_OUTAGES
from brenlow.present.summary import summarize
from brenlow.run.meter_record import MeterRecord

T0 = 1.8e9  # 2027-01-15T08:00:00Z
NAN = math.nan


def reading(number, ph, temperature=25.0, time=None):
    """A reading a second apart by default; its window mean follows the pH, its SE is the
    number's last digit in thousandths."""
    mean = None if math.isnan(ph) else ph + 0.001
    se = None if mean is None else (number % 10) / 1000
    return Reading(number, T0 + number if time is None else time, ph, temperature, mean, se, 1,
                   "ok" if not math.isnan(ph) else "connect-failed")


def wavy(number):
    return 7.0 + 0.05 * math.sin(number / 50) + 0.001 * (number % 7)


def run(count, ph=wavy, temperature=lambda number: 25.0 + (number % 5) / 10, skip=()):
    """`count` readings numbered from 1; the numbers in `skip` are slots without a reading."""
    return [reading(number, ph(number), temperature(number)) for number in range(1, count + 1) if number not in skip]


def recorded(readings, skipped=0):
    record = MeterRecord("r", 60)
    for item in readings:
        record.add(item)
    record.skipped(skipped)
    return record


def listed(readings, skipped=0):
    """The readings as the logger kept them before: every one in a RunSeries."""
    series = RunSeries("r")
    for item in readings:
        series.add(item)
    series.missed = sum(not item.has_ph for item in readings) + skipped
    return series


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12)


class Summaries(unittest.TestCase):
    """The summary of the running figures is that of the op "average" over every pH read."""

    def test_running_figures_sum_up_as_the_whole_list(self):
        host = load_ops(opcua=False)
        spike = run(20_000, ph=lambda number: 12.5 if number == 9_000 else wavy(number))
        cases = {
            "empty": ([], 0),
            "one reading": (run(1), 0),
            "every reading failed": (run(5, ph=lambda number: NAN, temperature=lambda number: NAN), 0),
            "short, failures and skipped slots": (run(40, ph=lambda number: NAN if number % 9 == 0 else wavy(number),
                                                      skip={12, 13, 14}), 3),
            "long with a spike": (spike, 0),
            "no temperature": (run(50, temperature=lambda number: NAN), 0),
            "some temperatures missing": (run(50, temperature=lambda number: NAN if number % 2 else 20.0 + number), 0),
            "a constant meter (its SE rounding noise, so 0)": (run(5000, ph=lambda number: 7.1), 0),
            "far from zero, a tiny spread": (run(10_000, ph=lambda number: 13.9 + 1e-9 * (number % 3)), 0),
        }
        for name, (readings, skipped) in cases.items():
            with self.subTest(name):
                mine = recorded(readings, skipped).figures.summary()
                theirs = summarize(host, listed(readings, skipped))
                for field in ("run_id", "taken", "missed", "started", "ended", "min_ph", "max_ph", "min_temperature",
                              "max_temperature"):
                    self.assertEqual(getattr(mine, field), getattr(theirs, field), field)
                for field in ("mean", "se"):
                    a, b = getattr(mine, field), getattr(theirs, field)
                    self.assertTrue(a == b or same(a, b), f"{field}: {a!r} against {b!r}")
                self.assertEqual(mine.lines(), theirs.lines())
        self.assertEqual(recorded(cases["a constant meter (its SE rounding noise, so 0)"][0]).figures.summary().se,
                         0.0)


class Drawings(unittest.TestCase):
    def assert_same_drawing(self, mine, theirs):
        self.assertEqual((mine.per_column, mine.count, mine.first, mine.last),
                         (theirs.per_column, theirs.count, theirs.first, theirs.last))
        self.assertEqual(len(mine.columns), len(theirs.columns))
        for a, b in zip(mine.columns, theirs.columns):
            self.assertTrue(all(same(x, y) for x, y in zip(a, b)), (a, b))
        self.assertEqual(mine.outages, theirs.outages)
        self.assertEqual(mine.line, theirs.line)

    def test_as_the_whole_list_draws_it(self):
        # Runs whose columns are those of plot.drawing_of: every reading up to MAX_COLUMNS, and 2
        # or 4 readings a column beyond. Each has failed readings at its start, middle and end, a
        # gap of a minute and readings without a temperature.
        for count in (1, 2, 300, plot.MAX_COLUMNS, plot.MAX_COLUMNS + 1, 1000, 4 * plot.MAX_COLUMNS):
            failed = {1, 2, count // 2, count // 2 + 1, count}
            readings = run(count + 70, ph=lambda number: NAN if number in failed else wavy(number),
                           temperature=lambda number: NAN if number % 11 == 0 else 21.5)
            readings = [item for item in readings if not count // 3 < item.number <= count // 3 + 70][:count]
            with self.subTest(count=count):
                self.assert_same_drawing(recorded(readings).drawing.drawing(), plot.drawing_of(listed(readings)))

    def test_each_column_keeps_its_first_lowest_highest_and_last(self):
        # A line through the drawing's points shows in each column of consecutive readings its
        # first, lowest, highest and last pH, as the line through every reading does; a column
        # without a pH breaks it.
        count = 5 * plot.MAX_COLUMNS + 123
        cases = {
            "constant": run(count, ph=lambda number: 7.1),
            "spike up": run(count, ph=lambda number: 12.5 if number == 1234 else wavy(number)),
            "spike down": run(count, ph=lambda number: 2.0 if number == 1777 else wavy(number)),
            "step": run(count, ph=lambda number: wavy(number) + (1.0 if number > 1507 else 0.0)),
            "gap": run(count, ph=lambda number: NAN if 2000 <= number < 2040 else wavy(number), skip=range(900, 1300)),
        }
        for name, readings in cases.items():
            with self.subTest(name):
                drawing = recorded(readings).drawing.drawing()
                self.assertGreater(drawing.per_column, 1)
                self.assertEqual(None in drawing.line, name == "gap")
                points = [point for point in drawing.line if point is not None]
                for start in range(0, len(readings), drawing.per_column):
                    column = readings[start:start + drawing.per_column]
                    read = [item.ph for item in column if item.has_ph]
                    shown = [ph for at, ph in points if column[0].time <= at <= column[-1].time]
                    expected = (read[0], min(read), max(read), read[-1]) if read else None
                    self.assertEqual((shown[0], min(shown), max(shown), shown[-1]) if shown else None, expected)

    def test_a_spike_stays_in_a_long_run(self):
        count = 300_000
        readings = (reading(number, 12.5 if number == 123_457 else 7.0) for number in range(1, count + 1))
        record = MeterRecord("r", 60)
        for item in readings:
            record.add(item)
        drawing = record.drawing.drawing()
        self.assertLessEqual(len(drawing.columns), plot.MAX_COLUMNS)
        self.assertEqual((drawing.count, drawing.first, drawing.last), (count, T0 + 1, T0 + count))
        self.assertEqual(sum(1 for column in drawing.columns if column[2] == 12.5), 1)
        self.assertEqual(min(column[1] for column in drawing.columns), 7.0)
        self.assertEqual(drawing.outages, [])
        self.assertIn("12.5", plot.render_panels("r", [plot.Panel(None, drawing, record.figures.summary())]))

    def test_outages_of_a_long_run(self):
        # A minute's gap and two failed readings, far apart: found as they pass.
        count = 50_000
        readings = [item for item in run(count, ph=lambda number: NAN if number in (30_000, 30_001) else 7.0)
                    if not 10_000 < item.number <= 10_060]
        drawing = recorded(readings).drawing.drawing()
        self.assertEqual(drawing.outages, [(T0 + 10_000, T0 + 10_061, "no readings 61 s"),
                                           (T0 + 29_999, T0 + 30_002, "no pH 3 s")])
        # Thousands of stretches without a pH: the closest are joined, the first and last kept.
        flaky = recorded(run(count, ph=lambda number: NAN if number % 3 == 0 else 7.0)).drawing.drawing()
        self.assertLessEqual(len(flaky.outages), MOST_OUTAGES)
        self.assertEqual((flaky.outages[0][0], flaky.outages[-1][1]), (T0 + 2, T0 + count - 1))
        self.assertTrue(all(words.startswith("no pH") for _, _, words in flaky.outages))


class Memory(unittest.TestCase):
    def test_a_million_readings_take_no_more_memory_than_a_thousand(self):
        item = Reading(0, T0, 7.0, 25.0, 7.0, 0.001, 60, "ok")
        record = MeterRecord("r", 60)

        def feed(first, count):
            for number in range(first, first + count):
                item.number, item.time = number, T0 + number
                item.ph = NAN if number % 997 == 0 else 7.0 + (number % 13) / 1000
                record.add(item)
        feed(1, 2 * plot.MAX_COLUMNS)  # past the readings a plot holds one by one
        tracemalloc.start()
        try:
            feed(2 * plot.MAX_COLUMNS + 1, 1_000_000)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        # Every reading kept would be 40 MB (five doubles each).
        self.assertLess(peak, 1_000_000)
        self.assertEqual(record.figures.summary().taken + record.missed, 1_000_000 + 2 * plot.MAX_COLUMNS)
        self.assertEqual(list(record.window), [7.0 + (number % 13) / 1000 for number in range(1_001_141, 1_001_201)
                                               if number % 997])


if __name__ == "__main__":
    unittest.main()
