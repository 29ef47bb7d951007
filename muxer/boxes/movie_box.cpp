// Movie box family: moov, mvhd, iods and the 1904-epoch clock.
#include <ctime>

#include "boxes/boxes.h"

using namespace boxes;

namespace {

// Seconds from 1904-01-01 to 1970-01-01.
constexpr uint64_t kEpoch1904 = 2082844800u;

constexpr uint8_t kIodTag = 0x10;
constexpr uint8_t kEsIdIncTag = 0x0E;

bool ArgsOk(const Instance* pInst) {
    return pInst && pInst->pBufCtx && pInst->pConfig;
}

} // namespace

uint64_t GetTime1904() {
    return static_cast<uint64_t>(static_cast<int64_t>(std::time(nullptr))) + kEpoch1904;
}

// moov, top level.
uint32_t WriteMoovBox(Instance* pInst, uint32_t* pMoovLength) {
    return WriteMoovBoxAt(pInst, pMoovLength, GetTime1904());
}

uint32_t WriteMoovBoxAt(Instance* pInst, uint32_t* pMoovLength, uint64_t nNow) {
    if (!ArgsOk(pInst) || !pMoovLength) return MUX_ERR_PARAM;
    Cursor* c = &pInst->pBufCtx->stMoov;
    const MovieConfig* cfg = pInst->pConfig;

    uint32_t start = 0;
    uint32_t status = BeginBox(c, "moov", &start);
    if (status != MUX_OK) return status;

    status = WriteMvhdBoxAt(pInst, nNow);
    if (status != MUX_OK) return status;

    if (pInst->bSystemsMode) status = WriteIodsBox(pInst);

    for (StreamRecord* s = pInst->pStreamList; s && status == MUX_OK; s = s->pNext) {
        if (s->nSampleCount == 0) continue;
        status = WriteTrakBoxAt(c, cfg->anMatrix, s, nNow);
    }

    if (status == MUX_OK && cfg->bUserData) status = WriteUserDataBox(c, cfg->pUserData);

    *pMoovLength = c->nPos - start;
    EndBox(c, start);
    return status;
}

// mvhd, in moov.
uint32_t WriteMvhdBox(Instance* pInst) { return WriteMvhdBoxAt(pInst, GetTime1904()); }

uint32_t WriteMvhdBoxAt(Instance* pInst, uint64_t nNow) {
    if (!ArgsOk(pInst)) return MUX_ERR_PARAM;
    Cursor* c = &pInst->pBufCtx->stMoov;

    // Streams without samples and hint streams count too.
    uint64_t nLongest = 0;
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext)
        if (s->nDuration > nLongest) nLongest = s->nDuration;
    const uint64_t nDuration = ScaleDuration(nLongest, kMovieTimescale);

    const uint8_t v = VersionFor(nNow);
    uint32_t start = 0;
    uint32_t status = BeginFullBox(c, "mvhd", v, 0, &start);
    if (status != MUX_OK) return status;

    status |= PutVersioned(c, v, nNow);      // creation_time
    status |= PutVersioned(c, v, nNow);      // modification_time
    status |= PutU32(c, kMovieTimescale);    // timescale
    status |= PutVersioned(c, v, nDuration); // duration
    status |= PutU32(c, 0x00010000);         // rate 1.0
    status |= PutU16(c, 0x0100);             // volume 1.0
    status |= PutZeros(c, 10);               // reserved
    for (uint32_t m : pInst->pConfig->anMatrix) status |= PutU32(c, m);
    status |= PutZeros(c, 24);                          // pre_defined
    status |= PutU32(c, pInst->nStreamCount + 1);       // next_track_ID
    return status | EndBox(c, start);
}

// iods, in moov: the initial object descriptor of systems mode.
uint32_t WriteIodsBox(Instance* pInst) {
    if (!ArgsOk(pInst)) return MUX_ERR_PARAM;
    Cursor* c = &pInst->pBufCtx->stMoov;

    // No audio: 0x01 (none required); otherwise the last audio stream decides.
    uint8_t nAudioPl = 0x01;
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext) {
        if (IsHint(s) || !s->pParams || s->pParams->nKind != ORVEX_KIND_AUDIO) continue;
        nAudioPl = s->pParams->nCodec == ORVEX_CODEC_AAC ? 0x29 : 0x2C;
    }

    uint32_t start = 0;
    uint32_t status = BeginFullBox(c, "iods", 0, 0, &start);
    if (status != MUX_OK) return status;

    status |= PutU8(c, kIodTag);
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
    if (nSizeStatus == MUX_OK) c->pBuf[nSizeAt] = static_cast<uint8_t>(c->nPos - nSizeAt - 1);
    return status | EndBox(c, start);
}
