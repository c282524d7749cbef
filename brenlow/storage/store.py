"""Where a run's readings go. A store is one small contract (Store); the logger never talks to a
store directly but through its Outbox, which holds what the store has not yet taken, decides when
to write (each reading, or as the flush rule says), writes in a process of its own when the store
asks for it (the store's writer, one for the whole run, started again when it dies), keeps a
failed store's readings for the next write (or gives them up, for a store that cannot take them
later), reports a failing store once per change of its state, and answers what a store does not
hold at the end of a run. A failing store's line says where the readings it lacks
are meanwhile: in which other store, queued for which, or in none.

Readings travel as items: (meter name, reading.Reading) pairs. A store is registered in
brenlow.storage.stores; a new store is one file with a Store subclass and one line there."""
import dataclasses
import time

from brenlow.core.forked import ForkedServer
from brenlow.core.reading import Reading
from brenlow.core.records import counted
from brenlow.storage import database


@dataclasses.dataclass
class Outcome:
    written: int                       # items of the batch the store took, from its head
    failure: database.Failure | None = None
    state: dict | None = None          # the store's own state after the write (Store.state)


class Store:
    """The contract. `path` names the store in every line about it."""
    retries = True       # a failed write keeps its items for the next; else they are given up
    background = False   # writes run in a process of its own, so that readings go on meanwhile
    each_reading = False  # every reading is written as it comes, else as the flush rule says
    contents = "readings"  # what the store holds, in the list of files a run wrote
    called = "the store"   # the store in another store's lines ("already in the CSV file")
    catch_up = ""          # how readings it could not take reach it later, if they can

    def __init__(self, path):
        self.path = path

    def begin(self, meters):
        """Told the run's meters (MeterSettings, their endpoints as read) before the first write."""

    def event(self, event, revision, state, at, note):
        """An alarm event's transition (brenlow.alarms.events.Event; state: opened, changed or closed)
        that happened at `at`, with its note, for a store that records them."""

    def write(self, items, missed):
        """Writes `items` and the run's missed readings so far ({meter: count}); returns an
        Outcome. Must not change anything its writer process could not hand back: what it keeps
        goes into state()."""
        raise NotImplementedError

    def state(self):
        """What a write changed of the store's own state (JSON-able), for restore()."""
        return None

    def restore(self, state):
        """Takes in the state a write (in the writer process) left."""

    def snapshot(self):
        """The store's own state and work as a write begins (JSON-able): the writer process, a
        copy of the logger made at the run's first write, resumes from it before each write."""
        return None

    def resume(self, snapshot):
        """Takes in the logger's snapshot(), in the writer process."""

    def writer_begins(self):
        """In the writer process, once, before its first write: what the process needs for the
        store's writes."""

    def due(self, since_last_write):
        """Whether the store has work of its own waiting (besides readings) that asks for a write."""
        return False

    def settled(self):
        """Nothing of the store's own (besides readings) is left to write."""
        return True

    def recover(self, failure, say):
        """After a failed write: mends what it can (a damaged file made anew) and returns the keys
        ((meter, number)) of the queued readings the mended store already holds, or None when
        there is nothing to mend."""
        return None

    def failed_line(self, problem, queued, where):
        """The line of a failed write: `queued` readings kept for the next, `where` says where
        the readings the store lacks are meanwhile ("already in the CSV file"; "" when nothing
        is to be said)."""
        return f"warning: cannot write {self.path}: {problem}; {counted(queued, 'reading')} queued in memory" \
               f"{f' ({where})' if where else ''}, retrying at the next write"

    def written_line(self):
        return f"{self.path} is written again"

    def listed(self):
        """The store in the list of the files a run wrote."""
        return f"{self.path} ({self.contents})"

    def end_notes(self):
        """(line, is an error) about what the store left undone at the end of a run, besides
        readings."""
        return []


WRITER_NAME = "brenlow writer"  # the writer process's name (ps, top)


def outboxes(stores, rule, report):
    """An Outbox for each store, each knowing the others (for where the readings it lacks are)."""
    made = [Outbox(store, rule, report) for store in stores]
    for outbox in made:
        outbox.others = [other for other in made if other is not outbox]
    return made


def _key(item):
    meter, reading = item
    return meter, reading.number


def _of(count, total):
    return "" if count == total else f"{count} of them "


def whereabouts(items, others):
    """Where `items` (readings a store lacks) are meanwhile, in words, from the other stores'
    outboxes: already in a store, queued for one (that may fail too), or not in it either."""
    keys = {_key(item) for item in items}
    said = []
    for other in others:
        lacking = keys & {_key(item) for item in other.given_up + other.queue}
        queued = lacking & {_key(item) for item in other.queue}
        held, lost, called = len(keys) - len(lacking), len(lacking) - len(queued), other.store.called
        if held:
            said.append(f"{_of(held, len(keys))}already in {called}")
        if queued:
            failing = ", which cannot be written either" if other.failure is not None else ""
            said.append(f"{_of(len(queued), len(keys))}queued for {called}{failing}")
        if lost:
            said.append(f"{_of(lost, len(keys))}not in {called} either")
    return ", ".join(said)


