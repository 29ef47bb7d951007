// Writer session: lifecycle (Init, Start, Stop, Exit), feeding (PutData) and
// finishing the output file (Orvex_MuxDeInit).
#include "Orvex.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "frame_timing.h"
#include "log.h"
#include "platform.h"
#include "codec_row.h"
#include "sample_room.h"

MP4_Relateddata* pMP4_Relateddata = nullptr;

namespace {

constexpr uint32_t kMinOutputBuffer = 1u << 20; // gathers frames into large file writes
constexpr uint32_t kMaxFirstOutputBuffer = 64u << 20; // 8K pictures at 12 bits a pixel fit
constexpr uint32_t kAlign = 64; // the buffer's slack for co-aligning its waiting bytes
constexpr uint32_t kLeadingBoxRoom = 64;         // ftyp, free and mdat headers of the first write

// Writes the media bytes waiting in the output buffer; the buffer is empty
// afterwards. False when they did not all reach the file.
bool FlushPending(MP4_Relateddata* s) {
    size_t nWritten = 0;
    const bool bOk = OutputFlushPending(&s->stWriter, &s->stOutputBufDescriptor, &nWritten);
    if (!bOk) SES_ERROR("fwrite() failed with %d bytes!!", static_cast<int>(nWritten));
    return bOk;
}

// Makes room for the frame behind the waiting bytes, and grows the buffer when
// the frame could not fit at all: the first write also carries the leading
// boxes.
void EnsureOutputRoom(MP4_Relateddata* s, const stMediaFrame* f) {
    BufDesc* o = &s->stOutputBufDescriptor;
    if (!o->pBuf) return;
    // The codec layer bounds the room of the frame's sample; a number of no
    // coding gets the largest growth of any.
    const CodecRow* pRow = CodecRowOf(s->nPutCodec);
    const uint64_t nRoom = pRow ? pRow->pfnSampleRoom(f->nSize) : AnnexBSampleRoom(f->nSize);
    const uint64_t nNeed = nRoom + kLeadingBoxRoom;
    if (o->nSize - o->nOffset >= nNeed) return;
    FlushPending(s);
    if (o->nSize - o->nOffset >= nNeed || nNeed + kAlign > 0xFFFFFFFFu) return;
    const uint32_t nSize = static_cast<uint32_t>(nNeed + kAlign);
    uint8_t* pBuf = static_cast<uint8_t*>(malloc(nSize));
    if (!pBuf) return; // the core then refuses the frame for its size
    free(o->pBuf);
    o->pBuf = pBuf;
    o->nSize = nSize;
    s->stInputBufDesc.nSize = nSize;
    s->stWriter.nPendingHead = OutputPendingHead(&s->stWriter, o);
    o->nOffset = s->stWriter.nPendingHead;
}

// H.264 and H.265 frame type, from what the cutter found in front of and at
// the first slice (H.265: IRAP pictures, CRA included, are sync samples).
void ClassifyAnnexBFrame(MP4_Relateddata* s, const stMediaFrame* f) {
    for (uint32_t i = 0; i < f->nInvalidUnits; ++i) SES_ERROR("Invalid Frame type\\n");
    if (f->bSync) {
        s->stSampleInfo.nFrameType = 1;
        s->stSampleInfo.bEvent = 1;
    } else if (f->bHasSlice) {
        s->stSampleInfo.nFrameType = 2;
    }
}

// The fragmented layout's file access (output_file.h).
int SessionWriteAt(void* pHost, uint64_t nPosition, const uint8_t* pData, uint32_t nLength) {
    auto* s = static_cast<MP4_Relateddata*>(pHost);
    if (!s->stWriter.pFile) return -1;
    const bool bOk = OutputWriteAt(&s->stWriter, &s->stOutputBufDescriptor, nPosition, pData, nLength);
    if (!bOk) SES_ERROR("Cannot write the fragment headers");
    return bOk ? 0 : -1;
}

int SessionReadAt(void* pHost, uint64_t nPosition, uint8_t* pData, uint32_t nLength) {
    auto* s = static_cast<MP4_Relateddata*>(pHost);
    const char* szPath = s->stOutputFile.szTemp[0] ? s->stOutputFile.szTemp : s->stOutputFile.szFinal;
    return OutputReadAt(&s->stWriter, &s->stOutputBufDescriptor, szPath, nPosition, pData, nLength) ? 0 : -1;
}

// First PutData: registers every present stream and creates the output buffer.
int RegisterStreams(MP4_Relateddata* s) {
    StreamDesc* d = s->pTrackParams;
    if (!d) return -1;
    s->stRegisterReq.pStreamDesc = d;
    VideoParams sVideo;
    AudioParams sAudio;
    CodecConfig sConfig;
    memset(&sVideo, 0, sizeof sVideo);
    memset(&sAudio, 0, sizeof sAudio);
    memset(&sConfig, 0, sizeof sConfig);

    if (s->bVideoPresent) {
        const stVideoFormatRec* v = &s->stVideoFormat;
        s->stRegisterReq.pStreamId = &s->nVideoStreamId;
        d->nKind = ORVEX_KIND_VIDEO;
        d->nMediaTimescale = v->nMediaTimescale;
        const CodecRow* pRow = CodecRowOf(v->nCodec);
        if (!pRow || !pRow->bVideo) {
            SES_ERROR("Unhandled video codec type");
            return -1;
        }
        d->nCodec = v->nCodec;
        sVideo.nFrameRate = v->nFrameRate;
        sVideo.nWidth = v->nWidth;
        sVideo.nHeight = v->nHeight;
        d->pKindParams = &sVideo;
        if (Orvex_RegisterStream(s->hInstance, &s->stRegisterReq) != MUX_OK) {
            SES_ERROR(" Failed to register stream video");
            return -1;
        }
        s->bVideoRegistered = 1;
    }

    if (s->bAudioPresent) {
        const stAudioFormatRec* au = &s->stAudioFormat;
        s->stRegisterReq.pStreamId = &s->nAudioStreamId;
        d->nKind = ORVEX_KIND_AUDIO;
        d->nMediaTimescale = au->nMediaTimescale;
        const CodecRow* pRow = CodecRowOf(au->nCodec);
        if (!pRow || pRow->eAudioConfig == AudioConfig::None) {
            SES_ERROR("Failed to register stream audio");
            return -1;
        }
        d->nCodec = au->nCodec;
        if (pRow->eAudioConfig == AudioConfig::AdtsHeader) {
            sConfig.nProfile = au->nProfile; // the ADTS profile field: object type - 1
            sConfig.nChannels = au->nChannels;
        } else {
            sConfig.nG711Channels = au->nChannels;
            sConfig.nSamplesPerFrame = pRow->nSamplesPerFrame;
        }
        SES_INFO("Register %s Audio", pRow->szLogName);
        // nSampleSize stays 0: the core writes its 16-bit default.
        sAudio.nMaxBitrate = au->nBitrate;
        sAudio.nAvgBitrate = au->nBitrate;
        sAudio.nSampleRate = au->nSampleRate;
        d->pKindParams = &sAudio;
        d->pCodecConfig = &sConfig;
        if (Orvex_RegisterStream(s->hInstance, &s->stRegisterReq) != MUX_OK) {
            SES_ERROR("Failed to register stream audio");
            return -1;
        }
        s->bAudioRegistered = 1;
    }

    uint32_t nSize;
    if (s->bVideoPresent) {
        // Only a first guess: the buffer grows for a frame that does not fit,
        // so absurd declared sizes (65535 x 65535) need not reserve gigabytes.
        const uint64_t nPixels = static_cast<uint64_t>(s->stVideoFormat.nWidth) * s->stVideoFormat.nHeight;
        const uint64_t nGuess = nPixels + nPixels / 2;
        nSize = static_cast<uint32_t>(nGuess < kMaxFirstOutputBuffer ? nGuess : kMaxFirstOutputBuffer);
    } else {
        nSize = s->stAudioFormat.nSampleRate;
    }
    s->stInputBufDesc.pBuf = nullptr;
    s->stInputBufDesc.nOffset = 0;
    s->stInputBufDesc.nSize = nSize;
    // At least 1 MiB, so that frames leave in large writes; zero-filled by
    // calloc, so untouched pages stay out of resident memory.
    const uint32_t nAlloc = nSize > kMinOutputBuffer ? nSize : kMinOutputBuffer;
    s->stOutputBufDescriptor.pBuf = static_cast<uint8_t*>(calloc(1, nAlloc));
    if (!s->stOutputBufDescriptor.pBuf) {
        SES_ERROR(" Can't allocate memory for pMP4_RelatedData->stOutputBufDescriptor.pBuf");
        return -1;
    }
    s->bStreamsRegistered = 1;
    s->stOutputBufDescriptor.nSize = nAlloc;
    s->stInputBufDesc.nSize = nAlloc;
    s->stWriter.nPendingHead = OutputPendingHead(&s->stWriter, &s->stOutputBufDescriptor);
    s->stOutputBufDescriptor.nOffset = s->stWriter.nPendingHead;
    return 0;
}

// Time of the n-th presentation slot from the given times; past the last,
// each further slot one last duration on.
uint64_t GivenVideoTime(const stVideoFormatRec* v, uint64_t n) {
    if (n < v->nTimes) return VideoClockTime(&v->stClock, v->pTimes[n]);
    return VideoClockTime(&v->stClock, v->pTimes[v->nTimes - 1]) + (n - v->nTimes + 1) * v->nLastDuration;
}

// The clock of the given times and the last frame's duration; -1 when no
// clock tells the frames apart.
int TakeVideoTimes(stVideoFormatRec* v, const SessionStreams* a) {
    uint32_t nScale = 0, nDelta = 0;
    if (!ExactVideoTiming(v->nFrameRate, &nScale, &nDelta)) nScale = nDelta = 0;
    uint64_t nClash = 0;
    if (a->nVideoTimes == 0 || !ChooseVideoClock(a->pVideoTimes, a->nVideoTimes, a->nVideoTimesPerSecond, nScale,
                                                 nDelta, &v->stClock, &nClash)) {
        if (a->nVideoTimes == 0)
            SES_ERROR("No video timestamps given");
        else
            SES_ERROR("Video timestamps %llu and %llu are too close for a track clock",
                      static_cast<unsigned long long>(nClash), static_cast<unsigned long long>(nClash + 1));
        return -1;
    }
    if (v->stClock.nGrid > 1)
        SES_INFO("Video times given for %llu frames: track clock %u per second, on whole frames of %u",
                 static_cast<unsigned long long>(a->nVideoTimes), v->stClock.nTimescale, v->stClock.nGrid);
    else
        SES_INFO("Video times given for %llu frames: track clock %u per second",
                 static_cast<unsigned long long>(a->nVideoTimes), v->stClock.nTimescale);
    v->pTimes = a->pVideoTimes;
    v->nTimes = a->nVideoTimes;
    v->nMediaTimescale = v->stClock.nTimescale;
    v->nFrameDelta = 0;
    const uint64_t nLast = VideoClockTime(&v->stClock, v->pTimes[v->nTimes - 1]);
    if (a->bLastFrameAtRate || v->nTimes == 1) {
        const uint64_t nAtRate =
            v->nFrameRate ? (static_cast<uint64_t>(v->nMediaTimescale) * 1000 + v->nFrameRate / 2) / v->nFrameRate : 0;
        v->nLastDuration = nAtRate ? nAtRate : 1;
    } else {
        v->nLastDuration = nLast - VideoClockTime(&v->stClock, v->pTimes[v->nTimes - 2]);
    }
    return 0;
}

// Decode time of video frame n (n at least nVideoFramesPut - 64): the clock
// runs ahead to it when it has not reached it yet.
uint64_t VideoDecodeTime(MP4_Relateddata* s, uint64_t n) {
    stVideoFormatRec* v = &s->stVideoFormat;
    while (s->nVideoFramesTimed <= n) {
        if (v->pTimes) { // given times: decode slots are the presentation times in their order
            s->aVideoDecodeTimeMs[s->nVideoFramesTimed % kVideoClockFrames] = GivenVideoTime(v, s->nVideoFramesTimed);
            ++s->nVideoFramesTimed;
            continue;
        }
        s->aVideoDecodeTimeMs[s->nVideoFramesTimed % kVideoClockFrames] = s->nNextVideoDecodeTimeMs;
        s->nNextVideoDecodeTimeMs += v->nMediaTimescale ? v->nFrameDelta
                                                        : static_cast<uint64_t>(TakeFrameDuration(
                                                              v->fFrameDurationMs, &v->fDurationRemainder));
        ++s->nVideoFramesTimed;
    }
    return s->aVideoDecodeTimeMs[n % kVideoClockFrames];
}

// The next video frame's duration and composition offset; its decode time.
uint64_t TimeVideoFrame(MP4_Relateddata* s, const stMediaFrame* f) {
    const uint64_t n = s->nVideoFramesPut++;
    const uint64_t nDecode = VideoDecodeTime(s, n);
    s->nFrameDurationMs = static_cast<int64_t>(VideoDecodeTime(s, n + 1) - nDecode);
    int64_t nOffset = 0;
    const int64_t nSlot = static_cast<int64_t>(n) + f->nPresentSlot;
    // A slot the clock no longer (or not yet) holds cannot come from the
    // picture-order reader, whose slots stay within its 64 frames.
    if (f->nPresentSlot != 0 && nSlot >= 0 && static_cast<uint64_t>(nSlot) + kVideoClockFrames / 2 > n &&
        static_cast<uint64_t>(nSlot) < n + kVideoClockFrames / 2)
        nOffset = static_cast<int64_t>(VideoDecodeTime(s, static_cast<uint64_t>(nSlot)) - nDecode);
    s->stSampleInfo.nCompositionOffsetMs =
        nOffset > INT32_MAX ? INT32_MAX : nOffset < INT32_MIN ? INT32_MIN : static_cast<int32_t>(nOffset);
    return nDecode;
}

} // namespace

