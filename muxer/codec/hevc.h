// H.265/HEVC stream reading (ISO/IEC 23008-2): the two-byte NAL header, the
// access-unit boundary rule, and the video, sequence and picture parameter
// sets as far as the hvcC record, the tools (picture size, frame rate) and
// the picture order reader need them. Shared by the core, the front end and
// the tools; allocates nothing, keeps no state, never reads past its input.
#pragma once

#include <stdint.h>

// nal_unit_type values (Table 7-1) this system tells apart.
enum : uint8_t {
    kHevcNalTrailN = 0,
    kHevcNalRadlN = 6,
    kHevcNalRadlR = 7,
    kHevcNalRaslN = 8,
    kHevcNalRaslR = 9,
    kHevcNalBlaWLp = 16,
    kHevcNalBlaWRadl = 17,
    kHevcNalBlaNLp = 18,
    kHevcNalIdrWRadl = 19,
    kHevcNalIdrNLp = 20,
    kHevcNalCra = 21,
    kHevcNalVps = 32,
    kHevcNalSps = 33,
    kHevcNalPps = 34,
    kHevcNalAud = 35,
    kHevcNalEos = 36,
    kHevcNalEob = 37,
    kHevcNalFd = 38,
    kHevcNalSeiPrefix = 39,
    kHevcNalSeiSuffix = 40,
};

// pNal points at the first header byte; the header is two bytes.
inline uint8_t HevcNalType(const uint8_t* pNal) { return static_cast<uint8_t>((pNal[0] >> 1) & 0x3F); }
// nuh_temporal_id_plus1 - 1; 0 for a (forbidden) value of 0 in the header.
inline uint8_t HevcTemporalId(const uint8_t* pNal) {
    const uint8_t n = pNal[1] & 7u;
    return n ? static_cast<uint8_t>(n - 1) : 0;
}
inline bool HevcIsVcl(uint8_t nType) { return nType < 32; }
// Intra random access point pictures: BLA, IDR and CRA (16..23, 22 and 23 reserved).
inline bool HevcIsIrap(uint8_t nType) { return nType >= kHevcNalBlaWLp && nType <= 23; }
inline bool HevcIsIdr(uint8_t nType) { return nType == kHevcNalIdrWRadl || nType == kHevcNalIdrNLp; }
inline bool HevcIsBla(uint8_t nType) { return nType >= kHevcNalBlaWLp && nType <= kHevcNalBlaNLp; }
inline bool HevcIsRasl(uint8_t nType) { return nType == kHevcNalRaslN || nType == kHevcNalRaslR; }
inline bool HevcIsRadl(uint8_t nType) { return nType == kHevcNalRadlN || nType == kHevcNalRadlR; }
// Slice segments of the coded picture types (not the reserved VCL types
// 10..15 and 22..31).
inline bool HevcIsSlice(uint8_t nType) { return nType <= 9 || (nType >= 16 && nType <= 21); }
// Sub-layer non-reference pictures: the even types below 16.
inline bool HevcIsSubLayerNonRef(uint8_t nType) { return nType < 16 && (nType & 1u) == 0; }

// The first unit of a new access unit once the current one holds a picture
// (7.4.2.4.4): an access unit delimiter, a parameter set, a prefix SEI, the
// types 41..44 and 48..55, or the first slice segment of a picture
// (first_slice_segment_in_pic_flag). Suffix SEI, end of sequence and
// bitstream, filler data and further slice segments stay with the picture.
// pNal and nLength cover the unit from its header; shorter than the header
// (or than the slice flag's byte for a slice) is not a start.
bool HevcStartsAccessUnit(const uint8_t* pNal, uint32_t nLength);

// profile_tier_level() of the general layer, as the hvcC record copies it.
struct HevcProfileTierLevel {
    uint8_t nProfileSpace;   // 2 bits
    uint8_t bTier;
    uint8_t nProfileIdc;     // 5 bits
    uint32_t nCompatFlags;   // general_profile_compatibility_flag[0..31], flag 0 the top bit
    uint64_t nConstraintFlags; // the 48 bits from general_progressive_source_flag on
    uint8_t nLevelIdc;
};

