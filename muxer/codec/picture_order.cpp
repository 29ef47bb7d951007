// H.264 picture order reader and the reorder queue that turns order counts
// into composition offsets. Only the parameter sets and the first slice header
// of each picture are read, up to dec_ref_pic_marking().
#include "picture_order.h"

#include <string.h>

#include "bitreader.h"
#include "h264_access_unit.h"
#include "sps.h"

using h264bits::BitReader;
using h264bits::ReadBits;
using h264bits::ReadFlag;
using h264bits::ReadSe;
using h264bits::ReadUe;

namespace {

bool SlotInUse(const PictureOrder* po, int nSlot) {
    for (const PictureOrderSps& s : po->aSps)
        if (s.bValid && s.nCycleSlot == nSlot) return true;
    return false;
}

void StoreSps(PictureOrder* po, const uint8_t* pNal, uint32_t nLength) {
    // The id comes first; peek at it so a cycle can go straight to its slot.
    if (nLength < 5) return;
    BitReader br = h264bits::MakeReader(pNal, nLength, 4);
    uint32_t nId;
    if (!ReadUe(&br, &nId) || nId > 31) return;
    PictureOrderSps* e = &po->aSps[nId];
    int nSlot = (e->bValid && e->nCycleSlot >= 0) ? e->nCycleSlot : -1;
    e->bValid = 0; // a unit that cannot be read replaces the old one all the same
    if (nSlot < 0)
        for (int i = 0; i < static_cast<int>(kPictureOrderCycleSlots); ++i)
            if (!SlotInUse(po, i)) {
                nSlot = i;
                break;
            }
    SpsInfo s;
    if (!ParseSpsWithPocCycle(pNal, nLength, &s, nSlot >= 0 ? po->aCycle[nSlot] : nullptr)) return;
    if (!s.bHasOrder || s.nSpsId != nId) return;
    const bool bCycle = s.nPicOrderCntType == 1 && s.nNumRefFramesInPicOrderCntCycle > 0;
    if (bCycle && nSlot < 0) return; // no room for its offsets: its frames get no order
    e->nPocType = static_cast<uint8_t>(s.nPicOrderCntType);
    e->nLog2MaxFrameNum = static_cast<uint8_t>(s.nLog2MaxFrameNum);
    e->nLog2MaxPocLsb = static_cast<uint8_t>(s.nLog2MaxPicOrderCntLsb);
    e->bChroma = (!s.bSeparateColourPlane && s.nChromaFormatIdc != 0) ? 1 : 0;
    e->nCycleLength = static_cast<uint8_t>(s.nNumRefFramesInPicOrderCntCycle);
    e->nCycleSlot = static_cast<int8_t>(bCycle ? nSlot : -1);
    e->nOffsetForNonRefPic = s.nOffsetForNonRefPic;
    e->nOffsetForTopToBottomField = s.nOffsetForTopToBottomField;
    e->nExpectedDeltaPerCycle = s.nExpectedDeltaPerPicOrderCntCycle;
    e->bValid = 1;
}

void StorePps(PictureOrder* po, const uint8_t* pNal, uint32_t nLength) {
    BitReader br = h264bits::MakeReader(pNal, nLength, 1);
    uint32_t nId;
    if (!ReadUe(&br, &nId) || nId > 255) return;
    PictureOrderPps* e = &po->aPps[nId];
    e->bValid = 0;
    H264PpsFields f;
    if (!H264ReadPps(pNal, nLength, &f)) return;
    e->nSpsId = static_cast<uint8_t>(f.nSpsId);
    e->bWeightedPred = f.bWeightedPred;
    e->nWeightedBipredIdc = f.nWeightedBipredIdc;
    e->nNumRefIdxL0DefaultMinus1 = f.nNumRefIdxL0DefaultMinus1;
    e->nNumRefIdxL1DefaultMinus1 = f.nNumRefIdxL1DefaultMinus1;
    e->bValid = 1;
}

// What one slice header says about its picture.
struct SliceOrder {
    H264SliceStart sStart;
    const PictureOrderSps* pSps;
    uint8_t bMmco5;
};

bool SkipRefPicListModification(BitReader* br) {
    uint8_t bFlag;
    if (!ReadFlag(br, &bFlag)) return false;
    if (!bFlag) return true;
    for (uint32_t n = 0; n < 33; ++n) {
        uint32_t nIdc, v;
        if (!ReadUe(br, &nIdc) || nIdc > 5) return false; // modification_of_pic_nums_idc
        if (nIdc == 3) return true;
        if (!ReadUe(br, &v)) return false; // abs_diff_pic_num_minus1, long_term_pic_num, abs_diff_view_idx_minus1
    }
    return false;
}

bool SkipWeights(BitReader* br, uint32_t nRefs, bool bChroma) {
    int32_t s;
    for (uint32_t i = 0; i < nRefs; ++i) {
        uint8_t f;
        if (!ReadFlag(br, &f)) return false; // luma_weight_flag
        if (f && (!ReadSe(br, &s) || !ReadSe(br, &s))) return false;
        if (!bChroma) continue;
        if (!ReadFlag(br, &f)) return false; // chroma_weight_flag
        if (f)
            for (int j = 0; j < 4; ++j)
                if (!ReadSe(br, &s)) return false;
    }
    return true;
}

// What the caller read of a picture's first slice (PictureOrderAddPicture).
struct GivenSlice {
    const H264SliceStart* pStart;
    const BitReader* pRest; // null: the fields could not all be read
};

// slice_header() through dec_ref_pic_marking(); its first fields as given, or
// read here.
bool ReadSlice(const PictureOrder* po, const uint8_t* pNal, uint32_t nLength, const GivenSlice* pGiven,
               SliceOrder* o) {
    *o = SliceOrder{};
    BitReader br;
    if (pGiven) {
        o->sStart = *pGiven->pStart;
        // The caller's reader went over no byte at or past nLength, so it read
        // what a reader of this unit reads, and goes on over this unit.
        if (!pGiven->pRest || pGiven->pRest->nPos > nLength) return false;
        br = *pGiven->pRest;
        br.pData = pNal;
        br.nLength = nLength;
    } else if (!H264ReadSliceStart(&po->sParams, pNal, nLength, &o->sStart, &br)) {
        return false;
    }
    const H264SliceStart& st = o->sStart;
    const PictureOrderPps* pps = &po->aPps[st.nPpsId];
    if (!pps->bValid || pps->nSpsId != st.nSpsId) return false;
    const PictureOrderSps* sps = &po->aSps[st.nSpsId];
    if (!sps->bValid) return false;
    o->pSps = sps;
    const uint32_t nSliceType = st.nSliceType;
    const bool bP = nSliceType == 0 || nSliceType == 3;
    const bool bB = nSliceType == 1;
    uint32_t v;
    uint8_t f;
    if (bB && !ReadFlag(&br, &f)) return false; // direct_spatial_mv_pred_flag
    uint32_t nL0 = pps->nNumRefIdxL0DefaultMinus1, nL1 = pps->nNumRefIdxL1DefaultMinus1;
    if (bP || bB) {
        if (!ReadFlag(&br, &f)) return false; // num_ref_idx_active_override_flag
        if (f) {
            if (!ReadUe(&br, &nL0) || nL0 > 31) return false;
            if (bB && (!ReadUe(&br, &nL1) || nL1 > 31)) return false;
        }
    }
    if (nSliceType != 2 && nSliceType != 4 && !SkipRefPicListModification(&br)) return false;
    if (bB && !SkipRefPicListModification(&br)) return false;
    if ((pps->bWeightedPred && bP) || (pps->nWeightedBipredIdc == 1 && bB)) {
        if (!ReadUe(&br, &v)) return false; // luma_log2_weight_denom
        if (sps->bChroma && !ReadUe(&br, &v)) return false; // chroma_log2_weight_denom
        if (!SkipWeights(&br, nL0 + 1, sps->bChroma)) return false;
        if (bB && !SkipWeights(&br, nL1 + 1, sps->bChroma)) return false;
    }
    if (st.nRefIdc == 0) return true;
    // dec_ref_pic_marking()
    if (st.bIdr) return ReadFlag(&br, &f) && ReadFlag(&br, &f); // no_output_of_prior_pics, long_term_reference
    uint8_t bAdaptive;
    if (!ReadFlag(&br, &bAdaptive)) return false;
    if (!bAdaptive) return true;
    for (;;) { // each operation takes at least a bit: the unit's end bounds the walk
        uint32_t nOp;
        if (!ReadUe(&br, &nOp) || nOp > 6) return false;
        if (nOp == 0) return true;
        if (nOp == 5) o->bMmco5 = 1;
        if ((nOp == 1 || nOp == 3) && !ReadUe(&br, &v)) return false; // difference_of_pic_nums_minus1
        if (nOp == 2 && !ReadUe(&br, &v)) return false;                // long_term_pic_num
        if ((nOp == 3 || nOp == 6) && !ReadUe(&br, &v)) return false;  // long_term_frame_idx
        if (nOp == 4 && !ReadUe(&br, &v)) return false;                // max_long_term_frame_idx_plus1
    }
}

// 8.2.1: the picture's order count for display (the smaller of its fields
// for a frame), with the state for the next picture carried in po. False
// (state untouched) when the count leaves the range it is kept in.
bool DecodeOrderCount(PictureOrder* po, const SliceOrder& o, int64_t* pnPoc) {
    const PictureOrderSps& s = *o.pSps;
    int64_t nTop = 0, nBottom = 0;
    int64_t nFrameNumOffset = 0;
    const int64_t nMaxFrameNum = int64_t{1} << s.nLog2MaxFrameNum;
    if (s.nPocType == 0) {
        int64_t nPrevMsb = 0;
        int64_t nPrevLsb = 0;
        if (!o.sStart.bIdr) {
            if (po->bPrevRefMmco5) {
                if (!po->bPrevRefBottomField) nPrevLsb = po->nPrevRefTopPoc;
            } else {
                nPrevMsb = po->nPrevRefPocMsb;
                nPrevLsb = po->nPrevRefPocLsb;
            }
        }
        const int64_t nMaxLsb = int64_t{1} << s.nLog2MaxPocLsb;
        const int64_t nLsb = o.sStart.nPocLsb;
        int64_t nMsb = nPrevMsb;
        if (nLsb < nPrevLsb && nPrevLsb - nLsb >= nMaxLsb / 2)
            nMsb = nPrevMsb + nMaxLsb;
        else if (nLsb > nPrevLsb && nLsb - nPrevLsb > nMaxLsb / 2)
            nMsb = nPrevMsb - nMaxLsb;
        nTop = nMsb + nLsb;
        nBottom = o.sStart.bField ? nMsb + nLsb : nTop + o.sStart.nDeltaPocBottom;
        if (o.sStart.nRefIdc != 0) {
            po->nPrevRefPocMsb = nMsb;
            po->nPrevRefPocLsb = static_cast<int32_t>(nLsb);
        }
    } else {
        const int64_t nPrevOffset = po->bPrevPicMmco5 ? 0 : po->nPrevFrameNumOffset;
        if (!o.sStart.bIdr) nFrameNumOffset = po->nPrevFrameNum > o.sStart.nFrameNum ? nPrevOffset + nMaxFrameNum : nPrevOffset;
        if (s.nPocType == 1) {
            int64_t nAbs = s.nCycleLength != 0 ? nFrameNumOffset + o.sStart.nFrameNum : 0;
            if (o.sStart.nRefIdc == 0 && nAbs > 0) --nAbs;
            int64_t nExpected = 0;
            if (nAbs > 0) {
                const int64_t nCycleCnt = (nAbs - 1) / s.nCycleLength;
                const int64_t nInCycle = (nAbs - 1) % s.nCycleLength;
                // a stream that wraps frame_num without end would overflow: no order then
                if (__builtin_mul_overflow(nCycleCnt, s.nExpectedDeltaPerCycle, &nExpected)) return false;
                const int32_t* pCycle = po->aCycle[s.nCycleSlot];
                for (int64_t i = 0; i <= nInCycle; ++i) nExpected += pCycle[i];
                if (nExpected > (int64_t{1} << 62) || nExpected < -(int64_t{1} << 62)) return false;
            }
            if (o.sStart.nRefIdc == 0) nExpected += s.nOffsetForNonRefPic;
            if (!o.sStart.bField) {
                nTop = nExpected + o.sStart.aDeltaPoc[0];
                nBottom = nTop + s.nOffsetForTopToBottomField + o.sStart.aDeltaPoc[1];
            } else if (!o.sStart.bBottom) {
                nTop = nExpected + o.sStart.aDeltaPoc[0];
            } else {
                nBottom = nExpected + s.nOffsetForTopToBottomField + o.sStart.aDeltaPoc[0];
            }
        } else {
            int64_t nTemp = 0;
            if (!o.sStart.bIdr) nTemp = o.sStart.nRefIdc == 0 ? 2 * (nFrameNumOffset + o.sStart.nFrameNum) - 1 : 2 * (nFrameNumOffset + o.sStart.nFrameNum);
            nTop = nBottom = nTemp;
        }
    }
    int64_t nPoc = !o.sStart.bField ? (nTop < nBottom ? nTop : nBottom) : (o.sStart.bBottom ? nBottom : nTop);
    if (o.bMmco5) {
        // the picture is counted from 0 again once decoded
        nTop = o.sStart.bField ? 0 : nTop - nPoc;
        nPoc = 0;
    }
    po->nPrevFrameNumOffset = nFrameNumOffset;
    po->nPrevFrameNum = o.bMmco5 ? 0 : o.sStart.nFrameNum;
    po->bPrevPicMmco5 = o.bMmco5;
    if (o.sStart.nRefIdc != 0) {
        po->bPrevRefMmco5 = o.bMmco5;
        po->bPrevRefBottomField = o.sStart.bField && o.sStart.bBottom;
        po->nPrevRefTopPoc = nTop;
    }
    *pnPoc = nPoc;
    return true;
}

PictureOrderEntry* At(PictureOrder* po, uint64_t nSeq) { return &po->aQueue[nSeq % kPictureOrderMaxPending]; }

// Gives the frame the next display rank of the current group.
void Output(PictureOrder* po, uint64_t nSeq) {
    PictureOrderEntry* e = At(po, nSeq);
    const uint64_t nRankSeq = po->nGroupStart + po->nGroupOut;
    // the rank's frame is never older than the oldest frame held, unless the caller let frames drop
    e->nPresentTime = nRankSeq >= po->nHeadSeq ? At(po, nRankSeq)->nDecodeTime : e->nDecodeTime;
    e->bOutput = 1;
    if (!po->bGroupRanked || e->nPoc > po->nGroupMaxRankedPoc) po->nGroupMaxRankedPoc = e->nPoc;
    po->bGroupRanked = 1;
    ++po->nGroupOut;
    --po->nGroupPending;
}

// The bumping process: the frame of the current group with the smallest
// order count (the earliest decoded among equals) is output.
void OutputSmallest(PictureOrder* po) {
    uint64_t nBest = 0;
    bool bFound = false;
    int64_t nBestPoc = 0;
    const uint64_t nFrom = po->nGroupStart > po->nHeadSeq ? po->nGroupStart : po->nHeadSeq;
    for (uint64_t n = nFrom; n < po->nNextSeq; ++n) {
        const PictureOrderEntry* e = At(po, n);
        if (e->bOutput) continue;
        if (!bFound || e->nPoc < nBestPoc) {
            nBest = n;
            nBestPoc = e->nPoc;
            bFound = true;
        }
    }
    if (bFound)
        Output(po, nBest);
    else
        po->nGroupPending = 0;
}

// Every frame of the group still waiting gets its rank in decode order.
void OutputInDecodeOrder(PictureOrder* po) {
    const uint64_t nFrom = po->nGroupStart > po->nHeadSeq ? po->nGroupStart : po->nHeadSeq;
    for (uint64_t n = nFrom; n < po->nNextSeq; ++n)
        if (!At(po, n)->bOutput) Output(po, n);
    po->nGroupPending = 0;
}

void CloseGroup(PictureOrder* po) {
    while (po->nGroupPending > 0) OutputSmallest(po);
    po->bGroupOpen = 0;
}

void ParsePicture(PictureOrder* po, const uint8_t* pNal, uint32_t nLength, bool bFirst,
                  const GivenSlice* pGiven = nullptr) {
    SliceOrder o;
    if (!ReadSlice(po, pNal, nLength, pGiven, &o)) {
        if (bFirst) po->bFailed = 1;
        return;
    }
    if (o.sStart.nRedundantPicCnt > 0) {
        if (bFirst) po->bFailed = 1;
        return;
    }
    int64_t nPoc;
    if (!DecodeOrderCount(po, o, &nPoc)) {
        if (bFirst) po->bFailed = 1;
        return;
    }
    if (bFirst) {
        po->bParsed = 1;
        po->bStartsGroup = o.sStart.bIdr || o.bMmco5;
        // Type 2 counts follow decode order; other H.264 counts bound no depth.
        po->nFrameReorder = o.pSps->nPocType == 2 ? 0 : kPictureOrderNoDepth;
        po->nFramePoc = nPoc;
    } else if (po->bParsed && nPoc < po->nFramePoc) {
        po->nFramePoc = nPoc; // the second field of a pair
    }
}

} // namespace

