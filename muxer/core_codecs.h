// What the core does for each codec number: one row per codec. The write
// path, the registration, the fragmented layout and the sample descriptions
// consult the row and name no codec themselves; a codec is added by its enum
// value, its row and the functions the row points to.
#pragma once

#include <cstdint>

#include "core.h"

// Puts one frame as its sample at the output cursor (not advancing it); *pL
// is the sample's length. *pbNotOutput: a picture a decoder does not output
// (it leaves the edit list's start alone).
using PlacePayloadFn = uint32_t (*)(Instance* pInst, StreamRecord* pStream, const uint8_t* pIn, uint32_t nSize,
                                    uint32_t* pL, bool* pbNotOutput);
// The boxes inside a visual sample entry behind its fixed fields (decoder
// configuration, pixel aspect) for the sample description pSets (H.264's
// chain of descriptions; the others have one and ignore it).
using EntryBoxesFn = uint32_t (*)(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets* pSets);
// The four characters of the sample entry; null when the codec has none.
using EntryTypeFn = const char* (*)(const StreamRecord* pStream);
// The sample aspect ratio a track's first description declares, reduced;
// false for square, unspecified or unreadable ones.
using SampleAspectFn = bool (*)(const StreamRecord* pStream, uint32_t* pH, uint32_t* pV);

// What a write may change of a stream's decoder configuration records, kept
// so that a failed write leaves no trace.
union CodecSnapshot {
    AvcParamSets stAvc; // the last description
    Mp4vConfig stMp4v;
    HevcParamSets stHevc;
};
// Takes the snapshot before the write; puts it back after the stream record
// itself was restored.
using SaveConfigFn = void (*)(const StreamRecord* pStream, CodecSnapshot* pSnapshot);
using RestoreConfigFn = void (*)(StreamRecord* pStream, const CodecSnapshot& stSnapshot);
// Bytes of decoder configuration the stream's samples brought (parameter
// sets, headers), which the moov carries.
using ConfigBytesFn = uint64_t (*)(const StreamRecord* pStream);

struct PacketizerState;
struct SdpText;
// The RTP packetiser of the codec's payload format (hint/rtp_hint.h).
using PacketizeFn = uint32_t (*)(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize,
                                 uint32_t nSamplePos, PacketizerState* pState);
// The rtpmap encoding text, and the SDP lines of a hint stream (hint/sdp.h).
using RtpmapFn = uint32_t (*)(SdpText* pSdp, const StreamParams* pParams);
using SdpFn = uint32_t (*)(StreamRecord* pHintStream, SdpText* pSdp);

struct CoreCodec {
    int32_t nKind; // the stream kind the codec's sample entry is for
    PlacePayloadFn pfnPlace;
    EntryTypeFn pfnEntryType;
    EntryBoxesFn pfnEntryBoxes = nullptr;     // null: the entry holds no box
    SampleAspectFn pfnSampleAspect = nullptr; // null: square pixels
    // null: the codec keeps no configuration from its samples
    SaveConfigFn pfnSaveConfig = nullptr;
    RestoreConfigFn pfnRestoreConfig = nullptr;
    ConfigBytesFn pfnConfigBytes = nullptr;
    // The RTP payload format; null: the codec gets no hint track.
    PacketizeFn pfnPacketize = nullptr;
    RtpmapFn pfnRtpmap = nullptr;
    SdpFn pfnSdp = nullptr;
    // Packets carry the picture's composition offset (video).
    uint8_t bRtpCompositionOffset = 0;
    uint8_t bNeedsConfig = 0; // StreamDesc.pCodecConfig is required
    // Which CodecConfig field holds the channel count (which must not be 0):
    // kNoChannels, kChannelsSecond (nChannels) or kChannelsFirst (nG711Channels).
    uint8_t nChannelField = 0;
    // Systems-mode command streams: the payload goes behind the bytes the
    // caller has in its systems buffer.
    uint8_t bBehindSystemsBuffer = 0;
    // Every sample is a sync sample whatever the frame says (intra-only video).
    uint8_t bAllSync = 0;
    // The sample entry is built from what the first sample carries.
    uint8_t bEntryFromFirstSample = 0;
    // The fragmented layout's entry meets the common media application format.
    uint8_t bCmaf = 0;
    // Samples per frame are CodecConfig.nSamplesPerFrame when given (G.711).
    uint8_t bConfigSamplesPerFrame = 0;
};

constexpr uint8_t kNoChannels = 0, kChannelsSecond = 1, kChannelsFirst = 2;

// The row of a codec number; null for a number no codec has.
const CoreCodec* CoreCodecOf(int32_t nCodec);
// The RTP hint generator packetises the codec.
inline bool IsHintable(const CoreCodec* pRow) { return pRow && pRow->pfnPacketize; }
// The row of a stream's codec; null for hint streams and unknown numbers.
const CoreCodec* CoreCodecOfStream(const StreamRecord* pStream);
// The channel count of an audio configuration by its codec's rule; 0 when
// the codec has none.
uint32_t ChannelsOf(const CoreCodec* pRow, const CodecConfig* pConfig);
