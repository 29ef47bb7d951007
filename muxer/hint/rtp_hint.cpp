// RTP hint samples: packet tables with immediate and sample constructors.
#include "hint/rtp_hint.h"

#include "core_codecs.h"

namespace {

constexpr uint32_t kPacketHeaderBytes = 12;
constexpr uint32_t kConstructorBytes = 16;
constexpr uint32_t kMaxPacketsPerSample = 0xFFFF; // entrycount is 16 bits
constexpr uint32_t kMaxAacAuSize = 0x1FFF;        // AU-size is 13 bits

uint32_t LoadBE32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint32_t PiecesOf(uint32_t nSize) { return nSize / kRtpMaxPayload + (nSize % kRtpMaxPayload ? 1u : 0u); }

void AddStat(HintInfo* pInfo, HintStatIndex eIndex, uint64_t n) {
    if (pInfo->pStats) pInfo->pStats->anCounter[eIndex] += n;
}

// The packet being built grows by n bytes; the largest packet is kept for hmhd.
void AddPacketBytes(HintInfo* pInfo, PacketizerState* pState, uint32_t n) {
    pState->nPacketBytes += n;
    if (pState->nPacketBytes > pInfo->nLargestPacket) pInfo->nLargestPacket = pState->nPacketBytes;
}

// RTPpacket header of a packet with nEntries constructors.
uint32_t BeginPacket(BufCtx* pCtx, StreamRecord* pHint, PacketizerState* pState, bool bMarker,
                     uint16_t nEntries) {
    pState->nMarker = bMarker ? 0x80 : 0;
    pState->nEntryCount = nEntries;
    return WriteRtpPacketHeader(pCtx, pHint, pState);
}

uint32_t PutImmediate(BufCtx* pCtx, StreamRecord* pHint, PacketizerState* pState, const uint8_t* pData,
                      uint32_t n) {
    pState->nConstructorType = kConstructorImmediate;
    pState->nImmediateCount = n;
    std::memset(pState->abImmediate, 0, sizeof(pState->abImmediate));
    if (n <= sizeof(pState->abImmediate)) std::memcpy(pState->abImmediate, pData, n);
    return WriteHintConstructor(pState, pHint, pCtx);
}

uint32_t PutSampleRef(BufCtx* pCtx, StreamRecord* pHint, PacketizerState* pState, uint8_t nTrackRef,
                      uint32_t nOffset, uint32_t nLength) {
    if (nLength > 0xFFFF) return MUX_FAIL;
    pState->nConstructorType = kConstructorSample;
    pState->nTrackRefIndex = nTrackRef;
    pState->nSampleOffset = nOffset;
    pState->nDataLength = static_cast<uint16_t>(nLength);
    return WriteHintConstructor(pState, pHint, pCtx);
}

// Composition offset of the media sample being hinted. Orvex_Write records
// that sample before hinting it, so it is the media stream's last record
// exactly when the media stream holds one sample more than have been hinted.
int32_t OffsetOfHintedSample(const HintInfo* pInfo) {
    const StreamRecord* pMedia = pInfo->pMediaStream;
    const SampleRecord* r = pMedia->pLastSample;
    if (!r || pMedia->nSampleCount != pInfo->nHintSampleNum + 1) return 0;
    return r->nCompositionOffsetMs;
}

// Overwrites the hint sample's entrycount once the real packet count is known.
void PatchEntryCount(BufCtx* pCtx, uint32_t nStart, uint32_t nCount) {
    StoreBE(pCtx->stOut.pBuf + nStart, nCount, 2);
}

} // namespace

uint32_t RtpClockOf(const StreamRecord* pMediaStream) {
    const StreamParams* p = pMediaStream ? pMediaStream->pParams : nullptr;
    if (!p || !p->pKindParams) return 0;
    if (p->nKind == ORVEX_KIND_VIDEO) return kVideoRtpClock;
    if (p->nKind == ORVEX_KIND_AUDIO) return static_cast<const AudioParams*>(p->pKindParams)->nSampleRate;
    return 0;
}