class Outbox:
    """A store's queue and its writing. `rule` is the flush rule (brenlow.settings.flush_rule) for a store
    that does not take each reading; `report` takes each line about the store's state; `others`, the
    outboxes of the run's other stores (see outboxes())."""

    def __init__(self, store, rule, report):
        self.store = store
        self._rule = rule
        self._report = report
        self.others = []
        self.queue = []
        self.given_up = []       # items a store that does not retry failed to take
        self.written = 0
        self.failure = None
        self._problem = None
        self._oldest = None      # when the first queued item was queued (monotonic clock)
        self._last_write = -float("inf")
        self._writer = None      # the store's writer process (ForkedServer), from its first write
        self._asked = None       # the missed counts of the write the writer runs, while it runs
        self.recovered = False   # the store was mended once in this run

    @property
    def writing(self):
        """A write runs in the store's writer process."""
        return self._asked is not None

    @property
    def locked(self):
        """The last write met another process holding the store: waiting may help."""
        return self.failure is not None and self.failure.kind == database.LOCKED

    def add(self, item):
        if not self.queue:
            self._oldest = time.monotonic()
        self.queue.append(item)

    def due(self):
        now = time.monotonic()
        since = now - self._last_write
        if self.store.due(since):
            return True
        if self.store.each_reading:
            return bool(self.queue)
        return self._rule.due(len(self.queue), now - (self._oldest or now), since)

    def flush(self, missed):
        """Writes the queue now, in this process; True when nothing is left queued."""
        self.wait()
        self._last_write = time.monotonic()
        self._take(self._write(list(self.queue), missed), missed)
        return not self.queue

    def flush_in_background(self, missed):
        """The same write in the store's writer process, for a store that asks for it (started
        at the first such write, and again after one that died); its outcome is taken in by
        poll() or wait(). Nothing is asked while a write runs."""
        if not self.store.background:
            self.flush(missed)
        elif self._asked is None:
            self._last_write = time.monotonic()
            if self._writer is None:
                self._writer = ForkedServer(self._write_asked, WRITER_NAME, self.store.writer_begins)
            self._writer.ask({"items": [(meter, reading.message()) for meter, reading in self.queue],
                              "missed": missed, "snapshot": self.store.snapshot()})
            self._asked = missed

    def _write_asked(self, request):
        """A write in the writer process: the logger's store as it was when it asked."""
        self.store.resume(request["snapshot"])
        items = [(meter, Reading.from_message(message)) for meter, message in request["items"]]
        return dataclasses.asdict(self._write(items, request["missed"]))

    def poll(self):
        if self._asked is not None and self._writer.answered():
            self.wait()

    def wait(self):
        if self._asked is None:
            return
        missed, self._asked = self._asked, None
        try:
            found = self._writer.answer()
            outcome = Outcome(found["written"], found["failure"] and database.Failure(**found["failure"]),
                              found["state"])
        except ChildProcessError as error:
            # Its items stay queued and are written again by the next write, by a new writer.
            self._writer = None
            outcome = Outcome(0, database.Failure(database.OTHER, f"its writer process {error}, the next write "
                                                                  f"starts a new one"))
        self._take(outcome, missed)

    def close(self):
        """Waits for a write under way, then ends the store's writer process and waits for it."""
        self.wait()
        if self._writer is not None:
            self._writer.close()
            self._writer = None

    def _write(self, items, missed):
        outcome = self.store.write(items, missed)
        outcome.state = self.store.state()
        return outcome

    def _take(self, outcome, missed):
        if outcome.state is not None:
            self.store.restore(outcome.state)
        del self.queue[:outcome.written]
        self.written += outcome.written
        if outcome.written:
            self._oldest = time.monotonic()
        self.failure = outcome.failure
        if outcome.failure is None:
            # A write of nothing (the CSV store's last) does not show that the store takes readings again.
            if self._problem is not None and outcome.written:
                self._problem = None
                self._report(self.store.written_line())
            return
        lacking = self.queue
        if not self.store.retries:
            self.given_up += self.queue
            self.queue = []
        self._note(outcome.failure, lacking)
        if not self.recovered:
            held = self.store.recover(outcome.failure, self._report)
            if held is not None:
                self.recovered = True
                self.queue = [item for item in self.queue if (item[0], item[1].number) not in held]
                self._problem = None
                self._last_write = time.monotonic()
                self._take(self._write(list(self.queue), missed), missed)

    def _note(self, failure, lacking):
        problem = f"it is locked by {failure.holder}" if failure.kind == database.LOCKED else failure.text
        if problem != self._problem:
            self._problem = problem
            self._report(self.store.failed_line(problem, len(self.queue), whereabouts(lacking, self.others)))

    def unstored(self, meter):
        """The meter's readings the store does not hold: queued or given up."""
        return [reading for name, reading in self.given_up + self.queue if name == meter]
