#pragma once

#include <ebur128.h>

#include <cstdint>
#include <vector>

namespace quillon::level
{

// Loudness to ITU-R BS.1770-4 / EBU R128 through libebur128. A mono stream counts as dual
// mono: as if it played on both speakers of a stereo pair (+3 dB against one channel alone).
class LoudnessMeter
{
public:
    LoudnessMeter(int channels, int rate, bool truePeak, bool shortTermEachSecond);
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;
    ~LoudnessMeter();

    void add(const float* interleaved, std::int64_t frames);

    double integratedLufs() const; // -inf when everything is below the -70 LUFS gate
    double rangeLu() const;
    double truePeakDb() const; // over all channels; -inf for silence
    // Short-term loudness (the last 3 s) at the end of each whole second; NaN where silent.
    const std::vector<double>& shortTermEachSecond() const { return shortTerm; }

private:
    ebur128_state* state = nullptr;
    int channels;
    int rate;
    bool wantShortTerm;
    std::int64_t intoSecond = 0;
    std::vector<double> shortTerm;
};

} // namespace quillon::level
