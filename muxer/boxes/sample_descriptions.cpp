// Sample descriptions (stsd) with their sample entries and decoder
// configurations.
#include "boxes/sample_descriptions.h"

#include "adts.h"
#include "boxes/boxes.h"
#include "core_codecs.h"
#include "hevc.h"
#include "hint/rtp_hint.h"
#include "ingest.h"

using boxes::AudioOf;
using boxes::VideoOf;

namespace {

constexpr uint32_t kRtpMaxPacketSize = kRtpMaxPayload + 12; // payload and the RTP header
constexpr uint32_t kResolution72Dpi = 0x00480000; // 16.16

constexpr uint32_t kEscapeIndex = 15;

// Index of the rate in the sampling frequency table that ADTS headers share;
// the escape for a rate outside it (the table's reserved entries are 0).
uint32_t SamplingFrequencyIndex(uint32_t nRate) {
    for (uint32_t i = 0; nRate != 0 && i < kEscapeIndex; ++i)
        if (kAdtsSampleRates[i] == nRate) return i;
    return kEscapeIndex;
}

// Bit packer over a zeroed array; callers size the array for what they put.
struct BitPacker {
    uint8_t* pData;
    uint32_t nBits;
};

void PutBits(BitPacker* pBp, uint32_t nValue, uint32_t nCount) {
    for (uint32_t i = nCount; i-- > 0;) {
        if ((nValue >> i) & 1u) pBp->pData[pBp->nBits >> 3] |= static_cast<uint8_t>(0x80u >> (pBp->nBits & 7));
        ++pBp->nBits;
    }
}

void PutFrequency(BitPacker* pBp, uint32_t nRate) {
    const uint32_t nIndex = SamplingFrequencyIndex(nRate);
    PutBits(pBp, nIndex, 4); // samplingFrequencyIndex
    if (nIndex == kEscapeIndex) PutBits(pBp, nRate, 24); // samplingFrequency
}

// Bytes of an expandable descriptor size field (ISO/IEC 14496-1 8.3.3).
uint32_t SizeFieldBytes(uint32_t nSize) {
    uint32_t n = 1;
    while (n < 4 && (nSize >> (7 * n)) != 0) ++n;
    return n;
}

// Tag and size; one size byte below 128, otherwise 7 bits per byte with the
// continuation bit on all but the last.
uint32_t PutDescriptorHeader(Cursor* c, uint8_t nTag, uint32_t nContent) {
    const uint32_t nBytes = SizeFieldBytes(nContent);
    if (Room(c) < 1 + nBytes) return c->nShortage;
    uint32_t nStatus = PutU8(c, nTag);
    for (uint32_t i = nBytes; i-- > 0;) {
        const uint8_t nMore = i ? 0x80 : 0x00;
        nStatus |= PutU8(c, static_cast<uint8_t>(nMore | ((nContent >> (7 * i)) & 0x7F)));
    }
    return nStatus;
}

// What an esds carries, settled before anything is written.
struct EsdsFields {
    uint16_t nEsId;
    uint8_t nObjectType;
    uint8_t nStreamByte;
    uint32_t nBufferSize;
    uint32_t nMaxBitrate;
    uint32_t nAvgBitrate;
    const uint8_t* pDsi; // DecoderSpecificInfo, none when null
    uint32_t nDsiLength;
};

// The content of a DecoderConfigDescriptor, with its DecoderSpecificInfo.
uint32_t PutDecoderConfigContent(Cursor* c, const EsdsFields& f) {
    uint32_t nStatus = PutU8(c, f.nObjectType); // objectTypeIndication
    nStatus |= PutU8(c, f.nStreamByte);        // streamType, upStream, reserved
    nStatus |= PutU24(c, f.nBufferSize);       // bufferSizeDB
    nStatus |= PutU32(c, f.nMaxBitrate);
    nStatus |= PutU32(c, f.nAvgBitrate);
    if (f.pDsi) {
        nStatus |= PutDescriptorHeader(c, 0x05, f.nDsiLength); // DecoderSpecificInfo
        nStatus |= PutBytes(c, f.pDsi, f.nDsiLength);
    }
    return nStatus;
}

// The content of the ES_Descriptor. Each size field is written in its final
// form from what a counting cursor measures of the content behind it.
uint32_t PutEsContent(Cursor* c, const EsdsFields& f) {
    Cursor stCount = CountingCursor();
    (void)PutDecoderConfigContent(&stCount, f);
    uint32_t nStatus = PutU16(c, f.nEsId); // ES_ID
    nStatus |= PutU8(c, 0); // streamDependenceFlag, URL_Flag, OCRstreamFlag, streamPriority
    nStatus |= PutDescriptorHeader(c, 0x04, stCount.nPos); // DecoderConfigDescriptor
    if (nStatus != MUX_OK) return nStatus;
    nStatus |= PutDecoderConfigContent(c, f);
    nStatus |= PutU8(c, 0x06); // SLConfigDescriptor
    nStatus |= PutU8(c, 0x01);
    nStatus |= PutU8(c, 0x02); // predefined: reserved for MP4 files
    return nStatus;
}

// The row of a media stream's codec when its sample entry is for the
// stream's kind; null otherwise.
const CoreCodec* EntryCodecOf(const StreamRecord* pStream) {
    const CoreCodec* pCodec = CoreCodecOfStream(pStream);
    return pCodec && pCodec->nKind == pStream->pParams->nKind && pCodec->pfnEntryType ? pCodec : nullptr;
}

// Profiles whose avcC carries chroma format and bit depths (ISO/IEC 14496-15).
bool HasAvcCExtension(uint8_t nProfile) {
    return nProfile == 100 || nProfile == 110 || nProfile == 122 || nProfile == 144;
}

// Length and bytes of one parameter set, all or nothing.
uint32_t PutParameterSet(Cursor* c, const uint8_t* p, uint32_t n) {
    if (Room(c) < 2 + n) return c->nShortage;
    uint32_t st = PutU16(c, static_cast<uint16_t>(n));
    st |= PutBytes(c, p, n);
    return st;
}

} // namespace

