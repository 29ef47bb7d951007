// The core's codec rows.
#include "core_codecs.h"

#include "adts.h"
#include "boxes/sample_descriptions.h"
#include "hint/rtp_hint.h"
#include "hint/sdp.h"
#include "ingest.h"

namespace {

// The frame as it came.
uint32_t PlaceWhole(Instance* pInst, StreamRecord*, const uint8_t* pIn, uint32_t n, uint32_t* pL, bool*) {
    // The stream and the not-output flag go unnamed because nothing here depends on them: the flag
    // keeps whatever value the caller gave it. PlaceCopy's status is returned unchanged.
    return PlaceCopy(&CtxOf(pInst)->stOut, pIn, n, pL);
}

// The ADTS header (9 bytes when a CRC follows) is dropped.
uint32_t PlaceAdts(Instance* pInst, StreamRecord*, const uint8_t* pIn, uint32_t n, uint32_t* pL, bool*) {
    // The header length is read from the frame's second byte, so a shorter frame must be turned
    // away before pIn[1] is touched.
    if (n < 2) return MUX_ERR_OUTBUF;
    // In ADTS the lowest bit of this byte says that no CRC follows: 0xF1 means a 7-byte header,
    // 0xF0 a 9-byte one.
    const uint32_t h = AdtsHeaderLength(pIn[1]);
    // Keeps the unsigned n - h below from wrapping: 5 bytes with a 7-byte header would give
    // 4294967294. A frame that is only a header passes, with a payload length of 0.
    if (n < h) return MUX_ERR_OUTBUF;
    return PlaceCopy(&CtxOf(pInst)->stOut, pIn + h, n - h, pL);
}

// Makes one function per entry type that fits EntryTypeFn and ignores the stream. The parameter is
// the address of a named pointer because a string literal cannot itself be a template argument;
// the constants below therefore have to stay at namespace scope, where their addresses are
// constant expressions. H.265 has a function of its own, since its type depends on the stream.
template <const char* const* ppType>
const char* Named(const StreamRecord*) { return *ppType; }

constexpr const char* kAvc1 = "avc1";
constexpr const char* kMp4v = "mp4v";
constexpr const char* kMjpa = "mjpa";
constexpr const char* kMjpb = "mjpb";
constexpr const char* kJpeg = "jpeg";
constexpr const char* kMp4a = "mp4a";
constexpr const char* kUlaw = "ulaw";
constexpr const char* kAlaw = "alaw";
constexpr const char* kMp4s = "mp4s";

constexpr int32_t V = ORVEX_KIND_VIDEO, A = ORVEX_KIND_AUDIO;

// H.264, whatever the profile its codec number names.
constexpr CoreCodec kAvc = {
    .nKind = V, .pfnPlace = PlaceAvc, .pfnEntryType = Named<&kAvc1>, .pfnEntryBoxes = WriteAvcEntryBoxes,
    .pfnSampleAspect = AvcTrackSampleAspect, .pfnSaveConfig = SaveAvcConfig,
    .pfnRestoreConfig = RestoreAvcConfig, .pfnConfigBytes = AvcConfigBytes, .pfnPacketize = PacketizeAvcSample,
    .pfnRtpmap = AppendAvcRtpmap, .pfnSdp = EmitAvcSdp, .bRtpCompositionOffset = 1, .bEntryFromFirstSample = 1,
    .bCmaf = 1};

// Indexed by codec number.
constexpr CoreCodec kRows[] = {
    kAvc, kAvc, // H.264 Baseline, H.264 Main
    // MPEG-4 Visual
    {.nKind = V, .pfnPlace = PlaceMp4v, .pfnEntryType = Named<&kMp4v>, .pfnEntryBoxes = WriteEsdsEntryBoxes,
     .pfnSaveConfig = SaveMp4vConfig, .pfnRestoreConfig = RestoreMp4vConfig, .pfnConfigBytes = Mp4vConfigBytes,
     .pfnPacketize = PacketizeMp4vSample, .pfnRtpmap = AppendMp4vRtpmap, .pfnSdp = EmitMp4vSdp,
     .bRtpCompositionOffset = 1, .bEntryFromFirstSample = 1},
    // Motion JPEG A, Motion JPEG B, JPEG: intra-only
    {.nKind = V, .pfnPlace = PlaceWhole, .pfnEntryType = Named<&kMjpa>, .bAllSync = 1},
    {.nKind = V, .pfnPlace = PlaceWhole, .pfnEntryType = Named<&kMjpb>, .bAllSync = 1},
    {.nKind = V, .pfnPlace = PlaceWhole, .pfnEntryType = Named<&kJpeg>, .bAllSync = 1},
    // AAC, AAC with SBR
    {.nKind = A, .pfnPlace = PlaceAdts, .pfnEntryType = Named<&kMp4a>, .pfnEntryBoxes = WriteEsdsEntryBoxes,
     .pfnPacketize = PacketizeAacSample, .pfnRtpmap = AppendAacRtpmap, .pfnSdp = EmitAacSdp, .bNeedsConfig = 1,
     .nChannelField = kChannelsSecond, .bCmaf = 1},
    {.nKind = A, .pfnPlace = PlaceAdts, .pfnEntryType = Named<&kMp4a>, .pfnEntryBoxes = WriteEsdsEntryBoxes,
     .pfnPacketize = PacketizeAacSample, .pfnRtpmap = AppendAacRtpmap, .pfnSdp = EmitAacSdp, .bNeedsConfig = 1,
     .nChannelField = kChannelsSecond},
    // G.711 mu-law, A-law
    {.nKind = A, .pfnPlace = PlaceWhole, .pfnEntryType = Named<&kUlaw>, .bNeedsConfig = 1,
     .nChannelField = kChannelsFirst, .bConfigSamplesPerFrame = 1},
    {.nKind = A, .pfnPlace = PlaceWhole, .pfnEntryType = Named<&kAlaw>, .bNeedsConfig = 1,
     .nChannelField = kChannelsFirst, .bConfigSamplesPerFrame = 1},
    // Scene description, object descriptors (systems mode)
    {.nKind = ORVEX_KIND_SCENE, .pfnPlace = PlaceWhole, .pfnEntryType = Named<&kMp4s>, .bBehindSystemsBuffer = 1},
    {.nKind = ORVEX_KIND_OD, .pfnPlace = PlaceWhole, .pfnEntryType = Named<&kMp4s>, .bBehindSystemsBuffer = 1},
    // H.265: "hvc1", or "hev1" once a parameter set stays in the samples
    {.nKind = V, .pfnPlace = PlaceHevc, .pfnEntryType = HevcEntryType, .pfnEntryBoxes = WriteHevcEntryBoxes,
     .pfnSampleAspect = HevcTrackSampleAspect, .pfnSaveConfig = SaveHevcConfig,
     .pfnRestoreConfig = RestoreHevcConfig, .pfnConfigBytes = HevcConfigBytes, .pfnPacketize = PacketizeHevcSample,
     .pfnRtpmap = AppendHevcRtpmap, .pfnSdp = EmitHevcSdp, .bRtpCompositionOffset = 1, .bEntryFromFirstSample = 1,
     .bCmaf = 1},
};
// Catches a missing or surplus row, but not two rows in the wrong order: position alone ties a row
// to its number. A codec numbered after ORVEX_CODEC_HEVC has to be named here instead.
static_assert(sizeof kRows / sizeof kRows[0] == ORVEX_CODEC_HEVC + 1, "one row per codec number");

} // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and nobody frees
// it.
const CoreCodec* CoreCodecOf(int32_t nCodec) {
    // The cast keeps the comparison between signed values; the last number accepted is
    // ORVEX_CODEC_HEVC.
    if (nCodec < 0 || nCodec >= static_cast<int32_t>(sizeof kRows / sizeof kRows[0])) return nullptr;
    return &kRows[nCodec];
}

const CoreCodec* CoreCodecOfStream(const StreamRecord* pStream) {
    // A null stream or one without parameters also gives null, which IsHintable and ChannelsOf
    // both accept as a row.
    if (!pStream || pStream->pHintInfo || !pStream->pParams) return nullptr;
    return CoreCodecOf(pStream->pParams->nCodec);
}

// A result of 0 can mean a missing row or configuration, a codec without a channel rule, or a
// field that really holds 0; the caller cannot tell these apart.
uint32_t ChannelsOf(const CoreCodec* pRow, const CodecConfig* pConfig) {
    if (!pRow || !pConfig) return 0;
    // The two AAC rows take this branch and the two G.711 rows the next one.
    if (pRow->nChannelField == kChannelsSecond) return pConfig->nChannels;
    if (pRow->nChannelField == kChannelsFirst) return pConfig->nG711Channels;
    return 0;
}
