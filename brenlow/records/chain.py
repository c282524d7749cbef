"""A data folder's checkpoints.log checked against the key trusted: each checkpoint signed by
it, naming it, and naming the one before it (`previous` the SHA-256 of its BODY, `seq` one more),
from the first on; and a witness, a copy of checkpoint lines kept elsewhere, held against it."""
import dataclasses
import os

from brenlow.trail import checkpoints, seal


@dataclasses.dataclass
class Chain:
    """What checkpoints.log holds: `signed` the checkpoints whose signature is the trusted key's
    (in file order), `lines` each checkpoint's line (without its line end) by seq, `problems`
    one line each for what does not hold, `unsigned` those of them that are a checkpoint not
    signed by the key, `named` the keys the checkpoints name, `torn` the byte where a last line
    cut short begins."""
    signed: list = dataclasses.field(default_factory=list)
    lines: dict = dataclasses.field(default_factory=dict)
    problems: list = dataclasses.field(default_factory=list)
    unsigned: list = dataclasses.field(default_factory=list)
    named: set = dataclasses.field(default_factory=set)
    count: int = 0
    torn: int | None = None

    @property
    def last(self):
        return self.signed[-1] if self.signed else None


def log_path(folder):
    return os.path.join(folder, checkpoints.LOG_NAME)


def _lines(file):
    """(line number, byte offset, line without its line end, whether it has one) of each line."""
    offset = 0
    for number, line in enumerate(file, 1):
        ended = line.endswith(b"\n")
        yield number, offset, line[:-1] if ended else line, ended
        offset += len(line)


def read_chain(folder, public_pem, fingerprint):
    """The Chain of the folder's checkpoints.log (None when there is none), checked against the
    public key `public_pem` (fingerprint `fingerprint`)."""
    try:
        file = open(log_path(folder), "rb")
    except FileNotFoundError:
        return None
    with file:
        return _checked(file, public_pem, fingerprint)


def _checked(file, public_pem, fingerprint):
    chain = Chain()
    before = None  # the checkpoint of the line before, signed or not
    for number, offset, line, ended in _lines(file):
        where = f"{checkpoints.LOG_NAME} line {number} (byte {offset})"
        try:
            text = line.decode("ascii")
        except UnicodeDecodeError:
            text = None
        checkpoint = checkpoints.parse(text) if text is not None else None
        if checkpoint is None:
            if not ended:
                chain.torn = offset  # a write cut short: nothing it said is relied on
            else:
                chain.problems.append(f"{where} is no checkpoint")
            continue
        chain.count += 1
        name = f"checkpoint {checkpoint.seq} ({where}, {checkpoint.time})"
        chain.lines.setdefault(checkpoint.seq, text)
        chain.named.add(checkpoint.key)
        if not seal.verify(public_pem, checkpoint.body.encode("ascii"), checkpoint.signature):
            problem = f"{name} is not signed by the key {fingerprint}: forged, or changed since"
            chain.problems.append(problem)
            chain.unsigned.append(problem)
        elif checkpoint.key != fingerprint:
            chain.problems.append(f"{name} names the key {checkpoint.key}, not the one that signed it ({fingerprint})")
        else:
            chain.signed.append(checkpoint)
        if before is None:
            if checkpoint.seq != 1 or checkpoint.previous != checkpoints.NO_PREVIOUS:
                chain.problems.append(f"{checkpoints.LOG_NAME} begins with {name}, not with checkpoint 1: the "
                                      f"checkpoints before it are gone")
        elif checkpoint.seq != before.seq + 1:
            chain.problems.append(f"{name} follows checkpoint {before.seq}: checkpoints taken out, put in or "
                                  f"written again")
        elif checkpoint.previous != checkpoints.body_digest(before.body):
            chain.problems.append(f"{name} does not name checkpoint {before.seq} before it as its previous (SHA-256 "
                                  f"of its body): one of them was changed or put in")
        before = checkpoint
    return chain


def check_witness(path, chain):
    """Lines saying where the witness file (a copy of checkpoint lines kept elsewhere) and the
    chain part: (how many of its lines are checkpoints, problems). Each checkpoint of the witness
    must be in checkpoints.log, identical."""
    try:
        with open(path, "rb") as file:
            lines = list(_lines(file))
    except OSError as error:
        return 0, [f"cannot read the witness {path}: {error.strerror}"]
    problems = []
    count = 0
    last_seq = max(chain.lines) if chain is not None and chain.lines else 0
    for number, _, line, _ in lines:
        line = line.rstrip(b"\r")
        if not line.strip():
            continue
        checkpoint = checkpoints.parse(line.decode("ascii", "replace"))
        if checkpoint is None:
            problems.append(f"the witness's line {number} is no checkpoint")
            continue
        count += 1
        have = chain.lines.get(checkpoint.seq) if chain is not None else None
        if have is None:
            problems.append(f"checkpoint {checkpoint.seq} of the witness ({checkpoint.time}) is not in "
                            f"{checkpoints.LOG_NAME}, which ends with checkpoint {last_seq}: checkpoints were "
                            f"taken out, or an older {checkpoints.LOG_NAME} put back")
        elif have.encode("ascii") != line:
            problems.append(f"checkpoint {checkpoint.seq} of {checkpoints.LOG_NAME} is not the witness's "
                            f"({checkpoint.time}): the checkpoints were written anew")
    return count, problems
