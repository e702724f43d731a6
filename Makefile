# Thin wrapper over CMake: `make render` builds and writes output.wav,
# `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: render test build clean graph web web-test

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

# --- web studio ---
# The studio page as static files in $(BUILD)/web: the engine compiled to
# WebAssembly by emscripten, bundled with the page's npm packages (pinned by
# web/package-lock.json). Needs em++, node and npm; `make render` and
# `make test` need none of them.
web: $(BUILD)/web-wasm/zef.mjs web/node_modules/.package-lock.json
	node web/build.mjs $(BUILD)/web-wasm $(BUILD)/web song/song.zefs

.PHONY: $(BUILD)/web-wasm/zef.mjs
$(BUILD)/web-wasm/zef.mjs:
	@command -v em++ >/dev/null || { echo "make web: em++ not found (apt-get install emscripten)"; exit 1; }
	@command -v npm >/dev/null || { echo "make web: npm not found (apt-get install npm)"; exit 1; }
	$(MAKE) -f web/wasm.mk OUT=$(BUILD)/web-wasm -j $(JOBS)

web/node_modules/.package-lock.json: web/package-lock.json
	cd web && npm ci --no-audit --no-fund

# The page's tests in headless Chromium, against the native build's output.
web-test: web build
	cd web && ZEF_BUILD=$(abspath $(BUILD)) npm test
# --- end of web studio ---
