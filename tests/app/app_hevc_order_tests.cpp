// HEVC stream reading: parameter sets of libx265 streams judged by ffprobe
// (profile, level, size, bit depth, frame rate), access units cut by the
// boundary rule as ffmpeg's parser cuts them, and composition offsets judged
// by ffprobe's decode (the display order of the coded pictures), RASL pictures
// of a CRA that starts the stream included; broken units.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app_test_util.h"
#include "hevc.h"
#include "hevc_picture_order.h"

#ifndef POC_MEDIA_DIR
// Must stay a plain string literal without single quotes: the shell commands below join it to
// their text by literal concatenation and put the path in single quotes.
#define POC_MEDIA_DIR "/tmp"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// A view into the byte vector given to SplitNals, not a copy, so it is valid only while that
// vector keeps its bytes in place. The length leaves out the start code and trailing zeros.
struct Nal {
    const uint8_t* p;
    uint32_t n;
    size_t nPos; // offset of the start code's 00 00 01 in the stream
};
struct AccessUnit {
    std::vector<Nal> aNals;
    size_t nBegin = 0; // stream offset of its first start code
};

// Finds the start codes first, then ends each unit at the next one and trims zeros, which removes
// the extra zero of a four-byte start code. From 00 00 00 01 40 01 00 00 00 01 42 the first unit
// is 40 01, with nPos 1.
std::vector<Nal> SplitNals(const Bytes& b) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i);
            // Together with the loop's own step this goes on behind the 01 byte.
            i += 2;
        }
    std::vector<Nal> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t s = starts[k] + 3;
        size_t e = k + 1 < starts.size() ? starts[k + 1] : b.size();
        while (e > s && b[e - 1] == 0) --e;
        // Back-to-back start codes give an empty unit, which is dropped, so callers can read the
        // first byte of each Nal.
        if (e > s) out.push_back({b.data() + s, static_cast<uint32_t>(e - s), starts[k]});
    }
    return out;
}

// A boundary counts only once the open access unit holds a slice. VPS, SPS, PPS and the first
// slice therefore stay together although each could start a unit, and an AUD after that slice
// opens the next one.
std::vector<AccessUnit> CutAccessUnits(const std::vector<Nal>& nals) {
    std::vector<AccessUnit> aus;
    bool bPicture = false;
    for (const Nal& u : nals) {
        if (aus.empty() || (bPicture && HevcStartsAccessUnit(u.p, u.n))) {
            aus.emplace_back();
            // For later units nPos is the three-byte start code, so the extra zero of a four-byte
            // one counts to the unit before. The packet size test depends on this split.
            aus.back().nBegin = aus.size() == 1 ? 0 : u.nPos; // the stream's leading zeros go with the first
            bPicture = false;
        }
        aus.back().aNals.push_back(u);
        bPicture = bPicture || HevcIsVcl(HevcNalType(u.p));
    }
    return aus;
}

// Runs the units through the order tracker with picture k decoded at k * nDurationMs and collects
// the composition offsets. An offset can become ready several pictures later, so the queue is
// drained after each frame; callers use entry k as the offset of unit k.
std::vector<int32_t> Feed(HevcPictureOrder* po, const std::vector<AccessUnit>& aus, uint32_t nDurationMs) {
    std::vector<int32_t> out;
    for (size_t k = 0; k < aus.size(); ++k) {
        for (const Nal& u : aus[k].aNals) HevcPictureOrderAddNal(po, u.p, u.n);
        HevcPictureOrderEndFrame(po, uint64_t{nDurationMs} * k);
        int32_t d;
        while (HevcPictureOrderTakeReady(po, &d)) out.push_back(d);
    }
    // At the end of the stream no later picture can settle the order, so the offsets still held
    // back are released here.
    HevcPictureOrderFlush(po);
    int32_t d;
    while (HevcPictureOrderTakeReady(po, &d)) out.push_back(d);
    return out;
}

std::unique_ptr<HevcPictureOrder> NewOrder() {
    std::unique_ptr<HevcPictureOrder> po(new HevcPictureOrder);
    memset(po.get(), 0xA5, sizeof *po); // Reset must not rely on a zeroed record
    HevcPictureOrderReset(po.get());
    return po;
}

