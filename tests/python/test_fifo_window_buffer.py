"""The op "fifo_window_buffer" through the reference host."""
import itertools
import unittest

import pipeline_backend
import _flowmill  # noqa: F401  (registers the ops)

import support

_ids = itertools.count()


def fresh_id():
    return f"test-fifo-{next(_ids)}"


def run(payload):
    return pipeline_backend.run_op("fifo_window_buffer", payload)


class FifoWindowBuffer(unittest.TestCase):
    def test_default_fifo_across_calls(self):
        # A fresh interpreter, so the process-wide "default" FIFO starts empty.
        report = support.run_child_json(self, """
            import json, pipeline_backend, _flowmill
            first = pipeline_backend.run_op("fifo_window_buffer", {"values": [1, 2, 3], "windowSize": 2})
            second = pipeline_backend.run_op("fifo_window_buffer", {"values": [4]})
            print(json.dumps([first["window"], second["window"]]))
        """)
        self.assertEqual(report, [[2.0, 3.0], [2.0, 3.0, 4.0]])

    def test_window_size_cases(self):
        # (window keys, expected window after appending 1..5 to a new FIFO)
        cases = [
            ({"windowSize": 2}, [4.0, 5.0]),
            ({"window_size": 2}, [4.0, 5.0]),
            ({"windowSize": 3, "window_size": 1}, [3.0, 4.0, 5.0]),
            ({"windowSize": True}, [5.0]),
            ({"windowSize": 10}, [1.0, 2.0, 3.0, 4.0, 5.0]),
            ({"windowSize": 0}, [1.0, 2.0, 3.0, 4.0, 5.0]),
            ({"windowSize": -5}, [1.0, 2.0, 3.0, 4.0, 5.0]),
            ({"windowSize": 2.0}, [1.0, 2.0, 3.0, 4.0, 5.0]),
            ({"windowSize": "2", "window_size": 2}, [1.0, 2.0, 3.0, 4.0, 5.0]),
            ({"windowSize": None, "window_size": 2}, [1.0, 2.0, 3.0, 4.0, 5.0]),
            ({"windowSize": 2 ** 40}, [1.0, 2.0, 3.0, 4.0, 5.0]),
        ]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                payload = {"values": [1, 2, 3, 4, 5], "fifoId": fresh_id(), **keys}
                self.assertEqual(run(payload)["window"], expected)

    def test_sequence_length_is_not_trusted(self):
        for length in support.WRONG_LENGTHS:
            with self.subTest(length=length):
                payload = {"values": support.WrongLength([1, 2], length), "fifoId": fresh_id()}
                self.assertEqual(run(payload)["window"], [1.0, 2.0])

    def test_smaller_window_trims_for_good(self):
        fifo = fresh_id()
        run({"values": [1, 2, 3, 4], "fifoId": fifo, "windowSize": 2})
        self.assertEqual(run({"fifoId": fifo, "windowSize": 10})["window"], [3.0, 4.0])

    def test_sample_sources(self):
        cases = [
            ({"sampleChunk": [1], "values": [2], "data": [3]}, [1.0]),
            ({"sampleChunk": None, "values": [1]}, []),
            ({"values": 7}, [7.0]),
            ({"values": (1, 2)}, [1.0, 2.0]),
            ({"data": [3, 4]}, [3.0, 4.0]),
            ({"values": ["a"]}, []),
            ({}, []),
        ]
        for keys, expected in cases:
            with self.subTest(keys=keys):
                self.assertEqual(run({"fifoId": fresh_id(), **keys})["window"], expected)

    def test_ids_are_separate_and_bytes_ids_work(self):
        a, b = fresh_id(), fresh_id()
        run({"values": [1], "fifoId": a})
        run({"values": [2], "fifoId": b})
        run({"values": [3], "fifoId": ""})
        run({"values": [4], "fifoId": a.encode()})
        self.assertEqual(run({"fifoId": a})["window"], [1.0, 4.0])
        self.assertEqual(run({"fifoId": b})["window"], [2.0])
        self.assertEqual(run({"fifoId": ""})["window"], [3.0])

    def test_fifo_id_that_is_not_a_string_fails_and_changes_nothing(self):
        before = run({"values": [], "fifoId": "default"})["window"]
        payload = {"values": [9], "fifoId": None}
        with self.assertRaises(pipeline_backend.OpError) as caught:
            run(payload)
        self.assertEqual(caught.exception.cpp_type, "pybind11::cast_error")
        self.assertEqual(payload, {"values": [9], "fifoId": None})
        self.assertEqual(run({"fifoId": "default"})["window"], before)

    def test_only_window_is_written(self):
        payload = {"values": [1.5], "fifoId": fresh_id(), "other": "kept", "window": "old"}
        run(payload)
        self.assertEqual(list(payload), ["values", "fifoId", "other", "window"])
        self.assertEqual(payload["window"], [1.5])
        self.assertEqual(payload["values"], [1.5])


if __name__ == "__main__":
    unittest.main()
