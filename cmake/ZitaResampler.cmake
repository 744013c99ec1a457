# SPDX-License-Identifier: AGPL-3.0-or-later
# zita-resampler, the rate stage's converters (plugin/ZitaPolyphase.cpp), as one imported target for
# every build of the plug-in's code (the bundles, their tests, the fuzz target). The library ships
# no pkg-config file, only its header and shared library.
find_path(QUILLON_ZITA_RESAMPLER_INCLUDE zita-resampler/resampler.h REQUIRED)
find_library(QUILLON_ZITA_RESAMPLER_LIBRARY zita-resampler REQUIRED)
add_library(quillon_zita_resampler INTERFACE IMPORTED)
target_include_directories(quillon_zita_resampler INTERFACE ${QUILLON_ZITA_RESAMPLER_INCLUDE})
target_link_libraries(quillon_zita_resampler INTERFACE ${QUILLON_ZITA_RESAMPLER_LIBRARY})
