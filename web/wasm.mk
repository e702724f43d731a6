# The engine in WebAssembly, built with emscripten from the library's own
# sources, through the C interface only (include/zef/zef.h). Called by
# `make web`; writes $(OUT)/zef.mjs and $(OUT)/zef.wasm.
#
# The flags that matter for the numbers are those of the native build:
# no contraction into fused multiply-add, no fast-math. No threads: a song
# renders on the thread that calls it (the page runs it in a Worker).
OUT ?= build/web-wasm
OBJ := $(OUT)/obj
EMXX ?= em++
# The optimiser of this emscripten is a node script that needs its modules.
export NODE_PATH ?= /usr/share/nodejs

# The library's layers by folder (cmake/layers.cmake), the row loop
# (render/) with them; host/ and export/ belong to the native programs.
LIBRARY_FOLDERS := dsp engine instruments effects devices format song language report render midi api
SOURCES := $(wildcard $(addsuffix /*.cc,$(LIBRARY_FOLDERS)))
OBJECTS := $(patsubst %.cc,$(OBJ)/%.o,$(SOURCES))

VERSION := $(shell grep -oP -m1 'project\x28zef VERSION \K[0-9.]+' CMakeLists.txt)

CXXFLAGS := -std=c++20 -O3 -msimd128 -ffp-contract=off -fno-fast-math -Wall -Wextra \
            -I. -Iinclude -DZEF_VERSION=\"$(VERSION)\" \
            -MMD -MP

# Every function of the public header, and nothing else.
EXPORTS := $(shell grep -oP '\bzef_\w+(?=\x28)' include/zef/zef.h | sort -u | sed 's/^/_/' | paste -sd, -)

LDFLAGS := -O3 -sMODULARIZE=1 -sEXPORT_ES6=1 -sENVIRONMENT=web,worker -sALLOW_MEMORY_GROWTH=1 \
           -sINITIAL_MEMORY=67108864 -sFILESYSTEM=0 -sWASM_BIGINT=1 -sEXIT_RUNTIME=0 -sNO_DYNAMIC_EXECUTION=1 \
           -sEXPORTED_FUNCTIONS=$(EXPORTS),_malloc,_free \
           -sEXPORTED_RUNTIME_METHODS=UTF8ToString,stringToUTF8,lengthBytesUTF8

$(OUT)/zef.mjs: $(OBJECTS) include/zef/zef.h web/wasm.mk
	$(EMXX) $(LDFLAGS) -o $@ $(OBJECTS)

$(OBJ)/%.o: %.cc web/wasm.mk
	@mkdir -p $(dir $@)
	$(EMXX) $(CXXFLAGS) -c $< -o $@

-include $(OBJECTS:.o=.d)
