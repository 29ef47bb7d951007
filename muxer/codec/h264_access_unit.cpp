// H.264 access units: parameter sets by id, the first fields of each slice
// header, the new-picture rule and the field pairs.
#include "h264_access_unit.h"

#include <string.h>

#include "sps.h"

using h264bits::BitReader;
using h264bits::ReadBits;
using h264bits::ReadFlag;
using h264bits::ReadSe;
using h264bits::ReadUe;

// Holds the SPS and PPS fields that slice headers depend on, reads the start of a slice header
// through them, and compares two such starts to find picture boundaries and field pairs. Parameter
// sets go into tables indexed by id; a slice names a PPS, which names the SPS, so both must be
// stored before the slice can be read in full. The two comparison functions read no bits and work
// only on the slice starts already filled in. The tables belong to the caller, and zeroing them
// marks each id invalid.
void H264ParamSetsReset(H264ParamSets* pSets) {
    if (pSets) memset(pSets, 0, sizeof *pSets);
}

// The fields are packed without byte alignment and many have variable length, so values nobody
// keeps are still read, into f, v or s, to reach the next one. On failure pOut may be partly
// filled.
bool H264ReadPps(const uint8_t* pNal, uint32_t nLength, H264PpsFields* pOut) {
    BitReader br = h264bits::MakeReader(pNal, nLength, 1);
    uint32_t v;
    *pOut = H264PpsFields{};
    if (!ReadUe(&br, &pOut->nPpsId) || pOut->nPpsId > 255) return false;
    if (!ReadUe(&br, &pOut->nSpsId) || pOut->nSpsId > 31) return false;
    uint8_t f;
    if (!ReadFlag(&br, &f) || !ReadFlag(&br, &pOut->bBottomFieldPicOrderInFramePresent)) return false;
    uint32_t nGroupsMinus1;
    if (!ReadUe(&br, &nGroupsMinus1) || nGroupsMinus1 > 7) return false;
    if (nGroupsMinus1 > 0) {
        uint32_t nMapType;
        if (!ReadUe(&br, &nMapType) || nMapType > 6) return false;
        if (nMapType == 0) {
            for (uint32_t i = 0; i <= nGroupsMinus1; ++i)
                if (!ReadUe(&br, &v)) return false; // run_length_minus1
        } else if (nMapType == 2) {
            // One pair fewer than there are groups: the last group takes the macroblocks left
            // over. With nGroupsMinus1 = 2 this reads two rectangles, where map type 0 reads three
            // run lengths.
            for (uint32_t i = 0; i < nGroupsMinus1; ++i)
                if (!ReadUe(&br, &v) || !ReadUe(&br, &v)) return false; // top_left, bottom_right
        } else if (nMapType >= 3 && nMapType <= 5) {
            if (!ReadFlag(&br, &f) || !ReadUe(&br, &v)) return false; // direction, change_rate_minus1
        } else if (nMapType == 6) {
            uint32_t nUnitsMinus1;
            if (!ReadUe(&br, &nUnitsMinus1)) return false;
            // Just enough bits to number the groups: 2 groups take 1 bit, 3 or 4 take 2, and 5 to
            // 8 take 3.
            const uint32_t nBits = nGroupsMinus1 >= 4 ? 3 : nGroupsMinus1 >= 2 ? 2 : 1;
            // each id takes at least one bit, so the end of the unit stops a huge count
            for (uint64_t i = 0; i <= nUnitsMinus1; ++i)
                if (!ReadBits(&br, nBits, &v)) return false; // slice_group_id
        }
    }
    uint32_t nL0, nL1;
    if (!ReadUe(&br, &nL0) || nL0 > 31 || !ReadUe(&br, &nL1) || nL1 > 31) return false;
    pOut->nNumRefIdxL0DefaultMinus1 = static_cast<uint8_t>(nL0);
    pOut->nNumRefIdxL1DefaultMinus1 = static_cast<uint8_t>(nL1);
    uint32_t nBipred;
    if (!ReadFlag(&br, &pOut->bWeightedPred) || !ReadBits(&br, 2, &nBipred) || nBipred > 2) return false;
    pOut->nWeightedBipredIdc = static_cast<uint8_t>(nBipred);
    int32_t s;
    if (!ReadSe(&br, &s) || !ReadSe(&br, &s) || !ReadSe(&br, &s)) return false; // qp, qs, chroma_qp_index_offset
    // deblocking_filter_control_present_flag, constrained_intra_pred_flag
    return ReadFlag(&br, &f) && ReadFlag(&br, &f) && ReadFlag(&br, &pOut->bRedundantPicCntPresent);
}