struct HevcVpsInfo {
    uint32_t nVpsId;
    uint32_t nMaxSubLayersMinus1;
    uint8_t bTemporalIdNesting;
    HevcProfileTierLevel stPtl;
    uint8_t bTimingInfoPresent; // vps_timing_info
    uint32_t nNumUnitsInTick;
    uint32_t nTimeScale;
};

struct HevcSpsInfo {
    uint32_t nVpsId;
    uint32_t nMaxSubLayersMinus1;
    uint8_t bTemporalIdNesting;
    HevcProfileTierLevel stPtl;
    uint32_t nSpsId;
    uint32_t nChromaFormatIdc;
    uint8_t bSeparateColourPlane;
    uint32_t nCodedWidth;  // pic_width_in_luma_samples
    uint32_t nCodedHeight;
    uint32_t nWidth;       // conformance window applied
    uint32_t nHeight;
    uint32_t nBitDepthLumaMinus8;
    uint32_t nBitDepthChromaMinus8;
    uint32_t nLog2MaxPocLsb; // 4..16
    // sps_max_num_reorder_pics / sps_max_dec_pic_buffering_minus1 of the
    // highest sub-layer
    uint32_t nMaxNumReorderPics;
    uint32_t nMaxDecPicBufferingMinus1;
    // Everything below was read when bHasVuiPart is 1 (the short-term
    // reference picture sets and the VUI could be walked).
    uint8_t bHasVuiPart;
    uint8_t bTimingInfoPresent; // vui_timing_info
    uint32_t nNumUnitsInTick;
    uint32_t nTimeScale;
    uint32_t nMinSpatialSegmentationIdc; // 0 without bitstream_restriction
    // vui aspect_ratio_info: the sample aspect ratio, 0:0 when absent or
    // unspecified.
    uint32_t nSarWidth;
    uint32_t nSarHeight;
};

struct HevcPpsInfo {
    uint32_t nPpsId;
    uint32_t nSpsId;
    uint8_t bDependentSliceSegmentsEnabled;
    uint8_t bOutputFlagPresent;
    uint32_t nNumExtraSliceHeaderBits;
    uint8_t bTilesEnabled;
    uint8_t bEntropyCodingSyncEnabled;
};

// Each reader takes the unit from its first header byte, emulation prevention
// bytes still in place, and returns false when the unit is not of its type or
// its fields up to the last one the record holds (the SPS: up to the reorder
// depth) cannot be read.
bool ParseHevcVps(const uint8_t* pNal, uint32_t nLength, HevcVpsInfo* pOut);
bool ParseHevcSps(const uint8_t* pNal, uint32_t nLength, HevcSpsInfo* pOut);
bool ParseHevcPps(const uint8_t* pNal, uint32_t nLength, HevcPpsInfo* pOut);

// The start of a slice segment header: what the picture order needs.
struct HevcSliceStart {
    uint8_t bFirstSliceSegmentInPic;
    uint8_t bNoOutputOfPriorPics; // IRAP only
    uint32_t nPpsId;
    uint8_t bDependent;  // a dependent slice segment: no header of its own
    uint32_t nSliceType; // 0 B, 1 P, 2 I
    uint8_t bPicOutput;  // pic_output_flag, 1 when absent
    uint32_t nPocLsb;    // slice_pic_order_cnt_lsb, 0 for IDR
};

// Reads the header of a slice segment that starts a picture
// (first_slice_segment_in_pic_flag 1) with its PPS and SPS; false for any
// other unit or when a field cannot be read.
bool ParseHevcSliceStart(const uint8_t* pNal, uint32_t nLength, const HevcPpsInfo& pps, const HevcSpsInfo& sps,
                         HevcSliceStart* pOut);
// slice_pic_parameter_set_id of a slice segment; false when unreadable.
bool HevcSlicePpsId(const uint8_t* pNal, uint32_t nLength, uint32_t* pPpsId);

// Frame rate in frames per 1000 seconds from timing info (time_scale over
// num_units_in_tick, one picture per tick), rounded; 0 when absent or zero.
uint32_t HevcFrameRate1000(uint8_t bPresent, uint32_t nNumUnitsInTick, uint32_t nTimeScale);
