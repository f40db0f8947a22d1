# `make test` and `make demo` do all set-up on a fresh machine.
JOBS   ?= $(shell nproc)
BUILD  ?= build
PYTHON ?= python3
CMAKE  ?= cmake

.PHONY: deps configure build core-test py-install py-test test soak demo bench format clean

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

# The model-based store test with many more (random) examples than `make test`.
SOAK_EXAMPLES ?= 2000
SOAK_STEPS    ?= 50
soak: py-install
	KESTRELBAY_MODEL_EXAMPLES=$(SOAK_EXAMPLES) KESTRELBAY_MODEL_STEPS=$(SOAK_STEPS) \
		$(PYTHON) -m pytest -q python/tests/test_store_model.py

demo: py-install
	$(PYTHON) examples/quickstart.py

bench: build py-install
	./bench/run $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
