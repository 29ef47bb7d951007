// H.264 picture order: reads the order count of each frame (ISO/IEC 14496-10
// 8.2.1, pic_order_cnt_type 0, 1 and 2, fields, memory_management_control_
// operation 5) from the SPS, the PPS and the first slice header of each
// picture, and turns display ranks into composition offsets: within an
// ordering group (from an IDR picture or a picture with operation 5 up to the
// next), the frame shown k-th is presented at the decode time of the group's
// k-th frame in decode order, so presentation times are the decode times in
// another order, and the display order is the order-count order. A frame that
// waits can be passed by any number of later frames (a reference frame stays
// in the decoder's buffer however many pass it), so no reorder depth makes a
// rank final early: ranks are given when the group ends, or, while
// kPictureOrderMaxPending frames wait, to the smallest counts until the
// oldest frame has one. A later frame that would be shown before a frame
// already ranked leaves the rest of its group in decode order (nDeepGroups).
// Type 2 order counts follow decode order: those frames are ready at once.
// Frames of another reader come with the depth their sequence declares (an
// HEVC sps_max_num_reorder_pics does bound it): while more frames of the
// group wait, the smallest count gets its rank.
// Fixed size, no heap, no I/O; the caller owns the record.
#pragma once

#include <stdint.h>

#include "h264_access_unit.h"

// Most frames held (fed but not taken). When EndFrame makes it this many, the
// smallest counts get their ranks until the oldest frame has one, so one frame
// is ready; a caller that still takes nothing loses the oldest result at the
// next EndFrame.
constexpr uint32_t kPictureOrderMaxPending = 64;
// A reorder depth that bounds nothing: ranks wait for the group's end.
constexpr uint8_t kPictureOrderNoDepth = 0xFF;
// SPS ids with pic_order_cnt_type 1 and a non-empty offset_for_ref_frame
// cycle that can be known at once.
constexpr uint32_t kPictureOrderCycleSlots = 4;

struct PictureOrderSps {
    uint8_t bValid;
    uint8_t nPocType;
    uint8_t nLog2MaxFrameNum;
    uint8_t nLog2MaxPocLsb;
    uint8_t bChroma;        // ChromaArrayType != 0: chroma weights are coded
    uint8_t nCycleLength;   // num_ref_frames_in_pic_order_cnt_cycle
    int8_t nCycleSlot;      // index into aCycle, -1 when none
    int32_t nOffsetForNonRefPic;
    int32_t nOffsetForTopToBottomField;
    int64_t nExpectedDeltaPerCycle;
};

struct PictureOrderPps {
    uint8_t bValid;
    uint8_t nSpsId;
    uint8_t bWeightedPred;
    uint8_t nWeightedBipredIdc;
    uint8_t nNumRefIdxL0DefaultMinus1;
    uint8_t nNumRefIdxL1DefaultMinus1;
};

struct PictureOrderEntry {
    uint64_t nDecodeTime;
    uint64_t nPresentTime; // valid once bOutput
    int64_t nPoc;
    uint8_t bOutput; // display rank final
};

struct PictureOrder {
    // What the first fields of a slice header are read with; unused when the
    // caller reads them (bCallerSlices).
    H264ParamSets sParams;
    // Set by a caller that cuts the stream and reads the first fields of each
    // picture's first slice with its own parameter-set table (the frame
    // cutter), once: it hands the pictures to PictureOrderAddPicture, and
    // PictureOrderAddNal takes SPS and PPS for their order-count fields only
    // and passes over slices.
    uint8_t bCallerSlices;
    PictureOrderSps aSps[32];
    PictureOrderPps aPps[256];
    int32_t aCycle[kPictureOrderCycleSlots][255]; // offset_for_ref_frame

    // Order count state carried from picture to picture (8.2.1)
    uint32_t nPrevFrameNum;
    int64_t nPrevFrameNumOffset;
    uint8_t bPrevPicMmco5;     // the previous picture had operation 5
    uint8_t bPrevRefMmco5;     // the previous reference picture had operation 5
    uint8_t bPrevRefBottomField;
    int64_t nPrevRefPocMsb;
    int32_t nPrevRefPocLsb;
    int64_t nPrevRefTopPoc;    // its TopFieldOrderCnt after operation 5

