"""The alarms of one meter, as a pure engine (no I/O, no clock of its own): it is fed each reading
(and, between readings, the time) and answers with the transitions of its events, each opening,
change of level and closing. The logger prints, stores and announces them (brenlow.alarms.meter_alarms).

Limits, as process engineers know them: warning limits [low, high] and alarm limits [low-low,
high-high] outside them, for the pH and for the temperature. A value beyond a limit (strictly)
opens an event of its quantity at that level, or moves the open event to it; a level is kept
until the value is back inside its limit by the deadband, so a value hovering at a limit neither
opens nor closes at every reading. One quantity has at most one open event: high -> high-high ->
high is one event (one `opened`), its `extreme` the value furthest out so far. The pH judged is
the window mean (alarm-on "mean") or each reading ("reading"); the temperature has no window and
is judged on each reading. A value that is missing (NaN, or no mean yet) changes nothing.

offline-after S: no usable reading (one with a pH) for S seconds since the last one (or since the
start) opens an `offline` event, closed by the next usable reading. Open events stay open at the
end of a run: nobody saw them close."""
import dataclasses
import math

from brenlow.alarms.events import Event

OPENED, CHANGED, CLOSED = "opened", "changed", "closed"
STILL_OPEN = "open"   # not a transition: an open event's state as the run ends (its extreme so far)
STATES = (OPENED, CHANGED, CLOSED)
_SEVERITY = {"low": 1, "high": 1, "lowlow": 2, "highhigh": 2}
_SIDE = {"low": -1, "lowlow": -1, "high": 1, "highhigh": 1}
LEVEL_WORDS = {"low": "low", "high": "high", "lowlow": "low-low", "highhigh": "high-high", "offline": "offline"}


@dataclasses.dataclass(frozen=True)
class Transition:
    state: str      # opened, changed or closed
    event: Event    # the event after the transition (a copy of its own)
    value: float    # the value judged; for an offline event the seconds without a usable reading
    previous: str | None = None  # the level before a change
    revision: int = 1            # the event's transitions so far, 1 at its opening
    at: float | None = None      # when it happened (UTC seconds); None for an open event's state at the end

    @property
    def meter(self):
        return self.event.meter


class _Quantity:
    """The limits of one quantity (pH or temperature) and its open event."""

    def __init__(self, kind, warning, alarm):
        self.kind = kind
        self.limits = {}
        if warning is not None:
            self.limits.update(low=warning[0], high=warning[1])
        if alarm is not None:
            self.limits.update(lowlow=alarm[0], highhigh=alarm[1])
        self.event = None
        self.worst = None
        self.revision = 0

    def _beyond(self, value, level, deadband):
        """Whether value is beyond the level's limit (by less than `deadband` back inside counts)."""
        limit = self.limits[level]
        return value > limit - deadband if _SIDE[level] > 0 else value < limit + deadband

    def level_of(self, value, current, deadband):
        """The level `value` is at, the current level kept by the deadband."""
        order = sorted(self.limits, key=lambda level: -_SEVERITY[level])
        if current is not None:
            # The current level and the milder ones of its side hold until back inside by the deadband.
            for level in order:
                if _SIDE[level] == _SIDE[current]:
                    held = _SEVERITY[level] <= _SEVERITY[current]
                    if self._beyond(value, level, deadband if held else 0.0):
                        return level
        for level in order:
            if self._beyond(value, level, 0.0):
                return level
        return None


