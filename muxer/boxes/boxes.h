// The moov tree: movie, track, media and sample-table box writers.
//
// Every writer appends at the cursor of its WriterCtx (core.h), big-endian,
// and returns a status: MUX_ERR_PARAM for a missing argument (nothing
// written); MUX_ERR_MOOVBUF when a field did not fit (that field is skipped,
// the writer goes on, statuses are ORed); a box whose own header does not fit
// returns at once without a size patch. The entry points WriteMoovBox and
// GetTime1904 are declared in core.h.
//
// Clock: the context's nNow, seconds since 1904-01-01 UTC. Version 1 (64-bit
// times and durations) is written when it or the box's duration exceeds
// 0xFFFFFFFF.
#pragma once

#include <cstdint>

#include "core.h"
#include "hint/rtp_hint.h"

// mvhd, in moov.
uint32_t WriteMvhdBox(const WriterCtx* w, Instance* pInst);
// iods, in moov (systems mode): ES_ID_Inc for the scene and OD streams.
uint32_t WriteIodsBox(const WriterCtx* w, Instance* pInst);

// trak, in moov, with the configuration's matrix. A tkhd that does not fit
// makes the result MUX_FAIL.
uint32_t WriteTrakBox(const WriterCtx* w, StreamRecord* pStream);
// tkhd, in trak.
uint32_t WriteTkhdBox(const WriterCtx* w, StreamRecord* pStream);
// edts with one elst entry, in trak.
uint32_t WriteEdtsBox(const WriterCtx* w, StreamRecord* pStream);
// tref, in trak: hint for a hint stream, mpod for the OD stream; any other
// stream has nothing to refer to (MUX_ERR_PARAM).
uint32_t WriteTrefBox(const WriterCtx* w, StreamRecord* pStream);

// mdia, in trak. An mdhd that does not fit makes the result MUX_FAIL.
uint32_t WriteMdiaBox(const WriterCtx* w, StreamRecord* pStream);
// mdhd, in mdia: the track's media timescale (MediaTimescaleOf: the stream's
// own, a hint track's RTP clock, else 1000).
uint32_t WriteMdhdBox(const WriterCtx* w, StreamRecord* pStream);
// hdlr, in mdia.
uint32_t WriteHdlrBox(const WriterCtx* w, StreamRecord* pStream);
// minf, in mdia: media header, dinf, stbl.
uint32_t WriteMinfBox(const WriterCtx* w, StreamRecord* pStream);
// Media headers, in minf.
uint32_t WriteVmhdBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteSmhdBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteHmhdBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteNmhdBox(const WriterCtx* w, StreamRecord* pStream);
// dinf, in minf: dref with one self-contained url entry.
uint32_t WriteDinfBox(const WriterCtx* w, StreamRecord* pStream);

