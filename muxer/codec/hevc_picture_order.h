// H.265/HEVC picture order: the picture order count of each access unit
// (ISO/IEC 23008-2 8.3.1: slice_pic_order_cnt_lsb with PicOrderCntMsb carried
// from the previous TemporalId 0 picture that is not a RASL, RADL or
// sub-layer non-reference picture, and 0 at an IRAP picture whose
// NoRaslOutputFlag is 1), turned into composition offsets by the H.264
// reader's queue (picture_order.h): an ordering group runs from an IRAP
// picture with NoRaslOutputFlag 1 to the next, and the reorder depth is
// sps_max_num_reorder_pics of the highest sub-layer. RASL pictures of a CRA
// that starts the stream keep their place in the order (they come first in
// it: they precede their CRA in output order); a decoder does not output
// them. Fixed size, no heap, no I/O; the caller owns the record.
#pragma once

#include <stdint.h>

#include "picture_order.h"

struct HevcPictureOrderSps {
    uint8_t bValid;
    uint8_t nLog2MaxPocLsb;
    uint8_t bSeparateColourPlane;
    uint8_t nReorder;
};

struct HevcPictureOrderPps {
    uint8_t bValid;
    uint8_t nSpsId;
    uint8_t bOutputFlagPresent;
    uint8_t nNumExtraSliceHeaderBits;
};

struct HevcPictureOrder {
    HevcPictureOrderSps aSps[16];
    HevcPictureOrderPps aPps[64];
    // 8.3.1 state: the previous TemporalId 0 picture
    int64_t nPrevTid0PocMsb;
    uint32_t nPrevTid0PocLsb;
    uint8_t bPictureSeen; // a picture was decoded (the next CRA is not the first)
    uint8_t bAfterEos;    // an end of sequence came after the last picture

    // The access unit being fed
    uint8_t bSliceSeen;
    uint8_t bParsed;
    uint8_t bStartsGroup;
    uint8_t nFrameReorder;
    int64_t nFramePoc;

    PictureOrder stQueue; // its H.264 tables stay unused
};

void HevcPictureOrderReset(HevcPictureOrder* po);
// One NAL unit of the access unit being cut, in decode order, from its first
// header byte (emulation prevention bytes in place, trailing zeros allowed).
// SPS and PPS are remembered by id, the first slice segment of the picture is
// read, an end of sequence is noted; other units are ignored.
void HevcPictureOrderAddNal(HevcPictureOrder* po, const uint8_t* pNal, uint32_t nLength);
// The access unit ends; nDecodeTimeMs is its decode time.
void HevcPictureOrderEndFrame(HevcPictureOrder* po, uint64_t nDecodeTimeMs);
// As PictureOrderFlush and PictureOrderTakeReady.
void HevcPictureOrderFlush(HevcPictureOrder* po);
bool HevcPictureOrderTakeReady(HevcPictureOrder* po, int32_t* pnOffsetMs);
