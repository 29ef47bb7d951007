// Finalisation: systems-mode command samples, final mdat header, moov and the
// write descriptors of both layouts.
#include "core.h"
#include "core_codecs.h"
#include "fragment.h"
#include "ingest.h"

namespace {

// BIFS scene commands and object-descriptor updates (ISO/IEC 14496-1) by the
// kinds registered.
constexpr uint8_t kSceneVideo[] = {0xC0, 0x10, 0x12, 0x61, 0x04, 0x1F, 0xC0, 0x00, 0x00, 0x1F,
                                   0xC0, 0x00, 0x00, 0x44, 0x28, 0x22, 0x82, 0x9F, 0x80};
constexpr uint8_t kSceneAudio[] = {0xC0, 0x10, 0x12, 0x81, 0x93, 0x02, 0xA0, 0x57, 0xC0};
constexpr uint8_t kSceneBoth[] = {0xC0, 0x10, 0x12, 0x81, 0x93, 0x02, 0xA0, 0x57, 0x26, 0x10, 0x41, 0xFC,
                                  0x00, 0x00, 0x01, 0xFC, 0x00, 0x00, 0x04, 0x42, 0x82, 0x28, 0x29, 0xF8};
// OD update (tag 1) holding OD 20 (video) and/or OD 10 (audio), each with an
// ES_ID reference into the mpod track reference.
constexpr uint8_t kOdVideo[] = {0x01, 0x08, 0x11, 0x06, 0x05, 0x1F, 0x0F, 0x02, 0x00, 0x01};
constexpr uint8_t kOdAudio[] = {0x01, 0x08, 0x11, 0x06, 0x02, 0x9F, 0x0F, 0x02, 0x00, 0x01};
constexpr uint8_t kOdBoth[] = {0x01, 0x10, 0x11, 0x06, 0x05, 0x1F, 0x0F, 0x02, 0x00,
                               0x01, 0x11, 0x06, 0x02, 0x9F, 0x0F, 0x02, 0x00, 0x02};

struct ByteString {
    const uint8_t* p;
    uint32_t n;
};

template <size_t N>
constexpr ByteString Bytes(const uint8_t (&a)[N]) { return {a, static_cast<uint32_t>(N)}; }

// Records one command sample in the systems buffer behind what it holds.
uint32_t WriteCommandSample(Instance* pInst, const StreamRecord* s, ByteString b, const CloseRequest* req) {
    BufDesc stIn{const_cast<uint8_t*>(b.p), 0, b.n};
    SampleInfo stInfo{};
    stInfo.nSize = b.n;
    FileWriteDesc stResult{};
    stResult.nLength = req->pSystemsWrite->nLength;
    WriteRequest stReq{s->nStreamId, &stIn, req->pSystemsBuf, &stInfo, &stResult};
    const uint32_t nStatus = WriteSample(pInst, &stReq);
    if (nStatus == MUX_OK) req->pSystemsWrite->nLength += stResult.nLength;
    return nStatus;
}

uint32_t WriteCommandSamples(Instance* pInst, const CloseRequest* req) {
    StreamRecord* pScene = nullptr;
    StreamRecord* pOd = nullptr;
    for (StreamRecord* s = pInst->pStreamList; s; s = s->pNext) {
        if (s->pHintInfo || !s->pParams) continue;
        if (s->pParams->nKind == ORVEX_KIND_SCENE) {
            pScene = s;
            s->nKindMask = pInst->nKindMask;
        } else if (s->pParams->nKind == ORVEX_KIND_OD) {
            pOd = s;
            s->nKindMask = pInst->nKindMask;
        }
    }
    if (!pScene || !pOd) return MUX_FAIL;
    ByteString stScene = Bytes(kSceneBoth), stOd = Bytes(kOdBoth);
    if (pInst->nKindMask == kVideoMask) {
        stScene = Bytes(kSceneVideo);
        stOd = Bytes(kOdVideo);
    } else if (pInst->nKindMask == kAudioMask) {
        stScene = Bytes(kSceneAudio);
        stOd = Bytes(kOdAudio);
    }
    if (WriteCommandSample(pInst, pScene, stScene, req) != MUX_OK) return MUX_FAIL;
    if (WriteCommandSample(pInst, pOd, stOd, req) != MUX_OK) return MUX_FAIL;
    return MUX_OK;
}

#ifndef NDEBUG
// Moov bytes the caller chose and no estimate sees: user data, compatible
// brands, the decoder configurations copied from the streams (three times
// for a hinted stream, whose SDP carries them again in base64).
uint64_t CallerBytes(const Instance* pInst) {
    const MovieConfig* pConfig = pInst->pConfig;
    uint64_t n = uint64_t{4} * pConfig->nCompatBrands;
    if (pConfig->bUserData && pConfig->pUserData) n += pConfig->pUserData->nLength;
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext) {
        const StreamParams* p = s->pParams;
        if (!p) continue;
        if (p->bUserData && p->pUserData) n += p->pUserData->nLength;
        if (p->bHint == 1 && p->pHintParams && p->pHintParams->bUserData && p->pHintParams->pUserData)
            n += p->pHintParams->pUserData->nLength;
        const CoreCodec* pCodec = CoreCodecOfStream(s);
        const uint64_t nConfig = pCodec && pCodec->pfnConfigBytes ? pCodec->pfnConfigBytes(s) : 0;
        n += nConfig * (p->bHint == 1 ? 3 : 1);
    }
    return n;
}

