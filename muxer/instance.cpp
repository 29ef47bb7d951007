// Instance open, the buffer estimate and status names.
#include "core.h"
#include "fragment.h"
#include "ingest.h"

namespace {

// Positions of x, y and w in anMatrix, the three entries Orvex_LibOpen checks; the other six are
// copied into the movie config as given.
constexpr uint32_t kMatrixX = 6, kMatrixY = 7, kMatrixW = 8;
constexpr uint32_t kUnityW = 0x40000000u;

// Needs the buffer context already set up, since each record here is carved through it. The user
// data and brands are copied into the work area, so the caller's own may go after the open; of the
// two lent buffers only pointer and size are kept. A failed carve returns at once and undoes
// nothing, which is enough because Orvex_LibOpen then hands out no instance.
uint32_t InitInstance(Instance* pInst, const OpenParams* pParams) {
    BufCtx* c = CtxOf(pInst);
    pInst->pStreamList = nullptr;
    pInst->nStreamCount = 0;
    pInst->nMediaStreamCount = 0;
    pInst->nFileOffset = 0;
    pInst->nMoovBudget = 0;
    pInst->bFirstWrite = 1;
    pInst->nKindMask = 0;
    pInst->bSystemsMode = pParams->bSystemsMode;

    MovieConfig* pCfg = CarveZeroed<MovieConfig>(c);
    if (!pCfg) return MUX_ERR_WORKAREA;
    pInst->pConfig = pCfg;
    pCfg->pWorkAreaBuffer = pParams->pWorkAreaBuffer;
    pCfg->nWorkAreaSize = pParams->nWorkAreaSize;
    pCfg->pMoovBuffer = pParams->pMoovBuffer;
    pCfg->nMoovBufferSize = pParams->nMoovBufferSize;
    std::memcpy(pCfg->anMatrix, pParams->anMatrix, sizeof pCfg->anMatrix);

    pCfg->bUserData = pParams->bUserData;
    if (pParams->bUserData) {
        pCfg->pUserData = CopyBlob(c, pParams->pUserData);
        if (!pCfg->pUserData) return MUX_ERR_WORKAREA;
    }

    if (pParams->acMajorBrand[0] != 0)
        std::memcpy(pCfg->acMajorBrand, pParams->acMajorBrand, 4);
    else
        std::memcpy(pCfg->acMajorBrand, "mp42", 4);
    pCfg->nMinorVersion = pParams->nMinorVersion;

    // An empty caller list acts as a list of one, "isom", and the lambda keeps ppCompatBrands
    // unread in that case. With the default major brand "mp42" the result is two brands, "isom"
    // then "mp42".
    const uint32_t nGiven = pParams->nCompatBrands ? pParams->nCompatBrands : 1;
    auto given = [pParams](uint32_t i) { return pParams->nCompatBrands ? pParams->ppCompatBrands[i] : "isom"; };
    // The compatible brands repeat the major brand (ISO/IEC 14496-12 4.3):
    // it is added behind the caller's list when the list lacks it.
    bool bHasMajor = false;
    // Brands are four bytes without a terminator, hence memcmp and not a string compare.
    for (uint32_t i = 0; i < nGiven && !bHasMajor; ++i) bHasMajor = std::memcmp(given(i), pCfg->acMajorBrand, 4) == 0;
    // Keeps the byte count of the pointer array within 32 bits, the possible extra brand included.
    // With 8-byte pointers nGiven may reach 0x1FFFFFFD; one more brand makes 0x1FFFFFFE * 8 =
    // 0xFFFFFFF0.
    if (nGiven > 0xFFFFFFF0u / sizeof(char*) - 1) return MUX_ERR_WORKAREA;
    const uint32_t nBrands = nGiven + (bHasMajor ? 0 : 1);
    // The pointer array holds real pointers, so it is carved 8-aligned.
    auto** ppBrands = static_cast<char**>(Carve(c, static_cast<uint32_t>(nBrands * sizeof(char*))));
    if (!ppBrands) return MUX_ERR_WORKAREA;
    for (uint32_t i = 0; i < nBrands; ++i) {
        uint8_t* pBrand = CarveRounded(c, 4);
        if (!pBrand) return MUX_ERR_WORKAREA;
        // Index nGiven occurs only when the major brand was found missing, so it lands last and
        // the caller's order stays.
        std::memcpy(pBrand, i < nGiven ? given(i) : pCfg->acMajorBrand, 4);
        ppBrands[i] = reinterpret_cast<char*>(pBrand);
    }
    pCfg->nCompatBrands = nBrands;
    pCfg->ppCompatBrands = ppBrands;

    pCfg->bMoovFirst = pParams->bMoovFirst;
    return MUX_OK;
}

// No caller describes these streams, so their StreamParams are carved here too. Fields not set
// below stay zero, among them pNext, which ends the list.
StreamRecord* NewSystemStream(BufCtx* c, int32_t nKind, int32_t nCodec) {
    auto* pStream = CarveZeroed<StreamRecord>(c);
    if (!pStream) return nullptr;
    auto* pParams = CarveZeroed<StreamParams>(c);
    if (!pParams) return nullptr;
    pParams->nKind = nKind;
    pParams->nCodec = nCodec;
    pStream->pParams = pParams;
    pStream->nMediaTimescale = kMillisecondTimescale;
    return pStream;
}

// Scene-description stream (id 1) and object-descriptor stream (id 2).
uint32_t CreateSystemStreams(Instance* pInst) {
    BufCtx* c = CtxOf(pInst);
    StreamRecord* pScene = NewSystemStream(c, ORVEX_KIND_SCENE, ORVEX_CODEC_SCENE);
    if (!pScene) return MUX_ERR_WORKAREA;
    pInst->pStreamList = pScene;
    // The ids 1 and 2 come from counting up from the zero InitInstance stored, so this has to run
    // after it and before another stream takes an id. nMediaStreamCount is left alone.
    pScene->nStreamId = ++pInst->nStreamCount;
    StreamRecord* pOd = NewSystemStream(c, ORVEX_KIND_OD, ORVEX_CODEC_OD);
    if (!pOd) return MUX_ERR_WORKAREA;
    pScene->pNext = pOd;
    pOd->nStreamId = ++pInst->nStreamCount;
    return MUX_OK;
}

// Final estimate figure: the sums are signed (a zero-frame entry with constant
// durations "saves" a negative amount), clamped to what a u32 can carry and
// rounded like carve-rounded.
int64_t Saturated(int64_t v) {
    if (v < 0) return 0;
    // 0xFFFFFFFC is the largest multiple of 4 in 32 bits; rounding up anything above it, such as
    // 0xFFFFFFFD, would wrap to 0.
    if (v > 0xFFFFFFFCll) return 0xFFFFFFFCll;
    return static_cast<int64_t>(RoundUp4(static_cast<uint32_t>(v)));
}

} // namespace

