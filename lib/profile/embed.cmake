# Writes a C++ source defining the bytes of INPUT as `NAME` (a char array
# ending in a NUL that the size excludes) and `NAME`Size, in namespace
# NAMESPACE. Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -DNAMESPACE=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\nnamespace ${NAMESPACE} {\nextern const char ${NAME}[] = {\n${bytes}'\\0'};\nextern const std::size_t ${NAME}Size = ${size};\n}\n")
