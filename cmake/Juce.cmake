# SPDX-License-Identifier: AGPL-3.0-or-later
# JUCE 8.0.6 from Debian's archive, unpacked by scripts/setup.sh. Only JUCE's CMake
# module support is used: the package's prebuilt helper tools need a newer C library,
# so nothing here imports or runs them (no juceaide: resources are embedded by our own
# CMake, and no generated JuceHeader: sources include the module headers directly).
set(QUILLON_JUCE_ROOT "${PROJECT_SOURCE_DIR}/.cache/juce-8.0.6+ds-2" CACHE PATH "Unpacked JUCE packages")
set(juce_cmake_dir "${QUILLON_JUCE_ROOT}/usr/lib/x86_64-linux-gnu/cmake/JUCE-8.0.6")
set(JUCE_MODULES_DIR "${QUILLON_JUCE_ROOT}/usr/share/juce/modules" CACHE INTERNAL "JUCE modules")

if(NOT EXISTS "${juce_cmake_dir}/JUCEUtils.cmake" OR NOT EXISTS "${JUCE_MODULES_DIR}/juce_core")
    message(FATAL_ERROR "JUCE 8.0.6 not found under ${QUILLON_JUCE_ROOT}: run scripts/setup.sh first")
endif()

include("${juce_cmake_dir}/JUCEModuleSupport.cmake")
include("${juce_cmake_dir}/JUCEUtils.cmake")

# The framework's recommended flags end in -O3, after the sanitizer builds' -O1 on the command
# line, where the last one wins. Instrumented code compiles at -O1 (in less than half the time);
# what compiles as in the Release build keeps -O3 and so stays the Release build's objects, but
# in the fuzz build, which has none to share, it compiles without optimisation.
if(QUILLON_SANITIZER STREQUAL "fuzz")
    set_property(TARGET juce_recommended_config_flags PROPERTY INTERFACE_COMPILE_OPTIONS "")
elseif(QUILLON_SANITIZER)
    set_property(TARGET juce_recommended_config_flags PROPERTY INTERFACE_COMPILE_OPTIONS
        "$<$<AND:$<CONFIG:Release>,$<NOT:${quillon_instrumented}>>:-O3>")
endif()

foreach(module IN ITEMS juce_core juce_events juce_data_structures juce_audio_basics
                        juce_audio_formats juce_audio_processors juce_audio_plugin_client
                        juce_audio_devices juce_audio_utils
                        juce_graphics juce_gui_basics juce_gui_extra)
    juce_add_module("${JUCE_MODULES_DIR}/${module}" ALIAS_NAMESPACE juce)
endforeach()

# Definitions shared by everything that compiles JUCE code in this project.
add_library(quillon_juce_options INTERFACE)
target_compile_definitions(quillon_juce_options INTERFACE
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1)
# Debian's libpng and libjpeg, which JUCE's own targets link but plain targets must ask for.
target_link_libraries(quillon_juce_options INTERFACE juce::pkgconfig_JUCE_IMG_LINUX_DEPS)

# Turns files into a constant byte array in namespace BinaryData, as the plug-in expects:
# BinaryData::<name> and BinaryData::<name>Size, where <name> is the file name with
# every character other than letters and digits replaced by '_'.
function(quillon_add_binary_data target)
    set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}")
    set(header "${out_dir}/BinaryData.h")
    set(source "${out_dir}/BinaryData.cpp")
    add_custom_command(
        OUTPUT "${header}" "${source}"
        COMMAND ${CMAKE_COMMAND} -DOUT_HEADER=${header} -DOUT_SOURCE=${source}
                "-DINPUTS=${ARGN}" -P "${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake"
        DEPENDS ${ARGN} "${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake" "${PROJECT_SOURCE_DIR}/cmake/HexBytes.cmake"
        COMMENT "Embedding ${ARGN}"
        VERBATIM)
    add_library(${target} STATIC "${source}")
    target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()

# The modules whose compiled code does not depend on who uses them: no plug-in or host setting,
# no modal loops, no other module's presence changes a line of them. They compile once per
# configuration, into quillon_juce_base and quillon_juce_graphics, for every program and bundle.
set(quillon_shared_juce_modules juce_core juce_data_structures juce_audio_basics juce_graphics)

