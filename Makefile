# The two commands a new machine needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: run test bench deps

# `make run` listens on loopback only, unless ARGS names an address itself:
# a first run must not put an unauthenticated queue on every interface.
RUN_ADDR = $(if $(filter -addr -addr=% --addr --addr=%,$(ARGS)),,--addr 127.0.0.1:7000)

deps:
	@scripts/install-deps

run: deps
	@cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release --target kelvo-coordinator -j $(JOBS)
	@mkdir -p data
	./build/release/cmd/kelvo-coordinator/kelvo-coordinator --db data/kelvo.db $(RUN_ADDR) $(ARGS)

test: deps
	@cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: deps
	@cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release --target kelvo_benchmarks -j $(JOBS)
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b; done
