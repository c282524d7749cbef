# Everyday commands. The first build fetches the dependencies into ~/.cache/brenlow-deps
# (override with BRENLOW_DEPS_CACHE); PYTHON may point at a Python 3.13 interpreter.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# cmake --build runs make again: keep its output to the build's progress.
MAKEFLAGS += --no-print-directory

.PHONY: build test demo bench wheel clean

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target bench

demo: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target demo

# dist/brenlow-<version>-cp313-cp313-<platform>.whl, built from this build tree.
wheel: $(BUILD_DIR)/CMakeCache.txt
	bash scripts/build_wheel.sh $(BUILD_DIR) dist

clean:
	rm -rf $(BUILD_DIR) dist
