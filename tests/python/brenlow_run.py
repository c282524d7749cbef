"""Helpers of the brenlow command's suites: running the command, reading what it wrote."""
import csv
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

import _duckdb_probe
from brenlow.storage import csv_files

COMMAND = os.environ["BRENLOW_COMMAND"]


def brenlow(*args, timeout=120, **kwargs):
    """Runs `brenlow ARGS` to the end; returns the completed process (text output)."""
    return subprocess.run([COMMAND, *args], capture_output=True, text=True, timeout=timeout, **kwargs)


class Running:
    """`brenlow ARGS` running in the background, its output going to files the test can read
    while it runs. With `own_group`, in a process group of its own, which every process it
    starts joins (see group_members)."""

    def __init__(self, *args, own_group=False):
        self._output = tempfile.TemporaryDirectory()
        self._stdout = open(os.path.join(self._output.name, "stdout"), "w+")
        self._stderr = open(os.path.join(self._output.name, "stderr"), "w+")
        self.process = subprocess.Popen([COMMAND, *args], stdout=self._stdout, stderr=self._stderr, text=True,
                                        process_group=0 if own_group else None)
        self.pid = self.process.pid

    def stderr(self):
        with open(self._stderr.name) as file:
            return file.read()

    def finish(self, timeout=120):
        """Waits for the end (kills it after timeout); returns (exit status, stdout, stderr)."""
        if self._stdout.closed:
            return self._result
        try:
            self.process.wait(timeout=timeout)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        with open(self._stdout.name) as file:
            stdout = file.read()
        stderr = self.stderr()
        self._stdout.close()
        self._stderr.close()
        self._output.cleanup()
        self._result = self.process.returncode, stdout, stderr
        return self._result


def csv_rows(folder, name=None):
    """The rows of the folder's CSV files of readings, oldest first, or of its file `name` (none
    when there is none yet)."""
    rows = []
    for path in [os.path.join(folder, name)] if name else csv_files.all_files(folder):
        if os.path.exists(path):
            with open(path, newline="") as file:
                rows += csv.DictReader(file)
    return rows


def today_csv(folder):
    """The CSV file a reading taken now goes to."""
    return csv_files.for_reading(folder, time.time())


def wait_for(condition, what, timeout=60):
    """Polls until condition() is true (the command's progress, not its speed, is tested)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def query(folder, sql):
    return _duckdb_probe.query(os.path.join(folder, "brenlow.duckdb"), sql)


def children(pid):
    """Process ids of the direct children of pid."""
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as file:
            found += [int(child) for child in file.read().split()]
    return found


def children_named(pid, prefix):
    """The children of pid whose process name (comm) begins with prefix."""
    found = []
    for child in children(pid):
        try:
            with open(f"/proc/{child}/comm") as comm:
                if comm.read().startswith(prefix):
                    found.append(child)
        except (FileNotFoundError, ProcessLookupError):
            pass  # ended meanwhile: its entry goes before its file can be read
    return found


def virtual_meters(pid):
    """The virtual pH meters a logger started (its other children are its meters' workers and
    database writes)."""
    return children_named(pid, "virtual_ph")


def group_members(group):
    """The live processes of a process group: those a command started in a group of its own
    (Running(own_group=True)) started, also after the command itself has ended."""
    found = []
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{name}/stat") as file:
                state, _, process_group = file.read().rsplit(")", 1)[1].split()[:3]
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(process_group) == group and state != "Z":
            found.append(int(name))
    return found


def cpu_time(pid):
    """The user and system time a process has taken so far, in clock ticks."""
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def is_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class VirtualLab:
    """The virtual meter serving `meters` meters and its test nodes, on a free loopback port, with
    the meter's further options (e.g. "--drift-out", "02")."""

    def __init__(self, meters, *options):
        self.process = subprocess.Popen([os.environ["BRENLOW_VIRTUAL_PH_METER"], "--port", "0", "--meters",
                                         str(meters), "--test-nodes", *options], stdout=subprocess.PIPE, text=True)
        match = re.search(r"ready at (opc\.tcp://\S+)", self.process.stdout.readline())
        if match is None:
            self.stop()
            raise RuntimeError("the virtual meter did not start")
        self.endpoint = match.group(1)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class NodeOpcuaPeer:
    """The node-opcua server (an OPC UA implementation independent of open62541) serving the
    meter's nodes with pH 6.86 and 21.5 degC; it can be started again on the port it left. With
    `security` (a dict: mode, user, password, trustedClient; see the peer's script), a secured
    server whose certificate is `certificate`."""

    def __init__(self, port=None, security=None):
        self.port = port or free_port()
        self.pki = tempfile.mkdtemp()
        self.certificate = os.path.join(self.pki, "server-certificate.der")
        env = dict(os.environ, NODE_PATH=os.environ["BRENLOW_NODE_OPCUA_MODULES"])
        self.process = subprocess.Popen([os.environ["BRENLOW_NODE"], os.environ["BRENLOW_NODE_OPCUA_PEER"],
                                         str(self.port), self.pki, *([json.dumps(security)] if security else [])],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        for line in self.process.stdout:
            match = re.search(r"ready at (opc\.tcp://\S+)", line)
            if match:
                self.endpoint = match.group(1)
                return
        self.process.kill()
        errors = self.process.communicate()[1]
        shutil.rmtree(self.pki)
        raise RuntimeError(f"the node-opcua server did not start: {errors}")

    def stop(self):
        self.process.terminate()
        self.process.communicate(timeout=60)
        shutil.rmtree(self.pki)
