// One row per coding: everything the front end, the session and the core ask
// of a coding, answered in one place, so that a new coding is one enum value
// and one row here rather than a branch in every layer. No state, no heap, no
// I/O; reads only within its input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "annexb_coding.h"

// What a NAL unit is to the frame it stands in, told from its first header
// byte: a slice of a picture, a unit that may stand in front of the first
// slice (parameter sets, delimiter, SEI and the like), or neither.
enum class UnitKind : uint8_t { Plain, Slice, Other };

// How a stream of the coding is cut into frames.
enum class CutRule : uint8_t {
    None,      // the caller hands whole frames
    H264,      // access units, a complementary field pair in one frame
    H265,      // access units
    Jpeg,      // one picture from its FF D8 to the next
    Adts,      // one ADTS frame, by its aac_frame_length
    G711,      // up to 1024 bytes
};

// Which parts of a frame stay in its sample (the core's ingest, as it
// places them):
enum class SampleUnits : uint8_t {
    Frame,          // the frame's bytes (AAC without its ADTS header; MPEG-4
                    // Visual's first without the headers its entry takes)
    EveryUnit,      // every NAL unit, length-prefixed (H.264: the parameter
                    // sets stay beside the avcC's copies)
    AllButEntrySets // every NAL unit but the parameter sets the sample entry
                    // holds (H.265 "hvc1", by HevcJudgeSet below)
};

// G.711 carries no frames: the cutter hands it in blocks of this many bytes
// (samples of one channel).
constexpr uint32_t kG711FrameBytes = 1024;

// What an audio coding's decoder configuration takes from the stream.
enum class AudioConfig : uint8_t {
    None,       // video, or audio the session does not register
    AdtsHeader, // the profile and channels of the first ADTS header
    G711,       // the channels and the samples of a frame
};

struct CodecRow {
    const char* szName; // "H.264", "H.265", "Motion JPEG", ... as messages name it
    uint8_t bVideo;     // a video track's coding
    CutRule eCut;
    // Annex B codings: the bytes of a NAL unit header (1 or 2); 0 otherwise.
    uint8_t nNalHeaderBytes;
    // Annex B: the kind of the unit with first header byte nHeader; the
    // forbidden bit is not looked at.
    UnitKind (*pfnKind)(uint8_t nHeader);
    // Annex B: a slice whose picture is a sync sample (H.264 IDR; H.265 IRAP).
    bool (*pfnSync)(uint8_t nHeader);
    // Annex B: a unit that holds coded picture data, as the check that a
    // frame holds a picture counts it (forbidden bit clear).
    bool (*pfnPictureUnit)(uint8_t nHeader);
    // Annex B: a unit other than a slice that begins a new access unit once
    // the current one holds a slice (H.264 7.4.1.2.3: delimiter, SPS, PPS,
    // SEI, types 14 to 18). H.265 decides slices too (the first slice segment
    // of a picture): HevcStartsAccessUnit over nAvail bytes from the header.
    bool (*pfnBeginsAccessUnit)(const uint8_t* pNal, uint32_t nAvail);
    // The most bytes the core's sample of a frame of n input bytes takes in
    // the output buffer (sample_room.h).
    uint64_t (*pfnSampleRoom)(uint64_t n);
    SampleUnits eSampleUnits = SampleUnits::Frame;
    // Audio: what the core's decoder configuration is made of.
    AudioConfig eAudioConfig = AudioConfig::None;
    // Audio: the samples a frame of the cutter lasts; 0 for video.
    uint32_t nSamplesPerFrame = 0;
    // Audio: a frame lasts one sample per byte, so a short last frame is
    // shorter than a whole one.
    uint8_t bSamplePerByte = 0;
    // Audio: the name the session's log gives it ("Register %s Audio").
    const char* szLogName = nullptr;
};

// The row of a core codec number (ORVEX_CODEC_*); null for a number that
// names no coding of a media track (scene and object descriptions, unknown).
const CodecRow* CodecRowOf(int32_t nCodec);

// The session's view of a unit in front of a frame's first slice: the kind,
// and Other for a unit with the forbidden bit set.
inline UnitKind SessionUnitKind(const CodecRow* pRow, uint8_t nHeader) {
    return (nHeader & 0x80u) ? UnitKind::Other : pRow->pfnKind(nHeader);
}

