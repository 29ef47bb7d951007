// The codec rows: unit kinds, sync and picture units, the access-unit starts
// of units other than slices, the output room of each coding, the picture
// check over frame bytes, and the H.265 sample-entry rule that the core and
// the front end share (an unreadable parameter set is a change, as the core
// has always filed it).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec_row.h"
#include "hevc.h"
#include "orvex_muxer.h"
#include "order_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "4001" gives 0x40, 0x01. The loop needs both digits of a pair: an
// empty string gives no bytes and an odd last digit is dropped. std::stoi throws on a pair that
// does not start with a hex digit.
Bytes Hex(const char* sz) {
    Bytes b;
    for (; sz[0] && sz[1]; sz += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(sz, 2), nullptr, 16)));
    return b;
}

// libx265 parameter sets of a 64x64 and a 128x64 stream.
const char* kVps = "40010c01ffff0408000003009e0800000300001e959809";
const char* kSps64 = "4201010408000003009e0800000300001e90041020b2cacd24995e02dc080800100000030010000003019080";
// Carries the same SPS id as kSps64, so feeding both to one tracker replaces a set under its id. A
// test that wants a second id changes nId in the key it has read.
const char* kSps128 = "4201010408000003009e0800000300001e900204082cb2b349265780b7020200040000030004000003006420";
const char* kPps = "4401c172860c4224";

// The scene and object descriptor codings have no row, and neither does a number that is no coding
// at all (99): the lookup answers null for both.
TEST(CodecRow, EveryMediaCodingHasARowAndDescriptionsHaveNone) {
    struct Case {
        int32_t nCodec;
        bool bRow, bVideo;
        CutRule eCut;
    } aCases[] = {
        {ORVEX_CODEC_H264_BASELINE, true, true, CutRule::H264}, {ORVEX_CODEC_H264_MAIN, true, true, CutRule::H264},
        {ORVEX_CODEC_HEVC, true, true, CutRule::H265},          {ORVEX_CODEC_JPEG, true, true, CutRule::Jpeg},
        {ORVEX_CODEC_MP4V, true, true, CutRule::None},          {ORVEX_CODEC_MJPEG_A, true, true, CutRule::None},
        {ORVEX_CODEC_MJPEG_B, true, true, CutRule::None},       {ORVEX_CODEC_AAC, true, false, CutRule::Adts},
        {ORVEX_CODEC_AAC_SBR, true, false, CutRule::Adts},      {ORVEX_CODEC_ULAW, true, false, CutRule::G711},
        {ORVEX_CODEC_ALAW, true, false, CutRule::G711},         {ORVEX_CODEC_SCENE, false, false, CutRule::None},
        {ORVEX_CODEC_OD, false, false, CutRule::None},          {99, false, false, CutRule::None},
    };
    for (const Case& c : aCases) {
        const CodecRow* r = CodecRowOf(c.nCodec);
        ASSERT_EQ(r != nullptr, c.bRow) << c.nCodec;
        // Without a row there is nothing to compare the remaining columns with, and the checks
        // below would dereference null.
        if (!r) continue;
        EXPECT_EQ(r->bVideo != 0, c.bVideo) << c.nCodec;
        EXPECT_EQ(r->eCut, c.eCut) << c.nCodec;
        ASSERT_NE(r->pfnSampleRoom, nullptr);
    }
}

// The worst case behind 501: a three-byte start code and a one-byte unit, 4 bytes, become a
// four-byte length and the unit, 5 bytes. 400 bytes hold 100 such units, so 500 bytes come out,
// and the expected room is one more.
TEST(CodecRow, OutputRoomCoversEachCodingsGrowth) {
    // Annex B: three-byte start codes before one-byte units grow by a quarter.
    EXPECT_EQ(CodecRowOf(ORVEX_CODEC_H264_BASELINE)->pfnSampleRoom(400), 501u);
    EXPECT_EQ(CodecRowOf(ORVEX_CODEC_HEVC)->pfnSampleRoom(400), 501u);
    EXPECT_EQ(CodecRowOf(ORVEX_CODEC_JPEG)->pfnSampleRoom(400), 400u);
    EXPECT_EQ(CodecRowOf(ORVEX_CODEC_AAC)->pfnSampleRoom(400), 400u);
    EXPECT_EQ(CodecRowOf(ORVEX_CODEC_ULAW)->pfnSampleRoom(400), 400u);
    // MP4V has no cut rule in the table above, yet its room is the larger one, as for the Annex B
    // codings.
    EXPECT_EQ(CodecRowOf(ORVEX_CODEC_MP4V)->pfnSampleRoom(400), 501u);
}