void PictureOrderReset(PictureOrder* po) {
    memset(po, 0, sizeof *po);
    for (PictureOrderSps& s : po->aSps) s.nCycleSlot = -1;
}

void PictureOrderAddNal(PictureOrder* po, const uint8_t* pNal, uint32_t nLength) {
    if (!po || !pNal || nLength < 1) return;
    const uint32_t nType = pNal[0] & 0x1Fu;
    if (nType == 7 || nType == 8) {
        if (!po->bCallerSlices) H264ParamSetsStore(&po->sParams, pNal, nLength);
        if (nType == 7)
            StoreSps(po, pNal, nLength);
        else
            StorePps(po, pNal, nLength);
    } else if ((nType == 1 || nType == 5) && !po->bCallerSlices) {
        H264SliceStart st;
        H264ReadSliceStart(&po->sParams, pNal, nLength, &st, nullptr);
        if (!po->bSliceSeen) {
            po->bSliceSeen = 1;
            po->sPicture = st;
            po->bMb0Seen = st.nFirstMb == 0;
            ParsePicture(po, pNal, nLength, true);
        } else if (H264BeginsNewPicture(&po->sPicture, po->bMb0Seen, &st)) {
            po->sPicture = st; // the second field of a pair
            po->bMb0Seen = st.nFirstMb == 0;
            if (po->bParsed) ParsePicture(po, pNal, nLength, false);
        } else if (st.nFirstMb == 0 && st.nRedundantPicCnt == 0) {
            po->bMb0Seen = 1;
        }
    }
}

