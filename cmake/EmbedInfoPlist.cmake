# Turns an Info.plist into a C++ source holding its bytes in the ".velunor_info_plist" section.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.
#include <cstddef>
extern \"C\" {
__attribute__((used, section(\".velunor_info_plist\")))
extern const unsigned char velunorEmbeddedInfoPlist[] = {${_bytes}};
extern const std::size_t velunorEmbeddedInfoPlistSize = ${_size};
}
")
