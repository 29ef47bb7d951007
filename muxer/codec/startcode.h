// Annex B start-code search, shared by the core's NAL walk and the front
// end's counter and cutter: 16 bytes per step for the pair 00 00 that every
// start code begins with, or 32 positions per step with all three bytes
// compared at once where the CPU has AVX2, so compressed data (where such
// pairs are rare) is passed over without a call per byte. No state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// First i in [0, n - 1) with p[i] == 0 and p[i + 1] == 0; n when there is none
// (p[n - 1] may still begin a pair with a byte that follows the range).
inline size_t FindZeroPair(const uint8_t* p, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (i + 17 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(a, b), zero)));
        if (m) return i + static_cast<size_t>(__builtin_ctz(m));
        i += 16;
    }
#endif
    for (; i + 1 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0) return i;
    return n;
}

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// 32 positions per step, all three bytes compared at once: no candidate ever
// leaves the vector loop unless it is a start code.
__attribute__((target("avx2"))) inline size_t FindStartCodeAvx2(const uint8_t* p, size_t n) {
    size_t i = 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    while (i + 34 <= n) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
        const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, b), zero), _mm256_cmpeq_epi8(c, one));
        const unsigned m = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        if (m) return i + static_cast<size_t>(__builtin_ctz(m));
        i += 32;
    }
    for (; i + 2 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return n;
}
#endif

// First i in [0, n - 2) where the three-byte start code 00 00 01 begins; n
// when there is none.
inline size_t FindStartCode(const uint8_t* p, size_t n) {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) return FindStartCodeAvx2(p, n);
#endif
    size_t i = 0;
    while (i + 2 < n) {
        i += FindZeroPair(p + i, n - i);
        if (i + 2 >= n) return n;
        if (p[i + 2] == 1) return i;
        i += p[i + 2] == 0 ? 1 : 3; // a non-zero third byte cannot begin a pair
    }
    return n;
}

// One NAL unit of an Annex B byte stream held in memory.
struct AnnexBUnit {
    size_t nStart;  // its start code's first byte: the zero in front of 00 00 01 when there is one
    size_t nHeader; // its first header byte, right after 00 00 01 (n for a start code that ends the bytes)
    size_t nEnd;    // where the next unit's start code begins; n for the last unit
};

// The first unit whose 00 00 01 lies in p[nFrom, n), and true; false when
// there is none. Bytes in front of it are skipped. The unit ends where the
// next start code begins (a zero in front of 00 00 01 belongs to the code),
// so other trailing zero bytes stay in it. Walking a stream, each call starts
// at the previous unit's nEnd and every byte is searched once.
inline bool AnnexBNextUnit(const uint8_t* p, size_t n, size_t nFrom, AnnexBUnit* pUnit) {
    if (!p || nFrom >= n) return false;
    const size_t q = nFrom + FindStartCode(p + nFrom, n - nFrom);
    if (q >= n) return false;
    pUnit->nStart = q > nFrom && p[q - 1] == 0 ? q - 1 : q;
    pUnit->nHeader = q + 3;
    const size_t r = pUnit->nHeader + FindStartCode(p + pUnit->nHeader, n - pUnit->nHeader);
    pUnit->nEnd = r >= n ? n : (r > pUnit->nHeader && p[r - 1] == 0 ? r - 1 : r);
    return true;
}
