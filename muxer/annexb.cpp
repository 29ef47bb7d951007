// Annex B start-code scan and the length-prefixed rewrite.
#include "annexb.h"

#include <cstring>

#include "core.h"
#include "startcode.h"

namespace {

// Index of the 01 of the first 00 00 01 whose zeros lie at or after `from`;
// nSize when there is none.
uint32_t FindStartCodeOne(const uint8_t* p, uint32_t from, uint32_t nSize) {
    // Keeps nSize - from from wrapping. A match at relative index 3 with from = 5 has its 01 at 5
    // + 3 + 2 = 10.
    if (from >= nSize) return nSize;
    const size_t i = FindStartCode(p + from, nSize - from);
    return i < nSize - from ? from + static_cast<uint32_t>(i) + 2 : nSize;
}

} // namespace

// Accepts only data that opens with two or more zeros and then 01. nNext is set to the end first,
// so after a failure AnnexBNext finds no units.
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

// In 00 00 00 01 65 88 00 00 00 01 41 the first unit starts at 4. The next 01 is at 9, so nEnd is
// 7, trimmed to 6: length 2, and scanning resumes at 10.
bool AnnexBNext(AnnexBScanner* s, NalUnit* pUnit) {
    const uint8_t* p = s->pData;
    while (s->nNext < s->nSize) {
        const uint32_t nStart = s->nNext;
        const uint32_t j = FindStartCodeOne(p, nStart, s->nSize);
        uint32_t nEnd = j < s->nSize ? j - 2 : s->nSize;
        s->nNext = j < s->nSize ? j + 1 : s->nSize;
        while (nEnd > nStart && p[nEnd - 1] == 0) --nEnd; // trailing zeros, 4-byte start code's first zero
        // Back-to-back start codes leave an empty unit, which is skipped without ending the scan.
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
        // A 3-byte start code becomes a 4-byte length, so the output can be longer than the input.
        pLayout->nOutLength += 4ull + u.nLength;
        ++pLayout->nUnits;
        if (pLayout->nCached < kNalCache) {
            pLayout->aUnits[pLayout->nCached++] = u;
            // Saved right after the last cached unit, so a later pass rescans only the units that
            // did not fit.
            pLayout->stResume = s;
        }
    }
    return MUX_OK;
}

namespace {

// Calls fn on every unit of the layout in order, the cached ones first; stops
// at the first status other than MUX_OK.
template <typename Fn>
uint32_t ForEachUnit(const AnnexBLayout* pLayout, Fn fn) {
    for (uint32_t i = 0; i < pLayout->nCached; ++i) {
        const uint32_t nStatus = fn(pLayout->aUnits[i]);
        if (nStatus != MUX_OK) return nStatus;
    }
    // The saved scanner still points at the measured data, so that buffer must stay alive and
    // unchanged until the writing is done.
    if (pLayout->nUnits > pLayout->nCached) {
        AnnexBScanner s = pLayout->stResume;
        NalUnit u;
        while (AnnexBNext(&s, &u)) {
            const uint32_t nStatus = fn(u);
            if (nStatus != MUX_OK) return nStatus;
        }
    }
    return MUX_OK;
}

} // namespace

// pData must be the buffer that was measured, and pDst needs room for nOutLength bytes and must
// not overlap it. The visitor sees each unit after it is copied, so a unit whose visit fails is
// already in the output.
uint32_t WriteLengthPrefixed(const uint8_t* pData, const AnnexBLayout* pLayout, uint8_t* pDst,
                             NalVisitor pVisitor, void* pContext) {
    uint8_t* d = pDst;
    return ForEachUnit(pLayout, [&](const NalUnit& u) -> uint32_t {
        StoreBE(d, u.nLength, 4);
        std::memcpy(d + 4, pData + u.nStart, u.nLength);
        d += 4 + static_cast<size_t>(u.nLength);
        return pVisitor ? pVisitor(pContext, pData + u.nStart, u.nLength) : static_cast<uint32_t>(MUX_OK);
    });
}

// Unlike the plain writer, this asks before copying: a dropped unit leaves d where it was, so the
// kept ones stay contiguous. Any other status ends the pass, and *pnWritten still reports the
// bytes written up to then.
uint32_t WriteLengthPrefixedFiltered(const uint8_t* pData, const AnnexBLayout* pLayout, uint8_t* pDst,
                                     NalVisitor pFilter, void* pContext, uint64_t* pnWritten) {
    uint8_t* d = pDst;
    const uint32_t nStatus = ForEachUnit(pLayout, [&](const NalUnit& u) -> uint32_t {
        const uint32_t nKeep = pFilter(pContext, pData + u.nStart, u.nLength);
        if (nKeep == kNalDrop) return MUX_OK;
        if (nKeep != MUX_OK) return nKeep;
        StoreBE(d, u.nLength, 4);
        std::memcpy(d + 4, pData + u.nStart, u.nLength);
        d += 4 + static_cast<size_t>(u.nLength);
        return MUX_OK;
    });
    *pnWritten = static_cast<uint64_t>(d - pDst);
    return nStatus;
}
