"""The op "duckdb_checkpoint_cpp" through the reference host; files read back with DuckDB itself."""
import copy
import os
import shutil
import tempfile
import unittest

import pipeline_backend
import _ledgerkeep  # noqa: F401  (registers the ops)
from _duckdb_probe import query

ABSENT = object()  # a key left out of the payload
STATE_PREFIX = "duckdb_checkpoint_cpp failed: "
VALUES_PREFIX = "duckdb_checkpoint_cpp: payload['values'] must be a sequence of floats: "


def run(payload):
    return pipeline_backend.run_op("duckdb_checkpoint_cpp", payload)


def columns(path):
    """(table, column, type) of every table in the file, in table and column order."""
    return query(path, "SELECT table_name, column_name, data_type FROM information_schema.columns "
                       "ORDER BY table_name, ordinal_position")


def tables(path):
    return [name for (name,) in query(path, "SELECT table_name FROM information_schema.tables ORDER BY 1")]


def data_rows(path, table):
    return query(path, f"SELECT idx, value, sample_id FROM {table} ORDER BY rowid")


def state_rows(path):
    return query(path, "SELECT * FROM pipeline_state ORDER BY rowid")


class Checkpoint(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.db = os.path.join(self.tmp, "run.duckdb")

    def payload(self, **keys):
        return {"duckdb_path": self.db, **keys}

    def test_worked_example_in_the_working_directory(self):
        cwd = os.getcwd()
        os.chdir(self.tmp)
        self.addCleanup(os.chdir, cwd)
        payload = {"run_id": "R-7", "step": "ph.avg", "values": [1.5, 2.5], "sample_id": 9}

        self.assertIs(run(payload), payload)

        db = os.path.join(self.tmp, "work.duckdb")
        self.assertEqual(data_rows(db, "data_R_7_ph_avg"), [(0, 1.5, 9), (1, 2.5, 9)])
        self.assertEqual(state_rows(db), [(
            "R-7", "ph.avg", "work.duckdb", "data_R_7_ph_avg",
            '{"run_id": "R-7", "step": "ph.avg", "sample_id": 9}')])
        self.assertEqual(columns(db), [
            ("data_R_7_ph_avg", "idx", "BIGINT"),
            ("data_R_7_ph_avg", "value", "DOUBLE"),
            ("data_R_7_ph_avg", "sample_id", "BIGINT"),
            ("pipeline_state", "run_id", "VARCHAR"),
            ("pipeline_state", "step", "VARCHAR"),
            ("pipeline_state", "duckdb_path", "VARCHAR"),
            ("pipeline_state", "data_table", "VARCHAR"),
            ("pipeline_state", "payload_json", "VARCHAR"),
        ])
        self.assertEqual(list(payload.items()), [
            ("run_id", "R-7"), ("step", "ph.avg"), ("sample_id", 9),
            ("duckdb_path", "work.duckdb"), ("data_table", "data_R_7_ph_avg")])

    def test_calls_append_and_a_reused_payload_adds_only_a_state_row(self):
        for _ in range(2):
            run(self.payload(run_id="R-7", step="ph.avg", values=(1.5, 2.5), sample_id=9))
        self.assertEqual(data_rows(self.db, "data_R_7_ph_avg"),
                         [(0, 1.5, 9), (1, 2.5, 9), (0, 1.5, 9), (1, 2.5, 9)])

        reused = self.payload(run_id="R-7", step="ph.avg", values=[3.5], sample_id=10)
        run(reused)
        run(reused)
        self.assertEqual(data_rows(self.db, "data_R_7_ph_avg")[4:], [(0, 3.5, 10)])
        rows = state_rows(self.db)
        self.assertEqual(len(rows), 4)
        # The second call on the same dict records what the first wrote back.
        self.assertEqual(rows[3][4], (
            f'{{"duckdb_path": "{self.db}", "run_id": "R-7", "step": "ph.avg", "sample_id": 10, '
            '"data_table": "data_R_7_ph_avg"}'))

    def test_values_absent_none_or_iterable(self):
        cases = [
            ("absent", {}, []),
            ("None", {"values": None}, []),
            ("generator", {"values": (x / 2 for x in range(3))}, [0.0, 0.5, 1.0]),
            ("ints and bools", {"values": [1, True]}, [1.0, 1.0]),
        ]
        for label, keys, samples in cases:
            with self.subTest(label):
                db = os.path.join(self.tmp, label + ".duckdb")
                payload = {"run_id": "R", "duckdb_path": db, **keys}
                run(payload)
                self.assertEqual(data_rows(db, "data_R_C"), [(i, v, 0) for i, v in enumerate(samples)])
                self.assertEqual(state_rows(db), [
                    ("R", "C", db, "data_R_C", f'{{"run_id": "R", "duckdb_path": "{db}"}}')])
                self.assertEqual(payload, {"run_id": "R", "duckdb_path": db, "data_table": "data_R_C"})

    def test_bad_input_fails_before_the_file_exists_and_leaves_the_payload(self):
        def failing():
            yield 1.0
            raise ValueError("sensor gone")

        # (label, keys, C++ type or Python exception, start of the message)
        cases = [
            ("run_id absent", {"run_id": ABSENT}, "std::runtime_error",
             "duckdb_checkpoint_cpp requires payload['run_id']"),
            ("run_id int", {"run_id": 7}, "pybind11::cast_error", "Unable to cast"),
            ("step None", {"step": None}, "pybind11::cast_error", "Unable to cast"),
            ("path int", {"duckdb_path": 3}, "pybind11::cast_error", "Unable to cast"),
            ("values text", {"values": "1.5"}, "std::runtime_error", VALUES_PREFIX),
            ("values with a string", {"values": [1.0, "x"]}, "std::runtime_error", VALUES_PREFIX),
            ("values mapping", {"values": {"a": 1.0}}, "std::runtime_error", VALUES_PREFIX),
            ("values raising", {"values": failing()}, "std::runtime_error",
             VALUES_PREFIX + "ValueError: sensor gone"),
            ("sample_id float", {"sample_id": 2.0}, "pybind11::cast_error", "Unable to cast"),
            ("sample_id too big", {"sample_id": 2 ** 63}, "pybind11::cast_error", "Unable to cast"),
            ("sample_id text", {"sample_id": "1"}, "pybind11::cast_error", "Unable to cast"),
            ("bytes elsewhere", {"raw": b"\x00"}, TypeError, "Object of type bytes is not JSON serializable"),
            ("set elsewhere", {"tags": {"a"}}, TypeError, "Object of type set is not JSON serializable"),
            # Accepted as a path, but no bytes value gets past the JSON text.
            ("path as bytes", {"duckdb_path": os.fsencode(self.db)}, TypeError,
             "Object of type bytes is not JSON serializable"),
        ]
        for label, keys, error, message in cases:
            with self.subTest(label):
                keys = {"run_id": "R-7", "step": "s", "values": [1.0, 2.0], "duckdb_path": self.db, **keys}
                payload = {key: value for key, value in keys.items() if value is not ABSENT}
                before = copy.copy(payload)
                expected = pipeline_backend.OpError if isinstance(error, str) else error
                with self.assertRaises(expected) as caught:
                    run(payload)
                if isinstance(error, str):
                    self.assertEqual(caught.exception.cpp_type, error)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
                self.assertEqual(os.listdir(self.tmp), [])
                self.assertEqual(payload, before)

    def test_a_refused_statement_writes_nothing_and_leaves_the_payload(self):
        # (label, made beforehand, C++ type, start of the message, (table, rows) afterwards)
        cases = [
            ("data table with other columns", "CREATE TABLE data_R_7_s (a INTEGER)",
             "duckdb::InvalidInputException", "", [("data_R_7_s", 0)]),
            ("state table with other columns", "CREATE TABLE pipeline_state (a INTEGER)",
             "std::runtime_error", STATE_PREFIX + "Binder Error", [("pipeline_state", 0)]),
            ("state table name taken by a view", "CREATE VIEW pipeline_state AS SELECT 1 AS a",
             "std::runtime_error", STATE_PREFIX, [("pipeline_state", 1)]),
        ]
        for label, setup, cpp_type, message, after in cases:
            with self.subTest(label):
                db = os.path.join(self.tmp, label + ".duckdb")
                query(db, setup, read_only=False)
                payload = {"run_id": "R-7", "step": "s", "values": [1.0, 2.0], "duckdb_path": db}
                before = copy.copy(payload)
                with self.assertRaises(pipeline_backend.OpError) as caught:
                    run(payload)
                self.assertEqual(caught.exception.cpp_type, cpp_type)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
                self.assertEqual([(table, query(db, f"SELECT count(*) FROM {table}")[0][0])
                                  for table in tables(db)], after)
                self.assertEqual(payload, before)

    def test_table_names(self):
        # (run_id, step or None for absent, data table)
        cases = [
            ("", None, "data_table_C"),
            ("R-7", None, "data_R_7_C"),
            ("R.7", "", "data_R_7_table"),
            ("café", "ph", "data_caf___ph"),
            ("温度", "Ab", "data_" + "_" * 6 + "_Ab"),
            ("7 a__b", "x-y", "data_7_a__b_x_y"),
        ]
        for number, (run_id, step, table) in enumerate(cases):
            with self.subTest(run_id=run_id, step=step):
                db = os.path.join(self.tmp, f"{number}.duckdb")
                payload = {"run_id": run_id, "duckdb_path": db, "values": [1.0]}
                if step is not None:
                    payload["step"] = step
                run(payload)
                self.assertEqual(payload["data_table"], table)
                self.assertEqual(tables(db), sorted([table, "pipeline_state"]))
                self.assertEqual(state_rows(db)[0][:4], (run_id, "C" if step is None else step, db, table))

    def test_run_ids_differing_in_unsafe_characters_share_a_table(self):
        run(self.payload(run_id="R-7", step="s", values=[1.0], sample_id=1))
        run(self.payload(run_id="R.7", step="s", values=[2.0], sample_id=2))
        self.assertEqual(data_rows(self.db, "data_R_7_s"), [(0, 1.0, 1), (0, 2.0, 2)])
        self.assertEqual([row[:4] for row in state_rows(self.db)], [
            ("R-7", "s", self.db, "data_R_7_s"), ("R.7", "s", self.db, "data_R_7_s")])

    def test_state_json_uses_the_default_encoder_in_payload_order(self):
        payload = self.payload(run_id="R", reading=float("nan"), values=[1.0], note="café",
                               nested={"a": [1, None, True]})
        run(payload)
        self.assertEqual(state_rows(self.db)[0][4], (
            f'{{"duckdb_path": "{self.db}", "run_id": "R", "reading": NaN, "note": "caf\\u00e9", '
            '"nested": {"a": [1, null, true]}}'))

    def test_unopenable_path_passes_the_database_error(self):
        payload = {"run_id": "R", "duckdb_path": self.tmp, "values": [1.0]}
        with self.assertRaises(pipeline_backend.OpError) as caught:
            run(payload)
        self.assertTrue(caught.exception.cpp_type.startswith("duckdb::"), caught.exception.cpp_type)
        self.assertEqual(payload, {"run_id": "R", "duckdb_path": self.tmp, "values": [1.0]})


if __name__ == "__main__":
    unittest.main()
