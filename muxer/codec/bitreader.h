// Bounded RBSP bit reader for H.264 and H.265 NAL units: strips emulation prevention
// bytes (00 00 03) as it goes and never touches a byte at or past the end of
// its input; every read past the end reports failure instead. Used by the
// H.264 and H.265 parameter set readers and the picture order readers. No state outside the
// reader itself, no allocation.
#pragma once

#include <cstdint>

namespace h264bits {

struct BitReader {
    const uint8_t* pData;
    uint32_t nLength;
    uint32_t nPos;      // next byte to load
    uint32_t nZeros;    // zero bytes directly before nPos (emulation prevention)
    uint32_t nCache;    // the current byte
    uint32_t nBitsLeft; // unread bits of nCache
};

// A reader that starts at byte nStart (1 skips the NAL header byte).
inline BitReader MakeReader(const uint8_t* pData, uint32_t nLength, uint32_t nStart) {
    return BitReader{pData, nLength, nStart, 0, 0, 0};
}

inline bool LoadByte(BitReader* pBr) {
    if (pBr->nPos >= pBr->nLength) return false;
    uint8_t b = pBr->pData[pBr->nPos++];
    if (pBr->nZeros >= 2 && b == 0x03) {
        // emulation_prevention_three_byte: not part of the RBSP
        pBr->nZeros = 0;
        if (pBr->nPos >= pBr->nLength) return false;
        b = pBr->pData[pBr->nPos++];
    }
    pBr->nZeros = (b == 0) ? pBr->nZeros + 1 : 0;
    pBr->nCache = b;
    pBr->nBitsLeft = 8;
    return true;
}

inline bool ReadBit(BitReader* pBr, uint32_t* pBit) {
    if (pBr->nBitsLeft == 0 && !LoadByte(pBr)) return false;
    --pBr->nBitsLeft;
    *pBit = (pBr->nCache >> pBr->nBitsLeft) & 1u;
    return true;
}

// Up to 32 bits, most significant first.
inline bool ReadBits(BitReader* pBr, uint32_t nCount, uint32_t* pValue) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < nCount; ++i) {
        uint32_t bit;
        if (!ReadBit(pBr, &bit)) return false;
        v = (v << 1) | bit;
    }
    *pValue = v;
    return true;
}

inline bool ReadFlag(BitReader* pBr, uint8_t* pFlag) {
    uint32_t bit;
    if (!ReadBit(pBr, &bit)) return false;
    *pFlag = static_cast<uint8_t>(bit);
    return true;
}

// ue(v). Codes longer than 32 bits fit no H.264 syntax element: refused.
inline bool ReadUe(BitReader* pBr, uint32_t* pValue) {
    uint32_t nLeadingZeros = 0;
    for (;;) {
        uint32_t bit;
        if (!ReadBit(pBr, &bit)) return false;
        if (bit) break;
        if (++nLeadingZeros > 31) return false;
    }
    uint32_t nSuffix = 0;
    if (!ReadBits(pBr, nLeadingZeros, &nSuffix)) return false;
    const uint64_t v = ((uint64_t{1} << nLeadingZeros) - 1) + nSuffix;
    if (v > 0xFFFFFFFEu) return false;
    *pValue = static_cast<uint32_t>(v);
    return true;
}

// se(v)
inline bool ReadSe(BitReader* pBr, int32_t* pValue) {
    uint32_t k;
    if (!ReadUe(pBr, &k)) return false;
    const int64_t mag = (static_cast<int64_t>(k) + 1) / 2;
    *pValue = static_cast<int32_t>((k & 1u) ? mag : -mag);
    return true;
}

} // namespace h264bits
