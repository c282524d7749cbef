"""Conditions of a run (the meter failing, a value missing) reported on change only."""
import time

from brenlow.core.records import counted

REPEAT_EVERY = 300.0  # seconds between reports of a meter that still cannot be read


class ConditionReporter:
    """Reports a condition on change only: its start with the cause, a change of cause, and the
    end with the number of readings it lasted (`recovered`, with {count} in it: "3 " and `noun`
    in the plural, or "1 " and `noun`) and of the
    slots skipped meanwhile (a slow failing attempt overruns the slots after it). `warn` takes
    each line. With `repeat_every` (seconds), a condition that lasts is reported again that
    often, so a log read later shows that nothing worked all along."""

    def __init__(self, recovered, warn, repeat_every=None, clock=time.monotonic, noun="reading"):
        self._recovered = recovered
        self._noun = noun
        self._warn = warn
        self._repeat_every = repeat_every
        self._clock = clock
        self._condition = None
        self._count = 0
        self._skipped = 0
        self._reported_at = None

    @property
    def condition(self):
        """The condition now, None when there is none."""
        return self._condition

    def skip(self, slots):
        if self._condition is not None:
            self._skipped += slots

    def update(self, number, condition, consequence):
        if condition is not None:
            self._count += 1
        if condition == self._condition:
            if condition is not None and self._repeat_every is not None \
                    and self._clock() - self._reported_at >= self._repeat_every:
                self._reported_at = self._clock()
                self._warn(f"reading {number}: still {condition} ({counted(self._count, 'reading')} missed so far)")
            return
        self._reported_at = self._clock()
        if condition is None:
            skipped = f" and {counted(self._skipped, 'skipped slot')}" if self._skipped else ""
            self._warn(f"reading {number}: " + self._recovered.format(count=counted(self._count, self._noun)) + skipped)
            self._count = self._skipped = 0
        else:
            self._warn(f"reading {number}: {condition}; {consequence}")
        self._condition = condition
