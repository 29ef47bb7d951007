// The codec rows.
#include "codec_row.h"

#include "hevc.h"
#include "jpeg.h"
#include "orvex_muxer.h"
#include "sample_room.h"
#include "sps.h"
#include "startcode.h"

namespace {

// ---- H.264 --------------------------------------------------------------------

UnitKind H264Kind(uint8_t nHeader) {
    // Data partitions, types 2 to 4, come out as Other here although H264PictureUnit counts them
    // as picture data. The header 0x65 gives type 5, a Slice; 0x67 gives type 7, Plain.
    const unsigned t = nHeader & 0x1Fu;
    if (t == 1 || t == 5) return UnitKind::Slice;
    return t >= 6 && t <= 13 ? UnitKind::Plain : UnitKind::Other;
}
bool H264Sync(uint8_t nHeader) { return (nHeader & 0x1Fu) == 5; }
// Slices and slice data partitions, types 1 to 5.
bool H264PictureUnit(uint8_t nHeader) {
    const unsigned t = nHeader & 0x1Fu;
    return (nHeader & 0x80u) == 0 && t >= 1 && t <= 5;
}
// Slices answer false whatever their content. Types 10 to 13 answer false as well, although
// H264Kind calls them Plain.
bool H264BeginsAccessUnit(const uint8_t* pNal, uint32_t nAvail) {
    if (nAvail < 1) return false;
    const unsigned t = pNal[0] & 0x1Fu;
    return (t >= 6 && t <= 9) || (t >= 14 && t <= 18);
}

// ---- H.265 --------------------------------------------------------------------

uint8_t HevcTypeOf(uint8_t nHeader) { return static_cast<uint8_t>((nHeader >> 1) & 0x3Fu); }
UnitKind HevcKind(uint8_t nHeader) {
    const uint8_t t = HevcTypeOf(nHeader);
    // Slices are told first, so the range test below only has to part the units from the VPS to
    // the suffix SEI from the rest.
    if (HevcIsSlice(t)) return UnitKind::Slice;
    // parameter sets, delimiter, SEI, end of sequence and bitstream, filler
    return t >= kHevcNalVps && t <= kHevcNalSeiSuffix ? UnitKind::Plain : UnitKind::Other;
}
bool HevcSync(uint8_t nHeader) { return HevcIsIrap(HevcTypeOf(nHeader)); }
// The forbidden bit is tested on the raw byte because HevcTypeOf masks it away: 0x80 shifted right
// by one is 0x40, outside the 0x3F mask.
bool HevcPictureUnit(uint8_t nHeader) { return (nHeader & 0x80u) == 0 && HevcIsSlice(HevcTypeOf(nHeader)); }
bool HevcBeginsAccessUnit(const uint8_t* pNal, uint32_t nAvail) { return HevcStartsAccessUnit(pNal, nAvail); }

constexpr CodecRow kH264 = {"H.264", 1, CutRule::H264, 1, H264Kind, H264Sync, H264PictureUnit,
                            H264BeginsAccessUnit, H264SampleRoom, SampleUnits::EveryUnit};
constexpr CodecRow kH265 = {"H.265", 1, CutRule::H265, 2, HevcKind, HevcSync, HevcPictureUnit,
                            HevcBeginsAccessUnit, HevcSampleRoom, SampleUnits::AllButEntrySets};
constexpr CodecRow kJpeg = {"Motion JPEG", 1, CutRule::Jpeg, 0, nullptr, nullptr, nullptr, nullptr, JpegSampleRoom};
// Video the core takes from core hosts as whole frames; their room is the
// largest growth of any coding.
constexpr CodecRow kMp4v = {"MPEG-4 Visual", 1, CutRule::None, 0, nullptr, nullptr, nullptr, nullptr,
                            AnnexBSampleRoom};
constexpr CodecRow kMjpegA = {"Motion JPEG A", 1, CutRule::None, 0, nullptr, nullptr, nullptr, nullptr,
                              AnnexBSampleRoom};
constexpr CodecRow kMjpegB = {"Motion JPEG B", 1, CutRule::None, 0, nullptr, nullptr, nullptr, nullptr,
                              AnnexBSampleRoom};
constexpr CodecRow kAac = {"AAC", 0, CutRule::Adts, 0, nullptr, nullptr, nullptr, nullptr, AdtsSampleRoom,
                           SampleUnits::Frame, AudioConfig::AdtsHeader, 1024, 0, "AAC"};
constexpr CodecRow kAacSbr = {"AAC SBR", 0, CutRule::Adts, 0, nullptr, nullptr, nullptr, nullptr, AnnexBSampleRoom};
// One byte is one sample, so a full block of 1024 bytes lasts 1024 samples and a last block of 300
// bytes lasts 300.
constexpr CodecRow kUlaw = {"G.711 mu-law", 0, CutRule::G711, 0, nullptr, nullptr, nullptr, nullptr, G711SampleRoom,
                            SampleUnits::Frame, AudioConfig::G711, kG711FrameBytes, 1, "ULAW"};
constexpr CodecRow kAlaw = {"G.711 A-law", 0, CutRule::G711, 0, nullptr, nullptr, nullptr, nullptr, G711SampleRoom,
                            SampleUnits::Frame, AudioConfig::G711, kG711FrameBytes, 1, "ALAW"};

} // namespace