# Compiles the sources of `modules` (never their dependencies') into the static library `library`,
# with the compile settings of `users`: what every module of that list asks of its users, with
# its dependencies' headers in reach. The framework's sources are not ours to mend: our warnings
# stay on our own code.
function(quillon_compile_juce_modules library)
    cmake_parse_arguments(PARSE_ARGV 1 arg "UNINSTRUMENTED" "" "MODULES;USERS")
    add_library(${library} STATIC)
    foreach(module IN LISTS arg_MODULES)
        get_target_property(sources ${module} INTERFACE_SOURCES)
        if(sources)
            target_sources(${library} PRIVATE ${sources})
            set_property(SOURCE ${sources} TARGET_DIRECTORY ${library} APPEND PROPERTY COMPILE_OPTIONS -w)
        endif()
    endforeach()
    target_link_libraries(${library} PRIVATE quillon_juce_options juce::juce_recommended_config_flags
        quillon_exact_math)
    target_compile_definitions(${library} PRIVATE JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
    quillon_use_juce_modules(${library} PRIVATE ${arg_USERS})
    set_property(TARGET ${library} PROPERTY QUILLON_FRAMEWORK TRUE)
    set_property(TARGET ${library} PROPERTY QUILLON_UNINSTRUMENTED ${arg_UNINSTRUMENTED})
endfunction()

# What `modules` ask of whoever compiles against them (definitions, options, header folders and
# system libraries), without their sources.
function(quillon_use_juce_modules target scope)
    foreach(module IN LISTS ARGN)
        target_compile_definitions(${target} ${scope} $<TARGET_PROPERTY:${module},INTERFACE_COMPILE_DEFINITIONS>)
        target_compile_options(${target} ${scope} $<TARGET_PROPERTY:${module},INTERFACE_COMPILE_OPTIONS>)
        target_include_directories(${target} ${scope} $<TARGET_PROPERTY:${module},INTERFACE_INCLUDE_DIRECTORIES>)
        get_target_property(links ${module} INTERFACE_LINK_LIBRARIES)
        if(links)
            get_property(all_modules GLOBAL PROPERTY _juce_module_names)
            list(JOIN all_modules "|" all_modules)
            list(FILTER links EXCLUDE REGEX "^(juce::)?(${all_modules})$")
            target_link_libraries(${target} ${scope} ${links})
        endif()
    endforeach()
endfunction()

quillon_compile_juce_modules(quillon_juce_base MODULES juce_core juce_data_structures juce_audio_basics
    USERS juce_core juce_events juce_data_structures juce_audio_basics)
quillon_compile_juce_modules(quillon_juce_graphics UNINSTRUMENTED MODULES juce_graphics
    USERS juce_core juce_events juce_graphics)
# The plug-in's bundles keep the framework's symbols to themselves.
set_target_properties(quillon_juce_base quillon_juce_graphics PROPERTIES
    CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN TRUE)

# The modules named and every module they depend on, each once.
function(quillon_juce_module_closure out)
    get_property(all_modules GLOBAL PROPERTY _juce_module_names)
    set(closure "")
    set(pending ${ARGN})
    while(pending)
        list(POP_FRONT pending module)
        if(module IN_LIST closure)
            continue()
        endif()
        list(APPEND closure ${module})
        get_target_property(links ${module} INTERFACE_LINK_LIBRARIES)
        foreach(link IN LISTS links)
            string(REGEX REPLACE "^juce::" "" name "${link}")
            if(name IN_LIST all_modules)
                list(APPEND pending ${name})
            endif()
        endforeach()
    endwhile()
    set(${out} ${closure} PARENT_SCOPE)
endfunction()

# Links `target` with the JUCE `modules` it names (and those they depend on): the shared ones from the libraries above, the
# rest compiled for it alone with its own definitions and visibility (`target`_juce, and
# `target`_juce_gui for the window modules), so that a module compiles once per configuration
# and program kind, not once per program (each JUCE configuration costs minutes to build).
# `target` and the programs that link it see the module headers with those settings.
function(quillon_link_juce_modules target)
    quillon_juce_module_closure(modules ${ARGN})
    set(own ${modules})
    list(REMOVE_ITEM own ${quillon_shared_juce_modules})
    set(own_gui ${own})
    list(FILTER own_gui INCLUDE REGEX "^juce_gui_")
    list(FILTER own EXCLUDE REGEX "^juce_gui_")
    set(libraries "")
    foreach(part IN ITEMS own own_gui)
        if(NOT ${part})
            continue()
        endif()
        set(library ${target}_juce)
        if(part STREQUAL "own_gui")
            set(library ${target}_juce_gui)
        endif()
        # The window modules are the sanitizers' to leave alone (Sanitizers.cmake).
        set(uninstrumented "")
        if(part STREQUAL "own_gui")
            set(uninstrumented UNINSTRUMENTED)
        endif()
        quillon_compile_juce_modules(${library} ${uninstrumented} MODULES ${${part}} USERS ${modules})
        target_compile_definitions(${library} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
        foreach(property IN ITEMS CXX_VISIBILITY_PRESET C_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
            get_target_property(value ${target} ${property})
            if(value)
                set_property(TARGET ${library} PROPERTY ${property} ${value})
            endif()
        endforeach()
        list(APPEND libraries ${library})
    endforeach()
    if("juce_core" IN_LIST modules)
        list(APPEND libraries quillon_juce_base)
    endif()
    if("juce_graphics" IN_LIST modules)
        list(APPEND libraries quillon_juce_graphics)
    endif()

    # `target` gets what the modules ask of their users, without their sources. A module linked to
    # it already (juce_add_plugin links the plug-in client's) would compile them there again.
    list(JOIN modules "|" alternatives)
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(links ${target} ${property})
        if(links)
            list(FILTER links EXCLUDE REGEX "^(\\$<LINK_ONLY:)?juce::(${alternatives})>?$")
            set_property(TARGET ${target} PROPERTY ${property} ${links})
        endif()
    endforeach()
    # The module libraries lean on each other (the gui on the base, the base on the graphics'
    # events), so the linker sees them as one group.
    list(JOIN libraries "," libraries)
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${libraries}>")
    set(definitions JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
    foreach(module IN LISTS modules)
        list(APPEND definitions JUCE_MODULE_AVAILABLE_${module}=1)
    endforeach()
    target_compile_definitions(${target} PRIVATE ${definitions})
    quillon_use_juce_modules(${target} PRIVATE ${modules})
    target_include_directories(${target} INTERFACE ${JUCE_MODULES_DIR})
    # Which plug-in format a program is, JUCE's own format targets say for themselves.
    target_compile_definitions(${target} INTERFACE ${definitions}
        $<FILTER:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>,EXCLUDE,^JucePlugin_Build_>)
endfunction()
