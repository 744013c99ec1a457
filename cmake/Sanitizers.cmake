# QUILLON_SANITIZER builds everything instrumented:
#   address  AddressSanitizer with UndefinedBehaviorSanitizer
#   thread   ThreadSanitizer
#   fuzz     libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer (clang only): the
#            saved-state fuzz target and what it needs, nothing else
# Line tables are all the sanitizers' reports need (-g1 compiles the framework much faster than
# full debug information), and they name files relative to the source folder, so that a fresh
# clone finds the compiler cache that another folder filled.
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
    add_compile_options(-fsanitize=fuzzer-no-link)
elseif(QUILLON_SANITIZER)
    message(FATAL_ERROR "QUILLON_SANITIZER is '${QUILLON_SANITIZER}': use address, thread, fuzz or nothing")
endif()

if(QUILLON_SANITIZER)
    add_compile_options(-O1 -g1 -fno-omit-frame-pointer "-fdebug-prefix-map=${PROJECT_SOURCE_DIR}=."
                        ${quillon_sanitizer_flags})
    add_link_options(${quillon_sanitizer_flags})
endif()
