# SPDX-License-Identifier: AGPL-3.0-or-later
# ctest runs each GoogleTest test on its own, under the name prefix.Suite.Test, so that
# `ctest -R Processor` finds the processor's tests and a failure names its test. The tests are
# listed by running each program once it is built (--gtest_list_tests).
include(GoogleTest)

# What ctest runs, and only that: the sanitizer presets build this instead of everything.
add_custom_target(quillon_tests)

# quillon_add_gtests(target prefix [PROPERTIES name value ...])
function(quillon_add_gtests target prefix)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "PROPERTIES")
    # Listing starts the program, under a sanitizer too, on a machine that may be busy. A
    # parameterised test is named by its row's name (or number), not by GoogleTest's print of
    # the row, which may hold pointers.
    gtest_discover_tests(${target} TEST_PREFIX ${prefix}. NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120
        PROPERTIES ${arg_PROPERTIES})
    add_dependencies(quillon_tests ${target})
endfunction()
