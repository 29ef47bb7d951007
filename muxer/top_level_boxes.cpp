// Boxes at the top level of the file: ftyp, the free header and the mdat header.
#include "core.h"

namespace {

Cursor* SelectCursor(Instance* pInst, int nSelector) {
    BufCtx* c = CtxOf(pInst);
    if (nSelector == kSelMoov) return &c->stMoov;
    if (nSelector == kSelOut) return &c->stOut;
    return nullptr;
}

} // namespace

// ftyp (file level): major brand, minor version, compatible brands. *pSize
// receives the bytes written.
uint32_t WriteFtypBox(Instance* pInst, int nSelector, uint32_t* pSize) {
    if (!pInst || !pSize) return MUX_ERR_PARAM;
    Cursor* cur = SelectCursor(pInst, nSelector);
    if (!cur) return MUX_FAIL;
    const MovieConfig* cfg = pInst->pConfig;
    const BoxScope ftyp = OpenBox(cur, "ftyp");
    uint32_t nStatus = MUX_OK;
    if (IsOpen(ftyp)) {
        nStatus |= PutFourCC(cur, cfg->acMajorBrand);
        nStatus |= PutU32(cur, cfg->nMinorVersion);
        for (uint32_t i = 0; i < cfg->nCompatBrands; ++i) nStatus |= PutFourCC(cur, cfg->ppCompatBrands[i]);
    }
    *pSize = cur->nPos - ftyp.nStart;
    return CloseBox(ftyp, nStatus);
}

// free (file level): only the 8-byte header; the rest of the box is whatever
// the file holds there.
uint32_t WriteFreeHeader(Instance* pInst, int nSelector, uint32_t nSize) {
    if (!pInst) return MUX_ERR_PARAM;
    Cursor* cur = SelectCursor(pInst, nSelector);
    if (!cur) return MUX_FAIL;
    uint32_t nStatus = PutU32(cur, nSize);
    nStatus |= PutFourCC(cur, "free");
    return nStatus;
}

// mdat (file level) header at the output cursor; the large-size form when the
// box does not fit a 32-bit size.
uint32_t WriteMdatHeader(Instance* pInst) {
    if (!pInst) return MUX_ERR_PARAM;
    Cursor* cur = &CtxOf(pInst)->stOut;
    const uint64_t t = CtxOf(pInst)->nMdatPayload + 8;
    if (t <= 0xFFFFFFFFull) {
        uint32_t nStatus = PutU32(cur, static_cast<uint32_t>(t));
        nStatus |= PutFourCC(cur, "mdat");
        return nStatus;
    }
    uint32_t nStatus = PutU32(cur, 1); // size 1: largesize follows
    nStatus |= PutFourCC(cur, "mdat");
    nStatus |= PutU64(cur, t + 8);
    return nStatus;
}
