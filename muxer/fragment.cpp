// Fragmented layout: init segment at the first write, one fragment (moof +
// mdat) after another, and the close's mfra and duration patches.
//
// Each fragment starts with room reserved for its moof, as a free box, and
// an mdat header of size 0 (to the end of the file), followed by its media
// data as the writes hand it out. When the fragment is complete, a free box
// over what its moof leaves of the room, the moof and the mdat's real header
// go over the room through the host, in one write; the moof stays right in
// front of its mdat, as sequential readers (VLC) want it. A file cut at any
// byte therefore reads as complete fragments followed by one mdat that no
// moof names.
#include "fragment.h"

#include "core_codecs.h"

#include <initializer_list>

#include "boxes/boxes.h"
#include "ingest.h"

namespace {

constexpr uint32_t kFreeHeader = 8;
constexpr uint32_t kMdatHeader = 8;
// tfra entries: 64-bit time and moof offset, 1-byte traf number, 4-byte
// trun and sample numbers.
constexpr uint32_t kTfraLengths = (0u << 4) | (3u << 2) | 3u;
constexpr uint32_t kTfraEntry = 8 + 8 + 1 + 4 + 4;
constexpr uint32_t kMfroBytes = 16;
// The reserved room: the largest moof so far and a quarter more, so a
// fragment a little longer than the ones before still fits.
constexpr uint32_t kMinReserve = 64;

uint32_t SamplesPerFrame(const StreamParams* p) {
    const CoreCodec* pCodec = CoreCodecOf(p->nCodec);
    if (pCodec && pCodec->bConfigSamplesPerFrame && p->pCodecConfig && p->pCodecConfig->nSamplesPerFrame)
        return p->pCodecConfig->nSamplesPerFrame;
    return 1024;
}

// Samples a fragment may hold: twice the target at the nominal rate, so one
// that waits for a sync sample past the target still fits, and a margin.
uint32_t CapFor(uint32_t nSamplesPerKs, uint32_t nTargetMs) {
    const uint64_t n = (static_cast<uint64_t>(nSamplesPerKs) * nTargetMs * 2 + 999999) / 1000000 + 16;
    return n > 0x00FFFFFFu ? 0x00FFFFFFu : static_cast<uint32_t>(n);
}

uint32_t SamplesPerKsOf(const StreamParams* p) {
    if (p->nKind == ORVEX_KIND_VIDEO) return static_cast<const VideoParams*>(p->pKindParams)->nFrameRate;
    const auto* a = static_cast<const AudioParams*>(p->pKindParams);
    return static_cast<uint32_t>(static_cast<uint64_t>(a->nSampleRate) * 1000 / SamplesPerFrame(p));
}

// What one fragment at the nominal rates takes, for the first fragment's room.
uint32_t ExpectedCount(const FragTrack& t, uint32_t nTargetMs) {
    const uint64_t n = (static_cast<uint64_t>(SamplesPerKsOf(t.pStream->pParams)) * nTargetMs + 999999) / 1000000;
    return static_cast<uint32_t>(n > t.nCap ? t.nCap : n);
}

int32_t TrackIndex(const FragmentState* f, const StreamRecord* s) {
    for (uint32_t t = 0; t < f->nTracks; ++t)
        if (f->pTracks[t].pStream == s) return static_cast<int32_t>(t);
    return -1;
}

bool IsSync(const FragTrack& t, const SampleInfo* si) { return t.bAllSync || si->nFrameType == 1; }

// Room in front of the next fragment's mdat header.
uint32_t ReserveFor(const Instance* pInst) {
    const FragmentState* f = FragmentOf(pInst);
    uint32_t aCounts[16] = {}, aRuns[16] = {};
    uint64_t n = kMinReserve;
    if (f->nFragments == 0) {
        // Nothing measured yet: the nominal counts and a quarter more, each
        // sample a run of its own when more than one track interleaves.
        for (uint32_t t = 0; t < f->nTracks && t < 16; ++t) {
            const uint32_t e = ExpectedCount(f->pTracks[t], f->nTargetMs);
            aCounts[t] = e + e / 4 + 4;
            aRuns[t] = f->nTracks > 1 ? aCounts[t] : 1;
        }
        n = MoofBytesFor(f, aCounts, aRuns) + kFreeHeader;
    } else {
        n = static_cast<uint64_t>(f->nMaxMoof) + f->nMaxMoof / 4 + kMinReserve;
    }
    const uint32_t nRoom = CtxOf(const_cast<Instance*>(pInst))->stMoov.nSize;
    const uint64_t nMax = nRoom > kMdatHeader ? nRoom - kMdatHeader : 0;
    if (n > nMax) n = nMax;
    return static_cast<uint32_t>(n);
}

uint32_t SetUpTracks(Instance* pInst) {
    FragmentState* f = FragmentOf(pInst);
    BufCtx* c = CtxOf(pInst);
    uint32_t n = 0;
    for (StreamRecord* s = pInst->pStreamList; s; s = s->pNext) ++n;
    if (n == 0 || n > 16) return MUX_ERR_PARAM;
    auto* pTracks = static_cast<FragTrack*>(Carve(c, static_cast<uint32_t>(n * sizeof(FragTrack))));
    if (!pTracks) return MUX_ERR_WORKAREA;
    std::memset(static_cast<void*>(pTracks), 0, n * sizeof(FragTrack));
    uint32_t t = 0;
    for (StreamRecord* s = pInst->pStreamList; s; s = s->pNext, ++t) {
        FragTrack& k = pTracks[t];
        k.pStream = s;
        k.bVideo = s->pParams->nKind == ORVEX_KIND_VIDEO;
        const CoreCodec* pCodec = CoreCodecOf(s->pParams->nCodec);
        k.bAllSync = !k.bVideo || (pCodec && pCodec->bAllSync);
        k.nCap = CapFor(SamplesPerKsOf(s->pParams), f->nTargetMs);
        k.pPool = static_cast<SampleRecord*>(Carve(c, k.nCap * static_cast<uint32_t>(sizeof(SampleRecord))));
        if (!k.pPool) return MUX_ERR_WORKAREA;
    }
    f->pTracks = pTracks;
    f->nTracks = n;
    f->nLastTrack = -1;
    return MUX_OK;
}

// Puts the open fragment's headers over its reserved room.
uint32_t CloseFragment(Instance* pInst) {
    FragmentState* f = FragmentOf(pInst);
    Cursor* m = &CtxOf(pInst)->stMoov;
    if (f->nFragments == 0) {
        // The first fragment fixes the composition offsets' shift and the
        // edit, as the one-mdat layout's close does for the whole track:
        // offsets from the smallest, the edit starting at the earliest
        // picture, so it shows at time 0. (Signed offsets without an edit
        // would do for browsers, but ffmpeg then moves every presentation
        // time later by the most negative offset.)
        for (uint32_t t = 0; t < f->nTracks; ++t) {
            FragTrack& k = f->pTracks[t];
            const StreamRecord* s = k.pStream;
            if (!k.bVideo || s->nSampleCount == 0) continue;
            k.nCtsShift = s->nMinCompositionOffsetMs;
            k.bShiftKnown = 1;
            const uint64_t nStart = boxes::PresentationStartMs(s);
            if (nStart == 0) continue;
            uint8_t a[8];
            StoreBE(a, nStart, 8);
            if (f->pfnWriteAt(f->pHost, f->nInitMoovPos + k.nElstAt, a, 8) != 0) return MUX_FAIL;
        }
    }
    const uint32_t nRoom = f->nReserve + kMdatHeader;
    if (nRoom > m->nSize) return MUX_ERR_MOOVBUF;
    // Its size first (the data offsets are fixed-width fields), then the
    // moof itself where it ends the room.
    m->nPos = 0;
    f->nMoofPos = f->nFragPos;
    uint32_t st = WriteMoofBox(m, pInst);
    if (st != MUX_OK) return st;
    const uint32_t nMoof = m->nPos;
    if (nMoof + kFreeHeader > f->nReserve) return MUX_FAIL; // the accounting keeps it in the room
    const uint32_t nPad = f->nReserve - nMoof;
    f->nMoofPos = f->nFragPos + nPad;
    std::memset(m->pBuf, 0, nPad);
    m->nPos = nPad;
    st = WriteMoofBox(m, pInst);
    if (st != MUX_OK || m->nPos != f->nReserve) return st != MUX_OK ? st : static_cast<uint32_t>(MUX_FAIL);
    StoreBE(m->pBuf, nPad, 4);
    std::memcpy(m->pBuf + 4, "free", 4);
    StoreBE(m->pBuf + f->nReserve, f->nMdatPayload + kMdatHeader, 4);
    std::memcpy(m->pBuf + f->nReserve + 4, "mdat", 4);
    if (f->pfnWriteAt(f->pHost, f->nFragPos, m->pBuf, nRoom) != 0) return MUX_FAIL;

    if (nMoof > f->nMaxMoof) f->nMaxMoof = nMoof;
    for (uint32_t t = 0; t < f->nTracks; ++t) {
        FragTrack& k = f->pTracks[t];
        bool bSync = false;
        for (uint32_t i = 0; i < k.nCount && !bSync; ++i) bSync = k.bAllSync || k.pPool[i].nFrameType == 1;
        if (bSync) ++k.nIndexEntries;
        if (k.nCount > k.nMaxCount) k.nMaxCount = k.nCount;
        k.nCount = 0;
        k.nRuns = 0;
        k.pStream->pFirstSample = nullptr;
        k.pStream->pLastSample = nullptr;
    }
    ++f->nFragments;
    ++f->nSequence;
    f->bOpen = 0;
    f->nMdatPayload = 0;
    f->nLastTrack = -1;
    return MUX_OK;
}

// ---- Reading the fragments back at the close ---------------------------------

struct Reader {
    const uint8_t* p;
    uint32_t n;
    uint32_t at;
    bool bOk;
    uint64_t Get(unsigned w) {
        if (!bOk || n - at < w || at > n) {
            bOk = false;
            return 0;
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < w; ++i) v = v << 8 | p[at + i];
        at += w;
        return v;
    }
};

struct IndexEntry {
    uint64_t nTime;
    uint32_t nTraf;
    uint32_t nTrun;
    uint32_t nSample;
    bool bFound;
};

// The first sync sample of track nTrackId in the moof at p[0, n).
IndexEntry FindSyncSample(const uint8_t* p, uint32_t n, uint32_t nTrackId) {
    IndexEntry e{};
    uint32_t at = 8 + 16; // moof header, mfhd
    uint32_t nTraf = 0;
    while (at + 8 <= n) {
        Reader box{p, n, at, true};
        const uint32_t nSize = static_cast<uint32_t>(box.Get(4));
        if (nSize < 8 || nSize > n - at) return e;
        ++nTraf;
        Reader r{p, at + nSize, at + 8, true};
        uint32_t nTfhdFlags = 0, nDefaultFlags = 0, nTrun = 0;
        uint64_t nDecode = 0;
        bool bMine = false;
        while (r.bOk && r.at + 8 <= r.n) {
            const uint32_t nChild = r.at;
            const uint32_t nChildSize = static_cast<uint32_t>(r.Get(4));
            const uint32_t nType = static_cast<uint32_t>(r.Get(4));
            const uint32_t nVf = static_cast<uint32_t>(r.Get(4));
            if (!r.bOk || nChildSize < 12 || nChildSize > r.n - nChild) return e;
            const uint32_t nEnd = nChild + nChildSize;
            if (nType == 0x74666864u) { // tfhd
                nTfhdFlags = nVf & 0xFFFFFF;
                bMine = r.Get(4) == nTrackId;
                if (nTfhdFlags & 0x01) r.Get(8);
                if (nTfhdFlags & 0x02) r.Get(4);
                if (nTfhdFlags & 0x08) r.Get(4);
                if (nTfhdFlags & 0x10) r.Get(4);
                if (nTfhdFlags & 0x20) nDefaultFlags = static_cast<uint32_t>(r.Get(4));
            } else if (nType == 0x74666474u && bMine) { // tfdt
                nDecode = r.Get((nVf >> 24) == 1 ? 8 : 4);
            } else if (nType == 0x7472756Eu && bMine) { // trun
                ++nTrun;
                const uint32_t nFlags = nVf & 0xFFFFFF;
                const bool bV1 = (nVf >> 24) == 1;
                const uint32_t nCount = static_cast<uint32_t>(r.Get(4));
                if (nFlags & 0x001) r.Get(4);
                uint32_t nFirstFlags = 0;
                const bool bFirst = nFlags & 0x004;
                if (bFirst) nFirstFlags = static_cast<uint32_t>(r.Get(4));
                for (uint32_t i = 0; i < nCount && r.bOk; ++i) {
                    const uint32_t nDur = nFlags & 0x100 ? static_cast<uint32_t>(r.Get(4)) : 0;
                    if (nFlags & 0x200) r.Get(4);
                    uint32_t nSf = nDefaultFlags;
                    if (nFlags & 0x400) nSf = static_cast<uint32_t>(r.Get(4));
                    if (i == 0 && bFirst) nSf = nFirstFlags;
                    int64_t nCto = 0;
                    if (nFlags & 0x800) {
                        const uint32_t v = static_cast<uint32_t>(r.Get(4));
                        nCto = bV1 ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
                    }
                    if (!(nSf & 0x00010000u) && r.bOk) {
                        const int64_t t = static_cast<int64_t>(nDecode) + nCto;
                        e = IndexEntry{t > 0 ? static_cast<uint64_t>(t) : 0, nTraf, nTrun, i + 1, true};
                        return e;
                    }
                    nDecode += nDur;
                }
            }
            r.at = nEnd;
        }
        if (!r.bOk) return e;
        at += nSize;
        (void)nTfhdFlags;
    }
    return e;
}

// A box header at nPos: its size and type.
bool ReadBoxHeader(const FragmentState* f, uint64_t nPos, uint64_t* pSize, uint32_t* pType) {
    uint8_t a[16];
    if (f->pfnReadAt(f->pHost, nPos, a, 8) != 0) return false;
    uint64_t n = static_cast<uint64_t>(a[0]) << 24 | a[1] << 16 | a[2] << 8 | a[3];
    *pType = static_cast<uint32_t>(a[4]) << 24 | a[5] << 16 | a[6] << 8 | a[7];
    if (n == 1) {
        if (f->pfnReadAt(f->pHost, nPos + 8, a + 8, 8) != 0) return false;
        n = 0;
        for (int i = 8; i < 16; ++i) n = n << 8 | a[i];
    }
    *pSize = n;
    return n >= 8;
}

// mfra: a tfra per track with one entry per fragment holding a sync sample
// of it, and mfro. Written behind the last fragment from what the fragments'
// own moof boxes say, read back one at a time: nothing of them is kept
// while recording.
uint32_t WriteMfra(Instance* pInst) {
    FragmentState* f = FragmentOf(pInst);
    Cursor* m = &CtxOf(pInst)->stMoov;
    uint64_t nMfra = kFreeHeader + kMfroBytes;
    for (uint32_t t = 0; t < f->nTracks; ++t)
        if (f->pTracks[t].nIndexEntries)
            nMfra += kFullBoxHeaderBytes + 12 + static_cast<uint64_t>(f->pTracks[t].nIndexEntries) * kTfraEntry;
    if (nMfra > 0xFFFFFFFFu) return MUX_FAIL;
    // The output chunk: the first track's record pool, free at the close.
    FragTrack& k0 = f->pTracks[0];
    HostAppender out{f, reinterpret_cast<uint8_t*>(k0.pPool), k0.nCap * static_cast<uint32_t>(sizeof(SampleRecord)), 0,
                 pInst->nFileOffset, true};
    out.Put(nMfra, 4);
    out.Tag("mfra");
    for (uint32_t t = 0; t < f->nTracks && out.bOk; ++t) {
        const FragTrack& k = f->pTracks[t];
        if (!k.nIndexEntries) continue;
        out.Put(kFullBoxHeaderBytes + 12 + static_cast<uint64_t>(k.nIndexEntries) * kTfraEntry, 4);
        out.Tag("tfra");
        out.Put(0x01000000u, 4); // version 1, flags 0
        out.Put(k.pStream->nStreamId, 4);
        out.Put(kTfraLengths, 4);
        out.Put(k.nIndexEntries, 4);
        uint64_t nPos = f->nFirstFragPos;
        uint32_t nEntries = 0;
        for (uint32_t i = 0; i < f->nFragments; ++i) {
            uint64_t nSize = 0;
            uint32_t nType = 0;
            // The free box in front of the moof.
            for (;;) {
                if (!ReadBoxHeader(f, nPos, &nSize, &nType)) return MUX_FAIL;
                if (nType == 0x6D6F6F66u || nPos + nSize > pInst->nFileOffset) break;
                nPos += nSize;
            }
            if (nType != 0x6D6F6F66u || nSize > m->nSize) return MUX_FAIL;
            const uint32_t nMoof = static_cast<uint32_t>(nSize);
            if (f->pfnReadAt(f->pHost, nPos, m->pBuf, nMoof) != 0) return MUX_FAIL;
            const IndexEntry e = FindSyncSample(m->pBuf, nMoof, k.pStream->nStreamId);
            if (e.bFound) {
                if (++nEntries > k.nIndexEntries) return MUX_FAIL;
                out.Put(e.nTime, 8);
                out.Put(nPos, 8);
                out.Put(e.nTraf, 1);
                out.Put(e.nTrun, 4);
                out.Put(e.nSample, 4);
            }
            // The mdat behind it.
            uint64_t nNext = nPos + nMoof;
            if (!ReadBoxHeader(f, nNext, &nSize, &nType) || nType != 0x6D646174u) return MUX_FAIL;
            nPos = nNext + nSize;
        }
        if (nEntries != k.nIndexEntries) return MUX_FAIL;
    }
    out.Put(kMfroBytes, 4);
    out.Tag("mfro");
    out.Put(0, 4);
    out.Put(nMfra, 4);
    out.Flush();
    if (!out.bOk) return MUX_FAIL;
    pInst->nFileOffset += nMfra;
    return MUX_OK;
}

// The movie's length into the init segment's mvhd and mehd.
uint32_t PatchDurations(Instance* pInst) {
    FragmentState* f = FragmentOf(pInst);
    uint64_t nDuration = 0;
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext) {
        const uint64_t d = boxes::MovieDurationOf(s);
        if (d > nDuration) nDuration = d;
    }
    uint8_t a[8];
    // mvhd: version 0 (4-byte fields) unless the clock needed version 1.
    const bool bV1 = boxes::VersionFor(f->nNow, 0) == 1;
    const uint32_t nMvhdField = f->nMvhdAt + kFullBoxHeaderBytes + (bV1 ? 8 + 8 + 4 : 4 + 4 + 4);
    const unsigned nWidth = bV1 ? 8 : 4;
    StoreBE(a, !bV1 && nDuration > 0xFFFFFFFFu ? 0xFFFFFFFFu : nDuration, nWidth);
    if (f->pfnWriteAt(f->pHost, f->nInitMoovPos + nMvhdField, a, nWidth) != 0) return MUX_FAIL;
    StoreBE(a, nDuration, 8);
    if (f->pfnWriteAt(f->pHost, f->nInitMoovPos + f->nMehdAt + kFullBoxHeaderBytes, a, 8) != 0) return MUX_FAIL;
    return MUX_OK;
}

} // namespace

