# One front door to the build. Every target installs what is missing first,
# so the two commands in the README work on a fresh Debian 12 machine.
PACKAGES := build-essential cmake ninja-build pkg-config libcurl4-openssl-dev libssl-dev \
            libsqlite3-dev sqlite3 libncurses-dev zlib1g-dev nlohmann-json3-dev libre2-dev \
            libgtest-dev libgmock-dev libbenchmark-dev ripgrep silversearcher-ag tmux python3 \
            openssl curl hyperfine time git procps xvfb xclip fd-find
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: deps release run test tsan bench clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build/release/build.ninja: | deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIX_BUILD_TESTS=OFF

release: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target vornix

run: release
	./build/release/vornix $(ARGS)

build/asan/build.ninja: | deps
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORNIX_SANITIZE=address

# The whole suite under AddressSanitizer + UBSan, then the threaded tests
# (CTest label "threads") again under ThreadSanitizer.
test: deps build/asan/build.ninja build/tsan/build.ninja
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)
	cmake --build build/tsan -j $(JOBS) --target threaded_tests
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L threads

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNIX_SANITIZE=thread

tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

build/bench/build.ninja: | deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNIX_BUILD_TESTS=OFF -DVORNIX_BUILD_BENCH=ON

bench: deps build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true
	bench/app/startup.sh build/bench/vornix
	bench/oneshot/oneshot_run.sh build/bench/vornix
	bench/tui/tui_latency.py build/bench/vornix

clean:
	rm -rf build
