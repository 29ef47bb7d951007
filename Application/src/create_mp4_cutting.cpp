// Cutting: the input windows, and the frames the codec layer's cutter finds
// in them (frame_cutter.h), described for the session.
#include "OrvexApp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>

#include "codec_row.h"
#include "create_mp4_steps.h"
#include "frame_cutter.h"
#include "log.h"
#include "platform.h"
#include "scan.h"

using create_mp4::kAlign;
using create_mp4::kReadChunk;

namespace {

constexpr size_t kWindowBlock = 4u << 20; // smallest cutting window

// Runs the codec layer's cutter over the window: the frame at nStart, fetched
// as far as the cutter asks. -1 when the window cannot grow. A unit the stream
// may not carry in front of a frame's first slice prints "ERROR :Invalid
// Frame type\n", in stream order.
int CutFromWindow(FILE* pFile, InputWindow* w, FrameCutter* c, uint64_t nStart, CutFrame* f) {
    FrameCutterBegin(c, nStart);
    size_t nWant = 0;
    uint32_t nStray = 0;
    for (;;) {
        size_t nAvail = 0;
        if (!WindowFetch(pFile, w, nStart, nWant, &nAvail)) return -1;
        const CutStatus eStatus = FrameCutterCut(c, WindowAt(w, nStart), nAvail, w->bEnd != 0, f, &nWant);
        for (; nStray < f->nStrayUnits; ++nStray) OrvexLogPrintf("ERROR :Invalid Frame type\n");
        if (eStatus == CutStatus::Frame) return 0;
    }
}

// The session's descriptor of the frame the cutter described.
void DescribeFrame(const CutFrame* c, stMediaFrame* f) {
    f->nSize = static_cast<uint32_t>(c->nSize); // the caller checks that it fits
    f->bSync = c->bSync;
    f->bHasSlice = c->bHasSlice;
    f->nInvalidUnits = c->nInvalidUnits;
    f->bUnitsTruncated = c->bUnitsTruncated;
    f->nUnits = c->nUnits;
    memcpy(f->aUnits, c->aUnits, c->nUnits * sizeof c->aUnits[0]);
}

// The cutter of a stream is set up at its first cut, from the handle's codec
// and file length; false for a coding the stream's cutter does not cut.
bool CutterReady(FrameCutter* c, uint16_t nCodec, uint64_t nStreamLen, bool bVideo) {
    if (!c->pRow) {
        const CodecRow* pRow = CodecRowOf(nCodec);
        if (!pRow || pRow->eCut == CutRule::None || (pRow->bVideo != 0) != bVideo) return false;
        FrameCutterReset(c, pRow, nStreamLen);
    }
    return true;
}

int CutVideoFrame(RelateddataHandle* h, stMediaFrame* f) {
    if (!CutterReady(&h->stVideoCutter, h->nVideoCodec, h->nVideoFileLen, true)) return -1;
    InputWindow* w = &h->stVideoWin;
    w->nLimit = h->nVideoFileLen;
    h->nFrameStart = h->nScanPos;
    if (CutFromWindow(h->pVideoFile, w, &h->stVideoCutter, h->nScanPos, &h->stVideoCut) != 0) return -1;
    DescribeFrame(&h->stVideoCut, f);
    h->nScanPos += h->stVideoCut.nSize;
    return 0;
}

int CutAudioFrame(RelateddataHandle* h, stMediaFrame* f) {
    if (!CutterReady(&h->stAudioCutter, h->nAudioCodec, h->nAudioFileLen, false)) return -1;
    if (CutFromWindow(h->pAudioFile, &h->stAudioWin, &h->stAudioCutter, h->nAudioOffset, &h->stAudioCut) != 0)
        return -1;
    f->nSize = static_cast<uint32_t>(h->stAudioCut.nSize);
    // G.711: the end of the file is the normal end of the stream; only a read
    // that fails, or ends before the measured length, is an error.
    if (h->stAudioCutter.pRow->eCut == CutRule::G711 && f->nSize == 0 &&
        (ferror(h->pAudioFile) || h->nAudioOffset < h->nAudioFileLen))
        APP_ERROR("fread() failed audio file read\\n");
    return 0;
}

} // namespace

