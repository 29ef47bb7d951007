// H.264 sequence parameter set reader. The bit reader strips emulation
// prevention bytes (00 00 03) as it goes and never touches a byte at or past
// the end of its input; every read reports failure instead.
#include "sps.h"

namespace {

// Reads an H.264 sequence parameter set bit by bit into an SpsInfo. ParseSps drives the work: it
// reads the profile, level, id and chroma fields itself, then hands the same BitReader to
// SkipScalingList, ReadPictureSize and ReadVuiTiming in bitstream order. Most fields have variable
// length, so a value nobody needs must still be read, and a skipped or reordered read would shift
// everything after it. A failed read travels up as false; ParseSps passes it on until the bit
// depths are known, and after that returns true with the size or timing flag left at 0.
struct BitReader {
    const uint8_t* pData;
    uint32_t nLength;
    uint32_t nPos;     // next byte to load
    uint32_t nZeros;   // zero bytes directly before nPos (emulation prevention)
    uint32_t nCache;   // the current byte
    uint32_t nBitsLeft; // unread bits of nCache
};

bool LoadByte(BitReader* pBr) {
    if (pBr->nPos >= pBr->nLength) return false;
    uint8_t b = pBr->pData[pBr->nPos++];
    // For 00 00 03 01 the 03 is dropped and 01 is loaded in its place. The count restarts at the
    // byte after the 03, so in 00 00 03 00 00 03 the second 03 is dropped too.
    if (pBr->nZeros >= 2 && b == 0x03) {
        // emulation_prevention_three_byte: not part of the RBSP
        pBr->nZeros = 0;
        if (pBr->nPos >= pBr->nLength) return false;
        b = pBr->pData[pBr->nPos++];
    }
    pBr->nZeros = (b == 0) ? pBr->nZeros + 1 : 0;
    pBr->nCache = b;
    pBr->nBitsLeft = 8;
    return true;
}

bool ReadBit(BitReader* pBr, uint32_t* pBit) {
    if (pBr->nBitsLeft == 0 && !LoadByte(pBr)) return false;
    // Counting down first yields the top bit first: after a load, 8 becomes 7 and the shift by 7
    // isolates bit 7.
    --pBr->nBitsLeft;
    *pBit = (pBr->nCache >> pBr->nBitsLeft) & 1u;
    return true;
}

// Up to 32 bits, most significant first.
bool ReadBits(BitReader* pBr, uint32_t nCount, uint32_t* pValue) {
    // A count of 0 succeeds with the value 0 and consumes nothing, which ReadUe needs for the
    // one-bit code "1". On failure *pValue is left alone, though the bits already read are gone.
    uint32_t v = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t bit;
        if (!ReadBit(pBr, &bit)) return false;
        v = (v << 1) | bit;
    }
    *pValue = v;
    return true;
}

bool ReadFlag(BitReader* pBr, uint8_t* pFlag) {
    uint32_t bit;
    if (!ReadBit(pBr, &bit)) return false;
    *pFlag = static_cast<uint8_t>(bit);
    return true;
}

// ue(v). Codes longer than 32 bits cannot occur in a valid SPS.
bool ReadUe(BitReader* pBr, uint32_t* pValue) {
    uint32_t nLeadingZeros = 0;
    for (;;) {
        uint32_t bit;
        if (!ReadBit(pBr, &bit)) return false;
        if (bit) break;
        // The cap keeps the suffix within what ReadBits can return and stops a long run of zeros
        // early.
        if (++nLeadingZeros > 31) return false;
    }
    uint32_t nSuffix = 0;
    if (!ReadBits(pBr, nLeadingZeros, &nSuffix)) return false;
    // The code 00101 has two leading zeros and the suffix 01, giving (4 - 1) + 1 = 4. The longest
    // accepted code, 31 zeros with an all-ones suffix, gives 0xFFFFFFFE.
    const uint64_t v = ((uint64_t{1} << nLeadingZeros) - 1) + nSuffix;
    if (v > 0xFFFFFFFEu) return false;
    *pValue = static_cast<uint32_t>(v);
    return true;
}

// se(v)
bool ReadSe(BitReader* pBr, int32_t* pValue) {
    uint32_t k;
    if (!ReadUe(pBr, &k)) return false;
    // Odd codes are positive and even ones negative: 1, 2, 3, 4 become 1, -1, 2, -2. The largest
    // code ReadUe returns gives a magnitude of 2^31 - 1, so the result fits int32_t.
    const int64_t mag = (static_cast<int64_t>(k) + 1) / 2;
    *pValue = static_cast<int32_t>((k & 1u) ? mag : -mag);
    return true;
}

