"""The users of a data folder: `users.json`, readable by its owner only. Each password is kept as
its scrypt hash (OWASP's parameters: N=2^17, r=8, p=1) with a salt of its own, compared in
constant time; the plain password is never stored. A name is never used again: a disabled user
stays in the file. Roles go up from viewer (reads) through operator (notes, acknowledgements) and
supervisor (signatures) to admin (users); each role may do what the ones below it may."""
import contextlib
import dataclasses
import fcntl
import hashlib
import hmac
import json
import os
import re
import secrets
import time

from brenlow.core.errors import BrenlowError, UsageError
from brenlow.core.records import iso_utc

USERS_JSON = "users.json"
FILE_VERSION = 1
ROLES = ("viewer", "operator", "supervisor", "admin")
NAME_PATTERN = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]{0,63}")
MAX_FULL_NAME = 200
MIN_PASSWORD = 8
KDF = {"name": "scrypt", "n": 2 ** 17, "r": 8, "p": 1}
_SALT_BYTES = 16
_HASH_BYTES = 32
# A dummy user that a login of an unknown name is checked against: the same work as a real one,
# so the time of a refusal does not tell whether the name exists.
_NOBODY_SALT = bytes(_SALT_BYTES)


class LoginRefused(BrenlowError):
    """A name and password that do not log in (one message for every reason a stranger may hear;
    `reason`, for the audit trail, tells which)."""
    status = UsageError.status

    def __init__(self, message, reason=None):
        super().__init__(message)
        self.reason = reason or message


@dataclasses.dataclass(frozen=True)
class User:
    name: str
    full_name: str
    role: str
    disabled: bool
    created: str
    salt: str
    hash: str
    kdf: dict

    def may(self, needed):
        """True when the user is enabled and the role reaches `needed`."""
        return not self.disabled and allows(self.role, needed)


def allows(role, needed):
    return ROLES.index(role) >= ROLES.index(needed)


def path_in(folder):
    return os.path.join(folder, USERS_JSON)


def _derived(password, salt, kdf):
    return hashlib.scrypt(password.encode("utf-8"), salt=salt, n=kdf["n"], r=kdf["r"], p=kdf["p"],
                          maxmem=256 * kdf["n"] * kdf["r"] + (1 << 20), dklen=_HASH_BYTES)


def load(folder):
    """The folder's users in the order they were added; none for a folder without users."""
    path = path_in(folder)
    try:
        with open(path, encoding="utf-8") as file:
            data = json.load(file)
        if data.get("version") != FILE_VERSION:
            raise UsageError(f"{path} is of version {data.get('version')!r}, not {FILE_VERSION}: a newer brenlow wrote it")
        return [User(**entry) for entry in data["users"]]
    except FileNotFoundError:
        return []
    except OSError as error:
        raise UsageError(f"cannot read the users file {path}: {error.strerror}") from None
    except (ValueError, KeyError, TypeError, AttributeError):
        raise UsageError(f"the users file {path} is damaged: it is not the users file brenlow writes") from None


def find(folder, name):
    return next((user for user in load(folder) if user.name == name), None)


def check(folder, name, password):
    """The enabled user `name` whose password this is; LoginRefused otherwise."""
    user = find(folder, name)
    if user is None:
        _derived(password, _NOBODY_SALT, KDF)
        raise LoginRefused("wrong user name or password", "no such user")
    derived = _derived(password, bytes.fromhex(user.salt), user.kdf)
    if not hmac.compare_digest(derived, bytes.fromhex(user.hash)):
        raise LoginRefused("wrong user name or password", "wrong password")
    if user.disabled:
        raise LoginRefused(f"the user {name} is disabled", "disabled")
    return user


@contextlib.contextmanager
def _changing(folder):
    """The users for a change, under an flock on the folder; the list as left is written back
    whole (a new file renamed over the old, readable by its owner only)."""
    try:
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    except OSError as error:
        raise UsageError(f"cannot open the data folder {folder}: {error.strerror}") from None
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        users = load(folder)
        yield users
        _write(folder, users)
    finally:
        os.close(descriptor)


def _write(folder, users):
    path = path_in(folder)
    part = path + ".part"
    data = json.dumps({"version": FILE_VERSION, "users": [dataclasses.asdict(user) for user in users]}, indent=1)
    try:
        descriptor = os.open(part, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write(data + "\n")
            file.flush()
            os.fsync(file.fileno())
        os.replace(part, path)
    except OSError as error:
        raise UsageError(f"cannot write the users file {path}: {error.strerror}") from None


def _hashed(password):
    if len(password) < MIN_PASSWORD:
        raise UsageError(f"a password needs at least {MIN_PASSWORD} characters")
    salt = secrets.token_bytes(_SALT_BYTES)
    return {"salt": salt.hex(), "hash": _derived(password, salt, KDF).hex(), "kdf": dict(KDF)}


def check_new(name, role):
    """Refuses a user name or role that add() would refuse for its form (before passwords are asked for)."""
    if not NAME_PATTERN.fullmatch(name):
        raise UsageError(f"bad user name {name!r}: letters, digits, '.', '_' and '-', at most 64, starting with a "
                         f"letter or digit")
    if role not in ROLES:
        raise UsageError(f"bad role {role!r}: one of {', '.join(ROLES)}")


def add(folder, name, role, password, full_name="", first=False):
    """Adds a user (the first of a folder must be an admin: only an admin adds users). `first`:
    only as the folder's first user (added without a login), refused once another process added one."""
    check_new(name, role)
    full_name = " ".join(full_name.split())[:MAX_FULL_NAME] or name
    secret = _hashed(password)
    with _changing(folder) as users:
        if any(user.name == name for user in users):
            raise UsageError(f"the user name {name} is taken (names are never used again, a disabled user's neither)")
        if not users and role != "admin":
            raise UsageError("the first user must be an admin (--role admin): only an admin adds users")
        if first and users:
            raise UsageError(f"{folder} has users now: adding one needs an admin's login (--user ADMIN)")
        user = User(name=name, full_name=full_name, role=role, disabled=False, created=iso_utc(time.time()), **secret)
        users.append(user)
    return user


def _changed(folder, name, **changes):
    with _changing(folder) as users:
        for number, user in enumerate(users):
            if user.name == name:
                users[number] = dataclasses.replace(user, **changes)
                return users[number]
        raise UsageError(f"no user {name} in {path_in(folder)}")


def set_password(folder, name, password):
    return _changed(folder, name, **_hashed(password))


def disable(folder, name):
    """Disables a user for good (the name stays taken); the last enabled admin stays, so that
    someone can still administer the folder's users."""
    with _changing(folder) as users:
        user = next((user for user in users if user.name == name), None)
        if user is None:
            raise UsageError(f"no user {name} in {path_in(folder)}")
        if user.disabled:
            raise UsageError(f"the user {name} is disabled already")
        if user.role == "admin" and not any(other.may("admin") for other in users if other is not user):
            raise UsageError(f"{name} is the last enabled admin: add another admin before disabling {name}")
        disabled = dataclasses.replace(user, disabled=True)
        users[users.index(user)] = disabled
        return disabled
