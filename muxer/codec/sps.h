// H.264 sequence parameter set reader (ISO/IEC 14496-10 7.3.2.1.1) over the
// bounded bit reader of bitreader.h, which fails cleanly at the end of its
// input. Used by the avcC writer (profile, chroma format, bit depths), by the
// tools (picture size and VUI timing) and by the front end's picture order
// reader (order count fields, reorder depth). Allocates nothing.
#pragma once

#include <cstdint>

struct SpsInfo {
    uint8_t nProfileIdc;
    uint8_t nConstraintFlags; // the byte after profile_idc
    uint8_t nLevelIdc;
    uint32_t nSpsId;
    uint32_t nChromaFormatIdc; // 1 when the profile does not code it
    uint8_t bSeparateColourPlane;
    uint32_t nBitDepthLumaMinus8;
    uint32_t nBitDepthChromaMinus8;
    uint8_t bHasSize;  // 1 when the picture size and cropping were read
    uint32_t nWidth;   // pixels, cropping applied
    uint32_t nHeight;
    uint8_t bTimingInfoPresent; // 1 when VUI timing_info was read
    uint32_t nNumUnitsInTick;
    uint32_t nTimeScale;
    uint8_t bFixedFrameRate;
    // Picture order fields, valid when bHasOrder is 1 (everything from
    // log2_max_frame_num_minus4 to mb_adaptive_frame_field_flag was read).
    uint8_t bHasOrder;
    uint32_t nLog2MaxFrameNum;        // 4..16
    uint32_t nPicOrderCntType;        // 0..2
    uint32_t nLog2MaxPicOrderCntLsb;  // type 0: 4..16
    uint8_t bDeltaPicOrderAlwaysZero; // type 1
    int32_t nOffsetForNonRefPic;      // type 1
    int32_t nOffsetForTopToBottomField; // type 1
    uint32_t nNumRefFramesInPicOrderCntCycle; // type 1: 0..255
    int64_t nExpectedDeltaPerPicOrderCntCycle; // type 1: sum of offset_for_ref_frame
    uint32_t nMaxNumRefFrames;
    uint8_t bFrameMbsOnly;
    uint8_t bMbAdaptiveFrameField;
    uint32_t nPicWidthInMbs;
    uint32_t nPicHeightInMapUnits;
    // VUI bitstream_restriction, valid when bBitstreamRestriction is 1
    uint8_t bBitstreamRestriction;
    uint32_t nMaxNumReorderFrames;
    uint32_t nMaxDecFrameBuffering;
    // VUI aspect_ratio_info, valid when bAspectRatioInfo is 1: the sample
    // aspect ratio of Table E-1 or the explicit one of Extended_SAR; 0:0
    // when the stream calls it unspecified.
    uint8_t bAspectRatioInfo;
    uint32_t nSarWidth;
    uint32_t nSarHeight;
};

// The sample aspect ratio of aspect_ratio_idc (Table E-1, the same in H.264
// and H.265): 255 is Extended_SAR (explicit fields follow), 1..16 the table,
// every other value unspecified (0:0).
constexpr uint32_t kExtendedSar = 255;
inline void SarOfIdc(uint32_t nIdc, uint32_t* pW, uint32_t* pH) {
    static constexpr uint16_t kSarTable[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                                  {24, 11}, {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                                  {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
    *pW = nIdc < 17 ? kSarTable[nIdc][0] : 0;
    *pH = nIdc < 17 ? kSarTable[nIdc][1] : 0;
}

// Most entries of offset_for_ref_frame an SPS may carry.
constexpr uint32_t kMaxPocCycleLength = 255;

// pNal points at the NAL header byte (type 7) of an SPS whose emulation
// prevention bytes are still in place; nLength counts from that byte. Returns
// true when the fields up to the bit depths were read; later fields are
// reported through bHasSize and bTimingInfoPresent.
bool ParseSps(const uint8_t* pNal, uint32_t nLength, SpsInfo* pOut);
// ParseSps that also stores offset_for_ref_frame[] of a pic_order_cnt_type 1
// SPS into pOffsetForRefFrame (room for kMaxPocCycleLength entries; null
// skips them). The entries are valid when bHasOrder is 1.
bool ParseSpsWithPocCycle(const uint8_t* pNal, uint32_t nLength, SpsInfo* pOut, int32_t* pOffsetForRefFrame);

// Frame rate in frames per 1000 seconds from VUI timing_info: time_scale over
// two num_units_in_tick (a frame is two field ticks), rounded; 0 when absent,
// zero or past 32 bits.
inline uint32_t H264FrameRate1000(uint8_t bPresent, uint32_t nNumUnitsInTick, uint32_t nTimeScale) {
    if (!bPresent || nNumUnitsInTick == 0 || nTimeScale == 0) return 0;
    const uint64_t nDen = 2ull * nNumUnitsInTick;
    const uint64_t r = (uint64_t{nTimeScale} * 1000 + nDen / 2) / nDen;
    return r > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(r);
}
