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
    quillon_compile_together(${target})
endfunction()

# Compiles a test program's sources eight at a time, each eight as one translation unit: every
# source would otherwise parse the framework's and GoogleTest's headers again, which is most of
# its build time. The batch files include the sources by their path in the checkout, which every
# program has as an include folder, so that a compiler cache finds the same text in every clone
# (CMake's own unity build writes absolute paths into them).
function(quillon_compile_together target)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    set(batch_size 8)
    set(text "")
    set(count 0)
    set(batch 0)
    foreach(source IN LISTS sources)
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
        string(APPEND text "#include \"${path}\"\n")
        set_property(SOURCE ${source} PROPERTY HEADER_FILE_ONLY TRUE)
        math(EXPR count "${count} + 1")
        list(LENGTH sources total)
        math(EXPR left "${total} - ${batch} * ${batch_size} - ${count}")
        if(count EQUAL batch_size OR left EQUAL 0)
            set(file ${CMAKE_CURRENT_BINARY_DIR}/batches/${target}_${batch}.cpp)
            file(CONFIGURE OUTPUT ${file} CONTENT "// Generated: compiles these sources as one.\n${text}")
            target_sources(${target} PRIVATE ${file})
            math(EXPR batch "${batch} + 1")
            set(text "")
            set(count 0)
        endif()
    endforeach()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