// Adds to the running sums without clearing them. A hint track is charged as a second track with
// the same frame count, plus its own allowance. Constant durations or sizes lower only the moov
// figure: 100 frames of constant duration save 8 * 99 = 792 bytes a track.
void AddEstimateEntry(const EstimateEntry* e, int64_t* pWork, int64_t* pMoov) {
    const int64_t n = e->nFrames;
    const int tracks = e->bHint == 1 ? 2 : 1;
    for (int t = 0; t < tracks; ++t) {
        *pWork += kSampleCharge * n;
        *pMoov += kSampleCharge * n;
        if (e->bConstDuration == 1) *pMoov -= 8 * (n - 1); // one stts entry per sample saved
        if (e->bConstSize == 1) *pMoov -= 4 * (n - 1);     // one stsz entry per sample saved
    }
    if (e->bHint == 1) {
        *pWork += kHintTrackAllowance;
        *pMoov += kHintTrackAllowance;
    }
}

// Checks the lent buffers first, builds the instance and its buffer context at the start of the
// work area, then checks the remaining parameters and carves. Every failure returns null without a
// status, and a late one leaves the work area partly written.
extern "C" Instance* Orvex_LibOpen(const OpenParams* pParams) {
    if (!pParams || !pParams->pWorkAreaBuffer || !pParams->pMoovBuffer || pParams->nWorkAreaSize == 0 ||
        pParams->nMoovBufferSize == 0)
        return nullptr;
    // Records hold 64-bit fields and pointers; the arena keeps them 8-aligned
    // relative to an 8-aligned base.
    if (reinterpret_cast<uintptr_t>(pParams->pWorkAreaBuffer) & 7u) return nullptr;
    // Has to precede the memset, which writes kInstanceCharge bytes.
    if (pParams->nWorkAreaSize < kInstanceCharge) return nullptr;

    auto* pBase = static_cast<uint8_t*>(pParams->pWorkAreaBuffer);
    std::memset(pBase, 0, kInstanceCharge);
    auto* pInst = reinterpret_cast<Instance*>(pBase);
    auto* c = reinterpret_cast<BufCtx*>(pBase + sizeof(Instance));
    pInst->pBufCtx = c;
    c->pWorkArea = pBase;
    c->nWorkSize = pParams->nWorkAreaSize;
    // The instance and context count as used from the start, so that carving does not hand out
    // their bytes.
    c->nWorkUsed = kInstanceCharge;
    c->stMoov = Cursor{static_cast<uint8_t*>(pParams->pMoovBuffer), pParams->nMoovBufferSize, 0,
                       static_cast<uint32_t>(MUX_ERR_MOOVBUF)};
    // No output area exists at open; a zero size leaves this cursor without room until a call
    // lends one.
    c->stOut = Cursor{nullptr, 0, 0, static_cast<uint32_t>(MUX_ERR_OUTBUF)};
    c->nMdatPayload = 0;
    c->nFtypSize = 0;
    pInst->bSystemsMode = 0;

    if (pParams->bUserData &&
        (!pParams->pUserData || pParams->pUserData->nLength == 0 || !pParams->pUserData->pData))
        return nullptr;
    if (pParams->anMatrix[kMatrixX] != 0 || pParams->anMatrix[kMatrixY] != 0 ||
        pParams->anMatrix[kMatrixW] != kUnityW)
        return nullptr;
    if (pParams->nCompatBrands != 0 && !pParams->ppCompatBrands) return nullptr;
    // InitInstance reads four bytes through each of these pointers without testing them.
    for (uint32_t i = 0; i < pParams->nCompatBrands; ++i)
        if (!pParams->ppCompatBrands[i]) return nullptr;
    if (InitInstance(pInst, pParams) != MUX_OK) return nullptr;
    if (OpenFragments(pInst, pParams) != MUX_OK) return nullptr;
    if (pParams->bSystemsMode == 1 && CreateSystemStreams(pInst) != MUX_OK) return nullptr;
    return pInst;
}

