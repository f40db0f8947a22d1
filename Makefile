# `make test` and `make demo` do all set-up on a fresh machine.
JOBS   ?= $(shell nproc)
BUILD  ?= build
PYTHON ?= python3
CMAKE  ?= cmake

.PHONY: deps configure build core-test py-install py-test test demo bench format clean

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

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD)