TEST(CodecRow, UnitKindsSyncAndAccessUnitStarts) {
    const CodecRow* h264 = CodecRowOf(ORVEX_CODEC_H264_BASELINE);
    const CodecRow* h265 = CodecRowOf(ORVEX_CODEC_HEVC);
    struct Case {
        const CodecRow* r;
        // Three bytes because the H.265 header takes two and the flag for the first segment of a
        // picture is the top bit of the third: 0xAF has it set, 0x2F does not. The type is (0x26
        // >> 1) & 0x3F = 19 in H.265 and 0x65 & 0x1F = 5 in H.264.
        uint8_t aNal[3];
        // eKind is the row's own answer from the first byte, eSession that of SessionUnitKind.
        // They differ just where the forbidden bit is set: 0xE5 is 0x65 with the top bit added,
        // still a Slice to the row but Other to the session.
        UnitKind eKind, eSession;
        bool bSync, bPicture, bStartsAu;
    } aCases[] = {
        {h264, {0x65, 0x88, 0x80}, UnitKind::Slice, UnitKind::Slice, true, true, false},  // IDR
        {h264, {0x41, 0x9a, 0x00}, UnitKind::Slice, UnitKind::Slice, false, true, false}, // non-IDR
        {h264, {0xE5, 0x88, 0x80}, UnitKind::Slice, UnitKind::Other, true, false, false}, // forbidden bit
        {h264, {0x22, 0x00, 0x00}, UnitKind::Other, UnitKind::Other, false, true, false}, // partition A
        {h264, {0x67, 0x42, 0x00}, UnitKind::Plain, UnitKind::Plain, false, false, true}, // SPS
        {h264, {0x09, 0xF0, 0x00}, UnitKind::Plain, UnitKind::Plain, false, false, true}, // AUD
        {h264, {0x0C, 0xFF, 0x00}, UnitKind::Plain, UnitKind::Plain, false, false, false}, // filler
        {h264, {0x0E, 0x00, 0x00}, UnitKind::Other, UnitKind::Other, false, false, true}, // prefix 14
        {h264, {0x13, 0x00, 0x00}, UnitKind::Other, UnitKind::Other, false, false, false}, // auxiliary 19
        {h265, {0x26, 0x01, 0xAF}, UnitKind::Slice, UnitKind::Slice, true, true, true},   // IDR, first segment
        {h265, {0x26, 0x01, 0x2F}, UnitKind::Slice, UnitKind::Slice, true, true, false},  // IDR, later segment
        {h265, {0x2A, 0x01, 0xAF}, UnitKind::Slice, UnitKind::Slice, true, true, true},   // CRA
        {h265, {0x02, 0x01, 0xD0}, UnitKind::Slice, UnitKind::Slice, false, true, true},  // TRAIL_R
        {h265, {0x40, 0x01, 0x0C}, UnitKind::Plain, UnitKind::Plain, false, false, true}, // VPS
        {h265, {0x50, 0x01, 0x00}, UnitKind::Plain, UnitKind::Plain, false, false, false}, // suffix SEI
        {h265, {0x14, 0x01, 0x00}, UnitKind::Other, UnitKind::Other, false, false, false}, // reserved VCL 10
        {h265, {0xA6, 0x01, 0xAF}, UnitKind::Slice, UnitKind::Other, true, false, true},  // forbidden bit
    };
    for (const Case& c : aCases) {
        // The int cast makes the stream print the byte as a number; a uint8_t would come out as a
        // character.
        SCOPED_TRACE(testing::Message() << c.r->szName << " " << std::hex << int{c.aNal[0]});
        EXPECT_EQ(c.r->pfnKind(c.aNal[0]), c.eKind);
        EXPECT_EQ(SessionUnitKind(c.r, c.aNal[0]), c.eSession);
        // Sync is compared for slices alone, so bSync in the other rows of the table is not
        // checked.
        if (c.eKind == UnitKind::Slice) {
            EXPECT_EQ(c.r->pfnSync(c.aNal[0]), c.bSync);
        }
        EXPECT_EQ(c.r->pfnPictureUnit(c.aNal[0]), c.bPicture);
        EXPECT_EQ(c.r->pfnBeginsAccessUnit(c.aNal, 3), c.bStartsAu);
    }
}

