"""Conditions of a run (the meter failing, a value missing) reported on change only."""


class ConditionReporter:
    """Reports a condition on change only: its start with the cause, a change of cause, and the
    end with the number of readings it lasted (`recovered`, with {count} in it) and of the
    slots skipped meanwhile (a slow failing attempt overruns the slots after it). `warn` takes
    each line."""

    def __init__(self, recovered, warn):
        self._recovered = recovered
        self._warn = warn
        self._condition = None
        self._count = 0
        self._skipped = 0

    def skip(self, slots):
        if self._condition is not None:
            self._skipped += slots

    def update(self, number, condition, consequence):
        if condition is not None:
            self._count += 1
        if condition == self._condition:
            return
        if condition is None:
            skipped = f" and {self._skipped} skipped slots" if self._skipped else ""
            self._warn(f"reading {number}: " + self._recovered.format(count=self._count) + skipped)
            self._count = self._skipped = 0
        else:
            self._warn(f"reading {number}: {condition}; {consequence}")
        self._condition = condition
