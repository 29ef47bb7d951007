// H.264 samples: an Annex B access unit becomes 4-byte length-prefixed NAL
// units, every unit kept. The first SPS and PPS of each sample description
// are copied for its avcC; an SPS that describes other pictures opens the
// next description.
#include <cstring>

#include "annexb.h"
#include "core.h"
#include "core_codecs.h"
#include "ingest.h"
#include "sps.h"

namespace {

constexpr uint8_t kNalSps = 7, kNalPps = 8;

struct ParamSetCapture {
    BufCtx* pCtx;
    StreamRecord* pStream;
};

uint8_t* CopyUnit(BufCtx* c, const uint8_t* pUnit, uint32_t nLength) {
    uint8_t* pCopy = CarveRounded(c, nLength);
    if (pCopy) std::memcpy(pCopy, pUnit, nLength);
    return pCopy;
}

// The description's SPS fields from what its SPS parsed to; null for an
// SPS that could not be read.
void StoreSpsFields(AvcParamSets* a, const SpsInfo* p) {
    a->bSpsRead = p ? 1 : 0;
    a->bHasSize = p && p->bHasSize;
    a->nProfileIdc = p ? p->nProfileIdc : 0;
    a->nLevelIdc = p ? p->nLevelIdc : 0;
    // The reader bounds these (chroma format 0..3, bit depths 0..6).
    a->nChromaFormatIdc = p ? static_cast<uint8_t>(p->nChromaFormatIdc) : 0;
    a->nBitDepthLumaMinus8 = p ? static_cast<uint8_t>(p->nBitDepthLumaMinus8) : 0;
    a->nBitDepthChromaMinus8 = p ? static_cast<uint8_t>(p->nBitDepthChromaMinus8) : 0;
    a->nWidth = p && p->bHasSize ? p->nWidth : 0;
    a->nHeight = p && p->bHasSize ? p->nHeight : 0;
    uint32_t nH = 0, nV = 0;
    const bool bAspect = p && p->bAspectRatioInfo && ReducedAspect(p->nSarWidth, p->nSarHeight, &nH, &nV);
    a->nSarH = bAspect ? static_cast<uint16_t>(nH) : 0;
    a->nSarV = bAspect ? static_cast<uint16_t>(nV) : 0;
}

// Whether a new SPS (read into *pNew; bNewRead false when it could not be)
// describes other pictures than the description's: size, profile, level,
// chroma format or bit depth. Other changes (timing, VUI colour) leave the
// description as it is.
bool DescribesOtherPictures(const AvcParamSets* a, const SpsInfo& stNew, bool bNewRead) {
    if (!a->bSpsRead || !bNewRead || !a->bHasSize || !stNew.bHasSize) return false;
    return a->nWidth != stNew.nWidth || a->nHeight != stNew.nHeight || a->nProfileIdc != stNew.nProfileIdc ||
           a->nLevelIdc != stNew.nLevelIdc || a->nChromaFormatIdc != stNew.nChromaFormatIdc ||
           a->nBitDepthLumaMinus8 != stNew.nBitDepthLumaMinus8 ||
           a->nBitDepthChromaMinus8 != stNew.nBitDepthChromaMinus8;
}

// Keeps the first SPS and PPS of each sample description, the SPS with its
// fields read once. An SPS that describes other pictures opens the next
// description; the PPS behind it in the same sample is that description's.
// An SPS that repeats the description's bytes is not read again.
uint32_t CaptureParamSet(void* pContext, const uint8_t* pUnit, uint32_t nLength) {
    auto* cap = static_cast<ParamSetCapture*>(pContext);
    StreamRecord* s = cap->pStream;
    AvcParamSets* a = s->pLastAvcParamSets;
    const uint8_t nType = pUnit[0] & 0x1F;
    SpsInfo stNew{};
    bool bParsed = false, bNewRead = false;
    if (nType == kNalSps && a->pSps) {
        // Recorded only when it opens the next description.
        const bool bRepeat = a->nSpsLength == nLength && std::memcmp(a->pSps, pUnit, nLength) == 0;
        if (bRepeat || s->nAvcDescriptions >= kMaxAvcDescriptions || s->bSingleDescription) return MUX_OK;
        bNewRead = ParseSps(pUnit, nLength, &stNew);
        bParsed = true;
        if (!DescribesOtherPictures(a, stNew, bNewRead)) return MUX_OK;
        auto* pNew = CarveZeroed<AvcParamSets>(cap->pCtx);
        if (!pNew) return kNoRoomForDecoderConfig;
        a->pNext = pNew;
        s->pLastAvcParamSets = a = pNew;
        ++s->nAvcDescriptions;
    }
    uint8_t** ppCopy = nullptr;
    uint32_t* pLength = nullptr;
    if (nType == kNalSps && !a->pSps) {
        ppCopy = &a->pSps;
        pLength = &a->nSpsLength;
    } else if (nType == kNalPps && !a->pPps) {
        ppCopy = &a->pPps;
        pLength = &a->nPpsLength;
    } else {
        return MUX_OK;
    }
    uint8_t* pCopy = CopyUnit(cap->pCtx, pUnit, nLength);
    if (!pCopy) return kNoRoomForDecoderConfig;
    *ppCopy = pCopy;
    *pLength = nLength;
    if (nType == kNalSps) {
        // The stream's first SPS is read here; one that opened a description was read above.
        if (!bParsed) bNewRead = ParseSps(pUnit, nLength, &stNew);
        StoreSpsFields(a, bNewRead ? &stNew : nullptr);
    }
    return MUX_OK;
}

// The avcC declares the recorded SPS's profile, constraints and level.
void SetProfile(AvcParamSets* a, int32_t nCodec) {
    if (a->pSps && a->nSpsLength >= 4) {
        a->nProfile = a->pSps[1]; // profile_idc
        a->nCompat = a->pSps[2];  // constraint_set flags
        a->nLevel = a->pSps[3];   // level_idc
    } else {
        a->nProfile = nCodec == ORVEX_CODEC_H264_BASELINE ? 66 : 77;
        a->nCompat = 0;
        a->nLevel = 1;
    }
}

} // namespace

