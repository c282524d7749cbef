"""Passwords as brenlow reads them: from the first line of a password file (a meter's login, a
user's own with --password-file), or typed at a prompt that does not echo. Never from the
command line or the environment, where other users of the machine and logs can see them."""
import getpass
import os
import shlex
import stat
import sys

from brenlow.core.errors import UsageError
from brenlow.core.records import counted

_read = {}  # password file -> its password, read once a process


def _warn(line):
    print(f"brenlow: warning: {line}", file=sys.stderr)


def _open_to_others(path, mode):
    """A line on a password file that other users of the machine can read or change, else None."""
    can = " and ".join(verb for bit, verb in ((stat.S_IROTH, "read"), (stat.S_IWOTH, "changed")) if mode & bit)
    if can:
        return f"the password file {path} can be {can} by every user of this machine (mode " \
               f"{stat.S_IMODE(mode):04o}): chmod o-rw {shlex.quote(path)}"
    return None


def _first_line(path, data):
    """The password: the file's first line without its line end, sent as it is. An empty one is
    refused; blanks at its end are most likely an editor's and are warned of."""
    first = data.split(b"\n", 1)[0].rstrip(b"\r")
    if not data:
        raise UsageError(f"the password file {path} is empty: put the password on its first line")
    if not first.strip():
        held = "is empty" if not first else "holds only blanks"
        raise UsageError(f"the first line of the password file {path} {held}: the password is read from the first "
                         f"line alone")
    blanks = first[len(first.rstrip(b" \t")):]
    if blanks:
        ends = " and ".join(counted(blanks.count(blank), name) for blank, name in ((b" ", "space"), (b"\t", "tab"))
                            if blank in blanks)
        _warn(f"the password in {path} ends in {ends}, sent as part of it: most likely an editor's accident; remove "
              f"{'it' if len(blanks) == 1 else 'them'} unless the password ends so")
    return first


def from_file(path):
    """The first line of the password file, read once a process."""
    if path not in _read:
        try:
            with open(path, "rb") as file:
                mode = os.fstat(file.fileno()).st_mode
                data = file.read()
        except OSError as error:
            raise UsageError(f"cannot read the password file {path}: {error.strerror}") from None
        warning = _open_to_others(path, mode)
        if warning:
            _warn(warning)
        try:
            _read[path] = _first_line(path, data).decode()
        except UnicodeDecodeError:
            raise UsageError(f"the password file {path} is not UTF-8 text") from None
    return _read[path]


def asked(prompt, password_file=None, twice=False):
    """The password of `password_file` if one is given, else typed at `prompt` on the terminal
    (`twice`: typed again and compared, for a new password)."""
    if password_file is not None:
        return from_file(password_file)
    if not sys.stdin.isatty():
        raise UsageError(f"{prompt.rstrip(': ')}: no terminal to ask on; give --password-file FILE")
    try:
        typed = getpass.getpass(prompt)
        if twice and getpass.getpass("again: ") != typed:
            raise UsageError("the two passwords typed differ")
    except EOFError:
        raise UsageError("no password typed") from None
    if not typed:
        raise UsageError("an empty password is not taken")
    return typed
