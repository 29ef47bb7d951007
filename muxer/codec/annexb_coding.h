// Which video coding an Annex B stream holds, told from the header of its
// first NAL unit: an H.265 stream begins with a VPS, SPS, PPS, access unit
// delimiter or prefix SEI of the base layer, or an IRAP slice of the base
// layer and TemporalId 0 (second header byte 01) - headers no H.264 stream
// begins with (nal_unit_type 0, 2, 4, 10 or 14, or an SEI with a nonzero
// nal_ref_idc; a PPS of nal_ref_idc 1 whose first byte is 01 names PPS 127
// or more: taken as H.265). An H.264 stream begins with an SPS, PPS or IDR
// slice (nal_ref_idc not 0), a non-IDR slice, or an SEI or access unit
// delimiter (nal_ref_idc 0). Used by Create_MP4 to
// refuse a stream given as the other format and by orvex-mp4 to pick one;
// both find the first unit behind any bytes in front of its start code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "startcode.h"

enum class AnnexBCoding { Unknown, H264, H265 };

// pNal: the first header byte of the stream's first NAL unit, n bytes from it.
inline AnnexBCoding AnnexBCodingOf(const uint8_t* pNal, size_t n) {
    if (!pNal || n < 2 || (pNal[0] & 0x80)) return AnnexBCoding::Unknown;
    const unsigned h = (pNal[0] >> 1) & 0x3F;
    const bool bBaseLayer = (pNal[0] & 0x01) == 0 && pNal[1] >= 1 && pNal[1] <= 7;
    if (bBaseLayer && ((h >= 32 && h <= 35) || h == 39)) return AnnexBCoding::H265;
    if (pNal[1] == 0x01 && h >= 16 && h <= 21) return AnnexBCoding::H265;
    const unsigned t = pNal[0] & 0x1F, nRef = (pNal[0] >> 5) & 3;
    if (((t == 7 || t == 8 || t == 5) && nRef != 0) || t == 1 || ((t == 6 || t == 9) && nRef == 0))
        return AnnexBCoding::H264;
    return AnnexBCoding::Unknown;
}

// The header of the stream's first NAL unit: the one behind the first start
// code in p[0, n), any bytes in front of it skipped, as the cutters skip them.
// *pnLeft gets the bytes from the header on. Null when there is no start code
// or nothing behind it.
inline const uint8_t* AnnexBFirstUnit(const uint8_t* p, size_t n, size_t* pnLeft) {
    if (!p || !pnLeft) return nullptr;
    const size_t q = FindStartCode(p, n);
    if (q >= n || q + 3 >= n) return nullptr;
    *pnLeft = n - q - 3;
    return p + q + 3;
}

// True when the bytes begin as an Annex B stream does: zero bytes (two at
// least), then 01.
inline bool AnnexBBeginsWithStartCode(const uint8_t* p, size_t n) {
    if (!p) return false;
    size_t z = 0;
    while (z < n && p[z] == 0) ++z;
    return z >= 2 && z < n && p[z] == 1;
}
