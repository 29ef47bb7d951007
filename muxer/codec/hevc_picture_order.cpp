// H.265/HEVC picture order counts over the shared reorder queue.
#include "hevc_picture_order.h"

#include <string.h>

#include "hevc.h"

// Derives each frame's picture order count from its NAL units and passes it to the shared reorder
// queue. After a reset, AddNal takes the units of one frame, storing parameter sets by id and
// parsing the first slice, and EndFrame hands the result to the queue and clears the per-frame
// fields. The stored sets, the previous order count and the end-of-sequence mark live on between
// frames. TakeReady and Flush act on the queue alone.
void HevcPictureOrderReset(HevcPictureOrder* po) {
    if (!po) return;
    memset(po, 0, sizeof *po);
    PictureOrderReset(&po->stQueue);
}

namespace {

void StoreSps(HevcPictureOrder* po, const uint8_t* pNal, uint32_t nLength) {
    HevcSpsInfo s;
    if (!ParseHevcSps(pNal, nLength, &s)) return; // its id lies behind profile_tier_level: the old entry stays
    HevcPictureOrderSps* e = &po->aSps[s.nSpsId];
    e->nLog2MaxPocLsb = static_cast<uint8_t>(s.nLog2MaxPocLsb);
    e->bSeparateColourPlane = s.bSeparateColourPlane;
    e->nReorder = static_cast<uint8_t>(s.nMaxNumReorderPics);
    e->bValid = 1;
}

// The SPS is looked up only when a picture arrives, so a PPS may come before the SPS it names.
void StorePps(HevcPictureOrder* po, const uint8_t* pNal, uint32_t nLength) {
    HevcPpsInfo p;
    if (!ParseHevcPps(pNal, nLength, &p)) return;
    HevcPictureOrderPps* e = &po->aPps[p.nPpsId];
    e->nSpsId = static_cast<uint8_t>(p.nSpsId);
    e->bOutputFlagPresent = p.bOutputFlagPresent;
    e->nNumExtraSliceHeaderBits = static_cast<uint8_t>(p.nNumExtraSliceHeaderBits);
    e->bValid = 1;
}

// The first slice segment of a picture: its order count (8.3.1).
void ParsePicture(HevcPictureOrder* po, const uint8_t* pNal, uint32_t nLength) {
    const uint8_t nType = HevcNalType(pNal);
    uint32_t nPpsId;
    if (!HevcSlicePpsId(pNal, nLength, &nPpsId)) return;
    const HevcPictureOrderPps& pe = po->aPps[nPpsId];
    if (!pe.bValid || !po->aSps[pe.nSpsId].bValid) return;
    const HevcPictureOrderSps& se = po->aSps[pe.nSpsId];
    // Only the fields that ParseHevcSliceStart reads are rebuilt; if it reads another, the tables
    // must store that one too.
    HevcPpsInfo pps{};
    pps.nPpsId = nPpsId;
    pps.bOutputFlagPresent = pe.bOutputFlagPresent;
    pps.nNumExtraSliceHeaderBits = pe.nNumExtraSliceHeaderBits;
    HevcSpsInfo sps{};
    sps.bSeparateColourPlane = se.bSeparateColourPlane;
    sps.nLog2MaxPocLsb = se.nLog2MaxPocLsb;
    HevcSliceStart sl;
    if (!ParseHevcSliceStart(pNal, nLength, pps, sps, &sl)) return;

    // IDR and BLA restart the count wherever they stand, a CRA only as the first picture or after
    // an end of sequence.
    const bool bNoRaslOutput = HevcIsIrap(nType) && (nType != kHevcNalCra || !po->bPictureSeen || po->bAfterEos);
    const int64_t nMaxLsb = int64_t{1} << se.nLog2MaxPocLsb;
    const int64_t nLsb = sl.nPocLsb;
    int64_t nMsb = 0;
    if (!bNoRaslOutput) {
        const int64_t nPrevLsb = po->nPrevTid0PocLsb;
        const int64_t nPrevMsb = po->nPrevTid0PocMsb;
        nMsb = nPrevMsb;
        // A jump of half the range or more is a wrap. With nMaxLsb 16, LSB 2 after 14 adds 16, so
        // the count goes from 14 to 18.
        if (nLsb < nPrevLsb && nPrevLsb - nLsb >= nMaxLsb / 2)
            nMsb = nPrevMsb + nMaxLsb;
        else if (nLsb > nPrevLsb && nLsb - nPrevLsb > nMaxLsb / 2)
            nMsb = nPrevMsb - nMaxLsb;
        // a stream that wraps without end stays within the queue's range
        if (nMsb > (int64_t{1} << 60) || nMsb < -(int64_t{1} << 60)) return;
    }
    // Only these pictures become the reference for the next MSB; leading and sub-layer
    // non-reference pictures may be dropped from a stream.
    if (HevcTemporalId(pNal) == 0 && !HevcIsRasl(nType) && !HevcIsRadl(nType) && !HevcIsSubLayerNonRef(nType)) {
        po->nPrevTid0PocMsb = nMsb;
        po->nPrevTid0PocLsb = static_cast<uint32_t>(nLsb);
    }
    // Set last, so any early return above leaves the frame marked as having no count.
    po->bParsed = 1;
    po->bStartsGroup = bNoRaslOutput;
    po->nFrameReorder = se.nReorder;
    po->nFramePoc = nMsb + nLsb;
}

} // namespace

void HevcPictureOrderAddNal(HevcPictureOrder* po, const uint8_t* pNal, uint32_t nLength) {
    if (!po || !pNal || nLength < 2) return;
    const uint8_t nType = HevcNalType(pNal);
    if (nType == kHevcNalSps) {
        StoreSps(po, pNal, nLength);
    } else if (nType == kHevcNalPps) {
        StorePps(po, pNal, nLength);
    } else if (nType == kHevcNalEos) {
        po->bAfterEos = 1;
    } else if (HevcIsVcl(nType) && !po->bSliceSeen && nLength >= 3 && (pNal[2] & 0x80)) {
        // Set before parsing, so a failed first slice is not retried within the frame.
        po->bSliceSeen = 1;
        ParsePicture(po, pNal, nLength);
        // These change only after ParsePicture, which needs their state from before this picture.
        po->bPictureSeen = 1;
        po->bAfterEos = 0;
    }
}

void HevcPictureOrderEndFrame(HevcPictureOrder* po, uint64_t nDecodeTimeMs) {
    if (!po) return;
    PictureOrderEndFrameWith(&po->stQueue, nDecodeTimeMs, po->bSliceSeen && po->bParsed, po->bStartsGroup,
                             po->nFrameReorder, po->nFramePoc);
    // Cleared so that a frame without a readable slice cannot inherit this one's count.
    po->bSliceSeen = 0;
    po->bParsed = 0;
    po->bStartsGroup = 0;
    po->nFrameReorder = 0;
    po->nFramePoc = 0;
}

void HevcPictureOrderFlush(HevcPictureOrder* po) {
    if (po) PictureOrderFlush(&po->stQueue);
}

bool HevcPictureOrderTakeReady(HevcPictureOrder* po, int32_t* pnOffsetMs) {
    return po && PictureOrderTakeReady(&po->stQueue, pnOffsetMs);
}
