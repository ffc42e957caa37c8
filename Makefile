# The two commands of the README:
#   make run   installs what is missing, builds and launches Kestrova
#   make test  installs what is missing, builds and runs every test, in the plain build and
#              again under AddressSanitizer and UndefinedBehaviorSanitizer
BUILD ?= build
# Benchmarks measure a Release build of their own, so `make bench` never rebuilds the
# test build (RelWithDebInfo) and the two can sit side by side.
BENCH_BUILD ?= build-bench
# The sanitizer builds, each in its own folder beside the test build.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: run test build deps test-deps clean bench install package asan tsan tidy format soak

run: deps build
	$(BUILD)/Kestrova

# The test build treats every warning as an error, here and in CI alike.
# Then the same suite under AddressSanitizer+UBSan (make asan).
test: test-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TESTS=ON -DKV_BENCH=ON -DKV_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-tests $(BUILD)
	$(MAKE) --no-print-directory asan

# Every test program under AddressSanitizer, LeakSanitizer and UBSan, but the tests labelled
# `timing` (they measure live timing, which an instrumented build stretches: tests/CMakeLists.txt
# lists them and says why). A finding fails its test; tests/sanitizers/ holds the reviewed
# suppressions for the libraries we use, never for our own code.
asan: test-deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TESTS=ON -DKV_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	scripts/run-tests $(ASAN_BUILD) -LE timing

# The suite under ThreadSanitizer, but the tests labelled `timing`. tests/sanitizers/tsan.supp
# covers what Qt hands between threads inside its own uninstrumented code.
tsan: test-deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TESTS=ON -DKV_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	scripts/run-tests $(TSAN_BUILD) -LE timing

# clang-tidy (.clang-tidy) over the project's sources in the test build's compile database;
# prints the findings and their count.
tidy:
	scripts/install-deps --tests --lint
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_TESTS=ON -DKV_BENCH=ON -DKV_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)
	scripts/run-tidy $(BUILD)

# .clang-format over every C and C++ file in git.
format:
	scripts/install-deps --lint
	git ls-files -- '*.cpp' '*.h' '*.c' | xargs clang-format -i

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
	rm -rf $(BUILD) $(BENCH_BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
