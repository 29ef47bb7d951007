// Feeding: each cut frame to the writer session, video frames through the
// picture order reader where the coding reorders, audio frames alongside the
// video in the fragmented layout.
#include "OrvexApp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>

#include "Orvex.h"
#include "adts.h"
#include "codec_row.h"
#include "create_mp4_run.h"
#include "create_mp4_steps.h"
#include "frame_cutter.h"
#include "log.h"
#include "order_reader.h"

namespace create_mp4 {

constexpr uint64_t kProgressStep = 1u << 20;

// Tells the caller's progress callback how far the feeding is: nStreamPos is
// the offset reached in the current stream. Every kProgressStep at most,
// unless bNow.
void ReportProgress(RunState* r, uint64_t nStreamPos, bool bNow) {
    const CreateMp4Options* o = gpRunOptions;
    if (!o || !o->pfnProgress) return;
    uint64_t nDone = r->nInputBase + nStreamPos;
    if (nDone > r->nInputTotal) nDone = r->nInputTotal;
    if (!bNow && nDone - r->nInputReported < kProgressStep) return;
    r->nInputReported = nDone;
    o->pfnProgress(o->pUser, nDone, r->nInputTotal);
}

void FeedDueAudio(RunState* r);

// Hands one resident frame to the session. False when the session failed it.
// The session gets a copy of the frame's own descriptor, so the cutter's,
// which may describe a later frame by now, stays as it is.
bool WriteVideoFrame(RunState* r, uint64_t nStart, const stMediaFrame& sCut, int32_t nPresentSlot) {
    if (r->bCountOnly) {
        ++r->nFramesCounted;
        return true;
    }
    stMediaFrame sFrame = sCut;
    sFrame.nStreamType = 0;
    sFrame.nPresentSlot = nPresentSlot;
    sFrame.pWriteBuffer = WindowAt(&r->sHandle.stVideoWin, nStart);
    stMediaFrame* pFrame = &sFrame;
    const int nResult = PutData(&pFrame);
    if (nResult == -1) {
        OrvexLogPrintf("Putting data in File Failed\n");
        return false;
    }
    FeedDueAudio(r);
    return true;
}

// Writes the waiting frames, oldest first, as far as the reader knows their
// presentation slots; everything once bFlush is set.
bool WriteReadyFrames(RunState* r, bool bFlush) {
    RelateddataHandle* h = &r->sHandle;
    if (bFlush) h->pOrderReader->pfnFlush(h->pOrder);
    int32_t nSlot = 0;
    while (h->nPendingCount > 0 && h->pOrderReader->pfnTakeReady(h->pOrder, &nSlot)) {
        const PendingFrame* p = &h->pPending[h->nPendingFirst];
        h->nPendingFirst = (h->nPendingFirst + 1) % kMaxPendingFrames;
        --h->nPendingCount;
        if (!WriteVideoFrame(r, p->nStart, p->stCut, nSlot)) return false;
    }
    InputWindow* w = &h->stVideoWin;
    w->bKeep = h->nPendingCount > 0;
    w->nKeepFrom = w->bKeep ? h->pPending[h->nPendingFirst].nStart : 0;
    return true;
}

// A reordered frame goes to the coding's picture-order reader and waits until
// its presentation slot is known. The reader counts time in frames (decode
// indexes), so what it gives back is a slot: the session, which times the
// frames, turns it into milliseconds. A parameter set from which the core
// keeps them all in the samples is said once, as INFO.
bool QueueReorderedFrame(RunState* r, uint64_t nStart) {
    RelateddataHandle* h = &r->sHandle;
    const stMediaFrame* f = &r->sFrame;
    const uint8_t* pFrame = WindowAt(&h->stVideoWin, nStart);
    const OrderReader* o = h->pOrderReader;
    const CodecRow* pRow = h->stVideoCutter.pRow;
    const uint64_t nDeepBefore = o->pfnDeepGroups(h->pOrder);
    // The pictures' first slices as the cutter read them (this frame's cut is
    // the cutter's last), the other units as they come.
    const CutFrame* c = &h->stVideoCut;
    uint32_t k = 0;
    for (uint32_t i = 0; i < f->nUnits; ++i) {
        const uint8_t* pNal = pFrame + f->aUnits[i].nOffset;
        const uint32_t nLength = f->aUnits[i].nLength;
        if (o->pfnAddPicture && k < c->nPictures && c->aPictures[k].nUnit == i)
            o->pfnAddPicture(h->pOrder, pNal, nLength, &c->aPictures[k++]);
        else
            o->pfnAddNal(h->pOrder, pNal, nLength);
        if (ParamSetsMoveIntoSamples(pRow, &h->stParamSets, pNal, nLength))
            APP_INFO("Video parameter sets change within the stream: sample entry %s, parameter sets kept in the samples",
                     InBandSampleEntry(pRow));
    }
    o->pfnEndFrame(h->pOrder, h->nFramesCut++);
    if (nDeepBefore == 0 && o->pfnDeepGroups(h->pOrder) != 0)
        APP_INFO("Pictures reordered deeper than %u frames: the rest of their sequence is presented in decode order",
                 kPictureOrderMaxPending);
    if (h->nPendingCount == kMaxPendingFrames && !WriteReadyFrames(r, true)) return false;
    PendingFrame* p = &h->pPending[(h->nPendingFirst + h->nPendingCount) % kMaxPendingFrames];
    p->nStart = nStart;
    p->stCut = *f;
    ++h->nPendingCount;
    return WriteReadyFrames(r, false);
}

// No decoder can read a sample without a picture: an H.264 or H.265 stream
// must have a slice in its first frame (every later frame is cut behind one), and every
// Motion JPEG frame must be a JPEG picture with a frame header.
bool FirstFrameHasSlice(const RelateddataHandle* h, const CodecRow* pRow, const stMediaFrame* f, const uint8_t* p) {
    if (f->bHasSlice) return true;
    for (uint32_t i = 0; i < f->nUnits; ++i)
        if (pRow->pfnPictureUnit(f->aUnits[i].nHeader)) return true;
    // Units the descriptor could not list, or one in the last bytes of the file
    const bool bAllListed = !f->bUnitsTruncated && h->nScanPos != h->nVideoFileLen;
    return !bAllListed && FrameHoldsPicture(pRow, p, f->nSize) == 1;
}

bool VideoFrameHoldsPicture(const RelateddataHandle* h, const stMediaFrame* f, bool bFirst) {
    const uint8_t* p = WindowAt(&h->stVideoWin, h->nFrameStart);
    const CodecRow* pRow = h->stVideoCutter.pRow; // set up by the frame's cut
    if (pRow->eCut == CutRule::Jpeg) {
        if (FrameHoldsPicture(pRow, p, f->nSize) == 1) return true;
        APP_ERROR("Motion JPEG frame at offset %llu is no JPEG picture with a frame header!",
                  static_cast<unsigned long long>(h->nFrameStart));
        OrvexLogPrintf("Putting data in Buffer Failed\n");
        return false;
    }
    if (bFirst && !FirstFrameHasSlice(h, pRow, f, p)) {
        APP_ERROR("First video frame holds no %s slice!", pRow->szName);
        return false;
    }
    return true;
}

// The feeding of every video frame, in file order. False when a frame failed.
bool FeedVideo(RunState* r) {
    RelateddataHandle* h = &r->sHandle;
    stMediaFrame* pFrame = &r->sFrame;
    bool bOk = true;
    bool bSessionFailed = false;
    bool bFirst = true;
    while (h->nScanPos + 5 < h->nVideoFileLen) {
        pFrame->nStreamType = 0;
        if (PutDataInBuffer(h, pFrame) != 0) {
            OrvexLogPrintf("Putting data in Buffer Failed\n");
            bOk = false;
            break;
        }
        if (h->nScanPos - h->nFrameStart != pFrame->nSize) {
            // A frame of 4 GiB or more: its size does not fit the descriptor.
            APP_ERROR("Video frame too large!");
            OrvexLogPrintf("Putting data in Buffer Failed\n");
            bOk = false;
            break;
        }
        size_t nAvail = 0;
        if (!WindowFetch(h->pVideoFile, &h->stVideoWin, h->nFrameStart, pFrame->nSize, &nAvail)) {
            OrvexLogPrintf("Failed to allocate Memory for pWriteBuffer\n");
            bOk = false;
            break;
        }
        if (nAvail < pFrame->nSize) {
            OrvexLogPrintf("VideoStream: fread() failed\n");
            bOk = false;
            break;
        }
        if (!VideoFrameHoldsPicture(h, pFrame, bFirst)) {
            bOk = false;
            break;
        }
        bFirst = false;
        const bool bWritten = h->pOrder ? QueueReorderedFrame(r, h->nFrameStart)
                                        : WriteVideoFrame(r, h->nFrameStart, *pFrame, 0);
        if (!bWritten) {
            bOk = false;
            bSessionFailed = true;
            break;
        }
        ReportProgress(r, h->nScanPos, false);
    }
    // Frames cut before a failure are still written, as without reordering.
    if (h->pOrder && !bSessionFailed && !WriteReadyFrames(r, true)) bOk = false;
    h->stVideoWin.bKeep = 0;
    return bOk;
}

// The audio file gave out before the length measured at its opening: it
// shrank or could not be read, and the frames behind are lost.
bool AudioShrank(const RelateddataHandle* h) {
    const InputWindow* w = &h->stAudioWin;
    if (!w->bEnd || w->nBase + w->nLen >= h->nAudioFileLen) return false;
    APP_ERROR("Audio file ended before its measured length!");
    return true;
}

// Without a valid header the next frame cannot be found: the feeding ends
// and the run fails, the frames before stay in the file.
void BadAdtsFrame(const RelateddataHandle* h) {
    APP_ERROR("Invalid ADTS frame at offset %llu!", static_cast<unsigned long long>(h->nAudioOffset));
    OrvexLogPrintf("Putting data in Buffer Failed\n");
}

// Feeds one audio frame: 1 when a frame was fed, 0 at the end (true: the stream
// gave at least one frame), -1 on a failure. A truncated last frame is
// dropped silently.
int FeedAudioFrame(RunState* r) {
    RelateddataHandle* h = &r->sHandle;
    stMediaFrame* pFrame = &r->sAudioFrame;
    uint32_t& nFed = r->nAudioFed;
    uint8_t* aFirstHeader = r->aFirstAdtsHeader;
    // An audio stream that was asked for must give at least one frame.
    const auto NoFrame = [&nFed]() {
        if (nFed == 0) APP_ERROR("Audio file holds no frame!");
        return nFed != 0 ? 0 : -1;
    };
    if (h->nAudioFileLen <= 5) return NoFrame();
    pFrame->nStreamType = 1;
    if (PutDataInBuffer(h, pFrame) != 0) {
        OrvexLogPrintf("Putting data in Buffer Failed\n");
        return -1;
    }
    const bool bAdts = h->stAudioCutter.pRow->eCut == CutRule::Adts; // set up by the cut
    if (pFrame->nSize == 0) {
        if (AudioShrank(h)) return -1;
        if (bAdts && h->nAudioFileLen - h->nAudioOffset >= kAdtsMinHeaderLength) {
            BadAdtsFrame(h); // aac_frame_length 0 with a whole header present
            return -1;
        }
        OrvexLogPrintf("All data is feed to library.\n");
        return NoFrame();
    }
    size_t nAvail = 0;
    if (!WindowFetch(h->pAudioFile, &h->stAudioWin, h->nAudioOffset, pFrame->nSize, &nAvail)) {
        OrvexLogPrintf("Failed to allocate Memory for WriteBuffer\n");
        return -1;
    }
    if (nAvail < pFrame->nSize) return AudioShrank(h) ? -1 : NoFrame(); // a truncated last frame is dropped
    pFrame->pWriteBuffer = WindowAt(&h->stAudioWin, h->nAudioOffset);
    if (bAdts) {
        if (!IsAdtsFrame(pFrame->pWriteBuffer, pFrame->nSize)) {
            pFrame->pWriteBuffer = nullptr;
            BadAdtsFrame(h);
            return -1;
        }
        // One sample entry describes the whole track: a stream that changes
        // its configuration ends where it does.
        if (nFed == 0) memcpy(aFirstHeader, pFrame->pWriteBuffer, sizeof r->aFirstAdtsHeader);
        if (!AdtsSameConfig(aFirstHeader, pFrame->pWriteBuffer)) {
            pFrame->pWriteBuffer = nullptr;
            APP_ERROR("ADTS configuration (profile, sampling rate or channels) changes at offset %llu!",
                      static_cast<unsigned long long>(h->nAudioOffset));
            OrvexLogPrintf("Putting data in Buffer Failed\n");
            return -1;
        }
    }
    h->nAudioOffset += pFrame->nSize;
    const int nResult = PutData(&pFrame);
    pFrame->pWriteBuffer = nullptr;
    if (nResult == -1) {
        OrvexLogPrintf("Putting data in File Failed\n");
        return -1;
    }
    ++nFed;
    if (!r->bInterleave) ReportProgress(r, h->nAudioOffset, false);
    return 1;
}

bool FeedAudio(RunState* r) {
    int n;
    while ((n = FeedAudioFrame(r)) > 0) {}
    return n == 0;
}

// Fragmented layout: the audio frames that start before the end of the video
// put so far, so each fragment holds both streams up to its end.
void FeedDueAudio(RunState* r) {
    if (!r->bInterleave || r->bAudioDone) return;
    const int nStream = gnCurrentStream;
    gnCurrentStream = kCurStreamAudio;
    while (!r->bAudioDone && AudioIsDue(pMP4_Relateddata)) {
        const int n = FeedAudioFrame(r);
        if (n <= 0) {
            r->bAudioDone = true;
            r->bAudioFailed = n < 0;
        }
    }
    gnCurrentStream = nStream;
}

} // namespace create_mp4
