// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Text from outside (a saved state, a preset file, a file's name in a request) is checked
// before anything takes it as UTF-8: the framework's readers step over a character by its first
// byte alone. No JUCE here: the plug-in and the tools both compile it.
namespace quillon::utf8
{
// True when every character of a zero-terminated text is complete, well-formed UTF-8.
bool isWellFormed(const char* text) noexcept;
} // namespace quillon::utf8
