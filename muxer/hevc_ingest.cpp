// HEVC samples: an Annex B access unit becomes 4-byte length-prefixed NAL
// units. Parameter sets go into the hvcC record, one copy per type and id, and
// are left out of the samples ("hvc1") until the stream changes one; from that
// sample on they all stay in the samples ("hev1").
#include <cstring>

#include "annexb.h"
#include "codec_row.h"
#include "core.h"
#include "core_codecs.h"
#include "hevc.h"
#include "ingest.h"

namespace {

struct HevcFilter {
    Instance* pInst;
    BufCtx* pCtx;
    StreamRecord* pStream;
    HevcParamSets* pSets;
    uint8_t nFirstVclType; // 0xFF until a slice segment came
    uint8_t bEos;
};

const HevcParamSet* FindSet(const HevcParamSets* s, uint8_t nType, uint8_t nId) {
    for (const HevcParamSet* e = s->pFirst; e; e = e->pNext)
        if (e->nType == nType && e->nId == nId) return e;
    return nullptr;
}

// A recorded set with these very bytes: the same set again, under the same id.
bool IsRecorded(const HevcParamSets* s, uint8_t nType, const uint8_t* p, uint32_t n) {
    for (const HevcParamSet* e = s->pFirst; e; e = e->pNext)
        if (e->nType == nType && e->nLength == n && std::memcmp(e->pData, p, n) == 0) return true;
    return false;
}

// The key of the first SPS the entry holds, from its fields read when it was
// recorded; false when it holds none.
bool FirstSpsKey(const HevcParamSets* s, HevcSetKey* pKey) {
    if (!s->bFirstSpsRead) return false;
    *pKey = HevcSetKey{kHevcNalSps, static_cast<uint8_t>(s->stFirstSps.nSpsId), s->stFirstSps.nCodedWidth,
                       s->stFirstSps.nCodedHeight};
    return true;
}

// Copies a parameter set for the entry; false when the work area or the moov
// budget has no room for it.
bool CopySet(HevcFilter* f, const uint8_t* p, uint32_t n, uint8_t nType, uint8_t nId) {
    if (n > 0xFFFF) return false;
    HevcParamSet stTrial{nType, nId, static_cast<uint16_t>(n), const_cast<uint8_t*>(p), nullptr};
    const uint64_t nBudget = uint64_t{f->pInst->nMoovBudget} + HvcCCharge(f->pInst, f->pStream, &stTrial);
    if (nBudget > f->pCtx->stMoov.nSize) return false;
    auto* e = CarveZeroed<HevcParamSet>(f->pCtx);
    if (!e) return false;
    uint8_t* pCopy = CarveRounded(f->pCtx, n);
    if (!pCopy) return false;
    std::memcpy(pCopy, p, n);
    e->nType = nType;
    e->nId = nId;
    e->nLength = static_cast<uint16_t>(n);
    e->pData = pCopy;
    if (f->pSets->pLast)
        f->pSets->pLast->pNext = e;
    else
        f->pSets->pFirst = e;
    f->pSets->pLast = e;
    // The first SPS is read whole once, for everything the entry and the
    // SDP declare from it.
    if (nType == kHevcNalSps && !f->pSets->bFirstSpsRead)
        f->pSets->bFirstSpsRead = ParseHevcSps(p, n, &f->pSets->stFirstSps) ? 1 : 0;
    f->pInst->nMoovBudget = static_cast<uint32_t>(nBudget);
    return true;
}

// Keeps or drops one unit of the access unit.
uint32_t FilterUnit(void* pContext, const uint8_t* p, uint32_t n) {
    auto* f = static_cast<HevcFilter*>(pContext);
    if (n < 2) return MUX_OK;
    const uint8_t nType = HevcNalType(p);
    if (HevcIsVcl(nType) && f->nFirstVclType == 0xFF) f->nFirstVclType = nType;
    if (nType == kHevcNalEos) f->bEos = 1;
    if (nType != kHevcNalVps && nType != kHevcNalSps && nType != kHevcNalPps) return MUX_OK;
    HevcParamSets* s = f->pSets;
    if (s->bChanged) return MUX_OK;
    // A set the entry holds byte for byte is dropped without reading it again.
    if (IsRecorded(s, nType, p, n)) return kNalDrop;
    // The sample entry's rule (codec_row.h), shared with the front end.
    HevcSetKey k;
    HevcSetVerdict v = HevcReadSetKey(p, n, &k);
    if (v == HevcSetVerdict::New) {
        const HevcParamSet* e = FindSet(s, k.nType, k.nId);
        HevcSetKey stFirst;
        const bool bFirst = !e && k.nType == kHevcNalSps && FirstSpsKey(s, &stFirst);
        v = HevcJudgeSet(k, e != nullptr, e && e->nLength == n && std::memcmp(e->pData, p, n) == 0,
                         bFirst ? &stFirst : nullptr);
    }
    if (v == HevcSetVerdict::Same) return kNalDrop;
    if (v != HevcSetVerdict::New || !CopySet(f, p, n, k.nType, k.nId)) {
        s->bChanged = 1; // a set the entry cannot describe stays where it is
        return MUX_OK;
    }
    return kNalDrop;
}

} // namespace

