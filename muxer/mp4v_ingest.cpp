// MPEG-4 Visual samples: the frames as they came, but for the first one,
// whose headers ahead of its first GOV or VOP become the decoder
// configuration (the esds DecoderSpecificInfo).
#include <cstring>

#include "core.h"
#include "core_codecs.h"
#include "ingest.h"

namespace {

constexpr uint8_t kVopStart = 0xB6, kGovStart = 0xB3, kVosStart = 0xB0;

bool IsMp4vStart(const uint8_t* p, uint32_t n, uint32_t at, bool bAllowVos) {
    if (n < 4 || at > n - 4 || p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1) return false;
    const uint8_t code = p[at + 3];
    return code == kGovStart || code == kVopStart || (bAllowVos && code == kVosStart);
}

// Position of the first 00 00 01 B3 or 00 00 01 B6; n when there is none.
uint32_t FindFirstPicture(const uint8_t* p, uint32_t n) {
    uint32_t i = 2;
    while (i + 1 < n) {
        const auto* q = static_cast<const uint8_t*>(std::memchr(p + i, 1, n - 1 - i));
        if (!q) return n;
        const auto j = static_cast<uint32_t>(q - p);
        if (IsMp4vStart(p, n, j - 2, false)) return j - 2;
        i = j + 1;
    }
    return n;
}

} // namespace

uint32_t PlaceMp4v(Instance* pInst, StreamRecord* s, const uint8_t* pIn, uint32_t n, uint32_t* pL, bool* pbNotOutput) {
    BufCtx* c = CtxOf(pInst);
    *pbNotOutput = false;
    if (s->pMp4vConfig) {
        if (!IsMp4vStart(pIn, n, 0, true)) return MUX_FAIL;
        return PlaceCopy(&c->stOut, pIn, n, pL);
    }
    // First sample: the headers ahead of the first GOV or VOP are the
    // decoder configuration; the sample starts at that GOV or VOP.
    const uint32_t p = FindFirstPicture(pIn, n);
    if (p >= n) return MUX_FAIL;
    if (p == 0 || p > 0xFF) return MUX_ERR_PARAM; // none, or too long for Mp4vConfig.nLength
    auto* cfg = CarveZeroed<Mp4vConfig>(c);
    if (!cfg) return kNoRoomForDecoderConfig;
    uint8_t* pData = CarveRounded(c, p);
    if (!pData) return kNoRoomForDecoderConfig;
    std::memcpy(pData, pIn, p);
    cfg->nLength = static_cast<uint8_t>(p);
    cfg->pData = pData;
    s->pMp4vConfig = cfg;
    return PlaceCopy(&c->stOut, pIn + p, n - p, pL);
}


void SaveMp4vConfig(const StreamRecord* s, CodecSnapshot* p) {
    if (s->pMp4vConfig) p->stMp4v = *s->pMp4vConfig;
}

void RestoreMp4vConfig(StreamRecord* s, const CodecSnapshot& st) {
    if (s->pMp4vConfig) *s->pMp4vConfig = st.stMp4v;
}

uint64_t Mp4vConfigBytes(const StreamRecord* s) { return s->pMp4vConfig ? s->pMp4vConfig->nLength : 0; }