void InitPacketizerState(PacketizerState* pState) {
    if (!pState) return;
    std::memset(pState, 0, sizeof(*pState));
    pState->nMarker = 0x80;
    pState->nBytesPerBlock = 1;
    pState->nSamplesPerBlock = 1;
}

int32_t RtpTicksFrom(int32_t nOffset, uint32_t nMediaTimescale, uint32_t nClock) {
    if (nMediaTimescale == 0) return 0;
    const int64_t nScaled = static_cast<int64_t>(nOffset) * nClock;
    const int64_t nMagnitude = ((nScaled < 0 ? -nScaled : nScaled) + nMediaTimescale / 2) / nMediaTimescale;
    const int64_t nTicks = nScaled < 0 ? -nMagnitude : nMagnitude;
    if (nTicks > INT32_MAX) return INT32_MAX;
    if (nTicks < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(nTicks);
}

uint32_t WriteHintSampleHeader(PacketizerState* pState, uint32_t nSampleSize, BufCtx* pCtx,
                               StreamRecord* pHintStream) {
    if (!pState || !pCtx || !pHintStream || !pHintStream->pHintInfo) return MUX_ERR_PARAM;
    const uint32_t nPackets = PiecesOf(nSampleSize);
    if (nPackets > kMaxPacketsPerSample) return MUX_FAIL;
    pState->nPacketCount = static_cast<uint16_t>(nPackets);
    pHintStream->pHintInfo->nHintSampleSize += 4;
    uint32_t nStatus = PutU16(&pCtx->stOut, pState->nPacketCount); // entrycount
    nStatus |= PutU16(&pCtx->stOut, 0);                             // reserved
    return nStatus;
}

uint32_t WriteRtpPacketHeader(BufCtx* pCtx, StreamRecord* pHintStream, PacketizerState* pState) {
    if (!pState || !pCtx || !pHintStream || !pHintStream->pHintInfo) return MUX_ERR_PARAM;
    HintInfo* pInfo = pHintStream->pHintInfo;
    Cursor* pOut = &pCtx->stOut;
    ++pInfo->nSeqNum;
    pInfo->nHintSampleSize += kPacketHeaderBytes;
    AddStat(pInfo, kStatTotalBytes, kPacketHeaderBytes);
    pState->nPacketBytes = 0;
    AddPacketBytes(pInfo, pState, kPacketHeaderBytes);
    const bool bRtpo = pState->nTimestampOffset != 0;
    const uint8_t nFlags = static_cast<uint8_t>((pState->nPacketFlags & 7) | (bRtpo ? kExtraFlag : 0));
    uint32_t nStatus = PutU32(pOut, static_cast<uint32_t>(pState->nRelativeTime)); // relative_time
    nStatus |= PutU8(pOut, static_cast<uint8_t>((pState->nPadBit | pState->nExtBit) & 0x30));
    nStatus |= PutU8(pOut, static_cast<uint8_t>((pInfo->nPayloadType & 0x7F) | pState->nMarker));
    nStatus |= PutU16(pOut, pInfo->nSeqNum);  // RTPsequenceseed
    nStatus |= PutU8(pOut, 0);                // reserved
    nStatus |= PutU8(pOut, nFlags);           // extra, bframe, repeat
    nStatus |= PutU16(pOut, pState->nEntryCount); // entrycount
    if (bRtpo) {
        // Extra information: its length (this field included), then one rtpo
        // TLV box, the offset a server adds to the packet's RTP timestamp.
        pInfo->nHintSampleSize += kRtpoExtraBytes;
        nStatus |= PutU32(pOut, kRtpoExtraBytes); // extra_information_length
        nStatus |= PutU32(pOut, kRtpoExtraBytes - 4); // rtpo size
        nStatus |= PutFourCC(pOut, "rtpo");
        nStatus |= PutU32(pOut, static_cast<uint32_t>(pState->nTimestampOffset)); // offset, signed
    }
    return nStatus;
}

uint32_t WriteHintConstructor(PacketizerState* pState, StreamRecord* pHintStream, BufCtx* pCtx) {
    if (!pState || !pCtx || !pHintStream || !pHintStream->pHintInfo) return MUX_ERR_PARAM;
    HintInfo* pInfo = pHintStream->pHintInfo;
    Cursor* pOut = &pCtx->stOut;
    uint32_t nStatus = PutU8(pOut, pState->nConstructorType);
    switch (pState->nConstructorType) {
    case kConstructorImmediate: {
        const uint32_t n = pState->nImmediateCount;
        if (n == 0 || n > sizeof(pState->abImmediate)) return MUX_FAIL;
        pInfo->nHintSampleSize += kConstructorBytes;
        AddStat(pInfo, kStatImmediateBytes, n);
        AddStat(pInfo, kStatPayloadBytes, n);
        AddStat(pInfo, kStatTotalBytes, n);
        AddPacketBytes(pInfo, pState, n);
        nStatus |= PutU8(pOut, static_cast<uint8_t>(n)); // count
        nStatus |= PutBytes(pOut, pState->abImmediate, sizeof(pState->abImmediate));
        return nStatus;
    }
    case kConstructorSample: {
        const uint32_t n = pState->nDataLength;
        if (n == 0 || pInfo->nHintSampleNum == 0) return MUX_FAIL;
        pInfo->nHintSampleSize += kConstructorBytes;
        AddStat(pInfo, kStatMediaBytes, n);
        AddStat(pInfo, kStatPayloadBytes, n);
        AddStat(pInfo, kStatTotalBytes, n);
        AddPacketBytes(pInfo, pState, n);
        nStatus |= PutU8(pOut, pState->nTrackRefIndex);   // trackrefindex
        nStatus |= PutU16(pOut, pState->nDataLength);     // length
        nStatus |= PutU32(pOut, pInfo->nHintSampleNum);   // samplenumber
        nStatus |= PutU32(pOut, pState->nSampleOffset);   // sampleoffset
        nStatus |= PutU16(pOut, pState->nBytesPerBlock);  // bytesperblock
        nStatus |= PutU16(pOut, pState->nSamplesPerBlock); // samplesperblock
        return nStatus;
    }
    default:
        return MUX_FAIL;
    }
}

// RFC 6184, packetization-mode 1. The sample is a chain of NAL units with
// 4-byte length prefixes.
uint32_t PacketizeAvcSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize,
                            uint32_t nSamplePos, PacketizerState* pState) {
    HintInfo* pInfo = pHintStream->pHintInfo;
    const uint32_t nStart = pCtx->stOut.nPos;
    uint32_t nStatus = WriteHintSampleHeader(pState, nSampleSize, pCtx, pHintStream);
    if (nStatus != MUX_OK) return nStatus;
    ++pInfo->nHintSampleNum;

    const uint8_t* pSample = pCtx->stOut.pBuf + nSamplePos;
    uint32_t nPackets = 0;
    if (nSampleSize >= 4 && LoadBE32(pSample) == nSampleSize - 4 && nSampleSize - 4 <= kRtpMaxPayload) {
        // Single NAL unit packet.
        nStatus = BeginPacket(pCtx, pHintStream, pState, true, 1);
        if (nStatus == MUX_OK) nStatus = PutSampleRef(pCtx, pHintStream, pState, 0, 4, nSampleSize - 4);
        if (nStatus != MUX_OK) return nStatus;
        nPackets = 1;
    } else {
        uint32_t nAt = 0;
        while (nSampleSize - nAt >= 4) {
            const uint32_t d = LoadBE32(pSample + nAt);
            const uint32_t nEnd = nAt + 4 + d;
            if (nEnd < nAt + 4) return MUX_FAIL; // length chain wraps
            if (nEnd > nSampleSize) break;       // runs past the sample: the rest is not sent
            if (d == 0) return MUX_FAIL;         // nothing to send for an empty NAL unit
            const uint8_t h = pSample[nAt + 4];
            const bool bLastNal = nEnd == nSampleSize;
            if (d <= kRtpMaxPayload) {
                // STAP-A holding this one NAL unit.
                if (nPackets + 1 > kMaxPacketsPerSample) return MUX_FAIL;
                const uint8_t abStap[3] = {static_cast<uint8_t>((h & 0x60) | 24), static_cast<uint8_t>(d >> 8),
                                           static_cast<uint8_t>(d)};
                nStatus = BeginPacket(pCtx, pHintStream, pState, bLastNal, 2);
                if (nStatus == MUX_OK) nStatus = PutImmediate(pCtx, pHintStream, pState, abStap, 3);
                if (nStatus == MUX_OK) nStatus = PutSampleRef(pCtx, pHintStream, pState, 0, nAt + 4, d);
                if (nStatus != MUX_OK) return nStatus;
                ++nPackets;
            } else {
                // FU-A: the payload behind the header byte in near-equal pieces
                // of at most 1460 bytes, at least two so that no fragment
                // carries both the start and the end bit.
                const uint32_t nPayload = d - 1;
                uint32_t nFrags = PiecesOf(nPayload);
                if (nFrags < 2) nFrags = 2;
                if (nPackets + nFrags > kMaxPacketsPerSample) return MUX_FAIL;
                const uint32_t nBase = nPayload / nFrags;
                const uint32_t nLonger = nPayload % nFrags;
                uint32_t nOffset = nAt + 5;
                for (uint32_t i = 0; i < nFrags; ++i) {
                    const uint32_t nLen = nBase + (i < nLonger ? 1u : 0u);
                    const bool bLastFrag = i + 1 == nFrags;
                    const uint8_t abFu[2] = {
                        static_cast<uint8_t>((h & 0xE0) | 28), // FU indicator
                        static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (bLastFrag ? 0x40 : 0) | (h & 0x1F))};
                    nStatus = BeginPacket(pCtx, pHintStream, pState, bLastNal && bLastFrag, 2);
                    if (nStatus == MUX_OK) nStatus = PutImmediate(pCtx, pHintStream, pState, abFu, 2);
                    if (nStatus == MUX_OK) nStatus = PutSampleRef(pCtx, pHintStream, pState, 0, nOffset, nLen);
                    if (nStatus != MUX_OK) return nStatus;
                    nOffset += nLen;
                }
                nPackets += nFrags;
            }
            nAt = nEnd;
        }
    }
    pState->nPacketCount = static_cast<uint16_t>(nPackets);
    PatchEntryCount(pCtx, nStart, nPackets);
    AddStat(pInfo, kStatPackets, nPackets);
    return MUX_OK;
}

