"""Logins to a server: a user name and password checked against the folder's users
(brenlow.trail.users), a session for the user, and every login, refusal, lock and logout an
audit record (kind "login", `who` the name tried, `what` one of "logged in", "refused",
"locked", "logged out", "session ended", `reason` the address and why).

A password check costs scrypt's 0.5 s and 128 MB: CHECKS_AT_ONCE run at once, a request that
cannot start its own within CHECK_WAIT seconds is told to retry (503), so a crowd of logins
never takes more memory than those checks. A name or address locked after failed logins
(brenlow.web.lockouts) is refused without a check."""
import dataclasses
import math
import os
import threading
import time

from brenlow.trail import audit, users
from brenlow.web.lockouts import FAILURES, LOCKED, Lockouts
from brenlow.web.refusals import Refusals
from brenlow.web.sessions import Sessions

CHECKS_AT_ONCE = 2
CHECK_WAIT = 3.0   # seconds a login waits for a password check to be free
RETRY_AFTER = "2"  # seconds, in a busy answer


class Refused(Exception):
    """A login or action refused: the status and the one line to answer, and headers."""

    def __init__(self, status, message, headers=None):
        super().__init__(message)
        self.status, self.headers = status, headers or {}


@dataclasses.dataclass(frozen=True)
class Caller:
    """Who a request is of: an open session and its user as the users file says now."""
    session: object   # brenlow.web.sessions.Session
    user: users.User


class Logins:
    def __init__(self, folder, clock=time.monotonic):
        self.folder = folder
        self.sessions = Sessions(clock)
        self._names, self._addresses = Lockouts(clock), Lockouts(clock)
        self._refusals = Refusals(clock)
        self._checks = threading.BoundedSemaphore(CHECKS_AT_ONCE)
        self._users_lock = threading.Lock()
        self._users_file, self._users = None, {}

    def _record(self, name, what, address, why):
        audit.append(self.folder, [audit.Record(kind="login", what=what, who=name, reason=f"{address}: {why}")])

    def refused(self, who, address, why):
        """A request refused (`who`: the name it was of, "-" for none known), told to the audit
        trail unless held back (brenlow.web.refusals)."""
        count = self._refusals.to_tell((who, address, why))
        if count:
            self._record(who, "refused", address, why + (f" ({count} times since the last record of it)"
                                                                 if count > 1 else ""))

    def _recorded_ended(self, ended):
        for session, why in ended:
            self._record(session.name, "session ended", session.address, why)

    def _user(self, name):
        """The user of that name as the users file says now (read again only once it changed)."""
        try:
            found = os.stat(users.path_in(self.folder))
            file = (found.st_ino, found.st_mtime_ns, found.st_size)
        except FileNotFoundError:
            file = None
        with self._users_lock:
            if file != self._users_file:
                self._users = {user.name: user for user in users.load(self.folder)} if file else {}
                self._users_file = file
            return self._users.get(name)

    def _checked(self, name, password, address, purpose):
        """The enabled user `name` whose password this is; Refused otherwise, the refusal counted
        against the name and the address and recorded."""
        for lockouts, key, whose in ((self._addresses, address, f"the address {address}"),
                                     (self._names, name, f"the user {name}")):
            left = lockouts.locked_for(key)
            if left:
                self.refused(name, address, f"{purpose}{whose} is locked after {FAILURES} failed logins")
                raise Refused(429, f"too many failed logins: {whose} is locked for {math.ceil(left / 60)} more "
                                   f"minutes", {"Retry-After": str(math.ceil(left))})
        if not self._checks.acquire(timeout=CHECK_WAIT):
            raise Refused(503, "busy checking other logins' passwords: retry in a moment", {"Retry-After": RETRY_AFTER})
        try:
            user = users.check(self.folder, name, password)
        except users.LoginRefused as refusal:
            refused, reason = str(refusal), refusal.reason
        else:
            self._names.succeeded(name)
            return user
        finally:
            self._checks.release()
        self._record(name, "refused", address, purpose + reason)
        locked = [whose for lockouts, key, whose in ((self._names, name, f"the user {name}"),
                                                      (self._addresses, address, f"the address {address}"))
                  if lockouts.failed(key)]
        for whose in locked:
            self._record(name, "locked", address, f"{FAILURES} failed logins of {whose} within "
                                                        f"{LOCKED // 60} minutes: locked for {LOCKED // 60} minutes")
        if locked:
            refused += f"; {FAILURES} failed logins: {' and '.join(locked)} locked for {LOCKED // 60} minutes"
        raise Refused(401, refused)

    def log_in(self, name, password, address):
        """The Caller of a new session of the user whose name and password these are; Refused
        otherwise."""
        user = self._checked(name, password, address, "")
        session, ended = self.sessions.open(user.name, address)
        self._recorded_ended(ended)
        self._record(user.name, "logged in", address, f"password checked, role {user.role}")
        return Caller(session, user)

    def confirm(self, caller, password, address, purpose):
        """The caller's password asked again (as a signature asks): Refused, counted and recorded
        as a failed login, unless it is theirs. `purpose` names what it is for."""
        return self._checked(caller.user.name, password, address, f"{purpose}: ")

    def caller(self, token, used=True):
        """The Caller of the session `token`, or None (no such session, timed out, or its user
        now disabled). `used`: a request of the user, not a page's own polling."""
        session, ended = self.sessions.find(token, used)
        self._recorded_ended(ended)
        if session is None:
            return None
        user = self._user(session.name)
        if user is None or user.disabled:
            if self.sessions.close(session.token):
                self._record(session.name, "session ended", session.address, "the user is disabled or gone")
            return None
        return Caller(session, user)

    def log_out(self, caller, address):
        if self.sessions.close(caller.session.token):
            self._record(caller.user.name, "logged out", address, "logged out")
