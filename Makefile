# Thin calls of the CMake presets (CMakePresets.json): each target installs the Debian packages it
# needs first, then configures, builds and runs. Without make: cmake --preset NAME, and so on.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
# The Debian package's maintainer, "Name <address>": whoever publishes the package sets it.
TARNWICK_PACKAGE_MAINTAINER ?=
# The architecture, as Debian names it, that package, package-check, cross-test and kernel-test build
# for: this machine's own by default; arm64 and armhf for the boards, s390x (cross-test) for a
# big-endian CPU. Given on the command line (make package ARCH=arm64), never taken from the environment.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH := $(NATIVE_ARCH)
# The sources from git, or from the tree itself outside a checkout (a source tarball).
SOURCES := $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || \
                   find src tests emulator bench -name '*.cpp' -o -name '*.h' | sort)

.PHONY: all build demo test user-folder-check fuzz bench package package-check autopkgtest reproducible-check windows \
        windows-test kernel-test cross-test \
        format format-check clean

all: build

build:
	scripts/install-deps.sh build
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# The tool's main job, against the emulated camera unless a real one is attached.
demo:
	scripts/install-deps.sh demo
	cmake --preset release -DTARNWICK_EMULATOR=ON
	cmake --build --preset release -j $(JOBS)
	scripts/demo.sh build

# Every test, then every test again built with AddressSanitizer and UndefinedBehaviorSanitizer. The
# test builds' pictures go into "pictures" in their build tree (the end-to-end runs: under each run's
# own folder there), never into a user's picture folder.
test:
	scripts/install-deps.sh test
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)
	@echo "== the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer"
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# A build configured the README's way (no picture folder named): its end-to-end tests leave the
# user's own folder, /var/tmp/tarnwick-<uid>, exactly as it was.
user-folder-check:
	scripts/install-deps.sh test
	scripts/user-folder-check.sh build-plain

# libFuzzer over the camera input path, for FUZZ_SECONDS, from the seed corpus in tests/fuzz/corpus.
fuzz:
	scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# The per-frame cost against its floors and the OpenCV peer, heap allocations in the capture loop,
# and whole runs against the emulated camera. Figures, not tests: nothing here passes or fails on time.
bench:
	scripts/install-deps.sh bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	build-bench/frame_bench --benchmark_color=false
	build-bench/alloc_count
	scripts/bench-run.sh build-bench

# The Debian packages, tarnwick and tarnwick-dbgsym, built by dpkg-buildpackage from debian/ in a copy
# of the tree (build-package/).
package:
	scripts/install-deps.sh package $(ARCH)
	scripts/package.sh "$(TARNWICK_PACKAGE_MAINTAINER)" $(ARCH)

# The packaged programs' hardening, lintian on the packages (informational tags shown; an error or a
# hardening tag fails). Nothing is installed on this machine.
package-check: package
	scripts/package-check.sh build-package $(ARCH)

# The packages installed and tested (debian/tests) by autopkgtest on a whole Debian system in a QEMU
# guest; the guest's image is built once into build-autopkgtest/ and kept there. This machine's
# architecture only.
autopkgtest: package-check
	scripts/install-deps.sh autopkgtest
	scripts/autopkgtest.sh build-autopkgtest build-package

# The .deb and the Windows zip built twice from two clean clones of the last commit (other paths,
# other times) must be the same bytes.
reproducible-check:
	scripts/install-deps.sh reproducible
	scripts/reproducible-check.sh "$(TARNWICK_PACKAGE_MAINTAINER)"

# Windows x86-64, cross-built with mingw-w64: libusb from Debian's source package, the tool, its
# tests, and the zip build-windows/tarnwick-<version>-win64.zip.
windows:
	scripts/install-deps.sh windows
	scripts/build-libusb.sh windows build-windows/libusb
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	umask 022 && cpack --preset windows

# The Windows build's tests and the zipped tool, under wine.
windows-test: windows
	scripts/windows-test.sh build-windows

# The release build against the emulated camera through a real Linux kernel's USB stack: Debian's
# current kernel in a QEMU guest, its vhci-hcd, the camera over USB/IP (build-kernel/ keeps the
# kernel between runs). The test build's checker reads what the guest hands back. ARCH=arm64: the
# cross build in an arm64 guest.
ifeq ($(ARCH),$(NATIVE_ARCH))
GUEST_PRESET := release
GUEST_ARGS := build build-kernel
else
GUEST_PRESET := release-$(ARCH)
GUEST_ARGS := build-$(ARCH) build-kernel-$(ARCH)
endif
kernel-test:
	scripts/install-deps.sh kernel $(ARCH)
	cmake --preset $(GUEST_PRESET)
	cmake --build --preset $(GUEST_PRESET) -j $(JOBS)
	cmake --preset test
	cmake --build --preset test --target kernel_results_test -j $(JOBS)
	scripts/kernel-test.sh $(GUEST_ARGS) build-test/kernel_results_test $(ARCH)

# The tests built for ARCH (arm64, armhf or s390x) with Debian's cross compiler and run under
# qemu-user, but for those labelled not-under-qemu-user (tests/CMakeLists.txt says why). s390x is
# big-endian: a byte-order fault shows there and nowhere else.
cross-test:
	@case "$(ARCH)" in arm64|armhf|s390x) ;; *) echo "cross-test: ARCH=arm64, armhf or s390x" >&2; exit 2 ;; esac
	scripts/install-deps.sh cross $(ARCH)
	$(if $(filter s390x,$(ARCH)),scripts/build-libusb.sh s390x build-cross-s390x/libusb)
	cmake --preset cross-$(ARCH)
	cmake --build --preset cross-$(ARCH) -j $(JOBS)
	ctest --preset cross-$(ARCH) -j $(JOBS)

format:
	clang-format -i $(SOURCES)

format-check:
	scripts/install-deps.sh format
	@test -n "$(SOURCES)" || { echo "format-check: no sources found" >&2; exit 1; }
	clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf build build-test build-windows build-asan build-fuzz build-bench build-package build-kernel build-plain \
	       build-autopkgtest \
	       build-arm64 build-kernel-arm64 build-cross-arm64 build-cross-armhf build-cross-s390x
