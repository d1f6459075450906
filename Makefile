# Thin wrapper over CMake: each target installs what it needs on Debian 12, then builds and runs.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD_DIR ?= build
TEST_DIR ?= build-test
WINDOWS_DIR ?= build-windows
ASAN_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
BENCH_DIR ?= build-bench
PACKAGE_DIR ?= build-package
SOURCES := $(shell git ls-files '*.cpp' '*.h' 2>/dev/null)

.PHONY: all build demo test fuzz bench package package-check windows windows-test format format-check clean

all: build

build:
	scripts/install-deps.sh build
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The tool's main job, against the emulated camera unless a real one is attached.
demo:
	scripts/install-deps.sh demo
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS)
	scripts/demo.sh $(BUILD_DIR)

# Every test. The test build's pictures go into "pictures" under each run's own folder in the build
# tree, never into a user's picture folder.
test:
	scripts/install-deps.sh test
	$(MAKE) --no-print-directory format-check
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_WERROR=ON -DTARNWICK_OUTPUT_DIR=pictures
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	@echo "== the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer"
	cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_WERROR=ON -DTARNWICK_SANITIZE=ON -DTARNWICK_OUTPUT_DIR=pictures
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)

# libFuzzer over the camera input path, for FUZZ_SECONDS, from the seed corpus in tests/fuzz/corpus.
fuzz:
	scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
	  -DTARNWICK_FUZZ=ON -DTARNWICK_WERROR=ON
	cmake --build $(FUZZ_DIR) --target capture_fuzz -j $(JOBS)
	scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# The per-frame cost against its floors and the OpenCV peer, heap allocations in the capture loop,
# and whole runs against the emulated camera. Figures, not tests: nothing here passes or fails on time.
bench:
	scripts/install-deps.sh bench
	cmake -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARNWICK_BENCH=ON \
	  -DTARNWICK_OUTPUT_DIR=$(CURDIR)/$(BENCH_DIR)/pictures
	cmake --build $(BENCH_DIR) -j $(JOBS)
	$(BENCH_DIR)/frame_bench --benchmark_color=false
	$(BENCH_DIR)/alloc_count
	scripts/bench-run.sh $(BENCH_DIR)

# The Debian package: the tool, its udev rule and man page ($(PACKAGE_DIR)/tarnwick_*.deb).
package:
	scripts/install-deps.sh package
	cmake -S . -B $(PACKAGE_DIR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARNWICK_EMULATOR=OFF
	cmake --build $(PACKAGE_DIR) -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack -G DEB

# Installs the package, runs the installed tool with no camera, removes the package.
package-check: package
	scripts/package-check.sh $(PACKAGE_DIR)

# Windows x86-64, cross-built with mingw-w64: the tool, its tests, and the package folder
# $(WINDOWS_DIR)/package (tarnwick.exe, libusb-1.0.dll, README.txt).
windows:
	scripts/install-deps.sh windows
	scripts/build-libusb-windows.sh $(WINDOWS_DIR)/libusb
	cmake -S . -B $(WINDOWS_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DTARNWICK_LIBUSB_PREFIX=$(CURDIR)/$(WINDOWS_DIR)/libusb -DCMAKE_BUILD_TYPE=Release -DTARNWICK_WERROR=ON
	cmake --build $(WINDOWS_DIR) -j $(JOBS)
	scripts/package-windows.sh $(WINDOWS_DIR)

# The Windows build's tests and the packaged tool, under wine.
windows-test: windows
	scripts/windows-test.sh $(WINDOWS_DIR)

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(WINDOWS_DIR) $(ASAN_DIR) $(FUZZ_DIR) $(BENCH_DIR) $(PACKAGE_DIR)
