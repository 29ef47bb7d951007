// The steps of a Create_MP4 call, one file each: the arguments
// (create_mp4_arguments.cpp), the counting (create_mp4_counting.cpp), the
// cutting (create_mp4_cutting.cpp), the feeding (create_mp4_feeding.cpp) and
// the run that calls them (OrvexApp.cpp). What they share of one another.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "OrvexApp.h"

struct CodecRow;

namespace create_mp4 {

// Reads go to the kernel in pieces of 128 KiB, which copy out of the page cache
// about twice as fast as larger ones; the cutting window itself is larger, so
// most frames lie in it whole.
constexpr size_t kReadChunk = 128u << 10;
constexpr size_t kAlign = 64; // window and counting blocks, and their file offsets

// What one call holds while it runs.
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

// Arguments: copies and checks them and the inputs; -1 ends the call before
// any session exists.
int CheckArguments(int nVideoFlag, const char* szVideoFileName, const char* szVideoFormat,
                   int nVideoWidth, int nVideoHeight, int nVideoFrameRate, int nVideoFrameCount,
                   int nAudioFlag, const char* szAudioFileName, const char* szAudioFormat,
                   int nAudioSampleRate, int nAudioFrameCount, int nAudioLength,
                   const char* szOutputFileName, int nFrameCountFactor);

// Cutting: the first frame of an Annex B stream starts at the zeros of its
// first start code, that of a Motion JPEG stream at its first start-of-image
// marker.
void SkipToFirstFrame(RelateddataHandle* h, const CodecRow* pRow);

// Feeding: every video frame, in file order; every audio frame. False when a
// frame failed.
bool FeedVideo(RunState* r);
bool FeedAudio(RunState* r);
// Progress of the feeding, to the caller's callback.
void ReportProgress(RunState* r, uint64_t nStreamPos, bool bNow);

// The run: opens an input for reading (null for anything but a regular file).
FILE* OpenInput(const char* szPath);

} // namespace create_mp4
