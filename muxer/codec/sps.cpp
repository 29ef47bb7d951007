// H.264 sequence parameter set reader. The bit reader strips emulation
// prevention bytes (00 00 03) as it goes and never touches a byte at or past
// the end of its input; every read reports failure instead.
#include "sps.h"

#include "bitreader.h"

namespace {

using h264bits::BitReader;
using h264bits::ReadBits;
using h264bits::ReadFlag;
using h264bits::ReadSe;
using h264bits::ReadUe;

// scaling_list(): only walked past, the values are not kept.
bool SkipScalingList(BitReader* pBr, uint32_t nSize) {
    // Both start at 8 for every list, so one list's values do not carry over into the next.
    int32_t nLast = 8;
    int32_t nNext = 8;
    for (uint32_t j = 0; j < nSize; ++j) {
        if (nNext != 0) {
            int32_t nDelta;
            if (!ReadSe(pBr, &nDelta)) return false;
            if (nDelta < -128 || nDelta > 127) return false; // delta_scale
            // The 256 keeps the sum positive before the modulo: nLast is 1 to 255 and the delta at
            // least -128. With nLast 8, a delta of 4 gives 12 and a delta of -8 gives 256 % 256 =
            // 0, which ends the coded deltas.
            nNext = (nLast + nDelta + 256) % 256;
        }
        // Once nNext is 0 it stays 0: the remaining rounds read no bits, since the stream codes
        // nothing for the rest of the list.
        if (nNext != 0) nLast = nNext;
    }
    return true;
}

// True for the profiles whose SPS codes chroma format, bit depths and scaling lists right after
// the id. A wrong answer here shifts every later field, because those bits would be taken for
// log2_max_frame_num_minus4 or the other way round.
bool IsHighFamilyProfile(uint32_t nProfileIdc) {
    switch (nProfileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
    case 144: // the withdrawn High 4:4:4, same syntax
        return true;
    default:
        return false;
    }
}

// Everything from log2_max_frame_num_minus4 to frame_cropping: the order
// count fields (bHasOrder) and the picture size in pixels with cropping
// applied.
bool ReadPictureSize(BitReader* pBr, SpsInfo* pInfo, int32_t* pOffsetForRefFrame, uint32_t* pWidth,
                     uint32_t* pHeight) {
    uint32_t v;
    // The bound gives a result of 4 to 16, which fits the 8-bit copy and the shift the order count
    // reader makes of it.
    if (!ReadUe(pBr, &v) || v > 12) return false; // log2_max_frame_num_minus4
    const uint32_t nLog2MaxFrameNum = v + 4;
    uint32_t nPocType;
    if (!ReadUe(pBr, &nPocType) || nPocType > 2) return false;
    uint32_t nLog2MaxLsb = 0;
    uint8_t bAlwaysZero = 0;
    int32_t nNonRef = 0, nTopToBottom = 0;
    uint32_t nCycle = 0;
    int64_t nExpectedDelta = 0;
    if (nPocType == 0) {
        if (!ReadUe(pBr, &v) || v > 12) return false; // log2_max_pic_order_cnt_lsb_minus4
        nLog2MaxLsb = v + 4;
    } else if (nPocType == 1) {
        if (!ReadFlag(pBr, &bAlwaysZero)) return false;
        if (!ReadSe(pBr, &nNonRef)) return false;
        if (!ReadSe(pBr, &nTopToBottom)) return false;
        // Checked before the loop writes: a caller that passes pOffsetForRefFrame must give it
        // room for kMaxPocCycleLength entries.
        if (!ReadUe(pBr, &nCycle) || nCycle > kMaxPocCycleLength) return false;
        for (uint32_t i = 0; i < nCycle; ++i) {
            int32_t s;
            if (!ReadSe(pBr, &s)) return false; // offset_for_ref_frame
            // Stored while reading, so a failure further on leaves the caller's array partly
            // overwritten. StoreSps marks its entry invalid before parsing for that reason.
            if (pOffsetForRefFrame) pOffsetForRefFrame[i] = s;
            // Summed in 64 bits, since a few 32-bit offsets can already exceed 32 bits.
            nExpectedDelta += s;
        }
    }
    uint32_t nMaxRefFrames;
    if (!ReadUe(pBr, &nMaxRefFrames)) return false;
    uint8_t f;
    if (!ReadFlag(pBr, &f)) return false; // gaps_in_frame_num_value_allowed_flag
    uint32_t nWidthMbsMinus1, nHeightMapUnitsMinus1;
    if (!ReadUe(pBr, &nWidthMbsMinus1) || !ReadUe(pBr, &nHeightMapUnitsMinus1)) return false;
    uint8_t bFrameMbsOnly;
    if (!ReadFlag(pBr, &bFrameMbsOnly)) return false;
    uint8_t bMbaff = 0;
    // Coded only when field macroblocks are possible; reading it for a frame-only stream would
    // swallow the next flag.
    if (!bFrameMbsOnly && !ReadFlag(pBr, &bMbaff)) return false;
    // Nothing is written to pInfo until the whole run of order and size fields was read, so
    // bHasOrder vouches for all of them together. It is set ahead of the cropping fields: if those
    // fail, the caller still gets a usable order but no size.
    pInfo->nLog2MaxFrameNum = nLog2MaxFrameNum;
    pInfo->nPicOrderCntType = nPocType;
    pInfo->nLog2MaxPicOrderCntLsb = nLog2MaxLsb;
    pInfo->bDeltaPicOrderAlwaysZero = bAlwaysZero;
    pInfo->nOffsetForNonRefPic = nNonRef;
    pInfo->nOffsetForTopToBottomField = nTopToBottom;
    pInfo->nNumRefFramesInPicOrderCntCycle = nCycle;
    pInfo->nExpectedDeltaPerPicOrderCntCycle = nExpectedDelta;
    pInfo->nMaxNumRefFrames = nMaxRefFrames;
    pInfo->bFrameMbsOnly = bFrameMbsOnly;
    pInfo->bMbAdaptiveFrameField = bMbaff;
    pInfo->nPicWidthInMbs = nWidthMbsMinus1 + 1;
    pInfo->nPicHeightInMapUnits = nHeightMapUnitsMinus1 + 1;
    pInfo->bHasOrder = 1;
    if (!ReadFlag(pBr, &f)) return false; // direct_8x8_inference_flag
    uint8_t bCropping;
    if (!ReadFlag(pBr, &bCropping)) return false;
    uint32_t aCrop[4] = {0, 0, 0, 0}; // left, right, top, bottom
    if (bCropping)
        for (uint32_t& c : aCrop)
            if (!ReadUe(pBr, &c)) return false;

    // Crop units by ChromaArrayType (7.4.2.1.1)
    const uint64_t nFieldFactor = bFrameMbsOnly ? 1 : 2;
    uint64_t nCropX = 1, nCropY = nFieldFactor;
    // Separately coded colour planes count as monochrome here, so cropping then goes in steps of
    // single luma samples (times the field factor vertically).
    const uint32_t nChromaArrayType = pInfo->bSeparateColourPlane ? 0 : pInfo->nChromaFormatIdc;
    if (nChromaArrayType != 0) {
        // Format 1 (4:2:0) halves chroma both ways, 2 (4:2:2) only horizontally, 3 (4:4:4) not at
        // all. Crop offsets count chroma samples, so 4:2:0 with fields gives nCropX 2 and nCropY 2
        // * 2 = 4.
        const uint64_t nSubWidthC = (nChromaArrayType == 3) ? 1 : 2;
        const uint64_t nSubHeightC = (nChromaArrayType == 1) ? 2 : 1;
        nCropX = nSubWidthC;
        nCropY = nSubHeightC * nFieldFactor;
    }
    // Worked in 64 bits because the coded counts have no upper bound here. Example, 4:2:0 frames
    // only: 120 by 68 macroblocks is 1920x1088, and a bottom crop of 4 cuts 2 * 4 = 8 lines,
    // leaving 1080. With fields, 34 map units give the same 1088 and a crop of 2 cuts 4 * 2 = 8.
    const uint64_t nFullW = (uint64_t{nWidthMbsMinus1} + 1) * 16;
    const uint64_t nFullH = nFieldFactor * (uint64_t{nHeightMapUnitsMinus1} + 1) * 16;
    const uint64_t nCutW = nCropX * (uint64_t{aCrop[0]} + aCrop[1]);
    const uint64_t nCutH = nCropY * (uint64_t{aCrop[2]} + aCrop[3]);
    // Cropping must leave at least one pixel each way; this also keeps the unsigned subtractions
    // below from wrapping.
    if (nCutW >= nFullW || nCutH >= nFullH) return false;
    if (nFullW - nCutW > 0xFFFFFFFFu || nFullH - nCutH > 0xFFFFFFFFu) return false;
    *pWidth = static_cast<uint32_t>(nFullW - nCutW);
    *pHeight = static_cast<uint32_t>(nFullH - nCutH);
    return true;
}

// hrd_parameters(): only walked past.
bool SkipHrd(BitReader* pBr) {
    uint32_t nCpbCntMinus1, v;
    // The count is coded minus one, so 0 means one entry and 31 the maximum of 32.
    if (!ReadUe(pBr, &nCpbCntMinus1) || nCpbCntMinus1 > 31) return false;
    if (!ReadBits(pBr, 8, &v)) return false; // bit_rate_scale, cpb_size_scale
    for (uint32_t i = 0; i <= nCpbCntMinus1; ++i) {
        if (!ReadUe(pBr, &v) || !ReadUe(pBr, &v)) return false; // bit_rate/cpb_size_value_minus1
        if (!ReadBits(pBr, 1, &v)) return false;                // cbr_flag
    }
    return ReadBits(pBr, 20, &v); // four delay/offset lengths of 5 bits
}


// vui_parameters(): aspect_ratio_info, timing_info and bitstream_restriction, each reported only
// once all of it was read.
void ReadVui(BitReader* pBr, SpsInfo* pOut) {
    // Fields are packed without alignment, so even the unwanted ones must be read at their exact
    // length to reach the next group. Any failed read ends the walk and keeps the groups already
    // reported.
    uint8_t f;
    uint32_t v;
    if (!ReadFlag(pBr, &f)) return; // aspect_ratio_info_present_flag
    if (f) {
        if (!ReadBits(pBr, 8, &v)) return; // aspect_ratio_idc
        uint32_t nW = 0, nH = 0; // reserved values 17..254: unspecified
        // Only this idc is followed by an explicit width and height; reading them for another
        // would misplace everything after.
        if (v == kExtendedSar) {
            if (!ReadBits(pBr, 16, &nW) || !ReadBits(pBr, 16, &nH)) return; // sar_width, sar_height
        } else {
            SarOfIdc(v, &nW, &nH);
        }
        pOut->nSarWidth = nW;
        pOut->nSarHeight = nH;
        pOut->bAspectRatioInfo = 1;
    }
    if (!ReadFlag(pBr, &f)) return; // overscan_info_present_flag
    if (f && !ReadFlag(pBr, &f)) return; // overscan_appropriate_flag
    if (!ReadFlag(pBr, &f)) return; // video_signal_type_present_flag
    if (f) {
        if (!ReadBits(pBr, 4, &v)) return; // video_format, video_full_range_flag
        if (!ReadFlag(pBr, &f)) return;    // colour_description_present_flag
        if (f && !ReadBits(pBr, 24, &v)) return; // primaries, transfer, matrix
    }
    if (!ReadFlag(pBr, &f)) return; // chroma_loc_info_present_flag
    if (f && (!ReadUe(pBr, &v) || !ReadUe(pBr, &v))) return;
    uint8_t bTiming;
    if (!ReadFlag(pBr, &bTiming)) return;
    if (bTiming) {
        uint32_t nUnits, nScale;
        uint8_t bFixed;
        if (!ReadBits(pBr, 32, &nUnits) || !ReadBits(pBr, 32, &nScale) || !ReadFlag(pBr, &bFixed)) return;
        // Stored as read, zero included, so code that divides by either value has to check it
        // first.
        pOut->nNumUnitsInTick = nUnits;
        pOut->nTimeScale = nScale;
        pOut->bFixedFrameRate = bFixed;
        pOut->bTimingInfoPresent = 1;
    }
    uint8_t bNalHrd, bVclHrd;
    // Each HRD block follows directly on its own flag, so the first must be skipped before the
    // second flag can be read.
    if (!ReadFlag(pBr, &bNalHrd) || (bNalHrd && !SkipHrd(pBr))) return;
    if (!ReadFlag(pBr, &bVclHrd) || (bVclHrd && !SkipHrd(pBr))) return;
    if ((bNalHrd || bVclHrd) && !ReadFlag(pBr, &f)) return; // low_delay_hrd_flag
    if (!ReadFlag(pBr, &f)) return;                          // pic_struct_present_flag
    uint8_t bRestriction;
    if (!ReadFlag(pBr, &bRestriction) || !bRestriction) return;
    if (!ReadFlag(pBr, &f)) return; // motion_vectors_over_pic_boundaries_flag
    for (int i = 0; i < 4; ++i)     // max_bytes_per_pic_denom .. log2_max_mv_length_vertical
        if (!ReadUe(pBr, &v)) return;
    uint32_t nReorder, nDecBuffering;
    if (!ReadUe(pBr, &nReorder) || !ReadUe(pBr, &nDecBuffering)) return;
    // A declared reorder count of 0 looks the same as the cleared default; bBitstreamRestriction
    // tells them apart.
    pOut->nMaxNumReorderFrames = nReorder;
    pOut->nMaxDecFrameBuffering = nDecBuffering;
    pOut->bBitstreamRestriction = 1;
}

} // namespace

