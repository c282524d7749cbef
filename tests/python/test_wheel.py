"""The wheel works away from the build machine.

Builds the wheel from this build tree (scripts/build_wheel.sh), installs it with --no-index into
a new virtual environment, and uses it in a child process that sees nothing of the build: HOME an
empty folder, BRENLOW_DEPS_CACHE pointing nowhere, no build folder on any path.
"""
import csv
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import tomllib
import unittest
import urllib.request
import zipfile

SOURCE_DIR = os.environ["BRENLOW_SOURCE_DIR"]
BUILD_DIR = os.environ["BRENLOW_BUILD_DIR"]
DEPS_CACHE = os.environ["BRENLOW_DEPS_CACHE"]
NOBODY = 65534  # the unprivileged user a service is tried as

with open(os.path.join(SOURCE_DIR, "pyproject.toml"), "rb") as f:
    PROJECT = tomllib.load(f)["project"]

EVERY_OP = ["opcua_ph_source", "fifo_window_buffer", "average", "csv_sink",
            "duckdb_checkpoint_cpp", "duckdb_sql_cpp"]

# Runs in the environment's interpreter: the modules through the host, a pipeline of every op
# against the bundled virtual meter, and where the bundled libraries were loaded from.
PIPELINE_RUN = """
    import csv, json, os, re, subprocess, sysconfig
    import pipeline_backend
    pipeline_backend.load_open62541()
    import _fieldtap, _flowmill, _ledgerkeep

    def mapped(pid="self"):
        with open(f"/proc/{pid}/maps") as maps:
            return sorted({line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6})

    meter_file = os.path.join(sysconfig.get_path("platlib"), "brenlow", "bin", "virtual_ph_meter")
    meter = subprocess.Popen([meter_file, "--port", "0", "--fixed-ph", "6.86", "--fixed-temperature", "21.5"],
                             stdout=subprocess.PIPE, text=True)
    try:
        endpoint = re.search(r"ready at (opc\\.tcp://\\S+)", meter.stdout.readline()).group(1)
        payload = {"endpoint": endpoint, "fifoId": "wheel", "windowSize": 5, "csvPath": "out/stats.csv",
                   "run_id": "wheel", "step": "ph", "duckdb_path": "out/run.duckdb",
                   "sql": "COPY (SELECT count(*) AS samples, avg(value) AS mean FROM {in_table}) "
                          "TO 'out/{out_table}.csv' (HEADER)",
                   "out_table": "summary"}
        pipeline_backend.run_pipeline(OPS, payload)
        meter_maps = mapped(meter.pid)
    finally:
        meter.terminate()
        meter.wait(timeout=30)
    with open("out/summary.csv") as f:
        summary = list(csv.DictReader(f))
    print(json.dumps({"ops": pipeline_backend.ops(), "sample": payload["opcua_sample"], "mean": payload["mean"],
                      "data_table": payload["data_table"], "summary": summary, "meter": meter_file,
                      "modules": [m.__file__ for m in (pipeline_backend, _fieldtap, _flowmill, _ledgerkeep)],
                      "maps": mapped(), "meter_maps": meter_maps}))
"""


def elf_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def runpath_entries(path):
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    entries = []
    for line in dynamic.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            entries += line.split("[", 1)[1].rstrip("]").split(":")
    return entries


