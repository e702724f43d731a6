# Thin wrapper over CMake: `make render` builds and writes output.wav,
# `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: render test build clean graph architecture install deb web web-test

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

render: build
	./$(BUILD)/zef2wav

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The embedded song's channel graph in docs/graph.svg (needs Graphviz) and
# its `zef info` listing in docs/song.md.
graph: build
	docs/update.sh $(BUILD)

# The library's layers and the programs over them in docs/architecture.svg,
# from the build (needs Graphviz).
architecture: build
	docs/architecture.sh $(BUILD)

# --- install and packages (cmake/install.cmake, cmake/package.cmake) ---------
# `make install PREFIX=/usr/local DESTDIR=`: DESTDIR stages the files for a
# package; PREFIX is where they will live (and what zef.pc and the CMake
# package name). `make deb` builds the Debian packages in $(DEB_BUILD), linked
# with full RELRO as Debian links its programs.
PREFIX ?= /usr/local
DESTDIR ?=
DEB_BUILD ?= build-deb

install:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$(PREFIX)"
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

deb:
	cmake -S . -B $(DEB_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DZEF_TESTS=OFF -DZEF_BENCH=OFF \
	  -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro -Wl,-z,now"
	cmake --build $(DEB_BUILD) -j $(JOBS)
	cd $(DEB_BUILD) && cpack -G DEB
# --- end of install and packages ------------------------------------------

clean:
	rm -rf $(BUILD) $(DEB_BUILD)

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
