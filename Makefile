# The two commands of the README:
#   make run   installs what is missing, builds and launches Kestrova
#   make test  installs what is missing, builds and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build deps test-deps clean bench

run: deps build
	$(BUILD)/Kestrova

# The test build treats every warning as an error, here and in CI alike.
test: test-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TESTS=ON -DKV_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-tests $(BUILD)

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

bench: test-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=ON -DKV_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-bench $(BUILD)

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --tests

clean:
	rm -rf $(BUILD)