extern "C" uint32_t Orvex_EstimateBuffSize(const EstimateInput* pInput, EstimateResult* pResult) {
    if (!pInput || !pResult) return MUX_FAIL;
    // Cleared before the remaining checks, so a refused request leaves zeros and not stale sizes.
    pResult->nWorkAreaSize = 0;
    pResult->nMoovBufferSize = 0;
    if (pInput->nStreams != 0 && !pInput->ppEntries) return MUX_FAIL;
    if (pInput->nFragmentMs) return EstimateFragmented(pInput, pResult);

    // 64-bit sums: frame counts large enough to pass 2^32 saturate instead of
    // wrapping into a small buffer.
    int64_t nTracks = 0;
    // This pass also proves every entry non-null before AddEstimateEntry reads it. The track total
    // must be known first because the allowance is taken once per file: up to 25 tracks give 25600
    // bytes, 26 give 26624.
    for (uint32_t i = 0; i < pInput->nStreams; ++i) {
        if (!pInput->ppEntries[i]) return MUX_FAIL;
        nTracks += pInput->ppEntries[i]->bHint == 1 ? 2 : 1;
    }
    int64_t w = FileAllowance(nTracks), m = FileAllowance(nTracks);
    for (uint32_t i = 0; i < pInput->nStreams; ++i) AddEstimateEntry(pInput->ppEntries[i], &w, &m);
    pResult->nWorkAreaSize = static_cast<uint32_t>(Saturated(w));
    pResult->nMoovBufferSize = static_cast<uint32_t>(Saturated(m));
    return MUX_OK;
}

// Returns string literals, which the caller must not free. The status is matched as one value, so
// two failures ORed together can read as a third: MUX_FAIL with MUX_ERR_PARAM is 0x5000003, named
// MUX_ERR_UNSUPPORTED.
extern "C" const char* Orvex_StatusText(uint32_t nStatus) {
    switch (nStatus) {
    case MUX_OK: return "MUX_OK";
    case MUX_FAIL: return "MUX_FAIL";
    case MUX_ERR_PARAM: return "MUX_ERR_PARAM";
    case MUX_ERR_UNSUPPORTED: return "MUX_ERR_UNSUPPORTED";
    case MUX_ERR_WORKAREA: return "MUX_ERR_WORKAREA";
    case MUX_ERR_MOOVBUF: return "MUX_ERR_MOOVBUF";
    case MUX_ERR_OUTBUF: return "MUX_ERR_OUTBUF";
    default: return "unknown status";
    }
}
