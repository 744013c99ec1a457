// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The reference engine: the realtime engine realised a second time, independently of dsp/ and
// the long way round, behind the same public face as quillon::OptoRealtimeDSP. It shares with
// dsp/ only the control and diagnostics records that both take and give.
//
// What the match test's comparison proves: two independent realisations of the same model agree
// bit for bit on every output sample and diagnostics field of the scenarios it renders, so a
// fault in either that changes any output bit of those scenarios shows. What it does not prove:
// that the model was read right where both realisations read it the same wrong way, or anything
// about signals, control sequences and failure paths the scenarios do not reach.

#include "dsp/RealtimeControls.h"

#include <memory>

namespace quillon::reference
{

struct EngineState;

class ReferenceEngine
{
public:
    ReferenceEngine();
    ~ReferenceEngine();

    void prepare(double sampleRate, int channels);
    void reset();
    int latencySamples() const;
    void setControls(const RealtimeControls& controls);
    void processSample(const double* input, double* output, int channels);
    const RealtimeDiagnostics& diagnostics() const;

private:
    std::unique_ptr<EngineState> state;
};

} // namespace quillon::reference
