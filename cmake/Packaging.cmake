# SPDX-License-Identifier: AGPL-3.0-or-later
# The Debian package, quillon_<version>_amd64.deb: `cmake --build --preset release --target package`
# (or `cpack` in the build folder). The same rules serve `cmake --install build`, into /usr/local.
#   lib/vst3/Quillon.vst3, lib/lv2/Quillon.lv2 and the LV2 preset bundle beside it: where hosts look
#   share/vst3/presets/Orvane Sound/Quillon: the VST3 shared-factory preset folder
#   bin: the programs a user runs, share/man/man1: their pages, made from their --help
#   share/doc/quillon: the licence terms (copyright) and the changelog
#   bin/quillon: the live app (the Standalone build)
#   share/applications: the desktop entries "Quillon" (the live app) and "Quillon Leveller"
#   (quillon-level --serve); share/icons/hicolor: their icon, resources/quillon.png
# The sanitizer builds instrument the bundles for their own test programs: nothing to install.
if(QUILLON_SANITIZER)
    return()
endif()

set(quillon_programs quillon-render quillon-level quillon)
# The NAME line of each program's manual page.
set(quillon_summary "the Quillon opto compressor and limiter on a live microphone (JACK, ALSA)")
set(quillon-render_summary "render audio files through the Quillon VST3 or LV2 plug-in")
set(quillon-level_summary "level spoken-word files through Quillon to a loudness target")

set(quillon_debian_dir "${PROJECT_SOURCE_DIR}/resources/debian")
set(quillon_doc_dir share/doc/quillon)
set(quillon_presets_made "${QUILLON_PRESETS_DIR}/vst3/presets/Orvane Sound/Quillon")

# Bundles are folders: their files are data to the system (0644), which hosts dlopen.
set(quillon_bundle_permissions
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(DIRECTORY "${QUILLON_VST3_BUNDLE}" DESTINATION lib/vst3 ${quillon_bundle_permissions})
install(DIRECTORY "${QUILLON_LV2_BUNDLE}" "${QUILLON_PRESETS_DIR}/lv2/Quillon-Factory-Presets.lv2"
    DESTINATION lib/lv2 ${quillon_bundle_permissions})
install(DIRECTORY "${quillon_presets_made}/" DESTINATION "share/vst3/presets/Orvane Sound/Quillon"
    ${quillon_bundle_permissions} FILES_MATCHING PATTERN "*.vstpreset")

# Each program's manual page is made from its --help, so --help stays the one reference.
find_program(QUILLON_HELP2MAN help2man REQUIRED)
set(quillon_installed_programs "")
# The live app is the plug-in's Standalone target.
set(quillon_program_target_quillon Quillon_Standalone)
foreach(program IN LISTS quillon_programs)
    set(target ${program})
    if(DEFINED quillon_program_target_${program})
        set(target ${quillon_program_target_${program}})
    endif()
    if(NOT TARGET ${target})
        continue()
    endif()
    set(page "${CMAKE_BINARY_DIR}/man/${program}.1")
    add_custom_command(OUTPUT "${page}.gz"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/man"
        COMMAND ${QUILLON_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
                "--name=${${program}_summary}" --output=${page} $<TARGET_FILE:${target}>
        COMMAND gzip -9nf "${page}"
        DEPENDS ${target}
        COMMENT "Making the manual page of ${program} from its --help"
        VERBATIM)
    add_custom_target(${program}_manual ALL DEPENDS "${page}.gz")
    install(TARGETS ${target} RUNTIME DESTINATION bin)
    list(APPEND quillon_installed_programs "bin/${program}")
    install(FILES "${page}.gz" DESTINATION share/man/man1)
endforeach()

# The leveller's page from the desktop's menu. It runs in a terminal, which shows the page's
# address and stops the server (removing its files) when it is closed.
if(TARGET quillon-level)
    install(FILES "${PROJECT_SOURCE_DIR}/resources/quillon-leveller.desktop" DESTINATION share/applications)
endif()
# The live app from the desktop's menu, and the icon both entries show.
install(FILES "${PROJECT_SOURCE_DIR}/resources/quillon.desktop" DESTINATION share/applications)
install(FILES "${PROJECT_SOURCE_DIR}/resources/quillon.png" DESTINATION share/icons/hicolor/256x256/apps)

# `--strip` (and the package) strips the bundles' libraries too, and leaves out of them and of the
# programs the sections that only say which compiler made them.
install(CODE "set(quillon_strip \"${CMAKE_STRIP}\")\nset(quillon_programs \"${quillon_installed_programs}\")")
install(CODE [[
    if(CMAKE_INSTALL_DO_STRIP)
        set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
        file(GLOB_RECURSE binaries "${prefix}/lib/vst3/Quillon.vst3/*.so" "${prefix}/lib/lv2/Quillon.lv2/*.so")
        list(TRANSFORM quillon_programs PREPEND "${prefix}/")
        foreach(binary IN LISTS binaries quillon_programs)
            execute_process(COMMAND "${quillon_strip}" --strip-unneeded --remove-section=.comment
                                    --remove-section=.note "${binary}" COMMAND_ERROR_IS_FATAL ANY)
        endforeach()
    endif()
]])

# Debian keeps a native package's changelog as changelog.gz, compressed without a time stamp.
set(quillon_changelog "${CMAKE_BINARY_DIR}/debian/changelog.gz")
add_custom_command(OUTPUT "${quillon_changelog}"
    COMMAND ${CMAKE_COMMAND} -E copy "${quillon_debian_dir}/changelog" "${CMAKE_BINARY_DIR}/debian/changelog"
    COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/debian/changelog"
    DEPENDS "${quillon_debian_dir}/changelog"
    VERBATIM)
add_custom_target(quillon_changelog ALL DEPENDS "${quillon_changelog}")
install(FILES "${quillon_debian_dir}/copyright" "${quillon_changelog}" DESTINATION ${quillon_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Orvane Sound")
set(CPACK_PACKAGE_CONTACT "Orvane Sound <packages@orvane-sound.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "opto compressor and limiter plug-in (VST3, LV2)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [[
Quillon is a compressor and limiter that models an electro-optical
levelling amplifier sample by sample, with a hardware-style editor. It runs
its model at 48 kHz, mono or stereo, and passes other sample rates through.
.
This package installs the plug-in in the VST3 and LV2 formats into the
system's plug-in folders, its factory presets for both formats,
quillon-render, which runs audio files through either build, and the live
app quillon (the desktop entry Quillon), which levels a microphone as it is
spoken into, as a JACK client (pipewire-jack on a PipeWire desktop) or on
ALSA, for OBS, a recorder or a call to take.]])
if(TARGET quillon-level)
    string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "\n"
        "quillon-level levels a folder of spoken word through Quillon to a loudness\n"
        "target, at any sample rate; its page (the desktop entry Quillon Leveller)\n"
        "does the same in a browser, on this computer alone.")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orvane-sound.example")
# The dependencies are read from the binaries by dpkg-shlibdeps, not written here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Every folder the package makes is 0755, whatever the umask of the machine that builds it.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
