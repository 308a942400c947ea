# `make run` and `make test` do all the set-up on a fresh Debian 12 machine.
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined

.PHONY: all bootstrap configure build run install test bench bench-web fuzz sanitize clean

all: build

bootstrap:
	./scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD)

run: build
	$(BUILD)/bin/zelvo-control-center

# An installed copy in a folder of the user's own, which the updater can replace.
# Built in a tree of its own with the test suites' settings off: an installed
# copy honours none of them.
PREFIX ?= $(HOME)/.local/opt/zelvo-control-center
INSTALL_BUILD ?= build-install
install: bootstrap
	cmake -S . -B $(INSTALL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVO_TEST_HOOKS=OFF \
	  -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_BENCH=OFF
	cmake --build $(INSTALL_BUILD) --target zelvo-control-center
	cmake --install $(INSTALL_BUILD) --prefix $(PREFIX)

test: build
	./scripts/test $(BUILD)

bench: configure
	cmake --build $(BUILD) --target bench_all
	./bench/run $(BUILD)
	$(MAKE) bench-web

# The front end's benchmarks: TypeScript run by vite-node from web/.
bench-web: bootstrap
	cd web && npx --no-install vite-node ../bench/show_model_bench.ts

fuzz:
	./scripts/bootstrap --fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DZELVO_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
	  -DZELVO_BUILD_WEB=OFF -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) --target fuzz_all
	./fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# AddressSanitizer + UndefinedBehaviorSanitizer over every native suite
# (build-asan/), ThreadSanitizer over the concurrent modules (build-tsan/).
sanitize:
	./scripts/bootstrap --sanitize
	./scripts/sanitize

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(INSTALL_BUILD) build-asan build-tsan
