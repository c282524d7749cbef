"""The records key and the checkpoint log, in process: the native signatures (_brenlow_seal), the
installation's key (brenlow.trail.seal) and checkpoints.log (brenlow.trail.checkpoints), each
checked against openssl and sha256 computed apart from brenlow."""
import base64
import hashlib
import os
import shutil
import stat
import subprocess
import tempfile
import time
import types
import unittest

import _brenlow_seal
from brenlow.trail import checkpoints, seal

from support import run_child


def openssl(*arguments, data=None):
    return subprocess.run(["openssl", *arguments], input=data, capture_output=True, timeout=60)


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="brenlow-seal-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.pki = os.path.join(self.folder, "pki")
        self.data = os.path.join(self.folder, "data")
        os.makedirs(self.data)
        self.said = []

    def key(self):
        return seal.records_key(self.pki, say=self.said.append)

    def append(self, name, data):
        with open(os.path.join(self.data, name), "ab") as file:
            file.write(data)


class NativeSignatures(unittest.TestCase):
    def test_signatures_verify_only_for_their_key_and_bytes(self):
        private_pem, public_pem = _brenlow_seal.make_key()
        other_private, other_public = _brenlow_seal.make_key()
        data = b"brenlow-checkpoint v1 seq=1"
        signature = _brenlow_seal.sign(private_pem, data)
        self.assertEqual(len(signature), 64)
        changed_signature = bytes([signature[0] ^ 1]) + signature[1:]
        for case, public, signed, given, expected in (
                ("its key and bytes", public_pem, data, signature, True),
                ("another key", other_public, data, signature, False),
                ("a byte changed", public_pem, data[:-1] + b"2", signature, False),
                ("a byte added", public_pem, data + b"\n", signature, False),
                ("the signature changed", public_pem, data, changed_signature, False),
                ("a signature cut short", public_pem, data, signature[:-1], False),
                ("no signature", public_pem, data, b"", False)):
            with self.subTest(case):
                self.assertIs(_brenlow_seal.verify(public, signed, given), expected)
        self.assertNotEqual(_brenlow_seal.sign(other_private, data), signature)
        self.assertEqual(_brenlow_seal.public_pem(private_pem), public_pem)

    def test_keys_are_what_openssl_reads(self):
        private_pem, public_pem = _brenlow_seal.make_key()
        with tempfile.TemporaryDirectory() as folder:
            paths = {name: os.path.join(folder, name) for name in ("key", "public", "data", "signature")}
            for name, content in (("key", private_pem), ("public", public_pem), ("data", b"some bytes\n"),
                                  ("signature", _brenlow_seal.sign(private_pem, b"some bytes\n"))):
                with open(paths[name], "wb") as file:
                    file.write(content)
            described = openssl("pkey", "-in", paths["key"], "-noout", "-text")
            self.assertIn(b"ED25519 Private-Key", described.stdout, described.stderr)
            self.assertEqual(openssl("pkey", "-in", paths["key"], "-pubout").stdout, public_pem)
            der = openssl("pkey", "-pubin", "-in", paths["public"], "-outform", "DER").stdout
            self.assertEqual(_brenlow_seal.public_der(public_pem), der)
            checked = openssl("pkeyutl", "-verify", "-pubin", "-inkey", paths["public"], "-rawin", "-in",
                              paths["data"], "-sigfile", paths["signature"])
            self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_unreadable_keys_raise_with_openssls_reason(self):
        private_pem, public_pem = _brenlow_seal.make_key()
        for case, call in (("garbage as a private key", lambda: _brenlow_seal.sign(b"not a key", b"x")),
                           ("a public key to sign with", lambda: _brenlow_seal.sign(public_pem, b"x")),
                           ("a private key to verify with", lambda: _brenlow_seal.verify(private_pem, b"x", b"")),
                           ("garbage as a public key", lambda: _brenlow_seal.public_der(b"-----BEGIN"))):
            with self.subTest(case), self.assertRaisesRegex(RuntimeError, r"^_brenlow_seal: cannot read .*\(error:"):
                call()

    def test_a_key_of_another_kind_is_refused(self):
        rsa = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024").stdout
        with self.assertRaisesRegex(RuntimeError, "not an Ed25519 key"):
            _brenlow_seal.sign(rsa, b"x")