bool AllDurationsEqual(const StreamRecord* s) {
    for (const SampleRecord* r = s->pFirstSample; r && r->pNext; r = r->pNext)
        if (r->pNext->nDurationMs != r->nDurationMs) return false;
    return true;
}

// Buffers sized by Orvex_EstimateBuffSize hold the moov: that is the
// estimate's promise to hosts. A debug build measures the moov at every
// close with the writers on a counting cursor and stops when it outgrows
// what the estimate gives for the streams as written (their sample counts,
// hint tracks, constant durations and sizes), beside the caller's bytes.
void CheckMoovWithinEstimate(Instance* pInst, uint64_t nNow) {
    BufCtx* c = CtxOf(pInst);
    const uint32_t nMark = ArenaMark(c); // the SDP text the count carves goes back
    Cursor stCount = CountingCursor();
    const WriterCtx w{&stCount, c, pInst->pConfig, nNow};
    uint32_t nLength = 0;
    const uint32_t nStatus = WriteMoovBox(&w, pInst, &nLength);
    ReleaseTo(c, nMark);
    if (nStatus != MUX_OK) return; // the real write reports it
    int64_t nTracks = 0, nWork = 0, nMoov = 0;
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext) {
        const StreamParams* p = s->pParams;
        if (s->pHintInfo || !p || (p->nKind != ORVEX_KIND_VIDEO && p->nKind != ORVEX_KIND_AUDIO)) continue;
        nTracks += p->bHint == 1 ? 2 : 1;
        EstimateEntry e{};
        e.nFrames = static_cast<int32_t>(s->nSampleCount);
        e.bHint = p->bHint == 1;
        e.bConstDuration = AllDurationsEqual(s);
        e.bConstSize = s->bConstantSize && s->pFirstSample && s->pFirstSample->nSize != 0;
        AddEstimateEntry(&e, &nWork, &nMoov);
    }
    nMoov += FileAllowance(nTracks);
    const uint64_t nPromised = static_cast<uint64_t>(nMoov) + CallerBytes(pInst);
    if (stCount.nPos > nPromised) {
        std::fprintf(stderr, "moov of %u bytes outgrew the estimate's %llu\n", stCount.nPos,
                     static_cast<unsigned long long>(nPromised));
        std::abort();
    }
    // Nor may the write's budget (16 bytes a sample and the measured charges)
    // have refused a sample that such buffers hold.
    if (pInst->nMoovBudget > nPromised) {
        std::fprintf(stderr, "moov budget of %u bytes passed the estimate's %llu\n", pInst->nMoovBudget,
                     static_cast<unsigned long long>(nPromised));
        std::abort();
    }
}
#endif

} // namespace

