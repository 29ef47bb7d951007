// Sample ingestion: one frame in, one sample (and hint sample) out and recorded.
#include "core.h"
#include "core_codecs.h"
#include "fragment.h"
#include "hint/rtp_hint.h"
#include "ingest.h"

namespace {

// The budget's charge per sample, and again per hint sample: the bound by
// which a write is refused (MUX_ERR_MOOVBUF) that hosts have always met. The
// tables' real growth depends on runs and chunks and is the close's to
// measure; a debug build checks there that the moov stays within the
// estimate's promise.
constexpr uint32_t kMoovBudgetPerSample = 16;
// Readers take ctts offsets and the version-0 media_time as signed 32-bit.
constexpr int64_t kMaxOffsetSpread = 0x7FFFFFFF;
constexpr uint64_t kOneSecond = 1ull << 20; // duration units are 2^-20 s

// Everything a write may change, so a failed write can leave no trace.
struct WriteSnapshot {
    StreamRecord* pStream;
    StreamRecord stStream;
    const CoreCodec* pCodec;
    CodecSnapshot stConfig;
    StreamRecord* pHint;
    StreamRecord stHint;
    HintInfo stHintInfo;
    HintStats stHintStats;
    uint64_t nFileOffset;
    uint64_t nMdatPayload;
    uint32_t nMoovBudget;
    uint32_t nFtypSize;
    uint32_t nMark;
    uint8_t bFirstWrite;
};

void TakeSnapshot(Instance* pInst, StreamRecord* pStream, StreamRecord* pHint, WriteSnapshot* w) {
    BufCtx* c = CtxOf(pInst);
    w->pStream = pStream;
    w->stStream = *pStream;
    w->pCodec = CoreCodecOfStream(pStream);
    if (w->pCodec && w->pCodec->pfnSaveConfig) w->pCodec->pfnSaveConfig(pStream, &w->stConfig);
    w->pHint = pHint;
    if (pHint) {
        w->stHint = *pHint;
        w->stHintInfo = *pHint->pHintInfo;
        if (pHint->pHintInfo->pStats) w->stHintStats = *pHint->pHintInfo->pStats;
    }
    w->nFileOffset = pInst->nFileOffset;
    w->nMdatPayload = c->nMdatPayload;
    w->nMoovBudget = pInst->nMoovBudget;
    w->nFtypSize = c->nFtypSize;
    w->nMark = ArenaMark(c);
    w->bFirstWrite = pInst->bFirstWrite;
}

void RestoreStream(StreamRecord* pStream, const StreamRecord& saved) {
    if (saved.pLastSample) saved.pLastSample->pNext = nullptr;
    *pStream = saved;
}

uint32_t Restore(Instance* pInst, const WriteSnapshot& w, uint32_t nStatus) {
    BufCtx* c = CtxOf(pInst);
    RestoreStream(w.pStream, w.stStream);
    if (w.pCodec && w.pCodec->pfnRestoreConfig) w.pCodec->pfnRestoreConfig(w.pStream, w.stConfig);
    if (w.pHint) {
        RestoreStream(w.pHint, w.stHint);
        *w.pHint->pHintInfo = w.stHintInfo;
        if (w.pHint->pHintInfo->pStats) *w.pHint->pHintInfo->pStats = w.stHintStats;
    }
    pInst->nFileOffset = w.nFileOffset;
    c->nMdatPayload = w.nMdatPayload;
    pInst->nMoovBudget = w.nMoovBudget;
    c->nFtypSize = w.nFtypSize;
    pInst->bFirstWrite = w.bFirstWrite;
    ReleaseTo(c, w.nMark);
    return nStatus;
}

uint32_t WriteLeadingBoxes(Instance* pInst, FileWriteDesc* pResult) {
    uint32_t nStatus;
    if (!pInst->pConfig->bMoovFirst) {
        uint32_t nFtyp = 0;
        nStatus = WriteFtypBox(pInst, kSelOut, &nFtyp);
        if (nStatus != MUX_OK) return nStatus;
        // Media first: the final mdat header goes right behind this ftyp.
        CtxOf(pInst)->nFtypSize = nFtyp;
        pResult->bAbsolute = 0;
        pResult->nPosition = 0;
    } else {
        pResult->bAbsolute = 1;
    }
    nStatus = WriteFreeHeader(pInst, kSelOut, 8);
    if (nStatus != MUX_OK) return nStatus;
    return WriteMdatHeader(pInst); // size 8 for now; the close writes the final one
}

uint16_t StoredFrameType(uint32_t nFrameType) {
    return nFrameType > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(nFrameType);
}

void FillSample(SampleRecord* r, const StreamRecord* s, const SampleInfo* si, uint32_t nSize, uint64_t nOffset) {
    r->nEitsValue = si->nEitsValue;
    r->nGapCount = si->nGapCount;
    r->nSize = nSize;
    r->nOffset = nOffset;
    const StreamParams* p = s->pParams;
    if (p->nKind == ORVEX_KIND_VIDEO) {
        r->nFrameType = StoredFrameType(si->nFrameType);
        r->bEvent = si->bEvent;
        r->nDurationMs = static_cast<uint32_t>(si->nDurationMs);
        r->nCompositionOffsetMs = si->nCompositionOffsetMs;
        r->nRate = static_cast<const VideoParams*>(p->pKindParams)->nFrameRate;
    } else if (p->nKind == ORVEX_KIND_AUDIO) {
        r->nDurationMs = static_cast<uint32_t>(si->nDurationMs);
        r->nRate = static_cast<const AudioParams*>(p->pKindParams)->nSampleRate * 1000u;
    } else {
        // A command sample of systems mode lasts the track's one second.
        r->nDurationMs = kMillisecondTimescale;
        r->nRate = 1000;
    }
}

bool IsVideo(const StreamRecord* s) { return s->pParams->nKind == ORVEX_KIND_VIDEO; }

// Offsets spread wider than a signed 32-bit field would come out of ctts
// negative after the shift.
bool OffsetFits(const StreamRecord* s, int32_t nOffset) {
    if (!IsVideo(s) || s->nSampleCount == 0) return true;
    const int64_t lo = nOffset < s->nMinCompositionOffsetMs ? nOffset : s->nMinCompositionOffsetMs;
    const int64_t hi = nOffset > s->nMaxCompositionOffsetMs ? nOffset : s->nMaxCompositionOffsetMs;
    return hi - lo <= kMaxOffsetSpread;
}

// Video, before the sample is appended: its decode time is the durations so
// far. The presentation starts at the earliest picture a decoder outputs.
void TrackComposition(StreamRecord* s, int32_t nOffset, uint32_t nDurationMs, bool bNotOutput) {
    const int64_t nPresent = static_cast<int64_t>(s->nDecodeTimeMs) + nOffset;
    if (s->nSampleCount == 0) {
        s->nMinCompositionOffsetMs = s->nMaxCompositionOffsetMs = nOffset;
        s->nEarliestCompositionMs = nPresent;
        s->bEarliestFromOutput = !bNotOutput;
    } else {
        if (nOffset < s->nMinCompositionOffsetMs) s->nMinCompositionOffsetMs = nOffset;
        if (nOffset > s->nMaxCompositionOffsetMs) s->nMaxCompositionOffsetMs = nOffset;
        if (!bNotOutput && (nPresent < s->nEarliestCompositionMs || !s->bEarliestFromOutput)) {
            s->nEarliestCompositionMs = nPresent;
            s->bEarliestFromOutput = 1;
        }
    }
    s->nDecodeTimeMs += nDurationMs;
}

void Append(StreamRecord* s, SampleRecord* r) {
    if (s->pLastSample) {
        s->pLastSample->pNext = r;
        if (r->nSize != s->pFirstSample->nSize) s->bConstantSize = 0;
    } else {
        s->pFirstSample = r;
        s->bConstantSize = 1;
    }
    s->pLastSample = r;
    ++s->nSampleCount;
}

// Adds num / den units of 2^-20 s to the stream's duration. The division's
// remainder is carried to the next sample, so the duration is the exact sum
// truncated once rather than a sum of truncations: 25 samples of 40 ms are
// exactly one second, not 1048575 units, and the track headers do not come
// out a sample's fraction short of the time-to-sample table.
void AddDuration(StreamRecord* s, uint64_t num, uint32_t den) {
    const uint64_t t = num + s->nDurationRemainder;
    s->nDuration += t / den;
    s->nDurationRemainder = static_cast<uint32_t>(t % den);
}

void AddMediaDuration(StreamRecord* s, const SampleInfo* si) {
    if (s->pParams->nKind == ORVEX_KIND_VIDEO || s->pParams->nKind == ORVEX_KIND_AUDIO)
        AddDuration(s, static_cast<uint64_t>(static_cast<uint32_t>(si->nDurationMs)) << 20,
                    s->nMediaTimescale ? s->nMediaTimescale : kMillisecondTimescale);
    else
        s->nDuration += kOneSecond;
}

// Duration of the next hint sample in the hint track's timescale: the hinted
// sample's decode times converted to the RTP clock, start and end, so a
// server's timestamps stay on the media's timeline without drifting.
// MUX_ERR_PARAM when it does not fit a 32-bit stts delta.
uint32_t NextHintDuration(const StreamRecord* pHint, const StreamRecord* pMedia, uint32_t nMediaDuration,
                          uint32_t* pDuration) {
    const uint32_t nFrom = pMedia->nMediaTimescale ? pMedia->nMediaTimescale : kMillisecondTimescale;
    const uint32_t nTo = pHint->nMediaTimescale;
    if (!nTo) return MUX_ERR_PARAM;
    const uint64_t nStart = pHint->pHintInfo->nMediaTime;
    const uint64_t d = ConvertTime(nStart + nMediaDuration, nFrom, nTo) - ConvertTime(nStart, nFrom, nTo);
    if (d > 0xFFFFFFFFu) return MUX_ERR_PARAM;
    *pDuration = static_cast<uint32_t>(d);
    return MUX_OK;
}

// Records the hint sample the generator appends behind the media sample.
uint32_t AddHintSample(BufCtx* c, StreamRecord* pMedia, StreamRecord* pHint, const SampleInfo* si,
                       uint32_t nPayloadPos, uint32_t nPayloadLength, uint64_t nOffset, uint32_t* pH) {
    HintInfo* pInfo = pHint->pHintInfo;
    const uint32_t nMediaDuration = static_cast<uint32_t>(si->nDurationMs);
    uint32_t nDuration = 0;
    uint32_t nStatus = NextHintDuration(pHint, pMedia, nMediaDuration, &nDuration);
    if (nStatus != MUX_OK) return nStatus;
    pInfo->nHintSampleSize = 0;
    const uint64_t nRtpBefore = pInfo->pStats ? pInfo->pStats->anCounter[kStatTotalBytes] : 0;
    nStatus = PacketizeSample(pHint, c, nPayloadLength, nPayloadPos);
    if (nStatus != MUX_OK) return nStatus;
    *pH = pInfo->nHintSampleSize;
    const uint64_t nRtpBytes = pInfo->pStats ? pInfo->pStats->anCounter[kStatTotalBytes] - nRtpBefore : 0;
    auto* r = CarveZeroed<SampleRecord>(c);
    if (!r) return MUX_ERR_WORKAREA;
    r->nSize = *pH;
    r->nOffset = nOffset;
    r->nGapCount = si->nGapCount;
    r->nDurationMs = nDuration;
    // What the packets of this sample send, for the hint track's bit rates.
    r->nRtpBytes = nRtpBytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(nRtpBytes);
    if (pMedia->pParams->nKind == ORVEX_KIND_VIDEO) {
        r->nFrameType = StoredFrameType(si->nFrameType);
        r->bEvent = si->bEvent;
        r->nCompositionOffsetMs = si->nCompositionOffsetMs;
    }
    Append(pHint, r);
    AddDuration(pHint, static_cast<uint64_t>(nDuration) << 20, pHint->nMediaTimescale);
    pInfo->nMediaTime += nMediaDuration;
    return MUX_OK;
}

} // namespace