// RFC 7798 (no DONL): a NAL unit of up to 1460 bytes goes alone (a single
// NAL unit packet) or, with the small units that follow it, in an
// aggregation packet; a larger one in fragmentation units. Packet payloads
// stay within 1460 bytes, headers included. The sample is a chain of NAL
// units with 4-byte length prefixes (two-byte NAL headers).
uint32_t PacketizeHevcSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize,
                             uint32_t nSamplePos, PacketizerState* pState) {
    HintInfo* pInfo = pHintStream->pHintInfo;
    const uint32_t nStart = pCtx->stOut.nPos;
    uint32_t nStatus = WriteHintSampleHeader(pState, nSampleSize, pCtx, pHintStream);
    if (nStatus != MUX_OK) return nStatus;
    ++pInfo->nHintSampleNum;

    const uint8_t* pSample = pCtx->stOut.pBuf + nSamplePos;
    // The units that lie whole in the sample, up to the first that does not.
    uint32_t nWhole = 0;
    while (nSampleSize - nWhole >= 4) {
        const uint32_t d = LoadBE32(pSample + nWhole);
        if (d > nSampleSize - nWhole - 4) break; // runs past the sample: the rest is not sent
        if (d < 2) return MUX_FAIL;               // no NAL header to send
        nWhole += 4 + d;
    }
    uint32_t nPackets = 0;
    uint32_t nAt = 0;
    while (nAt < nWhole) {
        const uint32_t d = LoadBE32(pSample + nAt);
        const uint8_t h0 = pSample[nAt + 4], h1 = pSample[nAt + 5];
        if (d > kRtpMaxPayload) {
            // FU: PayloadHdr type 49 with the unit's layer and TID, FU header,
            // then the payload behind the NAL header in near-equal pieces.
            const uint32_t nPayload = d - 2;
            const uint32_t nPiece = kRtpMaxPayload - 3;
            uint32_t nFrags = nPayload / nPiece + (nPayload % nPiece ? 1u : 0u);
            if (nFrags < 2) nFrags = 2;
            if (nPackets + nFrags > kMaxPacketsPerSample) return MUX_FAIL;
            const uint32_t nBase = nPayload / nFrags, nLonger = nPayload % nFrags;
            uint32_t nOffset = nAt + 6;
            for (uint32_t i = 0; i < nFrags; ++i) {
                const uint32_t nLen = nBase + (i < nLonger ? 1u : 0u);
                const bool bLast = i + 1 == nFrags;
                const uint8_t abFu[3] = {static_cast<uint8_t>((h0 & 0x81) | (49 << 1)), h1,
                                         static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (bLast ? 0x40 : 0) | ((h0 >> 1) & 0x3F))};
                nStatus = BeginPacket(pCtx, pHintStream, pState, bLast && nAt + 4 + d == nWhole, 2);
                if (nStatus == MUX_OK) nStatus = PutImmediate(pCtx, pHintStream, pState, abFu, 3);
                if (nStatus == MUX_OK) nStatus = PutSampleRef(pCtx, pHintStream, pState, 0, nOffset, nLen);
                if (nStatus != MUX_OK) return nStatus;
                nOffset += nLen;
            }
            nPackets += nFrags;
            nAt += 4 + d;
            continue;
        }
        // As many following units as fit with their 16-bit sizes behind a
        // two-byte PayloadHdr.
        uint32_t nCount = 1, nBytes = 2 + 2 + d, nEnd = nAt + 4 + d;
        uint8_t nF = h0 & 0x80, nLayer = static_cast<uint8_t>(((h0 & 1) << 5) | (h1 >> 3)), nTid = h1 & 7;
        while (nEnd < nWhole) {
            const uint32_t e = LoadBE32(pSample + nEnd);
            if (nBytes + 2 + e > kRtpMaxPayload) break;
            const uint8_t g0 = pSample[nEnd + 4], g1 = pSample[nEnd + 5];
            const uint8_t nGLayer = static_cast<uint8_t>(((g0 & 1) << 5) | (g1 >> 3));
            nF |= g0 & 0x80;
            if (nGLayer < nLayer) nLayer = nGLayer;
            if ((g1 & 7) < nTid) nTid = g1 & 7;
            nBytes += 2 + e;
            nEnd += 4 + e;
            ++nCount;
        }
        if (nPackets + 1 > kMaxPacketsPerSample) return MUX_FAIL;
        const bool bMarker = nEnd == nWhole;
        if (nCount == 1) {
            nStatus = BeginPacket(pCtx, pHintStream, pState, bMarker, 1);
            if (nStatus == MUX_OK) nStatus = PutSampleRef(pCtx, pHintStream, pState, 0, nAt + 4, d);
            if (nStatus != MUX_OK) return nStatus;
        } else {
            if (2 * nCount > kMaxPacketsPerSample) return MUX_FAIL;
            nStatus = BeginPacket(pCtx, pHintStream, pState, bMarker, static_cast<uint16_t>(2 * nCount));
            const uint8_t abHdr[4] = {static_cast<uint8_t>(nF | (48 << 1) | (nLayer >> 5)),
                                      static_cast<uint8_t>(((nLayer & 0x1F) << 3) | nTid), static_cast<uint8_t>(d >> 8),
                                      static_cast<uint8_t>(d)};
            if (nStatus == MUX_OK) nStatus = PutImmediate(pCtx, pHintStream, pState, abHdr, 4);
            for (uint32_t u = nAt; nStatus == MUX_OK && u < nEnd;) {
                const uint32_t e = LoadBE32(pSample + u);
                if (u != nAt) {
                    const uint8_t abSize[2] = {static_cast<uint8_t>(e >> 8), static_cast<uint8_t>(e)};
                    nStatus = PutImmediate(pCtx, pHintStream, pState, abSize, 2);
                }
                if (nStatus == MUX_OK) nStatus = PutSampleRef(pCtx, pHintStream, pState, 0, u + 4, e);
                u += 4 + e;
            }
            if (nStatus != MUX_OK) return nStatus;
        }
        ++nPackets;
        nAt = nEnd;
    }
    pState->nPacketCount = static_cast<uint16_t>(nPackets);
    PatchEntryCount(pCtx, nStart, nPackets);
    AddStat(pInfo, kStatPackets, nPackets);
    return MUX_OK;
}

