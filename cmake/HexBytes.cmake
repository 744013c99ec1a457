# SPDX-License-Identifier: AGPL-3.0-or-later
# For the scripts that compile files into a program: FILE's bytes as a C initialiser list of
# 0x.. values, 32 to a line and ending in a comma (BYTES), and their count (SIZE).
function(hex_bytes file bytes_var size_var)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
    set(${bytes_var} "${bytes}" PARENT_SCOPE)
    set(${size_var} "${size}" PARENT_SCOPE)
endfunction()
