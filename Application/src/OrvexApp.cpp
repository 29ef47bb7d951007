// Create_MP4: checks and copies the arguments, scans the inputs, cuts the raw
// streams into frames and feeds them to the writer session; the steps are in
// the files create_mp4_steps.h names, the run that calls them is here.
#include "OrvexApp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>

#include <atomic>

#include "Orvex.h"
#include "codec_row.h"
#include "create_mp4_run.h"
#include "create_mp4_steps.h"
#include "log.h"
#include "order_reader.h"
#include "output_file.h"
#include "platform.h"

int gnCurrentStream = kCurStreamNone;

using namespace create_mp4;

namespace create_mp4 {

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

} // namespace create_mp4

namespace {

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
        SkipToFirstFrame(h, pRow);
        bOk = FeedVideo(r);
        gnCurrentStream = nStream;
    }
    gpRunOptions = pRun;
    *pnFrames = r->nFramesCounted;
    CloseInputs(r);
    free(r);
    return bOk;
}

} // namespace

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
        SkipToFirstFrame(h, pRow);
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