// The shell probe runs once per process and its result is kept. Both tools are required: ffmpeg
// makes the streams and ffprobe judges them; without them the tests skip instead of failing.
bool HaveX265() {
    static const int nHave =
        system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx265") == 0 &&
                system("ffprobe -loglevel quiet -version >/dev/null 2>&1") == 0
            ? 1
            : 0;
    return nHave == 1;
}

using apptest::Capture;
using apptest::ReadFile;

// Returns void because the ASSERT macros leave the function with a plain return.
void WriteFile(const std::string& path, const uint8_t* p, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(fwrite(p, 1, n, f), n);
    fclose(f);
}

// Drops empty lines and keeps a last line without a newline, so "a\n\nb" gives a and b. Callers
// can then count one line per packet or frame.
std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> v;
    size_t i = 0;
    while (i < s.size()) {
        size_t e = s.find('\n', i);
        if (e == std::string::npos) e = s.size();
        if (e > i) v.push_back(s.substr(i, e - i));
        i = e + 1;
    }
    return v;
}

// Decode index of each picture ffprobe outputs, in display order: the access
// unit holding the packet position it reports.
std::vector<int> DisplayOrder(const std::string& path, const std::vector<AccessUnit>& aus) {
    std::vector<int> v;
    for (const std::string& line : Lines(Capture("ffprobe -v error -show_entries frame=pkt_pos -of csv=p=0 '" + path + "'"))) {
        const size_t pos = strtoull(line.c_str(), nullptr, 10);
        // Unit starts ascend, so the last one not beyond the position wins: with starts 0, 900 and
        // 1400, position 1000 gives unit 1. No match leaves -1, which the caller asserts against.
        int k = -1;
        for (size_t i = 0; i < aus.size(); ++i)
            if (aus[i].nBegin <= pos) k = static_cast<int>(i);
        v.push_back(k);
    }
    return v;
}

struct X265Case {
    // Serves as file name and as gtest parameter name, so it must be unique and use only letters,
    // digits and underscores.
    const char* szName;
    const char* szInput;  // lavfi source
    const char* szArgs;   // after -c:v libx265
    // Must end inside the -x265-params list, because SetUp appends ":log-level=error" directly to
    // it.
    int nFrames;
    const char* szProfile; // ffprobe's name
    uint32_t nWidth, nHeight, nBitDepth;
    // Frames per second times 1000, cut to an integer: 30000/1001 gives 29970.
    uint32_t nFrameRate1000;
    // Whether some composition offset must differ from zero; without B-frames decode order is
    // display order and all are zero.
    bool bReorders;
    bool bCutAtSecondIrap; // start the stream at its second IRAP (a CRA with RASL pictures)
};

// Found by gtest through argument-dependent lookup, so failures show the case name instead of the
// raw bytes of the struct.
void PrintTo(const X265Case& c, std::ostream* os) { *os << c.szName; }

constexpr const char* kSmall = "testsrc2=size=320x240:rate=30";
// The two open-GOP rows share one set of encoder settings. A fixed key interval of 20 without
// scene cuts makes sure that their 50 frames contain the second IRAP at which the cut case starts.
const X265Case kX265[] = {
    {"main_b_pyramid", kSmall, "-x265-params bframes=4:b-pyramid=1:keyint=20", 45, "Main", 320, 240, 8, 30000, true, false},
    {"open_gop", kSmall, "-x265-params bframes=3:open-gop=1:keyint=20:min-keyint=20:scenecut=0", 50, "Main", 320, 240, 8, 30000, true, false},
    {"open_gop_cut_at_cra", kSmall, "-x265-params bframes=3:open-gop=1:keyint=20:min-keyint=20:scenecut=0", 50, "Main", 320, 240, 8, 30000, true, true},
    {"main10", kSmall, "-pix_fmt yuv420p10le -x265-params bframes=3", 30, "Main 10", 320, 240, 10, 30000, true, false},
    {"slices_aud_headers", kSmall, "-x265-params slices=3:aud=1:repeat-headers=1:keyint=10", 30, "Main", 320, 240, 8, 30000, true, false},
    {"no_bframes", kSmall, "-x265-params bframes=0", 30, "Main", 320, 240, 8, 30000, false, false},
    {"temporal_layers", kSmall, "-x265-params bframes=3:temporal-layers=1", 30, "Main", 320, 240, 8, 30000, true, false},
    {"hd_2997", "testsrc2=size=1920x1080:rate=30000/1001", "-preset ultrafast -x265-params bframes=3", 10, "Main", 1920, 1080, 8, 29970, true, false},
};