// RFC 3016: the sample in pieces of 1460 bytes. The first hint sample of the
// stream opens with a packet carrying the decoder configuration, which the hint
// sample itself holds behind its packet table.
uint32_t PacketizeMp4vSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize,
                             uint32_t nSamplePos, PacketizerState* pState) {
    (void)nSamplePos;
    HintInfo* pInfo = pHintStream->pHintInfo;
    const uint32_t nStart = pCtx->stOut.nPos;
    uint32_t nStatus = WriteHintSampleHeader(pState, nSampleSize, pCtx, pHintStream);
    if (nStatus != MUX_OK) return nStatus;
    ++pInfo->nHintSampleNum;

    const uint32_t k = pState->nPacketCount;
    const Mp4vConfig* pConfig = pInfo->pMediaStream->pMp4vConfig;
    const bool bFirst = pInfo->nHintSampleNum == 1;
    if (bFirst) {
        if (!pConfig || !pConfig->pData) return MUX_ERR_PARAM;
        if (k + 1 > kMaxPacketsPerSample) return MUX_FAIL;
        pInfo->nSeqNum = 0xFFFF; // the configuration packet carries sequence number 0
        // The configuration lies behind the k + 1 packets, each with one
        // constructor and, with an offset, the same rtpo.
        const uint32_t nPacketBytes =
            kPacketHeaderBytes + kConstructorBytes + (pState->nTimestampOffset ? kRtpoExtraBytes : 0);
        nStatus = BeginPacket(pCtx, pHintStream, pState, k == 1, 1);
        if (nStatus == MUX_OK)
            nStatus = PutSampleRef(pCtx, pHintStream, pState, kTrackRefSelf, nPacketBytes * (k + 1) + 4,
                                   pConfig->nLength);
        if (nStatus != MUX_OK) return nStatus;
    }
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t nOffset = kRtpMaxPayload * i;
        const uint32_t nLen = i + 1 < k ? kRtpMaxPayload : nSampleSize - nOffset;
        nStatus = BeginPacket(pCtx, pHintStream, pState, i + 1 == k, 1);
        if (nStatus == MUX_OK) nStatus = PutSampleRef(pCtx, pHintStream, pState, 0, nOffset, nLen);
        if (nStatus != MUX_OK) return nStatus;
    }
    uint32_t nPackets = k;
    if (bFirst) {
        nStatus = PutBytes(&pCtx->stOut, pConfig->pData, pConfig->nLength);
        if (nStatus != MUX_OK) return nStatus;
        pInfo->nHintSampleSize += pConfig->nLength;
        nPackets = k + 1;
        pState->nPacketCount = static_cast<uint16_t>(nPackets);
        PatchEntryCount(pCtx, nStart, nPackets);
    }
    AddStat(pInfo, kStatPackets, nPackets);
    return MUX_OK;
}

