VENV ?= .venv
PY := $(VENV)/bin/python
# ctest jobs: the CPUs, at least four.
JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 4); [ $$n -ge 4 ] || n=4; echo $$n)
# Compile jobs: JOBS when it is given, else the machine's CPUs. Twice as many
# as the CPUs compile slower: 24 library files took 30 s at -j2 and 34.5 s at
# -j4 on 2 CPUs (two compilers sharing a CPU's caches).
BUILD_JOBS ?= $(if $(filter command line environment,$(origin JOBS)),$(JOBS),$(shell nproc 2>/dev/null || echo 4))
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)

FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3

.PHONY: deps test-deps cpp-test-deps fuzz-deps build demo test cpp-test asan-build asan-test tsan-test py-test wheel-test fuzz fuzz-smoke bench clean

# What the build and the main job need.
deps:
	VENV=$(VENV) scripts/setup-deps

# The test toolchain besides: GoogleTest, libpng, the references and pytest.
test-deps:
	VENV=$(VENV) TEST=1 scripts/setup-deps

# What the C++ trees need of it: GoogleTest and libpng, without the Python
# test toolchain.
cpp-test-deps:
	VENV=$(VENV) TEST=1 PY_TOOLS=0 scripts/setup-deps

# clang and libFuzzer, installed only for the fuzz targets.
fuzz-deps:
	VENV=$(VENV) FUZZ=1 PY_TOOLS=0 scripts/setup-deps

# The extension, installed into the virtual environment (incremental: the
# build tree lives in build/wheel).
build: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(BUILD_JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps .

demo: build
	$(PY) -P examples/demo.py

# The release tree of the C++ tests also holds the extension: py-test
# installs the wheel from it, so the libraries build once for both (the
# module's own build tree, build/wheel, is for `make build`). Its warnings
# are errors (GCC's, which CI builds it with).
cpp-test: cpp-test-deps
	cmake -S . -B build/cpp $(GEN) -DCMAKE_BUILD_TYPE=Release -DTOLMARK_BUILD_TESTS=ON -DTOLMARK_BUILD_PYTHON=ON \
	  -DTOLMARK_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build build/cpp -j $(BUILD_JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

# ASan + UBSan: one clang tree holds the C++ tests and the fuzz targets
# (its libraries carry libFuzzer's coverage counters too, which change no
# check), so the sanitized libraries build once for asan-test and
# fuzz-smoke. Clang 16 is the first to build every test.
CLANGXX = $(shell command -v clang++-16 || command -v clang++)
CLANG = $(shell command -v clang-16 || command -v clang)
asan-build: fuzz-deps
	cmake -S . -B build/asan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(CLANGXX) \
	  -DCMAKE_C_COMPILER=$(CLANG) -DTOLMARK_BUILD_TESTS=ON -DTOLMARK_BUILD_PYTHON=OFF -DTOLMARK_SANITIZE=ON -DTOLMARK_FUZZ=ON
	cmake --build build/asan -j $(BUILD_JOBS)

asan-test: asan-build
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# ThreadSanitizer over the C++ tests that start threads: the pool, the
# parallel drivers and every other (the layers marked TSAN_SKIP start none,
# which the release tree checks, and are not built here).
tsan-test: cpp-test-deps
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMARK_BUILD_TESTS=ON -DTOLMARK_BUILD_PYTHON=OFF -DTOLMARK_TSAN=ON
	cmake --build build/tsan -j $(BUILD_JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# py-test and wheel-test take the extension from the release tree, which
# cpp-test builds and tests first; `make test` has done that already when it
# runs them (RELEASE_TESTED=1), so its ctest does not run twice.
RELEASE_TREE := $(if $(RELEASE_TESTED),,cpp-test)

# The extension comes from build/cpp (the same configuration, so nothing
# rebuilds but the module's link). pytest runs as several processes, each
# taking the next test file none has taken (PYTEST_PROCS: the CPUs, at most
# four; scripts/pytest-parallel); pytest exits 5 when it collects nothing,
# which is not a failure.
py-test: $(RELEASE_TREE) test-deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(BUILD_JOBS) $(PY) -m pip install -q --no-build-isolation --no-deps . \
	  -C build-dir=build/cpp -C cmake.define.TOLMARK_BUILD_TESTS=ON
	VENV=$(VENV) scripts/pytest-parallel -q tests

# Every fuzz target of fuzz/ for FUZZ_SECONDS each under ASan and UBSan
# (FUZZ_FORKS=N: N processes a target); the corpus grows in build/fuzz/corpus.
fuzz: fuzz-deps
	JOBS=$(BUILD_JOBS) scripts/fuzz $(FUZZ_SECONDS)

# The short pass of the tests, from the ASan tree: each target replays its
# seeds and regressions and mutates them for FUZZ_SMOKE_SECONDS.
fuzz-smoke: asan-build
	FUZZ_BUILD=build/asan JOBS=$(BUILD_JOBS) scripts/fuzz $(FUZZ_SMOKE_SECONDS) smoke

# The wheel from build/cpp, repaired to a manylinux tag, installed into a
# fresh environment with nothing but pip, where the first quick start runs.
wheel-test: $(RELEASE_TREE) test-deps
	JOBS=$(BUILD_JOBS) VENV=$(VENV) scripts/wheel-test

# Every test. The Python test toolchain (torch and the references: most of
# the set-up's time, little of its CPU) installs while the release tree
# builds; the stages then run one after another, each using every CPU.
test:
	$(MAKE) cpp-test-deps
	$(MAKE) -j2 cpp-test test-deps
	$(MAKE) RELEASE_TESTED=1 asan-test tsan-test fuzz-smoke py-test wheel-test

bench: build
	$(PY) -P bench/run_all.py

clean:
	rm -rf build
