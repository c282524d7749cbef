"""Refused requests told to the audit trail, without letting a client that repeats one fill the
disk: each kind of refusal (of one address, for one reason) is told at once, then at most once a
RECORD_EVERY seconds with the count of those refused since; and all kinds together at most
TOLD_AT_MOST times in RECORD_EVERY seconds (those held back are counted into their kind's next
record). Times are on the server's clock."""
import collections
import dataclasses
import threading

RECORD_EVERY = 60    # seconds
TOLD_AT_MOST = 120   # records of refusals in RECORD_EVERY seconds
MOST = 4096          # kinds tracked at once; beyond, the one refused longest ago is let go


@dataclasses.dataclass
class _Held:
    count: int = 0              # refusals not told yet
    told: float | None = None   # when this kind was last told


class Refusals:
    def __init__(self, clock):
        self._clock = clock
        self._lock = threading.Lock()
        self._kinds = collections.OrderedDict()  # key -> _Held, the one refused longest ago first
        self._window, self._told = None, 0       # the start of the current RECORD_EVERY seconds, records in it

    def to_tell(self, key):
        """A refusal of kind `key`: the count of refusals to record now (this one and those held
        back before it), or 0 when it is held back."""
        now = self._clock()
        with self._lock:
            held = self._kinds.pop(key, None) or _Held()
            self._kinds[key] = held
            while len(self._kinds) > MOST:
                self._kinds.popitem(last=False)
            held.count += 1
            if held.told is not None and now - held.told < RECORD_EVERY:
                return 0
            if self._window is None or now - self._window >= RECORD_EVERY:
                self._window, self._told = now, 0
            if self._told >= TOLD_AT_MOST:
                return 0
            self._told += 1
            count, held.count, held.told = held.count, 0, now
            return count
