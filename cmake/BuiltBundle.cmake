# SPDX-License-Identifier: AGPL-3.0-or-later
# Programs that load the built bundles the way a host does: they build after them and know
# where they are (QUILLON_BUILT_BUNDLE: Quillon.vst3, QUILLON_BUILT_LV2_BUNDLE: Quillon.lv2).
# The programs get these paths relative to their own folder (read with host::builtFile), so that
# no checkout's absolute path is compiled in and a compiler cache serves every clone.
set(QUILLON_VST3_BUNDLE "$<GENEX_EVAL:$<TARGET_PROPERTY:Quillon_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>")
set(QUILLON_LV2_BUNDLE "$<GENEX_EVAL:$<TARGET_PROPERTY:Quillon_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>")

function(quillon_path_from_program target variable path)
    target_compile_definitions(${target}
        PRIVATE ${variable}="$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>")
endfunction()

function(quillon_use_built_bundle target)
    add_dependencies(${target} Quillon_VST3 Quillon_LV2)
    quillon_path_from_program(${target} QUILLON_BUILT_BUNDLE "${QUILLON_VST3_BUNDLE}")
    quillon_path_from_program(${target} QUILLON_BUILT_LV2_BUNDLE "${QUILLON_LV2_BUNDLE}")
endfunction()

# The factory presets that quillon-presets makes through those bundles (tools/presets).
set(QUILLON_PRESETS_DIR "${CMAKE_BINARY_DIR}/presets")

function(quillon_use_built_presets target)
    add_dependencies(${target} quillon_factory_presets)
    quillon_path_from_program(${target} QUILLON_BUILT_PRESETS "${QUILLON_PRESETS_DIR}")
endfunction()