const CodecRow* CodecRowOf(int32_t nCodec) {
    // The rows are constants with static lifetime, so the pointer stays valid and nobody frees it.
    // FormatNameOf and AnnexBCodingOfRow compare rows by address: a copy of a row would match none
    // of them.
    switch (nCodec) {
    case ORVEX_CODEC_H264_BASELINE:
    case ORVEX_CODEC_H264_MAIN: return &kH264;
    case ORVEX_CODEC_HEVC: return &kH265;
    case ORVEX_CODEC_JPEG: return &kJpeg;
    case ORVEX_CODEC_MP4V: return &kMp4v;
    case ORVEX_CODEC_MJPEG_A: return &kMjpegA;
    case ORVEX_CODEC_MJPEG_B: return &kMjpegB;
    case ORVEX_CODEC_AAC: return &kAac;
    case ORVEX_CODEC_AAC_SBR: return &kAacSbr;
    case ORVEX_CODEC_ULAW: return &kUlaw;
    case ORVEX_CODEC_ALAW: return &kAlaw;
    default: return nullptr;
    }
}

int FrameHoldsPicture(const CodecRow* pRow, const uint8_t* p, size_t n) {
    if (pRow->eCut == CutRule::Jpeg) {
        uint32_t nWidth = 0, nHeight = 0;
        return JpegReadFrameHeader(p, n, &nWidth, &nHeight);
    }
    // Rows with no NAL header bytes have a null pfnPictureUnit, so they must leave before the loop
    // calls it.
    if (!pRow->nNalHeaderBytes) return 1;
    AnnexBUnit u;
    for (size_t at = 0; AnnexBNextUnit(p, n, at, &u); at = u.nEnd) {
        // Giving up is right here, as later units start even closer to the end. An H.265 start
        // code followed by a single byte has nHeader = n - 1, and n + 1 > n ends the search.
        if (u.nHeader + pRow->nNalHeaderBytes > n) return 0; // the whole header must be there
        if (pRow->pfnPictureUnit(p[u.nHeader])) return 1;
    }
    return 0;
}

HevcSetVerdict HevcReadSetKey(const uint8_t* p, uint32_t n, HevcSetKey* pKey) {
    if (n < 2) return HevcSetVerdict::NotASet;
    const uint8_t nType = HevcNalType(p);
    if (nType != kHevcNalVps && nType != kHevcNalSps && nType != kHevcNalPps) return HevcSetVerdict::NotASet;
    *pKey = HevcSetKey{nType, 0, 0, 0};
    if (nType == kHevcNalVps) {
        // The VPS id is the top four bits of the first byte behind the two-byte header, so a third
        // byte is needed: 0x1C there gives id 1.
        if (n < 3) return HevcSetVerdict::Changed;
        pKey->nId = static_cast<uint8_t>(p[2] >> 4);
    } else if (nType == kHevcNalSps) {
        HevcSpsInfo sps;
        // After a failed parse the key holds the type but zeros for id and size, so it is of use
        // only when the verdict is New.
        if (!ParseHevcSps(p, n, &sps)) return HevcSetVerdict::Changed;
        pKey->nId = static_cast<uint8_t>(sps.nSpsId);
        pKey->nCodedWidth = sps.nCodedWidth;
        pKey->nCodedHeight = sps.nCodedHeight;
    } else {
        HevcPpsInfo pps;
        if (!ParseHevcPps(p, n, &pps)) return HevcSetVerdict::Changed;
        pKey->nId = static_cast<uint8_t>(pps.nPpsId);
    }
    // New means no more than readable here; whether the set really is the first under its id is
    // for HevcJudgeSet to say.
    return HevcSetVerdict::New;
}

HevcSetVerdict HevcJudgeSet(const HevcSetKey& k, bool bHeld, bool bSameBytes, const HevcSetKey* pFirstSps) {
    // A held id settles the verdict by the bytes alone. The size check below is for an SPS under a
    // new id: with 1920x1088 held first, an SPS of 1280x720 is Changed, one of 1920x1088 is New.
    if (bHeld) return bSameBytes ? HevcSetVerdict::Same : HevcSetVerdict::Changed;
    if (k.nType == kHevcNalSps && pFirstSps &&
        (pFirstSps->nCodedWidth != k.nCodedWidth || pFirstSps->nCodedHeight != k.nCodedHeight))
        return HevcSetVerdict::Changed;
    return HevcSetVerdict::New;
}

const char* FormatNameOf(const CodecRow* pRow) {
    if (pRow == &kH264) return "H264";
    if (pRow == &kH265) return "H265";
    if (pRow == &kJpeg) return "MJPEG";
    if (pRow == &kAac) return "AAC_LC";
    if (pRow == &kUlaw) return "ULAW";
    if (pRow == &kAlaw) return "ALAW";
    return nullptr;
}

