// H.264 picture order reader and the reorder queue that turns order counts
// into composition offsets. Only the parameter sets and the first slice header
// of each access unit are read, up to dec_ref_pic_marking().
#include "picture_order.h"

#include <string.h>

#include "bitreader.h"
#include "sps.h"

using h264bits::BitReader;
using h264bits::ReadBits;
using h264bits::ReadFlag;
using h264bits::ReadSe;
using h264bits::ReadUe;

namespace {

constexpr uint32_t kMaxReorder = 16;

// MaxDpbMbs of the level (Table A-1); 0 when the level is unknown.
uint32_t MaxDpbMbs(const SpsInfo& s) {
    switch (s.nLevelIdc) {
    case 9: case 10: return 396;
    case 11: // level 1b in the Baseline, Main and Extended profiles
        return ((s.nConstraintFlags & 0x10) && (s.nProfileIdc == 66 || s.nProfileIdc == 77 || s.nProfileIdc == 88))
                   ? 396 : 900;
    case 12: case 13: case 20: return 2376;
    case 21: return 4752;
    case 22: case 30: return 8100;
    case 31: return 18000;
    case 32: return 20480;
    case 40: case 41: return 32768;
    case 42: return 34816;
    case 50: return 110400;
    case 51: case 52: return 184320;
    case 60: case 61: case 62: return 696320;
    default: return 0;
    }
}

// Frames that may wait for display: max_num_reorder_frames when the VUI
// gives it, else its inferred value (E.2.1): 0 for the intra profiles,
// MaxDpbFrames otherwise. Type 2 order counts follow decode order.
uint8_t ReorderDepth(const SpsInfo& s) {
    if (s.nPicOrderCntType == 2) return 0;
    if (s.bBitstreamRestriction)
        return static_cast<uint8_t>(s.nMaxNumReorderFrames < kMaxReorder ? s.nMaxNumReorderFrames : kMaxReorder);
    const uint32_t p = s.nProfileIdc;
    if ((s.nConstraintFlags & 0x10) && (p == 44 || p == 86 || p == 100 || p == 110 || p == 122 || p == 244))
        return 0;
    const uint64_t nFrameMbs = uint64_t{s.nPicWidthInMbs} * (s.bFrameMbsOnly ? 1u : 2u) * s.nPicHeightInMapUnits;
    const uint32_t nDpbMbs = MaxDpbMbs(s);
    if (nFrameMbs == 0 || nDpbMbs == 0) return kMaxReorder;
    const uint64_t n = nDpbMbs / nFrameMbs;
    return static_cast<uint8_t>(n < kMaxReorder ? n : kMaxReorder);
}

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
    e->bFrameMbsOnly = s.bFrameMbsOnly;
    e->bDeltaPicOrderAlwaysZero = s.bDeltaPicOrderAlwaysZero;
    e->bSeparateColourPlane = s.bSeparateColourPlane;
    e->bChroma = (!s.bSeparateColourPlane && s.nChromaFormatIdc != 0) ? 1 : 0;
    e->nReorder = ReorderDepth(s);
    e->nCycleLength = static_cast<uint8_t>(s.nNumRefFramesInPicOrderCntCycle);
    e->nCycleSlot = static_cast<int8_t>(bCycle ? nSlot : -1);
    e->nOffsetForNonRefPic = s.nOffsetForNonRefPic;
    e->nOffsetForTopToBottomField = s.nOffsetForTopToBottomField;
    e->nExpectedDeltaPerCycle = s.nExpectedDeltaPerPicOrderCntCycle;
    e->bValid = 1;
}

