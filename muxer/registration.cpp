// Stream registration, user data and the stream lookup.
#include "core.h"
#include "core_codecs.h"
#include "fragment.h"
#include "hint/rtp_hint.h"
#include "ingest.h"

namespace {

// Checks a caller's stream description, copies it into the instance's work area and links the new
// records into the instance's stream list; it also attaches user data to the movie configuration,
// a stream or a stream's hint parameters. Registration runs in stages: CheckDesc refuses bad input
// before anything changes, then AddStream carves and links the records with the help of
// CopyParams. If carving fails, Orvex_RegisterStream restores the list tail, counters, kind mask
// and arena mark it saved beforehand. A hint record directly follows its media record in the list
// and has no pParams, which is how the list walks tell the two apart.
bool HasKind(const Instance* pInst, int32_t nKind) {
    for (const StreamRecord* s = pInst->pStreamList; s; s = s->pNext)
        if (s->pParams && s->pParams->nKind == nKind) return true;
    return false;
}

// Codecs whose sample entry carries what an MPEG-4 object descriptor needs:
// an esds (MPEG-4 Visual, AAC), or the avcC or hvcC from which readers build
// the ES descriptor of an avc1 or hvc1 track: the hintable ones. JPEG and
// G.711 entries carry nothing of the kind.
bool HasEsDescription(const CoreCodec* pCodec) { return IsHintable(pCodec); }

uint32_t CheckDesc(const Instance* pInst, const StreamDesc* d) {
    if (d->nKind < 0 || d->nKind > 3) return MUX_ERR_PARAM;
    const bool bMedia = d->nKind == ORVEX_KIND_VIDEO || d->nKind == ORVEX_KIND_AUDIO;
    if (bMedia && !d->pKindParams) return MUX_ERR_PARAM;
    // Below 2^20, so the track's duration in 2^-20 s converts back to the
    // media timescale exactly.
    if (d->nMediaTimescale > kMaxMediaTimescale) return MUX_ERR_PARAM;
    const CoreCodec* pCodec = CoreCodecOf(d->nCodec);
    if (!pCodec) return MUX_ERR_PARAM;
    if (pCodec->bNeedsConfig && !d->pCodecConfig) return MUX_ERR_PARAM;
    if (d->bUserData && !d->pUserData) return MUX_ERR_PARAM;
    if (d->bUserData == 1 && d->pUserData->nLength && !d->pUserData->pData) return MUX_ERR_PARAM;
    if (d->bHint && !d->pHintParams) return MUX_ERR_PARAM;
    if (d->bHint && d->pHintParams->bUserData == 1 &&
        (!d->pHintParams->pUserData || (d->pHintParams->pUserData->nLength && !d->pHintParams->pUserData->pData)))
        return MUX_ERR_PARAM;
    // Only streams the generator can packetise get a hint track; any other
    // would fail every write.
    if (d->bHint == 1 && !IsHintable(pCodec)) return MUX_ERR_PARAM;
    if (pInst->bSystemsMode) {
        if (d->bHint == 1 || (d->nKind == ORVEX_KIND_VIDEO && HasKind(pInst, ORVEX_KIND_VIDEO)) ||
            (d->nKind == ORVEX_KIND_AUDIO && HasKind(pInst, ORVEX_KIND_AUDIO)))
            return MUX_ERR_PARAM;
        // The object descriptors point at every media track: each must have a
        // decoder configuration an ES descriptor can carry.
        if (!HasEsDescription(pCodec)) return MUX_ERR_PARAM;
    }
    if (d->nKind == ORVEX_KIND_VIDEO) {
        auto* v = static_cast<const VideoParams*>(d->pKindParams);
        if (!v->nFrameRate || !v->nWidth || !v->nHeight) return MUX_ERR_PARAM;
    } else if (d->nKind == ORVEX_KIND_AUDIO) {
        auto* a = static_cast<const AudioParams*>(d->pKindParams);
        if (!a->nSampleRate) return MUX_ERR_PARAM;
        // A codec with a channel field needs a count there. (AAC's nProfile
        // is the ADTS profile field: 0 is AAC Main, not a missing value.)
        if (pCodec->nChannelField != kNoChannels && !ChannelsOf(pCodec, d->pCodecConfig)) return MUX_ERR_PARAM;
    } else {
        return MUX_ERR_PARAM; // scene and OD streams exist only as the systems-mode pair
    }
    return MUX_OK;
}

// Work-area copy of the caller's description.
uint32_t CopyParams(BufCtx* c, const StreamDesc* d, StreamParams** ppOut) {
    auto* p = CarveZeroed<StreamParams>(c);
    if (!p) return MUX_ERR_WORKAREA;
    p->nKind = d->nKind;
    p->nCodec = d->nCodec;
    if (d->nKind == ORVEX_KIND_VIDEO) {
        auto* v = CarveZeroed<VideoParams>(c);
        if (!v) return MUX_ERR_WORKAREA;
        *v = *static_cast<const VideoParams*>(d->pKindParams);
        p->bMeasureMaxBitrate = v->nMaxBitrate == 0;
        p->bMeasureAvgBitrate = v->nAvgBitrate == 0;
        if (!v->nMaxBitrate) v->nMaxBitrate = kDefaultBitrate;
        if (!v->nAvgBitrate) v->nAvgBitrate = kDefaultBitrate;
        if (!v->nDepth) v->nDepth = 24;
        if (!v->nFramesPerSample) v->nFramesPerSample = 1;
        p->pKindParams = v;
    } else {
        auto* a = CarveZeroed<AudioParams>(c);
        if (!a) return MUX_ERR_WORKAREA;
        *a = *static_cast<const AudioParams*>(d->pKindParams);
        p->bMeasureMaxBitrate = a->nMaxBitrate == 0;
        p->bMeasureAvgBitrate = a->nAvgBitrate == 0;
        if (!a->nMaxBitrate) a->nMaxBitrate = kDefaultBitrate;
        if (!a->nAvgBitrate) a->nAvgBitrate = kDefaultBitrate;
        if (!a->nSampleSize) a->nSampleSize = 16;
        p->pKindParams = a;
        if (CoreCodecOf(d->nCodec)->bNeedsConfig) {
            auto* cc = CarveZeroed<CodecConfig>(c);
            if (!cc) return MUX_ERR_WORKAREA;
            *cc = *d->pCodecConfig;
            p->pCodecConfig = cc;
        }
    }
    p->bUserData = d->bUserData;
    if (d->bUserData == 1) {
        p->pUserData = CopyBlob(c, d->pUserData);
        if (!p->pUserData) return MUX_ERR_WORKAREA;
    }
    p->bHint = d->bHint;
    if (d->bHint == 1) {
        auto* h = CarveZeroed<HintParams>(c);
        if (!h) return MUX_ERR_WORKAREA;
        h->bUserData = d->pHintParams->bUserData;
        if (h->bUserData == 1) {
            h->pUserData = CopyBlob(c, d->pHintParams->pUserData);
            if (!h->pUserData) return MUX_ERR_WORKAREA;
        }
        p->pHintParams = h;
    }
    *ppOut = p;
    return MUX_OK;
}

// Returns null for an empty list, which tells AddStream to set the list head instead. The last
// record may be a hint record.
StreamRecord* LastStream(Instance* pInst) {
    StreamRecord* s = pInst->pStreamList;
    while (s && s->pNext) s = s->pNext;
    return s;
}

// Creates the stream records; the caller undoes everything on failure.
uint32_t AddStream(Instance* pInst, const StreamDesc* d, StreamRecord* pTail, uint32_t* pId) {
    BufCtx* c = CtxOf(pInst);
    auto* pStream = CarveZeroed<StreamRecord>(c);
    if (!pStream) return MUX_ERR_WORKAREA;
    // The record joins the list before it is filled in, so a failure further down leaves an
    // incomplete entry until the caller cuts the list after pTail.
    if (pTail)
        pTail->pNext = pStream;
    else
        pInst->pStreamList = pStream;

    uint32_t nStatus = CopyParams(c, d, &pStream->pParams);
    if (nStatus != MUX_OK) return nStatus;

    pInst->nKindMask |= d->nKind == ORVEX_KIND_VIDEO ? kVideoMask : kAudioMask;
    ++pInst->nStreamCount;
    ++pInst->nMediaStreamCount;
    // Outside systems mode the id is the running count, which hint records advance as well: from a
    // count of 0, a hinted stream takes 1, its hint record 2 and the next stream 3.
    if (pInst->bSystemsMode)
        pStream->nStreamId = d->nKind == ORVEX_KIND_VIDEO ? kSystemsVideoId : kSystemsAudioId;
    else
        pStream->nStreamId = pInst->nStreamCount;
    // A snapshot of the kinds registered so far, this one included. With video first and audio
    // second, the video record holds only kVideoMask while the audio record holds both bits.
    pStream->nKindMask = pInst->nKindMask;
    // A zero timescale selects milliseconds; bCallerTimescale keeps the difference between that
    // default and a value the caller chose.
    pStream->nMediaTimescale = d->nMediaTimescale ? d->nMediaTimescale : kMillisecondTimescale;
    pStream->bCallerTimescale = d->nMediaTimescale ? 1 : 0;
    *pId = pStream->nStreamId;
    if (d->bHint != 1) return MUX_OK;

    auto* pHint = CarveZeroed<StreamRecord>(c);
    if (!pHint) return MUX_ERR_WORKAREA;
    pStream->pNext = pHint;
    // pParams stays null in this record, so HasKind passes over it and Orvex_SetUserData refuses
    // its id.
    pHint->nStreamId = ++pInst->nStreamCount;
    pHint->nMediaTimescale = RtpClockOf(pStream);
    auto* pInfo = CarveZeroed<HintInfo>(c);
    if (!pInfo) return MUX_ERR_WORKAREA;
    pInfo->pMediaStream = pStream;
    // Uses the media count already raised above: the first media stream gives (1 - 33) & 0x7F =
    // 96, the second 97 and the 32nd 127. The mask keeps the result within the 7 bits of an RTP
    // payload type.
    pInfo->nPayloadType = static_cast<uint8_t>((static_cast<uint8_t>(pInst->nMediaStreamCount) - 33) & 0x7F);
    pInfo->pStats = CarveZeroed<HintStats>(c);
    if (!pInfo->pStats) return MUX_ERR_WORKAREA;
    pHint->pHintInfo = pInfo;
    return MUX_OK;
}

} // namespace

