# SPDX-License-Identifier: AGPL-3.0-or-later
# QUILLON_SANITIZER builds the project instrumented:
#   address  AddressSanitizer with UndefinedBehaviorSanitizer over our own code; the framework's
#            code (targets marked QUILLON_FRAMEWORK, see Juce.cmake) compiles exactly as in the
#            Release build, so a compiler cache serves it from there
#   thread   ThreadSanitizer over everything but the framework's drawing and window modules: the
#            plug-in's threads meet inside the framework's parameter and state code, and
#            ThreadSanitizer can only order what it sees (uninstrumented atomics hide their
#            synchronisation from it); the drawing and window code runs on the message thread
#            alone and compiles as in the Release build
#   fuzz     libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer (clang only): the
#            saved-state fuzz target and what it needs, nothing else, the framework included but
#            for its drawing and window modules, which no saved state passes through
# Line tables are all the sanitizers' reports need (-g1 compiles much faster than full debug
# information), and they name files relative to the source folder, so that a fresh clone finds
# the compiler cache that another folder filled.
#
# AddressSanitizer's container checks: libstdc++ marks the unused capacity of std::vector only
# where _GLIBCXX_SANITIZE_VECTOR is defined, and every translation unit that touches a vector
# must agree. The framework's objects and Debian's GoogleTest are built without it, so it stays
# undefined everywhere: heap bounds, use after free and leaks are checked, a vector's spare
# capacity is not.
set(QUILLON_SANITIZER "" CACHE STRING "Sanitizer build: address, thread, fuzz or empty")
set_property(CACHE QUILLON_SANITIZER PROPERTY STRINGS "" address thread fuzz)

if(QUILLON_SANITIZER STREQUAL "address")
    set(quillon_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(QUILLON_SANITIZER STREQUAL "thread")
    set(quillon_sanitizer_flags -fsanitize=thread)
elseif(QUILLON_SANITIZER STREQUAL "fuzz")
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "The fuzz build needs clang: use the fuzz preset (cmake --preset fuzz)")
    endif()
    set(quillon_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(QUILLON_SANITIZER)
    message(FATAL_ERROR "QUILLON_SANITIZER is '${QUILLON_SANITIZER}': use address, thread, fuzz or nothing")
endif()

if(QUILLON_SANITIZER)
    set(compile_flags -O1 -g1 -fno-omit-frame-pointer "-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=."
                      ${quillon_sanitizer_flags})
    if(QUILLON_SANITIZER STREQUAL "fuzz")
        list(APPEND compile_flags -fsanitize=fuzzer-no-link)
    endif()
    # Which targets compile exactly as in the Release build: for AddressSanitizer every target
    # of the framework's (QUILLON_FRAMEWORK), for the others its drawing and window modules
    # (QUILLON_UNINSTRUMENTED, see Juce.cmake).
    set(plain_property QUILLON_UNINSTRUMENTED)
    if(QUILLON_SANITIZER STREQUAL "address")
        set(plain_property QUILLON_FRAMEWORK)
    endif()
    set(quillon_instrumented "$<NOT:$<BOOL:$<TARGET_PROPERTY:${plain_property}>>>")
    list(TRANSFORM compile_flags PREPEND "$<${quillon_instrumented}:")
    list(TRANSFORM compile_flags APPEND ">")
    add_compile_options(${compile_flags})
    # The fuzz build has no Release objects to share, so what it leaves uninstrumented compiles
    # without optimisation: the fuzzer never runs it, and it builds in a fraction of the time.
    if(QUILLON_SANITIZER STREQUAL "fuzz")
        add_compile_options("$<$<NOT:${quillon_instrumented}>:-O0>")
    endif()
    # Every program and bundle links the runtime: each holds instrumented code of ours.
    add_link_options(${quillon_sanitizer_flags})
endif()
