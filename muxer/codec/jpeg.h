// JPEG marker reading (ITU-T T.81 B.1), shared by the front end's counter,
// cutter and input checks, orvex-mp4's probes and core hosts: the
// start-of-image search, a vector at a time, the walk over a picture's
// marker segments up to its frame header, and the walk to its end of image.
// No state; reads only within its input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// First i in [0, n - 1) with p[i] == 0xFF and p[i + 1] == 0xD8 (a JPEG
// start-of-image marker); n when there is none.
inline size_t FindSoiPair(const uint8_t* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i d8 = _mm_set1_epi8(static_cast<char>(0xD8));
    while (i + 17 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const unsigned m = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, ff), _mm_cmpeq_epi8(b, d8))));
        if (m) return i + static_cast<size_t>(__builtin_ctz(m));
        i += 16;
    }
#endif
    for (; i + 1 < n; ++i)
        if (p[i] == 0xFF && p[i + 1] == 0xD8) return i;
    return n;
}

// Length of the run of FF bytes that ends at p[i], looking back no further
// than p[0].
inline size_t FFRunEndingAt(const uint8_t* p, size_t i) {
    size_t r = 1;
    while (r <= i && p[i - r] == 0xFF) ++r;
    return r;
}

// A start-of-frame marker SOF0..SOF15 (not DHT C4, JPG C8 or DAC CC): its
// segment holds the precision, the height and the width.
inline bool JpegIsSofMarker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// The frame header of the picture that begins at p (FF D8): walks its marker
// segments, which follow each other directly (fill bytes FF allowed), to the
// first SOFn. 1 when one comes first (*pWidth and *pHeight from it, 0 when
// its segment is too short or runs past the bytes; a height of 0 defers to a
// DNL marker); 0 when the bytes do not begin with FF D8, or a scan, the end
// of the picture, a new picture or a malformed segment comes first; -1 when
// the bytes end before either.
inline int JpegReadFrameHeader(const uint8_t* p, size_t n, uint32_t* pWidth, uint32_t* pHeight) {
    *pWidth = *pHeight = 0;
    if (!p || n < 2) return -1;
    if (p[0] != 0xFF || p[1] != 0xD8) return 0;
    size_t i = 2;
    for (;;) {
        if (i >= n) return -1;
        if (p[i] != 0xFF) return 0;
        while (i < n && p[i] == 0xFF) ++i;
        if (i >= n) return -1;
        const uint8_t m = p[i++];
        if (JpegIsSofMarker(m)) {
            // length(2) precision(1) height(2) width(2)
            if (i + 7 <= n && ((size_t{p[i]} << 8) | p[i + 1]) >= 7) {
                *pHeight = (uint32_t{p[i + 3]} << 8) | p[i + 4];
                *pWidth = (uint32_t{p[i + 5]} << 8) | p[i + 6];
            }
            return 1;
        }
        if (m == 0xDA || m == 0xD9 || m == 0xD8) return 0;
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue; // no length field
        if (i + 2 > n) return -1;
        const size_t nLen = (size_t{p[i]} << 8) | p[i + 1];
        if (nLen < 2) return 0;
        i += nLen;
    }
}

// The end of the picture that begins at p (FF D8): walks its marker segments
// and, behind each start of scan, the entropy-coded data (FF is stuffed as
// FF 00 there and RSTn markers may appear; any other FF xx is the next
// marker), so that an EOI inside an embedded thumbnail does not end the
// picture. Bytes other than FF before a marker are stepped over. 1 when the
// EOI (FF D9) comes, *pnEnd just behind it; -1 when the bytes end first (a
// cut-off picture); 0 for a segment whose length is below 2, runs past the
// bytes or is cut off itself, *pnEnd at its length field. *pWidth and
// *pHeight come from the first SOFn segment that holds them, 0 without one.
inline int JpegFindImageEnd(const uint8_t* p, size_t n, size_t* pnEnd, uint32_t* pWidth, uint32_t* pHeight) {
    *pnEnd = 0;
    *pWidth = *pHeight = 0;
    if (!p || n < 2 || p[0] != 0xFF || p[1] != 0xD8) return 0;
    bool bSize = false;
    size_t i = 2;
    for (;;) {
        while (i < n && p[i] != 0xFF) ++i;
        while (i < n && p[i] == 0xFF) ++i; // fill bytes
        if (i >= n) return -1;
        const uint8_t m = p[i++];
        if (m == 0xD9) {
            *pnEnd = i;
            return 1;
        }
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue; // TEM, RSTn: no length field
        const size_t nLen = i + 2 <= n ? (size_t{p[i]} << 8) | p[i + 1] : 0;
        if (nLen < 2 || i + nLen > n) {
            *pnEnd = i;
            return 0;
        }
        if (JpegIsSofMarker(m) && nLen >= 7 && !bSize) {
            bSize = true;
            *pHeight = (uint32_t{p[i + 3]} << 8) | p[i + 4];
            *pWidth = (uint32_t{p[i + 5]} << 8) | p[i + 6];
        }
        i += nLen;
        if (m == 0xDA)
            while (i + 1 < n && !(p[i] == 0xFF && p[i + 1] != 0 && !(p[i + 1] >= 0xD0 && p[i + 1] <= 0xD7))) ++i;
    }
}
