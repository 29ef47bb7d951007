// H.264 sequence parameter set reader (ISO/IEC 14496-10 7.3.2.1.1), a small
// bounded bit reader that fails cleanly at the end of its input. Used by the
// avcC writer (profile, chroma format, bit depths) and by the tools (picture
// size and VUI timing). Allocates nothing.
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
};

// pNal points at the NAL header byte (type 7) of an SPS whose emulation
// prevention bytes are still in place; nLength counts from that byte. Returns
// true when the fields up to the bit depths were read; later fields are
// reported through bHasSize and bTimingInfoPresent.
bool ParseSps(const uint8_t* pNal, uint32_t nLength, SpsInfo* pOut);
