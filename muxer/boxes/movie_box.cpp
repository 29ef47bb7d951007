// Movie box family: moov, mvhd, iods and the 1904-epoch clock.
#include <ctime>

#include "boxes/boxes.h"
#include "boxes/sample_descriptions.h"

using namespace boxes;

namespace {

// Seconds from 1904-01-01 to 1970-01-01.
constexpr uint64_t kEpoch1904 = 2082844800u;

constexpr uint8_t kIodTag = 0x10;
constexpr uint8_t kEsIdIncTag = 0x0E;

bool ArgsOk(const WriterCtx* w, const Instance* pInst) {
    return w && w->pCursor && w->pConfig && pInst;
}

// Larger than every track ID in use: the largest stream id plus one (the
// stream count plus one where ids run 1..count; systems mode has 101 and 201).
uint32_t NextTrackId(const Instance* pInst) {
    uint32_t nMax = pInst->nStreamCount;
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext)
        if (s->nStreamId > nMax) nMax = s->nStreamId;
    return nMax + 1;
}

} // namespace

uint64_t GetTime1904() {
    return static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr))) + kEpoch1904;
}

// moov, top level.
uint32_t WriteMoovBox(const WriterCtx* w, Instance* pInst, uint32_t* pMoovLength) {
    if (!ArgsOk(w, pInst) || !pMoovLength) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const BoxScope moov = OpenBox(c, "moov");
    if (!IsOpen(moov)) return moov.nStatus;

    uint32_t status = WriteMvhdBox(w, pInst);
    if (status != MUX_OK) return status;

    if (pInst->bSystemsMode) status = WriteIodsBox(w, pInst);

    for (StreamRecord* s = pInst->pStreamList; s && status == MUX_OK; s = s->pNext) {
        if (s->nSampleCount == 0) continue;
        status = WriteTrakBox(w, s);
    }

    if (status == MUX_OK && w->pConfig->bUserData) status = WriteUserDataBox(w, w->pConfig->pUserData);

    *pMoovLength = c->nPos - moov.nStart;
    return CloseBox(moov, status);
}

// mvhd, in moov.
uint32_t WriteMvhdBox(const WriterCtx* w, Instance* pInst) {
    if (!ArgsOk(w, pInst)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;

    // Streams without samples and hint streams count too.
    // (The longest track's own conversion: the same as converting the
    // longest 2^-20 s count, since that conversion never falls as it grows.)
    uint64_t nDuration = 0;
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext) {
        const uint64_t d = MovieDurationOf(s);
        if (d > nDuration) nDuration = d;
    }

    const uint64_t nNow = w->nNow;
    const uint8_t v = VersionFor(nNow, nDuration);
    const BoxScope box = OpenFullBox(c, "mvhd", v, 0);
    if (!IsOpen(box)) return box.nStatus;

    uint32_t status = PutTimes(c, v, nNow, kMovieTimescale, nDuration);
    status |= PutU32(c, 0x00010000);         // rate 1.0
    status |= PutU16(c, 0x0100);             // volume 1.0
    status |= PutZeros(c, 10);               // reserved
    for (uint32_t m : w->pConfig->anMatrix) status |= PutU32(c, m);
    status |= PutZeros(c, 24);                          // pre_defined
    status |= PutU32(c, NextTrackId(pInst));            // next_track_ID
    return CloseBox(box, status);
}

// iods, in moov: the initial object descriptor of systems mode.
uint32_t WriteIodsBox(const WriterCtx* w, Instance* pInst) {
    if (!ArgsOk(w, pInst)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;

    // 0xFF (no audio capability required) without an MPEG-4 audio track;
    // otherwise the last one decides.
    uint8_t nAudioPl = kNoAudioProfileLevel;
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext) {
        if (IsHint(s) || !s->pParams || s->pParams->nKind != ORVEX_KIND_AUDIO) continue;
        const uint8_t nPl = AudioProfileLevel(s->pParams->nCodec);
        if (nPl != kNoAudioProfileLevel) nAudioPl = nPl;
    }

    const BoxScope box = OpenFullBox(c, "iods", 0, 0);
    if (!IsOpen(box)) return box.nStatus;

    uint32_t status = PutU8(c, kIodTag);
    const uint32_t nSizeAt = c->nPos;
    const uint32_t nSizeStatus = PutU8(c, 0); // size of the rest, patched below
    status |= nSizeStatus;
    status |= PutU16(c, 0x004F); // ObjectDescriptorID 1, no URL, no inline profiles
    status |= PutU8(c, 0x01);    // OD profile-level
    status |= PutU8(c, 0x01);    // scene profile-level
    status |= PutU8(c, nAudioPl); // audio profile-level
    status |= PutU8(c, 0xFE);    // visual profile-level: none specified
    status |= PutU8(c, 0x01);    // graphics profile-level
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext) {
        if (IsHint(s) || !s->pParams) continue;
        if (s->pParams->nKind != ORVEX_KIND_SCENE && s->pParams->nKind != ORVEX_KIND_OD) continue;
        status |= PutU8(c, kEsIdIncTag);
        status |= PutU8(c, 4);
        status |= PutU32(c, s->nStreamId); // ES_ID
    }
    // One size byte: systems mode has two ES_ID_Inc, 19 bytes, far below 128.
    if (nSizeStatus == MUX_OK && !IsCounting(c)) c->pBuf[nSizeAt] = static_cast<uint8_t>(c->nPos - nSizeAt - 1);
    return CloseBox(box, status);
}
