"""The main job: a measurement pipeline run through the reference host.

Usage: python3.13 scripts/demo.py BUILD_PYTHON_DIR OUTPUT_DIR
"""
import os
import sys


def main():
    python_dir, output_dir = sys.argv[1], sys.argv[2]
    sys.path.insert(0, python_dir)
    import pipeline_backend
    import _flowmill  # noqa: F401  (registers its ops)

    os.makedirs(output_dir, exist_ok=True)
    print("registered ops:", ", ".join(pipeline_backend.ops()))
    readings = [7.01, 7.03, 6.98, 7.00, 7.02, 6.99]
    for run, ph in enumerate(readings, 1):
        payload = {"values": [ph], "fifoId": "demo-ph", "windowSize": 4}
        pipeline_backend.run_pipeline(["fifo_window_buffer"], payload)
        print(f"run {run}: pH {ph:.2f} -> window {payload['window']}")
    print("not built yet: averaging and CSV output, the OPC UA source, the DuckDB checkpoint")


if __name__ == "__main__":
    main()