uint8_t AudioProfileLevel(int32_t nCodec) {
    switch (nCodec) {
    case ORVEX_CODEC_AAC: return 0x29;
    case ORVEX_CODEC_AAC_SBR: return 0x2C;
    default: return kNoAudioProfileLevel;
    }
}

uint32_t BuildAudioSpecificConfig(uint32_t nProfile, uint32_t nSampleRate, uint32_t nChannels, bool bSbr,
                                  uint8_t (&aOut)[kMaxAudioSpecificConfig], uint32_t* pLength) {
    for (uint8_t& b : aOut) b = 0;
    *pLength = 0;
    const uint32_t nObjectType = nProfile + 1;
    if (nProfile >= 30) return MUX_FAIL;  // 31 is the escape to 6-bit types
    if (nSampleRate > 0xFFFFFF || (bSbr && nSampleRate > 0x7FFFFF)) return MUX_FAIL;

    BitPacker bp{aOut, 0};
    PutBits(&bp, nObjectType, 5); // audioObjectType
    PutFrequency(&bp, nSampleRate);
    if (nChannels == 0 || nChannels > 15) {
        *pLength = bp.nBits / 8;
        return MUX_FAIL;
    }
    PutBits(&bp, nChannels, 4); // channelConfiguration
    PutBits(&bp, 0, 3);         // frameLengthFlag, dependsOnCoreCoder, extensionFlag
    if (bSbr) {
        PutBits(&bp, 0x2B7, 11); // syncExtensionType
        PutBits(&bp, 5, 5);      // extensionAudioObjectType: SBR
        PutBits(&bp, 1, 1);      // sbrPresentFlag
        PutFrequency(&bp, 2 * nSampleRate); // extensionSamplingFrequency
    }
    *pLength = (bp.nBits + 7) / 8;
    return MUX_OK;
}

