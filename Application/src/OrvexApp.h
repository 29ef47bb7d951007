// Create_MP4 front end: argument checks and copies, input scanning, frame
// cutting, and the run from the first check to the closed file.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "media_frame.h"
#include "frame_cutter.h"
#include "order_reader.h"
#include "picture_order.h"

#if defined(_WIN32)
#define ORVEX_APP_EXPORT // Orvex_App.def lists the exports
#else
#define ORVEX_APP_EXPORT __attribute__((visibility("default")))
#endif

extern "C" ORVEX_APP_EXPORT int Create_MP4(int nVideoFlag, const char* szVideoFileName,
                                           const char* szVideoFormat, int nVideoWidth,
                                           int nVideoHeight, int nVideoFrameRate,
                                           int nVideoFrameCount, int nAudioFlag,
                                           const char* szAudioFileName, const char* szAudioFormat,
                                           int nAudioSampleRate, int nAudioFrameCount,
                                           int nAudioLength, const char* szOutputFileName,
                                           int nFrameCountFactor);

constexpr size_t kPathChars = 256;  // 255 characters and the NUL
constexpr size_t kFormatChars = 12; // 11 characters and the NUL

// Copies of the arguments of the current call (process-wide).
struct stCreateParams {
    int32_t nVideoFlag;
    char szVideoFileName[kPathChars];
    char szVideoFormat[kFormatChars];
    int32_t nVideoHeight;
    int32_t nVideoWidth;
    int32_t nVideoFrameRate; // frames per second times 1000
    int64_t nVideoFrameCount;
    int32_t nAudioFlag;
    char szAudioFileName[kPathChars];
    char szAudioFormat[kFormatChars];
    int32_t nAudioSampleRate;
    int32_t nAudioFrameCount;
    int64_t nAudioLength;
    char szOutputFileName[kPathChars];
    int32_t nFrameCountFactor;
    uint8_t nAudioChannels; // channel_configuration of the first ADTS header; 1 otherwise
    uint8_t nAudioProfile;  // profile field of the first ADTS header (object type - 1); 1 (LC) otherwise
    // szVideoFormat and szAudioFormat parsed, once, as they are copied
    VideoFormat eVideoFormat;
    AudioFormat eAudioFormat;
};

extern stCreateParams gstCreateParams;

// A sliding block of an input file: bytes [nBase, nBase + nLen) are in pBuf.
// Frames are handed to the session straight from here, so each byte of an
// input is read from the file once.
struct InputWindow {
    uint8_t* pBuf;  // 64-byte aligned
    size_t nCap;
    size_t nHead;   // unused bytes in front: nBase lies at pBuf + nHead, nHead = nBase mod 64
    uint64_t nBase;
    size_t nLen;
    uint64_t nLimit; // no byte at or past this offset is read; 0 = up to the end of the file
    uint8_t bEnd;    // the file (or the limit) gave no more bytes
    // Frames waiting for their presentation times stay resident: with bKeep
    // set, no byte at or after nKeepFrom is dropped when the window moves on.
    uint8_t bKeep;
    uint64_t nKeepFrom;
};

// A cut H.264 or H.265 frame whose presentation time is not known yet, with
// its own descriptor as the cutter left it (size, flags, units): later cuts
// reuse the cutter's descriptor, and the session must get this frame's.
struct PendingFrame {
    uint64_t nStart;
    stMediaFrame stCut;
};
// The reader holds no more, and the feeding takes what it has ready after
// every frame.
constexpr uint32_t kMaxPendingFrames = kPictureOrderMaxPending;

// Front-end context of one call.
struct RelateddataHandle {
    FILE* pVideoFile;
    FILE* pAudioFile;
    uint16_t nVideoCodec;
    uint16_t nAudioCodec;
    uint64_t nFrameStart;   // where the frame being cut begins
    uint64_t nScanPos;      // after a cut: where the next frame begins
    uint64_t nVideoFileLen;
    uint64_t nAudioOffset;  // the next audio frame
    uint64_t nAudioFileLen;
    InputWindow stVideoWin;
    InputWindow stAudioWin;
    // The video and audio cutters (codec layer), and the frames they describe.
    FrameCutter stVideoCutter;
    FrameCutter stAudioCutter;
    CutFrame stVideoCut;
    CutFrame stAudioCut;
    // Presentation order (H.264, H.265): the coding's reader takes the units
    // of each frame the cutter lists; frames wait in pPending (a ring of
    // kMaxPendingFrames, decode order, allocated with the reader) until it
    // has their presentation slots.
    const OrderReader* pOrderReader;
    void* pOrder; // its record
    // What the core will do with the parameter sets (codec_row.h), to say so.
    ParamSetTracker stParamSets;
    PendingFrame* pPending;
    uint32_t nPendingFirst;
    uint32_t nPendingCount;
    uint64_t nFramesCut; // decode index of the next frame
};

// Which file PutDataInBuffer cuts (process-wide).
enum { kCurStreamNone = 0, kCurStreamVideo = 1, kCurStreamAudio = 2 };
extern int gnCurrentStream;

// Counters: the file is read once; an unreadable file counts 0.
uint64_t GetH264FrameCount(const char* szPath);
uint64_t GetMJPEGFrameCount(const char* szPath);
// Length of an open file; leaves it positioned at its start.
uint64_t GetFileLength(FILE* pFile);

int GetFormat(RelateddataHandle* pHandle);
int PutDataInBuffer(RelateddataHandle* pHandle, stMediaFrame* pFrame);

// Makes [nFrom, nFrom + nNeed) of the file resident in the window as far as
// the file holds it; *pAvail receives the bytes resident from nFrom on. False
// only when the window cannot grow.
bool WindowFetch(FILE* pFile, InputWindow* pWin, uint64_t nFrom, size_t nNeed, size_t* pAvail);
inline uint8_t* WindowAt(const InputWindow* pWin, uint64_t nPos) {
    return pWin->pBuf + pWin->nHead + (nPos - pWin->nBase);
}
void WindowRelease(InputWindow* pWin);
