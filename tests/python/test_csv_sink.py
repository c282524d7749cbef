"""The op "csv_sink" through the reference host, and a whole measurement pipeline ending in it."""
import itertools
import math
import os
import tempfile
import types
import unittest

import pipeline_backend
import _flowmill  # noqa: F401  (registers the ops)

import support

STATS = {"mean": 2.5, "se": 0.5, "standardError": 0.5}
STATS_LINES = "mean,se,standardError\n2.5,0.5,0.5\n"


def run(payload):
    return pipeline_backend.run_op("csv_sink", payload)


def read(path):
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write(text)


class CsvSinkTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def fresh_file(self, name, before=None):
        """The path of a file in the test folder: absent, or holding `before`."""
        path = self.path(name)
        if os.path.exists(path):
            os.remove(path)
        if before is not None:
            write(path, before)
        return path


class Writing(CsvSinkTest):
    def test_new_file_in_new_directory_then_appends_data_only(self):
        path = self.path("out", "run.csv")
        payload = {"csvPath": path, "stats": dict(STATS)}
        run(payload)
        self.assertEqual(read(path), STATS_LINES)
        self.assertEqual(payload["status"], "handled via csv://" + path)
        self.assertEqual(payload["stats"], STATS)
        run({"csvPath": path, "stats": dict(STATS)})
        self.assertEqual(read(path), STATS_LINES + "2.5,0.5,0.5\n")

    def test_header_only_when_file_is_missing_or_empty(self):
        cases = [
            (None, STATS_LINES),
            ("", STATS_LINES),
            ("a,b\n1,2\n", "a,b\n1,2\n2.5,0.5,0.5\n"),
        ]
        for before, after in cases:
            with self.subTest(before=before):
                path = self.fresh_file("header.csv", before)
                run({"csvPath": path, "stats": dict(STATS)})
                self.assertEqual(read(path), after)

    def test_handle_precedence(self):
        a, b = self.path("a.csv"), self.path("b.csv")
        cases = [
            ({"handleUri": "csv://" + a, "handle": "csv://" + b, "csvPath": b}, "csv://" + a),
            ({"handle": "csv://" + a, "csvPath": b}, "csv://" + a),
            ({"csvPath": a.encode()}, "csv://" + a),
            ({"handle": bytearray(b"csv://" + a.encode())}, "csv://" + a),
        ]
        for handles, uri in cases:
            with self.subTest(handles=handles):
                self.fresh_file("a.csv")
                payload = run({**handles, "stats": dict(STATS)})
                self.assertEqual(payload["status"], "handled via " + uri)
                self.assertEqual(read(a), STATS_LINES)
                self.assertFalse(os.path.exists(b))

    def test_row_sources_and_cell_texts(self):
        class Text(str):
            def __str__(self):
                return "own text"

        cases = [
            ({"data": {"a": 1, "b": "x"}, "stats": STATS}, "a,b\n1,x\n"),
            ({"data": [1.0, 2.0], "stats": 7}, "value\n[1.0, 2.0]\n"),
            ({"data": [("p", 1), ("q", 2)]}, "p,q\n1,2\n"),
            ({"data": types.MappingProxyType({"m": 1})}, "m\n1\n"),
            ({"data": 5, "stats": {"mean": 1.0}}, "mean\n1.0\n"),
            ({"data": "ab"}, "value\nab\n"),
            ({"stats": 3, "mean": 2.5, "se": 0.5, "standardError": 0.5}, "mean,se\n2.5,0.5\n"),
            ({"mean": 2.5, "standardError": 0.5}, "mean\n2.5\n"),
            ({"data": {"f": 0.1, "t": 1e-05, "third": 1 / 3, "big": 1e300, "i": 3, "b": True,
                       "n": None, "nan": float("nan"), "l": [1, "a"], "d": {"k": 2},
                       "s": "caf\u00e9", "own": Text("x")}},
             "f,t,third,big,i,b,n,nan,l,d,s,own\n"
             "0.1,1e-05,0.3333333333333333,1e+300,3,True,None,nan,[1, 'a'],{'k': 2},caf\u00e9,own text\n"),
            ({"data": {"a,b": 'say "x"\nnext'}}, 'a,b\nsay "x"\nnext\n'),
        ]
        for row_keys, expected in cases:
            with self.subTest(row_keys=row_keys):
                path = self.fresh_file("rows.csv")
                payload = {"csvPath": path, **row_keys}
                run(payload)
                self.assertEqual(read(path), expected)
                self.assertEqual(payload["status"], "handled via csv://" + path)

    def test_data_dictionary_is_not_changed(self):
        data = {"a": 1}
        payload = run({"csvPath": self.path("d.csv"), "data": data})
        self.assertIs(payload["data"], data)
        self.assertEqual(data, {"a": 1})


