VENV ?= .venv
PY := $(VENV)/bin/python
JOBS ?= 4
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

.PHONY: deps build demo test cpp-test asan-test tsan-test py-test bench clean

deps:
	VENV=$(VENV) scripts/setup-deps

# The extension, installed into the virtual environment (incremental: the
# build tree lives in build/wheel).
build: deps
	$(PY) -m pip install -q --no-build-isolation --no-deps .

demo: build
	$(PY) -P examples/demo.py

cpp-test: deps
	cmake -S . -B build/cpp $(GEN) -DCMAKE_BUILD_TYPE=Release -DTOLMARK_BUILD_TESTS=ON -DTOLMARK_BUILD_PYTHON=OFF
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

asan-test: deps
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMARK_BUILD_TESTS=ON -DTOLMARK_BUILD_PYTHON=OFF -DTOLMARK_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# ThreadSanitizer over the C++ tests: the pool, the parallel drivers and
# every other test that starts threads (the whole suite takes well under a
# minute once built).
tsan-test: deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMARK_BUILD_TESTS=ON -DTOLMARK_BUILD_PYTHON=OFF -DTOLMARK_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# pytest exits 5 when it collects nothing; that is not a failure.
py-test: build cpp-test
	$(VENV)/bin/pytest -q tests; rc=$$?; [ $$rc -eq 0 ] || [ $$rc -eq 5 ]

test: cpp-test asan-test tsan-test py-test

bench: build
	$(PY) -P bench/run_all.py

clean:
	rm -rf build
