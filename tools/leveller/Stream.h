// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>

namespace quillon::level
{

// Where a stage hands on its interleaved frames; false stops the stream (a write failed).
using FrameSink = std::function<bool(const float* interleaved, std::int64_t frames)>;

} // namespace quillon::level