uint32_t WriteSample(Instance* pInst, const WriteRequest* req) {
    if (!ValidDesc(req->pInput) || !ValidDesc(req->pOutput)) return MUX_ERR_PARAM;
    BufCtx* c = CtxOf(pInst);
    StreamRecord* s = FindStream(pInst, req->nStreamId);
    if (!s || s->pHintInfo || !s->pParams) return MUX_ERR_PARAM;
    const StreamParams* pParams = s->pParams;
    const CoreCodec* pCodec = CoreCodecOf(pParams->nCodec);
    if (!pCodec) return MUX_FAIL;
    if (!OffsetFits(s, req->pSampleInfo->nCompositionOffsetMs)) return MUX_ERR_PARAM;
    StreamRecord* pHint = nullptr;
    if (pParams->bHint == 1) {
        pHint = s->pNext;
        if (!pHint || !pHint->pHintInfo) return MUX_FAIL;
    }

    // The lent area. Command samples go behind the bytes the caller already
    // has in its systems buffer (pResult->nLength on entry).
    const BufDesc* o = req->pOutput;
    uint32_t nBase = o->nOffset;
    if (pCodec->bBehindSystemsBuffer) {
        if (req->pResult->nLength > o->nSize - o->nOffset) return MUX_ERR_OUTBUF;
        nBase += req->pResult->nLength;
    }
    c->stOut = Cursor{o->pBuf + nBase, o->nSize - nBase, 0, static_cast<uint32_t>(MUX_ERR_OUTBUF)};

    const SampleInfo* si = req->pSampleInfo;
    const bool bFragmented = FragmentOf(pInst) != nullptr;
    // Fragmented: the sample may start the next fragment, whose predecessor
    // is finished now, whatever becomes of this write.
    if (bFragmented) {
        const uint32_t nCut = FragmentBeforeSample(pInst, s, si);
        if (nCut != MUX_OK) return nCut;
    }

    WriteSnapshot w;
    TakeSnapshot(pInst, s, pHint, &w);
    FileWriteDesc* pResult = req->pResult;
    const bool bFirst = pInst->bFirstWrite == 1;
    uint32_t nStatus;
    if (bFirst && !bFragmented) {
        nStatus = WriteLeadingBoxes(pInst, pResult);
        if (nStatus != MUX_OK) return Restore(pInst, w, nStatus);
    } else {
        pResult->bAbsolute = 0;
        pResult->nPosition = 0;
    }
    // A sample that opens a fragment has the fragment's header room in front.
    const uint32_t nLead = bFragmented && !bFirst ? FragmentLead(pInst) : 0;
    if (nLead) {
        if (Room(&c->stOut) < nLead) return Restore(pInst, w, MUX_ERR_OUTBUF);
        WriteFragmentLead(pInst, c->stOut.pBuf + c->stOut.nPos);
        c->stOut.nPos += nLead;
        pInst->nFileOffset += nLead;
    }

    const uint32_t P = c->stOut.nPos;
    uint32_t L = 0;
    bool bNotOutput = false;
    const uint8_t nDescriptionsBefore = s->nAvcDescriptions;
    nStatus = pCodec->pfnPlace(pInst, s, req->pInput->pBuf + req->pInput->nOffset, si->nSize, &L, &bNotOutput);
    if (nStatus != MUX_OK) return Restore(pInst, w, nStatus);
    if (bFirst && bFragmented) {
        uint32_t nInit = 0;
        nStatus = WriteInitSegment(pInst, P, L, &nInit);
        if (nStatus != MUX_OK) return Restore(pInst, w, nStatus);
        c->stOut.nPos += nInit;
        pInst->nFileOffset += P + nInit;
        pInst->bFirstWrite = 0;
    } else if (bFirst) {
        if (!pInst->pConfig->bMoovFirst) {
            pInst->nFileOffset += P;
        } else {
            pResult->nPosition = c->stMoov.nSize;
            pInst->nFileOffset += static_cast<uint64_t>(c->stMoov.nSize) + P;
        }
        pInst->bFirstWrite = 0;
    }
    c->stOut.nPos += L;

    auto* r = bFragmented ? FragmentRecord(pInst, s) : CarveZeroed<SampleRecord>(c);
    if (!r) return Restore(pInst, w, MUX_ERR_WORKAREA);
    uint32_t nExtra = 0; // moov bytes beyond the sample tables: ctts runs, sample descriptions
    if (IsVideo(s)) {
        nExtra = CttsCharge(s, si->nCompositionOffsetMs);
        TrackComposition(s, si->nCompositionOffsetMs, static_cast<uint32_t>(si->nDurationMs), bNotOutput);
    }
    FillSample(r, s, si, L, pInst->nFileOffset);
    if (s->nAvcDescriptions > 1) {
        r->nDescription = static_cast<uint8_t>(s->nAvcDescriptions - 1);
        if (s->nAvcDescriptions != nDescriptionsBefore) nExtra += DescriptionCharge(pInst, s, s->pLastAvcParamSets);
    }
    Append(s, r);
    AddMediaDuration(s, si);
    pInst->nFileOffset += L;

    uint32_t H = 0;
    if (pHint) {
        nStatus = AddHintSample(c, s, pHint, si, P, L, pInst->nFileOffset, &H);
        if (nStatus != MUX_OK) return Restore(pInst, w, nStatus);
    }

    pResult->nLength = c->stOut.nPos;
    pInst->nFileOffset += H;
    c->nMdatPayload += static_cast<uint64_t>(L) + H;
    if (bFragmented) {
        // The moov holds no sample tables: what bounds a fragment is its
        // reserved room, checked before the sample was taken.
        FragmentTakeSample(pInst, s, r, si);
        return MUX_OK;
    }

    const uint64_t nBudget =
        static_cast<uint64_t>(pInst->nMoovBudget) + kMoovBudgetPerSample * (pHint ? 2 : 1) + nExtra;
    if (nBudget > c->stMoov.nSize) return Restore(pInst, w, MUX_ERR_MOOVBUF);
    pInst->nMoovBudget = static_cast<uint32_t>(nBudget);
    return MUX_OK;
}

extern "C" uint32_t Orvex_Write(Instance* pInst, const WriteRequest* req) {
    if (!pInst || !req) return MUX_ERR_PARAM;
    if (!pInst->bSystemsMode && req->nStreamId > pInst->nStreamCount) return MUX_ERR_PARAM;
    if (!req->pInput || !req->pOutput || !req->pSampleInfo || !req->pResult) return MUX_ERR_PARAM;
    // The scene-description and object-descriptor streams are fed by the close
    // alone: their payload goes behind the systems buffer's bytes, not at the
    // output cursor, and would land over a first write's leading boxes.
    const StreamRecord* s = FindStream(pInst, req->nStreamId);
    if (s && s->pParams && (s->pParams->nKind == ORVEX_KIND_SCENE || s->pParams->nKind == ORVEX_KIND_OD))
        return MUX_ERR_PARAM;
    return WriteSample(pInst, req);
}