// Finds hint records as well as media records, so a caller that needs pParams has to test it.
// Returns null for a null instance or an unknown id.
StreamRecord* FindStream(Instance* pInst, uint32_t nStreamId) {
    if (!pInst) return nullptr;
    for (StreamRecord* s = pInst->pStreamList; s; s = s->pNext)
        if (s->nStreamId == nStreamId) return s;
    return nullptr;
}

extern "C" uint32_t Orvex_RegisterStream(Instance* pInst, const RegisterRequest* pRequest) {
    if (!pInst || !pRequest || !pRequest->pStreamId || !pRequest->pStreamDesc) return MUX_FAIL;
    const StreamDesc* d = pRequest->pStreamDesc;
    uint32_t nStatus = CheckDesc(pInst, d);
    if (nStatus == MUX_OK) nStatus = CheckFragmentStream(pInst, d);
    if (nStatus != MUX_OK) return nStatus;

    BufCtx* c = CtxOf(pInst);
    const uint32_t nMark = ArenaMark(c);
    StreamRecord* pTail = LastStream(pInst);
    const uint32_t nStreamCount = pInst->nStreamCount;
    const int32_t nMediaCount = pInst->nMediaStreamCount;
    const uint8_t nKindMask = pInst->nKindMask;

    uint32_t nId = 0;
    nStatus = AddStream(pInst, d, pTail, &nId);
    if (nStatus != MUX_OK) {
        if (pTail)
            pTail->pNext = nullptr;
        else
            pInst->pStreamList = nullptr;
        pInst->nStreamCount = nStreamCount;
        pInst->nMediaStreamCount = nMediaCount;
        pInst->nKindMask = nKindMask;
        ReleaseTo(c, nMark);
        return nStatus;
    }
    *pRequest->pStreamId = nId;
    if (FragmentOf(pInst)) LastStream(pInst)->bSingleDescription = 1;
    return MUX_OK;
}