void PictureOrderAddPicture(PictureOrder* po, const uint8_t* pNal, uint32_t nLength, const H264SliceStart* pStart,
                            const h264bits::BitReader* pRest) {
    if (!po || !pNal || nLength < 1 || !pStart) return;
    const GivenSlice sGiven{pStart, pRest};
    if (!po->bSliceSeen) {
        po->bSliceSeen = 1;
        ParsePicture(po, pNal, nLength, true, &sGiven);
    } else if (po->bParsed) {
        ParsePicture(po, pNal, nLength, false, &sGiven); // the second field of a pair
    }
}

void PictureOrderEndFrame(PictureOrder* po, uint64_t nDecodeTime) {
    if (!po) return;
    const bool bOrdered = po->bSliceSeen && po->bParsed && !po->bFailed;
    if (po->nNextSeq - po->nHeadSeq >= kPictureOrderMaxPending) {
        // the caller did not take what was ready: the oldest result is lost
        if (!At(po, po->nHeadSeq)->bOutput) Output(po, po->nHeadSeq);
        ++po->nHeadSeq;
        ++po->nDropped;
    }
    if (!bOrdered || po->bStartsGroup || !po->bGroupOpen) CloseGroup(po);
    if (!po->bGroupOpen) {
        po->bGroupOpen = 1;
        po->nGroupStart = po->nNextSeq;
        po->nGroupOut = 0;
        po->nGroupPending = 0;
        po->bGroupRanked = 0;
        po->bGroupInDecodeOrder = 0;
        po->nGroupReorder = po->nFrameReorder;
    }
    PictureOrderEntry* e = At(po, po->nNextSeq);
    *e = PictureOrderEntry{nDecodeTime, nDecodeTime, bOrdered ? po->nFramePoc : 0, 0};
    ++po->nNextSeq;
    ++po->nGroupPending;
    if (!bOrdered) {
        CloseGroup(po); // a frame without order stands alone: offset 0
    } else if (po->bGroupInDecodeOrder) {
        OutputInDecodeOrder(po);
    } else if (po->bGroupRanked && e->nPoc < po->nGroupMaxRankedPoc) {
        // shown before a frame that already has its rank: the group reorders
        // deeper than the frames held allow, and keeps decode order from here
        ++po->nDeepGroups;
        po->bGroupInDecodeOrder = 1;
        OutputInDecodeOrder(po);
    } else {
        // The bumping process of the depth; without one, ranks wait for the
        // group's end, until the frames held reach the bound and the oldest
        // must go.
        while (po->nGroupPending > po->nGroupReorder) OutputSmallest(po);
        while (po->nNextSeq - po->nHeadSeq >= kPictureOrderMaxPending && !At(po, po->nHeadSeq)->bOutput)
            OutputSmallest(po);
    }
    po->bSliceSeen = 0;
    po->bParsed = 0;
    po->bFailed = 0;
    po->bStartsGroup = 0;
    po->nFrameReorder = 0;
    po->nFramePoc = 0;
}

void PictureOrderEndFrameWith(PictureOrder* po, uint64_t nDecodeTime, bool bOrdered, bool bStartsGroup,
                              uint8_t nReorder, int64_t nPoc) {
    if (!po) return;
    po->bSliceSeen = 1;
    po->bParsed = bOrdered;
    po->bFailed = !bOrdered;
    po->bStartsGroup = bStartsGroup;
    po->nFrameReorder = nReorder;
    po->nFramePoc = nPoc;
    PictureOrderEndFrame(po, nDecodeTime);
}

void PictureOrderFlush(PictureOrder* po) {
    if (po) CloseGroup(po);
}

bool PictureOrderTakeReady(PictureOrder* po, int32_t* pnOffset) {
    if (!po || po->nHeadSeq == po->nNextSeq) return false;
    const PictureOrderEntry* e = At(po, po->nHeadSeq);
    if (!e->bOutput) return false;
    const int64_t d = static_cast<int64_t>(e->nPresentTime - e->nDecodeTime);
    if (pnOffset) *pnOffset = d > INT32_MAX ? INT32_MAX : d < INT32_MIN ? INT32_MIN : static_cast<int32_t>(d);
    ++po->nHeadSeq;
    return true;
}
