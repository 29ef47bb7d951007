// Private records and shared helpers of the muxer core. Everything here lives in
// the caller's work area; nothing allocates, nothing is global.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifndef NDEBUG
#include <cstdio>
#include <cstdlib>
#endif

#include "hevc.h"
#include "orvex_muxer.h"

// Bounded big-endian cursor. nShortage is the status a field that does not fit
// reports: MUX_ERR_MOOVBUF for the moov cursor, MUX_ERR_OUTBUF for the output
// cursor.
struct Cursor {
    uint8_t* pBuf;
    uint32_t nSize;
    uint32_t nPos;
    uint32_t nShortage;
};

// Buffer context; directly follows the Instance in the work area.
struct BufCtx {
    Cursor stMoov; // pMoovBuf, nMoovSize, nMoovPos
    uint8_t* pWorkArea;
    uint32_t nWorkSize;
    uint32_t nWorkUsed;
    Cursor stOut; // pOutBuf, nOutSize, nOutPos of the current write or close
    uint64_t nMdatPayload; // sample payloads plus hint samples placed into mdat
    uint32_t nFtypSize;
};

struct FragmentState;

struct MovieConfig {
    void* pWorkAreaBuffer;
    uint32_t nWorkAreaSize;
    uint32_t nMoovBufferSize;
    void* pMoovBuffer;
    uint32_t anMatrix[9];
    uint8_t bUserData;
    char acMajorBrand[4];
    Blob* pUserData;
    uint32_t nMinorVersion;
    uint32_t nCompatBrands;
    char** ppCompatBrands;
    uint8_t bMoovFirst;
    FragmentState* pFragment; // the fragmented layout's state; null for one mdat
};

struct SampleRecord;
struct AvcParamSets;
struct HevcParamSets;
struct Mp4vConfig;
struct HintInfo;

// The work-area copy of a StreamDesc; pointers point to work-area copies.
struct StreamParams {
    int32_t nKind;
    int32_t nCodec;
    void* pKindParams; // VideoParams or AudioParams
    CodecConfig* pCodecConfig;
    Blob* pUserData;
    HintParams* pHintParams;
    uint8_t bUserData;
    uint8_t bHint;
    // 1 when the caller left that bit rate 0: registration stores the
    // default, the close writes what the samples measure instead.
    uint8_t bMeasureMaxBitrate;
    uint8_t bMeasureAvgBitrate;
};

struct StreamRecord {
    uint32_t nStreamId;
    uint32_t nSampleCount;
    uint64_t nDuration; // units of 2^-20 s
    // Remainder of the exact sum that nDuration has not taken yet, so that
    // truncation does not accumulate over the samples (divisor's units).
    uint32_t nDurationRemainder;
    // Units per second of the track's media timeline: mdhd, the stts deltas
    // (SampleRecord.nDurationMs), ctts offsets and the elst media_time are in
    // it. 1000 for media and system tracks; the RTP clock (tims) for hint
    // tracks, since a server stamps packets from the hint sample times.
    uint32_t nMediaTimescale;
    // The caller chose nMediaTimescale (StreamDesc): the movie-level
    // durations are its media duration rounded up, so no edit cuts a sample.
    uint8_t bCallerTimescale;
    uint8_t bConstantSize; // 1 while every sample has the first one's size (kept by the write)
    uint8_t nKindMask;
    // The moov bytes a further composition offset run takes, as the ctts
    // writer measured it at the stream's first (0: not yet): a stream with
    // B-frames starts a run at nearly every sample.
    uint8_t nCttsRunCharge;
    SampleRecord* pFirstSample;
    SampleRecord* pLastSample;
    // H.264: the sample descriptions, a chain from the first. A later one
    // starts where the stream's SPS changes the picture it describes.
    AvcParamSets* pAvcParamSets;
    AvcParamSets* pLastAvcParamSets;
    uint8_t nAvcDescriptions;
    Mp4vConfig* pMp4vConfig;
    HintInfo* pHintInfo; // non-null exactly for hint streams
    StreamParams* pParams; // null for hint streams
    StreamRecord* pNext;
    // Composition offsets of a video stream's samples, kept by the write so
    // the close writes ctts and the edit list without another pass.
    int32_t nMinCompositionOffsetMs; // as given, unshifted
    int32_t nMaxCompositionOffsetMs;
    uint64_t nDecodeTimeMs;         // sum of the durations written so far
    int64_t nEarliestCompositionMs; // least decode time + offset, unshifted
    // nEarliestCompositionMs comes from a picture a decoder outputs (HEVC
    // RASL pictures of a CRA that starts the stream are not)
    uint8_t bEarliestFromOutput;
    HevcParamSets* pHevcParamSets; // HEVC only, made by the first sample
    // One sample description for the whole track: the fragmented layout
    // writes the entries before later pictures are seen (their samples
    // carry their parameter sets all the same).
    uint8_t bSingleDescription;
};

