"""The virtual pH meter as a child process that never outlives the command."""
import contextlib
import ctypes
import dataclasses
import os
import re
import selectors
import signal
import shutil
import subprocess

from brenlow.core.errors import BrenlowError

READY_TIMEOUT = 15.0
# The installed package's folder, where the wheel puts the virtual meter (bin/).
PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def virtual_meter_path():
    """The virtual pH meter executable: $BRENLOW_VIRTUAL_PH_METER, the one installed beside the
    package, else `virtual_ph_meter` on the PATH."""
    configured = os.environ.get("BRENLOW_VIRTUAL_PH_METER")
    if configured:
        return configured
    bundled = os.path.join(PACKAGE, "bin", "virtual_ph_meter")
    if os.path.exists(bundled):
        return bundled
    on_path = shutil.which("virtual_ph_meter")
    if on_path:
        return on_path
    raise BrenlowError("cannot find the virtual pH meter: set BRENLOW_VIRTUAL_PH_METER to its executable "
                       "or put virtual_ph_meter on the PATH")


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
def virtual_meter(meters=1):
    """Starts the virtual pH meter (serving `meters` meters, VirtualPhMeter01 ...) on a free
    loopback port; yields its endpoint and stops it on the way out. It runs in its own process
    group, so a Ctrl-C at the terminal reaches only the logger, which finishes its reading
    before stopping the meter."""
    executable = virtual_meter_path()
    arguments = [executable, "--port", "0"] + (["--meters", str(meters)] if meters != 1 else [])
    try:
        process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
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


def simulated_name(number):
    return f"sim-{number:02d}"


def simulated_meters(meter, endpoint, count):
    """The meters of `brenlow log --simulate N`: sim-01 ... sim-NN, each reading its own
    object VirtualPhMeterNN of the one virtual meter at `endpoint`, with the other settings of
    `meter` (the options' and the config file's)."""
    return tuple(dataclasses.replace(meter, name=simulated_name(number), endpoint=endpoint,
                                     ph_node=f"ns=2;s=VirtualPhMeter{number:02d}.pH",
                                     temperature_node=f"ns=2;s=VirtualPhMeter{number:02d}.temperature")
                 for number in range(1, count + 1))


@contextlib.contextmanager
def lab_to_read(lab, count=None, named=False):
    """The lab a command reads: `lab` itself, or with --simulate (`count` None: the plain switch,
    or N) its meters replaced by simulated ones, served by a virtual meter started for the
    command and stopped with it. Plain --simulate and --simulate 1 read one meter, keeping its
    name (--simulate 1: sim-01 unless --meter `named` it); N above 1 reads sim-01 ... sim-NN."""
    if count is None and not lab.settings.simulate:
        yield lab
        return
    with virtual_meter(meters=count or 1) as endpoint:
        if (count or 1) == 1:
            (meter,) = lab.meters
            name = meter.name if count is None or named else simulated_name(1)
            meters = (dataclasses.replace(meter, name=name, endpoint=endpoint),)
        else:
            meters = simulated_meters(lab.meters[0], endpoint, count)
        yield dataclasses.replace(lab, settings=dataclasses.replace(lab.settings, simulate=False), meters=meters,
                                  simulated=True)


def run_meter_command(arguments):
    """`brenlow meter ...`: becomes the virtual pH meter with the given options."""
    executable = virtual_meter_path()
    try:
        os.execv(executable, [executable, *arguments])
    except OSError as error:
        raise BrenlowError(f"cannot run the virtual pH meter {executable}: {error.strerror}") from None
