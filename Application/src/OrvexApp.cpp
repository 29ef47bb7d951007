// Create_MP4: checks and copies the arguments, scans the inputs, cuts the raw
// streams into frames and feeds them to the writer session.
#include "OrvexApp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>

#include <atomic>

#include "Orvex.h"
#include "adts.h"
#include "codec_row.h"
#include "create_mp4_run.h"
#include "frame_cutter.h"
#include "input_check.h"
#include "output_file.h"
#include "log.h"
#include "picture_order.h"
#include "platform.h"
#include "scan.h"

stCreateParams gstCreateParams;
int gnCurrentStream = kCurStreamNone;

namespace {

// Reads go to the kernel in pieces of 128 KiB, which copy out of the page cache
// about twice as fast as larger ones; the cutting window itself is larger, so
// most frames lie in it whole.
constexpr size_t kReadChunk = 128u << 10;
constexpr size_t kScanBlock = kReadChunk;  // counters read the file in blocks of this size
constexpr size_t kWindowBlock = 4u << 20;  // smallest cutting window
constexpr size_t kAlign = 64;
constexpr uint64_t kMinAudioFileBytes = 5; // the audio loop takes only longer files

// ---- Counters ---------------------------------------------------------------

FILE* OpenForCount(const char* szPath) {
    FILE* pFile = szPath ? fopen(szPath, "rb") : nullptr;
    if (!pFile) {
        // On standard error as perror puts it, or to the caller's sink.
        if (gpRunOptions && gpRunOptions->pfnLine)
            OrvexLogPrintf("ERROR: Cannot open file: %s\n", strerror(errno));
        else
            perror("ERROR: Cannot open file");
    }
    return pFile;
}

// Every 00 00 01 (alone or behind a further zero) opens a NAL unit and counts.
// pBlock has kAlign bytes in front of the read area, where the last two bytes
// of the previous block are kept, so a code across two blocks counts once (in
// the block that holds its 01).
uint64_t CountStartCodes(FILE* pFile, uint8_t* pBlock) {
    uint64_t nCount = 0;
    uint8_t* pData = pBlock + kAlign;
    pData[-2] = pData[-1] = 0xFF;
    size_t n;
    while ((n = fread(pData, 1, kScanBlock, pFile)) > 0) {
        const uint8_t* p = pData - 2;
        const size_t nScan = n + 2;
        size_t i = 0;
        while ((i += FindStartCode(p + i, nScan - i)) < nScan) {
            ++nCount;
            i += 3;
        }
        const uint8_t nLast = pData[n - 1];
        pData[-2] = n >= 2 ? pData[n - 2] : pData[-1];
        pData[-1] = nLast;
    }
    return nCount;
}

// FF D8 pairs; the byte after an FF is always consumed with it, so FF FF D8
// does not count. Every run of FF bytes begins an attempt (the byte before it
// ends one), so an FF D8 counts exactly when the run of FFs ending at its FF
// has odd length.
uint64_t CountSoiMarkers(FILE* pFile, uint8_t* pBlock) {
    uint64_t nCount = 0;
    uint64_t nTrailFF = 0; // FF bytes that end everything read so far
    size_t n;
    while ((n = fread(pBlock, 1, kScanBlock, pFile)) > 0) {
        if (pBlock[0] == 0xD8 && (nTrailFF & 1)) ++nCount;
        size_t i = 0;
        while ((i += FindSoiPair(pBlock + i, n - i)) < n) {
            const size_t nRun = FFRunEndingAt(pBlock, i);
            const uint64_t nTotal = nRun + (nRun > i ? nTrailFF : 0);
            nCount += nTotal & 1;
            i += 2;
        }
        size_t t = 0;
        while (t < n && pBlock[n - 1 - t] == 0xFF) ++t;
        nTrailFF = t == n ? nTrailFF + n : t;
    }
    return nCount;
}

uint64_t CountFrames(const char* szPath, bool bJpeg) {
    uint64_t nCount = 0;
    if (FILE* pFile = OpenForCount(szPath)) {
        uint8_t* pBlock = static_cast<uint8_t*>(PlatformAlignedAlloc(kAlign, kAlign + kScanBlock));
        if (pBlock) {
            nCount = bJpeg ? CountSoiMarkers(pFile, pBlock + kAlign) : CountStartCodes(pFile, pBlock);
            PlatformAlignedFree(pBlock);
        }
        fclose(pFile);
    }
    OrvexLogPrintf("INFO: Frame count in %s is: %lld \n", szPath ? szPath : "", static_cast<long long>(nCount));
    return nCount;
}

// ---- Cutters ----------------------------------------------------------------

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

// ---- The run ----------------------------------------------------------------

// Copies an argument string; a null string is taken as empty. False when it
// is longer than the copy can hold (nothing is truncated).
bool CopyArgument(char* szDst, size_t nCap, const char* szSrc) {
    szDst[0] = '\0';
    if (!szSrc) return true;
    size_t n = strnlen(szSrc, nCap);
    if (n >= nCap) return false;
    memcpy(szDst, szSrc, n + 1);
    return true;
}

VideoFormat ParseVideoFormat(const char* sz) {
    if (strcmp(sz, "H264") == 0) return VideoFormat::H264;
    if (strcmp(sz, "MJPEG") == 0) return VideoFormat::Mjpeg;
    if (strcmp(sz, "H265") == 0) return VideoFormat::H265;
    return VideoFormat::Unknown;
}

AudioFormat ParseAudioFormat(const char* sz) {
    if (strcmp(sz, "AAC_LC") == 0) return AudioFormat::AacLc;
    if (strcmp(sz, "ULAW") == 0) return AudioFormat::Ulaw;
    if (strcmp(sz, "ALAW") == 0) return AudioFormat::Alaw;
    return AudioFormat::Unknown;
}

// Channel count and profile of an AAC file from its first ADTS header: the
// channel_configuration (1 when that is 0 or the header cannot be read) and
// the profile field (AAC-LC when the header cannot be read).
void ReadAacHeader(FILE* pFile, stCreateParams* a) {
    uint8_t aHeader[7];
    AdtsHeader sHeader;
    a->nAudioChannels = 1;
    a->nAudioProfile = 1;
    if (fread(aHeader, 1, sizeof aHeader, pFile) != sizeof aHeader) return;
    if (!ParseAdtsHeader(aHeader, sizeof aHeader, &sHeader)) return;
    a->nAudioProfile = sHeader.nProfile;
    if (sHeader.nChannelConfig != 0) a->nAudioChannels = sHeader.nChannelConfig;
}

struct RunState {
    RelateddataHandle sHandle;
    stMediaFrame sFrame;
    // Progress in input bytes: all inputs, the bytes of the streams fed
    // before the current one, and the last count reported.
    uint64_t nInputTotal;
    uint64_t nInputBase;
    uint64_t nInputReported;
    // A pass that only counts the frames the cutter gives (nFramesCounted).
    uint8_t bCountOnly;
    uint64_t nFramesCounted;
    // Fragmented layout: audio frames go between the video frames by decode
    // time, cut into their own frame record.
    bool bInterleave;
    bool bAudioFailed;
    bool bAudioDone;
    stMediaFrame sAudioFrame;
    uint32_t nAudioFed;
    uint8_t aFirstAdtsHeader[4];
};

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

uint64_t FileSize(const char* szPath) {
    PlatformFileInfo st;
    return PlatformStat(szPath, &st) && st.bRegular ? st.nSize : 0;
}

// Opens an input for reading. A directory opens on POSIX systems but has no
// bytes to give: it is refused like a file that cannot be opened.
FILE* OpenInput(const char* szPath) {
    if (!IsRegularFile(szPath)) return nullptr; // a FIFO would block the open, a device never ends
    FILE* pFile = fopen(szPath, "rb");
    PlatformFileInfo st;
    if (pFile && PlatformStatFile(pFile, &st) && !st.bRegular) {
        fclose(pFile);
        return nullptr;
    }
    return pFile;
}

// H.264: bytes in front of the first start code belong to no NAL unit; left in
// the first frame they make the core refuse it, and with it the parameter sets
// and the first IDR picture. The first frame starts at the zeros of the first
// start code instead.
void SkipToFirstStartCode(RelateddataHandle* h) {
    InputWindow* w = &h->stVideoWin;
    w->nLimit = h->nVideoFileLen;
    uint64_t nPos = 0;
    for (;;) {
        size_t nAvail = 0;
        if (!WindowFetch(h->pVideoFile, w, nPos, kReadChunk, &nAvail) || nAvail < 3) return;
        const uint8_t* p = WindowAt(w, nPos);
        const size_t k = FindStartCode(p, nAvail);
        if (k < nAvail) {
            uint64_t nAt = nPos + k;
            while (nAt > nPos && p[nAt - nPos - 1] == 0) --nAt;
            if (nAt > 0) {
                APP_ERROR("%llu bytes in front of the first start code skipped",
                          static_cast<unsigned long long>(nAt));
                h->nScanPos = nAt;
            }
            return;
        }
        nPos += nAvail - 2; // the last two bytes may begin a code
    }
}

// Motion JPEG: bytes in front of the first start-of-image marker are no part
// of a picture; the first frame starts at the marker, as every later one does.
void SkipToFirstSoi(RelateddataHandle* h) {
    InputWindow* w = &h->stVideoWin;
    w->nLimit = h->nVideoFileLen;
    uint64_t nPos = 0;
    for (;;) {
        size_t nAvail = 0;
        if (!WindowFetch(h->pVideoFile, w, nPos, kReadChunk, &nAvail) || nAvail < 2) return;
        const uint8_t* p = WindowAt(w, nPos);
        const size_t k = FindSoiPair(p, nAvail);
        if (k < nAvail) {
            const uint64_t nAt = nPos + k;
            if (nAt > 0) {
                APP_ERROR("%llu bytes in front of the first JPEG picture skipped",
                          static_cast<unsigned long long>(nAt));
                h->nScanPos = nAt;
            }
            return;
        }
        nPos += nAvail - 1; // the last byte may be the FF of a marker
    }
}

void CloseInputs(RunState* r) {
    if (r->sHandle.pVideoFile) fclose(r->sHandle.pVideoFile);
    if (r->sHandle.pAudioFile) fclose(r->sHandle.pAudioFile);
    r->sHandle.pVideoFile = nullptr;
    r->sHandle.pAudioFile = nullptr;
    WindowRelease(&r->sHandle.stVideoWin);
    WindowRelease(&r->sHandle.stAudioWin);
    free(r->sHandle.pOrder);
    r->sHandle.pOrder = nullptr;
    free(r->sHandle.pPending);
    r->sHandle.pPending = nullptr;
    r->sFrame.pWriteBuffer = nullptr;
}

bool FeedVideo(RunState* r);
void DropLine(void*, const char*) {}

// The frames the cutter gives the video file, counted without a session (and
// without its log lines: the run that follows says whatever goes wrong);
// false when the file cannot be cut to its end.
bool CountVideoFrames(const stCreateParams* a, uint64_t* pnFrames) {
    RunState* r = static_cast<RunState*>(calloc(1, sizeof(RunState)));
    if (!r) return false;
    RelateddataHandle* h = &r->sHandle;
    r->bCountOnly = 1;
    h->nVideoCodec = static_cast<uint16_t>(VideoCodecOf(a->eVideoFormat));
    const CreateMp4Options* pRun = gpRunOptions;
    CreateMp4Options sQuiet{};
    sQuiet.pfnLine = DropLine;
    gpRunOptions = &sQuiet;
    bool bOk = false;
    h->pVideoFile = OpenInput(a->szVideoFileName);
    if (h->pVideoFile) {
        const int nStream = gnCurrentStream;
        gnCurrentStream = kCurStreamVideo;
        h->nVideoFileLen = GetFileLength(h->pVideoFile);
        const CodecRow* pRow = CodecRowOf(h->nVideoCodec);
        if (pRow && pRow->nNalHeaderBytes)
            SkipToFirstStartCode(h);
        else
            SkipToFirstSoi(h);
        bOk = FeedVideo(r);
        gnCurrentStream = nStream;
    }
    gpRunOptions = pRun;
    *pnFrames = r->nFramesCounted;
    CloseInputs(r);
    free(r);
    return bOk;
}

// The arguments copied and checked, the inputs checked; -1 ends the call before any session exists.
int CheckArguments(int nVideoFlag, const char* szVideoFileName, const char* szVideoFormat,
                   int nVideoWidth, int nVideoHeight, int nVideoFrameRate, int nVideoFrameCount,
                   int nAudioFlag, const char* szAudioFileName, const char* szAudioFormat,
                   int nAudioSampleRate, int nAudioFrameCount, int nAudioLength,
                   const char* szOutputFileName, int nFrameCountFactor) {
    stCreateParams* a = &gstCreateParams;
    memset(a, 0, sizeof *a);
    a->nAudioChannels = 1;
    a->nAudioProfile = 1;
    a->nVideoFlag = nVideoFlag;
    if (!CopyArgument(a->szVideoFileName, kPathChars, szVideoFileName)) {
        APP_ERROR("Video file name is too long!");
        return -1;
    }
    if (!CopyArgument(a->szVideoFormat, kFormatChars, szVideoFormat)) {
        APP_ERROR("Video format name is too long!");
        return -1;
    }
    a->nVideoWidth = nVideoWidth;
    a->nVideoHeight = nVideoHeight;
    a->nVideoFrameCount = nVideoFrameCount;
    a->nVideoFrameRate = nVideoFrameRate;
    if (!CopyArgument(a->szOutputFileName, kPathChars, szOutputFileName)) {
        APP_ERROR("Output file name is too long!");
        return -1;
    }
    a->nFrameCountFactor = nFrameCountFactor;
    a->nAudioFlag = nAudioFlag;
    if (!CopyArgument(a->szAudioFileName, kPathChars, szAudioFileName)) {
        APP_ERROR("Audio file name is too long!");
        return -1;
    }
    if (!CopyArgument(a->szAudioFormat, kFormatChars, szAudioFormat)) {
        APP_ERROR("Audio format name is too long!");
        return -1;
    }
    a->nAudioSampleRate = nAudioSampleRate;
    a->nAudioFrameCount = nAudioFrameCount;
    a->nAudioLength = nAudioLength;
    a->eVideoFormat = ParseVideoFormat(a->szVideoFormat);
    a->eAudioFormat = ParseAudioFormat(a->szAudioFormat);

    if (!strstr(a->szOutputFileName, ".mp4")) {
        APP_ERROR("MP4 output format is wrong!");
        return -1;
    }
    // Before any input is read: the output must not be one of them.
    if (CheckOutputIsNoInput(a->szOutputFileName, a->nVideoFlag ? a->szVideoFileName : nullptr,
                             a->nAudioFlag ? a->szAudioFileName : nullptr) != 0)
        return -1;

    if (a->nVideoFlag == 1) {
        if (a->eVideoFormat == VideoFormat::Unknown) {
            APP_ERROR("No Video format found!");
            return -1;
        }
        // Annex B codings are counted by their start codes, Motion JPEG by
        // its start-of-image markers.
        const CodecRow* pRow = CodecRowOf(VideoCodecOf(a->eVideoFormat));
        const bool bAnnexB = pRow->nNalHeaderBytes != 0;
        if (a->szVideoFileName[0] == '\0') {
            APP_ERROR("Video file name is wrong!");
            return -1;
        }
        if (a->nVideoHeight == 0 || a->nVideoWidth == 0 || a->nVideoFrameRate == 0) {
            APP_ERROR("Video height width or framerate is wrong!");
            return -1;
        }
        if (CheckVideoInput(a->szVideoFileName, a->nVideoWidth, a->nVideoHeight, a->nVideoFrameRate) != 0)
            return -1;
        uint64_t nCount = bAnnexB ? GetH264FrameCount(a->szVideoFileName)
                                  : GetMJPEGFrameCount(a->szVideoFileName);
        nCount *= static_cast<uint64_t>(a->nFrameCountFactor > 0 ? a->nFrameCountFactor : 100);
        a->nVideoFrameCount = static_cast<int64_t>(nCount);
        if (a->nVideoFrameCount == 0) {
            APP_ERROR("Video Frame count is wrong!");
            return -1;
        }
        if (CheckVideoHasPicture(a->szVideoFileName, pRow) != 0) return -1;
    } else if (a->nVideoFlag != 0 &&
               CheckVideoInput(nullptr, a->nVideoWidth, a->nVideoHeight, a->nVideoFrameRate) != 0) {
        return -1;
    }

    if (a->nAudioFlag == 1) {
        const bool bAac = a->eAudioFormat == AudioFormat::AacLc;
        if (a->eAudioFormat == AudioFormat::Unknown) {
            APP_ERROR("No Audio format found!");
            return -1;
        }
        if (a->szAudioFileName[0] == '\0') {
            APP_ERROR("Audio file name is wrong!");
            return -1;
        }
        if (a->nAudioSampleRate == 0) {
            APP_ERROR("Audio sample rate is wrong!");
            return -1;
        }
        if (CheckAudioInput(a->szAudioFileName) != 0) return -1;
        uint64_t nLength = 0;
        if (FILE* pFile = OpenInput(a->szAudioFileName)) {
            nLength = GetFileLength(pFile);
            if (bAac) ReadAacHeader(pFile, a);
            const int nRate = bAac ? AdoptAdtsSampleRate(pFile, &a->nAudioSampleRate) : 0;
            fclose(pFile);
            if (nRate != 0) return -1;
        } else {
            OrvexLogPrintf("File name is NULL\n Not able to find length\n.");
        }
        a->nAudioLength = static_cast<int64_t>(nLength);
        if (nLength == 0) {
            APP_ERROR("Audio file length is wrong!");
            return -1;
        }
        if (nLength <= kMinAudioFileBytes) {
            APP_ERROR("Audio file is too short to hold a frame!");
            return -1;
        }
        if (a->nVideoFlag == 0) a->nAudioFrameCount = static_cast<int32_t>(static_cast<uint32_t>(nLength));
    }
    return 0;
}

// Hands one resident frame to the session. False when the session failed it.
void FeedDueAudio(RunState* r);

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
    const CodecRow* pRow = CodecRowOf(h->nVideoCodec);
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
    {
        pFrame->nStreamType = 1;
        if (PutDataInBuffer(h, pFrame) != 0) {
            OrvexLogPrintf("Putting data in Buffer Failed\n");
            return -1;
        }
        if (pFrame->nSize == 0) {
            if (AudioShrank(h)) return -1;
            if (h->nAudioCodec == ORVEX_CODEC_AAC && h->nAudioFileLen - h->nAudioOffset >= kAdtsMinHeaderLength) {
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
        if (h->nAudioCodec == ORVEX_CODEC_AAC && !IsAdtsFrame(pFrame->pWriteBuffer, pFrame->nSize)) {
            pFrame->pWriteBuffer = nullptr;
            BadAdtsFrame(h);
            return -1;
        }
        if (h->nAudioCodec == ORVEX_CODEC_AAC) {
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

} // namespace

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

// ---- Scanning ----------------------------------------------------------------

uint64_t GetH264FrameCount(const char* szPath) { return CountFrames(szPath, false); }

uint64_t GetMJPEGFrameCount(const char* szPath) { return CountFrames(szPath, true); }

uint64_t GetFileLength(FILE* pFile) {
    if (!pFile) return 0;
    _fseeki64(pFile, 0, SEEK_END);
    const int64_t nEnd = _ftelli64(pFile);
    _fseeki64(pFile, 0, SEEK_SET);
    const int64_t nStart = _ftelli64(pFile);
    return nEnd > nStart ? static_cast<uint64_t>(nEnd - nStart) : 0;
}

// ---- Checks and cutting --------------------------------------------------------

int GetFormat(RelateddataHandle* h) {
    const stCreateParams* a = &gstCreateParams;
    if (!h) return -1;
    if (a->szOutputFileName[0] == '\0') {
        APP_ERROR("Output file name is wrong.\\n");
        return -1;
    }
    if (a->nVideoFlag != 0) {
        if (a->szVideoFileName[0] == '\0') {
            APP_ERROR("Video file name is wrong.\\n");
            return -1;
        }
        const int32_t nCodec = VideoCodecOf(a->eVideoFormat);
        if (nCodec == kNoCodec) {
            APP_ERROR("Video file format is wrong.\\n");
            return -1;
        }
        h->nVideoCodec = static_cast<uint16_t>(nCodec);
        if (a->nVideoHeight == 0 || a->nVideoWidth == 0 || a->nVideoFrameRate == 0 ||
            a->nVideoFrameCount == 0) {
            APP_ERROR("Video height is wrong.\\n");
            return -1;
        }
    }
    if (a->nAudioFlag != 0) {
        if (a->szAudioFileName[0] == '\0') {
            APP_ERROR("Audio file name is wrong.\\n");
            return -1;
        }
        const int32_t nCodec = AudioCodecOf(a->eAudioFormat);
        if (nCodec == kNoCodec) {
            APP_ERROR("Audio format is wrong.\\n");
            return -1;
        }
        h->nAudioCodec = static_cast<uint16_t>(nCodec);
        if (a->nAudioSampleRate == 0 || a->nAudioFrameCount == 0) {
            APP_ERROR("Audio samplerate or framecount is wrong.\\n");
            return -1;
        }
    }
    return 0;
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

// ---- Create_MP4 ------------------------------------------------------------------

namespace {

// Set while a call runs: the argument record, the current session and the
// stream selector are process-wide, so a second call must not share them.
std::atomic_flag gbCallRunning = ATOMIC_FLAG_INIT;

int RunCreateMp4(int nVideoFlag, const char* szVideoFileName, const char* szVideoFormat, int nVideoWidth,
                 int nVideoHeight, int nVideoFrameRate, int nVideoFrameCount, int nAudioFlag,
                 const char* szAudioFileName, const char* szAudioFormat, int nAudioSampleRate,
                 int nAudioFrameCount, int nAudioLength, const char* szOutputFileName,
                 int nFrameCountFactor) {
    RunState sRun;
    memset(&sRun, 0, sizeof sRun);
    RelateddataHandle* h = &sRun.sHandle;
    gnCurrentStream = kCurStreamNone;

    if (CheckArguments(nVideoFlag, szVideoFileName, szVideoFormat, nVideoWidth, nVideoHeight,
                       nVideoFrameRate, nVideoFrameCount, nAudioFlag, szAudioFileName,
                       szAudioFormat, nAudioSampleRate, nAudioFrameCount, nAudioLength,
                       szOutputFileName, nFrameCountFactor) != 0)
        return -1;
    const stCreateParams* a = &gstCreateParams;
    // Per-frame times must match the frames one for one: counted before
    // anything is written.
    const CreateMp4Options* o = gpRunOptions;
    const bool bTimes = o && o->pVideoTimes && a->nVideoFlag != 0;
    uint64_t nFrames = 0;
    if (bTimes && CountVideoFrames(a, &nFrames) && nFrames != o->nVideoTimes) {
        APP_ERROR("%llu video timestamps given, but the video stream has %llu frames",
                  static_cast<unsigned long long>(o->nVideoTimes), static_cast<unsigned long long>(nFrames));
        return -1;
    }

    SessionStreams sStreams = {static_cast<uint8_t>(a->nVideoFlag != 0), a->eVideoFormat, a->nVideoWidth,
                               a->nVideoHeight, a->nVideoFrameRate, a->nVideoFrameCount,
                               static_cast<uint8_t>(a->nAudioFlag != 0), a->eAudioFormat,
                               a->nAudioSampleRate, a->nAudioChannels, a->nAudioProfile,
                               static_cast<uint8_t>(o && o->bExactTiming)};
    if (bTimes) {
        sStreams.pVideoTimes = o->pVideoTimes;
        sStreams.nVideoTimes = o->nVideoTimes;
        sStreams.nVideoTimesPerSecond = o->nVideoTimesPerSecond;
        sStreams.bLastFrameAtRate = o->bLastFrameAtRate;
    }
    sStreams.nFragmentMs = o ? o->nFragmentMs : 0u;
    sStreams.bFinalize = o ? o->bFinalize : 0;
    if (AllocateSession() != 0 || Init(&sStreams) != 0) {
        APP_ERROR("Error Comes in Initialization");
        ReleaseSession();
        return -1;
    }
    APP_INFO("Initialization Done");

    if (gpRunOptions) {
        pMP4_Relateddata->stOutputFile.pfnTemp = gpRunOptions->pfnTempFile;
        pMP4_Relateddata->stOutputFile.pTempUser = gpRunOptions->pUser;
    }
    if (Start(a->szOutputFileName, a->nAudioFrameCount) != 0) {
        APP_ERROR("Error Comes in start");
        ReleaseSession();
        return -1;
    }
    APP_INFO("Start Done");
    APP_INFO("Run Done");

    // From here on a failed run still releases the session and closes the
    // output file; what was written stays on disk.
    if (GetFormat(h) != 0) {
        APP_ERROR("Error Comes In GetFormat");
        ReleaseSession();
        return -1;
    }

    const uint64_t nVideoBytes = a->nVideoFlag != 0 ? FileSize(a->szVideoFileName) : 0;
    sRun.nInputTotal = nVideoBytes + (a->nAudioFlag != 0 ? FileSize(a->szAudioFileName) : 0);
    ReportProgress(&sRun, 0, true);

    bool bOk = true;
    // Fragmented with both streams: the audio file is read alongside the video.
    sRun.bInterleave = sStreams.nFragmentMs != 0 && a->nVideoFlag != 0 && a->nAudioFlag != 0;
    if (sRun.bInterleave) {
        h->pAudioFile = OpenInput(a->szAudioFileName);
        if (!h->pAudioFile) {
            APP_ERROR("Null Pointer @RelateddataHandle->pAudioFile");
            CloseInputs(&sRun);
            ReleaseSession();
            return -1;
        }
        OutputFileNoteInput(&pMP4_Relateddata->stOutputFile, h->pAudioFile);
        h->nAudioFileLen = GetFileLength(h->pAudioFile);
    }
    if (a->nVideoFlag != 0) {
        h->pVideoFile = OpenInput(a->szVideoFileName);
        if (!h->pVideoFile) {
            APP_ERROR("Null Pointer @RelateddataHandle->pVideoFile");
            CloseInputs(&sRun);
            ReleaseSession();
            return -1;
        }
        OutputFileNoteInput(&pMP4_Relateddata->stOutputFile, h->pVideoFile);
        gnCurrentStream = kCurStreamVideo;
        h->nVideoFileLen = GetFileLength(h->pVideoFile);
        const CodecRow* pRow = CodecRowOf(h->nVideoCodec);
        h->pOrderReader = OrderReaderOf(pRow);
        if (pRow && pRow->nNalHeaderBytes)
            SkipToFirstStartCode(h);
        else
            SkipToFirstSoi(h);
        if (h->pOrderReader) {
            h->pOrder = calloc(1, h->pOrderReader->nBytes);
            h->pPending = static_cast<PendingFrame*>(calloc(kMaxPendingFrames, sizeof(PendingFrame)));
            if (!h->pOrder || !h->pPending) {
                APP_ERROR("Cannot allocate the picture order reader");
                CloseInputs(&sRun);
                ReleaseSession();
                return -1;
            }
            // The cutter reads the slices, with its parameter sets.
            h->pOrderReader->pfnReset(h->pOrder, true);
        }
        bOk = FeedVideo(&sRun) && bOk;
        fclose(h->pVideoFile);
        h->pVideoFile = nullptr;
        WindowRelease(&h->stVideoWin);
    }

    if (a->nAudioFlag != 0) {
        if (!sRun.bInterleave) h->pAudioFile = OpenInput(a->szAudioFileName);
        if (!h->pAudioFile) {
            APP_ERROR("Null Pointer @RelateddataHandle->pAudioFile");
            CloseInputs(&sRun);
            ReleaseSession();
            return -1;
        }
        if (!sRun.bInterleave) OutputFileNoteInput(&pMP4_Relateddata->stOutputFile, h->pAudioFile);
        gnCurrentStream = kCurStreamAudio;
        if (!sRun.bInterleave) {
            h->nAudioFileLen = GetFileLength(h->pAudioFile);
                sRun.nInputBase = nVideoBytes;
            bOk = FeedAudio(&sRun) && bOk;
        } else {
            // What the video left: the audio behind its end.
            sRun.bInterleave = false;
            sRun.nInputBase = nVideoBytes;
            if (!sRun.bAudioDone) bOk = FeedAudio(&sRun) && bOk;
            else bOk = !sRun.bAudioFailed && bOk;
        }
        fclose(h->pAudioFile);
        h->pAudioFile = nullptr;
    }
    gnCurrentStream = kCurStreamNone;
    ReportProgress(&sRun, a->nAudioFlag != 0 ? h->nAudioOffset : h->nScanPos, true);

    OrvexLogPrintf("Going Into stop\n");
    // A failed run may still finish its file, but does not replace an old one.
    if (!bOk) pMP4_Relateddata->bRunFailed = 1;
    if (Stop() == 0) {
        APP_INFO("Stop Done");
        Exit();
        APP_INFO("Exit Done");
    } else {
        APP_ERROR("Error Comes in stop");
        bOk = false;
        ReleaseSession();
    }

    CloseInputs(&sRun);
    return bOk ? 0 : -1;
}

} // namespace

int Create_MP4_Run(const CreateMp4Options* pOptions, int nVideoFlag, const char* szVideoFileName,
                   const char* szVideoFormat, int nVideoWidth, int nVideoHeight, int nVideoFrameRate,
                   int nVideoFrameCount, int nAudioFlag, const char* szAudioFileName,
                   const char* szAudioFormat, int nAudioSampleRate, int nAudioFrameCount,
                   int nAudioLength, const char* szOutputFileName, int nFrameCountFactor) {
    if (gbCallRunning.test_and_set(std::memory_order_acquire)) {
        // The running call keeps its sink; the refusal goes to this call's.
        OrvexLogPrintfTo(pOptions,
                         ORVEX_LOG_LINE("ERROR", "OrvexApp",
                                        "Create_MP4 is already running in this process; call refused!"),
                         "OrvexApp", __LINE__);
        return -1;
    }
    gpRunOptions = pOptions;
    const int nResult = RunCreateMp4(nVideoFlag, szVideoFileName, szVideoFormat, nVideoWidth, nVideoHeight,
                                     nVideoFrameRate, nVideoFrameCount, nAudioFlag, szAudioFileName,
                                     szAudioFormat, nAudioSampleRate, nAudioFrameCount, nAudioLength,
                                     szOutputFileName, nFrameCountFactor);
    gpRunOptions = nullptr;
    gbCallRunning.clear(std::memory_order_release);
    return nResult;
}

extern "C" int Create_MP4(int nVideoFlag, const char* szVideoFileName, const char* szVideoFormat,
                          int nVideoWidth, int nVideoHeight, int nVideoFrameRate,
                          int nVideoFrameCount, int nAudioFlag, const char* szAudioFileName,
                          const char* szAudioFormat, int nAudioSampleRate, int nAudioFrameCount,
                          int nAudioLength, const char* szOutputFileName, int nFrameCountFactor) {
    return Create_MP4_Run(nullptr, nVideoFlag, szVideoFileName, szVideoFormat, nVideoWidth, nVideoHeight,
                          nVideoFrameRate, nVideoFrameCount, nAudioFlag, szAudioFileName, szAudioFormat,
                          nAudioSampleRate, nAudioFrameCount, nAudioLength, szOutputFileName,
                          nFrameCountFactor);
}