// Fields ordered by size so the record packs into the 48 bytes per sample
// that the buffer estimate charges.
struct SampleRecord {
    uint64_t nEitsValue;
    uint64_t nOffset; // file offset of the sample's first byte
    uint32_t nSize;   // bytes in the file
    union {
        uint32_t nRate;     // media samples: the stream's rate value
        uint32_t nRtpBytes; // hint samples: bytes of the RTP packets it makes, headers included
    };
    uint32_t nGapCount;
    uint32_t nDurationMs; // in the track's nMediaTimescale (ms for media tracks)
    int32_t nCompositionOffsetMs; // as given; shifted at close
    uint16_t nFrameType; // values above 0xFFFF are kept as 0xFFFF: only 1 (sync) is read
    uint8_t bEvent;
    uint8_t nDescription; // sample description, from 0 (H.264 after a picture change)
    SampleRecord* pNext;
};

// One H.264 sample description: its first SPS and PPS, and what its SPS
// says, read once when it was recorded (RecordAvcSps) for the entry writers
// and the test for a picture change. Fields ordered to pack into 56 bytes.
struct AvcParamSets {
    uint8_t nProfile;
    uint8_t nCompat;
    uint8_t nLevel;
    // 0: no SPS, or one whose fields up to the bit depths could not be read
    uint8_t bSpsRead;
    uint32_t nSpsLength;
    uint8_t* pSps; // first SPS NAL unit, without start code or length
    uint32_t nPpsLength;
    uint8_t bHasSize; // nWidth, nHeight were read (cropping applied)
    uint8_t nProfileIdc;
    uint8_t nLevelIdc;
    uint8_t nChromaFormatIdc;
    uint8_t* pPps;
    AvcParamSets* pNext; // the next sample description of the stream
    uint32_t nWidth;
    uint32_t nHeight;
    uint8_t nBitDepthLumaMinus8;
    uint8_t nBitDepthChromaMinus8;
    // The sample aspect ratio in lowest terms; 0:0 for square, unspecified
    // or unread ones, which get no pasp.
    uint16_t nSarH;
    uint16_t nSarV;
};
static_assert(sizeof(void*) != 8 || sizeof(AvcParamSets) == 56);

// Most sample descriptions an H.264 track gets; later picture changes stay in
// the last one (its samples carry their parameter sets all the same).
constexpr uint8_t kMaxAvcDescriptions = 16;

struct Mp4vConfig {
    uint8_t nLength;
    uint8_t* pData;
};

// One HEVC parameter set copied for the hvcC record.
struct HevcParamSet {
    uint8_t nType; // 32 VPS, 33 SPS, 34 PPS
    uint8_t nId;
    uint16_t nLength;
    uint8_t* pData; // the NAL unit from its header, without start code or length
    HevcParamSet* pNext;
};