// The id is read first and its entry cleared before the full parse, so a damaged resend cannot
// leave the old values in use. When the id itself is unreadable or out of range, no entry changes.
void H264ParamSetsStore(H264ParamSets* pSets, const uint8_t* pNal, uint32_t nLength) {
    if (!pSets || !pNal || nLength < 2) return;
    const uint32_t nType = pNal[0] & 0x1Fu;
    if (nType == 7) {
        BitReader br = h264bits::MakeReader(pNal, nLength, 4); // the id follows profile, flags and level
        uint32_t nId;
        if (!ReadUe(&br, &nId) || nId > 31) return;
        H264SliceSps* e = &pSets->aSps[nId];
        *e = H264SliceSps{};
        SpsInfo s;
        // The id is read twice, here and above; if the two disagree the entry stays cleared.
        if (!ParseSps(pNal, nLength, &s) || !s.bHasOrder || s.nSpsId != nId) return;
        e->nLog2MaxFrameNum = static_cast<uint8_t>(s.nLog2MaxFrameNum);
        e->bFrameMbsOnly = s.bFrameMbsOnly;
        e->nPocType = static_cast<uint8_t>(s.nPicOrderCntType);
        e->nLog2MaxPocLsb = static_cast<uint8_t>(s.nLog2MaxPicOrderCntLsb);
        e->bDeltaPicOrderAlwaysZero = s.bDeltaPicOrderAlwaysZero;
        e->bSeparateColourPlane = s.bSeparateColourPlane;
        // Set last, so an entry counts as valid only once its fields are filled in.
        e->bValid = 1;
    } else if (nType == 8) {
        BitReader br = h264bits::MakeReader(pNal, nLength, 1);
        uint32_t nId;
        if (!ReadUe(&br, &nId) || nId > 255) return;
        H264SlicePps* e = &pSets->aPps[nId];
        *e = H264SlicePps{};
        H264PpsFields p;
        if (!H264ReadPps(pNal, nLength, &p)) return;
        // H264ReadPps refuses ids above 31, which makes the cast lossless and keeps the later
        // index into aSps in range. The SPS need not be stored yet, as it is looked up when a
        // slice is read.
        e->nSpsId = static_cast<uint8_t>(p.nSpsId);
        e->bBottomFieldPicOrderInFramePresent = p.bBottomFieldPicOrderInFramePresent;
        e->bRedundantPicCntPresent = p.bRedundantPicCntPresent;
        e->bValid = 1;
    }
}

