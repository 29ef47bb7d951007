// Media box family: mdia, mdhd, hdlr, minf, the media headers and dinf.
#include "boxes/boxes.h"

using namespace boxes;

namespace {

struct Handler {
    const char* szType;
    const char* szName; // written with its NUL
    uint32_t nNameBytes;
};

constexpr Handler kHintHandler{"hint", "Hint Media handler", 19};
// Indexed by stream kind.
constexpr Handler kHandlers[] = {
    {"vide", "Video Media handler", 20},
    {"soun", "Sound Media Handler", 20},
    {"sdsm", "Scene Media handler", 20},
    {"odsm", "OD Media Handler", 17},
};

const Handler* HandlerOf(const StreamRecord* s) {
    if (IsHint(s)) return &kHintHandler;
    const int32_t k = KindOf(s);
    return k >= 0 && k < 4 ? &kHandlers[k] : nullptr;
}

// A full box whose body is nBodyBytes of zeros.
uint32_t WriteZeroFullBox(const WriterCtx* w, const char* type, uint32_t nFlags, uint32_t nBodyBytes) {
    const BoxScope box = OpenFullBox(w->pCursor, type, 0, nFlags, kFullBoxHeaderBytes + nBodyBytes);
    return CloseBox(box, IsOpen(box) ? PutZeros(w->pCursor, nBodyBytes) : box.nStatus);
}

} // namespace

// mdia, in trak.
uint32_t WriteMdiaBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    const BoxScope mdia = OpenBox(w->pCursor, "mdia");
    if (!IsOpen(mdia)) return mdia.nStatus;

    uint32_t status;
    if (WriteMdhdBox(w, pStream) != MUX_OK) {
        status = MUX_FAIL;
    } else {
        status = WriteHdlrBox(w, pStream);
        if (status == MUX_OK) status = WriteMinfBox(w, pStream);
    }
    return CloseBox(mdia, status);
}

// mdhd, in mdia.
uint32_t WriteMdhdBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const uint64_t nNow = w->nNow;
    const uint32_t nTimescale = MediaTimescaleOf(pStream);
    const uint64_t nDuration = ScaleDuration(pStream->nDuration, nTimescale);
    const uint8_t v = VersionFor(nNow, nDuration);
    const BoxScope box = OpenFullBox(c, "mdhd", v, 0);
    if (!IsOpen(box)) return box.nStatus;

    uint32_t status = PutTimes(c, v, nNow, nTimescale, nDuration);
    status |= PutU16(c, kLanguageUnd); // language
    status |= PutU16(c, 0);            // pre_defined
    return CloseBox(box, status);
}

// hdlr, in mdia.
uint32_t WriteHdlrBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    const Handler* h = HandlerOf(pStream);
    if (!h) return MUX_ERR_UNSUPPORTED;
    Cursor* c = w->pCursor;
    const BoxScope box = OpenFullBox(c, "hdlr", 0, 0);
    if (!IsOpen(box)) return box.nStatus;

    uint32_t status = PutU32(c, 0);    // pre_defined
    status |= PutFourCC(c, h->szType); // handler_type
    status |= PutZeros(c, 12);         // reserved
    status |= PutBytes(c, h->szName, h->nNameBytes); // name
    return CloseBox(box, status);
}

// minf, in mdia.
uint32_t WriteMinfBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    const BoxScope minf = OpenBox(w->pCursor, "minf");
    if (!IsOpen(minf)) return minf.nStatus;

    uint32_t status;
    if (IsHint(pStream)) {
        status = WriteHmhdBox(w, pStream);
    } else {
        switch (KindOf(pStream)) {
        case ORVEX_KIND_VIDEO: status = WriteVmhdBox(w, pStream); break;
        case ORVEX_KIND_AUDIO: status = WriteSmhdBox(w, pStream); break;
        case ORVEX_KIND_SCENE:
        case ORVEX_KIND_OD: status = WriteNmhdBox(w, pStream); break;
        default: status = MUX_ERR_UNSUPPORTED; break;
        }
    }
    if (status == MUX_OK) status = WriteDinfBox(w, pStream);
    if (status == MUX_OK) status = WriteStblBox(w, pStream);
    return CloseBox(minf, status);
}

// vmhd, in minf: graphicsmode copy (u16 0), opcolor (3 x u16 0).
uint32_t WriteVmhdBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteZeroFullBox(w, "vmhd", 0x000001, 8);
}

// smhd, in minf: balance centre (u16 0), reserved (u16 0).
uint32_t WriteSmhdBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteZeroFullBox(w, "smhd", 0, 4);
}

// hmhd, in minf of a hint track: what its packets are, as the generator
// counted them (largest and average PDU, RTP header included) and as its
// samples send them over time (average and one-second peak bit rates).
uint32_t WriteHmhdBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    uint32_t nLargest = 0, nAverage = 0;
    if (const HintInfo* pInfo = pStream->pHintInfo) {
        nLargest = pInfo->nLargestPacket;
        const uint64_t nPackets = pInfo->pStats ? pInfo->pStats->anCounter[kStatPackets] : 0;
        if (nPackets) nAverage = static_cast<uint32_t>(
            (pInfo->pStats->anCounter[kStatTotalBytes] + nPackets / 2) / nPackets);
    }
    const TrackRates stRates = MeasureTrackRates(pStream);
    Cursor* c = w->pCursor;
    const BoxScope box = OpenFullBox(c, "hmhd", 0, 0);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t status = PutU16(c, static_cast<uint16_t>(nLargest > 0xFFFF ? 0xFFFF : nLargest)); // maxPDUsize
    status |= PutU16(c, static_cast<uint16_t>(nAverage > 0xFFFF ? 0xFFFF : nAverage));         // avgPDUsize
    status |= PutU32(c, stRates.nMaxBitrate); // maxbitrate
    status |= PutU32(c, stRates.nAvgBitrate); // avgbitrate
    status |= PutU32(c, 0);                   // reserved
    return CloseBox(box, status);
}

// nmhd, in minf of a system stream: no body, so the size is known up front.
uint32_t WriteNmhdBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteZeroFullBox(w, "nmhd", 0, 0);
}

// dinf, in minf: one dref entry, media data in this file.
uint32_t WriteDinfBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const BoxScope dinf = OpenBox(c, "dinf");
    if (!IsOpen(dinf)) return dinf.nStatus;

    const BoxScope dref = OpenFullBox(c, "dref", 0, 0, 28);
    uint32_t status = MUX_OK;
    if (IsOpen(dref)) {
        status |= PutU32(c, 1); // entry_count
        status |= CloseBox(OpenFullBox(c, "url ", 0, 0x000001, kFullBoxHeaderBytes), MUX_OK);
    }
    return CloseBox(dinf, CloseBox(dref, status));
}