uint32_t OpenFragments(Instance* pInst, const OpenParams* pParams) {
    if (pParams->nFragmentMs == 0) return MUX_OK;
    if (!pParams->pfnWriteAt || !pParams->pfnReadAt) return MUX_ERR_PARAM;
    auto* f = CarveZeroed<FragmentState>(CtxOf(pInst));
    if (!f) return MUX_ERR_WORKAREA;
    f->nTargetMs = pParams->nFragmentMs;
    f->nTarget = (static_cast<uint64_t>(pParams->nFragmentMs) << 20) / 1000;
    f->pfnWriteAt = pParams->pfnWriteAt;
    f->pfnReadAt = pParams->pfnReadAt;
    f->pHost = pParams->pHost;
    f->bUserBrands = pParams->acMajorBrand[0] != 0 || pParams->nCompatBrands != 0;
    f->nSequence = 1;
    f->nLastTrack = -1;
    f->bFinalize = pParams->bFinalize;
    pInst->pConfig->pFragment = f;
    return MUX_OK;
}

uint32_t CheckFragmentStream(const Instance* pInst, const StreamDesc* d) {
    if (!FragmentOf(pInst)) return MUX_OK;
    // Hint tracks and systems mode describe their samples in the moov's own
    // tables (hint samples, OD and scene command samples), which fragments do
    // not carry; a moov-first file is what the init segment already is.
    if (d->bHint == 1 || pInst->bSystemsMode || pInst->pConfig->bMoovFirst) return MUX_ERR_PARAM;
    // The init segment lists every track; it is written at the first write.
    if (!pInst->bFirstWrite) return MUX_ERR_PARAM;
    return MUX_OK;
}

