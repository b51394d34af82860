# Quick start: `make run` and `make test` (see README.md).
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan

.PHONY: setup build build-asan test tsan run bench soak fuzz windows clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTARNO_SANITIZE=ON -DTARNO_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# Every test, under AddressSanitizer + UndefinedBehaviorSanitizer, then the short fuzz runs.
test: build-asan
	@scripts/test $(ASAN_BUILD) $(FUZZ_BUILD)

# The rtc/, server/ and relay/ tests and a short load run under ThreadSanitizer, on several
# runtime threads (TSAN_THREADS, 4). Not part of make test.
tsan: setup
	@JOBS=$(JOBS) scripts/tsan $(TSAN_BUILD)

# Only the programs a broadcast needs, so a first run on a fresh machine is short.
RUN_TARGETS = tarno-server tarno-broadcast tarno-capture tarno-desktop-clock
run: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@scripts/run $(BUILD)

# Janus VideoRoom is the other server of server_load_bench's side-by-side mode: a
# benchmark-only package, never installed by make test or make run.
bench: build
	@TARNO_SETUP_EXTRA="janus iproute2" scripts/setup
	@scripts/bench $(BUILD)

# 8 rooms x 10 viewers on the release server for 10 minutes: the report at the end, and
# a non-zero exit status when a goal (no crash, memory growth, loss, stalls) is missed.
# Not part of make test.
soak: build
	@$(BUILD)/bench/server_load_bench --soak

fuzz: setup
	@scripts/fuzz $(FUZZ_BUILD) $${FUZZ_SECONDS:-600}

# Both Windows programs cross-built with mingw-w64, packed with the web pages into
# build-windows-broadcaster/tarno-windows.zip.
windows: setup
	@scripts/build-windows --package

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSAN_BUILD) build-windows build-windows-broadcaster
