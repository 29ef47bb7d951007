// Media box family: mdia, mdhd, hdlr, minf, the media headers and dinf.
#include "boxes/boxes.h"

using namespace boxes;

namespace {

constexpr uint16_t kLanguageUnd = 0x55C4; // ISO 639-2/T "und", packed
constexpr uint16_t kPduSize = 1472;        // also the hint entry's max packet size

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

} // namespace

// mdia, in trak.
uint32_t WriteMdiaBox(Cursor* pCursor, StreamRecord* pStream) {
    return WriteMdiaBoxAt(pCursor, pStream, GetTime1904());
}

uint32_t WriteMdiaBoxAt(Cursor* pCursor, StreamRecord* pStream, uint64_t nNow) {
    if (!pCursor || !pStream) return MUX_ERR_PARAM;
    Cursor* c = pCursor;
    uint32_t start = 0;
    uint32_t status = BeginBox(c, "mdia", &start);
    if (status != MUX_OK) return status;

    if (WriteMdhdBoxAt(c, pStream, nNow) != MUX_OK) {
        status = MUX_FAIL;
    } else {
        status = WriteHdlrBox(c, pStream);
        if (status == MUX_OK) status = WriteMinfBox(c, pStream);
    }
    return status | EndBox(c, start);
}

// mdhd, in mdia.
uint32_t WriteMdhdBox(Cursor* pCursor, StreamRecord* pStream) {
    return WriteMdhdBoxAt(pCursor, pStream, GetTime1904());
}

uint32_t WriteMdhdBoxAt(Cursor* pCursor, StreamRecord* pStream, uint64_t nNow) {
    if (!pCursor || !pStream) return MUX_ERR_PARAM;
    Cursor* c = pCursor;
    const uint8_t v = VersionFor(nNow);
    uint32_t start = 0;
    uint32_t status = BeginFullBox(c, "mdhd", v, 0, &start);
    if (status != MUX_OK) return status;

    status |= PutVersioned(c, v, nNow); // creation_time
    status |= PutVersioned(c, v, nNow); // modification_time
    const uint32_t nTimescale = MediaTimescaleOf(pStream);
    status |= PutU32(c, nTimescale); // timescale
    status |= PutVersioned(c, v, ScaleDuration(pStream->nDuration, nTimescale)); // duration
    status |= PutU16(c, kLanguageUnd); // language
    status |= PutU16(c, 0);            // pre_defined
    return status | EndBox(c, start);
}

// hdlr, in mdia.
uint32_t WriteHdlrBox(Cursor* pCursor, StreamRecord* pStream) {
    if (!pCursor || !pStream) return MUX_ERR_PARAM;
    const Handler* h = HandlerOf(pStream);
    if (!h) return MUX_ERR_UNSUPPORTED;
    Cursor* c = pCursor;
    uint32_t start = 0;
    uint32_t status = BeginFullBox(c, "hdlr", 0, 0, &start);
    if (status != MUX_OK) return status;

    status |= PutU32(c, 0);            // pre_defined
    status |= PutFourCC(c, h->szType); // handler_type
    status |= PutZeros(c, 12);         // reserved
    status |= PutBytes(c, h->szName, h->nNameBytes); // name
    return status | EndBox(c, start);
}

// minf, in mdia.
uint32_t WriteMinfBox(Cursor* pCursor, StreamRecord* pStream) {
    if (!pCursor || !pStream) return MUX_ERR_PARAM;
    Cursor* c = pCursor;
    uint32_t start = 0;
    uint32_t status = BeginBox(c, "minf", &start);
    if (status != MUX_OK) return status;

    if (IsHint(pStream)) {
        status = WriteHmhdBox(c, pStream);
    } else {
        switch (KindOf(pStream)) {
        case ORVEX_KIND_VIDEO: status = WriteVmhdBox(c, pStream); break;
        case ORVEX_KIND_AUDIO: status = WriteSmhdBox(c, pStream); break;
        case ORVEX_KIND_SCENE:
        case ORVEX_KIND_OD: status = WriteNmhdBox(c, pStream); break;
        default: status = MUX_ERR_UNSUPPORTED; break;
        }
    }
    if (status == MUX_OK) status = WriteDinfBox(c, pStream);
    if (status == MUX_OK) status = WriteStblBox(c, pStream);
    return status | EndBox(c, start);
}