// ---- Lifecycle ---------------------------------------------------------------

int AllocateSession() {
    MP4_Relateddata* s = static_cast<MP4_Relateddata*>(calloc(1, sizeof(MP4_Relateddata)));
    if (!s) {
        SES_ERROR("CANNOT Allocate Memory For pMP4_Relateddata");
        return -1;
    }
    s->nState = kStateAllocated;
    pMP4_Relateddata = s;
    return 0;
}

int Init(const SessionStreams* pStreams) {
    MP4_Relateddata* s = pMP4_Relateddata;
    if (!s || !pStreams) {
        SES_ERROR("NULL FOUND ");
        return -1;
    }
    if (s->nState != kStateAllocated) {
        SES_ERROR("Library is not initialized");
        return -1;
    }
    const SessionStreams* a = pStreams;
    s->nFragmentMs = a->nFragmentMs;
    s->bFinalize = a->bFinalize;
    if (a->bVideo) {
        stVideoFormatRec* v = &s->stVideoFormat;
        s->bVideoPresent = 1;
        v->nStreamId = 1;
        SES_INFO("%d Video StreamID", static_cast<int>(v->nStreamId));
        v->nWidth = static_cast<uint16_t>(a->nVideoWidth);
        SES_INFO("%d Video Width", static_cast<int>(v->nWidth));
        v->nHeight = static_cast<uint16_t>(a->nVideoHeight);
        SES_INFO("%d Video Height", static_cast<int>(v->nHeight));
        v->nFrameRate = static_cast<uint32_t>(a->nVideoFrameRate);
        SES_INFO("%d Video FrameRate", static_cast<int>(v->nFrameRate));
        v->nFrameCount = static_cast<uint64_t>(a->nVideoFrameCount);
        SES_INFO("%d Video FrameCount", static_cast<int>(static_cast<uint32_t>(v->nFrameCount)));
        v->fFrameDurationMs = VideoFrameDurationMs(v->nFrameRate);
        uint32_t nScale = 0, nDelta = 0;
        const bool bExact = a->bExactTiming && ExactVideoTiming(v->nFrameRate, &nScale, &nDelta);
        v->nMediaTimescale = bExact ? nScale : 0;
        v->nFrameDelta = bExact ? nDelta : 0;
        if (a->pVideoTimes && TakeVideoTimes(v, a) != 0) return -1;
        v->nCodec = VideoCodecOf(a->eVideoFormat);
        if (v->nCodec == kNoCodec) {
            SES_ERROR("No Video format found.");
            return -1;
        }
        SES_INFO("%d Video Codec", static_cast<int>(v->nCodec));
    }
    if (a->bAudio) {
        stAudioFormatRec* au = &s->stAudioFormat;
        s->bAudioPresent = 1;
        au->nStreamId = 1;
        SES_INFO("%d Audio StreamID", static_cast<int>(au->nStreamId));
        au->nSampleRate = static_cast<uint32_t>(a->nAudioSampleRate);
        au->nChannels = 1;
        // 0: the core writes the rates it measures into the esds.
        au->nBitrate = 0;
        au->nMediaTimescale = a->bExactTiming && au->nSampleRate <= kMaxExactTimescale ? au->nSampleRate : 0;
        au->nCodec = AudioCodecOf(a->eAudioFormat);
        const CodecRow* pRow = CodecRowOf(au->nCodec);
        if (au->nCodec == kNoCodec || !pRow) {
            SES_ERROR("No Audio format found.");
            return -1;
        }
        au->fFrameDurationMs = AudioFrameDurationMs(pRow->nSamplesPerFrame, au->nSampleRate);
        if (pRow->eAudioConfig == AudioConfig::AdtsHeader) {
            au->nChannels = a->nAudioChannels ? a->nAudioChannels : 1;
            au->nProfile = a->nAudioProfile;
        }
        SES_INFO("%d Audio Codec", static_cast<int>(au->nCodec));
    }
    s->nState = kStateInitialised;
    return 0;
}