class RecordsKey(Folder):
    def test_made_once_readable_by_its_user_only_and_told(self):
        key = self.key()
        self.assertEqual(stat.S_IMODE(os.stat(key.path).st_mode), 0o600)
        self.assertEqual(key.path, os.path.join(self.pki, seal.KEY_NAME))
        (line,) = self.said
        self.assertIn(f"fingerprint {key.fingerprint}", line)
        again = self.key()
        self.assertEqual((again, len(self.said)), (key, 1))
        der = openssl("pkey", "-in", key.path, "-pubout", "-outform", "DER").stdout
        self.assertEqual(key.fingerprint, hashlib.sha256(der).hexdigest())

    def test_pki_folder_rule_is_the_client_certificates(self):
        environment = dict(os.environ)
        self.addCleanup(os.environ.update, environment)
        os.environ.pop("BRENLOW_PKI", None)
        os.environ["XDG_CONFIG_HOME"] = os.path.join(self.folder, "config")
        self.assertEqual(seal.records_key(say=self.said.append).path,
                         os.path.join(self.folder, "config", "brenlow", "pki", seal.KEY_NAME))
        os.environ["BRENLOW_PKI"] = self.pki
        self.assertEqual(seal.records_key(say=self.said.append).path, os.path.join(self.pki, seal.KEY_NAME))

    def test_public_key_published_once_and_another_refused(self):
        key = self.key()
        seal.publish(key, self.data)
        seal.publish(key, self.data)
        public = os.path.join(self.data, seal.PUBLIC_NAME)
        with open(public, "rb") as file:
            self.assertEqual(file.read(), key.public_pem)
        other = seal.records_key(os.path.join(self.folder, "other-pki"), say=self.said.append)
        with self.assertRaisesRegex(seal.SealError, f"another records key \\(fingerprint {key.fingerprint}\\)"):
            seal.publish(other, self.data)
        with open(public, "wb") as file:
            file.write(b"junk")
        with self.assertRaisesRegex(seal.SealError, "is no public key"):
            seal.publish(key, self.data)

    def test_a_damaged_key_is_one_line(self):
        os.makedirs(self.pki)
        with open(os.path.join(self.pki, seal.KEY_NAME), "wb") as file:
            file.write(b"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
        with self.assertRaisesRegex(seal.SealError, "is no Ed25519 private key") as raised:
            self.key()
        self.assertNotIn("\n", str(raised.exception))

    def test_a_folder_that_cannot_be_made_is_one_line(self):
        blocker = os.path.join(self.folder, "file")
        open(blocker, "w").close()
        with self.assertRaisesRegex(seal.SealError, "cannot keep the records key in .*: Not a directory"):
            seal.records_key(os.path.join(blocker, "pki"))


class PrefixHashes(Folder):
    def test_incremental_hashes_equal_full_hashes_after_appends(self):
        hashes = checkpoints.PrefixHashes(self.data)
        written = b""
        for step, data in enumerate((b"", b"header\n", b"a" * 3, b"\n", os.urandom(checkpoints.READ_CHUNK + 17),
                                     b"", b"last line without its end")):
            with self.subTest(step=step):
                self.append("f.csv", data)
                written += data
                covered = hashes.advance("f.csv")
                self.assertEqual((covered.length, covered.sha256), (len(written), hashlib.sha256(written).hexdigest()))

    def test_a_shorter_or_replaced_file_is_hashed_from_its_start_and_others_passed_over(self):
        hashes = checkpoints.PrefixHashes(self.data)
        self.append("f.csv", b"0123456789")
        hashes.advance("f.csv")
        with open(os.path.join(self.data, "f.csv"), "wb") as file:
            file.write(b"abc")
        self.assertEqual(hashes.advance("f.csv").sha256, hashlib.sha256(b"abc").hexdigest())
        replacement = os.path.join(self.data, "f.csv.new")  # rewritten whole, longer: another file
        with open(replacement, "wb") as file:
            file.write(b"ABCDEF")
        os.replace(replacement, os.path.join(self.data, "f.csv"))
        self.assertEqual(hashes.advance("f.csv").sha256, hashlib.sha256(b"ABCDEF").hexdigest())
        os.remove(os.path.join(self.data, "f.csv"))
        self.assertIsNone(hashes.advance("f.csv"))
        self.assertIsNone(hashes.advance("never.csv"))
        os.mkdir(os.path.join(self.data, "folder.csv"))
        os.mkfifo(os.path.join(self.data, "fifo.csv"))
        self.assertEqual([hashes.advance("folder.csv"), hashes.advance("fifo.csv")], [None, None])


class CheckpointLog(Folder):
    def setUp(self):
        super().setUp()
        self.key_ = self.key()
        seal.publish(self.key_, self.data)
        self.log = os.path.join(self.data, checkpoints.LOG_NAME)

    def lines(self):
        with open(self.log) as file:
            return file.read().splitlines()

    def check_with_openssl(self, line):
        """The line's signature checked by openssl and its files by sha256 of their first bytes."""
        body, signature = line.split("\t")
        with tempfile.TemporaryDirectory() as folder:
            body_file, signature_file = os.path.join(folder, "body"), os.path.join(folder, "sig")
            with open(body_file, "w") as file:
                file.write(body)
            with open(signature_file, "wb") as file:
                file.write(base64.b64decode(signature))
            checked = openssl("pkeyutl", "-verify", "-pubin", "-inkey", os.path.join(self.data, seal.PUBLIC_NAME),
                              "-rawin", "-in", body_file, "-sigfile", signature_file)
            self.assertEqual(checked.returncode, 0, checked.stderr)
        for entry in body.split(" files=", 1)[1].split(","):
            if entry:
                name, length, digest = entry.split(":")
                with open(os.path.join(self.data, name), "rb") as file:
                    self.assertEqual(hashlib.sha256(file.read(int(length))).hexdigest(), digest, name)

    def test_lines_are_chained_signed_and_name_what_changed(self):
        writer = checkpoints.CheckpointLog(self.data, self.key_)
        self.append("readings-20261214.csv", b"time,ph\n1,7.0\n")
        self.append("events.csv", b"run_id\n")
        names = ["readings-20261214.csv", "events.csv", "audit.csv"]
        writer.append(names)
        self.append("readings-20261214.csv", b"2,7.1\n")
        writer.append(names)
        self.assertIsNone(writer.append(names))  # nothing changed
        writer.append(names, every=True)
        lines = self.lines()
        self.assertEqual(len(lines), 3)
        previous = checkpoints.NO_PREVIOUS
        for seq, line in enumerate(lines, 1):
            self.check_with_openssl(line)
            body = line.split("\t")[0]
            self.assertRegex(body, f"^brenlow-checkpoint v1 seq={seq} time=\\d{{4}}-\\d\\d-\\d\\dT[0-9:.]{{12}}Z "
                                   f"previous={previous} key={self.key_.fingerprint} files=")
            previous = hashlib.sha256(body.encode()).hexdigest()
        named = [[entry.split(":")[0] for entry in line.split("\t")[0].split("files=")[1].split(",")] for line in lines]
        self.assertEqual(named, [["readings-20261214.csv", "events.csv"], ["readings-20261214.csv"],
                                 ["readings-20261214.csv", "events.csv"]])

    def test_a_new_writer_restates_files_unchanged_since_without_reading_them(self):
        names = ["readings-20261213.csv", "readings-20261214.csv"]
        self.append(names[0], b"time,ph\n1,7.0\n")
        self.append(names[1], b"time,ph\n")
        checkpoints.CheckpointLog(self.data, self.key_).append(names)
        self.append(names[1], b"2,7.1\n")
        with open(os.path.join(self.data, names[0]), "r+b") as file:
            file.write(b"time,ph\n1,9.0\n")  # the same length: its earlier hash is restated, verify tells
        read = []
        writer = checkpoints.CheckpointLog(self.data, self.key_)
        advance = writer.hashes.advance
        writer.hashes.advance = lambda name: read.append(name) or advance(name)
        line = writer.append(names)
        self.assertEqual(read, [names[1]])
        first, second = [checkpoints.parse(text) for text in self.lines()]
        self.assertEqual([item.name for item in second.files], names)
        self.assertEqual(second.files[0], first.files[0])
        self.assertEqual(line, self.lines()[-1] + "\n")

    def test_writers_share_one_chain_and_a_cut_line_is_ended(self):
        self.append("audit.csv", b"seq\n")
        checkpoints.CheckpointLog(self.data, self.key_).append(["audit.csv"])
        with open(self.log, "a") as file:
            file.write("brenlow-checkpoint v1 seq=2 time=")  # a writer cut off
        line = checkpoints.checkpoint_once(self.data, self.key_, ["audit.csv"])
        first, cut, last = self.lines()
        self.assertEqual(cut, "brenlow-checkpoint v1 seq=2 time=")
        self.assertEqual(line.rstrip("\n"), last)
        self.assertIn(f"seq=2 time=", last)
        self.assertIn(f"previous={checkpoints.body_digest(first.split(chr(9))[0])}", last)
        self.check_with_openssl(last)

    def test_long_lines_are_found_from_the_tail(self):
        names = [f"readings-2026{day:04d}.csv" for day in range(1, 2000)]  # a first line far over a tail chunk
        for name in names:
            self.append(name, b"x\n")
        writer = checkpoints.CheckpointLog(self.data, self.key_)
        writer.append(names)
        self.assertGreater(os.path.getsize(self.log), 2 * checkpoints.TAIL_CHUNK)
        self.append(names[0], b"y\n")
        writer.append(names)
        first, second = self.lines()
        self.assertIn(f"seq=2 time=", second)
        self.assertIn(f"previous={checkpoints.body_digest(first.split(chr(9))[0])}", second)
        self.assertEqual(checkpoints.last_covered(self.data, names)[names[0]].length, 4)
        self.assertEqual(checkpoints.last_covered(self.data, names)[names[-1]].length, 2)

    def test_parse_takes_back_what_a_line_holds(self):
        self.append("a.csv", b"abc")
        line = checkpoints.CheckpointLog(self.data, self.key_).append(["a.csv"])
        parsed = checkpoints.parse(line)
        self.assertEqual((parsed.seq, parsed.key, parsed.files),
                         (1, self.key_.fingerprint, (checkpoints.Covered("a.csv", 3, hashlib.sha256(b"abc").hexdigest()),)))
        self.assertTrue(seal.verify(self.key_.public_pem, parsed.body.encode(), parsed.signature))
        body, signature = line.rstrip("\n").split("\t")
        for case, broken in (("no tab", body), ("signature cut", f"{body}\t{signature[:-4]}"),
                             ("not base64", f"{body}\t{'*' * 88}"), ("other format", line.replace("v1", "v2")),
                             ("bad length", line.replace(":3:", ":x:"))):
            with self.subTest(case):
                self.assertIsNone(checkpoints.parse(broken))

    def test_bytes_past_the_last_checkpoint_are_uncovered(self):
        names = ["readings-20261214.csv", "readings-20261215.csv", "events.csv"]
        self.append(names[0], b"header\n")
        self.assertEqual(checkpoints.uncovered(self.data, names), [])  # no checkpoint yet: none left out
        checkpoints.CheckpointLog(self.data, self.key_).append(names)
        self.assertEqual(checkpoints.uncovered(self.data, names), [])
        self.append(names[0], b"1,7.0\n")   # a logger killed before its next checkpoint
        self.append(names[1], b"header\n")  # a day begun after it
        self.assertEqual(checkpoints.uncovered(self.data, names),
                         [checkpoints.Uncovered(names[0], 7, 13), checkpoints.Uncovered(names[1], 0, 7)])

    def test_a_write_cut_short_by_a_full_disk_is_taken_back(self):
        self.append("a.csv", b"abc")
        checkpoints.CheckpointLog(self.data, self.key_).append(["a.csv"])
        size = os.path.getsize(self.log)
        # The file size limit (RLIMIT_FSIZE) cuts the next line's write as a full disk would.
        result = run_child(f"""
            import resource, signal
            from brenlow.trail import checkpoints, seal
            key = seal.records_key({self.pki!r})
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, ({size} + 50, resource.RLIM_INFINITY))
            try:
                checkpoints.checkpoint_once({self.data!r}, key, ["a.csv"])
            except OSError as error:
                print("refused:", error.strerror)
            """, path=os.environ["PYTHONPATH"].split(os.pathsep))
        self.assertIn("refused: No space left on device", result.stdout, result.stderr)
        self.assertEqual(os.path.getsize(self.log), size)
        checkpoints.checkpoint_once(self.data, self.key_, ["a.csv"])
        self.assertIn("seq=2 ", self.lines()[-1])

    def test_a_commands_checkpoint_covers_audit_csv_with_a_key_made_before(self):
        environment = dict(os.environ)
        self.addCleanup(os.environ.update, environment)
        self.append("audit.csv", b"seq,time\n1,x\n")
        lines = []
        os.environ["BRENLOW_PKI"] = os.path.join(self.folder, "no-key-here")
        self.assertIsNone(checkpoints.after_command(self.data, lines.append))
        self.assertFalse(os.path.exists(os.environ["BRENLOW_PKI"]))  # a command never makes the key
        os.environ["BRENLOW_PKI"] = self.pki
        line = checkpoints.after_command(self.data, lines.append)
        self.assertEqual([item.name for item in checkpoints.parse(line).files], ["audit.csv"])
        self.assertEqual(checkpoints.uncovered(self.data, ["audit.csv"]), [])
        os.environ["BRENLOW_PKI"] = os.path.join(self.folder, "other-pki")
        seal.records_key(say=lines.append)
        lines.clear()
        self.assertIsNone(checkpoints.after_command(self.data, lines.append))
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^warning: no checkpoint of .*audit\.csv written: .* another records key")

    def test_unnameable_files_are_refused(self):
        writer = checkpoints.CheckpointLog(self.data, self.key_)
        for name in ("a b.csv", "a:b.csv", "a,b.csv", "ä.csv", "a\tb"):
            with self.subTest(name), self.assertRaises(ValueError):
                writer.append([name])


if __name__ == "__main__":
    unittest.main()


class Clocks:
    """A wall clock and a monotonic one that the test moves."""

    def __init__(self):
        self.now = 1_800_000_030.0  # half a minute past a full one

    def wall(self):
        return self.now

    def monotonic(self):
        return self.now


class LoggersCheckpoints(Folder):
    """The logger's checkpoints (brenlow.run.checkpointing) over a folder, its clocks moved by the
    test: due at each full minute, a failure said once and tried again, the end's checkpoint."""

    def setUp(self):
        super().setUp()
        from brenlow.run.checkpointing import Checkpointing
        from brenlow.storage.locations import OutputFiles
        self.clocks = Clocks()
        self.lines = []
        console = types.SimpleNamespace(say=self.lines.append, warn=self.lines.append)
        settings = types.SimpleNamespace(pki=self.pki, on_checkpoint=None)
        self.make = lambda: Checkpointing(OutputFiles(self.data), settings, console, clock=self.clocks.wall,
                                          monotonic=self.clocks.monotonic)
        self.log = os.path.join(self.data, checkpoints.LOG_NAME)

    def settle(self, checkpointing):
        """Ticks until the checkpoint asked for is taken in."""
        deadline = time.monotonic() + 30
        while checkpointing._asked:
            checkpointing.tick()
            self.assertLess(time.monotonic(), deadline, "no answer from the checkpoints' process")
            time.sleep(0.01)

    def logged(self):
        if not os.path.isfile(self.log):
            return []
        with open(self.log) as file:
            return [checkpoints.parse(line) for line in file]

    def test_a_checkpoint_at_the_start_each_full_minute_and_the_end(self):
        self.append("readings-20270101.csv", b"header\n")
        self.append("notes.txt", b"not brenlow's")
        with self.make() as checkpointing:
            self.settle(checkpointing)
            self.append("readings-20270101.csv", b"1\n")
            self.clocks.now += 29.0   # a second before the minute
            checkpointing.tick()
            self.assertFalse(checkpointing._asked)
            self.clocks.now += 1.0
            checkpointing.tick()
            self.settle(checkpointing)
            self.append("events.csv", b"run_id\n")
        found = [[(item.name, item.length) for item in checkpoint.files] for checkpoint in self.logged()]
        self.assertEqual(found, [[("readings-20270101.csv", 7)], [("readings-20270101.csv", 9)],
                                 [("events.csv", 7)]])
        self.assertEqual([line for line in self.lines if "warning" in line], [])

    def test_a_failing_checkpoint_is_said_once_and_tried_again_each_minute(self):
        self.key()
        self.append("readings-20270101.csv", b"header\n")
        os.mkdir(self.log)  # no file can be written there
        with self.make() as checkpointing:
            self.settle(checkpointing)
            for _ in range(2):
                self.clocks.now += checkpoints_every()
                checkpointing.tick()
                self.settle(checkpointing)
            reading, writing = self.lines  # the start's look for bytes left out, then the checkpoints, once
            self.assertRegex(reading, r"^warning: cannot read .*checkpoints\.log for the bytes its last checkpoint "
                                      r"left out: Is a directory$")
            self.assertRegex(writing, r"^warning: no checkpoint written to .*checkpoints\.log: cannot write a checkpoint "
                                   r"\(.*: Is a directory\); the readings go on, and a checkpoint is tried again each "
                                   r"minute$")
            os.rmdir(self.log)
            self.clocks.now += checkpoints_every()
            checkpointing.tick()
            self.settle(checkpointing)
            self.assertEqual(self.lines[2:], [f"checkpoints are written to {self.log} again"])
        (first,) = self.logged()  # the first of this process: every file named
        self.assertEqual([item.name for item in first.files], ["readings-20270101.csv"])

    def test_a_key_that_cannot_be_read_is_tried_again(self):
        os.makedirs(self.pki)
        key_file = os.path.join(self.pki, seal.KEY_NAME)
        with open(key_file, "wb") as file:
            file.write(b"not a key")
        with self.make() as checkpointing:
            self.settle(checkpointing)
            self.assertEqual(len(self.lines), 1)
            self.assertIn("is no Ed25519 private key", self.lines[0])
            os.remove(key_file)  # made anew by the next try
            self.clocks.now += checkpoints_every()
            checkpointing.tick()
            self.settle(checkpointing)
        (checkpoint,) = self.logged()
        self.assertEqual(checkpoint.key, seal.records_key(self.pki).fingerprint)  # made by the second try
        self.assertEqual(self.lines[1:], [f"checkpoints are written to {self.log} again"])


def checkpoints_every():
    from brenlow.trail.checkpoints import CHECKPOINT_EVERY
    return CHECKPOINT_EVERY