// The answer has three values: 1 for a picture, 0 for none, and -1 for the JPEG whose segment
// claims 16 bytes when the data ends right after the length field. The JPEG that reaches its scan
// (0xFFDA) without a frame header gives 0, not -1.
TEST(CodecRow, FrameHoldsPictureNeedsAWholeHeader) {
    struct Case {
        int32_t nCodec;
        Bytes b;
        int nWant;
    } aCases[] = {
        {ORVEX_CODEC_H264_BASELINE, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}, 1},
        {ORVEX_CODEC_H264_BASELINE, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68}, 0},
        {ORVEX_CODEC_H264_BASELINE, {0, 0, 1}, 0}, // a start code that ends the bytes
        {ORVEX_CODEC_HEVC, {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x26, 0x01, 0xAF}, 1},
        {ORVEX_CODEC_HEVC, {0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x26}, 0}, // half a header
        {ORVEX_CODEC_JPEG, {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 16, 0, 16, 1, 1, 0x11, 0}, 1},
        {ORVEX_CODEC_JPEG, {0xFF, 0xD8, 0xFF, 0xDA, 0, 2}, 0},
        {ORVEX_CODEC_JPEG, {0xFF, 0xD8, 0xFF, 0xE0, 0, 16}, -1},
        {ORVEX_CODEC_AAC, {0xFF, 0xF1}, 1},
    };
    for (const Case& c : aCases)
        EXPECT_EQ(FrameHoldsPicture(CodecRowOf(c.nCodec), c.b.data(), c.b.size()), c.nWant) << c.nCodec;
}

// Reading alone compares with no earlier set, so a readable set is New. A set that has its
// two-byte header but cannot be parsed is Changed. The single byte 44 has the type of a PPS, (0x44
// >> 1) & 0x3F = 34, but no whole header, and is NotASet.
TEST(CodecRow, HevcSetKeysAndUnreadableSets) {
    struct Case {
        Bytes b;
        HevcSetVerdict eWant;
        uint8_t nType, nId;
    } aCases[] = {
        {Hex(kVps), HevcSetVerdict::New, kHevcNalVps, 0},
        {Hex(kSps64), HevcSetVerdict::New, kHevcNalSps, 0},
        {Hex(kPps), HevcSetVerdict::New, kHevcNalPps, 0},
        {Hex("4001"), HevcSetVerdict::Changed, 0, 0},           // a VPS too short for its id
        {Hex("420101040800"), HevcSetVerdict::Changed, 0, 0},   // an SPS cut short
        {Hex("44"), HevcSetVerdict::NotASet, 0, 0},             // shorter than the header
        {Hex("2601af"), HevcSetVerdict::NotASet, 0, 0},         // a slice
    };
    for (const Case& c : aCases) {
        HevcSetKey k{};
        EXPECT_EQ(HevcReadSetKey(c.b.data(), static_cast<uint32_t>(c.b.size()), &k), c.eWant) << c.b.size();
        // Type and id are compared only for a set that was read; the zeros in the other rows are
        // placeholders.
        if (c.eWant == HevcSetVerdict::New) {
            EXPECT_EQ(k.nType, c.nType);
            EXPECT_EQ(k.nId, c.nId);
        }
    }
    // Width and height differ in this set, so a reader that swapped them would fail here, which
    // the 64x64 set could not show.
    HevcSetKey k{};
    const Bytes sps = Hex(kSps128);
    ASSERT_EQ(HevcReadSetKey(sps.data(), static_cast<uint32_t>(sps.size()), &k), HevcSetVerdict::New);
    EXPECT_EQ(k.nCodedWidth, 128u);
    EXPECT_EQ(k.nCodedHeight, 64u);
}

