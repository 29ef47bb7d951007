// Boxes of the fragmented layout: the init segment's ftyp and moov (with
// mvex, mehd, trex), and moof with mfhd, traf, tfhd, tfdt and trun.
#include <initializer_list>

#include "boxes/boxes.h"
#include "core_codecs.h"
#include "fragment.h"

using namespace boxes;

namespace {

// tfhd flags: default-base-is-moof, and default-sample-flags-present.
constexpr uint32_t kTfhdBaseIsMoof = 0x020000;
constexpr uint32_t kTfhdDefaultFlags = 0x000020;
// trun flags.
constexpr uint32_t kTrunDataOffset = 0x001, kTrunDuration = 0x100, kTrunSize = 0x200, kTrunFlags = 0x400,
                   kTrunCto = 0x800;
// Sample flags: a sync sample depends on no other (2); any other does (1) and
// is marked non-sync.
constexpr uint32_t kSyncFlags = 0x02000000, kNonSyncFlags = 0x01010000;

constexpr uint32_t kMoofFixed = 8 + 16;     // moof header, mfhd
constexpr uint32_t kTrafVideo = 8 + 16 + 20; // traf header, tfhd, tfdt (version 1)
constexpr uint32_t kTrafAudio = 8 + 20 + 20; // tfhd with default sample flags
constexpr uint32_t kRunHeader = 12 + 4 + 4;  // trun header, sample_count, data_offset

uint32_t SampleBytes(const FragTrack& t) { return t.bVideo ? 16 : 8; }
uint32_t TrafBytes(const FragTrack& t) { return t.bVideo ? kTrafVideo : kTrafAudio; }

bool IsCmafCodec(int32_t nCodec) {
    const CoreCodec* pCodec = CoreCodecOf(nCodec);
    return pCodec && pCodec->bCmaf;
}

// Empty sample tables: stts, stsc, stco with no entry, stsz with none.
uint32_t WriteEmptyStbl(const WriterCtx* w, StreamRecord* s) {
    Cursor* c = w->pCursor;
    const BoxScope stbl = OpenBox(c, "stbl");
    if (!IsOpen(stbl)) return stbl.nStatus;
    uint32_t st = WriteStsdBox(w, s);
    for (const char* type : {"stts", "stsc", "stco"}) {
        const BoxScope b = OpenFullBox(c, type, 0, 0, kFullBoxHeaderBytes + 4);
        st |= CloseBox(b, IsOpen(b) ? PutU32(c, 0) : b.nStatus);
    }
    const BoxScope stsz = OpenFullBox(c, "stsz", 0, 0, kFullBoxHeaderBytes + 8);
    st |= CloseBox(stsz, IsOpen(stsz) ? PutZeros(c, 8) : stsz.nStatus);
    return CloseBox(stbl, st);
}

// A video track's edit: the whole track (duration 0 in a fragmented file),
// starting at a media time that the first fragment's close fills in (its
// earliest picture, with reordered pictures). *pAt: where media_time lies.
uint32_t WriteInitEdts(Cursor* c, uint32_t nMoovStart, uint32_t* pAt) {
    const BoxScope edts = OpenBox(c, "edts", kBoxHeaderBytes + kFullBoxHeaderBytes + 4 + 20);
    if (!IsOpen(edts)) return edts.nStatus;
    const BoxScope elst = OpenFullBox(c, "elst", 1, 0, kFullBoxHeaderBytes + 4 + 20);
    uint32_t st = elst.nStatus;
    if (IsOpen(elst)) {
        st = PutU32(c, 1); // entry_count
        st |= PutU64(c, 0); // segment_duration: all of it
        *pAt = c->nPos - nMoovStart;
        st |= PutU64(c, 0); // media_time
        st |= PutU32(c, 0x00010000); // media_rate 1.0
    }
    return CloseBox(edts, CloseBox(elst, st));
}

uint32_t WriteInitTrak(const WriterCtx* w, FragTrack* k, uint32_t nMoovStart) {
    StreamRecord* s = k->pStream;
    Cursor* c = w->pCursor;
    const BoxScope trak = OpenBox(c, "trak");
    if (!IsOpen(trak)) return trak.nStatus;
    uint32_t st = WriteTkhdBox(w, s);
    if (k->bVideo) st |= WriteInitEdts(c, nMoovStart, &k->nElstAt);
    const BoxScope mdia = OpenBox(c, "mdia");
    if (IsOpen(mdia)) {
        uint32_t m = WriteMdhdBox(w, s);
        m |= WriteHdlrBox(w, s);
        const BoxScope minf = OpenBox(c, "minf");
        if (IsOpen(minf)) {
            uint32_t n = KindOf(s) == ORVEX_KIND_VIDEO ? WriteVmhdBox(w, s) : WriteSmhdBox(w, s);
            n |= WriteDinfBox(w, s);
            n |= WriteEmptyStbl(w, s);
            m |= CloseBox(minf, n);
        } else {
            m |= minf.nStatus;
        }
        st |= CloseBox(mdia, m);
    } else {
        st |= mdia.nStatus;
    }
    if (st == MUX_OK && s->pParams && s->pParams->bUserData) st = WriteTrackUserDataBox(w, s);
    return CloseBox(trak, st);
}

} // namespace

