// Sample table family: stbl and its tables stts, ctts, stsc, stsz, stco/co64, stss,
// evnt and eits. Each table is one pass over the sample list straight into
// the moov buffer; entry counts are stored into their placeholder afterwards.
#include "boxes/boxes.h"

using namespace boxes;

namespace {

// A chunk is a maximal run of samples each ending where the next begins, all
// of one sample description.
// Calls f(nChunkNumber, pFirstSample, nSamplesInChunk) for every chunk in order.
template <typename F>
void ForEachChunk(const StreamRecord* s, F&& f) {
    const SampleRecord* pFirst = s->pFirstSample;
    uint32_t nChunk = 0;
    uint32_t nInChunk = 0;
    for (const SampleRecord* p = s->pFirstSample; p; p = p->pNext) {
        ++nInChunk;
        const SampleRecord* n = p->pNext;
        if (!n || p->nOffset + p->nSize != n->nOffset || p->nDescription != n->nDescription) {
            f(++nChunk, pFirst, nInChunk);
            pFirst = n;
            nInChunk = 0;
        }
    }
}

// stss and evnt: the numbers (from 1) of the samples that `listed` accepts;
// no box at all when none is.
template <typename Pred>
uint32_t WriteSampleNumberBox(Cursor* c, const StreamRecord* s, const char* type, Pred listed) {
    BoxScope box{};
    uint32_t nCountAt = kNoPlace;
    uint32_t nListed = 0;
    uint32_t status = MUX_OK;
    uint32_t nNumber = 0;
    for (const SampleRecord* p = s->pFirstSample; p; p = p->pNext) {
        ++nNumber;
        if (!listed(*p)) continue;
        if (nListed++ == 0) {
            box = OpenFullBox(c, type, 0, 0);
            if (!IsOpen(box)) return box.nStatus;
            status = PutCountPlaceholder(c, &nCountAt);
        }
        status |= PutU32(c, nNumber); // sample_number
    }
    if (nListed == 0) return MUX_OK;
    StoreCount(c, nCountAt, nListed);
    return CloseBox(box, status);
}

// stts and ctts: (sample_count, value) for each run of samples with one value.
template <typename Value>
uint32_t WriteRunTable(Cursor* c, const StreamRecord* s, const char* type, Value valueOf) {
    const BoxScope box = OpenFullBox(c, type, 0, 0);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nCountAt = kNoPlace;
    uint32_t status = PutCountPlaceholder(c, &nCountAt);
    uint32_t nRuns = 0;
    uint32_t nRun = 0;
    for (const SampleRecord* p = s->pFirstSample; p; p = p->pNext) {
        ++nRun;
        const uint32_t v = valueOf(*p);
        if (!p->pNext || valueOf(*p->pNext) != v) {
            ++nRuns;
            status |= PutU32(c, nRun); // sample_count
            status |= PutU32(c, v);    // sample_delta, sample_offset
            nRun = 0;
        }
    }
    StoreCount(c, nCountAt, nRuns);
    return CloseBox(box, status);
}

uint32_t WriteChunkOffsets(Cursor* c, const StreamRecord* s, bool b64) {
    const BoxScope box = OpenFullBox(c, b64 ? "co64" : "stco", 0, 0);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nCountAt = kNoPlace;
    uint32_t status = PutCountPlaceholder(c, &nCountAt);
    uint32_t nChunks = 0;
    ForEachChunk(s, [&](uint32_t, const SampleRecord* pFirst, uint32_t) {
        ++nChunks;
        status |= b64 ? PutU64(c, pFirst->nOffset)
                      : PutU32(c, static_cast<uint32_t>(pFirst->nOffset)); // chunk_offset
    });
    StoreCount(c, nCountAt, nChunks);
    return CloseBox(box, status);
}

} // namespace

bool NeedsCo64(const StreamRecord* pStream, uint64_t nMdatPayload) {
    if (nMdatPayload >= kMaxU32) return true;
    bool bWide = false;
    ForEachChunk(pStream, [&](uint32_t, const SampleRecord* pFirst, uint32_t) {
        if (pFirst->nOffset > kMaxU32) bWide = true;
    });
    return bWide;
}

// stbl, in minf.
uint32_t WriteStblBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream) || !w->pBufCtx) return MUX_ERR_PARAM;
    const BoxScope stbl = OpenBox(w->pCursor, "stbl");
    if (!IsOpen(stbl)) return stbl.nStatus;

    uint32_t status = WriteStsdBox(w, pStream);
    if (status == MUX_OK) status = WriteSttsBox(w, pStream);
    if (status == MUX_OK) status = WriteCttsBox(w, pStream);
    if (status == MUX_OK) status = WriteStscBox(w, pStream);
    if (status == MUX_OK) status = WriteStszBox(w, pStream);
    if (status == MUX_OK)
        status = NeedsCo64(pStream, w->pBufCtx->nMdatPayload) ? WriteCo64Box(w, pStream)
                                                              : WriteStcoBox(w, pStream);
    if (!IsHint(pStream) && KindOf(pStream) == ORVEX_KIND_VIDEO) {
        if (status == MUX_OK) status = WriteStssBox(w, pStream);
        if (status == MUX_OK) status = WriteEvntBox(w, pStream);
    }
    if (status == MUX_OK) status = WriteEitsBox(w, pStream);
    return CloseBox(stbl, status);
}

