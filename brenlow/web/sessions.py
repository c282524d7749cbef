"""Who is logged in to a server: its sessions, kept in its memory only (a restart logs everyone
out). A session is a random token (the cookie's value) with a CSRF token of its own, and ends
after IDLE seconds without a request. Times are on the clock the server is given, which tests
move."""
import collections
import dataclasses
import hmac
import secrets
import threading
import time

COOKIE = "brenlow_session"
IDLE = 15 * 60       # seconds without a request that end a session
MOST = 1000          # sessions at once: a new one beyond them ends the one idle longest
TOKEN_BYTES = 32


@dataclasses.dataclass
class Session:
    token: str        # the cookie's value
    name: str         # the user's
    csrf: str         # sent back with every POST of the session
    address: str      # where it logged in from
    used: float       # the last request, on the server's clock
    used_at: float    # ... and in seconds since the epoch, for the audit trail

    def csrf_matches(self, given):
        return bool(given) and hmac.compare_digest(given.encode("utf-8"), self.csrf.encode("utf-8"))


class Sessions:
    def __init__(self, clock=time.monotonic):
        self._clock = clock
        self._lock = threading.Lock()
        self._open = collections.OrderedDict()  # token -> Session, idle longest first

    def _ended(self, now):
        """(session, why) of the sessions idle for IDLE seconds or more, taken out."""
        ended = []
        while self._open:
            session = next(iter(self._open.values()))
            if now - session.used < IDLE:
                break
            ended.append((self._open.pop(session.token), f"{IDLE // 60} minutes without a request"))
        return ended

    def open(self, name, address):
        """(a new session of the user, (session, why) of those that ended meanwhile or to make room)."""
        now = self._clock()
        session = Session(secrets.token_urlsafe(TOKEN_BYTES), name, secrets.token_urlsafe(TOKEN_BYTES), address, now,
                          time.time())
        with self._lock:
            ended = self._ended(now)
            while len(self._open) >= MOST:
                ended.append((self._open.popitem(last=False)[1], f"the longest idle of {MOST} sessions, for a new one"))
            self._open[session.token] = session
        return session, ended

    def find(self, token, used=True):
        """(the open session of `token`, or None; (session, why) of those that ended). `used`: a
        request of the session's user (not a page's own polling), which keeps it open."""
        now = self._clock()
        with self._lock:
            ended = self._ended(now)
            session = self._open.get(token) if token else None
            if session is not None and used:
                session.used, session.used_at = now, time.time()
                self._open.move_to_end(token)
        return session, ended

    def close(self, token):
        """Ends the session of `token`; True when it was open."""
        with self._lock:
            return self._open.pop(token, None) is not None
