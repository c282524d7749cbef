"""A meter read in a process of its own (os.fork), so that a meter waiting out the
client's time-out delays no other meter: the ops keep the interpreter lock while they wait. The
worker takes the meter's readings on its own schedule, feeds its window and sends each reading
to the logger as a JSON line through a pipe. It dies with the logger however the logger ends
(PR_SET_PDEATHSIG), and leaves stopping to it."""
import ctypes
import json
import os
import signal
import time

from brenlow.core.reading import Reading
from brenlow.core.records import clean_se
from brenlow.core.stopping import STOP_SIGNALS
from brenlow.meter.acquire import MeterReader
from brenlow.meter.start_check import StartCheck
from brenlow.run.schedule import Schedule

PR_SET_PDEATHSIG = 1
PR_SET_NAME = 15
WORKER_NAME = "meter {}"  # the worker's process name (ps, top), cut to the 15 bytes Linux keeps
_libc = ctypes.CDLL(None, use_errno=True)


class Worker:
    """The worker of one meter: its process id and the pipe its readings come through."""

    def __init__(self, host, meter, run_id, start, first_slot, planned, window=(), setting="--ph-node", security=None):
        """`window`: the pH values a worker that died had in its window, to go on with;
        `setting`: how the start check names the pH node's setting; `security`: the op's
        security keys for the meter, which the worker inherits (a password among them never
        leaves this process's memory)."""
        read_end, write_end = os.pipe()
        parent = os.getpid()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(read_end)
            status = 1
            try:
                _prepare(parent, meter.name)
                _read_meter(host, meter, run_id, Schedule(start, meter.period, planned), first_slot, window,
                            setting, write_end, security)
                status = 0
            finally:
                os._exit(status)
        os.close(write_end)
        self.fd = read_end
        self._partial = b""

    def messages(self):
        """The whole lines the pipe holds now, decoded; None once the worker closed it."""
        data = os.read(self.fd, 65536)
        if not data:
            return None
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        return [json.loads(line) for line in lines]

    def end(self, grace=0.0):
        """Kills the worker unless it ends by itself within `grace` seconds, and returns how it
        ended, as waitpid's status. A worker that closed its pipe is on its way out: killing it
        at once could cut its last step and report a worker that ended well as killed."""
        deadline = time.monotonic() + grace
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid or time.monotonic() >= deadline:
                break
            time.sleep(0.01)
        if not pid:
            os.kill(self.pid, signal.SIGKILL)
            _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return status


def _prepare(parent, name):
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    _libc.prctl(PR_SET_NAME, ctypes.c_char_p(WORKER_NAME.format(name).encode()[:15]), 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)
    signal.set_wakeup_fd(-1)
    for number in STOP_SIGNALS:
        signal.signal(number, signal.SIG_IGN)


class MeterWindow:
    """The meter's moving window (ops "fifo_window_buffer" and "average"), begun anew when its
    readings stopped for longer than the window spans: a mean after an outage is made of readings
    after it, not of those before."""

    def __init__(self, host, meter, run_id, seed=()):
        self._host = host
        self._meter = meter
        self._base = f"{run_id}.{meter.name}"
        self._generation = 0
        self._last = None  # when the last pH was added
        self.size = 0
        if seed:
            host.run_op("fifo_window_buffer", {"values": list(seed), "fifoId": self._fifo_id,
                                               "windowSize": meter.window})
            self.size = min(len(seed), meter.window)

    @property
    def _fifo_id(self):
        return f"{self._base}.{self._generation}" if self._generation else self._base

    def add(self, ph, moment):
        """Adds a pH read at `moment`; returns the window's (mean, standard error)."""
        if self._last is not None and moment - self._last > self._meter.window * self._meter.period:
            self._generation += 1
        self._last = moment
        payload = {"values": [ph], "fifoId": self._fifo_id, "windowSize": self._meter.window,
                   "averageMethod": self._meter.method}
        try:
            self._host.run_pipeline(["fifo_window_buffer", "average"], payload)
        except self._host.OpError:
            return None, None
        finally:
            self.size = len(payload.get("window", ()))
        return payload["mean"], clean_se(payload["mean"], payload["se"])


def _read_meter(host, meter, run_id, schedule, slot, window, setting, write_end, security):
    """Sends a message per reading: the slots skipped before it, the reading, and why a reading
    failed (`failure`: the meter not reached; `ph_problem`: why its pH is NaN). A meter whose first
    readings show a wrong pH node is read no further, and its last message says why ("stopped")."""
    reader = MeterReader(host, meter.endpoint, meter.ph_node, meter.temperature_node, security)
    check = StartCheck(meter.endpoint, meter.ph_node, setting) if slot == 0 else None
    moving = MeterWindow(host, meter, run_id, window)
    with os.fdopen(write_end, "w") as pipe:
        def send(message):
            pipe.write(json.dumps(message) + "\n")
            pipe.flush()
        while not schedule.finished(slot):
            delay = schedule.due(slot) - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            slot, skipped = schedule.next_slot(slot, time.monotonic())
            if schedule.finished(slot):
                if skipped:
                    send({"skipped": skipped})  # the slots a slow last reading overran
                break
            moment = time.time()
            sample = reader.read()
            mean = se = None
            if sample.has_ph:
                mean, se = moving.add(sample.ph, moment)
            reading = Reading(slot + 1, moment, sample.ph, sample.temperature, mean, se, moving.size, sample.status)
            send({"skipped": skipped, "reading": reading.message(), "failure": sample.failure,
                  "ph_problem": None if sample.ph_problem is None else str(sample.ph_problem)})
            slot += 1
            if check is not None and sample.failure is None:
                check.add(sample)
                if check.failure is not None:
                    break
        if check is not None:
            check.end()
            if check.failure is not None:
                send({"skipped": 0, "stopped": check.failure})