// The verdict comes from the key and three facts the caller supplies, so no tracker is needed
// here. An id already held is Same or Changed by its bytes; for a new id the coded size of the
// first SPS decides.
TEST(CodecRow, HevcJudgeSet) {
    HevcSetKey k64{}, k128{}, kPpsKey{};
    const Bytes a = Hex(kSps64), b = Hex(kSps128), c = Hex(kPps);
    ASSERT_EQ(HevcReadSetKey(a.data(), static_cast<uint32_t>(a.size()), &k64), HevcSetVerdict::New);
    ASSERT_EQ(HevcReadSetKey(b.data(), static_cast<uint32_t>(b.size()), &k128), HevcSetVerdict::New);
    ASSERT_EQ(HevcReadSetKey(c.data(), static_cast<uint32_t>(c.size()), &kPpsKey), HevcSetVerdict::New);
    // Changing nId in a copy gives a key with the same coded size under another id, without
    // needing a further bitstream.
    HevcSetKey k128Id1 = k128;
    k128Id1.nId = 1;
    HevcSetKey k64Id1 = k64;
    k64Id1.nId = 1;
    struct Case {
        const char* szWhat;
        HevcSetKey k;
        // bHeld says that a set with this type and id is already kept, bSame that its bytes are
        // equal to the new ones.
        bool bHeld, bSame;
        // The first SPS seen, or null before there is one. Only an SPS is measured against it: the
        // PPS case passes the 128x64 key and stays New.
        const HevcSetKey* pFirst;
        HevcSetVerdict eWant;
    } aCases[] = {
        {"first SPS", k64, false, false, nullptr, HevcSetVerdict::New},
        {"repeated", k64, true, true, &k64, HevcSetVerdict::Same},
        {"other bytes under its id", k128, true, false, &k64, HevcSetVerdict::Changed},
        {"new id, other size", k128Id1, false, false, &k64, HevcSetVerdict::Changed},
        {"new id, same size", k64Id1, false, false, &k64, HevcSetVerdict::New},
        {"PPS, any first SPS", kPpsKey, false, false, &k128, HevcSetVerdict::New},
    };
    for (const Case& t : aCases) EXPECT_EQ(HevcJudgeSet(t.k, t.bHeld, t.bSame, t.pFirst), t.eWant) << t.szWhat;
}

TEST(CodecRow, FrontEndAnswersByRow) {
    const CodecRow* h264 = CodecRowOf(ORVEX_CODEC_H264_BASELINE);
    const CodecRow* h265 = CodecRowOf(ORVEX_CODEC_HEVC);
    const CodecRow* jpeg = CodecRowOf(ORVEX_CODEC_JPEG);
    EXPECT_STREQ(FormatNameOf(h264), "H264");
    EXPECT_STREQ(FormatNameOf(h265), "H265");
    EXPECT_STREQ(FormatNameOf(jpeg), "MJPEG");
    EXPECT_STREQ(FormatNameOf(CodecRowOf(ORVEX_CODEC_AAC)), "AAC_LC");
    EXPECT_EQ(FormatNameOf(CodecRowOf(ORVEX_CODEC_MP4V)), nullptr);
    // The two mappings must be inverse for the Annex B codings. JPEG maps to Unknown, and Unknown
    // maps back to null, not to some default row.
    EXPECT_EQ(CodecRowOfAnnexB(AnnexBCodingOfRow(h264)), h264);
    EXPECT_EQ(CodecRowOfAnnexB(AnnexBCodingOfRow(h265)), h265);
    EXPECT_EQ(AnnexBCodingOfRow(jpeg), AnnexBCoding::Unknown);
    EXPECT_EQ(CodecRowOfAnnexB(AnnexBCoding::Unknown), nullptr);
    EXPECT_NE(OrderReaderOf(h264), nullptr);
    EXPECT_NE(OrderReaderOf(h265), nullptr);
    EXPECT_EQ(OrderReaderOf(jpeg), nullptr);
    // hev1 is the H.265 sample entry that allows parameter sets inside the samples. H.264 has no
    // such name here, so callers must expect null.
    EXPECT_STREQ(InBandSampleEntry(h265), "hev1");
    EXPECT_EQ(InBandSampleEntry(h264), nullptr);
}

