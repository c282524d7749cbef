"""`opcua_ph_source` in a process of its own, with the open62541 library it is given loaded through
`pipeline_backend.load_open62541(path)`, as a host that brings its own open62541 runs it. It serves
make bench as the floor programs do (bench/floors/floor_loop.hpp): a call count per line on stdin,
answered with the seconds the calls took, then the pH and temperature of the last call.

Usage: python3.13 bench/op_process.py PYTHON_DIR LIBOPEN62541 ENDPOINT
"""
import sys
import time


def main():
    python_dir, library, endpoint = sys.argv[1:]
    sys.path.insert(0, python_dir)
    import pipeline_backend
    pipeline_backend.load_open62541(library)
    import _fieldtap  # noqa: F401  (registers the op)
    for line in sys.stdin:
        calls = int(line)
        start = time.perf_counter()
        for _ in range(calls):
            sample = pipeline_backend.run_op("opcua_ph_source", {"endpoint": endpoint})["opcua_sample"]
        seconds = time.perf_counter() - start
        print(f"{seconds:.9f} {sample['pH']!r} {sample['temperature']!r}", flush=True)


if __name__ == "__main__":
    main()