// scaling_list(): only walked past, the values are not kept.
bool SkipScalingList(BitReader* pBr, uint32_t nSize) {
    // The values have to be computed although they are discarded, because they decide how many
    // deltas are coded: once nNext becomes 0 the list has no more, and the remaining rounds read
    // nothing.
    int32_t nLast = 8;
    int32_t nNext = 8;
    for (uint32_t j = 0; j < nSize; ++j) {
        if (nNext != 0) {
            int32_t nDelta;
            if (!ReadSe(pBr, &nDelta)) return false;
            if (nDelta < -128 || nDelta > 127) return false; // delta_scale
            // Adding 256 keeps the dividend positive, as % would otherwise give a negative result.
            // From 8, a delta of -10 gives 254, and a delta of -8 gives 0, which ends the list.
            nNext = (nLast + nDelta + 256) % 256;
        }
        if (nNext != 0) nLast = nNext;
    }
    return true;
}

// Selects the profiles whose SPS codes chroma format, bit depths and scaling lists. A wrong answer
// for a profile would make ParseSps misread each field after the SPS id.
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

// Everything from log2_max_frame_num_minus4 to frame_cropping: the picture
// size in pixels with cropping applied.
bool ReadPictureSize(BitReader* pBr, const SpsInfo* pInfo, uint32_t* pWidth, uint32_t* pHeight) {
    // v, f and s are mere sinks for fields that only need to be passed. The outputs are written at
    // the very end, so a failure leaves them untouched.
    uint32_t v;
    if (!ReadUe(pBr, &v) || v > 12) return false; // log2_max_frame_num_minus4
    uint32_t nPocType;
    if (!ReadUe(pBr, &nPocType) || nPocType > 2) return false;
    if (nPocType == 0) {
        if (!ReadUe(pBr, &v) || v > 12) return false; // log2_max_pic_order_cnt_lsb_minus4
    } else if (nPocType == 1) {
        uint8_t f;
        int32_t s;
        if (!ReadFlag(pBr, &f)) return false;  // delta_pic_order_always_zero_flag
        if (!ReadSe(pBr, &s)) return false;    // offset_for_non_ref_pic
        if (!ReadSe(pBr, &s)) return false;    // offset_for_top_to_bottom_field
        uint32_t nCycle;
        if (!ReadUe(pBr, &nCycle) || nCycle > 255) return false;
        for (uint32_t i = 0; i < nCycle; ++i)
            if (!ReadSe(pBr, &s)) return false; // offset_for_ref_frame
    }
    if (!ReadUe(pBr, &v)) return false; // max_num_ref_frames
    uint8_t f;
    if (!ReadFlag(pBr, &f)) return false; // gaps_in_frame_num_value_allowed_flag
    uint32_t nWidthMbsMinus1, nHeightMapUnitsMinus1;
    if (!ReadUe(pBr, &nWidthMbsMinus1) || !ReadUe(pBr, &nHeightMapUnitsMinus1)) return false;
    uint8_t bFrameMbsOnly;
    if (!ReadFlag(pBr, &bFrameMbsOnly)) return false;
    if (!bFrameMbsOnly && !ReadFlag(pBr, &f)) return false; // mb_adaptive_frame_field_flag
    if (!ReadFlag(pBr, &f)) return false; // direct_8x8_inference_flag
    uint8_t bCropping;
    if (!ReadFlag(pBr, &bCropping)) return false;
    uint32_t aCrop[4] = {0, 0, 0, 0}; // left, right, top, bottom
    if (bCropping)
        for (uint32_t& c : aCrop)
            if (!ReadUe(pBr, &c)) return false;

    // Crop units by ChromaArrayType (7.4.2.1.1)
    const uint64_t nFieldFactor = bFrameMbsOnly ? 1 : 2;
    // Crop offsets count chroma samples, not pixels. Monochrome and separately coded planes have
    // no subsampling to respect, so their unit stays 1 across and nFieldFactor down.
    uint64_t nCropX = 1, nCropY = nFieldFactor;
    const uint32_t nChromaArrayType = pInfo->bSeparateColourPlane ? 0 : pInfo->nChromaFormatIdc;
    if (nChromaArrayType != 0) {
        const uint64_t nSubWidthC = (nChromaArrayType == 3) ? 1 : 2;
        const uint64_t nSubHeightC = (nChromaArrayType == 1) ? 2 : 1;
        nCropX = nSubWidthC;
        nCropY = nSubHeightC * nFieldFactor;
    }
    // With 119 and 67 coded, frame macroblocks only and 4:2:0, the full size is 1920 by 1088; a
    // bottom crop of 4 in units of 2 removes 8 rows and leaves 1080. When field coding is
    // possible, a map unit spans two macroblock rows, hence the factor. The 64-bit arithmetic
    // keeps large codes from wrapping.
    const uint64_t nFullW = (uint64_t{nWidthMbsMinus1} + 1) * 16;
    const uint64_t nFullH = nFieldFactor * (uint64_t{nHeightMapUnitsMinus1} + 1) * 16;
    const uint64_t nCutW = nCropX * (uint64_t{aCrop[0]} + aCrop[1]);
    const uint64_t nCutH = nCropY * (uint64_t{aCrop[2]} + aCrop[3]);
    // Refuses a crop that leaves no picture, and must come before the subtractions below, which
    // would wrap around.
    if (nCutW >= nFullW || nCutH >= nFullH) return false;
    if (nFullW - nCutW > 0xFFFFFFFFu || nFullH - nCutH > 0xFFFFFFFFu) return false;
    *pWidth = static_cast<uint32_t>(nFullW - nCutW);
    *pHeight = static_cast<uint32_t>(nFullH - nCutH);
    return true;
}