uint32_t FragmentBeforeSample(Instance* pInst, StreamRecord* s, const SampleInfo* si) {
    FragmentState* f = FragmentOf(pInst);
    if (!f->pTracks) {
        const uint32_t nStatus = SetUpTracks(pInst);
        if (nStatus != MUX_OK) return nStatus;
    }
    const int32_t t = TrackIndex(f, s);
    if (t < 0) return MUX_ERR_PARAM;
    if (pInst->bFirstWrite) {
        // A sample entry built from the first sample of its stream (H.264,
        // H.265, MPEG-4 Visual): that stream writes first.
        for (uint32_t i = 0; i < f->nTracks; ++i) {
            const CoreCodec* pCodec = CoreCodecOf(f->pTracks[i].pStream->pParams->nCodec);
            const bool bFromSample = pCodec && pCodec->bEntryFromFirstSample;
            if (bFromSample && static_cast<int32_t>(i) != t) return MUX_ERR_PARAM;
        }
    }
    const FragTrack& k = f->pTracks[t];
    const uint64_t T = s->nDuration;
    f->nSampleStart = T;
    if (!f->bOpen) return MoofBytesWith(f, static_cast<uint32_t>(t)) + kFreeHeader > ReserveFor(pInst) ? MUX_ERR_MOOVBUF : MUX_OK;
    const bool bDue = T >= f->nFragStart + f->nTarget;
    bool bCut = false;
    if (k.bVideo) {
        bCut = bDue && IsSync(k, si);
    } else if (bDue) {
        // Audio cuts only where no video goes on: audio-only files, or video
        // that ended a target duration ago.
        bCut = true;
        for (uint32_t i = 0; i < f->nTracks; ++i)
            if (f->pTracks[i].bVideo && f->pTracks[i].pStream->nDuration + f->nTarget > T) bCut = false;
    }
    // The fragment is full: its record pool, its reserved room, or a 32-bit mdat.
    if (k.nCount >= k.nCap || MoofBytesWith(f, static_cast<uint32_t>(t)) + kFreeHeader > f->nReserve ||
        f->nMdatPayload + si->nSize + si->nSize / 2 + 64 > 0xFFFFFFF0ull - kMdatHeader)
        bCut = true;
    return bCut ? CloseFragment(pInst) : static_cast<uint32_t>(MUX_OK);
}