// 1 when the frame p[0, n) holds a picture: Annex B, a unit the row counts
// as picture data (whole header resident); Motion JPEG, FF D8 and a frame
// header before the first scan. 0 when it holds none; -1 (Motion JPEG only)
// when the bytes end before either is found. Codings without pictures: 1.
int FrameHoldsPicture(const CodecRow* pRow, const uint8_t* p, size_t n);

// ---- H.265 sample entry ------------------------------------------------------
//
// "hvc1" holds every parameter set in the hvcC record and none in the samples;
// a stream that sends a set again with other bytes under its id, whose SPS
// gives another coded size than the first, or whose set cannot be read (the
// record cannot describe it) keeps its parameter sets in the samples from
// there on, "hev1". The core decides the sample entry by this rule and the
// front end says so by it, so both agree unit for unit.

enum class HevcSetVerdict : uint8_t {
    NotASet, // no VPS, SPS or PPS
    Same,    // as held under its id: the samples need not carry it
    New,     // the first under its id: the record takes it
    Changed, // another set, or an unreadable one: "hev1" from here on
};

// The type and id of a parameter set, and an SPS's coded picture size.
struct HevcSetKey {
    uint8_t nType;
    uint8_t nId;
    uint32_t nCodedWidth;
    uint32_t nCodedHeight;
};

// Reads the key of the unit p[0, n) (from its first header byte, trailing
// zero bytes removed): NotASet for units of other types or shorter than the
// header, Changed when the id cannot be read, New otherwise.
HevcSetVerdict HevcReadSetKey(const uint8_t* p, uint32_t n, HevcSetKey* pKey);

// The verdict on a readable set (HevcReadSetKey gave New), given whether a
// set is held under its type and id (bHeld), whether that one has the same
// bytes (bSameBytes), and the key of the first SPS held (null when none).
HevcSetVerdict HevcJudgeSet(const HevcSetKey& k, bool bHeld, bool bSameBytes, const HevcSetKey* pFirstSps);

// ---- What the front end asks of a coding, by its row ------------------------

// The format name a caller gives for the coding ("H264", "H265", "MJPEG",
// "AAC_LC", "ULAW", "ALAW"); null for a coding Create_MP4 does not take.
const char* FormatNameOf(const CodecRow* pRow);
// The Annex B coding of the row, as annexb_coding.h tells a stream's; Unknown
// for a coding without NAL units.
AnnexBCoding AnnexBCodingOfRow(const CodecRow* pRow);
// The row of the Annex B coding a stream was found to hold; null for Unknown.
const CodecRow* CodecRowOfAnnexB(AnnexBCoding eCoding);

// What a scan of a stream's first units has seen of the parameter sets a
// decoder needs before the first picture it can decode.
struct PictureScan {
    bool bVps;
    bool bSps;
    bool bPps;
};
// One unit of the scan, from its header byte (nHave bytes of the block from
// there, nLen those of the unit): true at a picture behind the sets the coding
// needs (H.264: a slice or partition behind an SPS that reads up to a picture
// size and a PPS; H.265: a slice segment behind a VPS, an SPS that reads and a
// PPS). A unit with the forbidden bit set counts for nothing.
bool ScanUnitForPicture(const CodecRow* pRow, PictureScan* pScan, const uint8_t* pNal, size_t nHave, size_t nLen);
// The sets a stream without such a picture lacks, as its message names them.
const char* PictureNeeds(const CodecRow* pRow);

// What the front end keeps of a stream's parameter sets to say when the core
// moves them into the samples: a hash of each set by type and id (the core
// keeps a copy), the first SPS's coded size, and whether it happened.
struct ParamSetTracker {
    struct Seen {
        uint64_t nHash;
        uint32_t nLength; // 0: none yet
    } aSets[3][64];
    uint32_t nFirstWidth;
    uint32_t nFirstHeight;
    uint8_t bChanged;
};
// True for the unit (from its header, trailing zeros allowed) from which the
// core keeps the coding's parameter sets in the samples, by the sample-entry
// rule above (H.265); once per stream. Never for other codings.
bool ParamSetsMoveIntoSamples(const CodecRow* pRow, ParamSetTracker* pTracker, const uint8_t* pNal, uint32_t nLength);
// The sample entry that carries the parameter sets in the samples ("hev1");
// null for a coding without one.
const char* InBandSampleEntry(const CodecRow* pRow);