class NothingWritten(CsvSinkTest):
    def test_other_handles_and_empty_rows_only_set_status(self):
        csv = self.path("sub", "x.csv")
        cases = [
            ({"handleUri": "duckdb://x.db", "csvPath": csv, "stats": STATS}, "handled via duckdb://x.db"),
            ({"handle": "CSV://" + csv, "stats": STATS}, "handled via CSV://" + csv),
            ({"handleUri": " csv://" + csv, "stats": STATS}, "handled via  csv://" + csv),
            ({"handleUri": "", "csvPath": csv, "stats": STATS}, "handled via "),
            ({"stats": STATS}, "handled via "),
            ({"csvPath": csv, "data": {}, "stats": STATS}, "handled via csv://" + csv),
            ({"csvPath": csv, "stats": {}, "mean": 1.0}, "handled via csv://" + csv),
            ({"csvPath": csv, "se": 0.5, "standardError": 0.5}, "handled via csv://" + csv),
            ({"csvPath": csv}, "handled via csv://" + csv),
        ]
        for payload, status in cases:
            with self.subTest(payload=payload):
                run(payload)
                self.assertEqual(payload["status"], status)
                self.assertIs(type(payload["status"]), str)
                self.assertEqual(os.listdir(self.tmp), [])


class Failures(CsvSinkTest):
    def assert_op_error(self, payload, cpp_type, message=None):
        with self.assertRaises(pipeline_backend.OpError) as caught:
            run(payload)
        self.assertEqual(caught.exception.cpp_type, cpp_type)
        if message is not None:
            self.assertEqual(str(caught.exception), message)
        self.assertNotIn("status", payload)

    def test_handle_of_wrong_type(self):
        for key in ("handleUri", "handle", "csvPath"):
            with self.subTest(key=key):
                payload = {"csvPath": self.path("x.csv"), "stats": STATS}
                payload[key] = None
                self.assert_op_error(payload, "pybind11::cast_error")
                self.assertEqual(os.listdir(self.tmp), [])

    def test_paths_that_cannot_be_written(self):
        write(self.path("plain"), "")
        cases = [
            ("", "std::runtime_error", "csv_sink_op: failed to open file: "),
            (self.path("plain", "x.csv"), "std::runtime_error",
             "csv_sink_op: failed to open file: " + self.path("plain", "x.csv")),
            (self.tmp, "std::filesystem::filesystem_error", None),
            (self.path("made") + os.sep, "std::filesystem::filesystem_error", None),
        ]
        for path, cpp_type, message in cases:
            with self.subTest(path=path):
                self.assert_op_error({"csvPath": path, "stats": STATS}, cpp_type, message)
        self.assertTrue(os.path.isdir(self.path("made")))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["made", "plain"])

    def test_handle_that_is_not_utf8_fails_before_anything_is_written(self):
        # "status" echoes the handle as str; a handle it cannot be made of writes nothing at all.
        path = os.fsencode(self.tmp) + b"/bad\xff.csv"
        for handles in ({"csvPath": path}, {"handle": b"csv://" + path}, {"handleUri": b"other://\xff"}):
            with self.subTest(handles=handles):
                payload = {**handles, "stats": dict(STATS)}
                with self.assertRaises(UnicodeDecodeError):
                    run(payload)
                self.assertNotIn("status", payload)
                self.assertEqual(os.listdir(self.tmp), [])

    def test_row_key_that_is_not_str_creates_nothing(self):
        # Row keys must be str (bytes included among the refused); the line is made before any
        # file or directory is touched.
        path = self.path("sub", "k.csv")
        for key in (2, b"b", "\ud800", None):
            with self.subTest(key=key):
                self.assert_op_error({"csvPath": path, "data": {"a": 1, key: "b"}}, "pybind11::cast_error")
                self.assertEqual(os.listdir(self.tmp), [])
        run({"csvPath": path, "data": {"a": 1}})
        self.assertEqual(read(path), "a\n1\n")

    def test_cell_without_text_leaves_no_partial_line(self):
        # A str() that raises, or a text that cannot be encoded as UTF-8 (a lone surrogate).
        class Unprintable:
            def __str__(self):
                raise ValueError("no text")

        for before in (None, "a,b\n1,2\n"):
            for cell, error in ((Unprintable(), ValueError), ("\udcff", UnicodeEncodeError)):
                with self.subTest(before=before, cell=cell):
                    path = self.fresh_file("s.csv", before)
                    payload = {"csvPath": path, "data": {"a": 1, "b": cell}}
                    with self.assertRaises(error):
                        run(payload)
                    self.assertNotIn("status", payload)
                    if before is None:
                        self.assertFalse(os.path.exists(path))
                    else:
                        self.assertEqual(read(path), before)

    def test_write_failure_is_reported(self):
        # Under a file-size limit the appends fail with EFBIG (SIGXFSZ ignored so the child lives).
        full, new = self.path("full.csv"), self.path("new.csv")
        write(full, "mean\n1.0\n")
        report = support.run_child_json(self, f"""
            import json, resource, signal
            import pipeline_backend, _flowmill
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, ({os.path.getsize(full)}, resource.RLIM_INFINITY))
            outcomes = []
            for path in ({full!r}, {new!r}):
                payload = {{"csvPath": path, "stats": {STATS!r}}}
                try:
                    pipeline_backend.run_op("csv_sink", payload)
                    outcomes.append(["no error", payload.get("status")])
                except pipeline_backend.OpError as e:
                    outcomes.append([e.cpp_type, str(e), "status" in payload])
            print(json.dumps(outcomes))
        """)
        self.assertEqual(report, [
            ["std::runtime_error", "csv_sink_op: failed to write file: " + full, False],
            ["std::runtime_error", "csv_sink_op: failed to write file: " + new, False],
        ])
        self.assertEqual(read(full), "mean\n1.0\n")


    def test_failed_write_is_cut_back_so_the_next_append_starts_a_whole_line(self):
        # The limit lets part of the call's text through; after the failure the file holds what
        # it held before, and an append under no limit adds whole lines only.
        cases = [
            ("mean\n1.0\n", 3, "mean\n1.0\n2.5,0.5,0.5\n"),
            (None, 10, STATS_LINES),
            (None, 25, STATS_LINES),
        ]
        for before, room, after in cases:
            with self.subTest(before=before, room=room):
                path = self.fresh_file("torn.csv", before)
                report = support.run_child_json(self, f"""
                    import json, resource, signal
                    import pipeline_backend, _flowmill
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    payload = {{"csvPath": {path!r}, "stats": {STATS!r}}}
                    resource.setrlimit(resource.RLIMIT_FSIZE, ({len(before or "") + room}, resource.RLIM_INFINITY))
                    try:
                        pipeline_backend.run_op("csv_sink", payload)
                        failed = None
                    except pipeline_backend.OpError as e:
                        failed = str(e)
                    with open({path!r}) as f:
                        after_failure = f.read()
                    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                    pipeline_backend.run_op("csv_sink", payload)
                    print(json.dumps([failed, after_failure]))
                """)
                self.assertEqual(report, ["csv_sink_op: failed to write file: " + path, before or ""])
                self.assertEqual(read(path), after)