SampleRecord* FragmentRecord(Instance* pInst, StreamRecord* s) {
    FragmentState* f = FragmentOf(pInst);
    const int32_t t = TrackIndex(f, s);
    if (t < 0) return nullptr;
    FragTrack& k = f->pTracks[t];
    if (k.nCount >= k.nCap) return nullptr;
    SampleRecord* r = &k.pPool[k.nCount];
    std::memset(static_cast<void*>(r), 0, sizeof *r);
    return r;
}

uint32_t FragmentLead(Instance* pInst) {
    const FragmentState* f = FragmentOf(pInst);
    return f->bOpen ? 0 : ReserveFor(pInst) + kMdatHeader;
}

void WriteFragmentLead(Instance* pInst, uint8_t* p) {
    const uint32_t nReserve = ReserveFor(pInst);
    std::memset(p, 0, nReserve);
    StoreBE(p, nReserve, 4);
    std::memcpy(p + 4, "free", 4);
    StoreBE(p + nReserve, 0, 4); // size 0: to the end of the file, until the fragment is complete
    std::memcpy(p + nReserve + 4, "mdat", 4);
}

uint32_t WriteInitSegment(Instance* pInst, uint32_t P, uint32_t L, uint32_t* pLead) {
    FragmentState* f = FragmentOf(pInst);
    BufCtx* c = CtxOf(pInst);
    f->nNow = GetTime1904();
    Cursor* m = &c->stMoov;
    m->nPos = 0;
    uint32_t st = WriteFragmentFtypBox(m, pInst);
    if (st != MUX_OK) return st;
    const uint32_t nFtyp = m->nPos;
    const WriterCtx w = MoovWriterOf(pInst, f->nNow);
    st = WriteInitMoovBox(&w, pInst);
    if (st != MUX_OK) return st;
    const uint32_t nInit = m->nPos;
    const uint32_t nLead = nInit + FragmentLead(pInst);
    Cursor* out = &c->stOut;
    if (Room(out) < static_cast<uint64_t>(nLead) + P + L) return MUX_ERR_OUTBUF;
    uint8_t* pAt = out->pBuf + out->nPos;
    std::memmove(pAt + nLead, pAt, L);
    std::memcpy(pAt, m->pBuf, nInit);
    WriteFragmentLead(pInst, pAt + nInit);
    f->nInitMoovPos = pInst->nFileOffset + P + nFtyp;
    *pLead = nLead;
    return MUX_OK;
}