AnnexBCoding AnnexBCodingOfRow(const CodecRow* pRow) {
    if (pRow == &kH264) return AnnexBCoding::H264;
    if (pRow == &kH265) return AnnexBCoding::H265;
    return AnnexBCoding::Unknown;
}

const CodecRow* CodecRowOfAnnexB(AnnexBCoding eCoding) {
    switch (eCoding) {
    case AnnexBCoding::H264: return &kH264;
    case AnnexBCoding::H265: return &kH265;
    default: return nullptr;
    }
}

bool ScanUnitForPicture(const CodecRow* pRow, PictureScan* pScan, const uint8_t* pNal, size_t nHave, size_t nLen) {
    if (pRow->eCut == CutRule::H265) {
        if (nHave < 2 || (pNal[0] & 0x80u)) return false;
        const uint8_t nType = HevcNalType(pNal);
        if (nType == kHevcNalVps) {
            pScan->bVps = true;
        } else if (nType == kHevcNalSps) {
            HevcSpsInfo sSps;
            // Copying bVps instead of setting true enforces the order. For SPS, VPS, PPS, slice,
            // the SPS leaves bSps false, the PPS copies that into bPps, and the slice does not
            // count.
            if (ParseHevcSps(pNal, static_cast<uint32_t>(nLen), &sSps)) pScan->bSps = pScan->bVps;
        } else if (nType == kHevcNalPps) {
            pScan->bPps = pScan->bSps;
        } else if (HevcIsSlice(nType) && pScan->bPps) {
            return true;
        }
        return false;
    }
    if (pRow->eCut != CutRule::H264) return false;
    const uint8_t nHeader = pNal[0];
    const unsigned nType = nHeader & 0x1Fu;
    if (nHeader & 0x80u) return false; // forbidden_zero_bit set: no unit a decoder takes
    if (nType == 7) {
        SpsInfo sSps;
        // An SPS can parse without yielding a size, so the size flag and both dimensions are
        // checked too.
        if (ParseSps(pNal, static_cast<uint32_t>(nLen), &sSps) && sSps.bHasSize && sSps.nWidth && sSps.nHeight)
            pScan->bSps = true;
    } else if (nType == 8) {
        pScan->bPps = pScan->bSps;
    } else if (H264PictureUnit(nHeader) && pScan->bPps) {
        return true;
    }
    return false;
}

const char* PictureNeeds(const CodecRow* pRow) {
    return pRow->eCut == CutRule::H265 ? "a video, sequence and picture parameter set"
                                       : "a sequence and picture parameter set";
}

bool ParamSetsMoveIntoSamples(const CodecRow* pRow, ParamSetTracker* t, const uint8_t* pNal, uint32_t nLength) {
    // Once bChanged is set each later unit gets false, which makes the true answer a single event
    // per stream. The tracker must start zeroed, as zero stands for "nothing seen" in its fields.
    if (pRow->eCut != CutRule::H265 || t->bChanged) return false;
    while (nLength > 0 && pNal[nLength - 1] == 0) --nLength; // trailing zeros are no part of it
    HevcSetKey k;
    HevcSetVerdict v = HevcReadSetKey(pNal, nLength, &k);
    if (v == HevcSetVerdict::NotASet) return false;
    // Trailing zeros are gone by now, so a set repeated in front of a longer start code still
    // gives the same length and hash.
    uint64_t nHash = 1469598103934665603ull; // FNV-1a of the unit's bytes
    for (uint32_t i = 0; i < nLength; ++i) nHash = (nHash ^ pNal[i]) * 1099511628211ull;
    ParamSetTracker::Seen* e = nullptr;
    if (v == HevcSetVerdict::New) {
        // VPS, SPS and PPS are types 32 to 34, giving rows 0 to 2; the mask keeps the id inside
        // the 64 slots.
        e = &t->aSets[k.nType - kHevcNalVps][k.nId & 63];
        // The id 0 is only a filler: HevcJudgeSet reads nothing but the coded size from this key.
        const HevcSetKey stFirst{kHevcNalSps, 0, t->nFirstWidth, t->nFirstHeight};
        // Length and hash stand in for the bytes, which are not kept. A stored set is at least two
        // bytes long, so length 0 safely marks an empty slot.
        v = HevcJudgeSet(k, e->nLength != 0, e->nLength == nLength && e->nHash == nHash,
                         t->nFirstWidth != 0 ? &stFirst : nullptr);
    }
    // The verdict may have turned into Same or Changed above. Only a set that is still New is
    // stored, so e is never null here and a slot keeps the first set it got.
    if (v == HevcSetVerdict::New) {
        *e = ParamSetTracker::Seen{nHash, nLength};
        // Only the first SPS fixes the reference size; later ones are measured against it.
        if (k.nType == kHevcNalSps && t->nFirstWidth == 0) {
            t->nFirstWidth = k.nCodedWidth;
            t->nFirstHeight = k.nCodedHeight;
        }
    }
    if (v != HevcSetVerdict::Changed) return false;
    t->bChanged = 1;
    return true;
}

const char* InBandSampleEntry(const CodecRow* pRow) { return pRow->eCut == CutRule::H265 ? "hev1" : nullptr; }