// The parameter sets of an HEVC stream, in the order they first came, one per
// type and id, and what the stream did with them.
struct HevcParamSets {
    HevcParamSet* pFirst;
    HevcParamSet* pLast;
    // A set came again with other content under its id, or a sequence of
    // another size began: the entry is "hev1" and from that sample on every
    // parameter set stays in the samples.
    uint8_t bChanged;
    // RASL pictures are not output after an IRAP picture whose
    // NoRaslOutputFlag is 1 (IDR, BLA, a CRA first in the stream or after an
    // end of sequence).
    uint8_t bPictureSeen;
    uint8_t bAfterEos;
    uint8_t bNoRaslOutput;
    // The first SPS recorded, as read when it was: the hvcC fields, the
    // pixel aspect, the SDP's profile, the test for a size change. Valid
    // when bFirstSpsRead is 1 (there is an SPS in the chain).
    uint8_t bFirstSpsRead;
    HevcSpsInfo stFirstSps;
};

struct HintStats {
    uint64_t anCounter[5];
};

struct HintInfo {
    StreamRecord* pMediaStream;
    HintStats* pStats;
    // Decode time of the hinted stream behind its last hinted sample, in that
    // stream's media timescale: hint sample times are these converted to the
    // RTP clock, so no rounding accumulates.
    uint64_t nMediaTime;
    uint32_t nLargestPacket; // bytes of the largest RTP packet so far, header included
    uint32_t nHintSampleSize;
    uint32_t nHintSampleNum;
    uint16_t nSeqNum;
    uint8_t nPayloadType;
};

struct Instance {
    MovieConfig* pConfig;
    StreamRecord* pStreamList;
    uint32_t nStreamCount;
    int32_t nMediaStreamCount;
    uint64_t nFileOffset;
    uint32_t nMoovBudget;
    uint8_t bFirstWrite;
    uint8_t bSystemsMode;
    uint8_t nKindMask;
    BufCtx* pBufCtx;
};

// Work-area charges. Records that cannot pack into their 32-bit charge on a
// 64-bit build charge their real size; SampleRecord must stay 48 so the
// estimate's per-sample constant holds.
constexpr uint32_t kInstanceCharge = 144;
static_assert(sizeof(Instance) + sizeof(BufCtx) <= kInstanceCharge);
static_assert(sizeof(SampleRecord) == 48);
static_assert(sizeof(HintStats) == 40);
static_assert(sizeof(VideoParams) <= 32);
static_assert(sizeof(AudioParams) <= 16);
static_assert(sizeof(CodecConfig) == 8);
static_assert(alignof(Instance) <= 8 && alignof(BufCtx) <= 8);

// Media timescale of media and system tracks: milliseconds.
constexpr uint32_t kMillisecondTimescale = 1000;
// Largest media timescale a caller may ask for (StreamDesc.nMediaTimescale).
constexpr uint32_t kMaxMediaTimescale = (1u << 20) - 1;

// ---- Numbers the core's files share ---------------------------------------

// Fixed stream ids of the media streams in systems mode; the object
// descriptors and the mpod reference name them.
constexpr uint32_t kSystemsVideoId = 201;
constexpr uint32_t kSystemsAudioId = 101;
// ISO 639-2/T "und" (undetermined), three 5-bit letters: mdhd and cprt.
constexpr uint16_t kLanguageUnd = 0x55C4;
// Bit rates a stream description leaves at 0.
constexpr uint32_t kDefaultBitrate = 128000;

// A lent buffer is usable when it exists and its offset lies inside it.
inline bool ValidDesc(const BufDesc* d) { return d && d->pBuf && d->nOffset < d->nSize; }

constexpr uint32_t kVideoMask = 0x0F;
constexpr uint32_t kAudioMask = 0xF0;

inline BufCtx* CtxOf(Instance* p) { return p->pBufCtx; }

// A time of nFrom units per second in nTo units per second, truncated; split
// so that t * nTo cannot wrap. nFrom must not be 0.
inline uint64_t ConvertTime(uint64_t t, uint32_t nFrom, uint32_t nTo) {
    return t / nFrom * nTo + t % nFrom * nTo / nFrom;
}

// ---- Work-area arena -------------------------------------------------------