namespace create_mp4 {

// Bytes in front of the first frame's marker belong to no frame. Annex B:
// left in the first frame they make the core refuse it, and with it the
// parameter sets and the first IDR picture, so the first frame starts at the
// zeros of the first start code. Motion JPEG: they are no part of a picture;
// the first frame starts at the marker, as every later one does.
void SkipToFirstFrame(RelateddataHandle* h, const CodecRow* pRow) {
    const bool bAnnexB = pRow && pRow->nNalHeaderBytes;
    const size_t nMarker = bAnnexB ? 3 : 2; // 00 00 01, FF D8
    InputWindow* w = &h->stVideoWin;
    w->nLimit = h->nVideoFileLen;
    uint64_t nPos = 0;
    for (;;) {
        size_t nAvail = 0;
        if (!WindowFetch(h->pVideoFile, w, nPos, kReadChunk, &nAvail) || nAvail < nMarker) return;
        const uint8_t* p = WindowAt(w, nPos);
        const size_t k = bAnnexB ? FindStartCode(p, nAvail) : FindSoiPair(p, nAvail);
        if (k < nAvail) {
            uint64_t nAt = nPos + k;
            while (bAnnexB && nAt > nPos && p[nAt - nPos - 1] == 0) --nAt;
            if (nAt > 0) {
                APP_ERROR("%llu bytes in front of the first %s skipped", static_cast<unsigned long long>(nAt),
                          bAnnexB ? "start code" : "JPEG picture");
                h->nScanPos = nAt;
            }
            return;
        }
        nPos += nAvail - (nMarker - 1); // the last bytes may begin a marker
    }
}

} // namespace create_mp4

// ---- Windows -----------------------------------------------------------------

// Bytes lie at addresses congruent to their file offsets modulo 64, so the
// kernel copies into the window with source and destination equally aligned
// (a misaligned destination halves the copy rate).
bool WindowFetch(FILE* pFile, InputWindow* w, uint64_t nFrom, size_t nNeed, size_t* pAvail) {
    uint64_t nEndPos = w->nBase + w->nLen;
    if (nFrom < w->nBase || nFrom > nEndPos) { // not sequential: restart the window there
        w->nBase = nFrom;
        w->nHead = static_cast<size_t>(nFrom & (kAlign - 1));
        w->nLen = 0;
        w->bEnd = 0;
        nEndPos = nFrom;
        if (_fseeki64(pFile, static_cast<int64_t>(nFrom), SEEK_SET) != 0) w->bEnd = 1;
    }
    // What must stay resident: from nFrom on, or from the oldest waiting frame.
    const uint64_t nKeepFrom =
        (w->bKeep && w->nKeepFrom < nFrom && w->nKeepFrom >= w->nBase) ? w->nKeepFrom : nFrom;
    while (nEndPos - nFrom < nNeed && !w->bEnd) {
        if (w->nHead + w->nLen == w->nCap) {
            const size_t nKeep = static_cast<size_t>(nEndPos - nKeepFrom);
            const size_t nHead = static_cast<size_t>(nKeepFrom & (kAlign - 1));
            const size_t nWant = static_cast<size_t>(nFrom - nKeepFrom) + nNeed; // bytes from nKeepFrom
            if (nKeepFrom > w->nBase && nHead + nKeep < w->nCap) { // drop what lies before nKeepFrom
                if (nKeep) memmove(w->pBuf + nHead, WindowAt(w, nKeepFrom), nKeep);
            } else {
                size_t nCap = w->nCap * 2 > kWindowBlock ? w->nCap * 2 : kWindowBlock;
                if (nCap < nWant + kAlign) nCap = (nWant + 2 * kAlign) & ~(kAlign - 1);
                uint8_t* pBuf = static_cast<uint8_t*>(PlatformAlignedAlloc(kAlign, nCap));
                if (!pBuf) {
                    *pAvail = static_cast<size_t>(nEndPos - nFrom);
                    return false;
                }
                if (nKeep) memcpy(pBuf + nHead, WindowAt(w, nKeepFrom), nKeep);
                PlatformAlignedFree(w->pBuf);
                w->pBuf = pBuf;
                w->nCap = nCap;
            }
            w->nHead = nHead;
            w->nBase = nKeepFrom;
            w->nLen = nKeep;
            continue;
        }
        size_t nWant = w->nCap - w->nHead - w->nLen;
        if (nWant > kReadChunk) nWant = kReadChunk;
        if (w->nLimit) {
            if (nEndPos >= w->nLimit) {
                w->bEnd = 1;
                break;
            }
            if (w->nLimit - nEndPos < nWant) nWant = static_cast<size_t>(w->nLimit - nEndPos);
        }
        const size_t nGot = fread(w->pBuf + w->nHead + w->nLen, 1, nWant, pFile);
        w->nLen += nGot;
        nEndPos += nGot;
        if (nGot < nWant) w->bEnd = 1;
    }
    *pAvail = static_cast<size_t>(nEndPos - nFrom);
    return true;
}

void WindowRelease(InputWindow* w) {
    PlatformAlignedFree(w->pBuf);
    memset(w, 0, sizeof *w);
}

int PutDataInBuffer(RelateddataHandle* h, stMediaFrame* f) {
    if (!h || !f) {
        APP_ERROR("NULL Pointer Found In Main PutDataInBuffer");
        return -1;
    }
    switch (gnCurrentStream) {
    case kCurStreamVideo:
        if (!h->pVideoFile) return -1;
        return CutVideoFrame(h, f);
    case kCurStreamAudio:
        if (!h->pAudioFile) return -1;
        return CutAudioFrame(h, f);
    default:
        f->nSize = 0;
        return 0;
    }
}

