// The frame cutter: cuts a raw stream into the frames the core takes as
// samples, over byte spans the caller holds, without I/O. Each call gets the
// stream's bytes from the frame's first byte on, as many as are resident;
// when the cutter must see more to decide, it says how many it wants
// (NeedMore) and the caller calls again with at least those, or with all
// there is. The frames are the same whatever the spans. Annex B streams are
// cut into access units (H.264: a complementary field pair is one frame),
// Motion JPEG from one start-of-image marker to the next, ADTS by the frame
// length of each header, G.711 in blocks of 1024 bytes. The cutter lists the
// NAL units of each frame and classifies it on the way, so no later stage
// need scan it for that. Fixed size, no heap; the caller owns the record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "codec_row.h"
#include "h264_access_unit.h"

// One NAL unit of a cut frame: its (first) header byte lies nOffset bytes
// after the frame's first byte, and it runs nLength bytes up to the start code
// of the next unit (or the end of the frame).
struct FrameUnit {
    uint32_t nOffset;
    uint32_t nLength;
    uint8_t nHeader;
};
// Units a frame lists; those beyond go unlisted (bUnitsTruncated).
constexpr uint32_t kMaxFrameUnits = 64;

// H.264: the first slice of a picture of the frame, as the cutter read it, so
// the picture order reader need not read it again (PictureOrderAddPicture).
struct CutPicture {
    uint32_t nUnit; // the frame's unit of this index; kMaxFrameUnits: an unlisted one
    H264SliceStart sStart;
    uint8_t bRest; // every field was read, and stRest is the reader behind them
    h264bits::BitReader stRest; // over the bytes the cutter read, from the unit's header
};

// What the cutter found in one frame.
struct CutFrame {
    uint64_t nSize; // 0: the stream has no frame left
    // Annex B: the first slice behind a start code (a unit with the forbidden
    // bit set passes for none) decides the sample's type.
    uint8_t bSync;     // its picture is a sync sample
    uint8_t bHasSlice; // there is one
    uint8_t bUnitsTruncated;
    // Units in front of that slice that are neither slices nor units the
    // coding may carry there (forbidden bit set, or another kind).
    uint32_t nInvalidUnits;
    // Units in front of the frame's first slice of a kind the coding may not
    // carry there, counted whatever their forbidden bit: a stream error for
    // the log. Counted as they are cut, so a caller that logs them after
    // each call keeps them in stream order.
    uint32_t nStrayUnits;
    uint32_t nUnits;
    FrameUnit aUnits[kMaxFrameUnits];
    // H.264: its pictures, the second field of a pair after the first.
    uint32_t nPictures;
    CutPicture aPictures[2];
};

enum class CutStatus : uint8_t { Frame, NeedMore };

struct FrameCutter {
    const CodecRow* pRow;
    uint64_t nStreamLen;
    // H.264: the parameter sets seen so far, by id, for the slices after them.
    H264ParamSets sParams;
    // The frame being cut (stream offsets)
    uint64_t nStart;
    uint8_t bOpen; // a call on it came
    uint8_t bFound; // its first slice (Motion JPEG: its start-of-image marker) was seen
    uint8_t bUnitOpen; // the last unit listed still needs its end
    uint8_t bClassified;
    uint64_t nPos; // the next start code (marker) is searched from here
    uint64_t nEnd;
    // H.264: the field-pair and new-picture rule
    uint64_t nParamStart; // an SPS or PPS being cut: its header byte
    H264SliceStart sPicture; // first slice of the frame's latest picture
    uint8_t bMb0Seen;
    uint8_t bSecondField;
    // After a field, a unit that begins an access unit ends the frame unless
    // the second field follows: where the frame ends then, and what it held.
    uint8_t bMayEndHere;
    uint64_t nMayEnd;
    uint32_t nMayEndUnits;
    uint32_t nMayEndInvalid;
    uint32_t nMayEndPictures;
    uint8_t bMayEndTruncated, bMayEndSync, bMayEndHasSlice;
    // Motion JPEG: the application and comment segments behind the picture's
    // start-of-image are being stepped over (nPos at the next marker); an
    // FF D8 in them (a thumbnail's) begins no frame.
    uint8_t bInHeader;
    uint64_t nFfFloor; // FF runs are counted back no further than this offset
};

// A cutter for a stream of nStreamLen bytes of the row's coding.
void FrameCutterReset(FrameCutter* c, const CodecRow* pRow, uint64_t nStreamLen);
// The next frame begins at stream offset nStart.
void FrameCutterBegin(FrameCutter* c, uint64_t nStart);
// Cuts the frame begun last. p: the stream's bytes from the frame's first byte
// on, n of them resident; bEnd: no more will come (the stream, or what can be
// read of it, ends at p + n). NeedMore: call again with at least *pnWant bytes
// from the frame's first byte (or bEnd), and the same f. Frame: f describes
// it. Annex B: a frame begins no closer than 5 bytes to the end of the
// stream; the units there stay in the frame before, unlisted. A frame whose
// bytes end early (bEnd short of the stream) is cut up to the stream's end.
CutStatus FrameCutterCut(FrameCutter* c, const uint8_t* p, size_t n, bool bEnd, CutFrame* f, size_t* pnWant);