extern "C" uint32_t Orvex_SetUserData(Instance* pInst, const UserDataRequest* pRequest) {
    if (!pInst || !pRequest || !pRequest->pBlob || pRequest->pBlob->nLength == 0 || !pRequest->pBlob->pData)
        return MUX_ERR_PARAM;
    // Systems-mode media ids (101, 201) lie above the stream count; the lookup
    // below refuses unknown ids there.
    if (!pInst->bSystemsMode && pRequest->nStreamId > pInst->nStreamCount) return MUX_ERR_PARAM;
    // Fragmented: the moov went out with the first write.
    if (FragmentOf(pInst) && !pInst->bFirstWrite) return MUX_ERR_PARAM;

    // HintParams is the caller's record type and points to a const Blob; the
    // blob itself always lies in the work area and is ours to change.
    uint8_t* pFlag = nullptr;
    Blob** ppBlob = nullptr;
    const Blob** ppHintBlob = nullptr;
    switch (pRequest->nTarget) {
    case 0:
        pFlag = &pInst->pConfig->bUserData;
        ppBlob = &pInst->pConfig->pUserData;
        break;
    case 1:
    case 2: {
        StreamRecord* s = FindStream(pInst, pRequest->nStreamId);
        if (!s || !s->pParams) return MUX_ERR_PARAM;
        if (pRequest->nTarget == 1) {
            pFlag = &s->pParams->bUserData;
            ppBlob = &s->pParams->pUserData;
        } else {
            if (s->pParams->bHint != 1 || !s->pParams->pHintParams) return MUX_FAIL;
            pFlag = &s->pParams->pHintParams->bUserData;
            ppHintBlob = &s->pParams->pHintParams->pUserData;
        }
        break;
    }
    default:
        return MUX_OK;
    }

    BufCtx* c = CtxOf(pInst);
    const uint32_t nMark = ArenaMark(c);
    Blob* pBlob = const_cast<Blob*>(ppBlob ? *ppBlob : *ppHintBlob);
    const bool bNewRecord = *pFlag == 0 || !pBlob;
    if (bNewRecord) {
        pBlob = CarveZeroed<Blob>(c);
        if (!pBlob) return kNoRoomForBlobRecord;
    }
    uint8_t* pData = CarveRounded(c, pRequest->pBlob->nLength);
    if (!pData) {
        ReleaseTo(c, nMark);
        return kNoRoomForBlobPayload;
    }
    std::memcpy(pData, pRequest->pBlob->pData, pRequest->pBlob->nLength);
    pBlob->nLength = pRequest->pBlob->nLength;
    pBlob->pData = pData;
    if (ppBlob)
        *ppBlob = pBlob;
    else
        *ppHintBlob = pBlob;
    *pFlag = 1;
    return MUX_OK;
}