    // The frame being fed
    uint8_t bSliceSeen;
    uint8_t bParsed;       // at least one picture of the unit was read
    uint8_t bFailed;       // its first slice could not be read
    uint8_t bStartsGroup;  // IDR or operation 5
    uint8_t nFrameReorder; // its depth; kPictureOrderNoDepth: none
    int64_t nFramePoc;
    H264SliceStart sPicture; // first slice of the unit's latest picture
    uint8_t bMb0Seen;        // that picture has a slice at macroblock 0

    // Frames fed and not yet taken, in decode order: a ring
    PictureOrderEntry aQueue[kPictureOrderMaxPending];
    uint64_t nHeadSeq;     // decode index of the oldest frame not taken
    uint64_t nNextSeq;     // decode index the next frame gets
    uint64_t nGroupStart;  // decode index of the current group's first frame
    uint32_t nGroupOut;    // frames of the current group given a rank
    uint32_t nGroupPending; // frames of the current group without one
    uint8_t bGroupOpen;
    uint8_t nGroupReorder;
    uint8_t bGroupInDecodeOrder; // every frame of the group gets its rank at once
    uint8_t bGroupRanked;        // some frame of the group has its rank
    int64_t nGroupMaxRankedPoc;  // the largest count ranked in the group
    uint64_t nDeepGroups;  // groups that reordered deeper than kPictureOrderMaxPending frames
    uint64_t nDropped;     // frames lost because the caller did not take them
};

void PictureOrderReset(PictureOrder* po);
// One NAL unit of the frame being cut (an access unit, or the two of a field
// pair), in decode order. pNal points at the NAL header byte; nLength runs to
// the end of the unit (emulation prevention bytes still in place; trailing
// zero bytes may be included). SPS (7) and PPS (8) are remembered by id; the
// first slice (1 or 5) of each picture is parsed (a slice that begins a new
// primary picture by H264BeginsNewPicture: the second field of a pair), so
// the caller may give every slice or only those; other units are ignored.
void PictureOrderAddNal(PictureOrder* po, const uint8_t* pNal, uint32_t nLength);
// The first slice of a picture of the frame being fed, in decode order among
// its units (the frame's first picture, or the second field of a pair), with
// what the caller read of it: its first fields (pStart) and the reader left
// after redundant_pic_cnt (pRest, over any length of the unit; null when the
// fields could not all be read). For a caller that set bCallerSlices.
void PictureOrderAddPicture(PictureOrder* po, const uint8_t* pNal, uint32_t nLength, const H264SliceStart* pStart,
                            const h264bits::BitReader* pRest);
// The frame ends; nDecodeTime is its decode time in any unit that rises in
// decode order: milliseconds (the sum of the durations of the frames before
// it), or its decode index, which makes every offset a count of frames (a
// presentation slot) for a caller that times the frames later.
void PictureOrderEndFrame(PictureOrder* po, uint64_t nDecodeTime);
// PictureOrderEndFrame for a frame whose order count another reader derived
// (the HEVC reader shares this queue): bOrdered 0 gives it offset 0 on its
// own; bStartsGroup begins a new ordering group with it; nReorder is the
// reorder depth of its sequence.
void PictureOrderEndFrameWith(PictureOrder* po, uint64_t nDecodeTime, bool bOrdered, bool bStartsGroup,
                              uint8_t nReorder, int64_t nPoc);
// End of the stream: every pending frame's offset becomes final.
void PictureOrderFlush(PictureOrder* po);
// If the oldest frame not yet taken (decode order) has a final offset: true,
// *pnOffset = its presentation time minus its decode time, in the unit of the
// decode times. Frames are taken in decode order, each once.
bool PictureOrderTakeReady(PictureOrder* po, int32_t* pnOffset);
