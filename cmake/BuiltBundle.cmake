# Programs that load the built Quillon.vst3 the way a host does: they build after it and know
# where it is (QUILLON_BUILT_BUNDLE).
set(QUILLON_VST3_BUNDLE "$<GENEX_EVAL:$<TARGET_PROPERTY:Quillon_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>")

function(quillon_use_built_bundle target)
    add_dependencies(${target} Quillon_VST3)
    target_compile_definitions(${target} PRIVATE QUILLON_BUILT_BUNDLE="${QUILLON_VST3_BUNDLE}")
endfunction()
