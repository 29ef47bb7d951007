// Track user data (udta), SDP text (hnti/sdp) and hint statistics (hinf).
#include "hint/sdp.h"

#include "core_codecs.h"

#include "hint/rtp_hint.h"
#include "boxes/sample_descriptions.h"
#include "hevc.h"

namespace {

// Builds the SDP lines and statistics boxes of a hint track and writes them into its udta.
// WriteTrackUserDataBox drives the work: it has BuildSdpText produce the text, puts that into
// hnti/sdp, then calls WriteHinfBox. BuildSdpText runs EmitSdp twice over the same records, first
// to count and then to write, so both passes must append the same pieces. The pieces go through
// Append, which picks an AppendOne overload by type and carries the first failure onward. SdpText
// is the shared state, and its nLength marks where the next piece starts.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// Padded length: each started group of three bytes takes four characters, so 4 bytes give (1 + 1)
// * 4 = 8 and 0 bytes give 0. AppendOne counts with it and AppendBase64 checks room with it, which
// keeps the measured and the written length equal.
uint32_t Base64Length(uint32_t n) { return (n / 3 + (n % 3 ? 1u : 0u)) * 4; }

// Appends n characters. A text with a null area only counts (the measuring
// pass); otherwise the characters and a terminating zero must fit.
uint32_t AppendChars(SdpText* pSdp, const char* p, uint32_t n) {
    if (pSdp->pText) {
        // Summed in 64 bits so that a large n cannot wrap and pass the check. The extra 1 is the
        // terminating zero, which nLength leaves out; the next append overwrites it.
        const uint64_t nNeed = static_cast<uint64_t>(pSdp->nLength) + n + 1;
        if (nNeed > pSdp->nCapacity) return MUX_ERR_WORKAREA;
        std::memcpy(pSdp->pText + pSdp->nLength, p, n);
        pSdp->pText[pSdp->nLength + n] = '\0';
    }
    pSdp->nLength += static_cast<int32_t>(n);
    return MUX_OK;
}

uint32_t AppendDec(SdpText* pSdp, uint32_t v) {
    char ac[10];
    uint32_t n = 0;
    // Digits come out lowest first, so they fill the buffer from its end: 96 puts '6' in ac[9] and
    // '9' in ac[8], and n = 2 selects both. Ten places hold the largest value, 4294967295, and the
    // do loop prints 0 as one digit.
    do {
        ac[sizeof(ac) - 1 - n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    return AppendChars(pSdp, ac + sizeof(ac) - n, n);
}

// Bytes printed as two lowercase hex digits each, high nibble first.
struct Hex {
    const uint8_t* p;
    uint32_t n;
};

// Bytes printed in Base64; null data is a missing parameter set.
struct Base64 {
    const uint8_t* p;
    uint32_t n;
};

uint32_t AppendOne(SdpText* pSdp, const char* s) { return AppendChars(pSdp, s, static_cast<uint32_t>(std::strlen(s))); }
uint32_t AppendOne(SdpText* pSdp, uint32_t v) { return AppendDec(pSdp, v); }
// Hex and Base64 hold the same two fields; their types alone select the encoding. Here 0x4D
// becomes "4d", and a length of 0 appends nothing without reading p.
uint32_t AppendOne(SdpText* pSdp, Hex h) {
    uint32_t nStatus = MUX_OK;
    for (uint32_t i = 0; i < h.n && nStatus == MUX_OK; ++i) {
        const char ac[2] = {kHexDigits[h.p[i] >> 4], kHexDigits[h.p[i] & 0xF]};
        nStatus = AppendChars(pSdp, ac, 2);
    }
    return nStatus;
}
uint32_t AppendOne(SdpText* pSdp, Base64 b) {
    // Tested ahead of the measuring branch, so a missing set already fails the first pass, before
    // any text area is carved.
    if (!b.p) return MUX_ERR_PARAM;
    if (!pSdp->pText) {
        pSdp->nLength += static_cast<int32_t>(Base64Length(b.n));
        return MUX_OK;
    }
    return AppendBase64(b.n, b.p, pSdp, pSdp->pText + pSdp->nLength);
}

// Appends the pieces in order and stops at the first that fails.
template <typename... Pieces>
uint32_t Append(SdpText* pSdp, Pieces... pieces) {
    // The fold over the comma operator runs left to right. After a failure the remaining pieces
    // are skipped, but those already appended stay in the text, so a caller must give up the text
    // on any status but MUX_OK.
    uint32_t nStatus = MUX_OK;
    ((nStatus = nStatus == MUX_OK ? AppendOne(pSdp, pieces) : nStatus), ...);
    return nStatus;
}

// "; sprop-vps=" and the like: the stream's parameter sets of one type in
// Base64, comma-separated, in the order they came.
uint32_t AppendHevcSets(SdpText* pSdp, const HevcParamSets* pSets, uint8_t nType, const char* szName) {
    uint32_t nStatus = Append(pSdp, szName);
    bool bFirst = true;
    for (const HevcParamSet* e = pSets->pFirst; e && nStatus == MUX_OK; e = e->pNext) {
        if (e->nType != nType) continue;
        if (!bFirst) nStatus = Append(pSdp, ",");
        if (nStatus == MUX_OK) nStatus = Append(pSdp, Base64{e->pData, e->nLength});
        bFirst = false;
    }
    return nStatus;
}

// RFC 7798 fmtp: profile, tier and level of the first SPS, then the
// parameter sets; a stream whose samples carried none has no SDP.
uint32_t AppendHevcFmtp(SdpText* pSdp, uint32_t nPt, const HevcParamSets* pSets) {
    if (!pSets) return MUX_ERR_PARAM;
    if (!pSets->bFirstSpsRead) return MUX_ERR_PARAM;
    const HevcSpsInfo& sps = pSets->stFirstSps;
    uint32_t nStatus = Append(pSdp, "a=fmtp:", nPt, " profile-space=", uint32_t{sps.stPtl.nProfileSpace},
                              "; profile-id=", uint32_t{sps.stPtl.nProfileIdc}, "; tier-flag=", uint32_t{sps.stPtl.bTier},
                              "; level-id=", uint32_t{sps.stPtl.nLevelIdc});
    if (nStatus == MUX_OK) nStatus = AppendHevcSets(pSdp, pSets, kHevcNalVps, "; sprop-vps=");
    if (nStatus == MUX_OK) nStatus = AppendHevcSets(pSdp, pSets, kHevcNalSps, "; sprop-sps=");
    if (nStatus == MUX_OK) nStatus = AppendHevcSets(pSdp, pSets, kHevcNalPps, "; sprop-pps=");
    if (nStatus == MUX_OK) nStatus = Append(pSdp, "\r\n");
    return nStatus;
}

// All SDP lines of the hint stream, by its codec's row; with a null text area
// only measures.
uint32_t EmitSdp(StreamRecord* pHint, SdpText* pSdp) {
    const CoreCodec* pCodec = CoreCodecOf(pHint->pHintInfo->pMediaStream->pParams->nCodec);
    if (!pCodec || !pCodec->pfnSdp) return MUX_FAIL;
    return pCodec->pfnSdp(pHint, pSdp);
}

// Tests from left to right, each pointer before the next is read through it. The public functions
// call it first because EmitSdp and AppendRtpmap follow the same chain.
bool IsHintStreamComplete(const StreamRecord* pHint) {
    return pHint && pHint->pHintInfo && pHint->pHintInfo->pMediaStream &&
           pHint->pHintInfo->pMediaStream->pParams;
}

// "m=... a=control:... a=rtpmap:PT " and the encoding (AppendRtpmap's).
uint32_t AppendMediaHead(SdpText* pSdp, const char* szMedia, uint32_t nPt, uint32_t nHintId,
                         const StreamParams* pParams) {
    uint32_t nStatus = Append(pSdp, "m=", szMedia, " 0 RTP/AVP ", nPt, "\r\n", "a=control:trackID=", nHintId, "\r\n",
                              "a=rtpmap:", nPt, " ");
    if (nStatus == MUX_OK) nStatus = AppendRtpmap(pSdp, pParams);
    return nStatus;
}

} // namespace

uint32_t AppendRtpmap(SdpText* pSdp, const StreamParams* pParams) {
    const CoreCodec* pCodec = pParams ? CoreCodecOf(pParams->nCodec) : nullptr;
    if (!pCodec || !pCodec->pfnRtpmap) return MUX_FAIL;
    return pCodec->pfnRtpmap(pSdp, pParams);
}

uint32_t AppendAvcRtpmap(SdpText* pSdp, const StreamParams*) { return Append(pSdp, "H264/", kVideoRtpClock); }
uint32_t AppendHevcRtpmap(SdpText* pSdp, const StreamParams*) { return Append(pSdp, "H265/", kVideoRtpClock); }
uint32_t AppendMp4vRtpmap(SdpText* pSdp, const StreamParams*) { return Append(pSdp, "MP4V-ES/", kVideoRtpClock); }
uint32_t AppendAacRtpmap(SdpText* pSdp, const StreamParams* pParams) {
    const AudioParams* pAudio = static_cast<const AudioParams*>(pParams->pKindParams);
    if (!pAudio || !pParams->pCodecConfig) return MUX_ERR_PARAM;
    return Append(pSdp, "mpeg4-generic/", pAudio->nSampleRate, "/", pParams->pCodecConfig->nChannels);
}

uint32_t EmitAvcSdp(StreamRecord* pHint, SdpText* pSdp) {
    const HintInfo* pInfo = pHint->pHintInfo;
    const StreamRecord* pMedia = pInfo->pMediaStream;
    const uint32_t nPt = pInfo->nPayloadType;
    const AvcParamSets* pAvc = pMedia->pAvcParamSets;
    if (!pAvc) return MUX_ERR_PARAM;
    const uint8_t abProfileLevel[3] = {pAvc->nProfile, pAvc->nCompat, pAvc->nLevel};
    const uint32_t nStatus = AppendMediaHead(pSdp, "video", nPt, pHint->nStreamId, pMedia->pParams);
    if (nStatus != MUX_OK) return nStatus;
    return Append(pSdp, "\r\n", "a=fmtp:", nPt, " profile-level-id=", Hex{abProfileLevel, 3},
                  "; sprop-parameter-sets=", Base64{pAvc->pSps, pAvc->nSpsLength}, ",",
                  Base64{pAvc->pPps, pAvc->nPpsLength}, "; ", "packetization-mode=1\r\n");
}

uint32_t EmitHevcSdp(StreamRecord* pHint, SdpText* pSdp) {
    const HintInfo* pInfo = pHint->pHintInfo;
    const StreamRecord* pMedia = pInfo->pMediaStream;
    uint32_t nStatus = AppendMediaHead(pSdp, "video", pInfo->nPayloadType, pHint->nStreamId, pMedia->pParams);
    if (nStatus == MUX_OK) nStatus = Append(pSdp, "\r\n");
    if (nStatus != MUX_OK) return nStatus;
    return AppendHevcFmtp(pSdp, pInfo->nPayloadType, pMedia->pHevcParamSets);
}

uint32_t EmitMp4vSdp(StreamRecord* pHint, SdpText* pSdp) {
    const HintInfo* pInfo = pHint->pHintInfo;
    const StreamRecord* pMedia = pInfo->pMediaStream;
    const uint32_t nPt = pInfo->nPayloadType;
    const Mp4vConfig* pConfig = pMedia->pMp4vConfig;
    if (!pConfig || (pConfig->nLength && !pConfig->pData)) return MUX_ERR_PARAM;
    const uint32_t nStatus = AppendMediaHead(pSdp, "video", nPt, pHint->nStreamId, pMedia->pParams);
    if (nStatus != MUX_OK) return nStatus;
    return Append(pSdp, "\r\n", "a=mpeg4-esid:", pMedia->nStreamId, "\r\n", "a=fmtp:", nPt,
                  " profile-level-id=1; config=", Hex{pConfig->pData, pConfig->nLength}, ";\r\n");
}

uint32_t EmitAacSdp(StreamRecord* pHint, SdpText* pSdp) {
    const HintInfo* pInfo = pHint->pHintInfo;
    const StreamRecord* pMedia = pInfo->pMediaStream;
    const StreamParams* pParams = pMedia->pParams;
    const uint32_t nPt = pInfo->nPayloadType;
    const AudioParams* pAudio = static_cast<const AudioParams*>(pParams->pKindParams);
    const CodecConfig* pCodec = pParams->pCodecConfig;
    if (!pAudio || !pCodec) return MUX_ERR_PARAM;
    // The esds's AudioSpecificConfig without the SBR signalling: the escape
    // form carries a rate outside the sampling frequency table.
    uint8_t abConfig[kMaxAudioSpecificConfig];
    uint32_t nConfig = 0;
    uint32_t nStatus =
        BuildAudioSpecificConfig(pCodec->nProfile, pAudio->nSampleRate, pCodec->nChannels, false, abConfig, &nConfig);
    if (nStatus != MUX_OK) return nStatus;
    nStatus = AppendMediaHead(pSdp, "audio", nPt, pHint->nStreamId, pParams);
    if (nStatus != MUX_OK) return nStatus;
    return Append(pSdp, "\r\n", "a=mpeg4-esid:", pMedia->nStreamId, "\r\n", "a=fmtp:", nPt,
                  " streamtype=5; profile-level-id=", static_cast<uint32_t>(AudioProfileLevel(pParams->nCodec)),
                  "; mode=AAC-hbr;                               config=", Hex{abConfig, nConfig},
                  ";SizeLength=13; IndexLength=3; IndexDeltaLength=3;\r\n");
}

uint32_t AppendBase64(uint32_t nLength, const uint8_t* pData, SdpText* pSdp, char* pText) {
    if (!pData || !pSdp || !pText || !pSdp->pText) return MUX_ERR_PARAM;
    if (pText != pSdp->pText + pSdp->nLength) return MUX_ERR_PARAM;
    // Room is checked for the whole result before the first character is stored, so a refusal
    // leaves text and length as they were.
    const uint64_t nNeed = static_cast<uint64_t>(pSdp->nLength) + Base64Length(nLength) + 1;
    if (nNeed > pSdp->nCapacity) return MUX_ERR_WORKAREA;
    char* p = pText;
    uint32_t i = 0;
    // Three bytes form one 24-bit value that is cut into four 6-bit indexes: 0x4D 0x61 0x6E gives
    // 19, 22, 5, 46, that is "TWFu". The loop leaves 0, 1 or 2 bytes.
    for (; i + 3 <= nLength; i += 3) {
        const uint32_t v = static_cast<uint32_t>(pData[i]) << 16 | static_cast<uint32_t>(pData[i + 1]) << 8 | pData[i + 2];
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 0x3F];
        *p++ = kBase64[(v >> 6) & 0x3F];
        *p++ = kBase64[v & 0x3F];
    }
    if (nLength - i == 1) {
        const uint32_t v = static_cast<uint32_t>(pData[i]) << 16;
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 0x3F];
        *p++ = '=';
        *p++ = '=';
    } else if (nLength - i == 2) {
        // Two bytes left: 16 bits need three indexes, the last padded with two zero bits, so 0x4D
        // 0x61 gives "TWE=".
        const uint32_t v = static_cast<uint32_t>(pData[i]) << 16 | static_cast<uint32_t>(pData[i + 1]) << 8;
        *p++ = kBase64[v >> 18];
        *p++ = kBase64[(v >> 12) & 0x3F];
        *p++ = kBase64[(v >> 6) & 0x3F];
        *p++ = '=';
    }
    *p = '\0';
    pSdp->nLength += static_cast<int32_t>(p - pText);
    return MUX_OK;
}