// vmhd, in minf.
uint32_t WriteVmhdBox(Cursor* pCursor, StreamRecord* pStream) {
    if (!pCursor || !pStream) return MUX_ERR_PARAM;
    Cursor* c = pCursor;
    uint32_t start = 0;
    uint32_t status = BeginFullBox(c, "vmhd", 0, 0x000001, &start);
    if (status != MUX_OK) return status;
    status |= PutU16(c, 0);    // graphicsmode: copy
    status |= PutZeros(c, 6);  // opcolor
    return status | EndBox(c, start);
}

// smhd, in minf.
uint32_t WriteSmhdBox(Cursor* pCursor, StreamRecord* pStream) {
    if (!pCursor || !pStream) return MUX_ERR_PARAM;
    Cursor* c = pCursor;
    uint32_t start = 0;
    uint32_t status = BeginFullBox(c, "smhd", 0, 0, &start);
    if (status != MUX_OK) return status;
    status |= PutU16(c, 0); // balance: centre
    status |= PutU16(c, 0); // reserved
    return status | EndBox(c, start);
}

// hmhd, in minf of a hint track: the hinted stream's bit rates.
uint32_t WriteHmhdBox(Cursor* pCursor, StreamRecord* pStream) {
    if (!pCursor || !pStream) return MUX_ERR_PARAM;
    uint32_t nMax = 0, nAvg = 0;
    if (const VideoParams* v = VideoOf(pStream)) {
        nMax = v->nMaxBitrate;
        nAvg = v->nAvgBitrate;
    } else if (const AudioParams* a = AudioOf(pStream)) {
        nMax = a->nMaxBitrate;
        nAvg = a->nAvgBitrate;
    }
    Cursor* c = pCursor;
    uint32_t start = 0;
    uint32_t status = BeginFullBox(c, "hmhd", 0, 0, &start);
    if (status != MUX_OK) return status;
    status |= PutU16(c, kPduSize); // maxPDUsize
    status |= PutU16(c, kPduSize); // avgPDUsize
    status |= PutU32(c, nMax);     // maxbitrate
    status |= PutU32(c, nAvg);     // avgbitrate
    status |= PutU32(c, 0);        // reserved
    return status | EndBox(c, start);
}

// nmhd, in minf of a system stream: no body, so the size is known up front.
uint32_t WriteNmhdBox(Cursor* pCursor, StreamRecord* pStream) {
    if (!pCursor || !pStream) return MUX_ERR_PARAM;
    if (Room(pCursor) < 12) return pCursor->nShortage;
    return WriteFullBoxHeader(pCursor, "nmhd", 0, 0, 12);
}

// dinf, in minf: one dref entry, media data in this file.
uint32_t WriteDinfBox(Cursor* pCursor, StreamRecord* pStream) {
    if (!pCursor || !pStream) return MUX_ERR_PARAM;
    Cursor* c = pCursor;
    uint32_t start = 0;
    uint32_t status = BeginBox(c, "dinf", &start);
    if (status != MUX_OK) return status;

    if (Room(c) < 12) {
        status |= c->nShortage;
    } else {
        status |= WriteFullBoxHeader(c, "dref", 0, 0, 28);
        status |= PutU32(c, 1); // entry_count
        status |= Room(c) < 12 ? c->nShortage : WriteFullBoxHeader(c, "url ", 0, 0x000001, 12);
    }
    return status | EndBox(c, start);
}
