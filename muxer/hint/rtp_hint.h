// RTP hint sample generator (ISO/IEC 14496-12 RTP hint track format).
//
// PacketizeSample appends one hint sample at the output cursor of the buffer
// context, right behind the media sample it describes, and tells a streaming
// server how to cut that sample into RTP packets: H.264 by RFC 6184
// (packetization-mode 1: single NAL unit, STAP-A, FU-A), HEVC by RFC 7798,
// MPEG-4 Visual by
// RFC 3016, AAC by RFC 3640 (AAC-hbr). Packet payloads carry at most
// kRtpMaxPayload media bytes.
//
// A server stamps each packet with the hint sample's time (the hint track's
// media timescale is the RTP clock, tims) plus the packet's rtpo offset, and
// sends it relative_time after that time. relative_time is always 0. The
// packets of a reordered video picture carry its composition offset on the
// clock in an rtpo extra-information TLV (extra_flag set), so B-frames go out
// with presentation times; packets without an offset carry no TLV.
//
// Failure contract: the generator works directly on the hint stream's records
// (HintInfo.nSeqNum, nHintSampleNum, nHintSampleSize and the HintStats
// counters) as it goes and never writes past the output cursor. Any status
// other than MUX_OK means the write failed: the caller (Orvex_Write) discards
// the output area and restores those counters from its own snapshot. The
// generator does not undo its own partial changes.
#pragma once

#include <cstdint>

#include "core.h"

constexpr uint32_t kRtpMaxPayload = 1460;
// RTP clock of the video payload formats (RFC 6184, RFC 3016): the tims of
// video hint tracks, their rtpmap, and the unit of their relative_time.
constexpr uint32_t kVideoRtpClock = 90000;

// RTP clock of the stream a hint track serves: kVideoRtpClock for video, the
// sample rate for audio, 0 for any other kind. It is the hint track's tims and
// its media timescale.
uint32_t RtpClockOf(const StreamRecord* pMediaStream);

// Index of each counter in HintStats::anCounter.
enum HintStatIndex : uint32_t {
    kStatTotalBytes = 0,     // 12 per packet header plus every constructor's data
    kStatPayloadBytes = 1,   // every constructor's data
    kStatPackets = 2,        // packets
    kStatMediaBytes = 3,     // sample constructors' data
    kStatImmediateBytes = 4  // immediate constructors' data
};

constexpr uint8_t kConstructorImmediate = 1;
constexpr uint8_t kConstructorSample = 2;
constexpr uint8_t kTrackRefSelf = 0xFF; // sample constructor reading the hint track itself
constexpr uint8_t kExtraFlag = 0x04;     // packet flags: extra information follows the header
// extra_information_length (4) and one rtpo box (size, type, 32-bit offset).
constexpr uint32_t kRtpoExtraBytes = 16;

// Working record of one PacketizeSample call.
struct PacketizerState {
    uint16_t nPacketCount;     // packets in this hint sample
    int32_t nRelativeTime;     // relative_time (transmission offset) of every packet: always 0
    int32_t nTimestampOffset;  // rtpo of every packet: composition offset on the RTP clock; 0: none
    uint8_t nPadBit;           // P bit (0x20) of the first RTP byte (never set)
    uint8_t nExtBit;           // X bit (0x10) (never set)
    uint8_t nMarker;           // 0x80 when the next packet carries the marker
    uint8_t nPacketFlags;      // extra/bframe/repeat flags (never set)
    uint16_t nEntryCount;      // constructors in the next packet
    uint8_t nConstructorType;  // kConstructorImmediate or kConstructorSample
    uint32_t nImmediateCount;  // immediate bytes, 1 to 14
    uint8_t abImmediate[14];
    uint8_t nTrackRefIndex;    // 0 the hinted stream, kTrackRefSelf the hint stream
    uint16_t nDataLength;      // bytes taken by a sample constructor
    uint32_t nSampleOffset;    // their offset within the referenced sample
    uint16_t nBytesPerBlock;
    uint16_t nSamplesPerBlock;
    uint32_t nPacketBytes;     // the current packet so far: RTP header and payload
};

void InitPacketizerState(PacketizerState* pState);

// A composition offset in the media timescale on an RTP clock of nClock Hz:
// rounded to the nearest tick (halves away from zero), saturated to the int32
// range of rtpo. 0 for a media timescale of 0.
int32_t RtpTicksFrom(int32_t nOffset, uint32_t nMediaTimescale, uint32_t nClock);

// entrycount (nPacketCount = sampleSize / 1460 rounded up) and the reserved 0.
uint32_t WriteHintSampleHeader(PacketizerState* pState, uint32_t nSampleSize, BufCtx* pCtx,
                               StreamRecord* pHintStream);
// Increments nSeqNum and writes the 12-byte RTPpacket header, followed by the
// rtpo extra information when the state carries an offset.
uint32_t WriteRtpPacketHeader(BufCtx* pCtx, StreamRecord* pHintStream, PacketizerState* pState);
// Writes one 16-byte constructor of pState->nConstructorType.
uint32_t WriteHintConstructor(PacketizerState* pState, StreamRecord* pHintStream, BufCtx* pCtx);

// RFC 7798: single NAL unit packets, aggregation packets, fragmentation units.
uint32_t PacketizeHevcSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize, uint32_t nSamplePos,
                             PacketizerState* pState);
uint32_t PacketizeAvcSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize,
                            uint32_t nSamplePos, PacketizerState* pState);
uint32_t PacketizeMp4vSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize,
                             uint32_t nSamplePos, PacketizerState* pState);
uint32_t PacketizeAacSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize,
                            uint32_t nSamplePos, PacketizerState* pState);