int Start(const char* szOutputFileName, int32_t nAudioFrameCount) {
    MP4_Relateddata* s = pMP4_Relateddata;
    if (!s) {
        SES_ERROR("NULL Pointer Found in Start");
        return -1;
    }
    if (s->nState != kStateInitialised) {
        SES_ERROR("Library is not initialized");
        return -1;
    }
    s->bStreamsRegistered = 0;

    EstimateEntry aEntries[2];
    const EstimateEntry* apEntries[2];
    memset(aEntries, 0, sizeof aEntries);
    uint16_t nStreams = 0;
    if (s->bVideoPresent) {
        EstimateEntry* e = &aEntries[nStreams];
        e->nFrames = static_cast<int32_t>(static_cast<uint32_t>(s->stVideoFormat.nFrameCount));
        SES_INFO("%s : No. of frames = %d", "start", e->nFrames);
        SES_INFO("%s : Enable Hint flag = %d\\n", "start", 0); // no hint track
        apEntries[nStreams] = e;
        ++nStreams;
    }
    if (s->bAudioPresent) {
        EstimateEntry* e = &aEntries[nStreams];
        e->nFrames = nAudioFrameCount;
        apEntries[nStreams] = e;
        ++nStreams;
    }
    // Fragmented: the sizes follow from the fragment duration and the rates.
    if (s->nFragmentMs) {
        for (uint16_t i = 0; i < nStreams; ++i) {
            const bool bVideo = s->bVideoPresent && i == 0;
            aEntries[i].nSamplesPerKs =
                bVideo ? s->stVideoFormat.nFrameRate
                       : static_cast<uint32_t>(static_cast<uint64_t>(s->stAudioFormat.nSampleRate) * 1000 /
                                               CodecRowOf(s->stAudioFormat.nCodec)->nSamplesPerFrame);
        }
    }
    EstimateInput sInput = {nStreams, apEntries, s->nFragmentMs};
    EstimateResult sResult = {0, 0};
    const uint32_t nStatus = Orvex_EstimateBuffSize(&sInput, &sResult);
    if (nStatus != MUX_OK || sResult.nWorkAreaSize == 0 || sResult.nMoovBufferSize == 0) {
        SES_ERROR("Orvex_EstimateBuffSize() failed");
        return -1;
    }
    SES_INFO("Estimated work area buffer size: %d", static_cast<int>(sResult.nWorkAreaSize));
    SES_INFO("Estimated moov area buffer size: %d", static_cast<int>(sResult.nMoovBufferSize));

    OpenParams* o = &s->stOpenParams;
    memset(o, 0, sizeof *o);
    o->nWorkAreaSize = sResult.nWorkAreaSize;
    o->nMoovBufferSize = sResult.nMoovBufferSize;
    const uint32_t anUnity[9] = ORVEX_UNITY_MATRIX;
    memcpy(o->anMatrix, anUnity, sizeof anUnity);
    o->nFragmentMs = s->nFragmentMs;
    o->bFinalize = s->bFinalize;
    o->pHost = s;
    o->pfnWriteAt = SessionWriteAt;
    o->pfnReadAt = SessionReadAt;

    // Zero-filled by calloc: large areas come as untouched pages, so only what
    // the core uses becomes resident.
    o->pWorkAreaBuffer = calloc(1, o->nWorkAreaSize);
    if (!o->pWorkAreaBuffer) {
        SES_ERROR("Can't allocate memory for pWorkAreaBuffer");
        FreeResources(s);
        return -1;
    }
    o->pMoovBuffer = calloc(1, o->nMoovBufferSize);
    if (!o->pMoovBuffer) {
        SES_ERROR("Can't allocate memory for pMoovBuffer");
        FreeResources(s);
        return -1;
    }

    s->hInstance = Orvex_LibOpen(o);
    if (!s->hInstance) {
        SES_ERROR("Can't Open Library Instance");
        FreeResources(s);
        return -1;
    }
    s->pTrackParams = static_cast<StreamDesc*>(calloc(1, sizeof(StreamDesc)));
    if (!s->pTrackParams) {
        SES_ERROR("Can't allocate memory for pTrackParams");
        FreeResources(s);
        return -1;
    }
    s->stRegisterReq.pStreamDesc = s->pTrackParams;
    if (MakeMP4File(s, szOutputFileName) != 0) {
        SES_ERROR("Failed to Generate MP4File");
        FreeResources(s);
        return -1;
    }
    s->nState = kStateStarted;
    return 0;
}