void FragmentTakeSample(Instance* pInst, StreamRecord* s, SampleRecord* r, const SampleInfo* si) {
    (void)si;
    FragmentState* f = FragmentOf(pInst);
    const auto t = static_cast<uint32_t>(TrackIndex(f, s));
    FragTrack& k = f->pTracks[t];
    if (!f->bOpen) {
        f->nReserve = ReserveFor(pInst);
        f->nFragPos = r->nOffset - f->nReserve - kMdatHeader;
        if (f->nFragments == 0) f->nFirstFragPos = f->nFragPos;
        f->nFragStart = f->nSampleStart;
        f->nMoofBytes = 0;
    }
    f->nMoofBytes = MoofBytesWith(f, t);
    if (k.nCount == 0) k.nFragDecode = k.nDecodeTime;
    if (!f->bOpen || f->nLastTrack != static_cast<int32_t>(t)) ++k.nRuns;
    f->bOpen = 1;
    f->nLastTrack = static_cast<int32_t>(t);
    ++k.nCount;
    k.nDecodeTime += r->nDurationMs;
    f->nMdatPayload += r->nSize;
}

uint32_t CloseFragments(Instance* pInst, const CloseRequest* req) {
    FragmentState* f = FragmentOf(pInst);
    if (pInst->bFirstWrite || !f->pTracks) return MUX_FAIL;
    uint32_t st = f->bOpen ? CloseFragment(pInst) : static_cast<uint32_t>(MUX_OK);
    if (st != MUX_OK) return st;
    if (f->bFinalize) {
        // The durations first: should the finishing stop short, the file
        // is still a complete fragmented one.
        st = PatchDurations(pInst);
        if (st == MUX_OK) st = FinalizeFragments(pInst);
    } else {
        st = WriteMfra(pInst);
        if (st == MUX_OK) st = PatchDurations(pInst);
    }
    if (st != MUX_OK) return st;
    // Everything went through the host: nothing is left to write.
    for (FileWriteDesc* d : {req->pMoovWrite, req->pOutputWrite}) {
        d->nLength = 0;
        d->bAbsolute = 1;
        d->nPosition = pInst->nFileOffset;
    }
    return MUX_OK;
}

uint32_t EstimateFragmented(const EstimateInput* pInput, EstimateResult* pResult) {
    int64_t w = FileAllowance(pInput->nStreams) + static_cast<int64_t>(sizeof(FragmentState)) + 64;
    int64_t m = FileAllowance(pInput->nStreams);
    for (uint32_t i = 0; i < pInput->nStreams; ++i) {
        const EstimateEntry* e = pInput->ppEntries[i];
        if (!e) return MUX_FAIL;
        // bHint is not read: registration refuses hint tracks in this layout.
        const int64_t nCap = CapFor(e->nSamplesPerKs, pInput->nFragmentMs);
        w += static_cast<int64_t>(sizeof(FragTrack)) + 8 + nCap * kSampleCharge;
        m += 64 + nCap * 36; // traf and, at worst, a run per sample
    }
    const auto clamp = [](int64_t v) {
        return static_cast<uint32_t>(v > 0xFFFFFFFCll ? 0xFFFFFFFCll : RoundUp4(static_cast<uint32_t>(v)));
    };
    pResult->nWorkAreaSize = clamp(w);
    pResult->nMoovBufferSize = clamp(m);
    return MUX_OK;
}
