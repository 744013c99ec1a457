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

foreach(module IN ITEMS juce_core juce_events juce_data_structures juce_audio_basics
                        juce_audio_formats juce_audio_processors juce_audio_plugin_client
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
        DEPENDS ${ARGN} "${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake"
        COMMENT "Embedding ${ARGN}"
        VERBATIM)
    add_library(${target} STATIC "${source}")
    target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()

# Compiles JUCE modules once for `target`, into a library of their own (`target`_juce) with the
# same definitions, visibility and arithmetic rules as `target`, and lets `target` and the
# programs that link it see the module headers with those settings without compiling the modules
# again (each JUCE configuration costs minutes to build). Kept apart from our code and marked
# QUILLON_FRAMEWORK, the framework builds without AddressSanitizer (Sanitizers.cmake).
function(quillon_link_juce_modules target)
    set(framework ${target}_juce)
    add_library(${framework} STATIC)
    set(definitions JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1)
    set(libraries "")
    foreach(module IN LISTS ARGN)
        list(APPEND libraries juce::${module})
        list(APPEND definitions JUCE_MODULE_AVAILABLE_${module}=1)
        # The framework's sources are not ours to mend: our warnings stay on our own code.
        get_target_property(module_sources ${module} INTERFACE_SOURCES)
        if(module_sources)
            set_property(SOURCE ${module_sources} APPEND PROPERTY COMPILE_OPTIONS -w)
        endif()
    endforeach()
    target_link_libraries(${framework} PRIVATE ${libraries} quillon_juce_options juce::juce_recommended_config_flags
        quillon_exact_math)
    target_compile_definitions(${framework} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
    foreach(property IN ITEMS CXX_VISIBILITY_PRESET C_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
        get_target_property(value ${target} ${property})
        if(value)
            set_property(TARGET ${framework} PROPERTY ${property} ${value})
        endif()
    endforeach()
    set_property(TARGET ${framework} PROPERTY QUILLON_FRAMEWORK TRUE)

    # `target` gets what the modules ask of their users, without their sources. A module linked to
    # it already (juce_add_plugin links the plug-in client's) would compile them there again.
    list(JOIN ARGN "|" modules)
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(links ${target} ${property})
        if(links)
            list(FILTER links EXCLUDE REGEX "^(\\$<LINK_ONLY:)?juce::(${modules})>?$")
            set_property(TARGET ${target} PROPERTY ${property} ${links})
        endif()
    endforeach()
    target_link_libraries(${target} PRIVATE ${framework})
    target_compile_definitions(${target} PRIVATE ${definitions})
    foreach(module IN LISTS ARGN)
        target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${module},INTERFACE_COMPILE_DEFINITIONS>)
        target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${module},INTERFACE_COMPILE_OPTIONS>)
        target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:${module},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
    target_include_directories(${target} INTERFACE ${JUCE_MODULES_DIR})
    # Which plug-in format a program is, JUCE's own format targets say for themselves.
    target_compile_definitions(${target} INTERFACE ${definitions}
        $<FILTER:$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>,EXCLUDE,^JucePlugin_Build_>)
endfunction()
