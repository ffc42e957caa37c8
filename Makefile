# The two commands of the README:
#   make run   installs what is missing, builds and launches Kestrova
#   make test  installs what is missing, builds and runs every test
BUILD ?= build
# Benchmarks measure a Release build of their own, so `make bench` never rebuilds the
# test build (RelWithDebInfo) and the two can sit side by side.
BENCH_BUILD ?= build-bench
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: run test build deps test-deps clean bench install package soak

run: deps build
	$(BUILD)/Kestrova

# The test build treats every warning as an error, here and in CI alike.
test: test-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TESTS=ON -DKV_BENCH=ON -DKV_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-tests $(BUILD)

# The user simulator with fresh seeds for an hour (SOAK_MINUTES) under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-asan; each seed is printed as it starts.
soak: test-deps
	scripts/soak build-asan

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

bench: test-deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	scripts/run-bench $(BENCH_BUILD)

# The binary, the plugin probe it runs, the users guide, the desktop entry and the icon
# under $(PREFIX) (DESTDIR too).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, $(BUILD)/kestrova_VERSION_ARCH.deb (scripts/make-deb): install it with
# `apt install ./$(BUILD)/kestrova_*.deb`, remove it with `apt remove kestrova`.
package: deps build
	scripts/make-deb $(BUILD)

deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --tests

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
