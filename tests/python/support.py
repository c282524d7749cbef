"""Shared helpers of the Python test suites: paths of the built modules and child interpreters."""
import glob
import json
import os
import subprocess
import sys
import textwrap

PYTHON_DIR = os.environ["BRENLOW_PYTHON_DIR"]
PYTHON_312 = os.environ.get("BRENLOW_PYTHON_312", "")


def module_file(name):
    """Path of a built extension module in the deliverables' folder."""
    (path,) = glob.glob(os.path.join(PYTHON_DIR, name + ".cpython-*.so"))
    return path


def child_command(code, *, python=sys.executable, path=(PYTHON_DIR,)):
    """Arguments and environment of a fresh interpreter running code with only `path` added to
    its module path."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = os.pathsep.join(path)
    return [python, "-c", textwrap.dedent(code)], env


def run_child(code, *, python=sys.executable, path=(PYTHON_DIR,), cwd=None, timeout=120):
    """Runs code in a fresh interpreter with only `path` added to its module path."""
    args, env = child_command(code, python=python, path=path)
    return subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout)


def start_child(code, **kwargs):
    """Starts code in a fresh interpreter (see run_child) without waiting for it; pipes its
    standard input and output as text."""
    args, env = child_command(code)
    return subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


def run_child_json(test, code, **kwargs):
    """Runs code that prints one JSON document as its last line; fails the test on a crash."""
    result = run_child(code, **kwargs)
    test.assertEqual(result.returncode, 0, f"child failed:\n{result.stdout}\n{result.stderr}")
    return json.loads(result.stdout.strip().splitlines()[-1])


class WrongLength(list):
    """A list whose __len__ lies, or raises when `length` is an exception."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length


# Lengths that once made the sample conversion reserve 2**62 or 2**40 doubles, or fail.
WRONG_LENGTHS = [2 ** 62, 2 ** 40, 0, -1, ValueError("no length")]
