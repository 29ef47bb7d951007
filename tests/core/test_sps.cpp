// SPS reader: real SPS units from libx264 (some rewritten by ffmpeg's
// h264_metadata filter) and hand-built ones for the syntax x264 never writes
// (scaling lists, pic_order_cnt_type 1, no VUI, separate colour planes).
// Expected values are ffmpeg's trace_headers/ffprobe readings of each unit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "sps.h"

namespace {

struct SpsCase {
    const char* szName;
    std::vector<uint8_t> aNal; // from the NAL header byte, EPBs in place
    uint8_t nProfile, nCompat, nLevel;
    uint32_t nSpsId, nChroma;
    uint8_t bSeparate;
    uint32_t nLumaMinus8, nChromaMinus8;
    uint32_t nWidth, nHeight;
    uint8_t bTiming;
    uint32_t nUnits, nScale;
    uint8_t bFixed;
};

const SpsCase kCases[] = {
    // libx264 baseline 320x240 at 30 fps
    {"x264_baseline",
     {0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00,
      0x00, 0x03, 0x03, 0xC0, 0xF1, 0x42, 0xA4, 0x80},
     66, 0xC0, 13, 0, 1, 0, 0, 0, 320, 240, 1, 1, 60, 0},
    // libx264 main 1918x1078 at 25 fps: right/bottom cropping in 4:2:0 units
    {"x264_main_cropped",
     {0x67, 0x4D, 0x40, 0x28, 0xEC, 0xA0, 0x3C, 0x01, 0x13, 0xD4, 0xD8, 0x08, 0x80, 0x00, 0x00, 0x03,
      0x00, 0x80, 0x00, 0x00, 0x19, 0x07, 0x8C, 0x18, 0xCB},
     77, 0x40, 40, 0, 1, 0, 0, 0, 1918, 1078, 1, 1, 50, 0},
    // libx264 high 1280x720 at 30000/1001 fps
    {"x264_high",
     {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10, 0x00, 0x00, 0x3E, 0x90,
      0x00, 0x0E, 0xA6, 0x00, 0xF1, 0x83, 0x19, 0x60},
     100, 0x00, 31, 0, 1, 0, 0, 0, 1280, 720, 1, 1001, 60000, 0},
    // the high stream after h264_metadata crop_left=6:crop_right=10:crop_top=4:crop_bottom=8
    {"x264_high_crop_all_sides",
     {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBC, 0x86, 0x65, 0xC0, 0x44, 0x00, 0x00,
      0x0F, 0xA4, 0x00, 0x03, 0xA9, 0x80, 0x3C, 0x60, 0xC6, 0x58},
     100, 0x00, 31, 0, 1, 0, 0, 0, 1264, 708, 1, 1001, 60000, 0},
    // libx264 high 10, 176x144 at 15 fps
    {"x264_high10",
     {0x67, 0x6E, 0x00, 0x0A, 0xA6, 0xCD, 0x94, 0x2C, 0x4E, 0xC0, 0x44, 0x00, 0x00, 0x03, 0x00, 0x04,
      0x00, 0x00, 0x03, 0x00, 0x78, 0x3C, 0x48, 0x96, 0x58},
     110, 0x00, 10, 0, 1, 0, 2, 2, 176, 144, 1, 1, 30, 0},
    // libx264 high 4:2:2 10-bit 642x358 at 50 fps: crop units 2 x 1
    {"x264_high422_10",
     {0x67, 0x7A, 0x00, 0x1F, 0xB6, 0xCD, 0x94, 0x0A, 0x42, 0xFE, 0x22, 0x2F, 0x01, 0x10, 0x00, 0x00,
      0x03, 0x00, 0x10, 0x00, 0x00, 0x06, 0x40, 0xF1, 0x83, 0x19, 0x60},
     122, 0x00, 31, 0, 2, 0, 2, 2, 642, 358, 1, 1, 100, 0},
    // libx264 high 4:4:4 predictive 1918x1078 at 24 fps: crop units 1 x 1
    {"x264_high444",
     {0x67, 0xF4, 0x00, 0x28, 0x91, 0x9B, 0x28, 0x0F, 0x00, 0x44, 0xF7, 0x17, 0x80, 0x88, 0x00, 0x00,
      0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x80, 0x78, 0xC1, 0x8C, 0xB0},
     244, 0x00, 40, 0, 3, 0, 0, 0, 1918, 1078, 1, 1, 48, 0},
    // libx264 gray (4:0:0) 157x117 coded as 156x116: crop units 1 x 1
    {"x264_gray",
     {0x67, 0x64, 0x00, 0x0A, 0xF3, 0x65, 0x0A, 0x11, 0xE5, 0x8D, 0xC0, 0x5B, 0x20, 0x00, 0x00, 0x03,
      0x00, 0x20, 0x00, 0x00, 0x03, 0x02, 0x81, 0xE2, 0x44, 0xB2, 0xC0},
     100, 0x00, 10, 0, 0, 0, 0, 0, 156, 116, 1, 1, 20, 0},
    // libx264 interlaced (MBAFF) 1918x1076: field pairs, crop unit height 4
    {"x264_interlaced",
     {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x04, 0x4F, 0x52, 0x60, 0x22, 0x00, 0x00, 0x03,
      0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x64, 0x3E, 0x2C, 0x5B, 0x2C},
     100, 0x00, 40, 0, 1, 0, 0, 0, 1918, 1076, 1, 1, 50, 0},
    // baseline after h264_metadata: SAR 255 (7:5), overscan, signal type, colour, chroma location
    {"vui_all_fields_before_timing",
     {0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0xFF, 0x00, 0x07, 0x00, 0x05, 0xF7, 0x01, 0x01,
      0x01, 0xA5, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x3C, 0x0F, 0x14, 0x2A, 0x48},
     66, 0xC0, 13, 0, 1, 0, 0, 0, 320, 240, 1, 1, 60, 0},
    // hand-built: baseline 640x480, pic_order_cnt_type 1 with three offsets, no VUI
    {"poc_type1_no_vui",
     {0x67, 0x42, 0xC0, 0x1E, 0xD0, 0xA6, 0x22, 0x63, 0x90, 0x14, 0x07, 0xB2},
     66, 0xC0, 30, 0, 1, 0, 0, 0, 640, 480, 0, 0, 0, 0},
    // hand-built: high with SPS scaling lists (explicit, use-default, early stop,
    // delta_scale 127/-128), 1920x1080, SAR 255, fixed-rate timing 1001/48000
    {"scaling_lists_fixed_rate",
     {0x67, 0x64, 0x00, 0x28, 0xAD, 0x84, 0x05, 0x1C, 0x89, 0x24, 0x92, 0x49, 0x25, 0x08, 0xA2, 0x03,
      0x24, 0x07, 0xF0, 0x04, 0x05, 0x24, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24, 0x92,
      0x49, 0x24, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24, 0x92, 0x49, 0x24, 0x92, 0x3B, 0x28, 0x0F, 0x00,
      0x44, 0xFC, 0xBF, 0xF8, 0x00, 0x20, 0x00, 0x1B, 0x50, 0x10, 0x10, 0x1A, 0x50, 0x00, 0x00, 0x3E,
      0x90, 0x00, 0x0B, 0xB8, 0x08, 0x40},
     100, 0x00, 40, 0, 1, 0, 0, 0, 1920, 1080, 1, 1001, 48000, 1},
    // hand-built: high 4:4:4, sps id 3, separate colour planes (crop units 1 x 1),
    // 12-bit, the 8x8 lists 7 and 11 coded, VUI without timing
    {"separate_planes_12_lists",
     {0x67, 0xF4, 0x00, 0x33, 0x21, 0x25, 0x2E, 0x02, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x84,
      0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21,
      0x08, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0x08,
      0x24, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x84,
      0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21,
      0x08, 0x42, 0x10, 0x84, 0x21, 0x08, 0x42, 0x10, 0x96, 0x80, 0xB4, 0x33, 0xD3, 0x21, 0x60, 0x08},
     244, 0x00, 51, 3, 3, 1, 4, 4, 717, 393, 0, 0, 0, 0},
};

// The order count fields and the VUI bitstream_restriction of each unit
// above, by name (ffmpeg trace_headers readings).
struct OrderFields {
    const char* szName;
    uint32_t nLog2MaxFrameNum, nPocType, nLog2MaxLsb, nMaxRefFrames;
    uint8_t bFrameMbsOnly, bMbaff;
    uint32_t nWidthMbs, nHeightMapUnits;
    uint8_t bRestriction;
    uint32_t nReorder, nDecBuffering;
};

const OrderFields kOrder[] = {
    {"x264_baseline", 4, 2, 0, 3, 1, 0, 20, 15, 1, 0, 3},
    {"x264_main_cropped", 4, 0, 6, 4, 1, 0, 120, 68, 1, 2, 4},
    {"x264_high", 4, 0, 6, 4, 1, 0, 80, 45, 1, 2, 4},
    {"x264_high_crop_all_sides", 4, 0, 6, 4, 1, 0, 80, 45, 1, 2, 4},
    {"x264_high10", 4, 0, 6, 4, 1, 0, 11, 9, 1, 2, 4},
    {"x264_high422_10", 4, 0, 6, 4, 1, 0, 41, 23, 1, 2, 4},
    {"x264_high444", 4, 0, 6, 4, 1, 0, 120, 68, 1, 2, 4},
    {"x264_gray", 4, 0, 6, 4, 1, 0, 10, 8, 1, 2, 4},
    {"x264_interlaced", 4, 0, 6, 4, 0, 1, 120, 34, 1, 2, 4},
    {"vui_all_fields_before_timing", 4, 2, 0, 3, 1, 0, 20, 15, 1, 0, 3},
    {"poc_type1_no_vui", 4, 1, 0, 1, 1, 0, 40, 30, 0, 0, 0},
    {"scaling_lists_fixed_rate", 6, 0, 6, 4, 1, 0, 120, 68, 0, 0, 0},
    {"separate_planes_12_lists", 4, 2, 0, 1, 1, 0, 45, 25, 0, 0, 0},
};

const OrderFields* OrderOf(const char* szName) {
    for (const OrderFields& o : kOrder)
        if (std::strcmp(o.szName, szName) == 0) return &o;
    return nullptr;
}

void PrintTo(const SpsCase& c, std::ostream* os) { *os << c.szName; }

bool SameInfo(const SpsInfo& a, const SpsInfo& b) {
    return a.nProfileIdc == b.nProfileIdc && a.nConstraintFlags == b.nConstraintFlags &&
           a.nLevelIdc == b.nLevelIdc && a.nSpsId == b.nSpsId && a.nChromaFormatIdc == b.nChromaFormatIdc &&
           a.bSeparateColourPlane == b.bSeparateColourPlane && a.nBitDepthLumaMinus8 == b.nBitDepthLumaMinus8 &&
           a.nBitDepthChromaMinus8 == b.nBitDepthChromaMinus8 && a.bHasSize == b.bHasSize &&
           a.nWidth == b.nWidth && a.nHeight == b.nHeight && a.bTimingInfoPresent == b.bTimingInfoPresent &&
           a.nNumUnitsInTick == b.nNumUnitsInTick && a.nTimeScale == b.nTimeScale &&
           a.bFixedFrameRate == b.bFixedFrameRate;
}

// The input sits at the very end of its own heap block, so any read past
// nLength lands outside the allocation (caught under ASan/valgrind) and any
// read that depends on bytes past the end shows as a wrong result.
std::unique_ptr<uint8_t[]> TightCopy(const uint8_t* p, size_t n) {
    std::unique_ptr<uint8_t[]> a(new uint8_t[n ? n : 1]);
    if (n) std::memcpy(a.get(), p, n);
    return a;
}

class SpsReader : public ::testing::TestWithParam<SpsCase> {};

TEST_P(SpsReader, ReadsEveryField) {
    const SpsCase& c = GetParam();
    auto a = TightCopy(c.aNal.data(), c.aNal.size());
    SpsInfo s;
    std::memset(&s, 0xA5, sizeof s);
    ASSERT_TRUE(ParseSps(a.get(), static_cast<uint32_t>(c.aNal.size()), &s));
    EXPECT_EQ(s.nProfileIdc, c.nProfile);
    EXPECT_EQ(s.nConstraintFlags, c.nCompat);
    EXPECT_EQ(s.nLevelIdc, c.nLevel);
    EXPECT_EQ(s.nSpsId, c.nSpsId);
    EXPECT_EQ(s.nChromaFormatIdc, c.nChroma);
    EXPECT_EQ(s.bSeparateColourPlane, c.bSeparate);
    EXPECT_EQ(s.nBitDepthLumaMinus8, c.nLumaMinus8);
    EXPECT_EQ(s.nBitDepthChromaMinus8, c.nChromaMinus8);
    EXPECT_EQ(s.bHasSize, 1);
    EXPECT_EQ(s.nWidth, c.nWidth);
    EXPECT_EQ(s.nHeight, c.nHeight);
    EXPECT_EQ(s.bTimingInfoPresent, c.bTiming);
    EXPECT_EQ(s.nNumUnitsInTick, c.nUnits);
    EXPECT_EQ(s.nTimeScale, c.nScale);
    EXPECT_EQ(s.bFixedFrameRate, c.bFixed);
    const OrderFields* o = OrderOf(c.szName);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(s.bHasOrder, 1);
    EXPECT_EQ(s.nLog2MaxFrameNum, o->nLog2MaxFrameNum);
    EXPECT_EQ(s.nPicOrderCntType, o->nPocType);
    EXPECT_EQ(s.nLog2MaxPicOrderCntLsb, o->nLog2MaxLsb);
    EXPECT_EQ(s.nMaxNumRefFrames, o->nMaxRefFrames);
    EXPECT_EQ(s.bFrameMbsOnly, o->bFrameMbsOnly);
    EXPECT_EQ(s.bMbAdaptiveFrameField, o->bMbaff);
    EXPECT_EQ(s.nPicWidthInMbs, o->nWidthMbs);
    EXPECT_EQ(s.nPicHeightInMapUnits, o->nHeightMapUnits);
    EXPECT_EQ(s.bBitstreamRestriction, o->bRestriction);
    EXPECT_EQ(s.nMaxNumReorderFrames, o->nReorder);
    EXPECT_EQ(s.nMaxDecFrameBuffering, o->nDecBuffering);
}

// Trailing zero bytes (trailing_zero_8bits left by a byte-stream cutter)
// change nothing.
TEST_P(SpsReader, TrailingZerosChangeNothing) {
    const SpsCase& c = GetParam();
    std::vector<uint8_t> v = c.aNal;
    v.insert(v.end(), {0, 0, 0});
    SpsInfo a, b;
    ASSERT_TRUE(ParseSps(c.aNal.data(), static_cast<uint32_t>(c.aNal.size()), &a));
    ASSERT_TRUE(ParseSps(v.data(), static_cast<uint32_t>(v.size()), &b));
    EXPECT_TRUE(SameInfo(a, b));
}

// Every prefix of a real unit: never a read past the end, and what is
// reported is either right or absent, never made up from missing bits.
TEST_P(SpsReader, EveryPrefixFailsCleanly) {
    const SpsCase& c = GetParam();
    SpsInfo full;
    ASSERT_TRUE(ParseSps(c.aNal.data(), static_cast<uint32_t>(c.aNal.size()), &full));
    for (size_t n = 0; n < c.aNal.size(); ++n) {
        auto a = TightCopy(c.aNal.data(), n);
        SpsInfo s;
        std::memset(&s, 0xA5, sizeof s);
        const bool bOk = ParseSps(a.get(), static_cast<uint32_t>(n), &s);
        if (!bOk) {
            EXPECT_EQ(s.bHasSize, 0) << n;
            EXPECT_EQ(s.bTimingInfoPresent, 0) << n;
            continue;
        }
        EXPECT_EQ(s.nProfileIdc, full.nProfileIdc) << n;
        EXPECT_EQ(s.nChromaFormatIdc, full.nChromaFormatIdc) << n;
        EXPECT_EQ(s.nBitDepthLumaMinus8, full.nBitDepthLumaMinus8) << n;
        EXPECT_EQ(s.nBitDepthChromaMinus8, full.nBitDepthChromaMinus8) << n;
        if (s.bHasOrder) {
            EXPECT_EQ(s.nPicOrderCntType, full.nPicOrderCntType) << n;
            EXPECT_EQ(s.nLog2MaxFrameNum, full.nLog2MaxFrameNum) << n;
            EXPECT_EQ(s.nLog2MaxPicOrderCntLsb, full.nLog2MaxPicOrderCntLsb) << n;
            EXPECT_EQ(s.nPicHeightInMapUnits, full.nPicHeightInMapUnits) << n;
            EXPECT_EQ(s.bFrameMbsOnly, full.bFrameMbsOnly) << n;
        }
        if (s.bBitstreamRestriction) {
            EXPECT_EQ(s.nMaxNumReorderFrames, full.nMaxNumReorderFrames) << n;
            EXPECT_EQ(s.nMaxDecFrameBuffering, full.nMaxDecFrameBuffering) << n;
        } else {
            EXPECT_EQ(s.nMaxNumReorderFrames, 0u) << n;
        }
        if (s.bHasSize) {
            EXPECT_EQ(s.nWidth, full.nWidth) << n;
            EXPECT_EQ(s.nHeight, full.nHeight) << n;
        }
        if (s.bTimingInfoPresent) {
            EXPECT_EQ(s.nNumUnitsInTick, full.nNumUnitsInTick) << n;
            EXPECT_EQ(s.nTimeScale, full.nTimeScale) << n;
            EXPECT_EQ(s.bFixedFrameRate, full.bFixedFrameRate) << n;
        } else {
            EXPECT_EQ(s.nNumUnitsInTick, 0u) << n;
            EXPECT_EQ(s.nTimeScale, 0u) << n;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RealUnits, SpsReader, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SpsCase>& i) { return std::string(i.param.szName); });

// pic_order_cnt_type 1: the cycle of offset_for_ref_frame and its sum, which
// the order count of every picture is built from.
TEST(SpsReaderInput, PocType1CycleIsKept) {
    const SpsCase* c = nullptr;
    for (const SpsCase& k : kCases)
        if (std::strcmp(k.szName, "poc_type1_no_vui") == 0) c = &k;
    ASSERT_NE(c, nullptr);
    SpsInfo s;
    int32_t aCycle[kMaxPocCycleLength];
    std::memset(aCycle, 0x5A, sizeof aCycle);
    ASSERT_TRUE(ParseSpsWithPocCycle(c->aNal.data(), static_cast<uint32_t>(c->aNal.size()), &s, aCycle));
    EXPECT_EQ(s.bDeltaPicOrderAlwaysZero, 0);
    EXPECT_EQ(s.nOffsetForNonRefPic, -2);
    EXPECT_EQ(s.nOffsetForTopToBottomField, 3);
    ASSERT_EQ(s.nNumRefFramesInPicOrderCntCycle, 3u);
    EXPECT_EQ(aCycle[0], 1);
    EXPECT_EQ(aCycle[1], -1);
    EXPECT_EQ(aCycle[2], 7);
    EXPECT_EQ(aCycle[3], 0x5A5A5A5A); // nothing written past the cycle
    EXPECT_EQ(s.nExpectedDeltaPerPicOrderCntCycle, 7);
}

TEST(SpsReaderInput, RefusesWhatIsNotAnSps) {
    SpsInfo s;
    EXPECT_FALSE(ParseSps(nullptr, 10, &s));
    const uint8_t aPps[] = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
    EXPECT_FALSE(ParseSps(aPps, sizeof aPps, &s));
    const uint8_t aSps[] = {0x67, 0x42, 0xC0, 0x1E, 0xD0};
    EXPECT_FALSE(ParseSps(aSps, sizeof aSps, nullptr));
}

// An exp-Golomb code of 32 or more leading zeros does not fit any field:
// refused, not wrapped into a small value.
TEST(SpsReaderInput, OverlongExpGolombIsRefused) {
    // seq_parameter_set_id coded with 32 leading zero bits
    std::vector<uint8_t> v = {0x67, 0x42, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00};
    SpsInfo s;
    EXPECT_FALSE(ParseSps(v.data(), static_cast<uint32_t>(v.size()), &s));
    EXPECT_EQ(s.bHasSize, 0);
}

// Cropping that removes the whole picture is nonsense: no size is reported.
TEST(SpsReaderInput, CroppingBeyondThePictureGivesNoSize) {
    // baseline, one macroblock (16x16), pic_order_cnt_type 2, no VUI,
    // frame_crop_left_offset 8: 8 units of 2 pixels crop all 16 columns
    const uint8_t aNal[] = {0x67, 0x42, 0x00, 0x0A, 0xDA, 0x7C, 0x4F, 0x40};
    SpsInfo s;
    ASSERT_TRUE(ParseSps(aNal, sizeof aNal, &s));
    EXPECT_EQ(s.bHasSize, 0);
}

} // namespace
