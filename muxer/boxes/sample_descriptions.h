// Sample descriptions: the stsd box of every track with its one sample entry
// and the decoder configurations below it (avcC, esds with the
// AudioSpecificConfig). WriteStsdBox (declared in core.h) picks the entry; the
// writers below are its pieces.
//
// All writers take the writers' context and the track's stream record, return a
// status (MUX_ERR_PARAM for null arguments) and write through the bounded
// field functions of core.h. A box header that does not fit is not written at
// all and ends its writer with the cursor's shortage status.
//
// A stream whose codec has no sample entry for its kind (a video stream with
// an audio codec, an audio stream with a video codec) is refused with
// MUX_ERR_PARAM and gets nothing written.
#pragma once

#include <cstdint>

#include "core.h"

// rtp  (parent stsd): hint sample entry with its tims box. The RTP clock is
// 90000 for video (RFC 6184, RFC 3016) and the sample rate for audio.
uint32_t WriteRtpSampleEntry(const WriterCtx* w, StreamRecord* pStream);
// mp4s (parent stsd): scene-description and object-descriptor tracks.
uint32_t WriteMp4sSampleEntry(const WriterCtx* w, StreamRecord* pStream);
// mp4a / ulaw / alaw (parent stsd).
uint32_t WriteAudioSampleEntry(const WriterCtx* w, StreamRecord* pStream);
// avc1 / hvc1 / hev1 / mp4v / mjpa / mjpb / jpeg (parent stsd).
uint32_t WriteVisualSampleEntry(const WriterCtx* w, StreamRecord* pStream);
// The visual entry of one H.264 sample description (pSets, the nIndex-th of
// the stream, from 0); WriteVisualSampleEntry writes the first.
uint32_t WriteVisualEntryOf(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets* pSets, uint32_t nIndex);
// avcC (parent avc1): AVCDecoderConfigurationRecord of ISO/IEC 14496-15, of
// the first sample description; WriteAvcCBoxOf of the one given.
uint32_t WriteAvcCBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteAvcCBoxOf(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets* pSets);
// The boxes inside an entry behind its fixed fields, per codec (the rows of
// core_codecs.h): avcC and pasp of the H.264 description pSets; hvcC and pasp
// of an H.265 stream; the esds of MPEG-4 Visual and AAC.
uint32_t WriteAvcEntryBoxes(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets* pSets);
uint32_t WriteHevcEntryBoxes(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets* pSets);
uint32_t WriteEsdsEntryBoxes(const WriterCtx* w, StreamRecord* pStream, const AvcParamSets* pSets);
// pasp (parent avc1, hvc1): 16 bytes, hSpacing and vSpacing.
uint32_t WritePaspBox(Cursor* pCursor, uint32_t nHSpacing, uint32_t nVSpacing);
// The sample aspect ratio of a description's SPS (VUI aspect_ratio_info),
// reduced; false for square, unspecified or unreadable ones, which get no
// pasp.
bool SampleAspectOf(const AvcParamSets* pSets, uint32_t* pH, uint32_t* pV);
// The same from the first SPS of an HEVC stream.
bool HevcSampleAspectOf(const HevcParamSets* pSets, uint32_t* pH, uint32_t* pV);
// The same for a track's first description, per codec (the rows'
// SampleAspectFn), and for any track as its codec says: the tkhd display width.
bool AvcTrackSampleAspect(const StreamRecord* pStream, uint32_t* pH, uint32_t* pV);
bool HevcTrackSampleAspect(const StreamRecord* pStream, uint32_t* pH, uint32_t* pV);
bool TrackSampleAspect(const StreamRecord* pStream, uint32_t* pH, uint32_t* pV);
// hvcC (parent hvc1 / hev1, muxer/boxes/hvcc.cpp): HEVCDecoderConfigurationRecord
// of ISO/IEC 14496-15 with the stream's VPS, SPS and PPS arrays, complete
// unless the stream changed a parameter set.
uint32_t WriteHvcCBox(const WriterCtx* w, StreamRecord* pStream);
// "hvc1", or "hev1" when the parameter sets stay in the samples.
const char* HevcEntryType(const StreamRecord* pStream);
// esds (parent mp4v, mp4a, mp4s): ES_Descriptor of ISO/IEC 14496-1. Descriptor
// sizes take the one-byte form below 128 and the multi-byte form above.
uint32_t WriteEsdsBox(const WriterCtx* w, StreamRecord* pStream);

// MPEG-4 audio profile-and-level indication of a codec, as the iods and the
// SDP's profile-level-id (RFC 3640) give it: 0x29 (AAC Profile L2) for AAC,
// 0x2C (High Efficiency AAC Profile L2) for AAC with SBR, kNoAudioProfileLevel
// for anything that is not MPEG-4 audio.
constexpr uint8_t kNoAudioProfileLevel = 0xFF;
uint8_t AudioProfileLevel(int32_t nCodec);

// Longest AudioSpecificConfig written: 5 bytes of escaped base config plus
// 6 bytes of escaped SBR signalling.
constexpr uint32_t kMaxAudioSpecificConfig = 11;

// AudioSpecificConfig of ISO/IEC 14496-3 for an ADTS profile index (object
// type minus 1), a rate and a channel count; bSbr adds the backward-compatible
// explicit SBR signalling at twice the rate. Rates outside the sampling
// frequency table take the escape form. Fills *pLength bytes of aOut.
// MUX_FAIL when the channel count (1..15 fit), the object type (below 31) or
// the rate (24 bits, doubled for SBR) cannot be carried. For a bad channel
// count *pLength counts the bytes in front of the one that would hold the
// channel configuration; otherwise it is 0 on failure.
uint32_t BuildAudioSpecificConfig(uint32_t nProfile, uint32_t nSampleRate, uint32_t nChannels, bool bSbr,
                                  uint8_t (&aOut)[kMaxAudioSpecificConfig], uint32_t* pLength);