// The scan for a first decodable picture: H.265 wants a VPS before its SPS.
TEST(CodecRow, ScanUnitForPicture) {
    const CodecRow* h265 = CodecRowOf(ORVEX_CODEC_HEVC);
    const Bytes vps = Hex(kVps), sps = Hex(kSps64), pps = Hex(kPps), idr = Hex("2601af11");
    // Each call starts from a zeroed PictureScan, which then carries what was seen from unit to
    // unit; the order of the list therefore matters.
    auto scan = [&](std::initializer_list<const Bytes*> units) {
        PictureScan st{};
        bool bFound = false;
        // The scan call stands left of the ||, so units after a hit are still scanned; the other
        // way round they would be skipped.
        for (const Bytes* u : units) bFound = ScanUnitForPicture(h265, &st, u->data(), u->size(), u->size()) || bFound;
        return bFound;
    };
    EXPECT_TRUE(scan({&vps, &sps, &pps, &idr}));
    EXPECT_FALSE(scan({&sps, &pps, &idr})) << "no VPS";
    EXPECT_FALSE(scan({&vps, &sps, &idr})) << "no PPS";
    // The same IDR with the forbidden bit set, 0x26 | 0x80 = 0xA6: complete parameter sets do not
    // make it a picture.
    const Bytes forbidden = Hex("a601af11");
    EXPECT_FALSE(scan({&vps, &sps, &pps, &forbidden}));
}

// What the front end says of the parameter sets is what the core does: the
// first change (here an unreadable SPS) once, nothing for repeated sets or
// for H.264.
TEST(CodecRow, ParamSetsMoveIntoSamplesOnce) {
    const CodecRow* h265 = CodecRowOf(ORVEX_CODEC_HEVC);
    auto t = std::make_unique<ParamSetTracker>();
    *t = ParamSetTracker{};
    const Bytes vps = Hex(kVps), sps = Hex(kSps64), sps128 = Hex(kSps128), cut = Hex("420101040800");
    Bytes spsZeros = sps;
    // Zero bytes after a unit are padding in Annex B, so this set must count as a repeat of the
    // plain one.
    spsZeros.insert(spsZeros.end(), {0, 0});
    struct Step {
        const Bytes* b;
        // One tracker goes through the steps in order. The cut SPS is the first change and answers
        // true; sps128 after it would be a change too, as the second tracker shows, but the move
        // has been reported already and the answer is false.
        bool bMoves;
    } aSteps[] = {{&vps, false}, {&sps, false}, {&spsZeros, false}, {&vps, false}, {&cut, true}, {&sps128, false}};
    for (const Step& s : aSteps)
        EXPECT_EQ(ParamSetsMoveIntoSamples(h265, t.get(), s.b->data(), static_cast<uint32_t>(s.b->size())), s.bMoves)
            << s.b->size();
    // A fresh tracker, since the first has already reported its move and would answer false to the
    // new size.
    auto u = std::make_unique<ParamSetTracker>();
    *u = ParamSetTracker{};
    EXPECT_FALSE(ParamSetsMoveIntoSamples(h265, u.get(), sps.data(), static_cast<uint32_t>(sps.size())));
    EXPECT_TRUE(ParamSetsMoveIntoSamples(h265, u.get(), sps128.data(), static_cast<uint32_t>(sps128.size())))
        << "another coded size under the same id";
    const Bytes h264Sps = {0x67, 0x42, 0x00, 0x0A};
    EXPECT_FALSE(ParamSetsMoveIntoSamples(CodecRowOf(ORVEX_CODEC_H264_BASELINE), u.get(), h264Sps.data(), 4));
}

} // namespace