int MakeMP4File(MP4_Relateddata* s, const char* szOutputFileName) {
    if (!s || !szOutputFileName) {
        SES_ERROR("NULL Found In Make MP4 File");
        return -1;
    }
    // Written under a temporary name beside the file it replaces, so a run
    // that dies on the way leaves that file as it was. A fragmented recording
    // into a new path is written under its own name: cut short, it plays up
    // to its last fragment where its user looks for it.
    FILE* pFile = OutputFileCreate(&s->stOutputFile, szOutputFileName, s->nFragmentMs != 0);
    if (!pFile) {
        // As cp says it: the path and the system's reason.
        SES_ERROR("Cannot open %s for writing: %s", szOutputFileName, OutputFileReason(&s->stOutputFile));
        SES_ERROR("MP4 output file open failure.\\n");
        return -1;
    }
    OutputWriterStart(&s->stWriter, pFile);
    return 0;
}

int Stop() {
    MP4_Relateddata* s = pMP4_Relateddata;
    if (!s) {
        SES_ERROR("NULL FOUND IN STOP");
        return -1;
    }
    if (Orvex_MuxDeInit(s) != 0) {
        SES_ERROR("Library Failed - MP4_MuxDeInit() Failed!!");
        return -1;
    }
    s->bFinished = 1;
    if (FreeResources(s) != 0) {
        SES_ERROR("Free Allocated Memory Failed!!");
        return -1;
    }
    s->nState = kStateStopped;
    return 0;
}