// x rounded up to a multiple of 4, as the arena and the estimate round.
constexpr uint32_t RoundUp4(uint32_t x) { return x + (x & 1u) + ((x ^ (2u * x)) & 2u); }
static_assert(RoundUp4(5) == 8 && RoundUp4(8) == 8 && RoundUp4(6) == 8 && RoundUp4(1) == 4);

// carve(n): needs strictly more than n bytes free. Records are 8-aligned on a
// 64-bit build, so the start is padded to 8 first (the pad counts as used).
inline void* Carve(BufCtx* c, uint32_t n) {
    uint32_t pad = static_cast<uint32_t>(
        (8u - (reinterpret_cast<uintptr_t>(c->pWorkArea + c->nWorkUsed) & 7u)) & 7u);
    if (c->nWorkUsed > c->nWorkSize) return nullptr;
    uint64_t need = static_cast<uint64_t>(n) + pad;
    if (static_cast<uint64_t>(c->nWorkSize - c->nWorkUsed) <= need) return nullptr;
    uint8_t* p = c->pWorkArea + c->nWorkUsed + pad;
    c->nWorkUsed += static_cast<uint32_t>(need);
    return p;
}

template <typename T>
inline T* CarveRecord(BufCtx* c) {
    return static_cast<T*>(Carve(c, static_cast<uint32_t>(sizeof(T))));
}

// carve-rounded(n): byte copies of caller data; n = 0 gives null.
inline uint8_t* CarveRounded(BufCtx* c, uint32_t n) {
    if (n == 0 || n > 0xFFFFFFF0u) return nullptr;
    uint32_t r = RoundUp4(n);
    if (c->nWorkUsed > c->nWorkSize || c->nWorkSize - c->nWorkUsed <= r) return nullptr;
    uint8_t* p = c->pWorkArea + c->nWorkUsed;
    c->nWorkUsed += r;
    return p;
}

inline uint32_t ArenaMark(const BufCtx* c) { return c->nWorkUsed; }

// release-to: gives back everything carved at or after the mark. Released bytes
// are zeroed again, because a carved record must start all zero.
inline void ReleaseTo(BufCtx* c, uint32_t mark) {
    if (mark < c->nWorkUsed) std::memset(c->pWorkArea + mark, 0, c->nWorkUsed - mark);
    c->nWorkUsed = mark;
}

// ---- Bounded big-endian field writes --------------------------------------
// Operands of | are unsequenced: chain field writes as separate statements
// (st |= PutX(...);), never as PutX(...) | PutY(...).
// A field that does not fit writes nothing, keeps the position and returns the
// cursor's shortage status; writers go on and OR the results.

inline uint32_t Room(const Cursor* c) { return c->nPos <= c->nSize ? c->nSize - c->nPos : 0; }

// A cursor that only counts: the writers run on it as on a buffer, nothing
// is stored, and nPos ends as the bytes they would have written. So a size
// is measured by the writer that writes it, not by a second model of it.
inline Cursor CountingCursor() { return Cursor{nullptr, 0xFFFFFFFFu, 0, MUX_ERR_MOOVBUF}; }
inline bool IsCounting(const Cursor* c) { return c->pBuf == nullptr; }

inline uint32_t PutBytes(Cursor* c, const void* p, uint32_t n) {
    if (Room(c) < n) return c->nShortage;
    if (n && c->pBuf) std::memcpy(c->pBuf + c->nPos, p, n);
    c->nPos += n;
    return MUX_OK;
}

inline uint32_t PutZeros(Cursor* c, uint32_t n) {
    if (Room(c) < n) return c->nShortage;
    if (c->pBuf) std::memset(c->pBuf + c->nPos, 0, n);
    c->nPos += n;
    return MUX_OK;
}