class X265Stream : public ::testing::TestWithParam<X265Case> {
  protected:
    // Runs before each test of a case, so every test encodes afresh. A skip or fatal failure here
    // keeps the test body from running.
    void SetUp() override {
        const X265Case& c = GetParam();
        if (!HaveX265()) GTEST_SKIP() << "ffmpeg with libx265 not installed";
        path = std::string(POC_MEDIA_DIR) + "/" + c.szName + ".265";
        // The cases of one stream run as parallel processes: each writes its own
        // copy and renames it into place, so none reads a file being written.
        const std::string part = path + ".part" + std::to_string(getpid());
        // The explicit "-f hevc" is needed because the temporary name's ending tells ffmpeg no
        // format. The && chain moves the file into place only after a complete encode.
        const std::string cmd = "mkdir -p '" POC_MEDIA_DIR "' && ffmpeg -v error -y -f lavfi -i " + std::string(c.szInput) +
                                " -frames:v " + std::to_string(c.nFrames) + " -c:v libx265 " + c.szArgs +
                                ":log-level=error -f hevc '" + part + "' && mv -f '" + part + "' '" + path + "'";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        stream = ReadFile(path);
        if (c.bCutAtSecondIrap) {
            const std::vector<AccessUnit> aus = CutAccessUnits(SplitNals(stream));
            size_t nCut = 0;
            int nIrap = 0;
            // The top bit of the byte behind the two-byte NAL header marks a picture's first slice
            // segment, so an IRAP picture of several slices counts once. The cut is at the access
            // unit's start, which keeps parameter sets ahead of the slice.
            for (const AccessUnit& au : aus)
                    for (const Nal& u : au.aNals)
                    if (HevcIsIrap(HevcNalType(u.p)) && (u.p[2] & 0x80) && ++nIrap == 2 && nCut == 0) nCut = au.nBegin;
            // Zero means that no second IRAP was found, since the second one can never lie in the
            // unit that starts at 0.
            ASSERT_GT(nCut, 0u);
            ASSERT_EQ(HevcNalType(aus[0].aNals[0].p), kHevcNalVps);
            // Erasing shifts the bytes, so the local aus no longer points at its units; the
            // members are built from the shortened stream below. The file is rewritten too,
            // because ffprobe's positions and sizes are compared with this buffer.
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(nCut));
            WriteFile(path, stream.data(), stream.size());
        }
        nals = SplitNals(stream);
        aus = CutAccessUnits(nals);
    }
    std::string path;
    Bytes stream;
    // Points into stream, as do the units in aus, so stream must not change after SetUp.
    std::vector<Nal> nals;
    std::vector<AccessUnit> aus;
};

