"""`brenlow user add|passwd|disable|list`: the users of a data folder. The first user of a folder
is an admin, added without a login; after that only an admin adds or disables users, and a
password is changed by its user or an admin. Each change is an audit record of kind "user".

Two passwords may be asked for: the acting user's own (--password-file) and the new one
(--new-password-file), each typed at its own prompt otherwise; one file is never read for both."""
import os
import sys

from brenlow.core.errors import BrenlowError, UsageError
from brenlow.present.show import print_rows
from brenlow.records import acting
from brenlow.trail import audit, passwords, users

LIST_COLUMNS = ("name", "full_name", "role", "status", "created")


def _new_password(name, password_file, new_password_file):
    if new_password_file is not None and password_file is not None \
            and os.path.realpath(new_password_file) == os.path.realpath(password_file):
        raise UsageError("--password-file and --new-password-file name the same file: the acting user's password "
                         "and the new one are read from files of their own")
    return passwords.asked(f"new password of {name}: ", new_password_file, twice=True)


def _recorded(folder, who, what, done, **columns):
    """Appends the change's audit record; a trail that cannot be written is told with what was done."""
    try:
        audit.append(folder, [audit.Record(kind="user", who=who, what=what, **columns)])
    except audit.AuditError as error:
        raise BrenlowError(f"{done}, but {error}") from None
    print(done)
    return 0


def run_add(folder, name, role, full_name, admin, password_file, new_password_file):
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as error:
        raise UsageError(f"cannot create the data folder {folder}: {error.strerror}") from None
    users.check_new(name, role)
    first = not users.load(folder)
    if first and admin is not None:
        raise UsageError(f"{folder} has no users yet: its first user, an admin, is added without --user")
    who = "" if first else acting.signed_in(folder, admin, password_file, needed="admin", act="adding a user").name
    user = users.add(folder, name, role, _new_password(name, password_file, new_password_file), full_name,
                     first=first)
    return _recorded(folder, who, f"user {name} added", f"added {user.role} {name} ({user.full_name})",
                     new=user.role)


def run_passwd(folder, name, acting_user, password_file, new_password_file):
    acting_user = acting_user or name
    own = acting_user == name
    who = acting.signed_in(folder, acting_user, password_file, needed="viewer" if own else "admin",
                           act="changing another user's password").name
    users.set_password(folder, name, _new_password(name, password_file, new_password_file))
    return _recorded(folder, who, f"user {name} password changed", f"changed the password of {name}")


def run_disable(folder, name, admin, password_file):
    who = acting.signed_in(folder, admin, password_file, needed="admin", act="disabling a user").name
    user = users.disable(folder, name)
    return _recorded(folder, who, f"user {name} disabled", f"disabled {name}: the name stays taken",
                     old=user.role, new="disabled")


def run_list(folder, as_csv=False):
    listed = users.load(folder)
    if not listed:
        print(f"brenlow: no users in {folder} (brenlow user add NAME --role admin adds the first)", file=sys.stderr)
        return 0
    print_rows(LIST_COLUMNS, [(user.name, user.full_name, user.role, "disabled" if user.disabled else "enabled",
                               user.created) for user in listed], as_csv)
    return 0
