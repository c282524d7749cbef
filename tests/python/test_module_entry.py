"""Importing an op module: registration with the host, re-import and every import failure."""
import os
import shutil
import sys
import tempfile
import unittest

import support

IMPORT_AND_REPORT = """
    import json, sys
    sys.path[:0] = {path!r}
    {prelude}
    try:
        import _flowmill
    except ImportError as e:
        print(json.dumps({{
            "error": str(e),
            "cause": type(e.__cause__).__name__ if e.__cause__ else None,
            "context": type(e.__context__).__name__ if e.__context__ else None,
            "ops": sys.modules["pipeline_backend"].ops() if hasattr(sys.modules.get("pipeline_backend"), "ops") else None,
        }}))
    else:
        print(json.dumps({{"error": None}}))
"""

CAPSULE_WITH_OTHER_NAME = """
import ctypes
ctypes.pythonapi.PyCapsule_New.restype = ctypes.py_object
ctypes.pythonapi.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_name = ctypes.create_string_buffer(b"other_host.register_op_v1")
_target = ctypes.create_string_buffer(8)
_register_op_capsule = ctypes.pythonapi.PyCapsule_New(ctypes.addressof(_target), _name, None)
"""


FLOWMILL_OPS = ["fifo_window_buffer", "average", "csv_sink"]
FLOWMILL_DOC = "C++ pipeline_backend ops for brenlow (register_cpp_op via capsule)"

# (module, ops it registers in order, doc string)
MODULES = [
    ("_flowmill", FLOWMILL_OPS, FLOWMILL_DOC),
    ("_ledgerkeep", ["duckdb_checkpoint_cpp", "duckdb_sql_cpp"],
     "C++ DuckDB ops for brenlow (register_cpp_op via capsule)"),
]


class Registration(unittest.TestCase):
    def test_ops_registered_in_order_with_doc_string(self):
        for module, ops, doc in MODULES:
            with self.subTest(module):
                report = support.run_child_json(self, f"""
                    import json, pipeline_backend, {module}
                    print(json.dumps({{"ops": pipeline_backend.ops(), "doc": {module}.__doc__}}))
                """)
                self.assertEqual(report, {"ops": ops, "doc": doc})

    def test_reimport_gives_same_module_and_registers_nothing_more(self):
        import pipeline_backend
        import _flowmill
        before = pipeline_backend.ops()
        first = sys.modules.pop("_flowmill")
        import _flowmill as again
        self.assertIs(again, first)
        self.assertEqual(pipeline_backend.ops(), before)


class ImportFailures(unittest.TestCase):
    """Each case runs in a fresh interpreter against a host that is missing or broken."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def import_flowmill(self, host_source=None, prelude="", with_real_host=False):
        # A folder holding only _flowmill (and the fake host, if any) hides the real host.
        shutil.copy(support.module_file("_flowmill"), self.tmp)
        if host_source is not None:
            with open(os.path.join(self.tmp, "pipeline_backend.py"), "w") as f:
                f.write(host_source)
        path = [self.tmp] + ([support.PYTHON_DIR] if with_real_host else [])
        code = IMPORT_AND_REPORT.format(path=path, prelude=prelude)
        return support.run_child_json(self, code, path=())

    def test_host_missing_or_without_capsule(self):
        cases = [
            ("host module missing", None, "ModuleNotFoundError"),
            ("capsule attribute missing", "", "AttributeError"),
        ]
        for label, host, cause in cases:
            with self.subTest(label):
                report = self.import_flowmill(host)
                self.assertEqual(report["error"], "initialization failed")
                self.assertEqual(report["cause"], cause)
                self.assertEqual(report["context"], cause)

    def test_capsule_unusable(self):
        # The real host, with its capsule replaced before the op module is imported.
        cases = [
            ("not a capsule", "pipeline_backend._register_op_capsule = object()"),
            ("capsule with another name",
             "exec(" + repr(CAPSULE_WITH_OTHER_NAME) + ", vars(pipeline_backend))"),
        ]
        for label, patch in cases:
            with self.subTest(label):
                os.makedirs(self.tmp, exist_ok=True)
                report = self.import_flowmill(
                    prelude="import pipeline_backend; " + patch, with_real_host=True)
                self.assertEqual(report["error"],
                                 "Failed to obtain register_op_c_api from pipeline_backend capsule")
                self.assertIsNone(report["cause"])
                self.assertEqual(report["ops"], [])

    @unittest.skipUnless(support.PYTHON_312, "Python 3.12 not found; version check not exercised")
    def test_other_interpreter_version_is_refused(self):
        # Under 3.12 the module's 3.13-only symbols stay unresolved with lazy binding, so its
        # own version check is what refuses the import.
        code = f"""
            import importlib.util, json, os, sys
            sys.setdlopenflags(os.RTLD_LAZY)
            spec = importlib.util.spec_from_file_location("_flowmill", {support.module_file("_flowmill")!r})
            try:
                importlib.util.module_from_spec(spec)
            except ImportError as e:
                print(json.dumps({{"error": str(e), "version": sys.version}}))
        """
        report = support.run_child_json(self, code, python=support.PYTHON_312, path=())
        self.assertEqual(
            report["error"],
            "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
            f"version is incompatible: {report['version']}.")


if __name__ == "__main__":
    unittest.main()