uint32_t BuildSdpText(StreamRecord* pHintStream, SdpText* pSdp, BufCtx* pCtx) {
    if (!pSdp || !pCtx || !IsHintStreamComplete(pHintStream)) return MUX_ERR_PARAM;
    // With a null pText the pieces are only counted. Errors in the stream's records surface here,
    // while pSdp and the work area are still untouched.
    SdpText stMeasure{0, nullptr, 0};
    uint32_t nStatus = EmitSdp(pHintStream, &stMeasure);
    if (nStatus != MUX_OK) return nStatus;
    const uint32_t nArea = static_cast<uint32_t>(stMeasure.nLength) + 1;
    char* pArea = reinterpret_cast<char*>(CarveRounded(pCtx, nArea));
    if (!pArea) return MUX_ERR_WORKAREA;
    pSdp->nLength = 0;
    pSdp->pText = pArea;
    // The capacity is the measured size, so a second pass that came out longer would end in
    // MUX_ERR_WORKAREA and not run past the area.
    pSdp->nCapacity = nArea;
    pArea[0] = '\0';
    return EmitSdp(pHintStream, pSdp);
}

// hinf (parent: udta of a hint track).
uint32_t WriteHinfBox(const WriterCtx* w, StreamRecord* pHintStream) {
    if (!w || !w->pCursor || !IsHintStreamComplete(pHintStream) || !pHintStream->pHintInfo->pStats)
        return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const HintInfo* pInfo = pHintStream->pHintInfo;
    const uint64_t* an = pInfo->pStats->anCounter;
    const BoxScope hinf = OpenBox(c, "hinf");
    if (!IsOpen(hinf)) return hinf.nStatus;
    struct {
        const char* szType;
        uint64_t nValue;
    } const astCounters[5] = {{"trpy", an[kStatTotalBytes]},
                              {"nump", an[kStatPackets]},
                              {"tpyl", an[kStatPayloadBytes]},
                              {"dmed", an[kStatMediaBytes]},
                              {"dimm", an[kStatImmediateBytes]}};
    uint32_t nStatus = MUX_OK;
    // Each failure code holds all bits of MUX_OK, so the ORed result equals MUX_OK only when all
    // five boxes succeeded. The loop does not stop at a failure.
    for (const auto& st : astCounters) nStatus |= WriteFieldBox(c, st.szType, st.nValue, 8);
    if (nStatus == MUX_OK) {
        // The buffer must also hold the terminating zero, so the text has at most 255 characters
        // and its length fits the one-byte field below.
        char acRtpmap[256];
        SdpText stRtpmap{0, acRtpmap, sizeof(acRtpmap)};
        nStatus = AppendRtpmap(&stRtpmap, pInfo->pMediaStream->pParams);
        if (nStatus == MUX_OK) {
            const uint32_t n = static_cast<uint32_t>(stRtpmap.nLength);
            // The size covers what is written below: 4 bytes of payload number, 1 length byte and
            // n characters. "H264/90000" has n = 10, hence 15 bytes behind the header.
            const BoxScope payt = OpenBox(c, "payt", kBoxHeaderBytes + 5 + n);
            if (IsOpen(payt)) {
                nStatus = PutU32(c, pInfo->nPayloadType); // payload number
                nStatus |= PutU8(c, static_cast<uint8_t>(n));
                nStatus |= PutBytes(c, acRtpmap, n); // rtpmap text
            }
            nStatus = CloseBox(payt, nStatus);
        }
    }
    return CloseBox(hinf, nStatus);
}

