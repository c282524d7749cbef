"""The logger's signed checkpoints as a user meets them: checkpoints.log of a logged run checked
with openssl, head -c and sha256sum alone, the on-checkpoint program's copy of it, a killed
logger's last bytes covered (and recorded) by the next run, and checkpoints that cannot be
written never stopping a run. The records key lies in the suite's BRENLOW_PKI."""
import csv
import hashlib
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from brenlow_run import Running, brenlow, csv_rows, group_members, wait_for

PKI = os.environ["BRENLOW_PKI"]


def shell(command, cwd):
    """A pipeline of standard tools, as the page that tells how to check a folder gives it."""
    return subprocess.run(["sh", "-c", command], cwd=cwd, capture_output=True, text=True, timeout=60)


class Checkpoints(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="brenlow-checkpoints-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.out = os.path.join(self.folder, "data")

    def log_lines(self):
        with open(os.path.join(self.out, "checkpoints.log")) as file:
            return file.read().splitlines()

    def check_with_standard_tools(self):
        """Every line of the folder's checkpoints.log checked with openssl and sha256sum: its
        signature, its key's fingerprint, its previous line's digest and each file's prefix.
        Returns {name: the length the last line naming it covered}."""
        fingerprint = shell("openssl pkey -pubin -in records-public.pem -outform DER | sha256sum | cut -d' ' -f1",
                            self.out).stdout.strip()
        self.assertRegex(fingerprint, "^[0-9a-f]{64}$")
        previous = "0" * 64
        covered = {}
        for seq, line in enumerate(self.log_lines(), 1):
            body, signature = line.split("\t")
            self.assertRegex(body, f"^brenlow-checkpoint v1 seq={seq} time=\\S+Z previous={previous} "
                                   f"key={fingerprint} files=\\S*$")
            with open(os.path.join(self.folder, "body"), "w") as file:
                file.write(body)
            with open(os.path.join(self.folder, "signature.b64"), "w") as file:
                file.write(signature + "\n")
            checked = shell(f"base64 -d < ../signature.b64 > ../sig && openssl pkeyutl -verify -pubin -inkey "
                            f"records-public.pem -rawin -in ../body -sigfile ../sig", self.out)
            self.assertEqual(checked.returncode, 0, f"line {seq}: {checked.stdout}{checked.stderr}")
            for entry in filter(None, body.split("files=")[1].split(",")):
                name, length, digest = entry.split(":")
                prefix = shell(f"head -c {length} {name} | sha256sum | cut -d' ' -f1", self.out).stdout.strip()
                self.assertEqual(prefix, digest, f"line {seq}: {name}")
                covered[name] = int(length)
            previous = shell("printf %s \"$(cat ../body)\" | sha256sum | cut -d' ' -f1", self.out).stdout.strip()
        return covered

    def config(self, text):
        path = os.path.join(self.folder, "lab.toml")
        with open(path, "w") as file:
            file.write(f'out = "{self.out}"\nsimulate = true\n{text}')
        return path

    def test_a_logged_run_checked_with_openssl_and_copied_by_on_checkpoint(self):
        copy = os.path.join(self.folder, "copied.log")
        program = os.path.join(self.folder, "copy-checkpoint")
        with open(program, "w") as file:
            file.write(f'#!/bin/sh\nprintf "%s\\n" "$BRENLOW_CHECKPOINT" >> "{copy}"\n'
                       f'printf "%s\\n" "$BRENLOW_CHECKPOINT_FILE" > "{copy}.file"\n')
        os.chmod(program, stat.S_IRWXU)
        config = self.config(f'readings = 20\nperiod = 0.05\non-checkpoint = ["{program}"]\n')
        result = brenlow("log", "--config", config)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("checkpoint", result.stderr)
        covered = self.check_with_standard_tools()
        # The last checkpoint came after the run's last writes: every byte of the run is covered.
        (day_file,) = [name for name in os.listdir(self.out) if name.startswith("readings-")]
        self.assertEqual(covered, {day_file: os.path.getsize(os.path.join(self.out, day_file))})
        self.assertEqual(len(csv_rows(self.out)), 20)
        with open(copy) as file:
            self.assertEqual(file.read().splitlines(), self.log_lines())
        with open(copy + ".file") as file:
            self.assertEqual(file.read().strip(), os.path.join(self.out, "checkpoints.log"))

    def test_a_killed_loggers_last_bytes_are_covered_and_recorded_at_the_next_start(self):
        logger = Running("log", "--simulate", "--period", "0.05", "--out", self.out, own_group=True)
        self.addCleanup(logger.finish)
        wait_for(lambda: os.path.exists(os.path.join(self.out, "checkpoints.log")) and len(csv_rows(self.out)) >= 10,
                 "the first checkpoint and ten readings")
        for pid in group_members(logger.pid):
            os.kill(pid, signal.SIGKILL)  # the logger, its workers, its meter and its checkpoints' process
        logger.finish()
        (day_file,) = [name for name in os.listdir(self.out) if name.startswith("readings-")]
        left = os.path.getsize(os.path.join(self.out, day_file))
        before = self.check_with_standard_tools().get(day_file, 0)
        self.assertLess(before, left)

        result = brenlow("log", "--simulate", "--readings", "3", "--period", "0.05", "--out", self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"{day_file}: bytes {before} to {left} lay past what the folder's checkpoints covered",
                      result.stderr)
        with open(os.path.join(self.out, "audit.csv"), newline="") as file:
            (record,) = [row for row in csv.DictReader(file) if row["kind"] == "uncovered"]
        self.assertEqual((record["what"], record["old"], record["new"]), (day_file, str(before), str(left)))
        covered = self.check_with_standard_tools()
        self.assertEqual(covered[day_file], os.path.getsize(os.path.join(self.out, day_file)))
        self.assertEqual(covered["audit.csv"], os.path.getsize(os.path.join(self.out, "audit.csv")))

        again = brenlow("log", "--simulate", "--readings", "2", "--period", "0.05", "--out", self.out)
        self.assertNotIn("lay past", again.stderr)  # a logger that ended well left nothing out

    def test_checkpoints_that_cannot_be_written_never_stop_the_run(self):
        other_pki = os.path.join(self.folder, "other-pki")
        bad_pki = os.path.join(self.folder, "bad-pki")
        os.makedirs(bad_pki)
        with open(os.path.join(bad_pki, "records-key.pem"), "w") as file:
            file.write("not a key\n")

        def log_is_a_folder():
            os.makedirs(os.path.join(self.out, "checkpoints.log"))

        def another_keys_folder():
            os.makedirs(self.out)
            result = brenlow("log", "--simulate", "--readings", "1", "--period", "0.05", "--out", self.out,
                             env=dict(os.environ, BRENLOW_PKI=other_pki))
            self.assertEqual(result.returncode, 0, result.stderr)
        cases = [("checkpoints.log a folder", log_is_a_folder, PKI, "checkpoints.log: Is a directory"),
                 ("a damaged key", lambda: None, bad_pki, "records-key.pem is no Ed25519 private key"),
                 ("the folder signed by another key", another_keys_folder, PKI,
                  "records-public.pem is the public key of another records key")]
        for case, arrange, pki, problem in cases:
            with self.subTest(case):
                shutil.rmtree(self.out, ignore_errors=True)
                arrange()
                result = brenlow("log", "--simulate", "--readings", "20", "--period", "0.05", "--out", self.out,
                                 env=dict(os.environ, BRENLOW_PKI=pki))
                self.assertEqual(result.returncode, 0, result.stderr)
                said = [line for line in result.stderr.splitlines() if "no checkpoint written" in line]
                self.assertEqual(len(said), 1, result.stderr)  # the start's and the end's: said once
                self.assertIn(problem, said[0])
                self.assertEqual(len(csv_rows(self.out)), 20 + (case == "the folder signed by another key"))


if __name__ == "__main__":
    unittest.main()