// stbl, in minf; the context's nMdatPayload decides stco or co64.
uint32_t WriteStblBox(const WriterCtx* w, StreamRecord* pStream);
// Tables, in stbl.
uint32_t WriteSttsBox(const WriterCtx* w, StreamRecord* pStream);
// ctts, right behind stts, only for a video track whose offsets differ (no box
// and MUX_OK otherwise): the offsets shifted so the smallest is 0.
uint32_t WriteCttsBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteStscBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteStszBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteStcoBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteCo64Box(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteStssBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteEvntBox(const WriterCtx* w, StreamRecord* pStream);
uint32_t WriteEitsBox(const WriterCtx* w, StreamRecord* pStream);
// Bit rates of a track measured over its samples at their times in the
// track's media timescale: the average over the track's duration and the most
// bits that lie in any one-second window (never below the average), with the
// largest sample in bytes. A hint track counts the RTP packets its samples
// make, headers included; any other track the samples' bytes.
struct TrackRates {
    uint32_t nAvgBitrate;
    uint32_t nMaxBitrate;
    uint32_t nLargestSample;
};
TrackRates MeasureTrackRates(const StreamRecord* pStream);

// True when the chunk offsets need co64: an mdat payload of 0xFFFFFFFF bytes
// or more, or any chunk offset past 32 bits.
bool NeedsCo64(const StreamRecord* pStream, uint64_t nMdatPayload);

// ---- Helpers shared by the box files ----------------------------------------

namespace boxes {

constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;
constexpr uint32_t kMovieTimescale = 600;

// Version 1 (64-bit times and durations) from 2040-02-06 06:28:16 on, when the
// clock no longer fits 32 bits, and for a duration past 32 bits, which the
// 32-bit field would wrap.
inline uint8_t VersionFor(uint64_t nNow, uint64_t nDuration) {
    return nNow > kMaxU32 || nDuration > kMaxU32 ? 1 : 0;
}

// 2^-20 s units to a timescale.
// A stream's count is its exact duration truncated once, so it lies less than
// one unit below the true value; one unit is added back before the (again
// truncating) conversion, or 25 frames of 40 ms would give 999 ms and a track
// that ends before its last sample does. Values off a whole tick by more than
// a unit still truncate as before. Whole seconds and the rest are scaled
// apart: the same value as ((d + 1) * scale) >> 20, without that product
// wrapping past 2^64 (54 hours at a 90 kHz clock).
inline uint64_t ScaleDuration(uint64_t nDuration, uint32_t nScale) {
    if (nDuration == 0) return 0;
    const uint64_t d = nDuration + 1;
    return (d >> 20) * nScale + (((d & 0xFFFFFu) * nScale) >> 20);
}

// A time or duration field: 32 bits (low part) in version 0, 64 in version 1.
inline uint32_t PutVersioned(Cursor* c, uint8_t nVersion, uint64_t v) {
    return nVersion ? PutU64(c, v) : PutU32(c, static_cast<uint32_t>(v));
}

// The opening fields of mvhd and mdhd: creation_time and modification_time
// (both nNow), timescale, duration.
inline uint32_t PutTimes(Cursor* c, uint8_t nVersion, uint64_t nNow, uint32_t nTimescale, uint64_t nDuration) {
    uint32_t st = PutVersioned(c, nVersion, nNow);
    st |= PutVersioned(c, nVersion, nNow);
    st |= PutU32(c, nTimescale);
    st |= PutVersioned(c, nVersion, nDuration);
    return st;
}

// Entry-count placeholder; *pAt receives its position, or stays kNoPlace.
constexpr uint32_t kNoPlace = 0xFFFFFFFFu;
inline uint32_t PutCountPlaceholder(Cursor* c, uint32_t* pAt) {
    const uint32_t at = c->nPos;
    const uint32_t s = PutU32(c, 0);
    if (s == MUX_OK) *pAt = at;
    return s;
}
// A counting cursor has nothing to store into.
inline void StoreCount(Cursor* c, uint32_t nAt, uint32_t nCount) {
    if (nAt != kNoPlace && !IsCounting(c)) StoreBE(c->pBuf + nAt, nCount, 4);
}

// Parameters of a stream; a hint stream answers with those of the stream it
// hints. Null when there are none.
inline const StreamParams* ParamsOf(const StreamRecord* s) {
    if (s->pHintInfo) {
        const StreamRecord* m = s->pHintInfo->pMediaStream;
        return m ? m->pParams : nullptr;
    }
    return s->pParams;
}

inline bool IsHint(const StreamRecord* s) { return s->pHintInfo != nullptr; }

// The track's media timescale. A record that registration did not fill (0)
// answers as registration would have: the RTP clock for a hint stream,
// milliseconds otherwise.
inline uint32_t MediaTimescaleOf(const StreamRecord* s) {
    if (s->nMediaTimescale) return s->nMediaTimescale;
    if (IsHint(s)) {
        const uint32_t nClock = RtpClockOf(s->pHintInfo->pMediaStream);
        if (nClock) return nClock;
    }
    return kMillisecondTimescale;
}

// The track's duration in the movie timescale (mvhd, tkhd, the edit). With a
// timescale of the caller's: the exact media duration, rounded up to a whole
// movie tick, so the edit never ends before the last sample does.
inline uint64_t MovieDurationOf(const StreamRecord* s) {
    if (!s->bCallerTimescale) return ScaleDuration(s->nDuration, kMovieTimescale);
    const uint32_t nScale = MediaTimescaleOf(s);
    const uint64_t nMedia = ScaleDuration(s->nDuration, nScale);
    return (nMedia * kMovieTimescale + nScale - 1) / nScale;
}

// nKind of the stream (of the hinted stream for a hint stream); -1 when unknown.
inline int32_t KindOf(const StreamRecord* s) {
    const StreamParams* p = ParamsOf(s);
    return p ? p->nKind : -1;
}

// A video track whose samples carry differing composition offsets (which
// Orvex_Write tracks in the stream record); hint tracks never do.
inline bool HasCompositionOffsets(const StreamRecord* s) {
    return !IsHint(s) && KindOf(s) == ORVEX_KIND_VIDEO && s->nSampleCount > 0 &&
           s->nMinCompositionOffsetMs != s->nMaxCompositionOffsetMs;
}

// The earliest presentation time after the shift, in the media timescale
// (ms): where the edit list starts the track. 0 without differing offsets.
// Never negative, and at most the offsets' spread (below 2^31).
inline uint64_t PresentationStartMs(const StreamRecord* s) {
    if (!HasCompositionOffsets(s)) return 0;
    return static_cast<uint64_t>(s->nEarliestCompositionMs - s->nMinCompositionOffsetMs);
}

// The video or audio parameters of the stream (of the hinted stream for a hint
// stream); null for a stream of another kind.
inline const VideoParams* VideoOf(const StreamRecord* s) {
    const StreamParams* p = ParamsOf(s);
    return p && p->nKind == ORVEX_KIND_VIDEO ? static_cast<const VideoParams*>(p->pKindParams)
                                             : nullptr;
}

inline const AudioParams* AudioOf(const StreamRecord* s) {
    const StreamParams* p = ParamsOf(s);
    return p && p->nKind == ORVEX_KIND_AUDIO ? static_cast<const AudioParams*>(p->pKindParams)
                                             : nullptr;
}

} // namespace boxes