// udta (parent: trak). For a hint track: cprt (optional), hnti/sdp, hinf.
uint32_t WriteTrackUserDataBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!w || !w->pCursor || !pStream) return MUX_ERR_PARAM;
    if (!pStream->pHintInfo) {
        if (!pStream->pParams) return MUX_ERR_PARAM;
        return WriteUserDataBox(w, pStream->pParams->pUserData);
    }
    if (!IsHintStreamComplete(pStream) || !w->pBufCtx) return MUX_ERR_PARAM;
    const HintParams* pHintParams = pStream->pHintInfo->pMediaStream->pParams->pHintParams;
    Cursor* c = w->pCursor;
    const BoxScope udta = OpenBox(c, "udta");
    if (!IsOpen(udta)) return udta.nStatus;
    uint32_t nStatus = MUX_OK;
    if (pHintParams && pHintParams->bUserData == 1) nStatus = WriteCprtBox(w, pHintParams->pUserData);

    // Built before hnti is opened, so that a failure has only udta to close. BuildSdpText carves
    // from pBufCtx, hence the earlier null test.
    SdpText stSdp{};
    if (nStatus == MUX_OK) nStatus = BuildSdpText(pStream, &stSdp, w->pBufCtx);
    if (nStatus != MUX_OK) return CloseBox(udta, nStatus);

    const BoxScope hnti = OpenBox(c, "hnti");
    if (IsOpen(hnti)) {
        const BoxScope sdp = OpenBox(c, "sdp ");
        if (IsOpen(sdp)) nStatus = PutBytes(c, stSdp.pText, static_cast<uint32_t>(stSdp.nLength));
        nStatus = CloseBox(sdp, nStatus);
    }
    nStatus = CloseBox(hnti, nStatus);
    // The status of the text write is handed to both CloseBox calls above, and hinf follows only
    // when they end in MUX_OK.
    if (nStatus == MUX_OK) nStatus = WriteHinfBox(w, pStream);
    return CloseBox(udta, nStatus);
}
