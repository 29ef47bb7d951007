// The moov budget's charges, each measured by the writer that writes the
// bytes: the writers run on a counting cursor over the stream's own records,
// or over a few records made for the question, and nothing keeps a second
// account of the box sizes.
#include <initializer_list>

#include "boxes/boxes.h"
#include "boxes/sample_descriptions.h"
#include "ingest.h"

namespace {

using TrackWriter = uint32_t (*)(const WriterCtx*, StreamRecord*);

// Bytes the writers write for a record, one after the other.
uint32_t Counted(std::initializer_list<TrackWriter> writers, StreamRecord* pStream, BufCtx* pCtx = nullptr,
                 const MovieConfig* pConfig = nullptr) {
    Cursor stCount = CountingCursor();
    const WriterCtx w{&stCount, pCtx, pConfig, 0};
    for (TrackWriter f : writers) (void)f(&w, pStream);
    return stCount.nPos;
}

// A video track of nSamples samples (at most 3), one chunk each: the
// composition offsets 0, 1, 2 when bOffsets, the descriptions 0, 1, 2 when
// bDescriptions.
struct ModelTrack {
    StreamParams stParams{};
    SampleRecord aSamples[3]{};
    StreamRecord stStream{};

    ModelTrack(uint32_t nSamples, bool bOffsets, bool bDescriptions) {
        stParams.nKind = ORVEX_KIND_VIDEO;
        stStream.pParams = &stParams;
        for (uint32_t i = 0; i < nSamples; ++i) {
            SampleRecord& r = aSamples[i];
            r.nOffset = 2 * i; // a byte apart: one chunk each
            r.nSize = 1;
            r.nCompositionOffsetMs = bOffsets ? static_cast<int32_t>(i) : 0;
            r.nDescription = bDescriptions ? static_cast<uint8_t>(i) : 0;
            r.pNext = i + 1 < nSamples ? &aSamples[i + 1] : nullptr;
        }
        stStream.pFirstSample = nSamples ? &aSamples[0] : nullptr;
        stStream.pLastSample = nSamples ? &aSamples[nSamples - 1] : nullptr;
        stStream.nSampleCount = nSamples;
        stStream.nMaxCompositionOffsetMs = bOffsets && nSamples ? static_cast<int32_t>(nSamples - 1) : 0;
    }
};

uint32_t CttsBytes(uint32_t nRuns) {
    ModelTrack t(nRuns, true, false);
    return Counted({WriteCttsBox}, &t.stStream);
}

} // namespace

uint32_t CttsCharge(StreamRecord* s, int32_t nOffset) {
    if (!s->pLastSample || s->pLastSample->nCompositionOffsetMs == nOffset) return 0;
    // The first change brings the box, with the run before it.
    if (s->nMinCompositionOffsetMs == s->nMaxCompositionOffsetMs) return CttsBytes(2) - CttsBytes(1);
    if (s->nCttsRunCharge == 0) s->nCttsRunCharge = static_cast<uint8_t>(CttsBytes(3) - CttsBytes(2));
    return s->nCttsRunCharge;
}

uint32_t DescriptionCharge(Instance* pInst, StreamRecord* s, const AvcParamSets* a) {
    Cursor stCount = CountingCursor();
    const WriterCtx w{&stCount, CtxOf(pInst), pInst->pConfig, 0};
    (void)WriteVisualEntryOf(&w, s, a, static_cast<uint32_t>(s->nAvcDescriptions - 1));
    // The chunk it starts: an stsc entry and a chunk offset, co64's at most.
    ModelTrack one(1, false, true), two(2, false, true);
    const uint32_t nChunk = Counted({WriteStscBox, WriteCo64Box}, &two.stStream) -
                            Counted({WriteStscBox, WriteCo64Box}, &one.stStream);
    return stCount.nPos + nChunk;
}

uint32_t HvcCCharge(Instance* pInst, StreamRecord* s, HevcParamSet* pNew) {
    HevcParamSets* ps = s->pHevcParamSets;
    const uint32_t nBefore = Counted({WriteHvcCBox}, s, CtxOf(pInst), pInst->pConfig);
    // Measured with the set in the chain, then taken out again.
    HevcParamSet* pLast = ps->pLast;
    pNew->pNext = nullptr;
    if (pLast)
        pLast->pNext = pNew;
    else
        ps->pFirst = pNew;
    ps->pLast = pNew;
    const uint32_t nAfter = Counted({WriteHvcCBox}, s, CtxOf(pInst), pInst->pConfig);
    if (pLast)
        pLast->pNext = nullptr;
    else
        ps->pFirst = nullptr;
    ps->pLast = pLast;
    return nAfter - nBefore;
}