namespace {

// The entry writer a track gets, or null with the refusal in *pStatus: a
// stream without the records its entry reads, or a codec that has no entry
// for the stream's kind.
using EntryWriter = uint32_t (*)(const WriterCtx*, StreamRecord*);
EntryWriter ChooseEntry(const StreamRecord* pStream, uint32_t* pStatus) {
    *pStatus = MUX_ERR_PARAM;
    if (pStream->pHintInfo) {
        const StreamRecord* pMedia = pStream->pHintInfo->pMediaStream;
        return (pMedia && (VideoOf(pMedia) || AudioOf(pMedia))) ? WriteRtpSampleEntry : nullptr;
    }
    const StreamParams* pParams = pStream->pParams;
    if (!pParams) return nullptr;
    switch (pParams->nKind) {
    case ORVEX_KIND_VIDEO: return (VideoOf(pStream) && EntryCodecOf(pStream)) ? WriteVisualSampleEntry : nullptr;
    case ORVEX_KIND_AUDIO:
        return (AudioOf(pStream) && pParams->pCodecConfig && EntryCodecOf(pStream)) ? WriteAudioSampleEntry : nullptr;
    case ORVEX_KIND_SCENE:
    case ORVEX_KIND_OD: return WriteMp4sSampleEntry;
    default: *pStatus = MUX_FAIL; return nullptr;
    }
}

// The 16.16 samplerate field of a version 0 audio entry holds at most
// 65535.99 Hz. A higher rate (88200, 96000) is written as its largest integer
// division that fits (44100, 48000), as ISO/IEC 14496-12 asks of the field
// when the true rate is carried elsewhere; for AAC that is the
// AudioSpecificConfig, which readers take the rate from.
uint32_t SampleEntryRate(uint32_t nSampleRate) {
    const uint32_t nDivisor = nSampleRate / 65536u + 1u;
    return static_cast<uint32_t>((static_cast<uint64_t>(nSampleRate) << 16) / nDivisor);
}

} // namespace

// stsd (parent stbl): one sample entry; an H.264 track whose pictures change
// on the way has one per sample description.
uint32_t WriteStsdBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    Cursor* pCursor = w->pCursor;
    uint32_t nStatus;
    const EntryWriter pEntryWriter = ChooseEntry(pStream, &nStatus);
    if (!pEntryWriter) return nStatus;
    const BoxScope box = OpenFullBox(pCursor, "stsd", 0, 0);
    if (!IsOpen(box)) return box.nStatus;
    if (pEntryWriter == WriteVisualSampleEntry && pStream->nAvcDescriptions > 1) {
        nStatus = PutU32(pCursor, pStream->nAvcDescriptions); // entry_count
        uint32_t nIndex = 0;
        for (const AvcParamSets* a = pStream->pAvcParamSets; a && nStatus == MUX_OK; a = a->pNext)
            nStatus |= WriteVisualEntryOf(w, pStream, a, nIndex++);
        return CloseBox(box, nStatus);
    }
    nStatus = PutU32(pCursor, 1); // entry_count
    nStatus |= pEntryWriter(w, pStream);
    return CloseBox(box, nStatus);
}

// rtp  (parent stsd): RTP hint sample entry with tims.
uint32_t WriteRtpSampleEntry(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream) || !pStream->pHintInfo || !pStream->pHintInfo->pMediaStream) return MUX_ERR_PARAM;
    Cursor* pCursor = w->pCursor;
    const StreamRecord* pMedia = pStream->pHintInfo->pMediaStream;
    if (!VideoOf(pMedia) && !AudioOf(pMedia)) return MUX_ERR_PARAM;
    // The hint track's media timescale is this clock, so a server's timestamps
    // (hint sample time plus offset) are on it.
    const uint32_t nClock = boxes::MediaTimescaleOf(pStream);
    const BoxScope box = OpenBox(pCursor, "rtp ");
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nStatus = PutZeros(pCursor, 6);       // reserved
    nStatus |= PutU16(pCursor, 1);                 // data_reference_index
    nStatus |= PutU16(pCursor, 1);                 // hinttrackversion
    nStatus |= PutU16(pCursor, 1);                 // highestcompatibleversion
    nStatus |= PutU32(pCursor, kRtpMaxPacketSize); // maxpacketsize
    nStatus |= WriteFieldBox(pCursor, "tims", nClock, 4); // timescale
    return CloseBox(box, nStatus);
}

