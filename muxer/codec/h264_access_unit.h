// H.264 access units: where a new primary coded picture begins (ISO/IEC
// 14496-10 7.4.1.2.4: the first fields of each slice header against those of
// the picture's earlier slices) and which two pictures are the fields of one
// frame (a complementary field pair). Used by the front end's cutter, by the
// picture order reader and by core hosts that cut Annex B streams
// themselves. Fixed size, no heap, no I/O.
#pragma once

#include <stdint.h>

#include "bitreader.h"

// What a slice header needs of its SPS and PPS to be read up to
// redundant_pic_cnt.
struct H264SliceSps {
    uint8_t bValid;
    uint8_t nLog2MaxFrameNum;
    uint8_t bFrameMbsOnly;
    uint8_t nPocType;
    uint8_t nLog2MaxPocLsb;
    uint8_t bDeltaPicOrderAlwaysZero;
    uint8_t bSeparateColourPlane;
};

struct H264SlicePps {
    uint8_t bValid;
    uint8_t nSpsId;
    uint8_t bBottomFieldPicOrderInFramePresent;
    uint8_t bRedundantPicCntPresent;
};

// The parameter sets seen so far, by id.
struct H264ParamSets {
    H264SliceSps aSps[32];
    H264SlicePps aPps[256];
};

// pic_parameter_set_rbsp() up to the weighted prediction fields.
struct H264PpsFields {
    uint32_t nPpsId;
    uint32_t nSpsId;
    uint8_t bBottomFieldPicOrderInFramePresent;
    uint8_t nNumRefIdxL0DefaultMinus1;
    uint8_t nNumRefIdxL1DefaultMinus1;
    uint8_t bWeightedPred;
    uint8_t nWeightedBipredIdc;
    uint8_t bRedundantPicCntPresent;
};

// The first fields of a slice header, those that tell pictures apart.
struct H264SliceStart {
    uint8_t bRead;     // every field below was read; else only the NAL header fields and nFirstMb
    uint8_t bIdr;      // nal_unit_type 5
    uint8_t nRefIdc;   // nal_ref_idc
    uint8_t bField;    // field_pic_flag
    uint8_t bBottom;   // bottom_field_flag
    uint8_t nPocType;  // of its SPS
    uint8_t nSliceType; // 0..4 (slice_type modulo 5)
    uint8_t nSpsId;
    uint32_t nFirstMb; // first_mb_in_slice
    uint32_t nPpsId;
    uint32_t nFrameNum;
    uint32_t nIdrPicId;
    uint32_t nPocLsb;
    int32_t nDeltaPocBottom;
    int32_t aDeltaPoc[2];
    uint32_t nRedundantPicCnt;
};

// Bytes of a slice NAL unit (from its header byte) that always hold the
// fields of H264SliceStart, emulation prevention included.
constexpr uint32_t kH264SliceStartBytes = 64;

void H264ParamSetsReset(H264ParamSets* pSets);
// An SPS (7) or PPS (8) NAL unit, whole, from its header byte; other units
// are ignored. A unit that cannot be read invalidates its id.
void H264ParamSetsStore(H264ParamSets* pSets, const uint8_t* pNal, uint32_t nLength);

// Reads pic_parameter_set_rbsp() from the NAL header byte on. False when the
// fields up to redundant_pic_cnt_present_flag cannot be read.
bool H264ReadPps(const uint8_t* pNal, uint32_t nLength, H264PpsFields* pOut);

// Reads the first fields of a slice (types 1 and 5) from its header byte on;
// nLength may stop short of the unit's end (kH264SliceStartBytes suffice).
// True when every field was read (pOut->bRead); pRest, when given, is then
// left at the field after redundant_pic_cnt. Without its parameter sets only
// the NAL header fields and first_mb_in_slice are filled in.
bool H264ReadSliceStart(const H264ParamSets* pSets, const uint8_t* pNal, uint32_t nLength, H264SliceStart* pOut,
                        h264bits::BitReader* pRest);

// Whether slice pCur begins a new primary picture, given the first slice of
// the picture in progress (pPicture) and whether one of that picture's slices
// began at macroblock 0. A redundant slice never does. Slices whose fields
// could not be read fall back on first_mb_in_slice 0.
bool H264BeginsNewPicture(const H264SliceStart* pPicture, bool bMb0Seen, const H264SliceStart* pCur);

// Whether the picture that pSecond begins is the second field of the
// complementary field pair whose first field pFirst began: two fields of
// opposite parity, consecutive in decode order, with the same frame_num; a
// second field is no IDR picture unless the first is, and a reference field
// never follows a non-reference first field.
bool H264PairsAsSecondField(const H264SliceStart* pFirst, const H264SliceStart* pSecond);
