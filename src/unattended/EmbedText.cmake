# cmake -DINPUT=file -DOUTPUT=header -DNAME=identifier -P EmbedText.cmake
# Writes a header with the file's bytes as an array, so a program carries a script it can write
# out when the installed copy is missing. Bytes, not a string literal: no quoting rules, no
# compiler limit on literal length, every byte kept.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# 16 bytes a line keep the header readable in a diff.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${source_name} at build time; do not edit.\n"
  "#pragma once\n#include <cstddef>\n\n"
  "namespace brevanto {\n"
  "inline constexpr unsigned char ${NAME}[${size} + 1] = {\n    ${bytes}0x00};\n"
  "inline constexpr std::size_t ${NAME}Size = ${size};\n"
  "}  // namespace brevanto\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
