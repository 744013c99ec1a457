// SPDX-License-Identifier: AGPL-3.0-or-later
#include "common/Utf8.h"

namespace quillon::utf8
{

bool isWellFormed(const char* text) noexcept
{
    for (auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0;)
    {
        const unsigned char first = *p++;
        const int following = first < 0x80 ? 0 : first < 0xE0 ? 1 : first < 0xF0 ? 2 : 3;
        if ((first >= 0x80 && first < 0xC2) || first >= 0xF5) // a continuation, overlong or out-of-range start
            return false;
        for (int i = 0; i < following; ++i, ++p)
            if ((*p & 0xC0) != 0x80)
                return false;
    }
    return true;
}

} // namespace quillon::utf8