// mp4s (parent stsd): MPEG-4 systems stream entry.
uint32_t WriteMp4sSampleEntry(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream) || !pStream->pParams) return MUX_ERR_PARAM;
    Cursor* pCursor = w->pCursor;
    const BoxScope box = OpenBox(pCursor, "mp4s");
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nStatus = PutZeros(pCursor, 6); // reserved
    nStatus |= PutU16(pCursor, 1);   // data_reference_index
    if (nStatus == MUX_OK) nStatus = WriteEsdsBox(w, pStream);
    return CloseBox(box, nStatus);
}

// mp4a / ulaw / alaw (parent stsd): audio sample entry.
uint32_t WriteAudioSampleEntry(const WriterCtx* w, StreamRecord* pStream) {
    // A hint stream has no entry of its own here, only the rtp one.
    if (!Usable(w, pStream) || !pStream->pParams) return MUX_ERR_PARAM;
    Cursor* pCursor = w->pCursor;
    const AudioParams* pAudio = AudioOf(pStream);
    if (!pAudio || !pStream->pParams->pCodecConfig) return MUX_ERR_PARAM;
    const CoreCodec* pCodec = EntryCodecOf(pStream);
    if (!pCodec || pCodec->nKind != ORVEX_KIND_AUDIO) return MUX_ERR_PARAM;
    const char* szType = pCodec->pfnEntryType(pStream);
    const uint32_t nChannels = ChannelsOf(pCodec, pStream->pParams->pCodecConfig);

    const BoxScope box = OpenBox(pCursor, szType);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nStatus = PutZeros(pCursor, 6); // reserved
    nStatus |= PutU16(pCursor, 1);   // data_reference_index
    nStatus |= PutZeros(pCursor, 8); // reserved
    nStatus |= PutU16(pCursor, static_cast<uint16_t>(nChannels)); // channelcount
    nStatus |= PutU16(pCursor, pAudio->nSampleSize ? pAudio->nSampleSize : 16); // samplesize
    nStatus |= PutU16(pCursor, 0);   // pre_defined
    nStatus |= PutU16(pCursor, 0);   // reserved
    nStatus |= PutU32(pCursor, SampleEntryRate(pAudio->nSampleRate)); // samplerate, 16.16
    if (pCodec->pfnEntryBoxes) nStatus |= pCodec->pfnEntryBoxes(w, pStream, nullptr);
    return CloseBox(box, nStatus);
}

// avc1 / hvc1 / hev1 / mp4v / mjpa / mjpb / jpeg (parent stsd): visual sample entry.
uint32_t WriteVisualSampleEntry(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteVisualEntryOf(w, pStream, pStream->pAvcParamSets, 0);
}

uint32_t WriteVisualEntryOf(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets* pSets, uint32_t nIndex) {
    // A hint stream has no entry of its own here, only the rtp one.
    if (!Usable(w, pStream) || !pStream->pParams) return MUX_ERR_PARAM;
    Cursor* pCursor = w->pCursor;
    const VideoParams* pVideo = VideoOf(pStream);
    if (!pVideo) return MUX_ERR_PARAM;
    const CoreCodec* pCodec = EntryCodecOf(pStream);
    if (!pCodec || pCodec->nKind != ORVEX_KIND_VIDEO) return MUX_ERR_PARAM;
    const char* szType = pCodec->pfnEntryType(pStream);
    // The first description has the registered size; a later one the size
    // its SPS gives.
    uint32_t nWidth = pVideo->nWidth, nHeight = pVideo->nHeight;
    if (nIndex > 0 && pSets && pSets->pSps && pSets->bSpsRead && pSets->bHasSize) {
        nWidth = pSets->nWidth;
        nHeight = pSets->nHeight;
    }

    const BoxScope box = OpenBox(pCursor, szType);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nStatus = PutZeros(pCursor, 6);  // reserved
    nStatus |= PutU16(pCursor, 1);    // data_reference_index
    nStatus |= PutZeros(pCursor, 16); // pre_defined, reserved, pre_defined
    nStatus |= PutU16(pCursor, static_cast<uint16_t>(nWidth));
    nStatus |= PutU16(pCursor, static_cast<uint16_t>(nHeight));
    nStatus |= PutU32(pCursor, kResolution72Dpi); // horizresolution
    nStatus |= PutU32(pCursor, kResolution72Dpi); // vertresolution
    nStatus |= PutU32(pCursor, 0);                // reserved
    nStatus |= PutU16(pCursor, static_cast<uint16_t>(pVideo->nFramesPerSample ? pVideo->nFramesPerSample : 1)); // frame_count
    nStatus |= PutZeros(pCursor, 32);             // compressorname: empty
    nStatus |= PutU16(pCursor, pVideo->nDepth ? pVideo->nDepth : 0x0018); // depth
    nStatus |= PutU16(pCursor, 0xFFFF);           // pre_defined = -1
    if (pCodec->pfnEntryBoxes) nStatus |= pCodec->pfnEntryBoxes(w, pStream, pSets);
    return CloseBox(box, nStatus);
}

