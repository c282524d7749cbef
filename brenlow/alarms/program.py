"""Programs the logger runs on what happens, never through a shell, with what happened in
environment variables: a meter's on-alarm program for each opening, change of level and closing
of its events (AlarmProgram), the lab's on-checkpoint program for each checkpoint written
(brenlow.run.checkpointing). The logger never waits for one: it is started with Popen and looked
at (poll) from the logger's loop.

At most one runs per program. A request that comes while it runs waits and is run after it, in
order; of one key (an alarm's event) only the latest request waits (a waiting state that a newer
one of the same event replaces is not run, and the console says so). A program still running
after its time limit is killed (with everything it started: it runs in a process group of its
own); a program that cannot be started, ends with a non-zero status or is killed is reported in
one line, the last line it wrote on stderr with it (of its stderr only the last STDERR_KEPT bytes
are kept, and control characters are shown escaped). None of it stops the logger or delays a
reading. At the end of the run the logger gives a running program up to END_WAIT seconds, then
kills it; the requests still waiting are not run, and said so."""
import collections
import dataclasses
import os
import signal
import subprocess
import time

from brenlow.core.reading import BY_NAME
from brenlow.core.records import iso_utc, shown

DEFAULT_TIMEOUT = 30.0   # seconds (the key on-alarm-timeout)
END_WAIT = 5.0           # seconds a program running when the run ends may still take
ENV_PREFIX = "BRENLOW_EVENT_"
OFFLINE_DIGITS = 1       # decimals of the seconds an offline event gives
STDERR_KEPT = 4096       # bytes of a program's stderr kept for its last line
LINE_SHOWN = 300         # characters of that line in the report
READ_CHUNK = 65536


def environment(transition, message):
    """The variables the program gets (on top of the logger's environment)."""
    event = transition.event
    field = BY_NAME.get(event.kind)  # the pH or the temperature: its decimals; offline: seconds
    digits = field.digits if field is not None else OFFLINE_DIGITS

    def text(value):
        return "" if value is None else repr(round(float(value), digits))
    return {
        ENV_PREFIX + "RUN_ID": event.run_id,
        ENV_PREFIX + "METER": event.meter,
        ENV_PREFIX + "KIND": event.kind,
        ENV_PREFIX + "LEVEL": event.level,
        ENV_PREFIX + "STATE": transition.state,
        ENV_PREFIX + "VALUE": text(transition.value),
        ENV_PREFIX + "LIMIT": text(event.limit),
        ENV_PREFIX + "EXTREME": text(event.extreme),
        ENV_PREFIX + "OPENED": iso_utc(event.opened),
        ENV_PREFIX + "CLOSED": "" if event.closed is None else iso_utc(event.closed),
        ENV_PREFIX + "MESSAGE": message,
    }


class _Running:
    """A started program; its stderr is read as it comes (drain), keeping only its tail, so that a
    program that writes without end fills no disk."""

    def __init__(self, argv, env, request):
        self.request = request
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, start_new_session=True, close_fds=True)
        os.set_blocking(self.process.stderr.fileno(), False)
        self.tail = b""
        self.started = time.monotonic()

    def drain(self):
        """Reads what the program wrote on stderr so far, keeping the last STDERR_KEPT bytes."""
        while True:
            try:
                data = os.read(self.process.stderr.fileno(), READ_CHUNK)
            except BlockingIOError:
                return
            if not data:
                return
            self.tail = (self.tail + data)[-STDERR_KEPT:]

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.process.wait()

    def last_line(self):
        """The last line the program wrote on stderr, its control characters escaped."""
        self.drain()
        self.process.stderr.close()
        lines = self.tail.decode("utf-8", "replace").strip().splitlines()
        if not lines:
            return ""
        return shown(lines[-1].strip(), LINE_SHOWN)


@dataclasses.dataclass(frozen=True)
class Request:
    """One run of a program: `key` (a newer request of the same key replaces one still waiting),
    `env` (on top of the logger's environment), `what` it is run for in the lines ("the opened ph
    event"), and `subject`, what the caller told it of."""
    key: object
    env: dict
    what: str
    subject: object = None


