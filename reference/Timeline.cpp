// SPDX-License-Identifier: AGPL-3.0-or-later
// The reference engine's detector timeline: base levels and low-band values stored by
// position, the last four spectral records, and the feature frame of a position 127 samples
// behind the newest sample, rebuilt for that exact position from the detector's rings.

#include "reference/ReferenceModel.h"

namespace quillon::reference
{
namespace
{
FeatureFrame emptyRecord() { return { 0, -300.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, true }; }
} // namespace

Timeline::Timeline()
{
    for (FeatureFrame& record : records)
        record = emptyRecord();
}

void Timeline::reset()
{
    detector.clear();
    for (std::size_t i = 0; i < 512; ++i)
    {
        levelValue[i] = -48.0;
        levelPosition[i] = ~std::uint64_t { 0 };
        lowBandRing[i] = 0.0;
    }
    for (FeatureFrame& record : records)
        record = emptyRecord();
    recordCount = sampleCount = 0;
    ready = prepared;
}

// A level may arrive at most `delay` samples late and only once per position.
bool Timeline::storeLevel(std::uint64_t position, double levelDb)
{
    const std::uint64_t slot = position % 512;
    if (!ready || position > sampleCount || sampleCount > position + static_cast<std::uint64_t>(delay)
        || levelPosition[slot] == position)
        return false;
    levelValue[slot] = levelDb;
    levelPosition[slot] = position;
    return true;
}

void Timeline::storeLowBand(double value)
{
    lowBandRing[sampleCount % 512] = value;
    sampleCount += 1;
}

void Timeline::storeFeatureRecord(const FeatureFrame& record)
{
    if (recordCount < 4)
    {
        records[recordCount] = record;
        recordCount += 1;
        return;
    }
    records[0] = records[1];
    records[1] = records[2];
    records[2] = records[3];
    records[3] = record;
}

Timeline::Outcome Timeline::featureFrameAt(std::uint64_t p, FeatureFrame& out) const
{
    if (recordCount == 0 || records[0].position > p)
        return Outcome::NoFrameYet;
    // The latest record at or before p: scanning from index 1, the one before the first record
    // later than p, or the last record.
    std::uint64_t k = 1;
    while (k < recordCount && records[k].position <= p)
        ++k;
    FeatureFrame latest = records[k - 1];
    latest.position = p;
    out = emptyRecord();
    return detector.composeHistoricalFeatureFrame(p, latest, out) ? Outcome::Frame : Outcome::Failure;
}

bool Timeline::levelAt(std::uint64_t position, double& levelDb) const
{
    if (levelPosition[position % 512] != position)
        return false;
    levelDb = levelValue[position % 512];
    return true;
}

} // namespace quillon::reference