uint32_t PlaceAvc(Instance* pInst, StreamRecord* s, const uint8_t* pIn, uint32_t n, uint32_t* pL, bool* pbNotOutput) {
    BufCtx* c = CtxOf(pInst);
    *pbNotOutput = false;
    if (!s->pAvcParamSets) {
        s->pAvcParamSets = CarveZeroed<AvcParamSets>(c);
        if (!s->pAvcParamSets) return kNoRoomForDecoderConfig;
        s->pLastAvcParamSets = s->pAvcParamSets;
        s->nAvcDescriptions = 1;
    }
    AnnexBLayout stLayout;
    uint32_t nStatus = MeasureAnnexB(pIn, n, &stLayout);
    if (nStatus != MUX_OK) return nStatus;
    if (stLayout.nUnits == 0) return MUX_FAIL; // start codes but no NAL unit
    Cursor* out = &c->stOut;
    if (Room(out) < stLayout.nOutLength) return MUX_ERR_OUTBUF;
    AvcParamSets* pBefore = s->pLastAvcParamSets;
    ParamSetCapture stCapture{c, s};
    nStatus = WriteLengthPrefixed(pIn, &stLayout, out->pBuf + out->nPos, CaptureParamSet, &stCapture);
    if (nStatus != MUX_OK) return nStatus;
    AvcParamSets* a = s->pLastAvcParamSets;
    // A new description without a PPS of its own goes on with the one before.
    if (a != pBefore && !a->pPps && pBefore->pPps) {
        a->pPps = pBefore->pPps;
        a->nPpsLength = pBefore->nPpsLength;
    }
    SetProfile(a, s->pParams->nCodec);
    *pL = static_cast<uint32_t>(stLayout.nOutLength);
    return MUX_OK;
}

void RecordAvcSps(AvcParamSets* a) {
    SpsInfo st{};
    const bool bRead = a->pSps && ParseSps(a->pSps, a->nSpsLength, &st);
    StoreSpsFields(a, bRead ? &st : nullptr);
}

void SaveAvcConfig(const StreamRecord* s, CodecSnapshot* p) {
    if (s->pLastAvcParamSets) p->stAvc = *s->pLastAvcParamSets;
}

void RestoreAvcConfig(StreamRecord* s, const CodecSnapshot& st) {
    if (s->pLastAvcParamSets) *s->pLastAvcParamSets = st.stAvc;
}

uint64_t AvcConfigBytes(const StreamRecord* s) {
    uint64_t n = 0;
    for (const AvcParamSets* a = s->pAvcParamSets; a; a = a->pNext) n += a->nSpsLength + a->nPpsLength;
    return n;
}