uint32_t WriteAvcEntryBoxes(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets* pSets) {
    uint32_t nStatus = WriteAvcCBoxOf(w, pStream, pSets);
    uint32_t nH = 0, nV = 0;
    if (SampleAspectOf(pSets, &nH, &nV)) nStatus |= WritePaspBox(w->pCursor, nH, nV);
    return nStatus;
}

uint32_t WriteHevcEntryBoxes(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets*) {
    uint32_t nStatus = WriteHvcCBox(w, pStream);
    uint32_t nH = 0, nV = 0;
    if (HevcSampleAspectOf(pStream->pHevcParamSets, &nH, &nV)) nStatus |= WritePaspBox(w->pCursor, nH, nV);
    return nStatus;
}

uint32_t WriteEsdsEntryBoxes(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets*) {
    return WriteEsdsBox(w, pStream);
}

// pasp (parent avc1, hvc1): the sample aspect ratio, for non-square pixels.
uint32_t WritePaspBox(Cursor* pCursor, uint32_t nHSpacing, uint32_t nVSpacing) {
    if (!pCursor) return MUX_ERR_PARAM;
    const BoxScope box = OpenBox(pCursor, "pasp", 16);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nStatus = PutU32(pCursor, nHSpacing); // hSpacing
    nStatus |= PutU32(pCursor, nVSpacing);         // vSpacing
    return CloseBox(box, nStatus);
}

bool SampleAspectOf(const AvcParamSets* pSets, uint32_t* pH, uint32_t* pV) {
    if (!pSets || !pSets->pSps || !pSets->bSpsRead || pSets->nSarH == 0) return false;
    *pH = pSets->nSarH;
    *pV = pSets->nSarV;
    return true;
}

bool HevcSampleAspectOf(const HevcParamSets* pSets, uint32_t* pH, uint32_t* pV) {
    return pSets && pSets->bFirstSpsRead &&
           ReducedAspect(pSets->stFirstSps.nSarWidth, pSets->stFirstSps.nSarHeight, pH, pV);
}

bool AvcTrackSampleAspect(const StreamRecord* pStream, uint32_t* pH, uint32_t* pV) {
    return SampleAspectOf(pStream->pAvcParamSets, pH, pV);
}

bool HevcTrackSampleAspect(const StreamRecord* pStream, uint32_t* pH, uint32_t* pV) {
    return HevcSampleAspectOf(pStream->pHevcParamSets, pH, pV);
}

bool TrackSampleAspect(const StreamRecord* pStream, uint32_t* pH, uint32_t* pV) {
    if (!pStream || pStream->pHintInfo || !pStream->pParams || pStream->pParams->nKind != ORVEX_KIND_VIDEO)
        return false;
    const CoreCodec* pCodec = CoreCodecOfStream(pStream);
    return pCodec && pCodec->pfnSampleAspect && pCodec->pfnSampleAspect(pStream, pH, pV);
}

// avcC (parent avc1): AVCDecoderConfigurationRecord.
uint32_t WriteAvcCBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    return WriteAvcCBoxOf(w, pStream, pStream->pAvcParamSets);
}

