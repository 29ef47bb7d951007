// The picture order reader of a coding (picture_order.h for H.264,
// hevc_picture_order.h for H.265) behind one interface, so that a caller that
// reorders frames names no coding: it allocates nBytes for the record, zeroed,
// and calls through the table its row gives.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "codec_row.h"
#include "frame_cutter.h"

struct OrderReader {
    size_t nBytes; // of the record
    // bCutterSlices: the caller cuts with the frame cutter and hands over the
    // pictures it read (pfnAddPicture), where the coding's reader takes them.
    void (*pfnReset)(void* pOrder, bool bCutterSlices);
    void (*pfnAddNal)(void* pOrder, const uint8_t* pNal, uint32_t nLength);
    // A picture's first slice as the cutter read it; null for a coding whose
    // reader reads its slices itself (then pfnAddNal takes them).
    void (*pfnAddPicture)(void* pOrder, const uint8_t* pNal, uint32_t nLength, const CutPicture* pPicture);
    void (*pfnEndFrame)(void* pOrder, uint64_t nDecodeTime);
    void (*pfnFlush)(void* pOrder);
    bool (*pfnTakeReady)(void* pOrder, int32_t* pnOffset);
    // Ordering groups that reordered deeper than the reader holds frames.
    uint64_t (*pfnDeepGroups)(const void* pOrder);
};

// Null for a coding without reordering.
const OrderReader* OrderReaderOf(const CodecRow* pRow);
