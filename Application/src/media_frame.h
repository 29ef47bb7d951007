// What the front end hands the writer session: the stream settings of one
// call, parsed once, and each frame as the cutter describes it. The front end
// and the session both include this header and not each other's.
#pragma once

#include <stdint.h>

#include "frame_cutter.h"
#include "orvex_muxer.h"

// The format names a caller may give, parsed once from the argument strings.
enum class VideoFormat : uint8_t { Unknown, H264, Mjpeg, H265 };
enum class AudioFormat : uint8_t { Unknown, AacLc, Ulaw, Alaw };

// The muxer core's codec number of a format (ORVEX_CODEC_*), kNoCodec for Unknown.
constexpr int32_t kNoCodec = -1;
inline int32_t VideoCodecOf(VideoFormat eFormat) {
    switch (eFormat) {
    case VideoFormat::H264: return ORVEX_CODEC_H264_BASELINE;
    case VideoFormat::Mjpeg: return ORVEX_CODEC_JPEG;
    case VideoFormat::H265: return ORVEX_CODEC_HEVC;
    default: return kNoCodec;
    }
}
inline int32_t AudioCodecOf(AudioFormat eFormat) {
    switch (eFormat) {
    case AudioFormat::AacLc: return ORVEX_CODEC_AAC;
    case AudioFormat::Ulaw: return ORVEX_CODEC_ULAW;
    case AudioFormat::Alaw: return ORVEX_CODEC_ALAW;
    default: return kNoCodec;
    }
}

// FrameUnit and kMaxFrameUnits: the units the cutter lists (frame_cutter.h).

// One frame handed to the session. The cutter fills the size and, for H.264
// and H.265, what it found while cutting (units, sync, slice), so the session
// need not look into the frame; the core still walks its start codes when it
// writes the sample.
struct stMediaFrame {
    int32_t nStreamType; // 0 video, 1 audio
    uint8_t* pWriteBuffer;
    uint32_t nSize;
    // H.264 and H.265: the first slice behind a start code (a unit with the
    // forbidden bit set passes for none) decides the sample's type.
    uint8_t bSync;     // it is an IDR slice (H.265: of an IRAP picture)
    uint8_t bHasSlice; // there is one
    // Units in front of that slice the session reports as invalid: forbidden
    // bit set, or a type that is neither a slice nor 6 to 13 (H.265: nor a
    // parameter set, delimiter, SEI, end of sequence or bitstream, filler).
    uint32_t nInvalidUnits;
    uint8_t bUnitsTruncated;
    uint32_t nUnits;
    FrameUnit aUnits[kMaxFrameUnits];
    // Video: the frame is presented at the decode time of the frame this many
    // frames after it in decode order (before it when negative); 0 without
    // reordering.
    int32_t nPresentSlot;
    // Set by PutData: the decode time the session gave the frame, in its
    // track's media timescale (milliseconds unless the run asked for exact timing).
    uint64_t nDecodeTimeMs;
};

// The stream settings Init takes (from the copied and checked arguments).
struct SessionStreams {
    uint8_t bVideo; // the video flag is non-zero
    VideoFormat eVideoFormat;
    int32_t nVideoWidth;
    int32_t nVideoHeight;
    int32_t nVideoFrameRate; // frames per second times 1000
    int64_t nVideoFrameCount;
    uint8_t bAudio; // the audio flag is non-zero
    AudioFormat eAudioFormat;
    int32_t nAudioSampleRate;
    uint8_t nAudioChannels; // AAC: channel_configuration of the first ADTS header
    uint8_t nAudioProfile;  // AAC: profile field of the first ADTS header (object type - 1)
    // Timescales that hold the frame and sample rates exactly (orvex-mp4's
    // default); 0: milliseconds, Create_MP4's timing and bytes.
    uint8_t bExactTiming;
    // Per-frame video times (CreateMp4Options); null: the rate times the frames.
    const int64_t* pVideoTimes = nullptr;
    uint64_t nVideoTimes = 0;
    uint32_t nVideoTimesPerSecond = 0;
    uint8_t bLastFrameAtRate = 0;
    // Fragmented layout (CreateMp4Options.nFragmentMs); 0: one mdat.
    uint32_t nFragmentMs = 0;
    uint8_t bFinalize = 0; // CreateMp4Options.bFinalize
};
