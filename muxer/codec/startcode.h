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
