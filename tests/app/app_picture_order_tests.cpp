// Picture order reader: composition offsets of libx264 streams judged by
// ffprobe's decode (the display order of the coded pictures), order counts of
// hand-built headers for what no encoder here writes (pic_order_cnt_type 1,
// field pictures, memory_management_control_operation 5), the bounds of the
// lookahead, and broken units.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "OrvexApp.h"
#include "app_test_util.h"
#include "h264_access_unit.h"
#include "picture_order.h"
#include "sps.h"

#ifndef POC_MEDIA_DIR
#define POC_MEDIA_DIR "/tmp"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Feeding --------------------------------------------------------------

struct Nal {
    const uint8_t* p;
    uint32_t n;
};
using AccessUnit = std::vector<Nal>;

// NAL units of an Annex B stream, each up to the next start code.
std::vector<Nal> SplitNals(const Bytes& b) {
    std::vector<size_t> starts; // first byte after each 00 00 01
    for (size_t i = 0; i + 2 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Nal> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        if (e > starts[k]) out.push_back({b.data() + starts[k], static_cast<uint32_t>(e - starts[k])});
    }
    return out;
}

// A new access unit at an AUD, SPS, PPS, SEI (or 14..18) or a slice with
// first_mb_in_slice 0, once the current one has a slice.
std::vector<AccessUnit> CutAccessUnits(const std::vector<Nal>& nals) {
    std::vector<AccessUnit> aus(1);
    bool bSlice = false;
    for (const Nal& u : nals) {
        const unsigned t = u.p[0] & 0x1F;
        const bool bIsSlice = t == 1 || t == 5;
        const bool bBegins = (t >= 6 && t <= 9) || (t >= 14 && t <= 18) || (bIsSlice && u.n > 1 && (u.p[1] & 0x80));
        if (bSlice && bBegins) {
            aus.emplace_back();
            bSlice = false;
        }
        aus.back().push_back(u);
        bSlice = bSlice || bIsSlice;
    }
    if (!bSlice && aus.back().empty()) aus.pop_back();
    return aus;
}

struct RunResult {
    std::vector<int32_t> aOffsets; // decode order
    uint32_t nMostHeld = 0;         // frames fed and not yet ready, after a take
};

// Feeds every unit as the front end does: units, end of frame, take what is
// ready; flush at the end. Frame k is decoded at k * nDurationMs.
RunResult Feed(PictureOrder* po, const std::vector<AccessUnit>& aus, uint32_t nDurationMs) {
    RunResult r;
    uint32_t nHeld = 0;
    for (size_t k = 0; k < aus.size(); ++k) {
        for (const Nal& u : aus[k]) PictureOrderAddNal(po, u.p, u.n);
        PictureOrderEndFrame(po, uint64_t{nDurationMs} * k);
        ++nHeld;
        int32_t d;
        while (PictureOrderTakeReady(po, &d)) {
            r.aOffsets.push_back(d);
            --nHeld;
        }
        if (nHeld > r.nMostHeld) r.nMostHeld = nHeld;
    }
    PictureOrderFlush(po);
    int32_t d;
    while (PictureOrderTakeReady(po, &d)) r.aOffsets.push_back(d);
    return r;
}

std::unique_ptr<PictureOrder> NewOrder() {
    std::unique_ptr<PictureOrder> po(new PictureOrder);
    memset(po.get(), 0xA5, sizeof *po); // Reset must not rely on a zeroed record
    PictureOrderReset(po.get());
    return po;
}

// ---- libx264 streams judged by ffprobe -------------------------------------

bool HaveFfmpeg() {
    static const int nHave = system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") == 0 &&
                                     system("ffprobe -loglevel quiet -version >/dev/null 2>&1") == 0
                                 ? 1
                                 : 0;
    return nHave == 1;
}

using apptest::Capture;
using apptest::ReadFile;

// coded_picture_number of each decoded picture, in display order.
std::vector<int> DisplayOrder(const std::string& path) {
    const std::string out = Capture("ffprobe -v error -show_entries frame=coded_picture_number -of csv=p=0 '" + path + "'");
    std::vector<int> v;
    size_t i = 0;
    while (i < out.size()) {
        size_t e = out.find('\n', i);
        if (e == std::string::npos) e = out.size();
        const std::string line = out.substr(i, e - i);
        if (!line.empty()) v.push_back(atoi(line.c_str()));
        i = e + 1;
    }
    return v;
}

struct X264Case {
    const char* szName;
    const char* szArgs; // encoder options after -c:v libx264
    int nFrames;
    uint32_t nPocType;
    bool bReorders; // some frame is shown out of decode order
};

void PrintTo(const X264Case& c, std::ostream* os) { *os << c.szName; }

const X264Case kX264[] = {
    {"bf3_pyramid", "-bf 3 -x264-params b-pyramid=normal:b-adapt=0:keyint=250", 100, 0, true},
    {"bf3_pyramid_adaptive", "-bf 3 -x264-params b-pyramid=normal", 100, 0, true},
    {"bf2_no_pyramid", "-bf 2 -x264-params b-pyramid=none:b-adapt=0", 60, 0, true},
    {"bf8_deep_pyramid", "-bf 8 -x264-params b-pyramid=normal:b-adapt=0", 80, 0, true},
    {"bf0_main", "-bf 0 -profile:v main", 40, 2, false},
    {"baseline", "-profile:v baseline", 40, 2, false},
    {"mbaff_tff", "-bf 3 -flags +ildct -x264-params interlaced=1:tff=1:b-adapt=0", 60, 0, true},
    {"mbaff_bff", "-bf 2 -flags +ildct -x264-params bff=1", 60, 0, true},
    {"gops_idr_mid", "-bf 3 -g 12 -force_key_frames 0.52,1.3 -x264-params b-adapt=0", 72, 0, true},
    {"open_gop", "-bf 3 -x264-params open-gop=1:keyint=12:b-adapt=0", 60, 0, true},
    {"slices4_weightp", "-bf 2 -x264-params slices=4:weightp=2:b-adapt=0", 40, 0, true},
    {"gray_weightp", "-bf 3 -pix_fmt gray -x264-params weightp=2:b-adapt=0", 40, 0, true},
    {"cavlc_refs", "-bf 3 -coder 0 -refs 5 -x264-params b-adapt=0", 40, 0, true},
    // HRD parameters in the VUI before bitstream_restriction
    {"nal_hrd_vbr", "-bf 3 -b:v 300k -maxrate 300k -bufsize 600k -x264-params nal-hrd=vbr:b-adapt=0", 40, 0, true},
};

