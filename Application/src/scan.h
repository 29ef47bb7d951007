// In-memory searches of the front end: Annex B start codes (shared with the
// core) and JPEG start-of-image markers, a vector at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "startcode.h"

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