// RFC 3640, AAC-hbr: one AU-header per packet. A frame larger than one packet
// is fragmented; every fragment's AU-size is the whole frame's size, which is
// how receivers tell a fragment from a complete frame.
uint32_t PacketizeAacSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize,
                            uint32_t nSamplePos, PacketizerState* pState) {
    (void)nSamplePos;
    HintInfo* pInfo = pHintStream->pHintInfo;
    if (nSampleSize > kMaxAacAuSize) return MUX_FAIL;
    uint32_t nStatus = WriteHintSampleHeader(pState, nSampleSize, pCtx, pHintStream);
    if (nStatus != MUX_OK) return nStatus;
    ++pInfo->nHintSampleNum;

    static constexpr uint8_t abAuHeadersLength[2] = {0x00, 0x10}; // 16 bits of AU-headers
    const uint8_t abAuHeader[2] = {static_cast<uint8_t>(nSampleSize >> 5),        // AU-size, high 8 bits
                                   static_cast<uint8_t>((nSampleSize << 3) & 0xFF)}; // low 5 bits, AU-Index 0
    const uint32_t k = pState->nPacketCount;
    for (uint32_t i = 0; i < k; ++i) {
        const uint32_t nOffset = kRtpMaxPayload * i;
        const uint32_t nLen = i + 1 < k ? kRtpMaxPayload : nSampleSize - nOffset;
        nStatus = BeginPacket(pCtx, pHintStream, pState, i + 1 == k, 3);
        if (nStatus == MUX_OK) nStatus = PutImmediate(pCtx, pHintStream, pState, abAuHeadersLength, 2);
        if (nStatus == MUX_OK) nStatus = PutImmediate(pCtx, pHintStream, pState, abAuHeader, 2);
        if (nStatus == MUX_OK) nStatus = PutSampleRef(pCtx, pHintStream, pState, 0, nOffset, nLen);
        if (nStatus != MUX_OK) return nStatus;
    }
    AddStat(pInfo, kStatPackets, k);
    return MUX_OK;
}

