"""Side-by-side timing for make bench: contenders run interleaved, their order rotating from one
repeat to the next, and each repeat's figures are compared with each other: the ratio is the
median of the repeats' ratios, with their quartiles. Every contender's result is checked against
the op's before a figure is made."""
import math
import statistics
import subprocess
from dataclasses import dataclass, field
from typing import Callable


@dataclass
class Contender:
    """One side of a comparison. `run(calls)` makes that many calls and returns the seconds they
    took; `result()` describes what the calls produced, as a dict: two contenders must agree on
    every key they share."""
    label: str
    run: Callable[[int], float]
    result: Callable[[], dict]


class ResultsDiffer(Exception):
    pass


def check_same_result(contenders):
    """One untimed call of each contender (also their warm-up), then their results compared."""
    for contender in contenders:
        contender.run(1)
    reference = contenders[0].result()
    for other in contenders[1:]:
        theirs = other.result()
        shared = reference.keys() & theirs.keys()
        if not shared:
            raise ResultsDiffer(f"{other.label} shares no result with {contenders[0].label}")
        for key in sorted(shared):
            if reference[key] != theirs[key]:
                raise ResultsDiffer(f"{key}: {contenders[0].label} gave {reference[key]!r}, "
                                    f"{other.label} gave {theirs[key]!r}")


def timings(contenders, calls, repeats):
    """Seconds per call of each contender, one list per contender with one figure per repeat.
    Repeat r starts with contender r mod k, so no contender always runs first or last."""
    times = {contender.label: [] for contender in contenders}
    for r in range(repeats):
        start = r % len(contenders)
        for contender in contenders[start:] + contenders[:start]:
            times[contender.label].append(contender.run(calls) / calls)
    return [times[contender.label] for contender in contenders]


@dataclass
class Line:
    """One line of the table: the op against one floor."""
    row: str
    op: str
    floor: str
    why: str
    op_seconds: float = float("nan")     # medians of the repeats' seconds per call, for scale
    floor_seconds: float = float("nan")
    ratio: float = float("nan")          # median of the repeats' op / floor ratios
    unit: str = ""        # "lines", "rows": a rate is shown beside the time
    per_call: int = 1     # units per call, for the rate
    note: str = ""        # a failed check, or what the figure leaves out
    summary: str = ""     # a figure that is not a ratio, shown in place of the times
    spread: tuple = ()    # quartiles of the repeats' op / floor ratios


def compare(lines, contenders, calls, repeats):
    """Fills the lines' figures: line i holds the op (contender 0) against contender i + 1.
    Nothing is timed when the results differ; the lines then say why."""
    try:
        check_same_result(contenders)
    except ResultsDiffer as error:
        for line in lines:
            line.note = f"not measured: results differ ({error})"
        return lines
    figures = timings(contenders, calls, repeats)
    op = figures[0]
    for line, floor in zip(lines, figures[1:]):
        line.op_seconds, line.floor_seconds = statistics.median(op), statistics.median(floor)
        ratios = [mine / theirs for mine, theirs in zip(op, floor)]
        quartiles = statistics.quantiles(ratios, n=4)
        line.ratio, line.spread = statistics.median(ratios), (quartiles[0], quartiles[2])
    return lines


@dataclass
class FloorProcess:
    """A bare floor program (bench/floors/floor_loop.hpp): it stays running; each run sends a call
    count and reads back the seconds, then the program's own fields."""
    command: list
    cwd: str = None
    env: dict = None
    fields: list = field(default_factory=list)

    def __post_init__(self):
        self.process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, cwd=self.cwd, env=self.env)

    def run(self, calls):
        self.process.stdin.write(f"{calls}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().split()
        if not answer:
            raise RuntimeError(f"{self.command[0]} stopped (status {self.process.wait()})")
        self.fields = answer[1:]
        return float(answer[0])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def seconds_text(seconds):
    if math.isnan(seconds):
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"
