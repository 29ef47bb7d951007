// User data: udta holding one cprt notice.
#include "core.h"

namespace {

bool BlobOk(const Blob* pBlob) { return pBlob && (pBlob->nLength == 0 || pBlob->pData); }

// Zero bytes a notice needs behind it to end as ISO/IEC 14496-12 asks: a
// null-terminated string, UTF-16 (it starts with a byte order mark) ending in
// a 16-bit zero, UTF-8 in a zero byte. A notice that already ends so needs none.
uint32_t TerminatorBytes(const Blob* pBlob) {
    const uint8_t* p = pBlob->pData;
    const uint32_t n = pBlob->nLength;
    const bool bUtf16 = n >= 2 && ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE));
    if (bUtf16) {
        if (n % 2) return 3; // an odd byte out: complete the unit, then the zero unit
        return p[n - 2] == 0 && p[n - 1] == 0 ? 0 : 2;
    }
    return n && p[n - 1] == 0 ? 0 : 1;
}

} // namespace

// cprt (parent udta) carrying the blob's bytes, terminated when the host
// passed them without their terminator.
uint32_t WriteCprtBox(const WriterCtx* w, const Blob* pBlob) {
    if (!w || !w->pCursor || !BlobOk(pBlob)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const BoxScope cprt = OpenFullBox(c, "cprt", 0, 0);
    if (!IsOpen(cprt)) return cprt.nStatus;
    uint32_t nStatus = PutU16(c, kLanguageUnd); // pad bit 0, language
    // The notice and its terminator, all or nothing.
    const uint32_t nTerminator = TerminatorBytes(pBlob);
    if (Room(c) < static_cast<uint64_t>(pBlob->nLength) + nTerminator) {
        nStatus |= c->nShortage;
    } else {
        nStatus |= PutBytes(c, pBlob->pData, pBlob->nLength);
        nStatus |= PutZeros(c, nTerminator);
    }
    return CloseBox(cprt, nStatus);
}

// udta (parent moov or trak) with one cprt.
uint32_t WriteUserDataBox(const WriterCtx* w, const Blob* pBlob) {
    if (!w || !w->pCursor || !BlobOk(pBlob)) return MUX_ERR_PARAM;
    const BoxScope udta = OpenBox(w->pCursor, "udta");
    if (!IsOpen(udta)) return udta.nStatus;
    return CloseBox(udta, WriteCprtBox(w, pBlob));
}