class InstalledWheel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brenlow-wheel-")
        dist = os.path.join(cls.tmp, "dist")
        build = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "build_wheel.sh"), BUILD_DIR, dist],
                               capture_output=True, text=True, timeout=900)
        if build.returncode != 0:
            shutil.rmtree(cls.tmp)
            raise RuntimeError(f"building the wheel failed:\n{build.stdout}\n{build.stderr}")
        (cls.wheel,) = glob.glob(os.path.join(dist, f"{PROJECT['name']}-{PROJECT['version']}-cp313-cp313-linux_*.whl"))
        cls.unpacked = os.path.join(cls.tmp, "unpacked")
        with zipfile.ZipFile(cls.wheel) as wheel:
            wheel.extractall(cls.unpacked)

        cls.venv = os.path.join(cls.tmp, "venv")
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", cls.venv], check=True, timeout=120)
        cls.python = os.path.join(cls.venv, "bin", "python")
        install = subprocess.run([sys.executable, "-m", "pip", "--python", cls.python, "install", "--no-index",
                                  "--no-cache-dir", "--quiet", cls.wheel], capture_output=True, text=True, timeout=300)
        if install.returncode != 0:
            shutil.rmtree(cls.tmp)
            raise RuntimeError(f"installing the wheel failed:\n{install.stdout}\n{install.stderr}")

        # Nothing of the build machine's set-up: an empty home, a dependency cache that does not
        # exist, no build folder on PATH, PYTHONPATH or LD_LIBRARY_PATH.
        cls.home = os.path.join(cls.tmp, "home")
        cls.work = os.path.join(cls.tmp, "work")
        os.makedirs(cls.home)
        os.makedirs(os.path.join(cls.work, "out"))
        cls.env = {"PATH": "/usr/bin:/bin", "HOME": cls.home,
                   "BRENLOW_DEPS_CACHE": os.path.join(cls.tmp, "nowhere")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_isolated(self, command):
        return subprocess.run(command, env=self.env, cwd=self.work, capture_output=True, text=True, timeout=120)

    def test_pipeline_of_every_op_uses_only_the_environment(self):
        code = f"OPS = {EVERY_OP!r}\n" + textwrap.dedent(PIPELINE_RUN)
        result = self.run_isolated([self.python, "-c", code])
        self.assertEqual(result.returncode, 0, f"child failed:\n{result.stdout}\n{result.stderr}")
        report = json.loads(result.stdout.strip().splitlines()[-1])

        self.assertEqual(report["ops"], EVERY_OP)
        self.assertEqual(report["sample"], {"pH": 6.86, "temperature": 21.5, "timestamp": None})
        self.assertEqual(report["mean"], 6.86)
        self.assertEqual(report["summary"], [{"samples": "1", "mean": "6.86"}])
        self.assertEqual(report["data_table"], "summary")
        with open(os.path.join(self.work, "out", "stats.csv")) as f:
            self.assertEqual(list(csv.reader(f)), [["mean", "se", "standardError"], ["6.86", "0.0", "0.0"]])

        venv = os.path.realpath(self.venv) + os.sep
        for path in report["modules"] + [report["meter"]]:
            self.assertTrue(os.path.realpath(path).startswith(venv), path)
        for maps, libraries in ((report["maps"], ("libduckdb.so", "libopen62541.so")),
                                (report["meter_maps"], ("libopen62541.so", "libcrypto.so"))):
            for library in libraries:
                loaded = [path for path in maps if os.path.basename(path).startswith(library)]
                self.assertTrue(loaded, f"{library} not loaded")
                for path in loaded:
                    self.assertTrue(path.startswith(venv), f"{library} loaded from {path}")
            build_machine = [path for path in maps
                             if path.startswith((SOURCE_DIR + os.sep, BUILD_DIR + os.sep, DEPS_CACHE + os.sep))]
            self.assertEqual(build_machine, [])

    def test_console_scripts_run(self):
        for name in PROJECT.get("scripts", {}):
            with self.subTest(name):
                result = self.run_isolated([os.path.join(self.venv, "bin", name), "--help"])
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_installed_command_logs_and_shows_a_simulated_run(self):
        brenlow = os.path.join(self.venv, "bin", "brenlow")
        log = self.run_isolated([brenlow, "log", "--simulate", "--readings", "3", "--period", "0.2",
                                 "--run-id", "wheel-run", "--out", "logged"])
        self.assertEqual(log.returncode, 0, f"{log.stdout}\n{log.stderr}")
        show = self.run_isolated([brenlow, "show", "--out", "logged", "--csv"])
        self.assertEqual(show.returncode, 0, show.stderr)
        (run,) = list(csv.DictReader(show.stdout.splitlines()))
        self.assertEqual((run["run_id"], run["readings"], run["missed"]), ("wheel-run", "3", "0"))
        self.assertTrue(os.path.exists(os.path.join(self.work, "logged", "wheel-run.svg")))

    def test_installed_serve_has_its_pages_and_chart_library(self):
        # uPlot comes from the package itself: no build tree, cache or network in sight.
        brenlow = os.path.join(self.venv, "bin", "brenlow")
        os.makedirs(os.path.join(self.work, "served"), exist_ok=True)
        served = subprocess.Popen([brenlow, "serve", "--out", "served", "--port", "0"], env=self.env, cwd=self.work,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            url = re.search(r"(http://\S+/)", served.stdout.readline()).group(1)
            for path in ("", "assets/vendor/uPlot.iife.min.js", "assets/vendor/LICENSE", "assets/meter.js"):
                with urllib.request.urlopen(url + path, timeout=10) as answer:
                    self.assertEqual(answer.status, 200, path)
                    self.assertGreater(len(answer.read()), 100, path)
        finally:
            served.send_signal(signal.SIGTERM)
            _, stderr = served.communicate(timeout=30)
        self.assertEqual(served.returncode, 0, stderr)

    def test_service_install_runs_as_an_unprivileged_user(self):
        # make install's layout, then each unit's command run as nobody, as systemd would run it.
        os.chmod(self.tmp, 0o755)
        prefix = os.path.join(self.tmp, "opt", "brenlow")
        install = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "install.sh"), prefix, self.wheel,
                                  sys.executable], capture_output=True, text=True, timeout=600)
        self.assertEqual(install.returncode, 0, install.stderr)
        data = os.path.join(self.tmp, "var-lib-brenlow")
        os.makedirs(data)
        os.chown(data, NOBODY, NOBODY)
        config = os.path.join(self.tmp, "lab.toml")
        with open(config, "w") as file:
            file.write("simulate = true\nperiod = 0.2\n")
        os.chmod(config, 0o644)
        as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        env = {"PATH": "/usr/bin:/bin", "HOME": "/nonexistent"}
        version = subprocess.run(as_nobody + [os.path.join(prefix, "bin", "brenlow"), "--version"], env=env,
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual((version.returncode, version.stdout.strip()), (0, f"brenlow {PROJECT['version']}"),
                         version.stderr)

        with open(os.path.join(SOURCE_DIR, "docs", "SERVICE.md"), encoding="utf-8") as file:
            service_page = file.read()

        def unit_command(name, **replace):
            with open(os.path.join(prefix, "share", "brenlow", f"brenlow-{name}.service")) as file:
                (line,) = [line for line in file if line.startswith("ExecStart=")]
            command = line.split("=", 1)[1].strip()
            # The page a user installs from gives each unit's command as the unit has it.
            as_given = command.replace(os.path.join(prefix, "bin") + os.sep, "")
            self.assertTrue(re.search(re.escape(as_given) + "[`\n]", service_page), f"SERVICE.md lacks {as_given}")
            for old, new in {"/etc/brenlow/lab.toml": config, "/var/lib/brenlow": data, **replace}.items():
                command = command.replace(old, new)
            return subprocess.Popen(as_nobody + command.split(), env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)

        def stopped(process):
            process.send_signal(signal.SIGTERM)
            stdout, stderr = process.communicate(timeout=120)
            self.assertEqual(process.returncode, 0, stderr)
            return stdout
        logger = unit_command("log")
        self.addCleanup(logger.kill)
        deadline = time.monotonic() + 60
        def readings():
            return glob.glob(os.path.join(data, "readings-*.csv"))  # a file per UTC day
        def lines():
            count = 0
            for path in readings():
                with open(path) as file:
                    count += len(file.readlines())
            return count
        while time.monotonic() < deadline and lines() <= 3:
            time.sleep(0.2)
        watch = unit_command("watch")
        self.addCleanup(watch.kill)
        self.assertIn(f"brenlow watch: watching the logger of {data} every", watch.stdout.readline())
        served = unit_command("serve", **{"--port 8080": "--port 0"})
        self.addCleanup(served.kill)
        port = re.search(r"http://127\.0\.0\.1:(\d+)/", served.stdout.readline()).group(1)
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/lab", timeout=10) as answer:
            self.assertEqual([tile["meter"] for tile in json.loads(answer.read())["meters"]], ["meter-1"])
        stopped(served)
        stopped(watch)
        self.assertIn("readings taken", stopped(logger))
        self.assertEqual({os.stat(path).st_uid for path in readings()}, {NOBODY})

    def test_runpaths_are_relative_to_the_file(self):
        elves = list(elf_files(self.unpacked))
        self.assertGreaterEqual(len(elves), 7)  # four modules, the meter, DuckDB, open62541
        for path in elves:
            for entry in runpath_entries(path):
                self.assertTrue(entry.startswith("$ORIGIN"), f"{os.path.relpath(path, self.unpacked)}: {entry!r}")

    def test_build_tree_searches_no_current_directory(self):
        # An empty RUNPATH entry means the current directory: a library planted there would load.
        for folder in ("python", "bin"):
            for path in elf_files(os.path.join(BUILD_DIR, folder)):
                self.assertNotIn("", runpath_entries(path), os.path.relpath(path, BUILD_DIR))

    def test_no_file_holds_a_build_machine_path(self):
        places = {SOURCE_DIR, BUILD_DIR, DEPS_CACHE, os.path.realpath(DEPS_CACHE), sys.base_prefix,
                  os.path.expanduser("~")}
        needles = {os.fsencode(place.rstrip(os.sep) + os.sep) for place in places}
        with zipfile.ZipFile(self.wheel) as wheel:
            for member in wheel.namelist():
                content = wheel.read(member)
                held = [needle.decode() for needle in needles if needle in content]
                self.assertEqual(held, [], f"{member} holds a path of the build machine")

    def test_licences_of_the_bundled_code_are_in_the_metadata(self):
        licences = sorted(os.path.basename(path) for path in glob.glob(os.path.join(SOURCE_DIR, "LICENSES", "*")))
        (dist_info,) = glob.glob(os.path.join(self.unpacked, "*.dist-info"))
        with open(os.path.join(dist_info, "METADATA")) as f:
            declared = sorted(os.path.basename(line.split(":", 1)[1].strip())
                              for line in f if line.startswith("License-File:"))
        self.assertEqual(declared, licences)
        self.assertEqual(sorted(os.listdir(os.path.join(dist_info, "licenses", "LICENSES"))), licences)


if __name__ == "__main__":
    unittest.main()
