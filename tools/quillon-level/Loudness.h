// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <ebur128.h>

#include <cstdint>
#include <vector>

namespace quillon::level
{

// Loudness to ITU-R BS.1770-4 / EBU R128 through libebur128: integrated, range, and the
// short-term loudness once a second. A mono stream counts as dual mono: as if it played on
// both speakers of a stereo pair (+3 dB against one channel of a stereo file alone).
class LoudnessMeter
{
public:
    // `eachSecond`: also read the short-term loudness once a second (3 s of audio summed each
    // time; only the JSON report shows it).
    LoudnessMeter(int channels, int rate, bool eachSecond);
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    ~LoudnessMeter();

    void add(const float* interleaved, std::int64_t frames);

    double integratedLufs() const; // -inf when everything is below the -70 LUFS gate
    double rangeLu() const;
    // Short-term loudness (the last 3 s) at the end of each whole second; NaN where silent;
    // empty unless asked for.
    const std::vector<double>& shortTermEachSecond() const { return shortTerm; }

private:
    ebur128_state* state = nullptr;
    int channels;
    int rate;
    bool eachSecond;
    std::int64_t intoSecond = 0;
    std::vector<double> shortTerm;
};

} // namespace quillon::level
