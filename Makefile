# `make test` and `make demo` do all set-up on a fresh machine.
JOBS   ?= $(shell nproc)
BUILD  ?= build
PYTHON ?= python3
CMAKE  ?= cmake

.PHONY: deps configure build core-test py-install py-test test demo bench crash format clean

deps:
	./scripts/install-deps

configure: deps
	$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRELBAY_BUILD_BENCH=ON -DKESTRELBAY_BUILD_PYTHON=ON

build: configure
	$(CMAKE) --build $(BUILD) -j $(JOBS)

core-test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

py-install: deps
	$(PYTHON) -m pip install -q --no-build-isolation .

py-test: py-install
	$(PYTHON) -m pytest -q python/tests

test: core-test py-test

demo: py-install
	$(PYTHON) examples/quickstart.py

bench: build py-install
	./bench/run $(BUILD)

# 1,000 killed writers in four parallel shards of 250 (minutes; not in CI).
# `make test` runs a short smoke of the same harness.
CRASH_SHARDS ?= 1 2 3 4
CRASH_TRIALS ?= 250
crash: build
	@pids=""; for seed in $(CRASH_SHARDS); do \
	  KESTRELBAY_CRASH_TRIALS=$(CRASH_TRIALS) KESTRELBAY_CRASH_SEED=$$seed \
	    $(BUILD)/core/tests/store_crash_test --gtest_brief=1 & pids="$$pids $$!"; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; exit $$status

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
