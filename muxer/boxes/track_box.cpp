// Track box family: trak, tkhd, edts/elst and tref.
#include "boxes/boxes.h"
#include "boxes/sample_descriptions.h"

using namespace boxes;

namespace {

// tkhd width in 16.16: the picture width, stretched by the sample aspect
// ratio for non-square pixels so the track shows at its display aspect.
uint32_t DisplayWidth(const StreamRecord* pStream, uint32_t nWidth) {
    uint32_t nH = 0, nV = 0;
    if (!TrackSampleAspect(pStream, &nH, &nV)) return nWidth << 16;
    const uint64_t nFixed = (static_cast<uint64_t>(nWidth) << 16) * nH / nV;
    return nFixed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(nFixed);
}

} // namespace

// trak, in moov.
uint32_t WriteTrakBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream) || !w->pConfig) return MUX_ERR_PARAM;
    const BoxScope trak = OpenBox(w->pCursor, "trak");
    if (!IsOpen(trak)) return trak.nStatus;

    uint32_t status;
    if (WriteTkhdBox(w, pStream) != MUX_OK) {
        status = MUX_FAIL;
    } else {
        status = WriteEdtsBox(w, pStream);
        if (IsHint(pStream) || KindOf(pStream) == ORVEX_KIND_OD) status |= WriteTrefBox(w, pStream);
        status |= WriteMdiaBox(w, pStream);
        const bool bUdta = IsHint(pStream) || (pStream->pParams && pStream->pParams->bUserData);
        if (status == MUX_OK && bUdta) status = WriteTrackUserDataBox(w, pStream);
    }
    return CloseBox(trak, status);
}

// tkhd, in trak.
uint32_t WriteTkhdBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream) || !w->pConfig) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const bool bHint = IsHint(pStream);
    const int32_t nKind = KindOf(pStream);
    const VideoParams* pVideo = bHint ? nullptr : VideoOf(pStream); // a hint track has no picture

    const uint64_t nNow = w->nNow;
    const uint64_t nDuration = MovieDurationOf(pStream);
    const uint8_t v = VersionFor(nNow, nDuration);
    const uint32_t nFlags = bHint ? 0x000000 : 0x000007; // enabled, in movie, in preview
    const BoxScope box = OpenFullBox(c, "tkhd", v, nFlags);
    if (!IsOpen(box)) return box.nStatus;

    uint32_t status = PutVersioned(c, v, nNow); // creation_time
    status |= PutVersioned(c, v, nNow); // modification_time
    status |= PutU32(c, pStream->nStreamId); // track_ID
    status |= PutU32(c, 0);                  // reserved
    status |= PutVersioned(c, v, nDuration); // duration
    status |= PutZeros(c, 8); // reserved
    status |= PutU16(c, 0);   // layer
    status |= PutU16(c, 0);   // alternate_group
    status |= PutU16(c, !bHint && nKind == ORVEX_KIND_AUDIO ? 0x0100 : 0); // volume
    status |= PutU16(c, 0);   // reserved
    for (uint32_t m : w->pConfig->anMatrix) status |= PutU32(c, m);
    status |= PutU32(c, pVideo ? DisplayWidth(pStream, pVideo->nWidth) : 0); // width, 16.16
    status |= PutU32(c, pVideo ? pVideo->nHeight << 16 : 0); // height, 16.16
    return CloseBox(box, status);
}

// edts, in trak, holding one elst entry over the whole track. With reordered
// pictures the entry starts at the earliest presentation time, so the first
// picture shows at time 0.
uint32_t WriteEdtsBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;
    const uint64_t nSegment = MovieDurationOf(pStream);
    // media_time stays below 2^31 (the offsets' spread), so the segment decides.
    const uint8_t v = VersionFor(w->nNow, nSegment);
    const BoxScope edts = OpenBox(c, "edts");
    if (!IsOpen(edts)) return edts.nStatus;

    const BoxScope elst = OpenFullBox(c, "elst", v, 0);
    uint32_t s = MUX_OK;
    if (IsOpen(elst)) {
        s |= PutU32(c, 1); // entry_count
        s |= PutVersioned(c, v, nSegment); // segment_duration
        s |= PutVersioned(c, v, PresentationStartMs(pStream)); // media_time: first picture shown
        s |= PutU32(c, 0x00010000);  // media_rate 1.0
    }
    return CloseBox(edts, CloseBox(elst, s));
}

// tref, in trak: hint -> the hinted track; mpod -> the streams the ODs name.
uint32_t WriteTrefBox(const WriterCtx* w, StreamRecord* pStream) {
    if (!Usable(w, pStream)) return MUX_ERR_PARAM;
    const bool bHint = IsHint(pStream);
    if (bHint && !pStream->pHintInfo->pMediaStream) return MUX_ERR_PARAM;
    if (!bHint && KindOf(pStream) != ORVEX_KIND_OD) return MUX_ERR_PARAM;
    Cursor* c = w->pCursor;

    const BoxScope tref = OpenBox(c, "tref");
    if (!IsOpen(tref)) return tref.nStatus;

    const BoxScope child = OpenBox(c, bHint ? "hint" : "mpod");
    uint32_t s = MUX_OK;
    if (IsOpen(child)) {
        if (bHint) {
            s |= PutU32(c, pStream->pHintInfo->pMediaStream->nStreamId);
        } else if (pStream->nKindMask == kVideoMask) {
            s |= PutU32(c, kSystemsVideoId);
        } else if (pStream->nKindMask == kAudioMask) {
            s |= PutU32(c, kSystemsAudioId);
        } else {
            s |= PutU32(c, kSystemsVideoId);
            s |= PutU32(c, kSystemsAudioId);
        }
    }
    return CloseBox(tref, CloseBox(child, s));
}