class AlarmEngine:
    def __init__(self, run_id, meter, *, ph_limits=None, ph_alarm_limits=None, temperature_limits=None,
                 temperature_alarm_limits=None, deadband=0.0, offline_after=None, alarm_on="mean", start=0.0):
        self.run_id = run_id
        self.meter = meter
        self.deadband = float(deadband or 0.0)
        self.offline_after = offline_after
        self.alarm_on = alarm_on
        self._ph = _Quantity("ph", ph_limits, ph_alarm_limits)
        self._temperature = _Quantity("temperature", temperature_limits, temperature_alarm_limits)
        self._last_usable = start   # when the last usable reading arrived (the start before any)
        self._offline = None
        self._offline_revision = 0

    @classmethod
    def for_meter(cls, run_id, name, settings, start):
        """The engine of a meter whose settings (LogSettings or MeterSettings) hold the alarm keys."""
        return cls(run_id, name, ph_limits=settings.ph_limits, ph_alarm_limits=settings.ph_alarm_limits,
                   temperature_limits=settings.temperature_limits,
                   temperature_alarm_limits=settings.temperature_alarm_limits, deadband=settings.deadband,
                   offline_after=settings.offline_after, alarm_on=settings.alarm_on, start=start)

    @property
    def watches(self):
        """Whether the meter has any alarm at all."""
        return bool(self._ph.limits or self._temperature.limits or self.offline_after is not None)

    def open_events(self):
        """Copies of the open events: offline first, then pH, then temperature."""
        events = [self._offline] + [quantity.event for quantity in (self._ph, self._temperature)]
        return [dataclasses.replace(event) for event in events if event is not None]

    def at_end(self):
        """The open events' states as the run ends (state STILL_OPEN, each its extreme so far and
        its next revision), so that the stored state of an event left open is up to date."""
        found = []
        if self._offline is not None:
            self._offline_revision += 1
            found.append(Transition(STILL_OPEN, dataclasses.replace(self._offline), None,
                                    revision=self._offline_revision))
        for quantity in (self._ph, self._temperature):
            if quantity.event is not None:
                quantity.revision += 1
                found.append(Transition(STILL_OPEN, dataclasses.replace(quantity.event), quantity.event.extreme,
                                        revision=quantity.revision))
        return found

    # Feeding ------------------------------------------------------------------------------

    def reading(self, time, ph, temperature, mean=None, arrived=None):
        """A reading taken at wall time `time` (pH and temperature NaN when not read; `mean` the
        window mean after it, None without one) that reached the logger at `arrived` (default:
        `time`; a slow meter's reading arrives seconds after it was asked for); returns its
        transitions. Limits are judged at the reading's time, the meter's silence by arrivals."""
        arrived = time if arrived is None else arrived
        transitions = []
        if _finite(ph):
            if self._offline is not None:
                transitions.append(self._close_offline(arrived))
            self._last_usable = arrived
        else:
            transitions += self.tick(arrived)
        judged = mean if self.alarm_on == "mean" else ph
        for quantity, value in ((self._ph, judged), (self._temperature, temperature)):
            if quantity.limits and _finite(value):
                transition = self._judge(quantity, float(value), time)
                if transition is not None:
                    transitions.append(transition)
        return transitions

    def paused(self, seconds):
        """The logger itself did not run for `seconds` (stopped, or starved of the processor): that
        time is not the meter's silence."""
        self._last_usable += seconds

    def tick(self, now):
        """The time `now` without a reading: opens the offline event when it is due."""
        if self.offline_after is None or self._offline is not None:
            return []
        silent = now - self._last_usable
        if silent < self.offline_after:
            return []
        self._offline = Event(self.run_id, self.meter, "offline", "offline", now, None, None,
                              float(self.offline_after))
        self._offline_revision = 1
        return [Transition(OPENED, dataclasses.replace(self._offline), silent, at=now)]

    # Transitions ----------------------------------------------------------------------------

    def _close_offline(self, time):
        event, self._offline = self._offline, None
        event.closed = max(time, event.opened)
        self._offline_revision += 1
        return Transition(CLOSED, event, time - self._last_usable, revision=self._offline_revision, at=event.closed)

    def _judge(self, quantity, value, time):
        event = quantity.event
        current = event.level if event is not None else None
        level = quantity.level_of(value, current, self.deadband)
        if level == current:
            if event is not None:
                event.extreme = _further(event.extreme, value, level)
            return None
        quantity.revision += 1
        if event is None:
            quantity.revision = 1
            quantity.worst = level
            quantity.event = Event(self.run_id, self.meter, quantity.kind, level, time, None, value,
                                   quantity.limits[level])
            return Transition(OPENED, dataclasses.replace(quantity.event), value, at=time)
        if level is None:
            # The closing row keeps the worst level the event reached, with its limit.
            quantity.event = None
            event.closed = time
            event.level = quantity.worst
            event.limit = quantity.limits[quantity.worst]
            return Transition(CLOSED, event, value, previous=current, revision=quantity.revision, at=time)
        if _SIDE[level] != _SIDE[current]:
            event.extreme = value
        event.extreme = _further(event.extreme, value, level)
        event.level = level
        event.limit = quantity.limits[level]
        if _SEVERITY[level] > _SEVERITY[quantity.worst] or _SIDE[level] != _SIDE[quantity.worst]:
            quantity.worst = level
        return Transition(CHANGED, dataclasses.replace(event), value, previous=current, revision=quantity.revision,
                          at=time)