uint32_t MoofBytesWith(const FragmentState* f, uint32_t t) {
    const FragTrack& k = f->pTracks[t];
    uint32_t n = f->bOpen ? f->nMoofBytes : kMoofFixed;
    if (!f->bOpen || k.nCount == 0) n += TrafBytes(k);
    if (!f->bOpen || f->nLastTrack != static_cast<int32_t>(t)) n += kRunHeader;
    return n + SampleBytes(k);
}

uint32_t MoofBytesFor(const FragmentState* f, const uint32_t* pCounts, const uint32_t* pRuns) {
    uint64_t n = kMoofFixed;
    for (uint32_t t = 0; t < f->nTracks; ++t) {
        if (!pCounts[t]) continue;
        n += TrafBytes(f->pTracks[t]) + static_cast<uint64_t>(pRuns[t]) * kRunHeader +
             static_cast<uint64_t>(pCounts[t]) * SampleBytes(f->pTracks[t]);
    }
    return n > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(n);
}

uint32_t WriteFragmentFtypBox(Cursor* c, Instance* pInst) {
    const FragmentState* f = FragmentOf(pInst);
    const MovieConfig* cfg = pInst->pConfig;
    const BoxScope ftyp = OpenBox(c, "ftyp");
    if (!IsOpen(ftyp)) return ftyp.nStatus;
    uint32_t st = MUX_OK;
    if (f->bUserBrands) {
        st |= PutFourCC(c, cfg->acMajorBrand);
        st |= PutU32(c, cfg->nMinorVersion);
        for (uint32_t i = 0; i < cfg->nCompatBrands; ++i) st |= PutFourCC(c, cfg->ppCompatBrands[i]);
        return CloseBox(ftyp, st);
    }
    st |= PutFourCC(c, "iso6");
    st |= PutU32(c, 0);
    for (const char* b : {"iso6", "isom", "mp41"}) st |= PutFourCC(c, b);
    // A CMAF track file holds one track of a CMAF media profile's codec; the
    // fragments already follow its rules (tfdt, base-is-moof, one run).
    if (f->nTracks == 1 && f->pTracks[0].pStream->pParams && IsCmafCodec(f->pTracks[0].pStream->pParams->nCodec))
        st |= PutFourCC(c, "cmfc");
    return CloseBox(ftyp, st);
}

uint32_t WriteInitMoovBox(const WriterCtx* w, Instance* pInst) {
    FragmentState* f = FragmentOf(pInst);
    Cursor* c = w->pCursor;
    const uint32_t nStart = c->nPos;
    const BoxScope moov = OpenBox(c, "moov");
    if (!IsOpen(moov)) return moov.nStatus;
    f->nMvhdAt = c->nPos - nStart;
    uint32_t st = WriteMvhdBox(w, pInst);
    for (uint32_t t = 0; t < f->nTracks && st == MUX_OK; ++t) st = WriteInitTrak(w, &f->pTracks[t], nStart);
    if (st == MUX_OK && w->pConfig->bUserData) st = WriteUserDataBox(w, w->pConfig->pUserData);
    const BoxScope mvex = OpenBox(c, "mvex");
    if (IsOpen(mvex)) {
        f->nMehdAt = c->nPos - nStart;
        const BoxScope mehd = OpenFullBox(c, "mehd", 1, 0, kFullBoxHeaderBytes + 8);
        uint32_t m = CloseBox(mehd, IsOpen(mehd) ? PutU64(c, 0) : mehd.nStatus); // fragment_duration, patched at the close
        for (uint32_t t = 0; t < f->nTracks; ++t) {
            const FragTrack& k = f->pTracks[t];
            const BoxScope trex = OpenFullBox(c, "trex", 0, 0, kFullBoxHeaderBytes + 20);
            uint32_t x = trex.nStatus;
            if (IsOpen(trex)) {
                x = PutU32(c, k.pStream->nStreamId); // track_ID
                x |= PutU32(c, 1);                   // default_sample_description_index
                x |= PutU32(c, 0);                   // default_sample_duration
                x |= PutU32(c, 0);                   // default_sample_size
                x |= PutU32(c, k.bAllSync ? kSyncFlags : kNonSyncFlags); // default_sample_flags
            }
            m |= CloseBox(trex, x);
        }
        st |= CloseBox(mvex, m);
    } else {
        st |= mvex.nStatus;
    }
    return CloseBox(moov, st);
}