// stts, in stbl. Durations are in the track's media timescale; the
// gap counts of the samples leave the table alone.
uint32_t WriteSttsBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteRunTable(w->pCursor, pStream, "stts", [](const SampleRecord& r) { return r.nDurationMs; });
}

// ctts, in stbl of a video track with reordered pictures: runs of equal
// composition offsets, shifted by the track's smallest so none is negative.
uint32_t WriteCttsBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    if (!HasCompositionOffsets(pStream)) return MUX_OK;
    const int64_t nShift = pStream->nMinCompositionOffsetMs;
    return WriteRunTable(w->pCursor, pStream, "ctts", [nShift](const SampleRecord& r) {
        return static_cast<uint32_t>(r.nCompositionOffsetMs - nShift);
    });
}

// stsc, in stbl: an entry wherever the samples per chunk or the sample
// description change.
uint32_t WriteStscBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const BoxScope box = OpenFullBox(c, "stsc", 0, 0);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nCountAt = kNoPlace;
    uint32_t status = PutCountPlaceholder(c, &nCountAt);

    uint32_t nEntries = 0;
    uint32_t nLastPerChunk = 0;
    uint32_t nLastDescription = 0;
    ForEachChunk(pStream, [&](uint32_t nChunk, const SampleRecord* pFirst, uint32_t nInChunk) {
        const uint32_t nDescription = pFirst->nDescription + 1u;
        if (nInChunk == nLastPerChunk && nDescription == nLastDescription) return;
        nLastPerChunk = nInChunk;
        nLastDescription = nDescription;
        ++nEntries;
        status |= PutU32(c, nChunk);       // first_chunk
        status |= PutU32(c, nInChunk);     // samples_per_chunk
        status |= PutU32(c, nDescription); // sample_description_index
    });
    StoreCount(c, nCountAt, nEntries);
    return CloseBox(box, status);
}

// stsz, in stbl: one size for all when the samples are all of one size, else a table.
// A sample_size of 0 means "a table follows", so samples that are all empty
// (7-byte AAC frames, empty G.711 frames) get the table of zeros instead.
uint32_t WriteStszBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const BoxScope box = OpenFullBox(c, "stsz", 0, 0);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t status = MUX_OK;

    const uint32_t nFirstSize = pStream->pFirstSample ? pStream->pFirstSample->nSize : 0;
    if (pStream->bConstantSize && (nFirstSize != 0 || pStream->nSampleCount == 0)) {
        status |= PutU32(c, nFirstSize); // sample_size
        status |= PutU32(c, pStream->nSampleCount); // sample_count
    } else {
        status |= PutU32(c, 0);                     // sample_size: per sample
        status |= PutU32(c, pStream->nSampleCount); // sample_count
        uint32_t i = 0;
        for (const SampleRecord* p = pStream->pFirstSample; p && i < pStream->nSampleCount;
             p = p->pNext, ++i)
            status |= PutU32(c, p->nSize); // entry_size
    }
    return CloseBox(box, status);
}

// stco, in stbl: 32-bit chunk offsets.
uint32_t WriteStcoBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteChunkOffsets(w->pCursor, pStream, false);
}

// co64, in stbl: 64-bit chunk offsets.
uint32_t WriteCo64Box(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteChunkOffsets(w->pCursor, pStream, true);
}

// stss, in stbl of a video track: the sync samples.
uint32_t WriteStssBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteSampleNumberBox(w->pCursor, pStream, "stss",
                                [](const SampleRecord& r) { return r.nFrameType == 1; });
}

// evnt, in stbl of a video track: the event samples.
uint32_t WriteEvntBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteSampleNumberBox(w->pCursor, pStream, "evnt",
                                [](const SampleRecord& r) { return r.bEvent == 1; });
}

// eits, in stbl: one 64-bit value per sample.
uint32_t WriteEitsBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const BoxScope box = OpenFullBox(c, "eits", 0, 0);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t status = MUX_OK;
    status |= PutU32(c, pStream->nSampleCount); // entry_count
    uint32_t i = 0;
    for (const SampleRecord* p = pStream->pFirstSample; p && i < pStream->nSampleCount;
         p = p->pNext, ++i)
        status |= PutU64(c, p->nEitsValue);
    return CloseBox(box, status);
}