def _finite(value):
    return value is not None and math.isfinite(value)


def _further(extreme, value, level):
    return max(extreme, value) if _SIDE[level] > 0 else min(extreme, value)


# Words -------------------------------------------------------------------------------------------

def _quantity_words(kind, alarm_on):
    if kind == "temperature":
        return "temperature", " °C"
    return ("pH mean" if alarm_on == "mean" else "pH"), ""


def _limit_words(level, limit, unit):
    direction = "above" if _SIDE[level] > 0 else "below"
    return f"{direction} {LEVEL_WORDS[level]} limit {limit:g}{unit}"


def _number(value, limit):
    """The value with 2 decimals, or up to 4 where 2 would show it equal to the limit."""
    for decimals in (2, 3):
        text = f"{value:.{decimals}f}"
        if float(text) != limit:
            return text
    return f"{value:.4f}"


def _seconds(seconds):
    return f"{seconds:.0f} s" if seconds >= 10 else f"{seconds:.1f} s"


def describe(transition, alarm_on="mean"):
    """The console line of a transition, e.g. 'ALARM meter tank-2: pH mean 9.12 above high-high
    limit 9'."""
    event = transition.event
    head = f"ALARM meter {event.meter}:"
    if event.kind == "offline":
        if transition.state == OPENED:
            return f"{head} offline, no usable reading for {_seconds(transition.value)} (offline-after {event.limit:g} s)"
        return f"{head} reads again after {_seconds(event.closed - event.opened)} offline " \
               f"({_seconds(transition.value)} without a usable reading)"
    name, unit = _quantity_words(event.kind, alarm_on)
    value = f"{name} {_number(transition.value, event.limit)}{unit}"
    if transition.state == OPENED:
        return f"{head} {value} {_limit_words(event.level, event.limit, unit)}"
    if transition.state == CLOSED:
        extreme = "highest" if _SIDE[event.level] > 0 else "lowest"
        return (f"{head} {value} back within limits after {_seconds(event.closed - event.opened)} "
                f"({extreme} {_number(event.extreme, event.limit)}{unit}, reached {LEVEL_WORDS[event.level]})")
    if _SIDE[event.level] == _SIDE[transition.previous] \
            and _SEVERITY[event.level] < _SEVERITY[transition.previous]:
        return f"{head} {value} back to {LEVEL_WORDS[event.level]}, still {_limit_words(event.level, event.limit, unit)}"
    return f"{head} {value} {_limit_words(event.level, event.limit, unit)} (was {LEVEL_WORDS[transition.previous]})"


def summary(event):
    """A short text of an open event, for the lab's status table: 'pH high-high', 'offline'."""
    if event.kind == "offline":
        return "offline"
    return f"{'pH' if event.kind == 'ph' else 'temperature'} {LEVEL_WORDS[event.level]}"
