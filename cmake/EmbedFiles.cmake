# SPDX-License-Identifier: AGPL-3.0-or-later
# Script mode: writes BinaryData.h/.cpp holding the bytes of INPUTS (a ;-list of files).
include("${CMAKE_CURRENT_LIST_DIR}/HexBytes.cmake")
set(decls "")
set(defs "")
foreach(file IN LISTS INPUTS)
    get_filename_component(base "${file}" NAME)
    string(MAKE_C_IDENTIFIER "${base}" name)
    hex_bytes("${file}" bytes size)
    string(APPEND decls "    extern const char* ${name};\n    const int ${name}Size = ${size};\n")
    string(APPEND defs "static const unsigned char ${name}_bytes[] = {\n${bytes}0x00 };\n"
                       "const char* BinaryData::${name} = reinterpret_cast<const char*>(${name}_bytes);\n\n")
endforeach()
file(WRITE "${OUT_HEADER}" "// Generated at build time from the project's resources; do not edit.\n#pragma once\n\nnamespace BinaryData\n{\n${decls}}\n")
file(WRITE "${OUT_SOURCE}" "// Generated at build time from the project's resources; do not edit.\n#include \"BinaryData.h\"\n\n${defs}")
