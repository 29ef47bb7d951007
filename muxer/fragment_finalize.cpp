// Finishing a fragmented recording as a normal MP4: a complete moov with full
// sample tables behind the last fragment, then the init segment's moov and
// every moof turned into free boxes. No sample byte moves. The tables come
// from the fragments' moof boxes, read back through the host one at a time,
// one pass per table, so the close holds no table and no sample record.
//
// A crash on the way leaves a playable file: before the new moov is complete
// the file is the fragmented one; after it, one write hides the whole
// fragmented view in a free box, and a reader finds the new moov.
#include <initializer_list>

#include "boxes/boxes.h"
#include "fragment.h"

using namespace boxes;

namespace {

constexpr uint32_t kMoof = 0x6D6F6F66u, kMdat = 0x6D646174u, kTraf = 0x74726166u, kTfhd = 0x74666864u,
                   kTrun = 0x7472756Eu;

struct FragSample {
    uint64_t nOffset;
    uint32_t nSize;
    uint32_t nDuration;
    int64_t nCto;
    bool bSync;
};

uint32_t Be32At(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool HeaderAt(const FragmentState* f, uint64_t nPos, uint64_t* pSize, uint32_t* pType) {
    uint8_t a[16];
    if (f->pfnReadAt(f->pHost, nPos, a, 8) != 0) return false;
    uint64_t n = Be32At(a);
    *pType = Be32At(a + 4);
    if (n == 1) {
        if (f->pfnReadAt(f->pHost, nPos + 8, a + 8, 8) != 0) return false;
        n = static_cast<uint64_t>(Be32At(a + 8)) << 32 | Be32At(a + 12);
    }
    *pSize = n;
    return n >= 8;
}

// Calls fn(moof position, moof bytes, size) for every fragment, in file order.
template <typename Fn>
uint32_t ForEachMoof(Instance* pInst, uint8_t* pArea, uint32_t nArea, Fn fn) {
    const FragmentState* f = FragmentOf(pInst);
    uint64_t nPos = f->nFirstFragPos;
    for (uint32_t i = 0; i < f->nFragments; ++i) {
        uint64_t nSize = 0;
        uint32_t nType = 0;
        for (;;) {
            if (!HeaderAt(f, nPos, &nSize, &nType)) return MUX_FAIL;
            if (nType == kMoof || nPos + nSize > pInst->nFileOffset) break;
            nPos += nSize;
        }
        if (nType != kMoof || nSize > nArea) return MUX_FAIL;
        const auto nMoof = static_cast<uint32_t>(nSize);
        if (f->pfnReadAt(f->pHost, nPos, pArea, nMoof) != 0) return MUX_FAIL;
        if (!fn(nPos, pArea, nMoof)) return MUX_FAIL;
        if (!HeaderAt(f, nPos + nMoof, &nSize, &nType) || nType != kMdat) return MUX_FAIL;
        nPos += nMoof + nSize;
    }
    return MUX_OK;
}

// Calls fn(sample, bFirstOfRun) for every sample of the track, in file order.
// The moofs are the core's own: a field out of place fails the walk.
template <typename Fn>
uint32_t ForEachSample(Instance* pInst, uint8_t* pArea, uint32_t nArea, uint32_t nTrackId, Fn fn) {
    return ForEachMoof(pInst, pArea, nArea, [&](uint64_t nMoofPos, const uint8_t* p, uint32_t n) {
        uint32_t at = 8;
        while (at + 8 <= n) {
            const uint32_t nBox = Be32At(p + at);
            if (nBox < 8 || nBox > n - at) return false;
            if (Be32At(p + at + 4) == kTraf) {
                const uint32_t nEnd = at + nBox;
                uint32_t c = at + 8;
                bool bMine = false;
                uint32_t nDefaultFlags = 0x02000000u;
                while (c + 12 <= nEnd) {
                    const uint32_t nChild = Be32At(p + c), nType = Be32At(p + c + 4), nVf = Be32At(p + c + 8);
                    if (nChild < 12 || nChild > nEnd - c) return false;
                    const uint32_t nFlags = nVf & 0xFFFFFF;
                    if (nType == kTfhd && nChild >= 16) {
                        bMine = Be32At(p + c + 12) == nTrackId;
                        if ((nFlags & 0x20) && nChild >= 20) nDefaultFlags = Be32At(p + c + 16);
                    } else if (nType == kTrun && bMine) {
                        const bool bV1 = (nVf >> 24) == 1;
                        uint32_t r = c + 12;
                        if (r + 8 > c + nChild || !(nFlags & 0x001) || (nFlags & 0x004)) return false;
                        const uint32_t nCount = Be32At(p + r);
                        uint64_t nOffset = nMoofPos + Be32At(p + r + 4);
                        r += 8;
                        const uint32_t nEach = 4 * (((nFlags >> 8) & 1) + ((nFlags >> 9) & 1) + ((nFlags >> 10) & 1) +
                                                    ((nFlags >> 11) & 1));
                        if (!(nFlags & 0x100) || !(nFlags & 0x200) ||
                            static_cast<uint64_t>(nCount) * nEach > c + nChild - r)
                            return false;
                        for (uint32_t i = 0; i < nCount; ++i) {
                            FragSample s{nOffset, 0, Be32At(p + r), 0, true};
                            s.nSize = Be32At(p + r + 4);
                            uint32_t q = r + 8;
                            uint32_t nSf = nDefaultFlags;
                            if (nFlags & 0x400) {
                                nSf = Be32At(p + q);
                                q += 4;
                            }
                            if (nFlags & 0x800) {
                                const uint32_t v = Be32At(p + q);
                                s.nCto = bV1 ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
                            }
                            s.bSync = !(nSf & 0x00010000u);
                            fn(s, i == 0);
                            nOffset += s.nSize;
                            r += nEach;
                        }
                    }
                    c += nChild;
                }
            }
            at += nBox;
        }
        return true;
    });
}

struct TableCounts {
    uint32_t nSamples = 0, nSttsRuns = 0, nCttsRuns = 0, nChunks = 0, nStscEntries = 0, nSyncs = 0;
    uint32_t nFirstSize = 0;
    bool bConstSize = true, bCo64 = false, bHasCto = false, bStss = false;
    int64_t nMinCto = 0, nMaxCto = 0;
};

struct Finisher {
    Instance* pInst;
    FragmentState* f;
    uint8_t* pRead; // moof read area: the front of the moov buffer
    uint32_t nRead;
    Cursor stPieces; // the rest of the moov buffer: the moov's small boxes
    uint8_t* pOut;   // output chunk: the record pools, free at the close
    uint32_t nOut;
};

uint32_t Count(Finisher* x, const FragTrack& k, TableCounts* t) {
    bool bFirst = true;
    uint32_t nLastDuration = 0, nRunSamples = 0, nLastPerChunk = 0;
    int64_t nLastCto = 0;
    const uint32_t st = ForEachSample(x->pInst, x->pRead, x->nRead, k.pStream->nStreamId,
                                      [&](const FragSample& s, bool bChunk) {
        if (bFirst) {
            t->nFirstSize = s.nSize;
            t->nMinCto = t->nMaxCto = s.nCto;
        }
        if (s.nSize != t->nFirstSize) t->bConstSize = false;
        if (bFirst || s.nDuration != nLastDuration) ++t->nSttsRuns;
        if (bFirst || s.nCto != nLastCto) ++t->nCttsRuns;
        if (s.nCto < t->nMinCto) t->nMinCto = s.nCto;
        if (s.nCto > t->nMaxCto) t->nMaxCto = s.nCto;
        if (bChunk) {
            if (!bFirst && nRunSamples != nLastPerChunk) {
                ++t->nStscEntries;
                nLastPerChunk = nRunSamples;
            } else if (bFirst) {
                nLastPerChunk = 0;
            }
            ++t->nChunks;
            if (s.nOffset > 0xFFFFFFFFu) t->bCo64 = true;
            nRunSamples = 0;
        }
        ++nRunSamples;
        if (s.bSync) ++t->nSyncs;
        ++t->nSamples;
        nLastDuration = s.nDuration;
        nLastCto = s.nCto;
        bFirst = false;
    });
    // The last chunk closes the last stsc entry.
    if (t->nChunks && nRunSamples != nLastPerChunk) ++t->nStscEntries;
    t->bHasCto = k.bVideo && t->nMinCto != t->nMaxCto;
    t->bStss = k.bVideo && !k.bAllSync && t->nSyncs != t->nSamples;
    return st;
}

uint64_t TablesSize(const TableCounts& t) {
    uint64_t n = 16 + 8ull * t.nSttsRuns;                       // stts
    if (t.bHasCto) n += 16 + 8ull * t.nCttsRuns;                // ctts
    n += 16 + 12ull * t.nStscEntries;                           // stsc
    n += 20 + (t.bConstSize && t.nFirstSize ? 0 : 4ull * t.nSamples); // stsz
    n += 16 + (t.bCo64 ? 8ull : 4ull) * t.nChunks;              // stco or co64
    if (t.bStss) n += 16 + 4ull * t.nSyncs;                     // stss
    return n;
}

// The small boxes of a trak into the pieces cursor: tkhd and edts, mdhd and
// hdlr, the media header and dinf, stsd, the track's udta; their ends.
struct Pieces {
    uint32_t aEnd[5];
};

uint32_t WritePieces(Finisher* x, StreamRecord* s, Pieces* p) {
    Cursor* c = &x->stPieces;
    c->nPos = 0;
    const WriterCtx w{c, CtxOf(x->pInst), x->pInst->pConfig, x->f->nNow};
    uint32_t st = WriteTkhdBox(&w, s);
    st |= WriteEdtsBox(&w, s);
    p->aEnd[0] = c->nPos;
    st |= WriteMdhdBox(&w, s);
    st |= WriteHdlrBox(&w, s);
    p->aEnd[1] = c->nPos;
    st |= KindOf(s) == ORVEX_KIND_VIDEO ? WriteVmhdBox(&w, s) : WriteSmhdBox(&w, s);
    st |= WriteDinfBox(&w, s);
    p->aEnd[2] = c->nPos;
    st |= WriteStsdBox(&w, s);
    p->aEnd[3] = c->nPos;
    if (s->pParams && s->pParams->bUserData) st |= WriteTrackUserDataBox(&w, s);
    p->aEnd[4] = c->nPos;
    return st;
}

uint64_t TrakSize(const Pieces& p, const TableCounts& t) {
    return 8 + p.aEnd[0] + 8 + (p.aEnd[1] - p.aEnd[0]) + 8 + (p.aEnd[2] - p.aEnd[1]) + 8 +
           (p.aEnd[3] - p.aEnd[2]) + TablesSize(t) + (p.aEnd[4] - p.aEnd[3]);
}

// One table: a pass over the track's samples.
template <typename Fn>
uint32_t Table(Finisher* x, const FragTrack& k, Fn fn) {
    return ForEachSample(x->pInst, x->pRead, x->nRead, k.pStream->nStreamId, fn);
}

uint32_t WriteTables(Finisher* x, HostAppender* o, const FragTrack& k, const TableCounts& t) {
    uint32_t st = MUX_OK;
    // stts and ctts: runs of equal values.
    auto runs = [&](const char* type, uint32_t nRuns, auto valueOf) {
        o->Header(16 + 8ull * nRuns, type, true);
        o->Put(nRuns, 4);
        bool bFirst = true;
        uint32_t nRun = 0, v = 0;
        st |= Table(x, k, [&](const FragSample& s, bool) {
            const uint32_t n = valueOf(s);
            if (!bFirst && n != v) {
                o->Put(nRun, 4);
                o->Put(v, 4);
                nRun = 0;
            }
            v = n;
            ++nRun;
            bFirst = false;
        });
        if (nRun) {
            o->Put(nRun, 4);
            o->Put(v, 4);
        }
    };
    runs("stts", t.nSttsRuns, [](const FragSample& s) { return s.nDuration; });
    if (t.bHasCto) {
        const int64_t nMin = t.nMinCto;
        runs("ctts", t.nCttsRuns, [nMin](const FragSample& s) { return static_cast<uint32_t>(s.nCto - nMin); });
    }
    // stsc: where the samples per chunk change; one description.
    o->Header(16 + 12ull * t.nStscEntries, "stsc", true);
    o->Put(t.nStscEntries, 4);
    {
        uint32_t nChunk = 0, nIn = 0, nLast = 0, nFirstChunk = 0;
        auto close = [&]() {
            if (nIn != nLast) {
                o->Put(nFirstChunk, 4);
                o->Put(nIn, 4);
                o->Put(1, 4);
                nLast = nIn;
            }
        };
        st |= Table(x, k, [&](const FragSample&, bool bChunk) {
            if (bChunk) {
                if (nChunk) close();
                ++nChunk;
                nFirstChunk = nChunk;
                nIn = 0;
            }
            ++nIn;
        });
        if (nChunk) close();
        // close() names the chunk a run of counts starts at: the entries were
        // counted the same way.
    }
    const bool bTable = !(t.bConstSize && t.nFirstSize);
    o->Header(20 + (bTable ? 4ull * t.nSamples : 0), "stsz", true);
    o->Put(bTable ? 0 : t.nFirstSize, 4);
    o->Put(t.nSamples, 4);
    if (bTable) st |= Table(x, k, [&](const FragSample& s, bool) { o->Put(s.nSize, 4); });
    o->Header(16 + (t.bCo64 ? 8ull : 4ull) * t.nChunks, t.bCo64 ? "co64" : "stco", true);
    o->Put(t.nChunks, 4);
    st |= Table(x, k, [&](const FragSample& s, bool bChunk) {
        if (bChunk) o->Put(s.nOffset, t.bCo64 ? 8 : 4);
    });
    if (t.bStss) {
        o->Header(16 + 4ull * t.nSyncs, "stss", true);
        o->Put(t.nSyncs, 4);
        uint32_t n = 0;
        st |= Table(x, k, [&](const FragSample& s, bool) {
            ++n;
            if (s.bSync) o->Put(n, 4);
        });
    }
    return st;
}

} // namespace

uint32_t FinalizeFragments(Instance* pInst) {
    FragmentState* f = FragmentOf(pInst);
    BufCtx* c = CtxOf(pInst);
    Cursor* m = &c->stMoov;
    Finisher x{pInst, f, m->pBuf, f->nMaxMoof, Cursor{}, nullptr, 0};
    if (m->nSize <= f->nMaxMoof + 1024) return MUX_ERR_MOOVBUF;
    x.stPieces = Cursor{m->pBuf + f->nMaxMoof, m->nSize - f->nMaxMoof, 0, static_cast<uint32_t>(MUX_ERR_MOOVBUF)};
    // The output chunk: the largest record pool.
    for (uint32_t t = 0; t < f->nTracks; ++t) {
        const uint32_t n = f->pTracks[t].nCap * static_cast<uint32_t>(sizeof(SampleRecord));
        if (n > x.nOut) {
            x.nOut = n;
            x.pOut = reinterpret_cast<uint8_t*>(f->pTracks[t].pPool);
        }
    }

    TableCounts aCounts[16];
    uint64_t nMoov = 8;
    const WriterCtx w{&x.stPieces, c, pInst->pConfig, f->nNow};
    x.stPieces.nPos = 0;
    uint32_t st = WriteMvhdBox(&w, pInst);
    if (st != MUX_OK) return st;
    nMoov += x.stPieces.nPos;
    for (uint32_t t = 0; t < f->nTracks; ++t) {
        st = Count(&x, f->pTracks[t], &aCounts[t]);
        if (st != MUX_OK) return st;
        if (aCounts[t].nSamples == 0) continue;
        Pieces p;
        st = WritePieces(&x, f->pTracks[t].pStream, &p);
        if (st != MUX_OK) return st;
        nMoov += TrakSize(p, aCounts[t]);
    }
    uint32_t nUdta = 0;
    if (pInst->pConfig->bUserData) {
        x.stPieces.nPos = 0;
        st = WriteUserDataBox(&w, pInst->pConfig->pUserData);
        if (st != MUX_OK) return st;
        nUdta = x.stPieces.nPos;
        nMoov += nUdta;
    }
    if (nMoov > 0xFFFFFFFFu) return MUX_FAIL;

    HostAppender o{f, x.pOut, x.nOut, 0, pInst->nFileOffset, true};
    o.Header(nMoov, "moov");
    x.stPieces.nPos = 0;
    st = WriteMvhdBox(&w, pInst);
    o.Bytes(x.stPieces.pBuf, x.stPieces.nPos);
    for (uint32_t t = 0; t < f->nTracks && st == MUX_OK; ++t) {
        const TableCounts& k = aCounts[t];
        if (k.nSamples == 0) continue;
        Pieces p;
        st = WritePieces(&x, f->pTracks[t].pStream, &p);
        const uint8_t* b = x.stPieces.pBuf;
        const uint64_t nTrak = TrakSize(p, k);
        o.Header(nTrak, "trak");
        o.Bytes(b, p.aEnd[0]);
        const uint64_t nMdia = nTrak - 8 - p.aEnd[0] - (p.aEnd[4] - p.aEnd[3]);
        o.Header(nMdia, "mdia");
        o.Bytes(b + p.aEnd[0], p.aEnd[1] - p.aEnd[0]);
        const uint64_t nMinf = nMdia - 8 - (p.aEnd[1] - p.aEnd[0]);
        o.Header(nMinf, "minf");
        o.Bytes(b + p.aEnd[1], p.aEnd[2] - p.aEnd[1]);
        o.Header(8 + (p.aEnd[3] - p.aEnd[2]) + TablesSize(k), "stbl");
        o.Bytes(b + p.aEnd[2], p.aEnd[3] - p.aEnd[2]);
        // The track's udta follows the tables: keep its bytes aside first.
        const uint32_t nTrackUdta = p.aEnd[4] - p.aEnd[3];
        if (nTrackUdta > x.stPieces.nSize - p.aEnd[4]) return MUX_ERR_MOOVBUF;
        std::memmove(x.stPieces.pBuf + p.aEnd[4], b + p.aEnd[3], nTrackUdta);
        st |= WriteTables(&x, &o, f->pTracks[t], k);
        o.Bytes(x.stPieces.pBuf + p.aEnd[4], nTrackUdta);
    }
    if (st == MUX_OK && nUdta) {
        x.stPieces.nPos = 0;
        st = WriteUserDataBox(&w, pInst->pConfig->pUserData);
        o.Bytes(x.stPieces.pBuf, x.stPieces.nPos);
    }
    o.Flush();
    if (st != MUX_OK) return st;
    if (!o.bOk || o.nPos != pInst->nFileOffset + nMoov) return MUX_FAIL;
    const uint64_t nMoovPos = pInst->nFileOffset;
    pInst->nFileOffset += nMoov;

    // The fragmented view goes in one write: a free box from the init moov
    // up to the new moov hides the init moov, every moof and the media data
    // between them, so readers go straight to the new moov. A reader that
    // met the init moov without a moof behind it, or kept the init moov and
    // lost moofs, finds nothing to play. Then each moof becomes free (hidden
    // meanwhile), and last the init moov's own header, in one write again,
    // ends the spanning box where the init moov ends.
    uint8_t aInit[16];
    if (f->pfnReadAt(f->pHost, f->nInitMoovPos, aInit, sizeof aInit) != 0) return MUX_FAIL;
    const uint64_t nSpan = nMoovPos - f->nInitMoovPos;
    uint8_t aSpan[16] = {0, 0, 0, 1, 'f', 'r', 'e', 'e'};
    for (int i = 0; i < 8; ++i) aSpan[8 + i] = static_cast<uint8_t>(nSpan >> (56 - 8 * i));
    if (f->pfnWriteAt(f->pHost, f->nInitMoovPos, aSpan, sizeof aSpan) != 0) return MUX_FAIL;
    // The moof's mfhd goes too: readers that recover moof boxes written
    // over as free (GPAC) look for it.
    static const uint8_t kFreeMoof[12] = {'f', 'r', 'e', 'e', 0, 0, 0, 16, 'f', 'r', 'e', 'e'};
    st = ForEachMoof(pInst, x.pRead, x.nRead, [&](uint64_t nPos, const uint8_t*, uint32_t) {
        return f->pfnWriteAt(f->pHost, nPos + 4, kFreeMoof, sizeof kFreeMoof) == 0;
    });
    if (st != MUX_OK) return st;
    static const uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
    std::memcpy(aInit + 4, kFree, sizeof kFree);
    return f->pfnWriteAt(f->pHost, f->nInitMoovPos, aInit, sizeof aInit) == 0 ? MUX_OK : MUX_FAIL;
}
