"""A meter's state as every view of a lab shows it (the console's table, the web page), decided in
one place with one precedence, and the words for it."""
import dataclasses

from brenlow.core import reading

# (word, what it means), most urgent first: the order is the precedence.
STATES = (
    ("alarm", "a limit alarm is open (also one still open when its run ended)"),
    ("ended", "the run is over: no logger reads the meter any more"),
    ("stopped", "the meter is read no further (its pH node gives no value)"),
    ("offline", "the meter does not answer: an open offline alarm, a failed connection, or no reading for a while"),
    ("waiting", "no reading yet"),
    ("missed", "the latest reading lacks a value, or slots were skipped before it"),
    ("ok", "the latest reading is whole"),
)
ALARM, ENDED, STOPPED, OFFLINE, WAITING, MISSED, OK = (word for word, _ in STATES)
OFFLINE_KIND = "offline"  # the kind of an offline alarm event


@dataclasses.dataclass(frozen=True)
class MeterFacts:
    open_kinds: tuple = ()        # kinds of the meter's open alarm events
    latest: str | None = None     # the latest reading's status (None before the first)
    running: bool = True          # a logger still logs the run
    stopped: bool = False         # the logger reads the meter no further
    silent: bool = False          # no reading for longer than the meter's usual pace allows
    gap: bool = False             # slots were skipped before the latest reading


def meter_status(facts):
    """The word of STATES that describes the meter."""
    if any(kind != OFFLINE_KIND for kind in facts.open_kinds):
        return ALARM
    if not facts.running:
        return ENDED
    if facts.stopped:
        return STOPPED
    if OFFLINE_KIND in facts.open_kinds or facts.latest == reading.CONNECT_FAILED or facts.silent:
        return OFFLINE
    if facts.latest is None:
        return WAITING
    if facts.latest != reading.OK or facts.gap:
        return MISSED
    return OK
