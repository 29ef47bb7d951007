// Internals shared by the core's instance, registration, write and close files.
#pragma once

#include "core.h"

// Work-area charge of one sample record, also the moov-buffer allowance per
// sample in the buffer estimate.
constexpr int64_t kSampleCharge = sizeof(SampleRecord);
constexpr int64_t kHintTrackAllowance = 10240;
constexpr int64_t kFileAllowance = 25600;
// A track's boxes beside its sample table (tkhd to stsd and the empty tables)
// and its records take some 540 bytes; a file of many tracks gets this much a
// track where that passes the file's allowance.
constexpr int64_t kTrackAllowance = 1024;
inline int64_t FileAllowance(int64_t nTracks) {
    return nTracks * kTrackAllowance > kFileAllowance ? nTracks * kTrackAllowance : kFileAllowance;
}
// What one stream adds to the one-mdat layout's estimate (work area and moov
// buffer), beside the file's allowance.
void AddEstimateEntry(const EstimateEntry* pEntry, int64_t* pWork, int64_t* pMoov);

// A work area too full where the write and Orvex_SetUserData answer with
// another status than MUX_ERR_WORKAREA, as hosts have always been told:
// - a decoder configuration the write cannot keep (the parameter-set records
//   and copies of H.264 and HEVC, the MPEG-4 Visual headers) refuses the frame
//   as a bad argument, like a frame without a usable configuration: the track
//   could not be described without it;
constexpr uint32_t kNoRoomForDecoderConfig = MUX_ERR_PARAM;
// - no room for a new user-data blob record refuses the request;
constexpr uint32_t kNoRoomForBlobRecord = MUX_ERR_PARAM;
// - no room for the user-data payload fails the call, which leaves the
//   target as it was.
constexpr uint32_t kNoRoomForBlobPayload = MUX_FAIL;

// carve for a record, cleared so it does not depend on the caller having
// zero-filled the work area.
template <typename T>
inline T* CarveZeroed(BufCtx* c) {
    T* p = CarveRecord<T>(c);
    if (p) std::memset(static_cast<void*>(p), 0, sizeof(T));
    return p;
}

// Blob record plus a copy of its bytes, both carved; null when either does not
// fit (a zero length does not fit: carve-rounded(0) fails).
inline Blob* CopyBlob(BufCtx* c, const Blob* pSrc) {
    Blob* pBlob = CarveZeroed<Blob>(c);
    if (!pBlob) return nullptr;
    uint8_t* pData = CarveRounded(c, pSrc->nLength);
    if (!pData) return nullptr;
    std::memcpy(pData, pSrc->pData, pSrc->nLength);
    pBlob->nLength = pSrc->nLength;
    pBlob->pData = pData;
    return pBlob;
}

// Moov budget charges (muxer/moov_budget.cpp), each what its writer counts:
// - of a video sample with this composition offset: the ctts run it starts
//   (with the box on the first change), 0 when it continues the run; a
//   run's charge is measured once and kept in the stream record;
uint32_t CttsCharge(StreamRecord* pStream, int32_t nOffset);
// - of a further H.264 sample description a: its visual entry, and the stsc
//   entry and chunk offset of the chunk it starts;
uint32_t DescriptionCharge(Instance* pInst, StreamRecord* pStream, const AvcParamSets* a);
// - of one more H.265 parameter set (pNew, not yet in the stream's chain):
//   what the hvcC grows by, the array header of a first set of its type
//   included.
uint32_t HvcCCharge(Instance* pInst, StreamRecord* pStream, HevcParamSet* pNew);

// The write path of Orvex_Write after its argument checks; the close records
// the systems-mode command samples through it as well.
uint32_t WriteSample(Instance* pInst, const WriteRequest* pRequest);

// A sample aspect ratio in lowest terms; false for square or unspecified ones.
inline bool ReducedAspect(uint32_t nSarWidth, uint32_t nSarHeight, uint32_t* pH, uint32_t* pV) {
    if (nSarWidth == 0 || nSarHeight == 0) return false;
    uint32_t a = nSarWidth, b = nSarHeight;
    while (b) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    *pH = nSarWidth / a;
    *pV = nSarHeight / a;
    return *pH != *pV;
}

// Copies n input bytes to the cursor position (not advancing it).
inline uint32_t PlaceCopy(Cursor* out, const uint8_t* pSrc, uint32_t n, uint32_t* pL) {
    if (Room(out) < n) return MUX_ERR_OUTBUF;
    if (n) std::memcpy(out->pBuf + out->nPos, pSrc, n);
    *pL = n;
    return MUX_OK;
}

// Payload placement of the codecs whose samples are rewritten (core_codecs.h,
// PlacePayloadFn), each beside its codec's ingest:
// - H.264 (muxer/avc_ingest.cpp): the access unit as length-prefixed units,
//   the first SPS and PPS of each sample description recorded for its entry;
uint32_t PlaceAvc(Instance* pInst, StreamRecord* pStream, const uint8_t* pIn, uint32_t nSize, uint32_t* pL,
                  bool* pbNotOutput);
union CodecSnapshot;
// Their configuration records' snapshots and sizes (core_codecs.h).
void SaveAvcConfig(const StreamRecord* pStream, CodecSnapshot* pSnapshot);
void RestoreAvcConfig(StreamRecord* pStream, const CodecSnapshot& stSnapshot);
uint64_t AvcConfigBytes(const StreamRecord* pStream);
void SaveMp4vConfig(const StreamRecord* pStream, CodecSnapshot* pSnapshot);
void RestoreMp4vConfig(StreamRecord* pStream, const CodecSnapshot& stSnapshot);
uint64_t Mp4vConfigBytes(const StreamRecord* pStream);
void SaveHevcConfig(const StreamRecord* pStream, CodecSnapshot* pSnapshot);
void RestoreHevcConfig(StreamRecord* pStream, const CodecSnapshot& stSnapshot);
uint64_t HevcConfigBytes(const StreamRecord* pStream);
// The SPS fields of a description read from its pSps (what the H.264 ingest
// does when it records an SPS), for records made another way.
void RecordAvcSps(AvcParamSets* pSets);
// - MPEG-4 Visual (muxer/mp4v_ingest.cpp): the first frame's headers ahead of
//   its first GOV or VOP become the decoder configuration;
uint32_t PlaceMp4v(Instance* pInst, StreamRecord* pStream, const uint8_t* pIn, uint32_t nSize, uint32_t* pL,
                   bool* pbNotOutput);
// - H.265 (muxer/hevc_ingest.cpp): the access unit as length-prefixed units,
//   parameter sets recorded for the entry (their hvcC bytes charged to the
//   moov budget); *pbNotOutput: a RASL picture that a decoder does not output.
uint32_t PlaceHevc(Instance* pInst, StreamRecord* pStream, const uint8_t* pIn, uint32_t nSize, uint32_t* pL,
                   bool* pbNotOutput);
