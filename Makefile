# Two commands do everything on a fresh Debian machine (as root):
#   make run    build the release preset and start talomer in this folder
#   make test   build and run every test (sanitized unit and end-to-end tests, the end-to-end
#               tests against the release binary, the browser test, then the release binary
#               on Debian's cloud kernel under qemu, and the arm64 build on the arm64 one:
#               its CI rows; make test-vm-arm64-full runs the rest), and the proxy matrix's
#               quick run (make test-proxies-full: every proxy; results in build/proxies/)
.PHONY: run build build-arm64 build-test-arm64 test test-asan test-tsan test-release-e2e \
        test-browser test-vm test-vm-siege test-vm-arm64 test-vm-arm64-full test-proxies \
        test-proxies-full \
        fuzz bench format phase-table clean deps

NPROC := $(shell nproc)

deps:
	@scripts/ensure-deps.sh

# Only the server: the release preset also holds the test suites and the
# microbenchmarks, which take several times as long to compile.
build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target talomer

# The release binary for arm64, cross-compiled: build/release-arm64/talomer.
build-arm64: deps
	@scripts/ensure-deps.sh arm64
	@cmake --preset release-arm64 >/dev/null
	@cmake --build --preset release-arm64

run: build
	./build/release/talomer

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan -j $(NPROC)

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target talomer server_tests e2e_tests
	ctest --preset tsan -j $(NPROC) -L 'server|e2e'

# The release binary serves under its system-call allow-list, which sanitized builds
# leave out: the end-to-end suite runs against it too, so that the filter meets every
# path the suite reaches, and so do the filter's own tests.
test-release-e2e: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target talomer e2e_tests server_tests
	ctest --preset release -j $(NPROC) -L e2e
	ctest --preset release -j $(NPROC) -L server -R 'Sandbox'

test-browser: build
	@scripts/ensure-deps.sh browser
	tests/browser/run.sh build/release/talomer

test: test-asan test-release-e2e test-browser test-vm test-vm-arm64 test-proxies

# The proxy matrix (tests/proxies/run.sh): requests with a smuggled request inside, through
# front proxies that reuse upstream connections, beside a second client's GET /, with talomer
# and nginx behind each. The quick run takes HAProxy and the ingress-style nginx; the full
# one every proxy (CI runs it after make test). Results in build/proxies/results.md.
test-proxies: build
	@scripts/ensure-deps.sh proxies
	tests/proxies/run.sh --quick build/release/talomer

test-proxies-full: build
	@scripts/ensure-deps.sh proxies
	tests/proxies/run.sh --full build/release/talomer

# The release binary on Debian's cloud kernel, booted under qemu with software
# emulation: one VM per row of tests/vm/rows.txt (tests/vm/README.md). The siege
# (every flood kind at 10,000 connections on a node-sized kernel, honest uploads
# at 100 ms beside each) runs here as siege-ci, whose probe and upload bounds are
# widened for emulation on two cores; make test-vm-siege holds it to the strict
# ones (2 s, 1.25 x the line rate + 0.5 s), which every siege-ci line reports too,
# at 15,000 and at 30,000 connections, and without a memory limit, where the
# connection cap binds first.
VM_CI_ROWS = smoke,processors-1,processors-2,processors-8,processors-12,processors-24,uploads,siege-ci
test-vm: build
	@scripts/ensure-deps.sh vm
	tests/vm/run.sh --only $(VM_CI_ROWS) build/release/talomer

test-vm-siege: build
	@scripts/ensure-deps.sh vm
	tests/vm/run.sh --only siege-15k,siege-30k,siege-nolimit build/release/talomer

# The arm64 build with its end-to-end suite (preset test-arm64: the release flags).
build-test-arm64: deps
	@scripts/ensure-deps.sh arm64
	@cmake --preset test-arm64 >/dev/null
	@cmake --build --preset test-arm64

# The arm64 binary on Debian's arm64 cloud kernel under qemu-system-aarch64, one VM per
# row of tests/vm/rows-arm64.txt. make test (and so CI) runs the processor rows and the
# end-to-end suite without its two longest tests; the full target adds those two, cgroup
# v2 under the floods and the uploads at 200 ms (about 9 minutes in all under emulation).
ARM64_VM = tests/vm/run.sh --arch arm64 --e2e build/test-arm64/tests/e2e_tests
test-vm-arm64: build-test-arm64
	@scripts/ensure-deps.sh vm arm64
	$(ARM64_VM) --only processors-1,processors-8,processors-12,e2e-quick build/test-arm64/talomer

test-vm-arm64-full: build-test-arm64
	@scripts/ensure-deps.sh vm arm64
	$(ARM64_VM) --only processors-1,processors-8,processors-12,e2e,cgroup-v2,uploads-200ms \
	  build/test-arm64/talomer

fuzz: deps
	@scripts/ensure-deps.sh fuzz
	tests/fuzz/run.sh $(or $(FUZZ_SECONDS),20)

bench: build
	@scripts/ensure-deps.sh bench
	@cmake --build --preset release
	bench/run.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

# Writes src/server/connection_phases.md again from the list of phases in
# connection_phases.hpp (a test fails while the two differ).
phase-table: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target server_tests
	TALOMER_WRITE_PHASE_TABLE=1 build/release/tests/server_tests \
	  --gtest_filter=ConnectionPhases.TheTableFileIsWrittenFromTheList

clean:
	rm -rf build
