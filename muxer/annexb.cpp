// Annex B start-code scan and the length-prefixed rewrite.
#include "annexb.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core.h"

namespace {

// First i in [from, n - 1) with p[i] == 0 and p[i + 1] == 0; n when there is
// none. Sixteen positions per step: in coded data such pairs are rare, so the
// search runs at memory speed instead of stopping at every 01 byte.
uint32_t FindZeroPair(const uint8_t* p, uint32_t from, uint32_t n) {
    uint32_t i = from;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (n - i >= 17) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(a, b), zero)));
        if (m) return i + static_cast<uint32_t>(__builtin_ctz(m));
        i += 16;
    }
#endif
    for (; n - i >= 2; ++i)
        if (p[i] == 0 && p[i + 1] == 0) return i;
    return n;
}

#if defined(__x86_64__) || defined(__i386__)
// First i >= from with 00 00 01 at i; n when there is none. 32 positions per
// step with all three bytes compared at once.
__attribute__((target("avx2"))) uint32_t FindStartCodeAvx2(const uint8_t* p, uint32_t from, uint32_t n) {
    uint32_t i = from;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    while (n - i >= 34) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
        const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, b), zero), _mm256_cmpeq_epi8(c, one));
        const auto m = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        if (m) return i + static_cast<uint32_t>(__builtin_ctz(m));
        i += 32;
    }
    for (; n - i >= 3; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return n;
}
#endif

// Index of the 01 of the first 00 00 01 whose zeros lie at or after `from`;
// nSize when there is none.
uint32_t FindStartCode(const uint8_t* p, uint32_t from, uint32_t nSize) {
    if (nSize - from < 3) return nSize;
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) {
        const uint32_t i = FindStartCodeAvx2(p, from, nSize);
        return i < nSize ? i + 2 : nSize;
    }
#endif
    uint32_t i = from;
    while (nSize - i >= 3) {
        i = FindZeroPair(p, i, nSize);
        if (nSize - i < 3) return nSize;
        if (p[i + 2] == 1) return i + 2;
        i += p[i + 2] == 0 ? 1 : 3; // a non-zero third byte cannot begin a pair
    }
    return nSize;
}

} // namespace

uint32_t AnnexBBegin(AnnexBScanner* s, const uint8_t* pData, uint32_t nSize) {
    s->pData = pData;
    s->nSize = nSize;
    s->nNext = nSize;
    if (!pData) return MUX_FAIL;
    uint32_t z = 0;
    while (z < nSize && pData[z] == 0) ++z; // leading_zero_8bits and the start code's zeros
    if (z < 2 || z >= nSize || pData[z] != 1) return MUX_FAIL;
    s->nNext = z + 1;
    return MUX_OK;
}

bool AnnexBNext(AnnexBScanner* s, NalUnit* pUnit) {
    const uint8_t* p = s->pData;
    while (s->nNext < s->nSize) {
        const uint32_t nStart = s->nNext;
        const uint32_t j = FindStartCode(p, nStart, s->nSize);
        uint32_t nEnd = j < s->nSize ? j - 2 : s->nSize;
        s->nNext = j < s->nSize ? j + 1 : s->nSize;
        while (nEnd > nStart && p[nEnd - 1] == 0) --nEnd; // trailing zeros, 4-byte start code's first zero
        if (nEnd > nStart) {
            pUnit->nStart = nStart;
            pUnit->nLength = nEnd - nStart;
            return true;
        }
    }
    return false;
}

uint32_t MeasureAnnexB(const uint8_t* pData, uint32_t nSize, AnnexBLayout* pLayout) {
    pLayout->nOutLength = 0;
    pLayout->nUnits = 0;
    pLayout->nCached = 0;
    AnnexBScanner s;
    const uint32_t nStatus = AnnexBBegin(&s, pData, nSize);
    pLayout->stResume = s;
    if (nStatus != MUX_OK) return nStatus;
    NalUnit u;
    while (AnnexBNext(&s, &u)) {
        pLayout->nOutLength += 4ull + u.nLength;
        ++pLayout->nUnits;
        if (pLayout->nCached < kNalCache) {
            pLayout->aUnits[pLayout->nCached++] = u;
            pLayout->stResume = s;
        }
    }
    return MUX_OK;
}

uint32_t WriteLengthPrefixed(const uint8_t* pData, const AnnexBLayout* pLayout, uint8_t* pDst,
                             NalVisitor pVisitor, void* pContext) {
    uint8_t* d = pDst;
    auto emit = [&](const NalUnit& u) -> uint32_t {
        StoreBE(d, u.nLength, 4);
        std::memcpy(d + 4, pData + u.nStart, u.nLength);
        d += 4 + static_cast<size_t>(u.nLength);
        return pVisitor ? pVisitor(pContext, pData + u.nStart, u.nLength) : static_cast<uint32_t>(MUX_OK);
    };
    for (uint32_t i = 0; i < pLayout->nCached; ++i) {
        const uint32_t nStatus = emit(pLayout->aUnits[i]);
        if (nStatus != MUX_OK) return nStatus;
    }
    if (pLayout->nUnits > pLayout->nCached) {
        AnnexBScanner s = pLayout->stResume;
        NalUnit u;
        while (AnnexBNext(&s, &u)) {
            const uint32_t nStatus = emit(u);
            if (nStatus != MUX_OK) return nStatus;
        }
    }
    return MUX_OK;
}