class X264Order : public ::testing::TestWithParam<X264Case> {};

// The frame shown k-th (ffprobe's coded_picture_number c) must get the
// presentation time of decode slot k: offset(c) = DT(k) - DT(c).
TEST_P(X264Order, OffsetsMatchTheDecoderDisplayOrder) {
    const X264Case& c = GetParam();
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    const std::string path = std::string(POC_MEDIA_DIR) + "/" + c.szName + ".h264";
    const std::string cmd = "mkdir -p '" POC_MEDIA_DIR "' && ffmpeg -v error -y -f lavfi -i testsrc2=size=160x128:rate=25 -frames:v " +
                            std::to_string(c.nFrames) + " -c:v libx264 " + c.szArgs + " '" + path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    const Bytes stream = ReadFile(path);
    const std::vector<Nal> nals = SplitNals(stream);
    const std::vector<AccessUnit> aus = CutAccessUnits(nals);
    ASSERT_EQ(aus.size(), static_cast<size_t>(c.nFrames));

    SpsInfo sps{};
    for (const Nal& u : nals)
        if ((u.p[0] & 0x1F) == 7) {
            ASSERT_TRUE(ParseSps(u.p, u.n, &sps));
        }
    ASSERT_EQ(sps.nPicOrderCntType, c.nPocType);
    ASSERT_TRUE(sps.bBitstreamRestriction);

    const std::vector<int> display = DisplayOrder(path);
    ASSERT_EQ(display.size(), aus.size());
    constexpr uint32_t kDur = 40;
    std::vector<int32_t> expected(aus.size(), INT32_MIN);
    for (size_t k = 0; k < display.size(); ++k) {
        ASSERT_GE(display[k], 0);
        ASSERT_LT(static_cast<size_t>(display[k]), aus.size());
        expected[display[k]] = static_cast<int32_t>(kDur * k) - static_cast<int32_t>(kDur * display[k]);
    }

    auto po = NewOrder();
    const RunResult r = Feed(po.get(), aus, kDur);
    EXPECT_EQ(r.aOffsets, expected);
    bool bAnyOffset = false;
    for (int32_t d : r.aOffsets) bAnyOffset = bAnyOffset || d != 0;
    EXPECT_EQ(bAnyOffset, c.bReorders);
    // A frame waits for the end of its group (the next IDR picture), and no
    // more than kPictureOrderMaxPending frames wait; type 2 frames not at all.
    size_t nLongestGroup = 0, nGroup = 0;
    for (const AccessUnit& au : aus) {
        bool bIdr = false;
        for (const Nal& u : au) bIdr = bIdr || (u.p[0] & 0x1F) == 5;
        nGroup = bIdr ? 1 : nGroup + 1;
        nLongestGroup = nGroup > nLongestGroup ? nGroup : nLongestGroup;
    }
    const size_t nBound = c.nPocType == 2 ? 1 : nLongestGroup < kPictureOrderMaxPending ? nLongestGroup
                                                                                       : kPictureOrderMaxPending;
    EXPECT_LE(r.nMostHeld, nBound);
}

INSTANTIATE_TEST_SUITE_P(Libx264, X264Order, ::testing::ValuesIn(kX264),
                         [](const ::testing::TestParamInfo<X264Case>& i) { return std::string(i.param.szName); });

// ---- Hand-built headers -----------------------------------------------------

