// Writer session: the heap buffers the muxer core works in, the output file,
// stream registration, per-frame timing and classification, and every write to
// the file. One session per Create_MP4 call, reached through pMP4_Relateddata.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "media_frame.h"
#include "orvex_muxer.h"
#include "output_file.h"
#include "video_timestamps.h"

struct stAudioFormatRec {
    int32_t nCodec; // 6 AAC-LC, 8 G.711 u-law, 9 G.711 A-law
    uint32_t nStreamId;
    uint8_t nChannels;
    uint8_t nProfile; // AAC: the ADTS profile field (1 for AAC-LC)
    uint32_t nSampleRate; // Hz: 88200 and 96000 do not fit 16 bits
    uint32_t nBitrate;
    float fFrameDurationMs;   // one 1024-sample frame
    float fDurationRemainder; // fraction of a millisecond carried to the next frame
    // Exact timing: the track's timescale is the sample rate and durations are
    // samples (1024 per AAC frame, one per G.711 byte); 0: milliseconds.
    uint32_t nMediaTimescale;
};

struct stVideoFormatRec {
    int32_t nCodec; // 0 H.264, 5 Motion JPEG, 12 H.265
    uint32_t nStreamId;
    uint16_t nWidth;
    uint16_t nHeight;
    float fFrameDurationMs;
    float fDurationRemainder; // carried by the video clock
    uint64_t nFrameCount;
    uint32_t nFrameRate; // frames per second times 1000
    // Exact timing: every frame lasts nFrameDelta units of a timescale of
    // nMediaTimescale per second; 0: milliseconds.
    uint32_t nMediaTimescale;
    uint32_t nFrameDelta;
    // Per-frame times (the caller's, for the call): frame n in presentation
    // order is at VideoClockTime(&stClock, pTimes[n]) in nMediaTimescale
    // units; the last lasts nLastDuration. Null: the rate times the frames.
    const int64_t* pTimes;
    uint64_t nTimes;
    VideoClock stClock;
    uint64_t nLastDuration;
};

// Decode times of the video frames, computed once each and ahead of the
// frame being put as far as a reordered frame's presentation slot reaches.
constexpr uint32_t kVideoClockFrames = 256;

// Session states.
enum { kStateAllocated = 0, kStateInitialised = 1, kStateStarted = 2, kStateStopped = 4, kStateExited = 255 };

struct MP4_Relateddata {
    uint32_t nVideoStreamId;
    uint32_t nCurStreamId;
    int64_t nFrameDurationMs;
    uint32_t nAudioStreamId;
    uint8_t bVideoPresent;
    uint8_t bAudioPresent;
    uint8_t bStreamsRegistered;
    uint8_t nState;
    Instance* hInstance;
    OpenParams stOpenParams;
    SampleInfo stSampleInfo;
    BufDesc stInputBufDesc;
    BufDesc stOutputBufDescriptor;
    RegisterRequest stRegisterReq;
    StreamDesc* pTrackParams; // the stream description stRegisterReq points to
    stAudioFormatRec stAudioFormat;
    stVideoFormatRec stVideoFormat;
    int32_t nPutCodec;
    uint8_t bVideoRegistered;
    uint8_t bAudioRegistered;
    // The writes into the output file; media bytes wait in
    // stOutputBufDescriptor and go to the file in large writes. After a
    // failed write (stWriter.bFailed) the file can no longer be consistent,
    // so no further frame is taken and Stop fails.
    OutputWriter stWriter;
    // Where pOutputFile is written and how it takes the output's place when
    // the session ends.
    OutputFile stOutputFile;
    // Stop finished the file (moov written).
    uint8_t bFinished;
    // The front end's run failed (a refused frame, a stream that changes
    // midway, an exhausted work area): the file may be finished, but an old
    // file at the output path is kept.
    uint8_t bRunFailed;
    // Video frame n's decode time is aVideoDecodeTimeMs[n % kVideoClockFrames]
    // for n in [nVideoFramesTimed - kVideoClockFrames, nVideoFramesTimed).
    uint64_t aVideoDecodeTimeMs[kVideoClockFrames];
    uint64_t nVideoFramesTimed;
    uint64_t nNextVideoDecodeTimeMs; // of frame nVideoFramesTimed
    uint64_t nVideoFramesPut;
    uint64_t nNextAudioDecodeTimeMs;
    // Fragmented layout: the fragment duration and the end of the video put
    // so far in seconds (the front end feeds audio up to it).
    uint32_t nFragmentMs;
    uint8_t bFinalize;
    double fVideoEndSec;
};

extern MP4_Relateddata* pMP4_Relateddata;

typedef int (*PutDataFn)(stMediaFrame**);

// Allocates and zeroes the session record and makes it current.
int AllocateSession();
int Init(const SessionStreams* pStreams);
int Start(const char* szOutputFileName, int32_t nAudioFrameCount);
int PutData(stMediaFrame** ppFrame);
int Stop();
void Exit();
int FreeResources(MP4_Relateddata* pSession);
int MakeMP4File(MP4_Relateddata* pSession, const char* szOutputFileName);
int getCallbackFns(int nCount, PutDataFn* pOut);
int GetMediaFrame(MP4_Relateddata* pSession, stMediaFrame* pFrame);
int Orvex_PutMediaData(MP4_Relateddata* pSession);
int Orvex_MuxDeInit(MP4_Relateddata* pSession);
// Fragmented layout: whether the next audio frame starts before the end of
// the video put so far, so the front end feeds it first.
bool AudioIsDue(const MP4_Relateddata* pSession);
// Releases whatever the current session still holds and frees the record; for
// runs that end before a successful Stop.
void ReleaseSession();