// pic_parameter_set_rbsp() up to redundant_pic_cnt_present_flag.
void StorePps(PictureOrder* po, const uint8_t* pNal, uint32_t nLength) {
    BitReader br = h264bits::MakeReader(pNal, nLength, 1);
    uint32_t nId, nSpsId, v;
    if (!ReadUe(&br, &nId) || nId > 255) return;
    PictureOrderPps* e = &po->aPps[nId];
    e->bValid = 0;
    if (!ReadUe(&br, &nSpsId) || nSpsId > 31) return;
    uint8_t f, bBottomPresent;
    if (!ReadFlag(&br, &f) || !ReadFlag(&br, &bBottomPresent)) return; // entropy_coding_mode_flag
    uint32_t nGroupsMinus1;
    if (!ReadUe(&br, &nGroupsMinus1) || nGroupsMinus1 > 7) return;
    if (nGroupsMinus1 > 0) {
        uint32_t nMapType;
        if (!ReadUe(&br, &nMapType) || nMapType > 6) return;
        if (nMapType == 0) {
            for (uint32_t i = 0; i <= nGroupsMinus1; ++i)
                if (!ReadUe(&br, &v)) return; // run_length_minus1
        } else if (nMapType == 2) {
            for (uint32_t i = 0; i < nGroupsMinus1; ++i)
                if (!ReadUe(&br, &v) || !ReadUe(&br, &v)) return; // top_left, bottom_right
        } else if (nMapType >= 3 && nMapType <= 5) {
            if (!ReadFlag(&br, &f) || !ReadUe(&br, &v)) return; // direction, change_rate_minus1
        } else if (nMapType == 6) {
            uint32_t nUnitsMinus1;
            if (!ReadUe(&br, &nUnitsMinus1)) return;
            const uint32_t nBits = nGroupsMinus1 >= 4 ? 3 : nGroupsMinus1 >= 2 ? 2 : 1;
            // each id takes at least one bit, so the end of the unit stops a huge count
            for (uint64_t i = 0; i <= nUnitsMinus1; ++i)
                if (!ReadBits(&br, nBits, &v)) return; // slice_group_id
        }
    }
    uint32_t nL0, nL1;
    if (!ReadUe(&br, &nL0) || nL0 > 31 || !ReadUe(&br, &nL1) || nL1 > 31) return;
    uint8_t bWeighted;
    uint32_t nBipred;
    if (!ReadFlag(&br, &bWeighted) || !ReadBits(&br, 2, &nBipred) || nBipred > 2) return;
    int32_t s;
    if (!ReadSe(&br, &s) || !ReadSe(&br, &s) || !ReadSe(&br, &s)) return; // qp, qs, chroma_qp_index_offset
    uint8_t bRedundant;
    if (!ReadFlag(&br, &f) || !ReadFlag(&br, &f) || !ReadFlag(&br, &bRedundant)) return;
    e->nSpsId = static_cast<uint8_t>(nSpsId);
    e->bBottomFieldPicOrderInFramePresent = bBottomPresent;
    e->bRedundantPicCntPresent = bRedundant;
    e->bWeightedPred = bWeighted;
    e->nWeightedBipredIdc = static_cast<uint8_t>(nBipred);
    e->nNumRefIdxL0DefaultMinus1 = static_cast<uint8_t>(nL0);
    e->nNumRefIdxL1DefaultMinus1 = static_cast<uint8_t>(nL1);
    e->bValid = 1;
}

