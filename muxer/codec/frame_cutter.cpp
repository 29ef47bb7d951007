// The frame cutter.
#include "frame_cutter.h"

#include <string.h>

#include "adts.h"
#include "jpeg.h"
#include "startcode.h"

namespace {

// A frame description with nothing found yet (its size is set when it is cut).
void ClearFrame(CutFrame* f) {
    f->bSync = f->bHasSlice = f->bUnitsTruncated = 0;
    f->nInvalidUnits = f->nStrayUnits = f->nUnits = f->nPictures = 0;
}

void ListUnit(CutFrame* f, uint64_t nFrameStart, uint64_t nHeaderAt, uint8_t nHeader) {
    if (f->nUnits == kMaxFrameUnits) {
        f->bUnitsTruncated = 1;
        return;
    }
    f->aUnits[f->nUnits++] = FrameUnit{static_cast<uint32_t>(nHeaderAt - nFrameStart), 0, nHeader};
}

void EndUnit(CutFrame* f, uint64_t nFrameStart, uint64_t nEnd) {
    FrameUnit* u = &f->aUnits[f->nUnits - 1];
    const uint64_t nLen = nEnd - nFrameStart - u->nOffset;
    u->nLength = static_cast<uint32_t>(nLen < UINT32_MAX ? nLen : UINT32_MAX);
}

// The session's frame type, unit by unit up to the first slice.
void Classify(FrameCutter* c, CutFrame* f, uint8_t nHeader) {
    if (c->bClassified) return;
    switch (SessionUnitKind(c->pRow, nHeader)) {
    case UnitKind::Slice:
        f->bHasSlice = 1;
        f->bSync = c->pRow->pfnSync(nHeader);
        c->bClassified = 1;
        break;
    case UnitKind::Other: ++f->nInvalidUnits; break;
    case UnitKind::Plain: break;
    }
}

bool IsH264Slice(uint8_t nHeader) { return (nHeader & 0x1Fu) == 1 || (nHeader & 0x1Fu) == 5; }

// The bytes of the unit at q that must be resident before it is judged: the
// header and the byte after it (H.265: both header bytes and the one behind
// them, unless the stream ends first).
uint64_t HeaderEnd(const FrameCutter* c, uint64_t q) {
    if (c->pRow->eCut == CutRule::H265) return q + 5 < c->nStreamLen ? q + 6 : q + 5;
    return q + 5;
}

// H.264: the first fields of a slice, read no further than the next start
// code, from the nAvail resident bytes; *pbRest when every one was read, with
// *pRest the reader behind them.
H264SliceStart ReadSliceStartAt(const H264ParamSets* pSets, const uint8_t* pNal, size_t nAvail,
                                h264bits::BitReader* pRest, bool* pbRest) {
    const size_t n = FindStartCode(pNal, nAvail < kH264SliceStartBytes ? nAvail : kH264SliceStartBytes);
    H264SliceStart st;
    *pbRest = H264ReadSliceStart(pSets, pNal, static_cast<uint32_t>(n), &st, pRest);
    return st;
}

// H.264: a frame is one primary coded picture with its access unit, or the
// two access units of a complementary field pair. A boundary is the first
// unit after the frame's first slice that begins an access unit (the row's
// rule for units other than slices, or a slice of a new primary picture),
// unless that access unit holds the second field of the frame's first field;
// when no second field follows, the frame ends where its access unit did.
// Parameter sets are stored as they pass, for the slices after them.
bool H264Boundary(FrameCutter* c, CutFrame* f, uint64_t p, uint64_t q, const uint8_t* pNal, size_t nResident) {
    bool bBoundary = false;
    if (IsH264Slice(pNal[0])) {
        h264bits::BitReader stRest{};
        bool bRest = false;
        const H264SliceStart st = ReadSliceStartAt(&c->sParams, pNal, nResident, &stRest, &bRest);
        if (!c->bFound || (!c->bSecondField && H264BeginsNewPicture(&c->sPicture, c->bMb0Seen, &st) &&
                           H264PairsAsSecondField(&c->sPicture, &st))) {
            if (f->nPictures < 2) // a picture of this frame: the unit is listed next
                f->aPictures[f->nPictures++] = CutPicture{f->nUnits, st, static_cast<uint8_t>(bRest), stRest};
            c->bSecondField = c->bFound;
            c->bMayEndHere = 0;
            c->sPicture = st;
            c->bMb0Seen = st.nFirstMb == 0;
        } else if (c->bMayEndHere || H264BeginsNewPicture(&c->sPicture, c->bMb0Seen, &st)) {
            bBoundary = true;
        } else if (st.nFirstMb == 0 && st.nRedundantPicCnt == 0) {
            c->bMb0Seen = 1;
        }
    } else if (c->bFound && c->pRow->pfnBeginsAccessUnit(pNal, 1) && !c->bMayEndHere) {
        if (!c->bSecondField && c->sPicture.bRead && c->sPicture.bField) {
            c->bMayEndHere = 1; // the second field may follow
            c->nMayEnd = p;
            c->nMayEndUnits = f->nUnits;
            c->bMayEndTruncated = f->bUnitsTruncated;
            c->bMayEndSync = f->bSync;
            c->bMayEndHasSlice = f->bHasSlice;
            c->nMayEndInvalid = f->nInvalidUnits;
            c->nMayEndPictures = f->nPictures;
        } else {
            bBoundary = true;
        }
    }
    const unsigned nType = pNal[0] & 0x1Fu;
    if (!bBoundary && (nType == 7 || nType == 8)) c->nParamStart = q + 3;
    return bBoundary;
}

// The frame runs from its start to the start code (00 00 01, with the zero in
// front of it when there is one) of the first unit the coding's rule calls a
// boundary after the frame's first slice. Candidates whose start code begins
// at p with p + 5 >= the stream's length are past the look-ahead bound: the
// frame then runs to the end of the stream. Every unit of the frame is listed
// and classified on the way.
CutStatus CutAnnexB(FrameCutter* c, const uint8_t* pBase, size_t n, bool bEnd, CutFrame* f, size_t* pnWant) {
    const uint64_t nStart = c->nStart;
    const uint64_t nLen = c->nStreamLen;
    const bool bH264 = c->pRow->eCut == CutRule::H264;
    if (!c->bOpen) {
        c->bOpen = 1;
        ClearFrame(f);
        if (nStart + 5 >= nLen) {
            c->bOpen = 0;
            f->nSize = 0;
            return CutStatus::Frame;
        }
        c->bFound = c->bUnitOpen = c->bClassified = 0;
        c->nEnd = nLen;
        c->nPos = nStart;
        c->nParamStart = 0;
        c->sPicture = H264SliceStart{};
        c->bMb0Seen = c->bSecondField = c->bMayEndHere = 0;
        c->nMayEnd = 0;
    }
    const uint64_t nHave = nStart + n; // [nStart, nHave) is resident
    for (;;) {
        if (c->nPos + 3 > nHave) {
            if (nHave >= nLen || bEnd) break;
            *pnWant = n + 1;
            return CutStatus::NeedMore;
        }
        const size_t nSpan = static_cast<size_t>(nHave - c->nPos);
        const size_t k = FindStartCode(pBase + (c->nPos - nStart), nSpan);
        if (k == nSpan) {
            c->nPos = nHave - 2; // the last two bytes may begin a code that the next bytes complete
            continue;
        }
        const uint64_t q = c->nPos + k; // 00 00 01 at q
        const uint64_t p = (q > nStart && pBase[q - 1 - nStart] == 0) ? q - 1 : q;
        if (c->bUnitOpen) {
            EndUnit(f, nStart, p);
            c->bUnitOpen = 0;
        }
        if (c->nParamStart) { // the parameter set is whole: later slices are read with it
            H264ParamSetsStore(&c->sParams, pBase + (c->nParamStart - nStart), static_cast<uint32_t>(p - c->nParamStart));
            c->nParamStart = 0;
        }
        if (p + 5 >= nLen) {
            // Too close to the end to begin a frame: the bytes stay in this
            // one, unlisted, but its header still counts for the frame type.
            if (!c->bClassified && q + 3 < nLen) {
                if (q + 3 < nHave) {
                    Classify(c, f, pBase[q + 3 - nStart]);
                } else if (!bEnd) {
                    *pnWant = static_cast<size_t>(q + 4 - nStart);
                    return CutStatus::NeedMore;
                }
            }
            break;
        }
        const uint64_t nNeed = HeaderEnd(c, q);
        if (nNeed > nHave) { // the header is not resident yet
            if (bEnd) break;
            c->nPos = q;
            *pnWant = static_cast<size_t>(nNeed - nStart);
            return CutStatus::NeedMore;
        }
        const uint8_t* pNal = pBase + (q + 3 - nStart);
        const uint64_t nFields = bH264 && IsH264Slice(pNal[0]) ? q + 3 + kH264SliceStartBytes : 0;
        if (nFields > nHave && nHave < nLen && !bEnd) {
            c->nPos = q; // the fields the rule reads are not resident yet
            *pnWant = static_cast<size_t>(nFields - nStart);
            return CutStatus::NeedMore;
        }
        const size_t nResident = static_cast<size_t>(nHave - (q + 3));
        // H.265: HeaderEnd made at most 3 bytes of the unit resident before
        // this check; the rule reads no further.
        const bool bBoundary =
            bH264 ? H264Boundary(c, f, p, q, pNal, nResident)
                  : c->bFound && c->pRow->pfnBeginsAccessUnit(pNal, static_cast<uint32_t>(nResident < 3 ? nResident : 3));
        if (!bBoundary) {
            ListUnit(f, nStart, q + 3, pNal[0]);
            c->bUnitOpen = !f->bUnitsTruncated;
            Classify(c, f, pNal[0]);
        }
        const UnitKind eKind = c->pRow->pfnKind(pNal[0]);
        if (!c->bFound) {
            if (eKind == UnitKind::Slice)
                c->bFound = 1;
            else if (eKind != UnitKind::Plain)
                ++f->nStrayUnits;
        } else if (bBoundary) {
            c->nEnd = p;
            break;
        }
        c->nPos = q + 3;
    }
    if (c->bMayEndHere) { // no second field came: the frame ends where its access unit did
        c->nEnd = c->nMayEnd;
        f->nUnits = c->nMayEndUnits;
        f->bUnitsTruncated = c->bMayEndTruncated;
        f->bSync = c->bMayEndSync;
        f->bHasSlice = c->bMayEndHasSlice;
        f->nInvalidUnits = c->nMayEndInvalid;
        f->nPictures = c->nMayEndPictures;
        c->bUnitOpen = 0;
    }
    if (c->bUnitOpen) EndUnit(f, nStart, c->nEnd);
    c->bOpen = 0;
    f->nSize = c->nEnd - nStart;
    return CutStatus::Frame;
}

// Motion JPEG: one picture from its FF D8 up to the next. An attempt reads a
// byte and, after an FF, the next one; a byte taken with an FF is not looked
// at again. Attempts start only while pos + 2 < the stream's length.
CutStatus CutJpeg(FrameCutter* c, const uint8_t* pBase, size_t n, bool bEnd, CutFrame* f, size_t* pnWant) {
    const uint64_t nStart = c->nStart;
    const uint64_t nLen = c->nStreamLen;
    if (!c->bOpen) {
        c->bOpen = 1;
        ClearFrame(f);
        if (nStart + 2 >= nLen) {
            c->bOpen = 0;
            f->nSize = 0;
            return CutStatus::Frame;
        }
        c->bFound = 0;
        c->bInHeader = 0;
        c->nFfFloor = nStart;
        c->nEnd = nLen;
        c->nPos = nStart;
    }
    const uint64_t nHave = nStart + n;
    const uint64_t nLastAttempt = nLen - 2; // attempts begin below this offset
    for (;;) {
        if (c->bInHeader) {
            // The application and comment segments right behind the
            // start-of-image (APPn, COM: where EXIF and other thumbnails
            // sit) are stepped over whole; anything else (another marker,
            // fill bytes, a segment running past the stream) ends the walk
            // and the search for the next FF D8 goes on from there, byte by
            // byte.
            if (c->nPos + 4 > nHave && nHave < nLen && !bEnd) {
                *pnWant = static_cast<size_t>(c->nPos + 4 - nStart);
                return CutStatus::NeedMore;
            }
            const uint8_t* q = pBase + (c->nPos - nStart);
            const bool bSegment =
                c->nPos + 4 <= nHave && q[0] == 0xFF && ((q[1] >= 0xE0 && q[1] <= 0xEF) || q[1] == 0xFE);
            const uint64_t nNext = bSegment ? c->nPos + 2 + ((uint64_t{q[2]} << 8) | q[3]) : 0;
            if (!bSegment || nNext < c->nPos + 4 || nNext > nLen) {
                c->bInHeader = 0;
                continue;
            }
            c->nPos = c->nFfFloor = nNext;
            continue;
        }
        if (c->nPos + 2 > nHave) {
            if (nHave >= nLen || bEnd) break;
            *pnWant = n + 1;
            return CutStatus::NeedMore;
        }
        const size_t nSpan = static_cast<size_t>(nHave - c->nPos);
        const size_t k = FindSoiPair(pBase + (c->nPos - nStart), nSpan);
        if (k == nSpan) {
            c->nPos = nHave - 1; // the last byte may be the FF of a marker
            continue;
        }
        const uint64_t j = c->nPos + k;
        if (j >= nLastAttempt) break;
        // The frame starts on an attempt, so the parity of the FF run within the
        // frame decides whether this FF begins an attempt.
        const uint64_t nFloor = c->nFfFloor;
        if (FFRunEndingAt(pBase + (nFloor - nStart), static_cast<size_t>(j - nFloor)) & 1) {
            if (c->bFound) {
                c->nEnd = j;
                break;
            }
            c->bFound = 1;
            c->bInHeader = 1;
        }
        c->nPos = j + 2;
    }
    c->bOpen = 0;
    f->nSize = c->nEnd - nStart;
    return CutStatus::Frame;
}

// ADTS: the 13-bit aac_frame_length of the header at the frame's start (0
// when fewer than 6 bytes are left). G.711: up to 1024 bytes (samples).
CutStatus CutAudio(const FrameCutter* c, const uint8_t* p, size_t n, bool bEnd, CutFrame* f, size_t* pnWant) {
    ClearFrame(f);
    const size_t nNeed = c->pRow->eCut == CutRule::Adts ? 6 : kG711FrameBytes;
    if (n < nNeed && !bEnd) {
        *pnWant = nNeed;
        return CutStatus::NeedMore;
    }
    if (c->pRow->eCut == CutRule::Adts)
        f->nSize = n < 6 ? 0 : AdtsFrameLength(p + 3);
    else
        f->nSize = n < kG711FrameBytes ? n : kG711FrameBytes;
    return CutStatus::Frame;
}

} // namespace

void FrameCutterReset(FrameCutter* c, const CodecRow* pRow, uint64_t nStreamLen) {
    memset(c, 0, sizeof *c);
    c->pRow = pRow;
    c->nStreamLen = nStreamLen;
    H264ParamSetsReset(&c->sParams);
}

void FrameCutterBegin(FrameCutter* c, uint64_t nStart) {
    c->nStart = nStart;
    c->bOpen = 0;
}

CutStatus FrameCutterCut(FrameCutter* c, const uint8_t* p, size_t n, bool bEnd, CutFrame* f, size_t* pnWant) {
    switch (c->pRow ? c->pRow->eCut : CutRule::None) {
    case CutRule::H264:
    case CutRule::H265: return CutAnnexB(c, p, n, bEnd, f, pnWant);
    case CutRule::Jpeg: return CutJpeg(c, p, n, bEnd, f, pnWant);
    case CutRule::Adts:
    case CutRule::G711: return CutAudio(c, p, n, bEnd, f, pnWant);
    case CutRule::None: break;
    }
    // The caller hands whole frames: the span is one.
    ClearFrame(f);
    f->nSize = n;
    return CutStatus::Frame;
}
