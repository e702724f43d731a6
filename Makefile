# Thin wrapper over CMake: `make render` builds and writes output.wav,
# `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: render test build clean graph

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

render: build
	./$(BUILD)/zef2wav

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The embedded song's channel graph in docs/graph.svg (needs Graphviz) and
# its `zef info` listing in README.md.
graph: build
	docs/update.sh $(BUILD)

clean:
	rm -rf $(BUILD)
