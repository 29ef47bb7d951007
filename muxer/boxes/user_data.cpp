// User data: udta holding one cprt notice.
#include "core.h"

namespace {

constexpr uint16_t kLanguageUnd = 0x55C4; // ISO 639-2/T "und", three 5-bit letters

} // namespace

// udta (parent moov or trak) with one cprt (parent udta) carrying the blob's
// bytes unchanged.
uint32_t WriteUserDataBox(Cursor* pCursor, const Blob* pBlob) {
    if (!pCursor || !pBlob || (pBlob->nLength && !pBlob->pData)) return MUX_ERR_PARAM;
    const uint32_t nStart = pCursor->nPos;
    if (Room(pCursor) < 8) return pCursor->nShortage;
    uint32_t nStatus = WriteBoxHeader(pCursor, "udta", 0);

    // The cprt header goes in whole or not at all.
    if (Room(pCursor) < 12) return nStatus | pCursor->nShortage | EndBox(pCursor, nStart);
    const uint32_t nCprt = pCursor->nPos;
    nStatus |= WriteFullBoxHeader(pCursor, "cprt", 0, 0, 0);
    nStatus |= PutU16(pCursor, kLanguageUnd); // pad bit 0, language
    nStatus |= PutBytes(pCursor, pBlob->pData, pBlob->nLength); // notice, all or nothing
    nStatus |= EndBox(pCursor, nCprt);
    return nStatus | EndBox(pCursor, nStart);
}