void Exit() {
    MP4_Relateddata* s = pMP4_Relateddata;
    if (!s) {
        SES_ERROR("NULL Pointer Found In Exit");
        return;
    }
    if (s->nState != kStateStopped) {
        SES_ERROR("Library is not stopped");
        return;
    }
    s->hInstance = nullptr;
    s->nState = kStateExited;
    free(s);
    pMP4_Relateddata = nullptr;
}

int FreeResources(MP4_Relateddata* s) {
    if (!s) {
        SES_ERROR("NULL Found In freememories");
        return -1;
    }
    bool bClosed = true;
    if (s->stWriter.pFile) {
        FlushPending(s); // what was put stays in the file
        // A file system may report a failed write only now (quota, network
        // file systems).
        bClosed = OutputWriterClose(&s->stWriter);
        if (!bClosed) SES_ERROR("fclose() failed on the output file");
        // A complete file takes the output's place. After a failure a file
        // that sat there is kept as it was; without one, what was written
        // stays under the output name.
        const bool bComplete = s->bFinished && !s->bRunFailed && !s->stWriter.bFailed && bClosed;
        switch (OutputFileFinish(&s->stOutputFile, bComplete)) {
        case kOutputDone:
            break;
        case kOutputDiscarded:
            SES_INFO("The run failed: the file at the output path is kept as it was");
            break;
        case kOutputIsInput:
            bClosed = false;
            SES_ERROR("The output path now names an input file; the new file is removed and the input kept");
            break;
        case kOutputFailed:
            bClosed = false;
            SES_ERROR("Cannot put the output file in place (%s); the file at the output path is kept as it was",
                      OutputFileReason(&s->stOutputFile));
            break;
        case kOutputCopyFailed:
            bClosed = false;
            SES_ERROR("Copying into the output file failed midway (%s); it holds part of the new file",
                      OutputFileReason(&s->stOutputFile));
            break;
        }
        if (!bClosed) s->stWriter.bFailed = 1;
    }
    free(s->stOpenParams.pWorkAreaBuffer);
    s->stOpenParams.pWorkAreaBuffer = nullptr;
    free(s->stOpenParams.pMoovBuffer);
    s->stOpenParams.pMoovBuffer = nullptr;
    free(s->pTrackParams);
    s->pTrackParams = nullptr;
    s->stRegisterReq.pStreamDesc = nullptr;
    free(s->stOutputBufDescriptor.pBuf);
    s->stOutputBufDescriptor.pBuf = nullptr;
    s->hInstance = nullptr; // its work area is gone
    SES_INFO("Exit : FreeResources");
    return bClosed ? 0 : -1;
}