// Clears the output first, so fields absent from the header compare as 0 and bRead stays 0 on each
// early return.
bool H264ReadSliceStart(const H264ParamSets* pSets, const uint8_t* pNal, uint32_t nLength, H264SliceStart* o,
                        BitReader* pRest) {
    *o = H264SliceStart{};
    if (!pNal || nLength < 1) return false;
    o->bIdr = (pNal[0] & 0x1Fu) == 5;
    o->nRefIdc = (pNal[0] >> 5) & 3u;
    // An unreadable first_mb_in_slice is taken as 0 when its first bit says so.
    o->nFirstMb = (nLength >= 2 && (pNal[1] & 0x80)) ? 0 : 1;
    if (nLength < 2 || (pNal[0] & 0x80)) return false; // forbidden_zero_bit
    BitReader br = h264bits::MakeReader(pNal, nLength, 1);
    uint32_t v;
    if (!ReadUe(&br, &v)) return false;
    o->nFirstMb = v;
    if (!ReadUe(&br, &v) || v > 9) return false; // slice_type
    o->nSliceType = static_cast<uint8_t>(v % 5);
    if (!ReadUe(&br, &o->nPpsId) || o->nPpsId > 255 || !pSets) return false;
    const H264SlicePps* pps = &pSets->aPps[o->nPpsId];
    if (!pps->bValid) return false;
    const H264SliceSps* sps = &pSets->aSps[pps->nSpsId];
    if (!sps->bValid) return false;
    o->nSpsId = pps->nSpsId;
    o->nPocType = sps->nPocType;
    if (sps->bSeparateColourPlane && !ReadBits(&br, 2, &v)) return false; // colour_plane_id
    // The SPS gives the width of this field; a wrong width would shift all fields after it.
    if (!ReadBits(&br, sps->nLog2MaxFrameNum, &o->nFrameNum)) return false;
    if (!sps->bFrameMbsOnly) {
        if (!ReadFlag(&br, &o->bField)) return false;
        if (o->bField && !ReadFlag(&br, &o->bBottom)) return false;
    }
    if (o->bIdr && !ReadUe(&br, &o->nIdrPicId)) return false;
    if (sps->nPocType == 0) {
        if (!ReadBits(&br, sps->nLog2MaxPocLsb, &o->nPocLsb)) return false;
        // A single field has no bottom delta in its header, hence the bField test.
        if (pps->bBottomFieldPicOrderInFramePresent && !o->bField && !ReadSe(&br, &o->nDeltaPocBottom)) return false;
    } else if (sps->nPocType == 1 && !sps->bDeltaPicOrderAlwaysZero) {
        if (!ReadSe(&br, &o->aDeltaPoc[0])) return false;
        if (pps->bBottomFieldPicOrderInFramePresent && !o->bField && !ReadSe(&br, &o->aDeltaPoc[1])) return false;
    }
    if (pps->bRedundantPicCntPresent && !ReadUe(&br, &o->nRedundantPicCnt)) return false;
    o->bRead = 1;
    // The copy carries the partly used byte along, so the caller can go on in the middle of a
    // byte.
    if (pRest) *pRest = br;
    return true;
}

bool H264BeginsNewPicture(const H264SliceStart* a, bool bMb0Seen, const H264SliceStart* b) {
    if (b->bRead && b->nRedundantPicCnt > 0) return false; // a copy of a picture already begun
    // With either header unread the fields cannot be compared, so only a slice at macroblock 0
    // starts a picture.
    if (!a->bRead || !b->bRead) return b->nFirstMb == 0;
    // Every macroblock belongs to one slice of the primary picture, so a
    // second slice at macroblock 0 is another picture even where the fields
    // below cannot tell (all-IDR streams that repeat idr_pic_id).
    if (b->nFirstMb == 0 && bMb0Seen) return true;
    if (a->nFrameNum != b->nFrameNum || a->nPpsId != b->nPpsId) return true;
    if (a->bField != b->bField || (a->bField && a->bBottom != b->bBottom)) return true;
    // Only zero against nonzero counts: nal_ref_idc 1 and 3 may occur in one picture, 0 and 1 may
    // not.
    if ((a->nRefIdc == 0) != (b->nRefIdc == 0)) return true;
    if (a->bIdr != b->bIdr || (a->bIdr && a->nIdrPicId != b->nIdrPicId)) return true;
    if (a->nPocType == 0 && b->nPocType == 0 &&
        (a->nPocLsb != b->nPocLsb || a->nDeltaPocBottom != b->nDeltaPocBottom))
        return true;
    if (a->nPocType == 1 && b->nPocType == 1 &&
        (a->aDeltaPoc[0] != b->aDeltaPoc[0] || a->aDeltaPoc[1] != b->aDeltaPoc[1]))
        return true;
    return false;
}

// Compares just the two starts given; the caller must pass pictures that follow each other
// directly. The PPS may differ between the fields, but not the SPS.
bool H264PairsAsSecondField(const H264SliceStart* a, const H264SliceStart* b) {
    if (!a->bRead || !b->bRead || !a->bField || !b->bField) return false;
    if (a->bBottom == b->bBottom || a->nFrameNum != b->nFrameNum || a->nSpsId != b->nSpsId) return false;
    // An IDR first field may be followed by a non-IDR second field, not the reverse.
    if (b->bIdr && !a->bIdr) return false;
    return !(a->nRefIdc == 0 && b->nRefIdc != 0);
}