inline void StoreBE(uint8_t* p, uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

inline uint32_t PutBE(Cursor* c, uint64_t v, unsigned width) {
    if (Room(c) < width) return c->nShortage;
    if (c->pBuf) StoreBE(c->pBuf + c->nPos, v, width);
    c->nPos += width;
    return MUX_OK;
}

inline uint32_t PutU8(Cursor* c, uint8_t v) { return PutBE(c, v, 1); }
inline uint32_t PutU16(Cursor* c, uint16_t v) { return PutBE(c, v, 2); }
inline uint32_t PutU24(Cursor* c, uint32_t v) { return PutBE(c, v & 0xFFFFFFu, 3); }
inline uint32_t PutU32(Cursor* c, uint32_t v) { return PutBE(c, v, 4); }
inline uint32_t PutU64(Cursor* c, uint64_t v) { return PutBE(c, v, 8); }
inline uint32_t PutFourCC(Cursor* c, const char* t) { return PutBytes(c, t, 4); }

// Plain box header: size, type.
inline uint32_t WriteBoxHeader(Cursor* c, const char* type, uint32_t size) {
    if (!c || !type) return MUX_ERR_PARAM;
    uint32_t st = PutU32(c, size);
    st |= PutFourCC(c, type);
    return st;
}

// Full box header: size, type, version, 24-bit flags (12 bytes).
inline uint32_t WriteFullBoxHeader(Cursor* c, const char* type, uint8_t version, uint32_t flags,
                                   uint32_t size) {
    if (!c || !type) return MUX_ERR_PARAM;
    uint32_t st = PutU32(c, size);
    st |= PutFourCC(c, type);
    st |= PutU8(c, version);
    st |= PutU16(c, static_cast<uint16_t>(flags >> 8));
    st |= PutU8(c, static_cast<uint8_t>(flags));
    return st;
}

// Size patch: value big-endian into the 4 bytes at p.
inline uint32_t PatchSize(uint8_t* p, uint32_t value) {
    if (!p) return MUX_ERR_PARAM;
    StoreBE(p, value, 4);
    return MUX_OK;
}

// ---- Box scopes ------------------------------------------------------------
// A box being written. OpenBox / OpenFullBox put the header in whole or not at
// all; when it does not fit nothing is written and nStatus holds the cursor's
// shortage, which CloseBox then reports once, in place of the box. CloseBox
// patches the size with the bytes the box holds. A box whose size is known
// before its body is written declares it in the header instead and is not
// patched; debug builds check that the body matched and name the box that
// did not.
struct BoxScope {
    Cursor* pCursor;
    uint32_t nStart;
    uint32_t nDeclared; // 0: patched by CloseBox
    uint32_t nStatus;   // of the header: MUX_OK once it is in
    const char* szType;
};

#ifndef NDEBUG
// A writer whose box body differs from the size it declared is wrong for
// every stream: a debug build says which box and stops.
[[noreturn]] inline void BoxSizeMismatch(const char* szType, uint32_t nDeclared, uint32_t nWritten) {
    std::fprintf(stderr, "box '%.4s' declared %u bytes and wrote %u\n", szType ? szType : "????", nDeclared,
                 nWritten);
    std::abort();
}
#endif

constexpr uint32_t kBoxHeaderBytes = 8;
constexpr uint32_t kFullBoxHeaderBytes = 12;

inline BoxScope OpenBox(Cursor* c, const char* type, uint32_t nDeclared = 0) {
    BoxScope b{c, c->nPos, nDeclared, c->nShortage, type};
    if (Room(c) >= kBoxHeaderBytes) b.nStatus = WriteBoxHeader(c, type, nDeclared);
    return b;
}

inline BoxScope OpenFullBox(Cursor* c, const char* type, uint8_t nVersion, uint32_t nFlags,
                            uint32_t nDeclared = 0) {
    BoxScope b{c, c->nPos, nDeclared, c->nShortage, type};
    if (Room(c) >= kFullBoxHeaderBytes) b.nStatus = WriteFullBoxHeader(c, type, nVersion, nFlags, nDeclared);
    return b;
}

inline bool IsOpen(const BoxScope& b) { return b.nStatus == MUX_OK; }

// Ends the box: nBodyStatus (the OR of its fields and children) with the size
// patched in, or the header's shortage when the box never opened.
inline uint32_t CloseBox(const BoxScope& b, uint32_t nBodyStatus) {
    if (!IsOpen(b)) return b.nStatus;
    const uint32_t nSize = b.pCursor->nPos - b.nStart;
    if (b.nDeclared) {
#ifndef NDEBUG
        if (nBodyStatus == MUX_OK && nSize != b.nDeclared) BoxSizeMismatch(b.szType, b.nDeclared, nSize);
#endif
        return nBodyStatus;
    }
    if (IsCounting(b.pCursor)) return nBodyStatus;
    return nBodyStatus | PatchSize(b.pCursor->pBuf + b.nStart, nSize);
}

// A box of known size whose body is one big-endian field of nWidth bytes.
inline uint32_t WriteFieldBox(Cursor* c, const char* type, uint64_t nValue, unsigned nWidth) {
    const BoxScope b = OpenBox(c, type, kBoxHeaderBytes + nWidth);
    return CloseBox(b, IsOpen(b) ? PutBE(c, nValue, nWidth) : b.nStatus);
}

// ---- The writers' context -------------------------------------------------
// What every writer of the moov tree works with: the moov cursor; the buffer
// context it belongs to, whose work area the SDP text is carved from and
// whose nMdatPayload decides between stco and co64; the movie configuration
// (matrix, user data); and the clock, read once per movie so that every box
// of one movie agrees on it.
struct WriterCtx {
    Cursor* pCursor;
    BufCtx* pBufCtx;
    const MovieConfig* pConfig;
    uint64_t nNow; // seconds since 1904-01-01 UTC
};

// A writer's context and record are both there, or it writes nothing.
inline bool Usable(const WriterCtx* w, const void* pRecord) { return w && w->pCursor && pRecord; }

inline WriterCtx MoovWriterOf(Instance* pInst, uint64_t nNow) {
    return WriterCtx{&pInst->pBufCtx->stMoov, pInst->pBufCtx, pInst->pConfig, nNow};
}

// ---- Entry points shared across the core's files ---------------------------

// Top-level writers (muxer/top_level_boxes.cpp). Selector 1 = moov cursor,
// 2 = output cursor.
constexpr int kSelMoov = 1;
constexpr int kSelOut = 2;
uint32_t WriteFtypBox(Instance* pInst, int nSelector, uint32_t* pSize);
uint32_t WriteFreeHeader(Instance* pInst, int nSelector, uint32_t nSize);
uint32_t WriteMdatHeader(Instance* pInst);

// Finds the stream with the given id (hint streams included); null when none.
StreamRecord* FindStream(Instance* pInst, uint32_t nStreamId);

// Movie box (muxer/boxes/movie_box.cpp): the whole moov at w's cursor.
uint32_t WriteMoovBox(const WriterCtx* w, Instance* pInst, uint32_t* pMoovLength);
// Seconds since 1904-01-01 UTC.
uint64_t GetTime1904();

// Sample descriptions (muxer/boxes/sample_descriptions.cpp).
uint32_t WriteStsdBox(const WriterCtx* w, StreamRecord* pStream);

// User data (muxer/boxes/user_data.cpp): udta holding one cprt with the blob.
uint32_t WriteUserDataBox(const WriterCtx* w, const Blob* pBlob);
// cprt alone, for a udta that holds more.
uint32_t WriteCprtBox(const WriterCtx* w, const Blob* pBlob);
// Track-level udta (muxer/hint/sdp.cpp): user data, and for hint tracks the SDP
// and hinf; the SDP text area is carved from w's work area.
uint32_t WriteTrackUserDataBox(const WriterCtx* w, StreamRecord* pStream);

// RTP hint generator (muxer/hint/rtp_hint.cpp): appends one hint sample at the
// output cursor behind the media sample at pOutBuf + nSamplePos.
uint32_t PacketizeSample(StreamRecord* pHintStream, BufCtx* pCtx, uint32_t nSampleSize,
                         uint32_t nSamplePos);