class ConcurrentWriters(CsvSinkTest):
    def test_two_processes_appending_to_new_files_write_one_header(self):
        # Both writers go through the same new files in step, one line each; without a lock on
        # the file both could find it empty and write a header (about one file in fifteen did).
        paths = [self.path(f"race{i}.csv") for i in range(300)]
        code = f"""
            import sys, pipeline_backend, _flowmill
            name = sys.stdin.readline().strip()
            for path in {paths!r}:
                pipeline_backend.run_op("csv_sink", {{"csvPath": path, "data": {{"writer": name}}}})
            print("done")
        """
        writers = [support.start_child(code) for _ in range(2)]
        for name, writer in zip("ab", writers):
            writer.stdin.write(name + "\n")
        for writer in writers:
            writer.stdin.flush()
        for writer in writers:
            out, err = writer.communicate(timeout=120)
            self.assertEqual((writer.returncode, out), (0, "done\n"), err)
        for path in paths:
            self.assertIn(read(path), ["writer\na\nb\n", "writer\nb\na\n"], path)


class MeasurementPipeline(CsvSinkTest):
    _ids = itertools.count()

    def test_fifo_average_csv_writes_one_line_per_run(self):
        path = self.path("runs", "stats.csv")
        fifo = f"csv-pipeline-{next(self._ids)}"
        for sample in (1, 3, 5):
            payload = {"values": [sample], "fifoId": fifo, "windowSize": 3, "csvPath": path}
            pipeline_backend.run_pipeline(["fifo_window_buffer", "average", "csv_sink"], payload)
            self.assertEqual(payload["status"], "handled via csv://" + path)
        se2, se3 = math.sqrt(2 / 2 / 2), math.sqrt(8 / 3 / 3)
        self.assertEqual(read(path), "mean,se,standardError\n"
                                     "1.0,0.0,0.0\n"
                                     f"2.0,{se2!r},{se2!r}\n"
                                     f"3.0,{se3!r},{se3!r}\n")


if __name__ == "__main__":
    unittest.main()