uint32_t WriteAvcCBoxOf(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets* pRecorded) {
    if (!Usable(w, pStream) || !pStream->pParams) return MUX_ERR_PARAM;
    Cursor* pCursor = w->pCursor;
    // A track without recorded parameter sets still gets a record: the
    // profile of its codec number at level 1, no SPS, no PPS.
    AvcParamSets stNone{};
    stNone.nProfile = pStream->pParams->nCodec == ORVEX_CODEC_H264_MAIN ? 77 : 66;
    stNone.nLevel = 1;
    const AvcParamSets* pSets = pRecorded ? pRecorded : &stNone;
    const bool bSps = pSets->nSpsLength > 0 && pSets->pSps;
    const bool bPps = pSets->nPpsLength > 0 && pSets->pPps;
    // The length fields are 16 bits; a longer set cannot be described.
    if ((bSps && pSets->nSpsLength > 0xFFFF) || (bPps && pSets->nPpsLength > 0xFFFF)) return MUX_ERR_PARAM;

    const BoxScope box = OpenBox(pCursor, "avcC");
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nStatus = PutU8(pCursor, 1);               // configurationVersion
    nStatus |= PutU8(pCursor, pSets->nProfile); // AVCProfileIndication
    nStatus |= PutU8(pCursor, pSets->nCompat);  // profile_compatibility
    nStatus |= PutU8(pCursor, pSets->nLevel);   // AVCLevelIndication
    nStatus |= PutU8(pCursor, 0xFF);            // reserved, lengthSizeMinusOne = 3
    nStatus |= PutU8(pCursor, bSps ? 0xE1 : 0xE0); // reserved, numOfSequenceParameterSets
    if (bSps) nStatus |= PutParameterSet(pCursor, pSets->pSps, pSets->nSpsLength);
    nStatus |= PutU8(pCursor, bPps ? 1 : 0);    // numOfPictureParameterSets
    if (bPps) nStatus |= PutParameterSet(pCursor, pSets->pPps, pSets->nPpsLength);

    // High profiles add chroma format and bit depths. Without a readable SPS
    // they are left out (readers treat the record as ending after the PPS)
    // rather than guessed.
    if (HasAvcCExtension(pSets->nProfile) && bSps && pSets->bSpsRead) {
        nStatus |= PutU8(pCursor, static_cast<uint8_t>(0xFC | (pSets->nChromaFormatIdc & 3)));     // chroma_format
        nStatus |= PutU8(pCursor, static_cast<uint8_t>(0xF8 | (pSets->nBitDepthLumaMinus8 & 7)));  // bit_depth_luma_minus8
        nStatus |= PutU8(pCursor, static_cast<uint8_t>(0xF8 | (pSets->nBitDepthChromaMinus8 & 7))); // bit_depth_chroma_minus8
        nStatus |= PutU8(pCursor, 0); // numOfSequenceParameterSetExt
    }
    return CloseBox(box, nStatus);
}

