// Placeholder until the SPS reader lands; reads the three fixed bytes only.
#include "sps.h"

#include <cstring>

bool ParseSps(const uint8_t* pNal, uint32_t nLength, SpsInfo* pOut) {
    if (!pNal || !pOut || nLength < 4) return false;
    std::memset(pOut, 0, sizeof(*pOut));
    pOut->nProfileIdc = pNal[1];
    pOut->nConstraintFlags = pNal[2];
    pOut->nLevelIdc = pNal[3];
    pOut->nChromaFormatIdc = 1;
    return false;
}