uint32_t PlaceHevc(Instance* pInst, StreamRecord* s, const uint8_t* pIn, uint32_t n, uint32_t* pL,
                   bool* pbNotOutput) {
    BufCtx* c = CtxOf(pInst);
    *pbNotOutput = false;
    if (!s->pHevcParamSets) {
        s->pHevcParamSets = CarveZeroed<HevcParamSets>(c);
        if (!s->pHevcParamSets) return kNoRoomForDecoderConfig;
    }
    AnnexBLayout stLayout;
    uint32_t nStatus = MeasureAnnexB(pIn, n, &stLayout);
    if (nStatus != MUX_OK) return nStatus;
    if (stLayout.nUnits == 0) return MUX_FAIL;
    Cursor* out = &c->stOut;
    if (Room(out) < stLayout.nOutLength) return MUX_ERR_OUTBUF;
    HevcFilter f{pInst, c, s, s->pHevcParamSets, 0xFF, 0};
    uint64_t nWritten = 0;
    nStatus = WriteLengthPrefixedFiltered(pIn, &stLayout, out->pBuf + out->nPos, FilterUnit, &f, &nWritten);
    if (nStatus != MUX_OK) return nStatus;

    HevcParamSets* ps = s->pHevcParamSets;
    if (f.nFirstVclType != 0xFF) {
        const uint8_t t = f.nFirstVclType;
        if (HevcIsIrap(t)) {
            ps->bNoRaslOutput = t != kHevcNalCra || !ps->bPictureSeen || ps->bAfterEos;
        } else if (!ps->bPictureSeen) {
            ps->bNoRaslOutput = 1;
        }
        *pbNotOutput = HevcIsRasl(t) && ps->bNoRaslOutput;
        ps->bPictureSeen = 1;
        ps->bAfterEos = 0;
    }
    if (f.bEos) ps->bAfterEos = 1;
    *pL = static_cast<uint32_t>(nWritten);
    return MUX_OK;
}

void SaveHevcConfig(const StreamRecord* s, CodecSnapshot* p) {
    if (s->pHevcParamSets) p->stHevc = *s->pHevcParamSets;
}

// Sets recorded by the failed write were carved behind the snapshot's last:
// the chain ends there again.
void RestoreHevcConfig(StreamRecord* s, const CodecSnapshot& st) {
    if (!s->pHevcParamSets) return;
    if (st.stHevc.pLast) st.stHevc.pLast->pNext = nullptr;
    *s->pHevcParamSets = st.stHevc;
}

uint64_t HevcConfigBytes(const StreamRecord* s) {
    uint64_t n = 0;
    for (const HevcParamSet* e = s->pHevcParamSets ? s->pHevcParamSets->pFirst : nullptr; e; e = e->pNext)
        n += e->nLength;
    return n;
}
