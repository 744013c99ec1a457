// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <filesystem>
#include <string>

namespace quillon::audio
{

// ".name.wav<suffix>" beside "name.wav": the hidden temporary files of an output.
std::filesystem::path hiddenBeside(const std::filesystem::path& path, const char* suffix);

// The file's folder, made when missing; false with the reason when it cannot be made.
bool makeFolderFor(const std::filesystem::path& path, std::string& error);

// "No space left on device" for an errno.
std::string systemError(int errnoValue);

// ASCII letters in lower case: file extensions, option words and tag names.
std::string lowerCase(std::string text);

// The display name of a path: quoted when it holds a space.
std::string displayName(const std::filesystem::path& path);

} // namespace quillon::audio