uint32_t PacketizeSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize, uint32_t nSamplePos) {
    if (!pHintStream || !pCtx || nSampleSize == 0) return MUX_ERR_PARAM;
    HintInfo* pInfo = pHintStream->pHintInfo;
    if (!pInfo || !pInfo->pMediaStream || !pInfo->pMediaStream->pParams || !pCtx->stOut.pBuf)
        return MUX_ERR_PARAM;
    // The media sample must lie in the output area, ending where the hint sample starts.
    if (static_cast<uint64_t>(nSamplePos) + nSampleSize > pCtx->stOut.nPos) return MUX_ERR_PARAM;

    PacketizerState stState;
    InitPacketizerState(&stState);
    // Every packet of a reordered picture carries its composition offset, so a
    // server's timestamps are presentation times; relative_time (when to
    // send) stays 0.
    const StreamRecord* pMedia = pInfo->pMediaStream;
    const uint32_t nMediaScale = pMedia->nMediaTimescale ? pMedia->nMediaTimescale : kMillisecondTimescale;
    const int32_t nOffset = RtpTicksFrom(OffsetOfHintedSample(pInfo), nMediaScale, kVideoRtpClock);
    const CoreCodec* pCodec = CoreCodecOf(pMedia->pParams->nCodec);
    if (!pCodec || !pCodec->pfnPacketize) return MUX_FAIL;
    if (pCodec->bRtpCompositionOffset) stState.nTimestampOffset = nOffset;
    return pCodec->pfnPacketize(pHintStream, pCtx, nSampleSize, nSamplePos, &stState);
}