TEST_P(X265Stream, ParameterSetsAgreeWithFfprobe) {
    const X265Case& c = GetParam();
    HevcVpsInfo vps{};
    HevcSpsInfo sps{};
    HevcPpsInfo pps{};
    bool bVps = false, bSps = false, bPps = false;
    for (const Nal& u : nals) {
        const uint8_t t = HevcNalType(u.p);
        if (t == kHevcNalVps) bVps = ParseHevcVps(u.p, u.n, &vps);
        if (t == kHevcNalSps) bSps = ParseHevcSps(u.p, u.n, &sps);
        if (t == kHevcNalPps) bPps = ParseHevcPps(u.p, u.n, &pps);
        // Stops at the first complete set, so later repeats of the headers are not examined.
        if (bVps && bSps && bPps) break;
    }
    ASSERT_TRUE(bVps && bSps && bPps);
    EXPECT_TRUE(sps.bHasVuiPart);
    EXPECT_EQ(sps.nWidth, c.nWidth);
    EXPECT_EQ(sps.nHeight, c.nHeight);
    EXPECT_EQ(sps.nBitDepthLumaMinus8 + 8, c.nBitDepth);
    EXPECT_EQ(sps.nBitDepthChromaMinus8 + 8, c.nBitDepth);
    EXPECT_EQ(sps.nChromaFormatIdc, 1u);
    EXPECT_EQ(sps.nSpsId, pps.nSpsId);
    const uint32_t nRate = HevcFrameRate1000(sps.bTimingInfoPresent, sps.nNumUnitsInTick, sps.nTimeScale);
    const uint32_t nVpsRate = HevcFrameRate1000(vps.bTimingInfoPresent, vps.nNumUnitsInTick, vps.nTimeScale);
    // Timing may stand in the SPS or only in the VPS; the SPS rate is preferred and a zero rate
    // falls back to the VPS.
    EXPECT_EQ(nRate ? nRate : nVpsRate, c.nFrameRate1000);
    EXPECT_EQ(sps.nMaxSubLayersMinus1, vps.nMaxSubLayersMinus1);

    const std::vector<std::string> probe =
        Lines(Capture("ffprobe -v error -select_streams v -show_entries stream=profile,level,coded_width,coded_height "
                      "-of default=nw=1 '" + path + "'"));
    // The rfind at position 0 is a prefix test: "level=93" yields "93" for level. A missing key
    // yields an empty string, which fails the comparison.
    auto field = [&](const std::string& k) {
        for (const std::string& l : probe)
            if (l.rfind(k + "=", 0) == 0) return l.substr(k.size() + 1);
        return std::string();
    };
    EXPECT_EQ(field("profile"), c.szProfile);
    EXPECT_EQ(field("level"), std::to_string(sps.stPtl.nLevelIdc));
    EXPECT_EQ(field("coded_width"), std::to_string(sps.nCodedWidth));
    EXPECT_EQ(field("coded_height"), std::to_string(sps.nCodedHeight));
    EXPECT_EQ(sps.stPtl.nProfileIdc, c.nBitDepth == 10 ? 2 : 1);
    // Compatibility flag j is bit 31 - j: profile 1 needs 0x40000000 and profile 2 needs
    // 0x20000000.
    EXPECT_TRUE(sps.stPtl.nCompatFlags & (0x80000000u >> sps.stPtl.nProfileIdc));
}

TEST_P(X265Stream, AccessUnitsAreThePacketsOfFfmpegsParser) {
    const X265Case& c = GetParam();
    const std::vector<std::string> sizes =
        Lines(Capture("ffprobe -v error -show_entries packet=size -of csv=p=0 '" + path + "'"));
    ASSERT_EQ(sizes.size(), aus.size());
    if (!c.bCutAtSecondIrap) {
        EXPECT_EQ(aus.size(), static_cast<size_t>(c.nFrames));
    }
    for (size_t k = 0; k < aus.size(); ++k) {
        // A unit reaches to the start of the next, or to the stream's end, so the sizes add up to
        // the whole stream and no byte is left unassigned.
        const size_t e = k + 1 < aus.size() ? aus[k + 1].nBegin : stream.size();
        EXPECT_EQ(std::to_string(e - aus[k].nBegin), sizes[k]) << "access unit " << k;
    }
}

// Each picture the decoder outputs k-th must be presented at decode slot
// k + R, R the pictures it does not output (RASL pictures of a CRA that starts
// the stream), which take the slots in front.
TEST_P(X265Stream, OffsetsMatchTheDecoderDisplayOrder) {
    const X265Case& c = GetParam();
    constexpr uint32_t kDur = 33;
    auto po = NewOrder();
    const std::vector<int32_t> offsets = Feed(po.get(), aus, kDur);
    ASSERT_EQ(offsets.size(), aus.size());
    const std::vector<int> display = DisplayOrder(path, aus);
    ASSERT_LE(display.size(), aus.size());
    // This is R. Only the stream cut at a CRA may have such pictures; in the others every decoded
    // picture must be output.
    const size_t nSkipped = aus.size() - display.size();
    EXPECT_EQ(nSkipped > 0, c.bCutAtSecondIrap);
    std::vector<bool> shown(aus.size(), false);
    for (size_t k = 0; k < display.size(); ++k) {
        ASSERT_GE(display[k], 0);
        shown[display[k]] = true;
        // With R = 0 and display order 0, 2, 1, the picture decoded at 66 ms is shown in slot 1 at
        // 33 ms, so its offset is -33; the one decoded at 33 ms is shown at 66 ms, offset 33.
        EXPECT_EQ(int64_t{kDur} * display[k] + offsets[display[k]], int64_t{kDur} * static_cast<int64_t>(k + nSkipped))
            << "picture decoded " << display[k] << "th, shown " << k << "th";
    }
    for (size_t i = 0; i < aus.size(); ++i)
        if (!shown[i]) {
            // Skipped pictures must lie ahead of the first one shown: with R = 2 that is before 66
            // ms.
            EXPECT_LT(int64_t{kDur} * static_cast<int64_t>(i) + offsets[i], int64_t{kDur} * static_cast<int64_t>(nSkipped))
                << "skipped picture " << i;
            for (const Nal& u : aus[i].aNals) {
                if (HevcIsVcl(HevcNalType(u.p))) {
                    EXPECT_TRUE(HevcIsRasl(HevcNalType(u.p)));
                }
            }
        }
    bool bAny = false;
    for (int32_t d : offsets) bAny = bAny || d != 0;
    EXPECT_EQ(bAny, c.bReorders);
}

