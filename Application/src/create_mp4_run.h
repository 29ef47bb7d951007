// The front end's internal entry: Create_MP4 with a sink for its log lines and
// a progress callback. Only hosts linking the static twin (orvex_app_static)
// reach it; libOrvex_App.so exports Create_MP4 alone.
#pragma once

#include <stdint.h>

struct CreateMp4Options {
    void* pUser;
    // Each log line as Create_MP4 would print it (newline included); null: printf to stdout.
    void (*pfnLine)(void* pUser, const char* szLine);
    // Input bytes consumed so far and in all; called once before the first frame and then
    // now and then (at most every ~1 MiB or so); null: none.
    void (*pfnProgress)(void* pUser, uint64_t nInputBytesDone, uint64_t nInputBytesTotal);
    // 0: the millisecond timing of Create_MP4 (its bytes); 1: exact timescales.
    uint8_t bExactTiming;
    // Called with the temporary file's path once it exists, for a signal
    // handler to remove, and with null once there is none to remove (it has
    // the output's name, is being copied into the existing output, or is
    // gone); null: not told.
    void (*pfnTempFile)(void* pUser, const char* szTempPath);
    // Per-frame times of the video, in presentation order, in units of 1/nVideoTimesPerSecond
    // s, each exact or rounded to the nearest unit (the caller keeps them for the call); null:
    // every frame lasts one frame at the rate. Their count must be the stream's frame count:
    // a run whose stream has another count fails before anything is written. The track's clock
    // holds them exactly where it can (see ChooseVideoClock); its time line starts at the first.
    const int64_t* pVideoTimes = nullptr;
    uint64_t nVideoTimes = 0;
    uint32_t nVideoTimesPerSecond = 0;
    // With times: 1, the last frame lasts one frame at the rate; 0, as long as the one before it.
    uint8_t bLastFrameAtRate = 0;
    // Fragmented layout: fragments of about this many milliseconds, video and
    // audio interleaved, playable while written and after a crash up to the
    // last complete fragment; 0: one mdat and a moov at the end.
    uint32_t nFragmentMs = 0;
    // With nFragmentMs: 1, a clean close finishes a normal MP4 (a complete moov at the end, the
    // fragment headers made free boxes, no sample byte moved) instead of the fragments' index.
    uint8_t bFinalize = 0;
};

// Create_MP4 is Create_MP4_Run(nullptr, ...same 15 arguments...).
int Create_MP4_Run(const CreateMp4Options* pOptions, int nVideoFlag, const char* szVideoFileName,
                   const char* szVideoFormat, int nVideoWidth, int nVideoHeight, int nVideoFrameRate,
                   int nVideoFrameCount, int nAudioFlag, const char* szAudioFileName,
                   const char* szAudioFormat, int nAudioSampleRate, int nAudioFrameCount,
                   int nAudioLength, const char* szOutputFileName, int nFrameCountFactor);
