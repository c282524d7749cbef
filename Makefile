# Everyday commands. The first build fetches the dependencies into ~/.cache/brenlow-deps
# (override with BRENLOW_DEPS_CACHE); PYTHON may point at a Python 3.13 interpreter.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# cmake --build runs make again: keep its output to the build's progress.
MAKEFLAGS += --no-print-directory

SANITIZE_DIR ?= build-sanitize
FUZZ_SEED ?= 1
FUZZ_COUNT ?= 5000

PREFIX ?= /opt/brenlow

.PHONY: build test demo bench bench-month bench-verify bench-serve-month bench-memory bench-record bench-write bench-seal wheel install fuzz sanitize clean

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench

# A generated month of a 50-meter lab (129.6 million readings, about 30 GB in MONTH_DIR, half an
# hour): repair, bytes per reading and each query against DuckDB on Parquet (bench/month_row.py).
MONTH_DIR ?= $(BUILD_DIR)/bench-month
bench-month: build
	mkdir -p $(MONTH_DIR)
	PYTHONPATH=$(CURDIR) $$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt) bench/month_row.py \
	    --python-dir $(BUILD_DIR)/python --brenlow $(BUILD_DIR)/bin/brenlow --folder $(MONTH_DIR) \
	    --results bench/RESULTS.md $(MONTH_OPTIONS)

# brenlow verify of that month's folder (given a checkpoint first), every core and two: bench/verify_row.py.
bench-verify: build
	PYTHONPATH=$(CURDIR) $$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt) bench/verify_row.py \
	    --python-dir $(BUILD_DIR)/python --brenlow $(BUILD_DIR)/bin/brenlow --folder $(MONTH_DIR)/lab \
	    --results bench/RESULTS.md

# brenlow serve over that month's folder: start-up, memory, answer times alone and with 50 pages.
bench-serve-month: build
	PYTHONPATH=$(CURDIR) $$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt) bench/serve_month_row.py \
	    --brenlow $(BUILD_DIR)/bin/brenlow --folder $(MONTH_DIR)/lab --results bench/RESULTS.md

# The logger's resident memory over a long run of a simulated lab, as fast as it reads (10 million
# readings: hours on 2 cores): bench/memory_row.py, MEMORY_OPTIONS e.g. --at 100000,1000000.
bench-memory: build
	PYTHONPATH=$(CURDIR) $$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt) bench/memory_row.py \
	    --brenlow $(BUILD_DIR)/bin/brenlow --folder $(BUILD_DIR)/bench-memory --results bench/RESULTS.md $(MEMORY_OPTIONS)

# What the logger keeps of a meter, fed 10 million readings in one process (a few minutes).
bench-record: build
	PYTHONPATH=$(CURDIR) $$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt) bench/record_row.py \
	    --results bench/RESULTS.md

# What a lab's DuckDB writes cost: a second's batch of 50 meters into a few days of the lab, op by
# op, and the CPU a reading costs the logger's process tree over 2 minutes, on every core and on 2
# (about 8 minutes; the few days' lab, about 2.5 GB, is kept in WRITE_DIR): bench/write_row.py.
WRITE_DIR ?= $(BUILD_DIR)/bench-write
bench-write: build
	PYTHONPATH=$(CURDIR) $$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt) bench/write_row.py \
	    --python-dir $(BUILD_DIR)/python --brenlow $(BUILD_DIR)/bin/brenlow --meter $(BUILD_DIR)/bin/virtual_ph_meter \
	    --folder $(WRITE_DIR) --results bench/RESULTS.md $(WRITE_OPTIONS)

# What the signed checkpoints cost a lab's logger: bench/write_row.py's run of 50 meters with and
# without them, by turns, on every core and on 2, and a run's first checkpoint over a day's CSV file
# (about 35 minutes): bench/seal_row.py.
SEAL_DIR ?= $(BUILD_DIR)/bench-seal
bench-seal: build
	PYTHONPATH=$(CURDIR) $$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt) bench/seal_row.py \
	    --python-dir $(BUILD_DIR)/python --brenlow $(BUILD_DIR)/bin/brenlow --meter $(BUILD_DIR)/bin/virtual_ph_meter \
	    --folder $(SEAL_DIR) --results bench/RESULTS.md $(SEAL_OPTIONS)

demo: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo

# dist/brenlow-<version>-cp313-cp313-<platform>.whl, built from this build tree.
wheel: $(BUILD_DIR)/CMakeCache.txt
	bash scripts/build_wheel.sh $(BUILD_DIR) dist

# brenlow with a Python runtime of its own in PREFIX, readable by a service user, with systemd
# units for log, serve and watch (docs/SERVICE.md).
install: wheel
	bash scripts/install.sh $(PREFIX) $$(ls -t dist/brenlow-*.whl | head -1) \
	    $$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' $(BUILD_DIR)/CMakeCache.txt)

# The payload fuzzer over every op: FUZZ_COUNT payloads for the cheap ops (fewer for the DuckDB
# and OPC UA ops), reproducible from FUZZ_SEED.
fuzz: build
	FUZZ_SEED=$(FUZZ_SEED) FUZZ_COUNT=$(FUZZ_COUNT) cmake --build $(BUILD_DIR) --target fuzz

# Everything built with AddressSanitizer and UndefinedBehaviorSanitizer in its own folder, and
# every test suite run under them; fails on any sanitizer report.
sanitize:
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENLOW_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	rm -rf $(SANITIZE_DIR)/sanitizer-reports
	ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)
	@reports=$$(grep -lE "ERROR: |runtime error:" -r $(SANITIZE_DIR)/sanitizer-reports 2>/dev/null | wc -l); \
	echo "sanitizer reports: $$reports (in $(SANITIZE_DIR)/sanitizer-reports)"; test "$$reports" -eq 0

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) dist