class Program:
    """A program run for one request after another. `label` begins its lines ("on-alarm of meter
    tank-2"), `warn` takes each line to report, `waiting` names the requests in the line of those
    left waiting at the end."""

    def __init__(self, argv, label, warn, timeout=DEFAULT_TIMEOUT, clock=time.monotonic, waiting="requests"):
        self.argv = list(argv)
        self.label = label
        self.waiting = waiting
        self.timeout = timeout
        self._warn = warn
        self._clock = clock
        self._running = None
        self._waiting = collections.OrderedDict()   # key -> Request

    @property
    def busy(self):
        return self._running is not None

    def ask(self, request):
        """Runs the program for the request now, or after the one running."""
        self.poll()
        if self._running is None and not self._waiting:
            self._start(request)
            return
        if request.key in self._waiting:
            self._warn(self._passed_over(self._waiting.pop(request.key), request))
        self._waiting[request.key] = request

    def _passed_over(self, passed, newer):
        return f"{self.label}: the program still runs; {passed.what} is passed over for {newer.what}"

    def poll(self):
        """Takes in a program that ended, kills one over its time, starts the next waiting."""
        while True:
            running = self._running
            if running is not None:
                running.drain()
                status = running.process.poll()
                if status is None and self._clock() - running.started >= self.timeout:
                    running.kill()
                    self._ended(running, f"still ran after its time limit of {self.timeout:g} s: killed")
                elif status is not None:
                    self._ended(running, None if status == 0 else _status_words(status))
                else:
                    return
            if not self._waiting:
                return
            _, request = self._waiting.popitem(last=False)
            self._start(request)

    def finish(self, wait=END_WAIT, deadline=None):
        """At the end of the run: waits up to `wait` seconds (or until the monotonic `deadline`,
        shared by the programs of a lab) for a running program (and those waiting, while time is
        left), then kills what still runs and reports what was not run."""
        if deadline is None:
            deadline = self._clock() + wait
        while self._running is not None and self._clock() < deadline:
            self.poll()
            if self._running is not None:
                time.sleep(0.05)
        if self._running is not None:
            running = self._running
            running.kill()
            self._ended(running, "still ran when the run ended: killed")
        if self._waiting:
            self._warn(f"{self.label}: {len(self._waiting)} {self.waiting} were not announced: the run ended while "
                       f"the program ran")
            self._waiting.clear()

    def _start(self, request):
        self._running = None
        env = dict(os.environ, **request.env)
        try:
            self._running = _Running(self.argv, env, request)
        except OSError as error:
            self._warn(f"{self.label}: cannot run {self.argv[0]} for {request.what}: {error.strerror or error}")

    def _ended(self, running, problem):
        self._running = None
        last = running.last_line()
        if problem is None:
            return
        said = f" (it said: {last})" if last else ""
        self._warn(f"{self.label}: {self.argv[0]} for {running.request.what} {problem}{said}")


class AlarmProgram(Program):
    """The on-alarm program of one meter, run for each transition of its events."""

    def __init__(self, argv, meter, warn, timeout=DEFAULT_TIMEOUT, clock=time.monotonic):
        super().__init__(argv, f"on-alarm of meter {meter}", warn, timeout, clock, waiting="event states")
        self.meter = meter

    def notify(self, transition, message):
        """Runs the program for the transition now, or after the one running."""
        self.ask(Request(transition.event.key, environment(transition, message),
                         f"the {transition.state} {transition.event.kind} event", transition))

    def _passed_over(self, passed, newer):
        return (f"{self.label}: the program still runs; the {passed.subject.state} state of its "
                f"{passed.subject.event.kind} event is passed over for the newer {newer.subject.state} state")


def _status_words(status):
    if status < 0:
        return f"was killed by {signal.Signals(-status).name}"
    return f"ended with exit status {status}"
