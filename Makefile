# `make test` and `make demo` do all set-up on a fresh machine.
JOBS   ?= $(shell nproc)
BUILD  ?= build
PYTHON ?= python3
CMAKE  ?= cmake

.PHONY: deps configure build core-test py-install py-test test soak test-asan fuzz demo bench crash powercut format clean

deps:
	./scripts/install-deps

# The tree builds the engine once for everything: the C++ tests, the
# benchmarks and the extension module that the Python tests import from
# $(BUILD)/python (no package build; `make demo` and `pip install .` build
# the installed package). The module is abi3, so the interpreter given here
# only has to be the one whose headers the embedded binding tests use.
configure: deps
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRELBAY_BUILD_BENCH=ON -DKESTRELBAY_BUILD_PYTHON=ON \
		-DPython_EXECUTABLE="$$($(PYTHON) -c 'import sys; print(sys.executable)')"

build: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

core-test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

py-install: deps
	PYTHON=$(PYTHON) ./scripts/py-install

# Against the module built in the tree, ahead of any installed one (child
# processes of the tests inherit the path); a tree without the module fails
# here rather than testing an installed one.
IN_TREE = PYTHONPATH="$(abspath $(BUILD))/python$${PYTHONPATH:+:$$PYTHONPATH}"

py-test: build
	@$(IN_TREE) $(PYTHON) -c 'import sys, kestrelbay; where = kestrelbay.__file__; \
		sys.exit(None if where.startswith(sys.argv[1]) else f"py-test: kestrelbay comes from {where}, not from {sys.argv[1]}")' \
		"$(abspath $(BUILD))/python/"
	$(IN_TREE) $(PYTHON) -m pytest -q python/tests docs README.md

test: core-test py-test

# The whole C++ suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (g++; no Clang needed). Any report fails the test that made it.
ASAN_BUILD ?= build-asan
test-asan: deps
	$(CMAKE) -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRELBAY_SANITIZE=address,undefined
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 1200

# Every libFuzzer target for a fixed number of inputs (Clang 19; not in CI).
FUZZ_BUILD ?= build-fuzz
FUZZ_RUNS ?= 200000
FUZZ_STORE_RUNS ?= 5000
fuzz:
	./scripts/install-deps fuzz
	CC=clang-19 CXX=clang++-19 $(CMAKE) -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRELBAY_BUILD_TESTS=OFF -DKESTRELBAY_BUILD_FUZZ=ON
	$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS)
	./scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_RUNS) $(FUZZ_STORE_RUNS)

# The model-based store test with many more (random) examples than `make test`.
SOAK_EXAMPLES ?= 2000
SOAK_STEPS    ?= 50
soak: build
	$(IN_TREE) KESTRELBAY_MODEL_EXAMPLES=$(SOAK_EXAMPLES) KESTRELBAY_MODEL_STEPS=$(SOAK_STEPS) \
		$(PYTHON) -m pytest -q python/tests/test_store_model.py

demo: py-install
	$(PYTHON) examples/quickstart.py

bench: build
	$(IN_TREE) ./bench/run $(BUILD)

# 1,000 killed writers in four parallel shards of 250 (minutes; not in CI).
# `make test` runs a short smoke of the same harness.
CRASH_SHARDS ?= 1 2 3 4
CRASH_TRIALS ?= 250
crash: build
	@pids=""; for seed in $(CRASH_SHARDS); do \
	  KESTRELBAY_CRASH_TRIALS=$(CRASH_TRIALS) KESTRELBAY_CRASH_SEED=$$seed \
	    $(BUILD)/core/tests/store_crash_test --gtest_brief=1 & pids="$$pids $$!"; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; exit $$status

# Power-loss states of recorded writers: four shards (each its own seed and
# writer) of about 1,500 states each, then the fault-injection table, every
# case strictly (minutes; not in CI). `make test` runs a short smoke of the
# states and the table with the cases that await a fix skipped.
POWERCUT_SHARDS ?= 1 2 3 4
POWERCUT_STATES ?= 1500
POWERCUT_STEPS  ?= 120
powercut: build
	@pids=""; for seed in $(POWERCUT_SHARDS); do \
	  KESTRELBAY_POWERCUT_STATES=$(POWERCUT_STATES) KESTRELBAY_POWERCUT_SEED=$$seed \
	  KESTRELBAY_POWERCUT_STEPS=$(POWERCUT_STEPS) KESTRELBAY_POWERCUT_STRICT=1 \
	    $(BUILD)/core/tests/powercut_test --gtest_brief=1 > $(BUILD)/powercut-$$seed.log 2>&1 & \
	  pids="$$pids $$!"; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; \
	for seed in $(POWERCUT_SHARDS); do cat $(BUILD)/powercut-$$seed.log; done; \
	KESTRELBAY_POWERCUT_STRICT=1 $(BUILD)/core/tests/powercut_faults_test --gtest_brief=1 || status=1; \
	exit $$status

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
