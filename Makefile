# Thin calls of the CMake presets (CMakePresets.json): each target installs the Debian packages it
# needs first, then configures, builds and runs. Without make: cmake --preset NAME, and so on. What
# each target runs, where, and what it needs: tests/README.md, "What runs where".
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# ctest's jobs where the end-to-end tests run: they mostly wait on the emulated camera's frame clock
# (a minute and a half of them takes a quarter of a minute of processor), so four a core.
TEST_JOBS ?= $(shell echo $$((4 * $(JOBS))))
FUZZ_SECONDS ?= 60
# The Debian package's maintainer, "Name <address>"; empty: found as scripts/maintainer.sh says.
TARNWICK_PACKAGE_MAINTAINER ?=
# The architecture, as Debian names it, that package, package-check, cross-test and kernel-test build
# for: this machine's own by default; arm64 and armhf for the boards, s390x (cross-test) for a
# big-endian CPU. Given on the command line (make package ARCH=arm64), never taken from the environment.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH := $(NATIVE_ARCH)
# The sources from git, or from the tree itself outside a checkout (a source tarball).
SOURCES := $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || \
                   find src tests emulator bench -name '*.cpp' -o -name '*.h' | sort)

.PHONY: all build demo check test test-loaded fault-sweep-emulated clang-check chroot-test chroot-deps chroot-checks chroot-packages user-folder-check fuzz bench package package-check autopkgtest reproducible-check windows \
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

# Every test, warnings as errors; pictures only ever in the build trees. LABEL=NAME: only the tests
# labelled NAME, the folder of tests/ they are in (make check LABEL=storage).
LABEL ?=
LABELLED = $(if $(LABEL),-L '^$(LABEL)$$')
check:
	scripts/install-deps.sh test
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(TEST_JOBS) $(LABELLED)

# Every test, then again with the sanitizers.
test: check
	@echo "== the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer"
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(TEST_JOBS) $(LABELLED)

# make test and make kernel-test beside two CPU hogs: what they check must not depend on the
# machine's speed.
test-loaded:
	scripts/install-deps.sh loaded
	scripts/loaded-run.sh test kernel-test

# The emulated camera's faults at every frame of a whole run: the kinds side by side, as their runs
# mostly wait on the camera. Minutes, so not part of check.
fault-sweep-emulated:
	scripts/install-deps.sh test
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset fault-sweep-emulated

# Every test built with Clang, warnings as errors; then clang-tidy's include cleaner on every file.
clang-check:
	scripts/install-deps.sh clang
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(TEST_JOBS)
	scripts/include-check.sh build-clang

# Another Debian release (RELEASE, a codename: trixie, Debian 13, by default), as root in a chroot of it
# kept in build-chroot-RELEASE/: the tests, the Clang checks, the demo and the arm64 package's
# hardening (chroot-checks); the packages built there and tested in a guest of that release
# (chroot-packages), in a tree of their own so that the two can run side by side once chroot-deps
# has installed what both need (chroot-test runs it, then the two). The package build leaves out the
# tests that make check runs with the same compiler. Given on the command line, like ARCH.
RELEASE := trixie
IN_CHROOT = scripts/chroot-run.sh $(1) build-chroot-$(RELEASE) $(RELEASE)
chroot-test:
	$(MAKE) chroot-deps
	$(MAKE) chroot-checks chroot-packages TARNWICK_PACKAGE_MAINTAINER="$(TARNWICK_PACKAGE_MAINTAINER)"
chroot-deps:
	scripts/install-deps.sh chroot
	$(call IN_CHROOT) sh -c 'for what in test clang demo autopkgtest; do scripts/install-deps.sh $$what; done'
	$(call IN_CHROOT) scripts/install-deps.sh package arm64
chroot-checks:
	$(call IN_CHROOT) make check clang-check demo
	$(call IN_CHROOT) make package-check ARCH=arm64 TARNWICK_PACKAGE_MAINTAINER="$(TARNWICK_PACKAGE_MAINTAINER)"
chroot-packages:
	$(call IN_CHROOT,--tree packages) env DEB_BUILD_OPTIONS=nocheck \
	  make autopkgtest TARNWICK_PACKAGE_MAINTAINER="$(TARNWICK_PACKAGE_MAINTAINER)"

# A build that names no picture folder leaves the user's own folder as it was.
user-folder-check:
	scripts/install-deps.sh test
	scripts/user-folder-check.sh build-plain

# libFuzzer over the camera input path, for FUZZ_SECONDS, from the seed corpus in tests/fuzz/corpus.
fuzz:
	scripts/install-deps.sh fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Figures, not tests (bench/README.md): nothing here passes or fails on time.
bench:
	scripts/install-deps.sh bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	build-bench/frame_bench --benchmark_color=false
	build-bench/alloc_count
	scripts/bench-run.sh build-bench

# The Debian packages, built by dpkg-buildpackage from debian/ in a copy of the tree (build-package/).
package:
	scripts/install-deps.sh package $(ARCH)
	scripts/package.sh "$(TARNWICK_PACKAGE_MAINTAINER)" $(ARCH)

# Hardening, blhc and lintian; for this machine's architecture, piuparts in a chroot of its release
# kept in build-piuparts/. Nothing is installed on this machine.
package-check: package
	scripts/package-check.sh build-package $(ARCH) build-piuparts

# debian/tests on a whole Debian system in QEMU; its image is kept in build-autopkgtest/.
autopkgtest: package-check
	scripts/install-deps.sh autopkgtest
	scripts/autopkgtest.sh build-autopkgtest build-package

# Two builds of the last commit give the same bytes. WINDOWS_BUILD=build-windows: the zip that make
# windows made there of the last commit, unchanged since, is the first of the zip's two.
WINDOWS_BUILD ?=
reproducible-check:
	scripts/install-deps.sh reproducible
	scripts/reproducible-check.sh "$(TARNWICK_PACKAGE_MAINTAINER)" $(WINDOWS_BUILD)

# Windows x86-64 with mingw-w64: libusb, the tool, its tests, build-windows/tarnwick-<version>-win64.zip.
windows:
	scripts/install-deps.sh windows
	scripts/build-libusb.sh windows build-windows/libusb
	cmake --preset windows
	cmake --build --preset windows -j $(JOBS)
	umask 022 && cpack --preset windows

# The Windows build's tests and the zipped tool, under wine.
windows-test: windows
	scripts/windows-test.sh build-windows

# The release build through a real kernel's USB stack in a QEMU guest (build-kernel/ keeps the kernel).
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
	cmake --build --preset test --target check_kernel_results $(if $(filter $(NATIVE_ARCH) arm64,$(ARCH)),tarnwick-emulator) -j $(JOBS)
	tests/kernel/run.sh $(GUEST_ARGS) build-test/check_kernel_results $(ARCH) $(if $(filter $(NATIVE_ARCH) arm64,$(ARCH)),build-test/tarnwick-emulator)

# The tests built for ARCH (arm64, armhf or s390x) and run under qemu-user.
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

# Every build folder the targets above make.
clean:
	rm -rf build build-test build-windows build-asan build-fuzz build-bench build-package build-kernel build-plain build-ccache \
	       build-autopkgtest build-clang build-chroot-* build-piuparts \
	       build-arm64 build-kernel-arm64 build-cross-arm64 build-cross-armhf build-cross-s390x
