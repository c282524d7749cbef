"""The virtual pH meter as a child process that never outlives the command."""
import contextlib
import ctypes
import os
import re
import selectors
import signal
import subprocess

from brenlow.errors import BrenlowError
from brenlow.locations import virtual_meter_path

READY_TIMEOUT = 15.0
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent(parent):
    """Runs in the child before exec: the kernel sends SIGTERM when the parent dies, however
    it dies (even SIGKILL); a parent that died before this call is noticed here."""
    def arrange():
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
    return arrange


def _read_ready_line(process):
    """The meter's first line, or '' when it says nothing within READY_TIMEOUT."""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(READY_TIMEOUT):
            return ""
    return process.stdout.readline()


def _stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    process.stdout.close()


@contextlib.contextmanager
def virtual_meter():
    """Starts the virtual pH meter on a free loopback port; yields its endpoint and stops it on
    the way out. It runs in its own process group, so a Ctrl-C at the terminal reaches only
    the logger, which finishes its reading before stopping the meter."""
    executable = virtual_meter_path()
    try:
        process = subprocess.Popen([executable, "--port", "0"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   text=True, process_group=0, preexec_fn=_die_with_parent(os.getpid()))
    except OSError as error:
        raise BrenlowError(f"cannot start the virtual pH meter {executable}: {error.strerror}") from None
    try:
        ready = _read_ready_line(process)
        match = re.search(r"ready at (opc\.tcp://\S+)", ready)
        if match is None:
            raise BrenlowError(f"the virtual pH meter did not start (said {ready.strip()!r})")
        yield match.group(1)
    finally:
        _stop(process)


def run_meter_command(arguments):
    """`brenlow meter ...`: becomes the virtual pH meter with the given options."""
    executable = virtual_meter_path()
    try:
        os.execv(executable, [executable, *arguments])
    except OSError as error:
        raise BrenlowError(f"cannot run the virtual pH meter {executable}: {error.strerror}") from None
