// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The model at host rates other than 48 kHz: the processor measured at every rate of the test
// table, and the converters the rate stage could be built on, measured side by side.

namespace quillonbench
{

// Through processBlock at each rate: the latency, the passband's flatness (tones at a steady
// gain, 20 Hz to 20 kHz or 0.45 of the rate), the worst image or alias beside a tone, and the
// CPU time per second of audio against 48 kHz.
void runRateTable(int rounds);

// A round trip host rate -> 48 kHz -> host rate through each candidate converter, with nothing
// between: flatness, worst image or alias beside a full-scale tone, the latency a stream has to
// wait for, and the CPU time per second of stereo audio.
void runConverterSurvey(int rounds);

} // namespace quillonbench