uint32_t WriteMoofBox(Cursor* c, Instance* pInst) {
    const FragmentState* f = FragmentOf(pInst);
    const BoxScope moof = OpenBox(c, "moof");
    if (!IsOpen(moof)) return moof.nStatus;
    const BoxScope mfhd = OpenFullBox(c, "mfhd", 0, 0, kFullBoxHeaderBytes + 4);
    uint32_t st = CloseBox(mfhd, IsOpen(mfhd) ? PutU32(c, f->nSequence) : mfhd.nStatus);
    for (uint32_t t = 0; t < f->nTracks; ++t) {
        const FragTrack& k = f->pTracks[t];
        if (k.nCount == 0) continue;
        const BoxScope traf = OpenBox(c, "traf");
        if (!IsOpen(traf)) return traf.nStatus;
        uint32_t x = MUX_OK;
        // Audio samples are all sync samples: one default for the fragment.
        const uint32_t nTfhdFlags = kTfhdBaseIsMoof | (k.bVideo ? 0 : kTfhdDefaultFlags);
        const BoxScope tfhd = OpenFullBox(c, "tfhd", 0, nTfhdFlags);
        uint32_t h = tfhd.nStatus;
        if (IsOpen(tfhd)) {
            h = PutU32(c, k.pStream->nStreamId);
            if (!k.bVideo) h |= PutU32(c, kSyncFlags);
        }
        x |= CloseBox(tfhd, h);
        const BoxScope tfdt = OpenFullBox(c, "tfdt", 1, 0, kFullBoxHeaderBytes + 8);
        x |= CloseBox(tfdt, IsOpen(tfdt) ? PutU64(c, k.nFragDecode) : tfdt.nStatus);
        // One trun per run of the track's samples that lie back to back.
        uint32_t i = 0;
        const uint32_t nTrunFlags =
            kTrunDataOffset | kTrunDuration | kTrunSize | (k.bVideo ? kTrunFlags | kTrunCto : 0);
        while (i < k.nCount) {
            uint32_t j = i + 1;
            while (j < k.nCount && k.pPool[j - 1].nOffset + k.pPool[j - 1].nSize == k.pPool[j].nOffset) ++j;
            // Version 1: composition offsets are signed, so no edit list is needed.
            const BoxScope trun = OpenFullBox(c, "trun", 1, nTrunFlags);
            uint32_t r = trun.nStatus;
            if (IsOpen(trun)) {
                r = PutU32(c, j - i);
                const uint64_t nDataOffset = k.pPool[i].nOffset - f->nMoofPos;
                r |= PutU32(c, static_cast<uint32_t>(nDataOffset));
                for (uint32_t n = i; n < j; ++n) {
                    const SampleRecord& s = k.pPool[n];
                    r |= PutU32(c, s.nDurationMs);
                    r |= PutU32(c, s.nSize);
                    if (!k.bVideo) continue;
                    r |= PutU32(c, k.bAllSync || s.nFrameType == 1 ? kSyncFlags : kNonSyncFlags);
                    int64_t nCto = static_cast<int64_t>(s.nCompositionOffsetMs) - k.nCtsShift;
                    if (nCto > 0x7FFFFFFF) nCto = 0x7FFFFFFF;
                    if (nCto < -0x7FFFFFFFll) nCto = -0x7FFFFFFFll;
                    r |= PutU32(c, static_cast<uint32_t>(static_cast<int32_t>(nCto)));
                }
            }
            x |= CloseBox(trun, r);
            i = j;
        }
        st |= CloseBox(traf, x);
    }
    return CloseBox(moof, st);
}
