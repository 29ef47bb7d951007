// User data: udta holding one cprt notice.
#include "core.h"

namespace {

bool BlobOk(const Blob* pBlob) { return pBlob && (pBlob->nLength == 0 || pBlob->pData); }

} // namespace

// cprt (parent udta) carrying the blob's bytes unchanged.
uint32_t WriteCprtBox(const WriterCtx* w, const Blob* pBlob) {
    if (!w || !w->pCursor || !BlobOk(pBlob)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const BoxScope cprt = OpenFullBox(c, "cprt", 0, 0);
    if (!IsOpen(cprt)) return cprt.nStatus;
    uint32_t nStatus = PutU16(c, kLanguageUnd);           // pad bit 0, language
    nStatus |= PutBytes(c, pBlob->pData, pBlob->nLength); // notice, all or nothing
    return CloseBox(cprt, nStatus);
}

// udta (parent moov or trak) with one cprt.
uint32_t WriteUserDataBox(const WriterCtx* w, const Blob* pBlob) {
    if (!w || !w->pCursor || !BlobOk(pBlob)) return MUX_ERR_PARAM;
    const BoxScope udta = OpenBox(w->pCursor, "udta");
    if (!IsOpen(udta)) return udta.nStatus;
    return CloseBox(udta, WriteCprtBox(w, pBlob));
}
