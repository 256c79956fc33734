# The entry points of the project. Every target first makes sure the Debian
# packages it needs are there (scripts/bootstrap).

JOBS          ?= $(shell nproc)
FUZZ_SECONDS  ?= 20
# Each target's share of the smoke run inside `make test`, which stays short.
TEST_FUZZ_SECONDS ?= 10
CMAKE_GEN     := -G Ninja
DEMO_DIR      ?= $(CURDIR)/build/demo

.PHONY: all build install package check-install test test-build test-load bench fuzz demo tsan clean bootstrap

all: build

bootstrap:
	@sh scripts/bootstrap

# The product's programs, libraries and benchmarks: no test program.
# PREFIX (default /opt/dmi) is where `install` puts the static files.
build: bootstrap
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DDMI_TESTS=OFF \
	  $(if $(PREFIX),-DCMAKE_INSTALL_PREFIX=$(PREFIX))
	cmake --build build -j $(JOBS)

# The release build into PREFIX, below DESTDIR when given (docs/settings.md
# has the layout); an existing registry is kept.
install: build
	DESTDIR="$(DESTDIR)" cmake --install build

# The Debian package of the release build, in build/package/.
package: build
	cd build && cpack --config CPackConfig.cmake

# The release build as an administrator gets it: installed into a scratch
# DESTDIR and run from there, and packaged, installed and removed (as root,
# where nothing is installed yet), by the test build's own install checks.
check-install: build
	@sh scripts/check-install build

test-build: bootstrap
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DDMI_SANITIZE=ON -DDMI_BENCH=ON \
	  -DDMI_TESTS=ON
	cmake --build build-asan -j $(JOBS)

# The sanitizer build and every test, then the fuzz smoke once targets exist.
# Load runs (label "load": many clients for minutes, figures to read by hand)
# are left to `make test-load`.
test: test-build
	cd build-asan && ctest --output-on-failure -j $(JOBS) -LE load
	@if ls fuzz/*.cmake >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS); fi

test-load: test-build
	cd build-asan && ctest --output-on-failure -L load

tsan: bootstrap
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DDMI_TSAN=ON -DDMI_BENCH=OFF -DDMI_TESTS=ON
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L tsan

# Every benchmark program of the release build, and nothing else of its
# folder (CMake keeps its own files there too).
bench: build
	@set -e; for b in build/bench/*; do \
	  [ -f "$$b" ] && [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done

fuzz: bootstrap
	cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDMI_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@bash scripts/fuzz-smoke build-fuzz/fuzz $(FUZZ_SECONDS) $(JOBS)

demo: build
	@sh scripts/demo build $(DEMO_DIR)

clean:
	rm -rf build build-asan build-tsan build-fuzz
