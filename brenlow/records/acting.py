"""The brenlow user acting on the command line: their name from --user, their password typed at a
prompt that does not echo or read from --password-file (never from the command line or the
environment), checked against the folder's users and their role against what the act needs.

Every refused attempt is an audit record (kind "login", what "refused", the reason); a login
that succeeds is not recorded by itself: the act it enables is, with the user as its `who`.
A command's --user NAME and --password-file FILE are cli.py's `_login_options`."""
from brenlow.core.errors import UsageError
from brenlow.trail import audit, passwords, users


def _a(role):
    return f"an {role}" if role[0] in "aeiou" else f"a {role}"


def refused(folder, reason, tried, who=""):
    """Records a refused login: `who` the user whose password was right (a role too low), else the
    OS user who tried; `new` the name tried."""
    audit.append(folder, [audit.Record(kind="login", what="refused", who=who, new=tried[:100], reason=reason)])


def signed_in(folder, name, password_file=None, needed="operator", act="this"):
    """The enabled user `name` of the folder, whose password was given, of a role that reaches
    `needed`; a one-line error (and an audit record of the refusal) otherwise. `act` names what
    needs the role in that line ("signing" -> "bob is an operator: signing needs a supervisor")."""
    if name is None:
        raise UsageError(f"{act} needs {_a(needed)}'s login: give --user NAME")
    if not users.load(folder):
        raise UsageError(f"no brenlow users in {folder} yet: add the first, an admin, with brenlow user add NAME "
                         f"--role admin")
    password = passwords.asked(f"password of {name}: ", password_file)
    try:
        user = users.check(folder, name, password)
    except users.LoginRefused as error:
        refused(folder, error.reason, name)
        raise
    if not user.may(needed):
        line = f"{name} is {_a(user.role)}: {act} needs {_a(needed)}"
        refused(folder, line, name, who=name)
        raise UsageError(line)
    return user
