# Programs that load the built bundles the way a host does: they build after them and know
# where they are (QUILLON_BUILT_BUNDLE: Quillon.vst3, QUILLON_BUILT_LV2_BUNDLE: Quillon.lv2).
set(QUILLON_VST3_BUNDLE "$<GENEX_EVAL:$<TARGET_PROPERTY:Quillon_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>")
set(QUILLON_LV2_BUNDLE "$<GENEX_EVAL:$<TARGET_PROPERTY:Quillon_LV2,JUCE_PLUGIN_ARTEFACT_FILE>>")

function(quillon_use_built_bundle target)
    add_dependencies(${target} Quillon_VST3 Quillon_LV2)
    target_compile_definitions(${target} PRIVATE QUILLON_BUILT_BUNDLE="${QUILLON_VST3_BUNDLE}"
                                                 QUILLON_BUILT_LV2_BUNDLE="${QUILLON_LV2_BUNDLE}")
endfunction()

# The factory presets that quillon-presets makes through those bundles (tools/presets).
set(QUILLON_PRESETS_DIR "${CMAKE_BINARY_DIR}/presets")

function(quillon_use_built_presets target)
    add_dependencies(${target} quillon_factory_presets)
    target_compile_definitions(${target} PRIVATE QUILLON_BUILT_PRESETS="${QUILLON_PRESETS_DIR}")
endfunction()
