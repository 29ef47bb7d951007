// hvcC (parent hvc1 / hev1): HEVCDecoderConfigurationRecord of ISO/IEC
// 14496-15 8.3.3, from the parameter sets the stream's samples carried.
#include "boxes/sample_descriptions.h"
#include "hevc.h"

namespace {

// Builds the hvcC box from the list of parameter sets recorded on the stream, and picks the sample
// entry type that goes with it. The fixed fields come from the first SPS as already parsed, while
// the parallelism field parses the first PPS at write time. The list is then walked once per type
// in the order of this table, so the arrays come out as VPS, SPS, PPS whatever order the sets were
// recorded in.
constexpr uint8_t kArrayTypes[] = {kHevcNalVps, kHevcNalSps, kHevcNalPps};

// A null list gives null, as does a type that is not in it, so callers pass the stream's pointer
// unchecked.
const HevcParamSet* FirstOfType(const HevcParamSets* s, uint8_t nType) {
    for (const HevcParamSet* e = s ? s->pFirst : nullptr; e; e = e->pNext)
        if (e->nType == nType) return e;
    return nullptr;
}

// parallelismType: what the PPS allows the decoder to split a picture by,
// meaningful only with a minimum spatial segmentation.
uint8_t ParallelismType(const HevcParamSets* s, const HevcSpsInfo& sps) {
    if (sps.nMinSpatialSegmentationIdc == 0) return 0;
    const HevcParamSet* p = FirstOfType(s, kHevcNalPps);
    HevcPpsInfo pps;
    // With no PPS, or one that does not parse, the answer is 0, the same as for mixed tools.
    if (!p || !ParseHevcPps(p->pData, p->nLength, &pps)) return 0;
    if (pps.bEntropyCodingSyncEnabled && pps.bTilesEnabled) return 0; // mixed
    if (pps.bEntropyCodingSyncEnabled) return 3;                      // wavefront
    if (pps.bTilesEnabled) return 2;                                  // tiles
    return 1;                                                         // slices
}

} // namespace

// Tests the same bChanged flag that clears array_completeness in WriteHvcCBox, so the entry type
// and the box agree: hvc1 requires complete arrays, hev1 does not.
const char* HevcEntryType(const StreamRecord* pStream) {
    return pStream->pHevcParamSets && pStream->pHevcParamSets->bChanged ? "hev1" : "hvc1";
}

uint32_t WriteHvcCBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream) || !pStream->pParams) return MUX_ERR_PARAM;
    Cursor* pCursor = w->pCursor;
    const HevcParamSets* pSets = pStream->pHevcParamSets;
    // The fields come from the first SPS, as read when it was recorded; a
    // track without one declares nothing (all zero, 4:2:0, 8 bits).
    HevcSpsInfo sps{};
    sps.nChromaFormatIdc = 1;
    if (pSets && pSets->bFirstSpsRead) sps = pSets->stFirstSps;
    const HevcProfileTierLevel& ptl = sps.stPtl;
    const bool bComplete = !(pSets && pSets->bChanged);

    const BoxScope box = OpenBox(pCursor, "hvcC");
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nStatus = PutU8(pCursor, 1); // configurationVersion
    // Two bits of profile space, one of tier, five of profile: space 0, tier 1, profile 1 gives
    // 0x21.
    nStatus |= PutU8(pCursor, static_cast<uint8_t>((ptl.nProfileSpace << 6) | (ptl.bTier << 5) | (ptl.nProfileIdc & 0x1F)));
    nStatus |= PutU32(pCursor, ptl.nCompatFlags);
    nStatus |= PutBE(pCursor, ptl.nConstraintFlags, 6);
    nStatus |= PutU8(pCursor, ptl.nLevelIdc);
    nStatus |= PutU16(pCursor, static_cast<uint16_t>(0xF000 | sps.nMinSpatialSegmentationIdc));
    nStatus |= PutU8(pCursor, static_cast<uint8_t>(0xFC | ParallelismType(pSets, sps)));
    // The reserved high bits are ones, so 4:2:0 (1) is written as 0xFD.
    nStatus |= PutU8(pCursor, static_cast<uint8_t>(0xFC | sps.nChromaFormatIdc));
    nStatus |= PutU8(pCursor, static_cast<uint8_t>(0xF8 | sps.nBitDepthLumaMinus8));
    nStatus |= PutU8(pCursor, static_cast<uint8_t>(0xF8 | sps.nBitDepthChromaMinus8));
    nStatus |= PutU16(pCursor, 0); // avgFrameRate: unspecified
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne 3
    nStatus |= PutU8(pCursor, static_cast<uint8_t>(((sps.nMaxSubLayersMinus1 + 1) << 3) | (sps.bTemporalIdNesting << 2) | 3));
    uint8_t nArrays = 0;
    for (uint8_t t : kArrayTypes) nArrays += FirstOfType(pSets, t) ? 1 : 0;
    nStatus |= PutU8(pCursor, nArrays);
    for (uint8_t t : kArrayTypes) {
        uint16_t nCount = 0;
        for (const HevcParamSet* e = pSets ? pSets->pFirst : nullptr; e; e = e->pNext) nCount += e->nType == t;
        // Skips the type just as the array count above did; past here pSets is non-null, since a
        // null one counts nothing.
        if (nCount == 0) continue;
        nStatus |= PutU8(pCursor, static_cast<uint8_t>((bComplete ? 0x80 : 0) | t)); // array_completeness, NAL_unit_type
        nStatus |= PutU16(pCursor, nCount);
        for (const HevcParamSet* e = pSets->pFirst; e; e = e->pNext) {
            if (e->nType != t) continue;
            // Length and bytes go in together or not at all; a set that does not fit adds the
            // shortage status, and later, smaller sets are still tried.
            if (Room(pCursor) < 2u + e->nLength) {
                nStatus |= pCursor->nShortage;
                continue;
            }
            nStatus |= PutU16(pCursor, e->nLength);
            nStatus |= PutBytes(pCursor, e->pData, e->nLength);
        }
    }
    return CloseBox(box, nStatus);
}