// What one slice header says about its picture.
struct SliceOrder {
    const PictureOrderSps* pSps;
    uint8_t bIdr;
    uint8_t nRefIdc;
    uint8_t bField;
    uint8_t bBottom;
    uint8_t bMmco5;
    uint8_t bRedundant; // redundant_pic_cnt > 0: a copy of a picture already counted
    uint32_t nFrameNum;
    uint32_t nPocLsb;
    int32_t nDeltaBottom;
    int32_t aDelta[2];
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

// slice_header() through dec_ref_pic_marking().
bool ReadSlice(const PictureOrder* po, const uint8_t* pNal, uint32_t nLength, SliceOrder* o) {
    if (nLength < 2 || (pNal[0] & 0x80)) return false; // forbidden_zero_bit
    const uint32_t nType = pNal[0] & 0x1Fu;
    *o = SliceOrder{};
    o->bIdr = nType == 5;
    o->nRefIdc = (pNal[0] >> 5) & 3u;
    BitReader br = h264bits::MakeReader(pNal, nLength, 1);
    uint32_t v, nSliceType, nPpsId;
    if (!ReadUe(&br, &v)) return false; // first_mb_in_slice
    if (!ReadUe(&br, &nSliceType) || nSliceType > 9) return false;
    nSliceType %= 5;
    const bool bP = nSliceType == 0 || nSliceType == 3;
    const bool bB = nSliceType == 1;
    if (!ReadUe(&br, &nPpsId) || nPpsId > 255) return false;
    const PictureOrderPps* pps = &po->aPps[nPpsId];
    if (!pps->bValid) return false;
    const PictureOrderSps* sps = &po->aSps[pps->nSpsId];
    if (!sps->bValid) return false;
    o->pSps = sps;
    if (sps->bSeparateColourPlane && !ReadBits(&br, 2, &v)) return false; // colour_plane_id
    if (!ReadBits(&br, sps->nLog2MaxFrameNum, &o->nFrameNum)) return false;
    if (!sps->bFrameMbsOnly) {
        if (!ReadFlag(&br, &o->bField)) return false;
        if (o->bField && !ReadFlag(&br, &o->bBottom)) return false;
    }
    if (o->bIdr && !ReadUe(&br, &v)) return false; // idr_pic_id
    if (sps->nPocType == 0) {
        if (!ReadBits(&br, sps->nLog2MaxPocLsb, &o->nPocLsb)) return false;
        if (pps->bBottomFieldPicOrderInFramePresent && !o->bField && !ReadSe(&br, &o->nDeltaBottom)) return false;
    } else if (sps->nPocType == 1 && !sps->bDeltaPicOrderAlwaysZero) {
        if (!ReadSe(&br, &o->aDelta[0])) return false;
        if (pps->bBottomFieldPicOrderInFramePresent && !o->bField && !ReadSe(&br, &o->aDelta[1])) return false;
    }
    if (pps->bRedundantPicCntPresent) {
        if (!ReadUe(&br, &v)) return false;
        o->bRedundant = v > 0;
    }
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
    if (o->nRefIdc == 0) return true;
    // dec_ref_pic_marking()
    if (o->bIdr) return ReadFlag(&br, &f) && ReadFlag(&br, &f); // no_output_of_prior_pics, long_term_reference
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
        if (!o.bIdr) {
            if (po->bPrevRefMmco5) {
                if (!po->bPrevRefBottomField) nPrevLsb = po->nPrevRefTopPoc;
            } else {
                nPrevMsb = po->nPrevRefPocMsb;
                nPrevLsb = po->nPrevRefPocLsb;
            }
        }
        const int64_t nMaxLsb = int64_t{1} << s.nLog2MaxPocLsb;
        const int64_t nLsb = o.nPocLsb;
        int64_t nMsb = nPrevMsb;
        if (nLsb < nPrevLsb && nPrevLsb - nLsb >= nMaxLsb / 2)
            nMsb = nPrevMsb + nMaxLsb;
        else if (nLsb > nPrevLsb && nLsb - nPrevLsb > nMaxLsb / 2)
            nMsb = nPrevMsb - nMaxLsb;
        nTop = nMsb + nLsb;
        nBottom = o.bField ? nMsb + nLsb : nTop + o.nDeltaBottom;
        if (o.nRefIdc != 0) {
            po->nPrevRefPocMsb = nMsb;
            po->nPrevRefPocLsb = static_cast<int32_t>(nLsb);
        }
    } else {
        const int64_t nPrevOffset = po->bPrevPicMmco5 ? 0 : po->nPrevFrameNumOffset;
        if (!o.bIdr) nFrameNumOffset = po->nPrevFrameNum > o.nFrameNum ? nPrevOffset + nMaxFrameNum : nPrevOffset;
        if (s.nPocType == 1) {
            int64_t nAbs = s.nCycleLength != 0 ? nFrameNumOffset + o.nFrameNum : 0;
            if (o.nRefIdc == 0 && nAbs > 0) --nAbs;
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
            if (o.nRefIdc == 0) nExpected += s.nOffsetForNonRefPic;
            if (!o.bField) {
                nTop = nExpected + o.aDelta[0];
                nBottom = nTop + s.nOffsetForTopToBottomField + o.aDelta[1];
            } else if (!o.bBottom) {
                nTop = nExpected + o.aDelta[0];
            } else {
                nBottom = nExpected + s.nOffsetForTopToBottomField + o.aDelta[0];
            }
        } else {
            int64_t nTemp = 0;
            if (!o.bIdr) nTemp = o.nRefIdc == 0 ? 2 * (nFrameNumOffset + o.nFrameNum) - 1 : 2 * (nFrameNumOffset + o.nFrameNum);
            nTop = nBottom = nTemp;
        }
    }
    int64_t nPoc = !o.bField ? (nTop < nBottom ? nTop : nBottom) : (o.bBottom ? nBottom : nTop);
    if (o.bMmco5) {
        // the picture is counted from 0 again once decoded
        nTop = o.bField ? 0 : nTop - nPoc;
        nPoc = 0;
    }
    po->nPrevFrameNumOffset = nFrameNumOffset;
    po->nPrevFrameNum = o.bMmco5 ? 0 : o.nFrameNum;
    po->bPrevPicMmco5 = o.bMmco5;
    if (o.nRefIdc != 0) {
        po->bPrevRefMmco5 = o.bMmco5;
        po->bPrevRefBottomField = o.bField && o.bBottom;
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
    e->nPresentTimeMs = nRankSeq >= po->nHeadSeq ? At(po, nRankSeq)->nDecodeTimeMs : e->nDecodeTimeMs;
    e->bOutput = 1;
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

void CloseGroup(PictureOrder* po) {
    while (po->nGroupPending > 0) OutputSmallest(po);
    po->bGroupOpen = 0;
}

void ParsePicture(PictureOrder* po, const uint8_t* pNal, uint32_t nLength, bool bFirst) {
    SliceOrder o;
    if (!ReadSlice(po, pNal, nLength, &o)) {
        if (bFirst) po->bFailed = 1;
        return;
    }
    if (o.bRedundant) {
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
        po->bStartsGroup = o.bIdr || o.bMmco5;
        po->nFrameReorder = o.pSps->nReorder;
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
    if (nType == 7) {
        StoreSps(po, pNal, nLength);
    } else if (nType == 8) {
        StorePps(po, pNal, nLength);
    } else if (nType == 1 || nType == 5) {
        if (!po->bSliceSeen) {
            po->bSliceSeen = 1;
            ParsePicture(po, pNal, nLength, true);
        } else if (po->bParsed && nLength >= 2 && (pNal[1] & 0x80)) {
            ParsePicture(po, pNal, nLength, false); // first_mb_in_slice 0 again: the second field
        }
    }
}

void PictureOrderEndFrame(PictureOrder* po, uint64_t nDecodeTimeMs) {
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
        po->nGroupReorder = po->nFrameReorder;
    }
    PictureOrderEntry* e = At(po, po->nNextSeq);
    *e = PictureOrderEntry{nDecodeTimeMs, nDecodeTimeMs, bOrdered ? po->nFramePoc : 0, 0};
    ++po->nNextSeq;
    ++po->nGroupPending;
    if (!bOrdered) {
        CloseGroup(po); // a frame without order stands alone: offset 0
    } else {
        while (po->nGroupPending > po->nGroupReorder) OutputSmallest(po);
        // a frame that never comes up must not hold every later one
        if (po->nNextSeq - po->nHeadSeq >= kPictureOrderMaxPending && !At(po, po->nHeadSeq)->bOutput)
            Output(po, po->nHeadSeq);
    }
    po->bSliceSeen = 0;
    po->bParsed = 0;
    po->bFailed = 0;
    po->bStartsGroup = 0;
    po->nFrameReorder = 0;
    po->nFramePoc = 0;
}

void PictureOrderEndFrameWith(PictureOrder* po, uint64_t nDecodeTimeMs, bool bOrdered, bool bStartsGroup,
                              uint8_t nReorder, int64_t nPoc) {
    if (!po) return;
    po->bSliceSeen = 1;
    po->bParsed = bOrdered;
    po->bFailed = !bOrdered;
    po->bStartsGroup = bStartsGroup;
    po->nFrameReorder = nReorder;
    po->nFramePoc = nPoc;
    PictureOrderEndFrame(po, nDecodeTimeMs);
}

void PictureOrderFlush(PictureOrder* po) {
    if (po) CloseGroup(po);
}

bool PictureOrderTakeReady(PictureOrder* po, int32_t* pnOffsetMs) {
    if (!po || po->nHeadSeq == po->nNextSeq) return false;
    const PictureOrderEntry* e = At(po, po->nHeadSeq);
    if (!e->bOutput) return false;
    const int64_t d = static_cast<int64_t>(e->nPresentTimeMs - e->nDecodeTimeMs);
    if (pnOffsetMs) *pnOffsetMs = d > INT32_MAX ? INT32_MAX : d < INT32_MIN ? INT32_MIN : static_cast<int32_t>(d);
    ++po->nHeadSeq;
    return true;
}
