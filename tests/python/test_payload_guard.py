"""Every op refuses a payload that is not a dict with TypeError, and never crashes the host.

The ops run in a child interpreter so that a crash shows as a failed test, not a lost run.
"""
import unittest

import support

# (module, op) for every op the modules register.
OPS = [
    ("_flowmill", "fifo_window_buffer"),
    ("_flowmill", "average"),
    ("_flowmill", "csv_sink"),
    ("_ledgerkeep", "duckdb_checkpoint_cpp"),
    ("_ledgerkeep", "duckdb_sql_cpp"),
    ("_fieldtap", "opcua_ph_source"),
]

# What a child must run before importing a module: _fieldtap needs open62541 in the process.
PRELUDES = {"_fieldtap": "pipeline_backend.load_open62541()"}

NON_DICT_PAYLOADS = "[[], [('values', [1])], None, 'values', b'values', 5, (1, 2), {'values'}]"


class NonDictPayload(unittest.TestCase):
    def test_every_op_raises_type_error_naming_the_type(self):
        for module, op in OPS:
            with self.subTest(op=op):
                report = support.run_child_json(self, f"""
                    import json, pipeline_backend
                    {PRELUDES.get(module, "")}
                    import {module}
                    outcomes = []
                    for payload in {NON_DICT_PAYLOADS}:
                        try:
                            pipeline_backend.run_op({op!r}, payload)
                            outcomes.append("no error")
                        except Exception as e:
                            outcomes.append(f"{{type(e).__name__}}: {{e}}")
                    print(json.dumps(outcomes))
                """)
                self.assertEqual(report, [
                    "TypeError: payload must be a dict, not list",
                    "TypeError: payload must be a dict, not list",
                    "TypeError: payload must be a dict, not NoneType",
                    "TypeError: payload must be a dict, not str",
                    "TypeError: payload must be a dict, not bytes",
                    "TypeError: payload must be a dict, not int",
                    "TypeError: payload must be a dict, not tuple",
                    "TypeError: payload must be a dict, not set",
                ])

    def test_dict_subclass_is_accepted(self):
        report = support.run_child_json(self, """
            import collections, json, pipeline_backend, _flowmill
            payload = collections.OrderedDict(values=[1.0], fifoId="guard-subclass")
            pipeline_backend.run_op("fifo_window_buffer", payload)
            print(json.dumps(payload["window"]))
        """)
        self.assertEqual(report, [1.0])


if __name__ == "__main__":
    unittest.main()