void ReleaseSession() {
    MP4_Relateddata* s = pMP4_Relateddata;
    if (!s) return;
    FreeResources(s);
    free(s);
    pMP4_Relateddata = nullptr;
}

int getCallbackFns(int nCount, PutDataFn* pOut) {
    SES_INFO("getCallbackFns \\n");
    if (nCount > 1) {
        SES_ERROR(" Invalid number of callback asked!");
        return 1;
    }
    if (!pOut) {
        SES_ERROR(" Invalid pointer passed for callback!");
        return 1;
    }
    *pOut = PutData;
    return 0;
}

// ---- Feeding -----------------------------------------------------------------

int PutData(stMediaFrame** ppFrame) {
    MP4_Relateddata* s = pMP4_Relateddata;
    if (!s || !ppFrame || !*ppFrame) {
        SES_ERROR("Null Pointer Found in PutData");
        return -1;
    }
    if (s->nState != kStateStarted) {
        SES_ERROR("Library is not initialized");
        return -1;
    }
    if (s->stWriter.bFailed) {
        SES_ERROR("Output file write failed before; no more frames are taken");
        return -1;
    }
    stMediaFrame* f = *ppFrame;
    if (!s->bStreamsRegistered && RegisterStreams(s) != 0) return -1;

    const bool bVideo = f->nStreamType == 0;
    if (bVideo && s->bVideoRegistered) {
        f->nDecodeTimeMs = TimeVideoFrame(s, f);
        s->nPutCodec = s->stVideoFormat.nCodec;
        const stVideoFormatRec* v = &s->stVideoFormat;
        s->fVideoEndSec = static_cast<double>(f->nDecodeTimeMs + static_cast<uint64_t>(s->nFrameDurationMs)) /
                          (v->nMediaTimescale ? v->nMediaTimescale : 1000.0);
    } else if (f->nStreamType == 1 && s->bAudioRegistered) {
        stAudioFormatRec* au = &s->stAudioFormat;
        const CodecRow* pRow = CodecRowOf(au->nCodec);
        float fDuration = au->fFrameDurationMs;
        // A frame of one sample a byte lasts its bytes, so a short last frame
        // is not stretched to a whole one.
        if (pRow->bSamplePerByte && f->nSize != pRow->nSamplesPerFrame && au->nSampleRate != 0)
            fDuration = AudioFrameDurationMs(f->nSize, au->nSampleRate);
        if (au->nMediaTimescale) // in samples
            s->nFrameDurationMs = pRow->bSamplePerByte ? f->nSize : pRow->nSamplesPerFrame;
        else
            s->nFrameDurationMs = TakeFrameDuration(fDuration, &au->fDurationRemainder);
        f->nDecodeTimeMs = s->nNextAudioDecodeTimeMs;
        s->nNextAudioDecodeTimeMs += static_cast<uint64_t>(s->nFrameDurationMs);
        s->stSampleInfo.nCompositionOffsetMs = 0;
        s->nPutCodec = au->nCodec;
    } else {
        return 0;
    }
    const int nResult = GetMediaFrame(s, f);
    if (nResult != 0) {
        if (bVideo)
            SES_ERROR("Failed to Get Media Frame for Video");
        else
            SES_ERROR("Failed to Get Media Frame for Audio");
        // A refusal of the core keeps the buffer so that Stop can still
        // finish the file with every sample recorded so far; after a failed
        // write the file cannot be finished.
        if (nResult == -1) {
            free(s->stOutputBufDescriptor.pBuf);
            s->stOutputBufDescriptor.pBuf = nullptr;
        }
        return -1;
    }
    return 0;
}

