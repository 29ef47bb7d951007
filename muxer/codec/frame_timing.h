// Frame timing that Create_MP4's session and core hosts share, so a host can
// time a stream exactly as Create_MP4 does: exact timescales (a track clock
// that holds the frame or sample rate) or Create_MP4's whole milliseconds,
// whose float frame durations carry their remainder from frame to frame.
// No state; allocates nothing.
#pragma once

#include <stdint.h>

// The core's bound for StreamDesc.nMediaTimescale.
constexpr uint32_t kMaxExactTimescale = (1u << 20) - 1;

// The exact timescale and frame duration of a rate in frames per 1000 s: the
// NTSC family (23.976, 29.97, 59.94 ... = N000/1001 fps) as N000 with 1001 per
// frame, any other rate as itself with 1000 per frame. False when the
// timescale would be too large for a track.
inline bool ExactVideoTiming(uint32_t nFrameRate, uint32_t* pTimescale, uint32_t* pDelta) {
    if (nFrameRate == 0) return false;
    const uint64_t nNominal = (static_cast<uint64_t>(nFrameRate) * 1001 + 500) / 1000;
    if (nFrameRate % 1000 != 0 && nNominal % 1000 == 0 && (nNominal * 1000 + 500) / 1001 == nFrameRate) {
        *pTimescale = static_cast<uint32_t>(nNominal);
        *pDelta = 1001;
    } else {
        *pTimescale = nFrameRate;
        *pDelta = 1000;
    }
    return *pTimescale <= kMaxExactTimescale;
}

// Millisecond timing: a video frame lasts this many ms (a float, as
// Create_MP4 keeps it) at nFrameRate frames per 1000 s.
inline float VideoFrameDurationMs(uint32_t nFrameRate) {
    return static_cast<float>(1000.0 / (static_cast<double>(nFrameRate) / 1000.0));
}

// The same for an audio frame of nSamples samples: an AAC frame and a whole
// G.711 frame (1024 samples) as 1024 / rate, a shorter one as its samples.
inline float AudioFrameDurationMs(uint32_t nSamples, uint32_t nSampleRate) {
    if (nSamples == 1024) return static_cast<float>(1024.0 / nSampleRate * 1000.0);
    return static_cast<float>(static_cast<double>(nSamples) * 1000.0 / nSampleRate);
}

// Whole milliseconds of the next frame; the fraction is carried in *pfRemainder.
inline int64_t TakeFrameDuration(float fFrameDurationMs, float* pfRemainder) {
    const float t = fFrameDurationMs + *pfRemainder;
    if (!(t >= 0.0f && t < 9.0e18f)) { // a rate of 0 never reaches a frame; keep the cast defined
        *pfRemainder = 0.0f;
        return 0;
    }
    const int64_t n = static_cast<int64_t>(t);
    *pfRemainder = t - static_cast<float>(n);
    return n;
}
