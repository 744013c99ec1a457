# SPDX-License-Identifier: AGPL-3.0-or-later
# Script mode: writes OUT, a C++ table of the page's files (every file under PAGE_DIR, by its
# path there) with their bytes, for the server to send as they are.
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/HexBytes.cmake")
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(FILTER files EXCLUDE REGEX "(^|/)\\.")
# A vendored library's licence goes with the package's copyright file, not to the browser.
list(FILTER files EXCLUDE REGEX "^third_party/.*/LICENSE$")
list(SORT files)
set(arrays "")
set(rows "")
set(index 0)
foreach(file IN LISTS files)
    hex_bytes("${PAGE_DIR}/${file}" bytes size)
    string(APPEND arrays "const unsigned char file${index}[] = {\n${bytes}0x00 };\n")
    string(APPEND rows "    { \"/${file}\", file${index}, ${size} },\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.new" "// Generated at build time from tools/quillon-level/page; do not edit.
#include \"tools/quillon-level/serve/Page.h\"

namespace quillon::serve
{
namespace
{
${arrays}} // namespace

const PageFile pageFiles[] = {
${rows}    { nullptr, nullptr, 0 },
};

} // namespace quillon::serve
")
# Unchanged bytes leave the object file as it is.
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