// Keeps only the length and sum of the order count cycle, not its single offsets.
bool ParseSps(const uint8_t* pNal, uint32_t nLength, SpsInfo* pOut) {
    return ParseSpsWithPocCycle(pNal, nLength, pOut, nullptr);
}

// True means that the id, profile, level and, where coded, chroma format and bit depths were read.
// Order, size, aspect ratio, timing and restriction each have their own flag, which must be
// checked before use. pOffsetForRefFrame may be null.
bool ParseSpsWithPocCycle(const uint8_t* pNal, uint32_t nLength, SpsInfo* pOut, int32_t* pOffsetForRefFrame) {
    if (!pOut) return false;
    *pOut = SpsInfo{};
    // 4:2:0 is what the standard infers for profiles that do not code the format; it has to be set
    // after the record is cleared.
    pOut->nChromaFormatIdc = 1;
    if (!pNal || nLength < 4 || (pNal[0] & 0x1F) != 7) return false;

    // Starts behind the NAL header byte, at profile_idc.
    BitReader br = h264bits::MakeReader(pNal, nLength, 1);
    uint32_t v;
    if (!ReadBits(&br, 8, &v)) return false;
    pOut->nProfileIdc = static_cast<uint8_t>(v);
    if (!ReadBits(&br, 8, &v)) return false;
    pOut->nConstraintFlags = static_cast<uint8_t>(v);
    if (!ReadBits(&br, 8, &v)) return false;
    pOut->nLevelIdc = static_cast<uint8_t>(v);
    if (!ReadUe(&br, &v) || v > 31) return false;
    pOut->nSpsId = v;

    if (IsHighFamilyProfile(pOut->nProfileIdc)) {
        if (!ReadUe(&br, &v) || v > 3) return false;
        pOut->nChromaFormatIdc = v;
        // The flag exists only for 4:4:4 and stays 0 from the clearing above otherwise.
        if (v == 3 && !ReadFlag(&br, &pOut->bSeparateColourPlane)) return false;
        if (!ReadUe(&br, &v) || v > 6) return false;
        pOut->nBitDepthLumaMinus8 = v;
        if (!ReadUe(&br, &v) || v > 6) return false;
        pOut->nBitDepthChromaMinus8 = v;
    }
    // From here on a failure only means the size and timing stay unknown.
    if (IsHighFamilyProfile(pOut->nProfileIdc)) {
        uint8_t f;
        if (!ReadFlag(&br, &f)) return true; // qpprime_y_zero_transform_bypass_flag
        uint8_t bMatrix;
        if (!ReadFlag(&br, &bMatrix)) return true; // seq_scaling_matrix_present_flag
        if (bMatrix) {
            // Six 4x4 lists come first, then two 8x8 lists, or six for 4:4:4; hence 16 or 64
            // coefficients by index below.
            const uint32_t nLists = (pOut->nChromaFormatIdc != 3) ? 8 : 12;
            for (uint32_t i = 0; i < nLists; ++i) {
                if (!ReadFlag(&br, &f)) return true; // seq_scaling_list_present_flag
                if (f && !SkipScalingList(&br, i < 6 ? 16 : 64)) return true;
            }
        }
    }
    uint32_t nWidth, nHeight;
    // On failure the two sizes are unset, so the return must come before they are copied;
    // bHasOrder may be set already.
    if (!ReadPictureSize(&br, pOut, pOffsetForRefFrame, &nWidth, &nHeight)) return true;
    pOut->nWidth = nWidth;
    pOut->nHeight = nHeight;
    pOut->bHasSize = 1;

    uint8_t bVui;
    if (!ReadFlag(&br, &bVui) || !bVui) return true;
    // No result to check: a VUI cut short still leaves a valid SPS with whatever groups were
    // complete.
    ReadVui(&br, pOut);
    return true;
}