INSTANTIATE_TEST_SUITE_P(Libx265, X265Stream, ::testing::ValuesIn(kX265),
                         [](const ::testing::TestParamInfo<X265Case>& i) { return std::string(i.param.szName); });

// ---- Hand-built units ---------------------------------------------------------

struct BoundaryCase {
    const char* szName;
    Bytes unit;
    bool bStarts;
};

TEST(HevcAccessUnit, BoundaryRuleByType) {
    // Builds a unit from its type: the type sits above the lowest bit of the first byte, so 35
    // becomes 0x46, and 0x01 completes a header for layer 0 and the lowest temporal layer. The
    // rest starts at byte 2, where a slice's first-segment flag is the top bit.
    auto hdr = [](uint8_t t, std::initializer_list<uint8_t> rest) {
        Bytes b{static_cast<uint8_t>(t << 1), 0x01};
        b.insert(b.end(), rest);
        return b;
    };
    const BoundaryCase cases[] = {
        {"AUD", hdr(35, {0x50}), true},
        {"VPS", hdr(32, {0x0C}), true},
        {"SPS", hdr(33, {0x01}), true},
        {"PPS", hdr(34, {0xC1}), true},
        {"prefix SEI", hdr(39, {0x05}), true},
        {"type 41", hdr(41, {0}), true},
        {"type 44", hdr(44, {0}), true},
        {"type 45", hdr(45, {0}), false},
        {"type 48", hdr(48, {0}), true},
        {"type 55", hdr(55, {0}), true},
        {"type 56", hdr(56, {0}), false},
        {"suffix SEI", hdr(40, {0x05}), false},
        {"end of sequence", hdr(36, {}), false},
        {"end of bitstream", hdr(37, {}), false},
        {"filler", hdr(38, {0xFF}), false},
        {"first slice segment of a CRA", hdr(21, {0x80}), true},
        {"later slice segment of a CRA", hdr(21, {0x40}), false},
        {"first slice segment of a trailing picture", hdr(1, {0xC0}), true},
        {"later slice segment of a RASL picture", hdr(8, {0x00}), false},
        {"slice header cut after the NAL header", hdr(1, {}), false},
        {"one byte", Bytes{0x02}, false},
    };
    for (const BoundaryCase& c : cases)
        EXPECT_EQ(HevcStartsAccessUnit(c.unit.data(), static_cast<uint32_t>(c.unit.size())), c.bStarts) << c.szName;
    // A null pointer must be refused even with a nonzero length.
    EXPECT_FALSE(HevcStartsAccessUnit(nullptr, 3));
}