int GetMediaFrame(MP4_Relateddata* s, stMediaFrame* f) {
    if (!s || !f) {
        SES_ERROR("NULL Pointer Found\\n");
        return -1;
    }
    s->stSampleInfo.nFrameType = 0;
    s->stSampleInfo.bEvent = 0;
    // Annex B codings have frame types, from what the cutter found.
    const CodecRow* pRow = CodecRowOf(s->nPutCodec);
    if (pRow && pRow->nNalHeaderBytes != 0 && f->pWriteBuffer) ClassifyAnnexBFrame(s, f);
    s->stInputBufDesc.pBuf = f->pWriteBuffer;
    s->stSampleInfo.nSize = f->nSize;
    // The frame says which stream it belongs to.
    s->nCurStreamId = f->nStreamType == 0 ? s->nVideoStreamId : s->nAudioStreamId;
    EnsureOutputRoom(s, f);
    if (s->stWriter.bFailed) return -1; // waiting frames did not reach the file
    const int nResult = Orvex_PutMediaData(s);
    if (nResult == static_cast<int>(MUX_ERR_WORKAREA)) {
        SES_ERROR("UnSufficient Memory");
        return MUX_ERR_WORKAREA;
    }
    if (nResult == -1) return -1; // a failed write ends the feeding
    if (nResult != static_cast<int>(MUX_OK)) {
        // A frame the core refuses is never dropped without a word: the run fails.
        SES_ERROR("The muxer refused a frame of %u bytes (status %u); the run fails",
                  static_cast<unsigned>(f->nSize), static_cast<unsigned>(nResult));
        return nResult;
    }
    return 0;
}