// vui_parameters() up to and including timing_info.
bool ReadVuiTiming(BitReader* pBr, SpsInfo* pOut) {
    uint8_t f;
    uint32_t v;
    if (!ReadFlag(pBr, &f)) return false; // aspect_ratio_info_present_flag
    if (f) {
        if (!ReadBits(pBr, 8, &v)) return false; // aspect_ratio_idc
        // 255 means the aspect ratio is written out as two 16-bit numbers, passed here in one
        // 32-bit read.
        if (v == 255 && !ReadBits(pBr, 32, &v)) return false; // sar_width, sar_height
    }
    if (!ReadFlag(pBr, &f)) return false; // overscan_info_present_flag
    if (f && !ReadFlag(pBr, &f)) return false; // overscan_appropriate_flag
    if (!ReadFlag(pBr, &f)) return false; // video_signal_type_present_flag
    if (f) {
        if (!ReadBits(pBr, 4, &v)) return false; // video_format, video_full_range_flag
        if (!ReadFlag(pBr, &f)) return false;    // colour_description_present_flag
        if (f && !ReadBits(pBr, 24, &v)) return false; // primaries, transfer, matrix
    }
    if (!ReadFlag(pBr, &f)) return false; // chroma_loc_info_present_flag
    if (f && (!ReadUe(pBr, &v) || !ReadUe(pBr, &v))) return false;
    uint8_t bTiming;
    if (!ReadFlag(pBr, &bTiming)) return false;
    // Missing timing is not an error: the result is true, with bTimingInfoPresent still 0.
    if (!bTiming) return true;
    uint32_t nUnits, nScale;
    uint8_t bFixed;
    if (!ReadBits(pBr, 32, &nUnits) || !ReadBits(pBr, 32, &nScale) || !ReadFlag(pBr, &bFixed))
        return false;
    pOut->nNumUnitsInTick = nUnits;
    pOut->nTimeScale = nScale;
    pOut->bFixedFrameRate = bFixed;
    pOut->bTimingInfoPresent = 1;
    return true;
}

} // namespace

bool ParseSps(const uint8_t* pNal, uint32_t nLength, SpsInfo* pOut) {
    if (!pOut) return false;
    *pOut = SpsInfo{};
    // 4:2:0 is what profiles that do not code the field imply. ReadPictureSize derives its crop
    // units from it, so it must be set before any parsing.
    pOut->nChromaFormatIdc = 1;
    // Four bytes are the NAL header, profile, constraint flags and level. The low five bits of the
    // header are the NAL unit type.
    if (!pNal || nLength < 4 || (pNal[0] & 0x1F) != 7) return false;

    // Starts after the header byte with no bits cached, so the first read loads byte 1. The header
    // cannot be zero once its type is 7, so the zero count rightly starts at 0.
    BitReader br{pNal, nLength, 1, 0, 0, 0};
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
            const uint32_t nLists = (pOut->nChromaFormatIdc != 3) ? 8 : 12;
            for (uint32_t i = 0; i < nLists; ++i) {
                if (!ReadFlag(&br, &f)) return true; // seq_scaling_list_present_flag
                // The first six lists are 4x4 with 16 entries, the rest 8x8 with 64.
                if (f && !SkipScalingList(&br, i < 6 ? 16 : 64)) return true;
            }
        }
    }
    uint32_t nWidth, nHeight;
    if (!ReadPictureSize(&br, pOut, &nWidth, &nHeight)) return true;
    pOut->nWidth = nWidth;
    pOut->nHeight = nHeight;
    pOut->bHasSize = 1;

    uint8_t bVui;
    // A stream without VUI, or one that ends here, still reports its picture size.
    if (!ReadFlag(&br, &bVui) || !bVui) return true;
    ReadVuiTiming(&br, pOut); // sets its fields only once all of timing_info was read
    return true;
}