// Every prefix of real parameter sets and slices is read without touching a
// byte past it, and fails unless it holds what the reader needs.
TEST(HevcUnits, TruncatedUnitsAreRefused) {
    if (!HaveX265()) GTEST_SKIP() << "ffmpeg with libx265 not installed";
    const std::string path = std::string(POC_MEDIA_DIR) + "/truncation.265";
    const std::string cmd = "mkdir -p '" POC_MEDIA_DIR "' && ffmpeg -v error -y -f lavfi -i testsrc2=size=64x64:rate=25 "
                            "-frames:v 3 -c:v libx265 -x265-params bframes=1:log-level=error -f hevc '" + path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const Bytes stream = ReadFile(path);
    for (const Nal& u : SplitNals(stream)) {
        const uint8_t t = HevcNalType(u.p);
        for (uint32_t n = 0; n < u.n; ++n) {
            // a copy of exactly n bytes, so a read past it is seen by the sanitizers
            std::unique_ptr<uint8_t[]> p(new uint8_t[n ? n : 1]);
            // For n = 0 nothing is copied, but the one-byte buffer still gives the readers a valid
            // pointer.
            memcpy(p.get(), u.p, n);
            HevcVpsInfo v;
            HevcSpsInfo s;
            HevcPpsInfo pp;
            // Only prefixes this short must be refused; for longer ones the result is left open
            // and the run just checks the reads.
            if (t == kHevcNalVps && n < 6) {
                EXPECT_FALSE(ParseHevcVps(p.get(), n, &v));
            }
            if (t == kHevcNalSps && n < 4) {
                EXPECT_FALSE(ParseHevcSps(p.get(), n, &s));
            }
            if (t == kHevcNalPps) (void)ParseHevcPps(p.get(), n, &pp);
            (void)ParseHevcVps(p.get(), n, &v);
            (void)ParseHevcSps(p.get(), n, &s);
            (void)HevcStartsAccessUnit(p.get(), n);
            // A fresh tracker for each prefix keeps state from a shorter one out of the next run.
            // The frame is ended even when the cut unit gave no usable slice.
            auto po = NewOrder();
            HevcPictureOrderAddNal(po.get(), p.get(), n);
            HevcPictureOrderEndFrame(po.get(), 0);
        }
    }
}

// An end of sequence makes the next CRA start a new ordering group, as an
// IDR does; a CRA within a sequence continues the order count.
TEST(HevcOrder, EndOfSequenceRestartsAtTheNextCra) {
    if (!HaveX265()) GTEST_SKIP() << "ffmpeg with libx265 not installed";
    const std::string path = std::string(POC_MEDIA_DIR) + "/eos.265";
    const std::string cmd = "mkdir -p '" POC_MEDIA_DIR "' && ffmpeg -v error -y -f lavfi -i testsrc2=size=64x64:rate=25 "
                            "-frames:v 24 -c:v libx265 -x265-params bframes=3:open-gop=1:keyint=12:min-keyint=12:scenecut=0:log-level=error "
                            "-f hevc '" + path + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    const Bytes stream = ReadFile(path);
    std::vector<AccessUnit> aus = CutAccessUnits(SplitNals(stream));
    size_t nCra = 0;
    // Starts at 1 because a CRA in the first unit has no earlier picture to compare with, which
    // also leaves 0 free to mean none found.
    for (size_t k = 1; k < aus.size() && !nCra; ++k)
        for (const Nal& u : aus[k].aNals)
            if (HevcNalType(u.p) == kHevcNalCra) nCra = k;
    ASSERT_GT(nCra, 0u);
    // Without an end of sequence, every picture after the CRA's leading
    // pictures is presented after every picture before the CRA.
    auto po = NewOrder();
    const std::vector<int32_t> a = Feed(po.get(), aus, 40);
    int64_t nLastBefore = INT64_MIN;
    for (size_t k = 0; k < nCra; ++k) nLastBefore = std::max<int64_t>(nLastBefore, int64_t{40} * k + a[k]);
    // The pictures before the CRA fill exactly their own slots: if the CRA were unit 9, the latest
    // of them would be presented at 40 * 8 = 320 ms.
    EXPECT_EQ(nLastBefore, int64_t{40} * (static_cast<int64_t>(nCra) - 1));
    // With one, the CRA begins a group: its RASL pictures are ordered within
    // it and nothing of it is presented before the end of the previous one.
    static const uint8_t kEos[] = {0x48, 0x01};
    // 0x48 is type 36, end of sequence, shifted left by one. It goes at the end of the unit before
    // the CRA, the one it closes. The array is static because Nal keeps only a pointer, and Feed
    // does not read the position, so 0 will do.
    aus[nCra - 1].aNals.push_back({kEos, 2, 0});
    po = NewOrder();
    const std::vector<int32_t> b = Feed(po.get(), aus, 40);
    for (size_t k = nCra; k < aus.size(); ++k) EXPECT_GE(int64_t{40} * k + b[k], int64_t{40} * static_cast<int64_t>(nCra)) << k;
    // The end of sequence may affect only what follows it, so the offsets before the CRA must
    // equal those of the first run.
    for (size_t k = 0; k < nCra; ++k) EXPECT_EQ(a[k], b[k]) << k;
}

} // namespace
