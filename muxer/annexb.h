// H.264 and H.265 Annex B byte streams -> length-prefixed NAL units (ISO/IEC
// 14496-15); the NAL header is not read here, so both codings walk alike.
//
// Every 00 00 01 starts a NAL unit; a zero byte right in front of it belongs to
// the start code (the 4-byte form), zero bytes at the end of a unit are
// trailing_zero_8bits and not part of it, and units of zero length are dropped.
// A frame must begin with a start code, after any number of leading zero bytes.
// Allocates nothing; reads only inside the frame.
#pragma once

#include <cstdint>

struct NalUnit {
    uint32_t nStart;  // offset of the unit's first byte (its header) in the frame
    uint32_t nLength; // bytes of the unit
};

// Walks the units of one frame.
struct AnnexBScanner {
    const uint8_t* pData;
    uint32_t nSize;
    uint32_t nNext; // where the next unit would start; nSize when the walk is over
};

// Positions the scanner at the first unit: MUX_OK, or MUX_FAIL when the frame
// does not begin with (zero bytes and) a start code.
uint32_t AnnexBBegin(AnnexBScanner* pScanner, const uint8_t* pData, uint32_t nSize);
// The next non-empty unit; false when there is none.
bool AnnexBNext(AnnexBScanner* pScanner, NalUnit* pUnit);

// Result of the measuring pass. The first units are kept so that the writing
// pass need not scan again for ordinary frames; frames with more units resume
// the scan where the cache ends.
constexpr uint32_t kNalCache = 32;
struct AnnexBLayout {
    uint64_t nOutLength; // 4-byte length plus unit, summed over the units
    uint32_t nUnits;
    uint32_t nCached;
    NalUnit aUnits[kNalCache];
    AnnexBScanner stResume; // scanner state right behind the last cached unit
};

// Measuring pass: MUX_FAIL when the frame does not begin with a start code.
uint32_t MeasureAnnexB(const uint8_t* pData, uint32_t nSize, AnnexBLayout* pLayout);

// Called for every unit in order with the unit's bytes in the input; a status
// other than MUX_OK stops the conversion with that status.
using NalVisitor = uint32_t (*)(void* pContext, const uint8_t* pUnit, uint32_t nLength);

// Writing pass: each unit as a 4-byte big-endian length and the unit, at pDst,
// which must hold pLayout->nOutLength bytes. Each payload byte is copied once.
uint32_t WriteLengthPrefixed(const uint8_t* pData, const AnnexBLayout* pLayout, uint8_t* pDst,
                             NalVisitor pVisitor, void* pContext);

// Returned by a filter to leave a unit out of the sample; not a status code.
constexpr uint32_t kNalDrop = 1;

// Writing pass with a filter called on each unit before it is written: MUX_OK
// writes it, kNalDrop leaves it out, any other status stops the conversion.
// *pnWritten receives the bytes written (at most pLayout->nOutLength).
uint32_t WriteLengthPrefixedFiltered(const uint8_t* pData, const AnnexBLayout* pLayout, uint8_t* pDst,
                                     NalVisitor pFilter, void* pContext, uint64_t* pnWritten);
