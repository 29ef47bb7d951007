// Bit rates of a track, measured over its sample list at the close.
#include "boxes/boxes.h"

using namespace boxes;

namespace {

uint32_t Saturated(uint64_t v) { return v > kMaxU32 ? static_cast<uint32_t>(kMaxU32) : static_cast<uint32_t>(v); }

} // namespace

TrackRates MeasureTrackRates(const StreamRecord* pStream) {
    TrackRates r{0, 0, 0};
    if (!pStream) return r;
    const bool bRtp = IsHint(pStream);
    const uint64_t nSecond = MediaTimescaleOf(pStream);
    auto bytesOf = [bRtp](const SampleRecord* p) -> uint64_t { return bRtp ? p->nRtpBytes : p->nSize; };

    // The window holds the samples that start less than a second before the
    // newest one: [pOldest, p]. Its largest byte count, over every newest
    // sample, is the most any one-second window holds.
    const SampleRecord* pOldest = pStream->pFirstSample;
    uint64_t nOldestTime = 0, nTime = 0, nInWindow = 0, nMostInWindow = 0, nTotal = 0;
    for (const SampleRecord* p = pStream->pFirstSample; p; p = p->pNext) {
        const uint64_t n = bytesOf(p);
        nTotal += n;
        nInWindow += n;
        while (pOldest != p && nTime - nOldestTime >= nSecond) {
            nInWindow -= bytesOf(pOldest);
            nOldestTime += pOldest->nDurationMs;
            pOldest = pOldest->pNext;
        }
        if (nInWindow > nMostInWindow) nMostInWindow = nInWindow;
        if (p->nSize > r.nLargestSample) r.nLargestSample = p->nSize;
        nTime += p->nDurationMs;
    }
    // A track that lasts no time at all is taken as one second long.
    const uint64_t nAvg = nTime ? nTotal * 8 * nSecond / nTime : nTotal * 8;
    r.nAvgBitrate = Saturated(nAvg);
    r.nMaxBitrate = Saturated(nMostInWindow * 8 > nAvg ? nMostInWindow * 8 : nAvg);
    return r;
}
