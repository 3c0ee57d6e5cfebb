# The two commands a new machine needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
GEN := -G Ninja

.PHONY: run test bench deps

# `make run` listens on loopback only, unless ARGS names an address itself:
# a first run must not put an unauthenticated queue on every interface.
RUN_ADDR = $(if $(filter -addr -addr=% --addr --addr=%,$(ARGS)),,--addr 127.0.0.1:7000)

# The four programs side by side in one directory: the coordinator serves
# the other three to the fleet when it finds them beside itself.
PROGRAMS := kelvo-coordinator kelvo-runner kelvo-work kelvo
BIN := build/release/bin

deps:
	@scripts/install-deps

run: deps
	@cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release --target $(PROGRAMS) -j $(JOBS)
	@mkdir -p $(BIN) data
	@for p in $(PROGRAMS); do install -C -m 0755 build/release/cmd/$$p/$$p $(BIN)/$$p; done
	./$(BIN)/kelvo-coordinator --db data/kelvo.db $(RUN_ADDR) $(ARGS)

test: deps
	@cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DKELVO_SANITIZE=ON >/dev/null
	@cmake --build build/test -j $(JOBS)
	@cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: deps
	@cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build/release --target kelvo_benchmarks -j $(JOBS)
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b; done
