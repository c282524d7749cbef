"""Failed logins counted by what they were of (a user name tried, an address they came from):
FAILURES of them within LOCKED seconds lock it for LOCKED seconds, in which its logins are
refused without a password check. Times are on the server's clock."""
import collections
import dataclasses
import threading

FAILURES = 5
LOCKED = 15 * 60     # seconds
MOST = 4096          # names or addresses tracked at once (each failure costs a password check,
                     # two at a time: about 3600 in LOCKED seconds); beyond, the oldest is let go


@dataclasses.dataclass
class _Track:
    failures: list = dataclasses.field(default_factory=list)  # times of the failures in the last LOCKED seconds
    until: float | None = None    # locked until


class Lockouts:
    def __init__(self, clock):
        self._clock = clock
        self._lock = threading.Lock()
        self._tracks = collections.OrderedDict()  # key -> _Track, the least recently failed first

    def locked_for(self, key):
        """Seconds `key` stays locked, or 0."""
        with self._lock:
            track = self._tracks.get(key)
            left = 0 if track is None or track.until is None else track.until - self._clock()
            return max(0.0, left)

    def failed(self, key):
        """A failed login of `key`; True when it locks `key`."""
        now = self._clock()
        with self._lock:
            track = self._tracks.pop(key, None) or _Track()
            self._tracks[key] = track
            while len(self._tracks) > MOST:
                self._tracks.popitem(last=False)
            track.failures = [when for when in track.failures if now - when < LOCKED] + [now]
            if len(track.failures) < FAILURES:
                return False
            track.failures, track.until = [], now + LOCKED
            return True

    def succeeded(self, key):
        """A login of `key` went through: its failures so far are forgotten."""
        with self._lock:
            self._tracks.pop(key, None)
