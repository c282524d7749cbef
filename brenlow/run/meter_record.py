"""What the logger keeps of a meter's readings, in memory that does not grow with the run: the
figures of its summary, the drawing of its plot, and the latest pH values that fill its window,
for a worker started again."""
import collections

from brenlow.present.running_drawing import RunningDrawing
from brenlow.present.summary import RunningSummary


class MeterRecord:
    def __init__(self, run_id, window):
        self.figures = RunningSummary(run_id)
        self.drawing = RunningDrawing(run_id)
        self.window = collections.deque(maxlen=window)

    @property
    def missed(self):
        """Failed readings and skipped slots so far."""
        return self.figures.missed

    def add(self, reading):
        """Takes a reading (brenlow.core.reading.Reading)."""
        self.figures.add(reading)
        self.drawing.add(reading)
        if reading.has_ph:
            self.window.append(reading.ph)

    def skipped(self, slots):
        self.figures.skipped(slots)
