# SPDX-License-Identifier: AGPL-3.0-or-later
# One set of warnings for every target of the project.
add_library(quillon_warnings INTERFACE)
target_compile_options(quillon_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