// esds (parent mp4v, mp4a, mp4s): ES_Descriptor with DecoderConfigDescriptor,
// DecoderSpecificInfo and SLConfigDescriptor.
uint32_t WriteEsdsBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream) || !pStream->pParams) return MUX_ERR_PARAM;
    Cursor* pCursor = w->pCursor;
    const StreamParams* pParams = pStream->pParams;

    // Everything below the ES_Descriptor is settled first so that each size
    // field can be written in its final form.
    static constexpr uint8_t kSceneDsi[] = {0x00, 0x00, 0x60}; // BIFS config of the scene stream
    uint8_t aAsc[kMaxAudioSpecificConfig];
    uint8_t nObjectType, nStreamByte;
    uint32_t nMaxBitrate = 0, nAvgBitrate = 0;
    const uint8_t* pDsi = nullptr;
    uint32_t nDsiLength = 0;
    bool bDsi = false;
    uint32_t nConfigStatus = MUX_OK;
    uint16_t nEsId = static_cast<uint16_t>(pStream->nStreamId);
    switch (pParams->nKind) {
    case ORVEX_KIND_VIDEO: {
        const VideoParams* pVideo = VideoOf(pStream);
        if (!pVideo || pParams->nCodec != ORVEX_CODEC_MP4V) return MUX_ERR_PARAM;
        nObjectType = 0x20; // MPEG-4 Visual
        nStreamByte = 0x11; // visual stream
        nMaxBitrate = pVideo->nMaxBitrate;
        nAvgBitrate = pVideo->nAvgBitrate;
        // Without a recorded configuration the optional DecoderSpecificInfo is left out.
        if (pStream->pMp4vConfig && pStream->pMp4vConfig->nLength && pStream->pMp4vConfig->pData) {
            bDsi = true;
            pDsi = pStream->pMp4vConfig->pData;
            nDsiLength = pStream->pMp4vConfig->nLength;
        }
        break;
    }
    case ORVEX_KIND_AUDIO: {
        const AudioParams* pAudio = AudioOf(pStream);
        if (!pAudio || !pParams->pCodecConfig ||
            (pParams->nCodec != ORVEX_CODEC_AAC && pParams->nCodec != ORVEX_CODEC_AAC_SBR))
            return MUX_ERR_PARAM;
        nObjectType = 0x40; // MPEG-4 Audio
        nStreamByte = 0x15; // audio stream
        nMaxBitrate = pAudio->nMaxBitrate;
        nAvgBitrate = pAudio->nAvgBitrate;
        nConfigStatus = BuildAudioSpecificConfig(pParams->pCodecConfig->nProfile, pAudio->nSampleRate,
                                                 pParams->pCodecConfig->nChannels,
                                                 pParams->nCodec == ORVEX_CODEC_AAC_SBR, aAsc, &nDsiLength);
        bDsi = true;
        pDsi = aAsc;
        break;
    }
    case ORVEX_KIND_SCENE:
        nObjectType = 0x02; // systems, ISO/IEC 14496-1
        nStreamByte = 0x0D; // scene description stream
        bDsi = true;
        pDsi = kSceneDsi;
        nDsiLength = sizeof(kSceneDsi);
        nEsId = 0;
        break;
    case ORVEX_KIND_OD:
        nObjectType = 0x01; // systems, ISO/IEC 14496-1
        nStreamByte = 0x05; // object descriptor stream
        nEsId = 0;
        break;
    default: return MUX_FAIL;
    }
    // Bit rates the caller left 0 are what the samples measure, with the
    // largest sample as the decoder buffer; given ones are written as given.
    uint32_t nBufferSize = 0;
    if (pParams->nKind <= ORVEX_KIND_AUDIO) {
        if (!nMaxBitrate) nMaxBitrate = kDefaultBitrate;
        if (!nAvgBitrate) nAvgBitrate = kDefaultBitrate;
        if (pParams->bMeasureMaxBitrate || pParams->bMeasureAvgBitrate) {
            const TrackRates stRates = MeasureTrackRates(pStream);
            if (pParams->bMeasureMaxBitrate) nMaxBitrate = stRates.nMaxBitrate;
            if (pParams->bMeasureAvgBitrate) nAvgBitrate = stRates.nAvgBitrate;
            nBufferSize = stRates.nLargestSample > 0xFFFFFF ? 0xFFFFFF : stRates.nLargestSample;
        }
    }
    const EsdsFields stFields{nEsId,       nObjectType,           nStreamByte, nBufferSize, nMaxBitrate,
                              nAvgBitrate, bDsi ? pDsi : nullptr, nDsiLength};
    Cursor stCount = CountingCursor();
    (void)PutEsContent(&stCount, stFields);

    const BoxScope box = OpenFullBox(pCursor, "esds", 0, 0);
    if (!IsOpen(box)) return box.nStatus;
    uint32_t nStatus = PutDescriptorHeader(pCursor, 0x03, stCount.nPos); // ES_Descriptor
    if (nStatus != MUX_OK) return CloseBox(box, nStatus);
    nStatus |= PutEsContent(pCursor, stFields);
    nStatus |= nConfigStatus;
    return CloseBox(box, nStatus);
}