class BitWriter {
  public:
    void U(uint32_t nBits, uint64_t v) {
        for (uint32_t i = nBits; i-- > 0;) Bit((v >> i) & 1u);
    }
    void Ue(uint32_t v) {
        const uint64_t x = uint64_t{v} + 1;
        uint32_t n = 0;
        while ((x >> (n + 1)) != 0) ++n;
        U(n, 0);
        U(n + 1, x);
    }
    void Se(int32_t v) { Ue(v > 0 ? static_cast<uint32_t>(2 * int64_t{v} - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }
    // rbsp_trailing_bits, then emulation prevention; the header byte first.
    Bytes Nal(uint8_t nHeader) {
        Bit(1);
        while (m_nBits % 8) Bit(0);
        Bytes out{nHeader};
        int nZeros = 0;
        for (uint8_t b : m_aRbsp) {
            if (nZeros >= 2 && b <= 3) {
                out.push_back(3);
                nZeros = 0;
            }
            out.push_back(b);
            nZeros = b == 0 ? nZeros + 1 : 0;
        }
        return out;
    }

  private:
    void Bit(uint32_t b) {
        if (m_nBits % 8 == 0) m_aRbsp.push_back(0);
        if (b) m_aRbsp.back() |= static_cast<uint8_t>(0x80u >> (m_nBits % 8));
        ++m_nBits;
    }
    Bytes m_aRbsp;
    uint32_t m_nBits = 0;
};

struct SpsSpec {
    uint32_t nId = 0;
    uint32_t nLog2MaxFrameNum = 4;
    uint32_t nPocType = 0;
    uint32_t nLog2MaxLsb = 4;
    uint8_t bAlwaysZero = 0;
    int32_t nNonRef = 0, nTopToBottom = 0;
    std::vector<int32_t> aCycle;
    uint8_t bFrameMbsOnly = 0;
    uint32_t nLevel = 30;
    uint32_t nWidthMbs = 10, nHeightMapUnits = 4;
    int nReorder = -1; // VUI max_num_reorder_frames; -1: no VUI
};

Bytes MakeSps(const SpsSpec& s) {
    BitWriter w;
    w.U(8, 77); // profile_idc Main
    w.U(8, 0);
    w.U(8, s.nLevel);
    w.Ue(s.nId);
    w.Ue(s.nLog2MaxFrameNum - 4);
    w.Ue(s.nPocType);
    if (s.nPocType == 0) w.Ue(s.nLog2MaxLsb - 4);
    if (s.nPocType == 1) {
        w.U(1, s.bAlwaysZero);
        w.Se(s.nNonRef);
        w.Se(s.nTopToBottom);
        w.Ue(static_cast<uint32_t>(s.aCycle.size()));
        for (int32_t o : s.aCycle) w.Se(o);
    }
    w.Ue(4); // max_num_ref_frames
    w.U(1, 0);
    w.Ue(s.nWidthMbs - 1);
    w.Ue(s.nHeightMapUnits - 1);
    w.U(1, s.bFrameMbsOnly);
    if (!s.bFrameMbsOnly) w.U(1, 0); // mb_adaptive_frame_field_flag
    w.U(1, 1);                       // direct_8x8_inference_flag
    w.U(1, 0);                       // frame_cropping_flag
    w.U(1, s.nReorder >= 0 ? 1 : 0);
    if (s.nReorder >= 0) {
        w.U(5, 0); // aspect, overscan, signal type, chroma loc, timing: absent
        w.U(3, 0); // nal_hrd, vcl_hrd, pic_struct_present
        w.U(1, 1); // bitstream_restriction_flag
        w.U(1, 1);
        for (int i = 0; i < 4; ++i) w.Ue(i == 0 ? 2 : 1);
        w.Ue(static_cast<uint32_t>(s.nReorder));
        w.Ue(4); // max_dec_frame_buffering
    }
    return w.Nal(0x67);
}

struct PpsSpec {
    uint32_t nId = 0, nSpsId = 0;
    uint8_t bBottomPresent = 1;
    uint8_t bRedundant = 0;
    uint8_t bWeighted = 0;
    uint32_t nBipred = 0;
    uint32_t nSliceGroupsMinus1 = 0;
};

Bytes MakePps(const PpsSpec& p) {
    BitWriter w;
    w.Ue(p.nId);
    w.Ue(p.nSpsId);
    w.U(1, 0); // entropy_coding_mode_flag
    w.U(1, p.bBottomPresent);
    w.Ue(p.nSliceGroupsMinus1);
    if (p.nSliceGroupsMinus1 > 0) {
        w.Ue(6); // explicit map
        w.Ue(3); // pic_size_in_map_units_minus1
        for (int i = 0; i < 4; ++i) w.U(p.nSliceGroupsMinus1 >= 4 ? 3 : p.nSliceGroupsMinus1 >= 2 ? 2 : 1, 0);
    }
    w.Ue(1); // num_ref_idx_l0_default_active_minus1
    w.Ue(0);
    w.U(1, p.bWeighted);
    w.U(2, p.nBipred);
    w.Se(0);
    w.Se(0);
    w.Se(0);
    w.U(1, 1); // deblocking_filter_control_present_flag
    w.U(1, 0); // constrained_intra_pred_flag
    w.U(1, p.bRedundant);
    return w.Nal(0x68);
}

enum Kind { kIdr, kRefP, kNonRefB, kRefB };

struct Pic {
    Kind eKind;
    uint32_t nFrameNum;
    int nField; // 0 frame, 1 top field, 2 bottom field
    uint32_t nLsb;
    int32_t nDelta0, nDelta1; // delta_pic_order_cnt_bottom or delta_pic_order_cnt[0..1]
    bool bMmco5;
};

Bytes MakeSlice(const SpsSpec& s, const PpsSpec& p, const Pic& c, uint32_t nFirstMb = 0, uint32_t nRedundant = 0) {
    BitWriter w;
    const bool bB = c.eKind == kNonRefB || c.eKind == kRefB;
    const bool bIdr = c.eKind == kIdr;
    w.Ue(nFirstMb);
    w.Ue(bIdr ? 7 : bB ? 6 : 5); // I, B, P (all slices of the picture alike)
    w.Ue(p.nId);
    w.U(s.nLog2MaxFrameNum, c.nFrameNum);
    if (!s.bFrameMbsOnly) {
        w.U(1, c.nField != 0);
        if (c.nField) w.U(1, c.nField == 2);
    }
    if (bIdr) w.Ue(0);
    if (s.nPocType == 0) {
        w.U(s.nLog2MaxLsb, c.nLsb);
        if (p.bBottomPresent && !c.nField) w.Se(c.nDelta0);
    } else if (s.nPocType == 1 && !s.bAlwaysZero) {
        w.Se(c.nDelta0);
        if (p.bBottomPresent && !c.nField) w.Se(c.nDelta1);
    }
    if (p.bRedundant) w.Ue(nRedundant);
    if (bB) w.U(1, 1); // direct_spatial_mv_pred_flag
    if (!bIdr) {
        w.U(1, 1); // num_ref_idx_active_override_flag
        w.Ue(2);
        if (bB) w.Ue(1);
        // ref_pic_list_modification: l0 reorders one picture
        w.U(1, 1);
        w.Ue(0);
        w.Ue(0);
        w.Ue(3);
        if (bB) w.U(1, 0);
        if ((p.bWeighted && !bB) || (p.nBipred == 1 && bB)) {
            w.Ue(5);
            w.Ue(4);
            for (uint32_t i = 0; i < 3; ++i) { // l0: 3 references
                w.U(1, 1);
                w.Se(-3);
                w.Se(2);
                w.U(1, i == 1);
                if (i == 1)
                    for (int j = 0; j < 4; ++j) w.Se(j - 1);
            }
            if (bB)
                for (int i = 0; i < 2; ++i) w.U(2, 0);
        }
    }
    const bool bRef = c.eKind != kNonRefB;
    if (bRef) {
        if (bIdr) {
            w.U(2, 0);
        } else {
            w.U(1, 1); // adaptive_ref_pic_marking_mode_flag
            w.Ue(1);
            w.Ue(0); // mmco 1
            if (c.bMmco5) w.Ue(5);
            w.Ue(0);
        }
    }
    w.Se(0); // slice_qp_delta
    w.U(32, 0x12345678); // stands for the slice data
    const uint8_t nRefIdc = bRef ? (bIdr ? 3 : 2) : 0;
    return w.Nal(static_cast<uint8_t>((nRefIdc << 5) | (bIdr ? 5 : 1)));
}

struct HandStream {
    std::vector<Bytes> aStore; // keeps the bytes the units point into
    std::vector<AccessUnit> aAus;
    void Add(std::vector<Bytes> units) {
        for (Bytes& b : units) {
            aStore.push_back(std::move(b));
        }
        // pointers are taken once the vector stops growing
        aPending.push_back(units.size());
    }
    const std::vector<AccessUnit>& Units() {
        aAus.clear();
        size_t k = 0;
        for (size_t n : aPending) {
            AccessUnit au;
            for (size_t i = 0; i < n; ++i, ++k)
                au.push_back({aStore[k].data(), static_cast<uint32_t>(aStore[k].size())});
            aAus.push_back(au);
        }
        return aAus;
    }
    std::vector<size_t> aPending;
};

// Each access unit: its pictures (one, or the two fields of a pair) and the
// order count the frame is ranked by.
struct PocRow {
    std::vector<Pic> aPics;
    int64_t nPoc;
    int32_t nOffset; // decode times 10 ms apart
};

int64_t LastPoc(const PictureOrder* po) { return po->aQueue[(po->nNextSeq - 1) % kPictureOrderMaxPending].nPoc; }

void CheckRows(const SpsSpec& s, const PpsSpec& p, const std::vector<PocRow>& rows, uint32_t nMostHeld) {
    HandStream hs;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<Bytes> units;
        if (i == 0) {
            units.push_back(MakeSps(s));
            units.push_back(MakePps(p));
        }
        for (const Pic& c : rows[i].aPics) units.push_back(MakeSlice(s, p, c));
        hs.Add(std::move(units));
    }
    const std::vector<AccessUnit>& aus = hs.Units();
    auto po = NewOrder();
    std::vector<int32_t> offsets;
    uint32_t nHeld = 0, nMost = 0;
    for (size_t i = 0; i < aus.size(); ++i) {
        for (const Nal& u : aus[i]) PictureOrderAddNal(po.get(), u.p, u.n);
        PictureOrderEndFrame(po.get(), 10 * i);
        EXPECT_EQ(LastPoc(po.get()), rows[i].nPoc) << "frame " << i;
        ++nHeld;
        int32_t d;
        while (PictureOrderTakeReady(po.get(), &d)) {
            offsets.push_back(d);
            --nHeld;
        }
        nMost = nHeld > nMost ? nHeld : nMost;
    }
    PictureOrderFlush(po.get());
    int32_t d;
    while (PictureOrderTakeReady(po.get(), &d)) offsets.push_back(d);
    std::vector<int32_t> expected;
    for (const PocRow& r : rows) expected.push_back(r.nOffset);
    EXPECT_EQ(offsets, expected);
    EXPECT_LE(nMost, nMostHeld);
}

Pic P(Kind k, uint32_t fn, int field, uint32_t lsb, int32_t d0 = 0, int32_t d1 = 0, bool mmco5 = false) {
    return Pic{k, fn, field, lsb, d0, d1, mmco5};
}

// pic_order_cnt_type 0 with 16 lsb values: wrap both ways, field pairs in one
// access unit and fields as access units of their own, operation 5 after a
// frame (the next counts from its top field) and after a bottom field (from 0).
const std::vector<PocRow> kType0Rows = {
    {{P(kIdr, 0, 0, 0, 1)}, 0, 0},
    {{P(kRefP, 1, 0, 8)}, 8, 10},
    {{P(kNonRefB, 2, 0, 4)}, 4, -10},
    {{P(kRefP, 2, 0, 0)}, 16, 10},   // lsb wrapped upwards
    {{P(kNonRefB, 3, 0, 12)}, 12, -10}, // counted back below the wrap
    {{P(kRefP, 3, 1, 8), P(kRefP, 3, 2, 9)}, 24, 20},
    {{P(kNonRefB, 4, 1, 4)}, 20, -10},
    {{P(kNonRefB, 4, 2, 5)}, 21, -10},
    {{P(kRefP, 4, 0, 12, -2, 0, true)}, 0, 0}, // Top 28, Bottom 26: counted from 0, Top 2
    {{P(kRefP, 1, 0, 4)}, 4, 10},
    {{P(kNonRefB, 2, 0, 3)}, 3, -10},
    {{P(kRefP, 2, 2, 10, 0, 0, true)}, 0, 0}, // a bottom field with operation 5
    {{P(kRefP, 1, 0, 2)}, 2, 0},
    {{P(kIdr, 0, 0, 0)}, 0, 0},
};

TEST(PictureOrderCount, Type0) {
    SpsSpec s;
    PpsSpec p;
    // frames wait for the end of their group: the first holds 8
    CheckRows(s, p, kType0Rows, 8);
    // A declared reorder depth changes nothing.
    s.nReorder = 1;
    CheckRows(s, p, kType0Rows, 8);
    p.bWeighted = 1; // explicit weights in P slices, implicit in B
    p.nBipred = 2;
    CheckRows(s, p, kType0Rows, 8);
    p.bWeighted = 0;
    p.nBipred = 1; // explicit weights in B slices
    CheckRows(s, p, kType0Rows, 8);
    p.nSliceGroupsMinus1 = 2; // slice groups with an explicit map before the fields we read
    CheckRows(s, p, kType0Rows, 8);
}

// pic_order_cnt_type 1: cycle {3, 5}, offset_for_non_ref_pic -2,
// offset_for_top_to_bottom_field 1, MaxFrameNum 16; values by 8.2.1.2.
const std::vector<PocRow> kType1Rows = {
    {{P(kIdr, 0, 0, 0)}, 0, 0},            // Top 0, Bottom 1
    {{P(kRefP, 1, 0, 0)}, 3, 10},          // absFrameNum 1: 3
    {{P(kNonRefB, 2, 0, 0)}, 1, -10},      // abs 2 - 1 = 1: 3 - 2
    {{P(kRefP, 2, 0, 0)}, 8, 10},          // abs 2: 3 + 5
    {{P(kNonRefB, 3, 1, 0, 1), P(kNonRefB, 3, 2, 0, 1)}, 7, -10}, // top 6 + 1, bottom 6 + 1 + 1
    {{P(kRefP, 3, 0, 0, 0, -1)}, 11, 0},   // abs 3: 8 + 3; Bottom 11 + 1 - 1
    {{P(kRefP, 0, 0, 0)}, 64, 0},          // frame_num wrapped: FrameNumOffset 16, abs 16
    {{P(kRefP, 1, 0, 0, 0, 0, true)}, 0, 0}, // 67 before operation 5
    {{P(kRefP, 1, 0, 0, 2)}, 5, 10},       // FrameNumOffset 0 again: 3 + 2
    {{P(kNonRefB, 2, 0, 0, -1)}, 0, -10},  // abs 1: 3 - 2 - 1
};

TEST(PictureOrderCount, Type1) {
    SpsSpec s;
    s.nPocType = 1;
    s.nNonRef = -2;
    s.nTopToBottom = 1;
    s.aCycle = {3, 5};
    PpsSpec p;
    CheckRows(s, p, kType1Rows, 7);
    s.nReorder = 1;
    CheckRows(s, p, kType1Rows, 7);
}

// delta_pic_order_always_zero_flag: no deltas coded, counts from the cycle.
TEST(PictureOrderCount, Type1AlwaysZero) {
    SpsSpec s;
    s.nPocType = 1;
    s.bAlwaysZero = 1;
    s.nNonRef = -5;
    s.aCycle = {4};
    s.bFrameMbsOnly = 1;
    // the B's count, 4 - 5, is below the IDR picture's: it is shown first
    const std::vector<PocRow> rows = {
        {{P(kIdr, 0, 0, 0)}, 0, 10},
        {{P(kRefP, 1, 0, 0)}, 4, 10},
        {{P(kNonRefB, 2, 0, 0)}, -1, -20},
        {{P(kRefP, 2, 0, 0)}, 8, 0},
    };
    CheckRows(s, PpsSpec{}, rows, kPictureOrderMaxPending);
}

// frame_num wrapping at every other picture, with the largest cycle: the
// expected count leaves any range after some 10^5 pictures. Those frames get
// no order (offset 0) instead of a wrapped count (undefined behaviour).
TEST(PictureOrderCount, Type1CountOutOfRange) {
    SpsSpec s;
    s.nPocType = 1;
    s.bFrameMbsOnly = 1;
    s.nLog2MaxFrameNum = 16;
    s.aCycle.assign(255, INT32_MAX);
    s.nReorder = 0;
    PpsSpec p;
    p.bBottomPresent = 0;
    const Bytes sps = MakeSps(s), pps = MakePps(p), idr = MakeSlice(s, p, P(kIdr, 0, 0, 0));
    const Bytes hi = MakeSlice(s, p, P(kRefP, 65535, 0, 0)), lo = MakeSlice(s, p, P(kRefP, 0, 0, 0));
    auto po = NewOrder();
    PictureOrderAddNal(po.get(), sps.data(), static_cast<uint32_t>(sps.size()));
    PictureOrderAddNal(po.get(), pps.data(), static_cast<uint32_t>(pps.size()));
    PictureOrderAddNal(po.get(), idr.data(), static_cast<uint32_t>(idr.size()));
    PictureOrderEndFrame(po.get(), 0);
    const int kFrames = 140000;
    int nTaken = 0;
    int64_t nLastPoc = 1;
    int32_t d;
    for (int i = 1; i < kFrames; ++i) {
        const Bytes& u = (i & 1) ? hi : lo;
        PictureOrderAddNal(po.get(), u.data(), static_cast<uint32_t>(u.size()));
        PictureOrderEndFrame(po.get(), 10 * i);
        nLastPoc = LastPoc(po.get());
        while (PictureOrderTakeReady(po.get(), &d)) {
            EXPECT_EQ(d, 0);
            ++nTaken;
        }
    }
    PictureOrderFlush(po.get());
    while (PictureOrderTakeReady(po.get(), &d)) ++nTaken;
    EXPECT_EQ(nTaken, kFrames);
    EXPECT_EQ(nLastPoc, 0); // the last frames went without order
}

// pic_order_cnt_type 2: decode order, every frame ready at once.
TEST(PictureOrderCount, Type2) {
    SpsSpec s;
    s.nPocType = 2;
    const std::vector<PocRow> rows = {
        {{P(kIdr, 0, 0, 0)}, 0, 0},
        {{P(kRefP, 1, 0, 0)}, 2, 0},
        {{P(kNonRefB, 2, 0, 0)}, 3, 0},
        {{P(kRefP, 2, 1, 0), P(kRefP, 2, 2, 0)}, 4, 0},
        {{P(kRefP, 0, 0, 0)}, 32, 0}, // FrameNumOffset 16
        {{P(kRefP, 1, 0, 0, 0, 0, true)}, 0, 0},
        {{P(kRefP, 1, 0, 0)}, 2, 0},
    };
    CheckRows(s, PpsSpec{}, rows, 0);
}

// Deep reordering in a Baseline stream of P pictures (order counts as the
// stream's counts halved): the picture of count 55 is passed by 49 later
// pictures, the last of them (54) 58 decode positions after it, while nine of
// counts 56..64 wait behind it - more than the declared depth (2) or the
// depth the level allows (4). The display order is the order-count order;
// operation 5 ends the group.
TEST(PictureOrderDepth, PassedByMorePicturesThanAnyDepth) {
    for (int nDeclared : {2, -1}) {
        SCOPED_TRACE(nDeclared);
        SpsSpec s;
        s.bFrameMbsOnly = 1;
        s.nLog2MaxLsb = 16;
        s.nLevel = 10; // MaxDpbMbs 396, 99 MBs a frame: 4 frames
        s.nWidthMbs = 11;
        s.nHeightMapUnits = 9;
        s.nReorder = nDeclared;
        PpsSpec p;
        p.bBottomPresent = 0;
        std::vector<uint32_t> counts = {0, 55};
        for (uint32_t c = 56; c <= 64; ++c) counts.push_back(c);
        for (uint32_t c = 1; c <= 48; ++c) counts.push_back(c);
        counts.push_back(54);
        HandStream hs;
        for (size_t i = 0; i < counts.size(); ++i) {
            const Pic pic = P(i == 0 ? kIdr : kRefP, static_cast<uint32_t>(i % 16), 0, 2 * counts[i]);
            if (i == 0)
                hs.Add({MakeSps(s), MakePps(p), MakeSlice(s, p, pic)});
            else
                hs.Add({MakeSlice(s, p, pic)});
        }
        const size_t nGroup = counts.size();
        hs.Add({MakeSlice(s, p, P(kRefP, nGroup % 16, 0, 6, 0, 0, true))});
        hs.Add({MakeSlice(s, p, P(kRefP, 1, 0, 4))});
        hs.Add({MakeSlice(s, p, P(kRefP, 2, 0, 2))});
        auto po = NewOrder();
        const RunResult r = Feed(po.get(), hs.Units(), 10);
        std::vector<int32_t> expected;
        for (size_t i = 0; i < nGroup; ++i) {
            size_t nRank = 0;
            for (uint32_t c : counts) nRank += c < counts[i];
            expected.push_back(10 * static_cast<int32_t>(nRank) - 10 * static_cast<int32_t>(i));
        }
        expected.insert(expected.end(), {0, 10, -10}); // counts 0, 4 and 2 after operation 5
        EXPECT_EQ(r.aOffsets, expected);
        EXPECT_EQ(po->nDeepGroups, 0u);
    }
}

// A frame whose count never comes up (a broken stream) is forced out once
// kPictureOrderMaxPending frames wait, and presentation times stay a
// permutation of the decode times.
TEST(PictureOrderDepth, HardCapForcesTheOldest) {
    SpsSpec s;
    s.bFrameMbsOnly = 1;
    s.nLog2MaxLsb = 16;
    PpsSpec p;
    p.bBottomPresent = 0;
    HandStream hs;
    hs.Add({MakeSps(s), MakePps(p), MakeSlice(s, p, P(kIdr, 0, 0, 0))});
    hs.Add({MakeSlice(s, p, P(kRefP, 1, 0, 30000))});
    const int kFrames = 200;
    for (int i = 2; i < kFrames; ++i) hs.Add({MakeSlice(s, p, P(kRefP, i % 16, 0, 2u * i))});
    auto po = NewOrder();
    const RunResult r = Feed(po.get(), hs.Units(), 10);
    ASSERT_EQ(r.aOffsets.size(), static_cast<size_t>(kFrames));
    EXPECT_LE(r.nMostHeld, kPictureOrderMaxPending);
    std::vector<bool> seen(kFrames, false);
    for (int i = 0; i < kFrames; ++i) {
        const int64_t pt = 10 * i + r.aOffsets[i];
        ASSERT_EQ(pt % 10, 0);
        ASSERT_GE(pt, 0);
        ASSERT_LT(pt, 10 * kFrames);
        EXPECT_FALSE(seen[pt / 10]) << i;
        seen[pt / 10] = true;
    }
    EXPECT_GT(r.aOffsets[1], 0); // shown after the frames that passed it
    // the frames after it would be shown before it: more than the bound
    // allows, so the group goes on in decode order
    EXPECT_EQ(po->nDeepGroups, 1u);
    for (int i = kPictureOrderMaxPending + 1; i < kFrames; ++i) EXPECT_EQ(r.aOffsets[i], 0) << i;
}

// Through Create_MP4: a stream that reorders deeper than the bound is told in
// one INFO line and still written whole; the deep Baseline stream within the
// bound is not.
TEST(PictureOrderDepth, CreateMp4TellsOfReorderingPastTheBound) {
    SpsSpec s;
    s.bFrameMbsOnly = 1;
    s.nLog2MaxLsb = 16;
    PpsSpec p;
    p.bBottomPresent = 0;
    const std::string kLine = "Pictures reordered deeper than 64 frames: the rest of their sequence is presented in "
                              "decode order";
    for (bool bPastBound : {true, false}) {
        SCOPED_TRACE(bPastBound);
        Bytes stream;
        auto add = [&](const Bytes& u) {
            stream.insert(stream.end(), {0, 0, 0, 1});
            stream.insert(stream.end(), u.begin(), u.end());
        };
        add(MakeSps(s));
        add(MakePps(p));
        add(MakeSlice(s, p, P(kIdr, 0, 0, 0)));
        // one frame shown after the next 150 (past the bound) or after the next 40
        add(MakeSlice(s, p, P(kRefP, 1, 0, bPastBound ? 30000 : 82)));
        for (uint32_t i = 2; i < 152; ++i) add(MakeSlice(s, p, P(kRefP, i % 16, 0, 2 * i - 2)));
        apptest::TempDir dir;
        const std::string in = dir.Write("deep.h264", stream), out = dir.Path("deep.mp4");
        int r = -1;
        const std::string log = apptest::CaptureStdout([&] {
            r = Create_MP4(1, in.c_str(), "H264", 160, 64, 25000, 0, 0, "", "AAC_LC", 0, 0, 0, out.c_str(), 0);
        });
        EXPECT_EQ(r, 0) << log;
        EXPECT_EQ(apptest::CountOccurrences(log, kLine), bPastBound ? 1 : 0) << log;
    }
}

// A caller that takes nothing: the oldest results are given up, the record
// never holds more than its cap.
TEST(PictureOrderDepth, CallerThatNeverTakes) {
    SpsSpec s;
    PpsSpec p;
    HandStream hs;
    hs.Add({MakeSps(s), MakePps(p), MakeSlice(s, p, P(kIdr, 0, 0, 0))});
    for (int i = 1; i < 150; ++i) hs.Add({MakeSlice(s, p, P(kRefP, i % 16, 0, (2u * i) % 16))});
    const std::vector<AccessUnit>& aus = hs.Units();
    auto po = NewOrder();
    for (size_t i = 0; i < aus.size(); ++i) {
        for (const Nal& u : aus[i]) PictureOrderAddNal(po.get(), u.p, u.n);
        PictureOrderEndFrame(po.get(), 10 * i);
    }
    PictureOrderFlush(po.get());
    int32_t d;
    uint32_t n = 0;
    while (PictureOrderTakeReady(po.get(), &d)) ++n;
    EXPECT_EQ(n, kPictureOrderMaxPending);
}

// A PPS names an SPS id; the SPS sent under that id last is the one a slice
// is read with.
TEST(PictureOrderParams, SliceUsesTheSpsActiveNow) {
    SpsSpec a;
    a.bFrameMbsOnly = 1;
    SpsSpec b = a;
    b.nLog2MaxFrameNum = 9;
    b.nLog2MaxLsb = 7;
    PpsSpec p;
    p.bBottomPresent = 0;
    HandStream hs;
    hs.Add({MakeSps(a), MakePps(p), MakeSlice(a, p, P(kIdr, 0, 0, 0))});
    hs.Add({MakeSlice(a, p, P(kRefP, 1, 0, 4))});
    hs.Add({MakeSlice(a, p, P(kNonRefB, 2, 0, 2))});
    hs.Add({MakeSps(b), MakeSlice(b, p, P(kIdr, 0, 0, 0))});
    hs.Add({MakeSlice(b, p, P(kRefP, 300, 0, 60))});
    hs.Add({MakeSlice(b, p, P(kNonRefB, 301, 0, 50))});
    auto po = NewOrder();
    const RunResult r = Feed(po.get(), hs.Units(), 10);
    EXPECT_EQ(r.aOffsets, (std::vector<int32_t>{0, 10, -10, 0, 10, -10}));
}

// Several type 1 SPS ids at once: up to kPictureOrderCycleSlots keep their
// cycles; one more gets no order (offset 0) instead of another's cycle.
TEST(PictureOrderParams, Type1CycleSlots) {
    HandStream hs;
    std::vector<SpsSpec> specs;
    for (uint32_t id = 0; id <= kPictureOrderCycleSlots; ++id) {
        SpsSpec s;
        s.nId = id;
        s.nPocType = 1;
        s.bFrameMbsOnly = 1;
        s.aCycle = {static_cast<int32_t>(2 + id)};
        specs.push_back(s);
    }
    std::vector<Bytes> params;
    for (const SpsSpec& s : specs) params.push_back(MakeSps(s));
    for (uint32_t id = 0; id <= kPictureOrderCycleSlots; ++id) {
        PpsSpec p;
        p.nId = id;
        p.nSpsId = id;
        params.push_back(MakePps(p));
    }
    hs.Add(std::move(params));
    std::vector<int64_t> expected;
    for (uint32_t id = 0; id <= kPictureOrderCycleSlots; ++id) {
        PpsSpec p;
        p.nId = id;
        p.nSpsId = id;
        p.bBottomPresent = 1;
        hs.Add({MakeSlice(specs[id], p, P(kIdr, 0, 0, 0))});
        hs.Add({MakeSlice(specs[id], p, P(kRefP, 1, 0, 0))});
        hs.Add({MakeSlice(specs[id], p, P(kNonRefB, 2, 0, 0, -1))}); // abs 1, minus 1: shown before the P
        expected.insert(expected.end(), {0, 10, -10});
    }
    expected.resize(expected.size() - 3);
    expected.insert(expected.end(), {0, 0, 0}); // the fifth cycle has no room
    const std::vector<AccessUnit>& aus = hs.Units();
    // the parameter sets come with nothing else: a unit of their own, offset 0
    std::vector<AccessUnit> stream(aus.begin(), aus.end());
    auto po = NewOrder();
    RunResult r = Feed(po.get(), stream, 10);
    ASSERT_EQ(r.aOffsets.size(), expected.size() + 1);
    EXPECT_EQ(r.aOffsets[0], 0);
    EXPECT_EQ(std::vector<int32_t>(r.aOffsets.begin() + 1, r.aOffsets.end()),
              std::vector<int32_t>(expected.begin(), expected.end()));
}

// ---- Where pictures begin -------------------------------------------------------

struct NewPictureCase {
    const char* szName;
    Pic sPicture;        // first slice of the picture in progress
    uint32_t nPictureMb;
    bool bMb0Seen;
    Pic sSlice;          // the slice that follows
    uint32_t nSliceMb;
    uint32_t nRedundant; // its redundant_pic_cnt
    bool bNew;           // it begins a new primary picture
    bool bPair;          // and that picture is the second field of the first
};

const NewPictureCase kNewPicture[] = {
    {"next_slice", P(kRefP, 3, 0, 6), 0, true, P(kRefP, 3, 0, 6), 20, 0, false, false},
    {"slice_at_mb0_after_mb20", P(kRefP, 3, 0, 6), 20, false, P(kRefP, 3, 0, 6), 0, 0, false, false},
    {"first_slice_lost", P(kRefP, 3, 0, 6), 0, true, P(kRefP, 4, 0, 8), 20, 0, true, false},
    {"second_slice_at_mb0", P(kIdr, 0, 0, 0), 0, true, P(kIdr, 0, 0, 0), 0, 0, true, false},
    {"redundant_copy", P(kRefP, 3, 0, 6), 0, true, P(kRefP, 4, 0, 8), 0, 1, false, false},
    {"order_count_lsb", P(kNonRefB, 3, 0, 6), 0, true, P(kNonRefB, 3, 0, 8), 20, 0, true, false},
    {"reference_or_not", P(kRefB, 3, 0, 6), 0, true, P(kNonRefB, 3, 0, 6), 20, 0, true, false},
    {"idr_or_not", P(kRefP, 0, 0, 0), 0, true, P(kIdr, 0, 0, 0), 20, 0, true, false},
    {"delta_bottom", P(kRefP, 3, 0, 6, 1), 0, true, P(kRefP, 3, 0, 6, 0), 20, 0, true, false},
    {"idr_top_then_bottom", P(kIdr, 0, 1, 0), 0, true, P(kRefP, 0, 2, 1), 0, 0, true, true},
    {"reference_top_non_reference_bottom", P(kRefP, 2, 1, 4), 0, true, P(kNonRefB, 2, 2, 5), 0, 0, true, true},
    {"non_reference_top_reference_bottom", P(kNonRefB, 2, 1, 4), 0, true, P(kRefP, 2, 2, 5), 0, 0, true, false},
    {"fields_of_two_frames", P(kRefP, 2, 1, 4), 0, true, P(kRefP, 3, 2, 5), 0, 0, true, false},
    {"same_parity", P(kRefP, 2, 1, 4), 0, true, P(kRefP, 2, 1, 6), 0, 0, true, false},
    {"idr_after_a_field", P(kRefP, 0, 1, 4), 0, true, P(kIdr, 0, 2, 0), 0, 0, true, false},
    {"frame_after_a_field", P(kRefP, 2, 1, 4), 0, true, P(kRefP, 2, 0, 6), 0, 0, true, false},
};

void PrintTo(const NewPictureCase& c, std::ostream* os) { *os << c.szName; }

class NewPicture : public ::testing::TestWithParam<NewPictureCase> {};

TEST_P(NewPicture, FirstFieldsOfTheSliceHeader) {
    const NewPictureCase& c = GetParam();
    SpsSpec s; // fields allowed
    PpsSpec p;
    p.bRedundant = 1;
    H264ParamSets sets;
    H264ParamSetsReset(&sets);
    const Bytes sps = MakeSps(s), pps = MakePps(p);
    H264ParamSetsStore(&sets, sps.data(), static_cast<uint32_t>(sps.size()));
    H264ParamSetsStore(&sets, pps.data(), static_cast<uint32_t>(pps.size()));
    const Bytes a = MakeSlice(s, p, c.sPicture, c.nPictureMb), b = MakeSlice(s, p, c.sSlice, c.nSliceMb, c.nRedundant);
    H264SliceStart sa, sb;
    ASSERT_TRUE(H264ReadSliceStart(&sets, a.data(), static_cast<uint32_t>(a.size()), &sa, nullptr));
    // the first fields are read from a prefix of the unit
    const uint32_t nPrefix = b.size() < kH264SliceStartBytes ? static_cast<uint32_t>(b.size()) : kH264SliceStartBytes;
    ASSERT_TRUE(H264ReadSliceStart(&sets, b.data(), nPrefix, &sb, nullptr));
    EXPECT_EQ(sb.nFirstMb, c.nSliceMb);
    EXPECT_EQ(H264BeginsNewPicture(&sa, c.bMb0Seen, &sb), c.bNew);
    EXPECT_EQ(c.bNew && H264PairsAsSecondField(&sa, &sb), c.bPair);

    // Without its PPS a slice only says where it starts: macroblock 0 begins a picture.
    H264ParamSets none;
    H264ParamSetsReset(&none);
    H264SliceStart ub;
    EXPECT_FALSE(H264ReadSliceStart(&none, b.data(), static_cast<uint32_t>(b.size()), &ub, nullptr));
    EXPECT_EQ(H264BeginsNewPicture(&sa, c.bMb0Seen, &ub), c.nSliceMb == 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, NewPicture, ::testing::ValuesIn(kNewPicture),
                         [](const ::testing::TestParamInfo<NewPictureCase>& i) { return std::string(i.param.szName); });

// ---- Broken units ------------------------------------------------------------

// The input sits at the very end of its own heap block: a read past nLength
// leaves the allocation (caught under ASan/valgrind).
struct Tight {
    std::unique_ptr<uint8_t[]> p;
    uint32_t n;
};
Tight TightCopy(const Bytes& b, size_t n) {
    Tight t{std::unique_ptr<uint8_t[]>(new uint8_t[n ? n : 1]), static_cast<uint32_t>(n)};
    if (n) memcpy(t.p.get(), b.data(), n);
    return t;
}

struct BrokenCase {
    const char* szName;
    Bytes (*make)();
};

SpsSpec BrokenSps() {
    SpsSpec s;
    s.bFrameMbsOnly = 1;
    return s;
}
PpsSpec BrokenPps() {
    PpsSpec p;
    p.bBottomPresent = 0;
    p.bRedundant = 1;
    return p;
}

const BrokenCase kBroken[] = {
    {"empty", [] { return Bytes{}; }},
    {"header_only", [] { return Bytes{0x41}; }},
    {"forbidden_bit", [] {
         Bytes b = MakeSlice(BrokenSps(), BrokenPps(), P(kRefP, 1, 0, 4));
         b[0] |= 0x80;
         return b;
     }},
    {"unknown_pps", [] {
         PpsSpec p = BrokenPps();
         p.nId = 9;
         return MakeSlice(BrokenSps(), p, P(kRefP, 1, 0, 4));
     }},
    {"pps_id_out_of_range", [] {
         PpsSpec p = BrokenPps();
         p.nId = 300;
         return MakeSlice(BrokenSps(), p, P(kRefP, 1, 0, 4));
     }},
    {"slice_type_out_of_range", [] {
         BitWriter w;
         w.Ue(0);
         w.Ue(10);
         w.Ue(0);
         w.U(32, 0);
         return w.Nal(0x41);
     }},
    {"overlong_exp_golomb", [] { return Bytes{0x41, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF}; }},
    {"redundant_copy", [] { return MakeSlice(BrokenSps(), BrokenPps(), P(kRefP, 1, 0, 4), 0, 1); }},
    {"all_ones", [] { return Bytes(40, 0xFF); }},
    {"all_ones_after_header", [] { // endless list modifications
         Bytes b(40, 0xFF);
         b[0] = 0x41;
         return b;
     }},
    {"zeros_with_emulation_bytes", [] { return Bytes{0x41, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03}; }},
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.szName; }

class PictureOrderBroken : public ::testing::TestWithParam<BrokenCase> {};

// I(0) P(8) B(4) with the broken unit as the B: a frame without order gets
// offset 0 and closes the group before it; the I and P around it stay in
// decode order and nothing crashes.
TEST_P(PictureOrderBroken, FrameWithoutOrderGetsZero) {
    const SpsSpec s = BrokenSps();
    const PpsSpec p = BrokenPps();
    const Bytes bad = GetParam().make();
    const Bytes sps = MakeSps(s), pps = MakePps(p);
    const Bytes i0 = MakeSlice(s, p, P(kIdr, 0, 0, 0)), p1 = MakeSlice(s, p, P(kRefP, 1, 0, 8));
    const Bytes b2 = MakeSlice(s, p, P(kNonRefB, 2, 0, 4));
    auto po = NewOrder();
    const Tight t = TightCopy(bad, bad.size());
    std::vector<AccessUnit> aus = {{{sps.data(), static_cast<uint32_t>(sps.size())},
                                    {pps.data(), static_cast<uint32_t>(pps.size())},
                                    {i0.data(), static_cast<uint32_t>(i0.size())}},
                                   {{p1.data(), static_cast<uint32_t>(p1.size())}},
                                   {{t.p.get(), t.n}},
                                   {{b2.data(), static_cast<uint32_t>(b2.size())}}};
    const RunResult r = Feed(po.get(), aus, 10);
    // the B after the broken frame opens a group of its own
    EXPECT_EQ(r.aOffsets, (std::vector<int32_t>{0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Cases, PictureOrderBroken, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.szName); });

// Every prefix of every header unit: no read past the end, and the result is
// either the right one or no order at all (offset 0); a slice cut inside the
// header it is read through always gives offset 0.
TEST(PictureOrderTruncated, EveryPrefix) {
    SpsSpec s;
    s.nPocType = 1;
    s.aCycle = {3, 5, -1};
    s.nReorder = 2;
    PpsSpec p;
    p.bWeighted = 1;
    const Bytes sps = MakeSps(s), pps = MakePps(p);
    const Bytes i0 = MakeSlice(s, p, P(kIdr, 0, 0, 0));
    const Bytes p1 = MakeSlice(s, p, P(kRefP, 1, 0, 0, 0, 0, true));
    const Bytes b2 = MakeSlice(s, p, P(kNonRefB, 2, 0, 0, -4));
    const size_t nSliceBody = 6; // more than the stand-in slice data and the trailing bits
    for (int nWhich = 0; nWhich < 3; ++nWhich) {
        const Bytes& unit = nWhich == 0 ? sps : nWhich == 1 ? pps : b2;
        for (size_t n = 0; n < unit.size(); ++n) {
            const Tight t = TightCopy(unit, n);
            const Nal cut{t.p.get(), t.n};
            auto po = NewOrder();
            std::vector<AccessUnit> aus;
            aus.push_back({nWhich == 0 ? cut : Nal{sps.data(), static_cast<uint32_t>(sps.size())},
                           nWhich == 1 ? cut : Nal{pps.data(), static_cast<uint32_t>(pps.size())},
                           {i0.data(), static_cast<uint32_t>(i0.size())}});
            aus.push_back({{p1.data(), static_cast<uint32_t>(p1.size())}});
            aus.push_back({nWhich == 2 ? cut : Nal{b2.data(), static_cast<uint32_t>(b2.size())}});
            const RunResult r = Feed(po.get(), aus, 10);
            const std::vector<int32_t> none{0, 0, 0}, right{0, 10, -10};
            if (nWhich == 2 && n + nSliceBody <= unit.size())
                EXPECT_EQ(r.aOffsets, none) << n;
            else
                EXPECT_TRUE(r.aOffsets == none || r.aOffsets == right) << nWhich << " " << n;
        }
    }
}

} // namespace
