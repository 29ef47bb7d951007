// Per-frame presentation times of a video track: the text list recorders and
// Matroska tools exchange ("# timestamp format v2", then one time in
// milliseconds per frame, in presentation order), and the track clock that
// holds such times without letting two frames meet.
// Fixed size, no heap, no I/O; the caller owns every buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum TimestampsFault : uint8_t {
    kTimestampsOk = 0,
    kTimestampsNoHeader,   // the first line is not the format line
    kTimestampsNotANumber, // a line that is neither blank, a comment nor a number
    kTimestampsNotRising,  // a time not later than the one before it
};

struct TimestampsRead {
    uint8_t eFault;
    uint64_t nLine;  // the line at fault, from 1
    uint64_t nCount; // times read (up to the fault)
    // Units per second of the times written out: 1000 x 10^d, d the most
    // decimals any line has (at most 6; further digits are rounded away).
    uint32_t nUnitsPerSecond;
};

// Reads the list in [pText, pText + nSize). The first nCapacity times go to
// aTimes (null with 0 to learn the count first), each in units of
// 1/nUnitsPerSecond s. Blank lines and lines starting with '#' are skipped;
// "timecode" is taken for "timestamp" in the format line, as older lists
// write it.
void ReadTimestampsV2(const char* pText, size_t nSize, int64_t* aTimes, uint64_t nCapacity,
                      TimestampsRead* pOut);

// Where a track's times come from: frame i is at VideoClockTime(c, aTimes[i])
// units of nTimescale per second, counted from the first frame.
struct VideoClock {
    uint32_t nTimescale;
    // Every time is a multiple of this many units: the frame period of a rate
    // the times sit on (1001 at 30000 for 29.97 fps); 1 when they sit on none.
    uint32_t nGrid;
    uint32_t nUnitsPerSecond; // of the given times
    int64_t nOrigin;          // the first time
};

// The clock for nCount rising times (nCount >= 1) given in units of
// 1/nUnitsPerSecond s, each exact or rounded to the nearest unit:
//  1. the frame period of a common rate (nNominalTimescale/nNominalDelta
//     first when non-zero, then 23.976 ... 60 fps) when every time lies
//     within half a unit of a whole number of periods: a constant stream
//     written in rounded milliseconds stays constant, and dropped frames
//     leave whole periods;
//  2. else the smallest multiple of 1000 per second that holds every time
//     exactly (1000 for whole milliseconds, 1000000 for three decimals);
//  3. else 1000000, rounded.
// A clock in which the step from one frame to the next exceeds 2^31 - 1
// units (a 36-minute gap at 1000000) is passed over for the next coarser
// one: 100000, 10000, 1000 ... per second, rounded. False when a clock gives
// two frames one time (*pnClash is then the index of the later one) or none
// holds the gaps.
bool ChooseVideoClock(const int64_t* aTimes, uint64_t nCount, uint32_t nUnitsPerSecond, uint32_t nNominalTimescale,
                      uint32_t nNominalDelta, VideoClock* pOut, uint64_t* pnClash);

// A given time in the clock's units, from the first frame on.
uint64_t VideoClockTime(const VideoClock* pClock, int64_t nTime);
