// SDP text and hint statistics of RTP hint tracks, and the track-level udta.
//
// A hint track's udta holds, in this order: the hint track's cprt (optional),
// hnti with the sdp box (media-level SDP lines, RFC 4566, every line ending in
// CR LF), and hinf with the counters the packetisers collected. The SDP text
// area is measured first and carved with exactly the room the text needs; it
// stays carved until the instance ends.
#pragma once

#include <cstdint>

#include "core.h"

// SDP text of one hint track while it is built. The text is ASCII and always
// zero-terminated inside the area; the zero is not part of the sdp box.
struct SdpText {
    int32_t nLength;    // characters written so far
    char* pText;        // text area
    uint32_t nCapacity; // bytes of the text area, terminating zero included
};

// Fills pSdp with the SDP lines of the hint stream, carving the text area from
// the work area of pCtx. MUX_ERR_WORKAREA when the work area cannot hold it,
// MUX_ERR_PARAM for a missing SPS, PPS or decoder configuration, MUX_FAIL for a
// codec without an RTP payload format.
uint32_t BuildSdpText(StreamRecord* pHintStream, SdpText* pSdp, BufCtx* pCtx);

// The rtpmap encoding text ("H264/90000") of a stream, shared by the SDP and
// payt, by its codec's row; MUX_FAIL for a codec without an RTP payload format.
uint32_t AppendRtpmap(SdpText* pSdp, const StreamParams* pParams);

// Per codec (the rows of core_codecs.h): the rtpmap encoding, and the SDP
// lines of a hint stream of that codec's media.
uint32_t AppendAvcRtpmap(SdpText* pSdp, const StreamParams* pParams);
uint32_t AppendHevcRtpmap(SdpText* pSdp, const StreamParams* pParams);
uint32_t AppendMp4vRtpmap(SdpText* pSdp, const StreamParams* pParams);
uint32_t AppendAacRtpmap(SdpText* pSdp, const StreamParams* pParams);
uint32_t EmitAvcSdp(StreamRecord* pHintStream, SdpText* pSdp);
uint32_t EmitHevcSdp(StreamRecord* pHintStream, SdpText* pSdp);
uint32_t EmitMp4vSdp(StreamRecord* pHintStream, SdpText* pSdp);
uint32_t EmitAacSdp(StreamRecord* pHintStream, SdpText* pSdp);

// Appends the RFC 4648 Base64 form of nLength bytes at pText, which must be
// pSdp->pText + pSdp->nLength; the area must have room for the characters and
// the terminating zero (MUX_ERR_WORKAREA otherwise).
uint32_t AppendBase64(uint32_t nLength, const uint8_t* pData, SdpText* pSdp, char* pText);

// hinf in the hint track's udta: trpy, nump, tpyl, dmed, dimm, payt.
uint32_t WriteHinfBox(const WriterCtx* w, StreamRecord* pHintStream);