int Orvex_PutMediaData(MP4_Relateddata* s) {
    if (!s) {
        SES_ERROR("One of the argument of Orvex_PutMediaData() is wrong");
        return -1;
    }
    s->stSampleInfo.nDurationMs = static_cast<uint64_t>(s->nFrameDurationMs);
    s->stSampleInfo.nGapCount = 0;
    FileWriteDesc sResult;
    memset(&sResult, 0, sizeof sResult);
    WriteRequest sRequest;
    sRequest.nStreamId = s->nCurStreamId;
    sRequest.pInput = &s->stInputBufDesc;
    sRequest.pOutput = &s->stOutputBufDescriptor;
    sRequest.pSampleInfo = &s->stSampleInfo;
    sRequest.pResult = &sResult;
    const uint32_t nStatus = Orvex_Write(s->hInstance, &sRequest);
    if (nStatus != MUX_OK) {
        SES_ERROR("Orvex_Write() failed");
        return static_cast<int>(nStatus);
    }
    size_t nWritten = 0;
    switch (OutputApplyWrite(&s->stWriter, &s->stOutputBufDescriptor, &sResult, &nWritten)) {
    case kWriteOk: return static_cast<int>(MUX_OK);
    case kWriteNoSeek: SES_ERROR("Cannot position the output file"); break;
    case kWriteShort: SES_ERROR("fwrite() failed with %d bytes!!", static_cast<int>(nWritten)); break;
    }
    return -1;
}

// ---- Finishing ---------------------------------------------------------------

int Orvex_MuxDeInit(MP4_Relateddata* s) {
    SES_INFO("Enter: Orvex_MuxDeInit()\\n");
    if (!s) {
        SES_ERROR("One of the argument of Orvex_MuxDeInit() is wrong\\n");
        return -1;
    }
    // Every media byte reaches the file before the close; the close then
    // writes its final headers at the start of the output buffer.
    FlushPending(s);
    s->stWriter.nPendingHead = 0;
    s->stOutputBufDescriptor.nOffset = 0;
    if (s->stWriter.bFailed) {
        // Media bytes are missing from the file: a moov over them would
        // describe samples that are not there.
        SES_ERROR("Output file is incomplete: a write failed, the file is not finished");
        return -1;
    }
    FileWriteDesc sMoovWrite, sOutputWrite;
    memset(&sMoovWrite, 0, sizeof sMoovWrite);
    memset(&sOutputWrite, 0, sizeof sOutputWrite);
    CloseRequest sRequest;
    sRequest.pMoovWrite = &sMoovWrite;
    sRequest.pOutput = &s->stOutputBufDescriptor;
    sRequest.pOutputWrite = &sOutputWrite;
    sRequest.pSystemsBuf = nullptr; // no systems mode
    sRequest.pSystemsWrite = nullptr;
    const uint32_t nStatus = Orvex_LibClose(&sRequest, &s->hInstance);
    if (nStatus != MUX_OK) {
        SES_ERROR(" Orvex_LibClose() failed nReturnVal : %u \\n", nStatus);
        return -1;
    }
    // The moov behind the media data, then the completed leading headers
    // over their placeholder.
    size_t nWritten = 0;
    const OutputWriteResult eMoov = OutputWriteDesc(
        &s->stWriter, &sMoovWrite, static_cast<const uint8_t*>(s->stOpenParams.pMoovBuffer), &nWritten);
    if (eMoov != kWriteOk) {
        if (eMoov == kWriteNoSeek)
            SES_ERROR("Cannot position the output file");
        else
            SES_INFO(" fwrite() failed with %d bytes!! \\n", static_cast<int>(nWritten));
        return -1;
    }
    const OutputWriteResult eHead = OutputWriteDesc(
        &s->stWriter, &sOutputWrite, s->stOutputBufDescriptor.pBuf + s->stOutputBufDescriptor.nOffset, &nWritten);
    if (eHead != kWriteOk) {
        if (eHead == kWriteNoSeek)
            SES_ERROR("Cannot position the output file");
        else
            SES_ERROR(" fwrite() failed with %d bytes!! \\n", static_cast<int>(nWritten));
        return -1;
    }
    SES_INFO("Exit: Orvex_MuxDeInit()\\n");
    return 0;
}

bool AudioIsDue(const MP4_Relateddata* s) {
    if (!s || !s->bAudioPresent) return false;
    const stAudioFormatRec* au = &s->stAudioFormat;
    const double fNext = static_cast<double>(s->nNextAudioDecodeTimeMs) / (au->nMediaTimescale ? au->nMediaTimescale : 1000.0);
    return fNext < s->fVideoEndSec;
}
