# Writes a C++ source that holds the bytes of INPUT and their count.
# cmake -DINPUT=song.zef -DOUTPUT=embedded_song.cc -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from the song module; do not edit.\n"
"#include \"song/embedded_song.h\"\n\n"
"namespace zef {\n\n"
"alignas(16) const uint8_t EMBEDDED_SONG[] = {\n${bytes}\n};\n"
"const uint32_t EMBEDDED_SONG_SIZE = ${size};\n\n"
"}  // namespace zef\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