extern "C" uint32_t Orvex_LibClose(const CloseRequest* req, Instance** phInstance) {
    if (!phInstance || !*phInstance || !req || !req->pMoovWrite || !req->pOutput || !req->pOutputWrite ||
        !ValidDesc(req->pOutput))
        return MUX_ERR_PARAM;
    Instance* pInst = *phInstance;
    if (pInst->bSystemsMode && (!ValidDesc(req->pSystemsBuf) || !req->pSystemsWrite)) return MUX_ERR_PARAM;
    // Bytes already in the systems buffer would be written in front of the
    // scene sample, over the last bytes of the media data: the mdat has no
    // room for them.
    if (pInst->bSystemsMode && req->pSystemsWrite->nLength != 0) return MUX_ERR_PARAM;
    BufCtx* c = CtxOf(pInst);
    if (FragmentOf(pInst)) {
        const uint32_t nStatus = CloseFragments(pInst, req);
        if (nStatus == MUX_OK) *phInstance = nullptr;
        return nStatus;
    }

    if (pInst->bSystemsMode && WriteCommandSamples(pInst, req) != MUX_OK) return MUX_FAIL;
    // Media-first without a single write: no ftyp was ever handed out and the
    // final headers and the moov would both land at offset 0, one over the
    // other. There is no file to finish.
    if (!pInst->pConfig->bMoovFirst && pInst->bFirstWrite) return MUX_FAIL;

    const BufDesc* o = req->pOutput;
    c->stOut = Cursor{o->pBuf + o->nOffset, o->nSize - o->nOffset, 0, static_cast<uint32_t>(MUX_ERR_OUTBUF)};
    uint32_t nStatus;
    // free(8) + mdat while the box fits a 32-bit size, else the 16-byte
    // large-size mdat header in the same place.
    if (c->nMdatPayload + 8 <= 0xFFFFFFFFull) {
        nStatus = WriteFreeHeader(pInst, kSelOut, 8);
        if (nStatus != MUX_OK) return nStatus;
    }
    nStatus = WriteMdatHeader(pInst);
    if (nStatus != MUX_OK) return nStatus;
    req->pOutputWrite->nLength = c->stOut.nPos;

    c->stMoov.nPos = 0;
    uint32_t nMoovLength = 0;
    const WriterCtx w = MoovWriterOf(pInst, GetTime1904());
#ifndef NDEBUG
    CheckMoovWithinEstimate(pInst, w.nNow);
#endif
    if (pInst->pConfig->bMoovFirst) {
        uint32_t nFtyp = 0;
        nStatus = WriteFtypBox(pInst, kSelMoov, &nFtyp);
        if (nStatus != MUX_OK) return nStatus;
        nStatus = WriteMoovBox(&w, pInst, &nMoovLength);
        if (nStatus != MUX_OK) return nStatus;
        // The reserve up to the media data: a free box whose body is the gap
        // the first write left in the file, or zero bytes when no header fits.
        const uint32_t r = c->stMoov.nSize - c->stMoov.nPos;
        if (r >= 8)
            nStatus = WriteFreeHeader(pInst, kSelMoov, r);
        else if (r > 0)
            nStatus = PutZeros(&c->stMoov, r);
        if (nStatus != MUX_OK) return nStatus;
        req->pMoovWrite->bAbsolute = 1;
        req->pMoovWrite->nPosition = 0;
        req->pOutputWrite->bAbsolute = 1;
        req->pOutputWrite->nPosition = c->stMoov.nSize;
    } else {
        nStatus = WriteMoovBox(&w, pInst, &nMoovLength);
        if (nStatus != MUX_OK) return nStatus;
        req->pOutputWrite->bAbsolute = 1;
        req->pOutputWrite->nPosition = c->nFtypSize;
        req->pMoovWrite->bAbsolute = 1;
        req->pMoovWrite->nPosition = pInst->nFileOffset;
    }
    if (pInst->bSystemsMode) {
        req->pSystemsWrite->bAbsolute = 1;
        req->pSystemsWrite->nPosition = pInst->nFileOffset - req->pSystemsWrite->nLength;
    }
    req->pMoovWrite->nLength = c->stMoov.nPos;
    *phInstance = nullptr;
    return MUX_OK;
}
