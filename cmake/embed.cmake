# Writes a C++ source that defines a std::string_view constant holding a file's
# bytes, as a byte array so that no file content can break the literal.
# Usage: cmake -DINPUT=file -DOUTPUT=file.cpp -DHEADER=ns/x.hpp -DNAMESPACE=ns -DNAME=Const -P embed.cmake
foreach(var INPUT OUTPUT HEADER NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
# '\xNN' character literals (of type char, so bytes above 0x7f need no narrowing), 16 to a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# CMake's regular expressions have no {n}, so spell the sixteen out.
string(REPEAT "'\\\\x..'," 16 line_re)
string(REGEX REPLACE "(${line_re})" "\\1\n  " bytes "${bytes}")

set(text "// Generated from ${INPUT} by cmake/embed.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
// One extra NUL so that an empty input still gives a valid array.
constexpr char kBytes[${size} + 1] = {
  ${bytes}
  '\\0'};
}  // namespace

const std::string_view ${NAME}{kBytes, ${size}};
}  // namespace ${NAMESPACE}
")

file(WRITE "${OUTPUT}" "${text}")
