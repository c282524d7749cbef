"""The fixed reading schedule: slot k is due at start + k * period on the monotonic clock."""
import math


class Schedule:
    def __init__(self, start, period, slots=None):
        self.start = start
        self.period = period
        self.slots = slots  # None: no end

    def due(self, slot):
        return self.start + slot * self.period

    def next_slot(self, slot, now):
        """The slot to take next when `slot` is the first one not yet taken and the clock reads
        `now`: `slot` itself if its time has not passed a whole period, else the latest slot whose
        time has come (the ones in between are missed). Returns (slot, missed); slot equals
        `self.slots` when the schedule ended while missing."""
        late = math.floor((now - self.due(slot)) / self.period)
        if late <= 0:
            return slot, 0
        target = slot + late
        if self.slots is not None and target > self.slots:
            target = self.slots
        return target, target - slot

    def finished(self, slot):
        return self.slots is not None and slot >= self.slots
