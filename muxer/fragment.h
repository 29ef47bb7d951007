// Fragmented layout: the state of the open fragment and the entry points the
// write, registration and close paths branch to. Everything lives in the work
// area; the sample records of one fragment are a fixed pool per track, reused
// from fragment to fragment, so nothing grows with the recording.
#pragma once

#include <cstring>

#include "core.h"

// One track of the fragmented layout.
struct FragTrack {
    StreamRecord* pStream;
    SampleRecord* pPool; // nCap records, the open fragment's samples
    uint32_t nCap;
    uint32_t nCount;      // samples in the open fragment
    uint32_t nRuns;       // runs of this track's samples in the open fragment's mdat
    uint32_t nMaxCount;   // most samples a fragment held so far
    uint64_t nDecodeTime; // media timescale: decode time of the next sample
    uint64_t nFragDecode; // media timescale: decode time of the open fragment's first sample
    uint32_t nIndexEntries; // fragments with a sync sample of the track (tfra entries)
    uint8_t bVideo;
    uint8_t bAllSync;      // every sample is a sync sample (audio, JPEG)
    uint8_t bShiftKnown;   // nCtsShift fixed (at the first fragment's close)
    int64_t nCtsShift;     // subtracted from every composition offset
    uint32_t nElstAt;      // video: the edit's media_time inside the init moov
};

struct FragmentState {
    uint32_t nTargetMs;
    uint64_t nTarget; // 2^-20 s
    OrvexWriteAtFn pfnWriteAt;
    OrvexReadAtFn pfnReadAt;
    void* pHost;
    FragTrack* pTracks;
    uint32_t nTracks;
    uint8_t bOpen;         // a fragment holds samples
    uint8_t bUserBrands;   // the caller chose the brands
    uint32_t nSequence;    // of the open fragment, from 1
    uint64_t nFragStart;   // 2^-20 s: decode time the open fragment starts at
    uint64_t nSampleStart; // 2^-20 s: start of the sample being written
    uint64_t nFragPos;     // file position of the open fragment's reserved header room
    uint32_t nReserve;     // bytes reserved there for free and moof; the mdat header follows
    uint64_t nMoofPos;     // where the closing fragment's moof goes: the end of that room
    uint32_t nMoofBytes;   // the open fragment's moof size as it stands
    uint32_t nMaxMoof;     // largest moof so far
    uint64_t nMdatPayload; // media bytes of the open fragment
    int32_t nLastTrack;    // track of the last sample placed, -1 none
    uint64_t nFirstFragPos;
    uint32_t nFragments;   // closed fragments
    uint64_t nInitMoovPos; // where the init segment's moov lies
    uint32_t nMvhdAt;      // offsets inside that moov: mvhd and mehd
    uint32_t nMehdAt;
    uint64_t nNow;         // the movie's clock, read once
    uint8_t bFinalize;     // the close writes a complete moov instead of the mfra
};

inline FragmentState* FragmentOf(const Instance* pInst) {
    return pInst && pInst->pConfig ? pInst->pConfig->pFragment : nullptr;
}

// Open: the state record, when the caller asked for fragments.
uint32_t OpenFragments(Instance* pInst, const OpenParams* pParams);
// Registration: what the layout refuses (hint tracks, systems mode, moov
// first, streams after the first write).
uint32_t CheckFragmentStream(const Instance* pInst, const StreamDesc* d);
// Write, before anything is taken: closes the open fragment when this sample
// starts the next one (the fragment's headers go into the file now).
uint32_t FragmentBeforeSample(Instance* pInst, StreamRecord* s, const SampleInfo* si);
// Write: the record the sample goes into (a pool slot), not yet taken.
SampleRecord* FragmentRecord(Instance* pInst, StreamRecord* s);
// Write, first sample: the init segment and the first fragment's header room
// in front of the payload at out[P, P + L); *pLead receives their length.
uint32_t WriteInitSegment(Instance* pInst, uint32_t P, uint32_t L, uint32_t* pLead);
// Write, after success: the sample belongs to the open fragment. The room a
// fragment opening needs in front of the payload comes from FragmentLead.
uint32_t FragmentLead(Instance* pInst);
void WriteFragmentLead(Instance* pInst, uint8_t* p);
void FragmentTakeSample(Instance* pInst, StreamRecord* s, SampleRecord* r, const SampleInfo* si);
// Close: the last fragment, the mfra, the movie durations.
uint32_t CloseFragments(Instance* pInst, const CloseRequest* req);
// Close, finishing a normal MP4 (muxer/fragment_finalize.cpp): a complete
// moov behind the last fragment, then the init moov and the moofs made free.
uint32_t FinalizeFragments(Instance* pInst);
// Estimate of the fragmented layout.
uint32_t EstimateFragmented(const EstimateInput* pInput, EstimateResult* pResult);

// Boxes (muxer/boxes/fragment_boxes.cpp).
// ftyp of the layout: "iso6" with "iso6", "isom", "mp41", and "cmfc" where
// the file is one CMAF track (H.264, H.265 or AAC, one track).
uint32_t WriteFragmentFtypBox(Cursor* c, Instance* pInst);
// moov of the init segment: every track with its sample entry and empty
// tables, and mvex (mehd, one trex per track). Offsets of mvhd and mehd
// inside it go to the state.
uint32_t WriteInitMoovBox(const WriterCtx* w, Instance* pInst);
// moof of the open fragment at c; nReserve is the room in front of the
// mdat header (data offsets count from the moof's first byte).
uint32_t WriteMoofBox(Cursor* c, Instance* pInst);
// Bytes the open fragment's moof takes with one more sample of track t.
uint32_t MoofBytesWith(const FragmentState* f, uint32_t t);
// The moof's size for the counts: fixed part plus per-track and per-sample bytes.
uint32_t MoofBytesFor(const FragmentState* f, const uint32_t* pCounts, const uint32_t* pRuns);

// Buffered appends through the host's positional write: bytes go to pBuf and
// reach the file at nPos, in order, whenever the buffer fills or on Flush.
// bOk turns false at the first failed write.
struct HostAppender {
    const FragmentState* f;
    uint8_t* pBuf;
    uint32_t nSize;
    uint32_t nUsed;
    uint64_t nPos;
    bool bOk;
    void Flush() {
        if (bOk && nUsed && f->pfnWriteAt(f->pHost, nPos, pBuf, nUsed) != 0) bOk = false;
        nPos += nUsed;
        nUsed = 0;
    }
    void Bytes(const uint8_t* p, uint32_t n) {
        while (n) {
            if (nUsed == nSize) Flush();
            const uint32_t k = n < nSize - nUsed ? n : nSize - nUsed;
            std::memcpy(pBuf + nUsed, p, k);
            nUsed += k;
            p += k;
            n -= k;
        }
    }
    void Put(uint64_t v, unsigned w) {
        uint8_t a[8];
        StoreBE(a, v, w);
        Bytes(a, w);
    }
    void Tag(const char* t) { Bytes(reinterpret_cast<const uint8_t*>(t), 4); }
    // A box header of nBoxSize; a full box's version and flags are 0.
    void Header(uint64_t nBoxSize, const char* t, bool bFull = false) {
        Put(nBoxSize, 4);
        Tag(t);
        if (bFull) Put(0, 4);
    }
};
