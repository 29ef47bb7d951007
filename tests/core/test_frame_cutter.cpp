// The frame cutter over byte spans: a stream cut with all its bytes resident
// gives the same frames (sizes, flags, units, stream errors) as the same
// stream handed over in pieces, split at every position of small streams
// that ffmpeg makes (H.264 with B-frames, H.265 with B-frames, Motion JPEG),
// and around every frame boundary of H.264 conformance streams coded as
// field pairs (skipped where those are absent); and the edges: units in the
// last bytes of a stream, a stream that ends before its length, junk in
// front of the first slice, and the audio frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "frame_cutter.h"
#include "mux_judge.h"
#include "orvex_muxer.h"

namespace {

namespace fs = std::filesystem;
using ingest_test::Bytes;

struct Cut {
    uint64_t nStart, nSize;
    uint8_t bSync, bHasSlice, bTruncated;
    uint32_t nInvalid, nStray, nUnits;
    std::vector<uint64_t> aUnits; // offset, length, header of each, packed
    bool operator==(const Cut&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Cut& c) {
    return o << "frame at " << c.nStart << " size " << c.nSize << " sync " << int{c.bSync} << " slice "
             << int{c.bHasSlice} << " units " << c.nUnits << " invalid " << c.nInvalid << " stray " << c.nStray;
}

// Feeds the cutter as a reader would: the bytes [0, nResident) are resident
// at first; whenever the cutter wants more, Grow(nResident, nWant) says how
// far they reach next. bEnd once they reach the end.
template <class Grow>
std::vector<Cut> CutAll(int32_t nCodec, const Bytes& b, uint64_t nResident, Grow grow) {
    auto c = std::make_unique<FrameCutter>();
    auto f = std::make_unique<CutFrame>();
    FrameCutterReset(c.get(), CodecRowOf(nCodec), b.size());
    std::vector<Cut> v;
    uint64_t nAt = 0;
    const bool bAnnexB = CodecRowOf(nCodec)->nNalHeaderBytes != 0;
    while (bAnnexB ? nAt + 5 < b.size() : nAt < b.size()) {
        FrameCutterBegin(c.get(), nAt);
        for (int nCalls = 0;; ++nCalls) {
            if (nResident < nAt) nResident = nAt;
            if (nResident > b.size()) nResident = b.size();
            size_t nWant = 0;
            const size_t n = static_cast<size_t>(nResident - nAt);
            if (FrameCutterCut(c.get(), b.data() + nAt, n, nResident == b.size(), f.get(), &nWant) == CutStatus::Frame)
                break;
            EXPECT_GT(nWant, n) << "a cutter that asks for no more bytes would be called for ever";
            if (nWant <= n || nCalls > 1000000) return v;
            nResident = grow(nResident, nAt + nWant);
        }
        Cut k{nAt, f->nSize, f->bSync, f->bHasSlice, f->bUnitsTruncated, f->nInvalidUnits, f->nStrayUnits, f->nUnits, {}};
        for (uint32_t i = 0; i < f->nUnits; ++i)
            k.aUnits.push_back((uint64_t{f->aUnits[i].nOffset} << 40) ^ (uint64_t{f->aUnits[i].nLength} << 8) ^
                               f->aUnits[i].nHeader);
        v.push_back(k);
        if (f->nSize == 0) break;
        nAt += f->nSize;
    }
    return v;
}

std::vector<Cut> CutWhole(int32_t nCodec, const Bytes& b) {
    return CutAll(nCodec, b, b.size(), [](uint64_t, uint64_t w) { return w; });
}

// The stream split in two at nSplit: the rest arrives when the cutter asks.
std::vector<Cut> CutSplit(int32_t nCodec, const Bytes& b, uint64_t nSplit) {
    return CutAll(nCodec, b, nSplit, [&b](uint64_t, uint64_t) { return uint64_t{b.size()}; });
}

// Only the bytes the cutter asks for, never one more.
std::vector<Cut> CutStingy(int32_t nCodec, const Bytes& b) {
    return CutAll(nCodec, b, 0, [](uint64_t, uint64_t w) { return w; });
}

bool Make(const std::string& args, const fs::path& out) {
    const std::string cmd = "ffmpeg -v error -y " + args + " '" + out.string() + "' 2>&1";
    return std::system(cmd.c_str()) == 0 && fs::exists(out);
}

fs::path Scratch() {
    const fs::path d = fs::temp_directory_path() / ("frame_cutter_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
}

struct Stream {
    const char* szName;
    int32_t nCodec;
    const char* szArgs; // ffmpeg arguments up to the output
    size_t nMinFrames;
};

const Stream kStreams[] = {
    {"h264_bframes", ORVEX_CODEC_H264_BASELINE,
     "-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 12 -c:v libx264 -bf 3 -g 6 -x264-params log-level=none "
     "-bsf:v h264_metadata=aud=insert -f h264",
     12},
    {"h264_slices", ORVEX_CODEC_H264_BASELINE,
     "-f lavfi -i testsrc=size=64x64:rate=25 -frames:v 6 -c:v libx264 -slices 3 -bf 2 -x264-params log-level=none "
     "-f h264",
     6},
    {"h265_bframes", ORVEX_CODEC_HEVC,
     "-f lavfi -i testsrc=size=64x64:rate=25 -frames:v 10 -c:v libx265 -x265-params log-level=none:bframes=3:keyint=5 "
     "-f hevc",
     10},
    {"mjpeg", ORVEX_CODEC_JPEG, "-f lavfi -i testsrc=size=32x32:rate=25 -frames:v 5 -c:v mjpeg -f mjpeg", 5},
};

class SplitStream : public testing::TestWithParam<Stream> {};

TEST_P(SplitStream, SameFramesWhateverTheSplit) {
    ORVEX_NEEDS_FFMPEG();
    const Stream& s = GetParam();
    const fs::path out = Scratch() / s.szName;
    ASSERT_TRUE(Make(s.szArgs, out)) << s.szArgs;
    const Bytes b = ingest_test::ReadAll(out.string());
    fs::remove(out);
    const std::vector<Cut> whole = CutWhole(s.nCodec, b);
    ASSERT_GE(whole.size(), s.nMinFrames);
    uint64_t nSum = 0;
    for (const Cut& c : whole) nSum += c.nSize;
    EXPECT_EQ(nSum, b.size()) << "the frames cover the stream";
    if (s.nCodec != ORVEX_CODEC_JPEG) {
        for (const Cut& c : whole) EXPECT_TRUE(c.bHasSlice) << c;
    }
    EXPECT_TRUE(whole.front().bSync || s.nCodec == ORVEX_CODEC_JPEG);
    EXPECT_EQ(CutStingy(s.nCodec, b), whole);
    for (uint64_t nSplit = 0; nSplit <= b.size(); ++nSplit) {
        const std::vector<Cut> split = CutSplit(s.nCodec, b, nSplit);
        ASSERT_EQ(split, whole) << "split at " << nSplit;
    }
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, SplitStream, testing::ValuesIn(kStreams),
                         [](const testing::TestParamInfo<Stream>& i) { return std::string(i.param.szName); });

// H.264 conformance streams coded as field pictures: each frame is a field
// pair. Split around every boundary the whole cut finds (where the cutter
// looks ahead for a second field) and at a stride elsewhere.
TEST(SplitConformance, FieldPairsSameWhateverTheSplit) {
    const char* szDir = std::getenv("ORVEX_CONFORMANCE_DIR");
    const fs::path dir = szDir ? fs::path(szDir)
                               : fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "shared" / "conformance" / "h264";
    const char* aNames[] = {"HCAFF1_HHI.264", "HPCAFL_BRCM_C.264", "HPCVFL_BRCM_A.264"};
    int nRun = 0;
    for (const char* szName : aNames) {
        if (!fs::exists(dir / szName)) continue;
        ++nRun;
        SCOPED_TRACE(szName);
        Bytes b = ingest_test::ReadAll((dir / szName).string());
        std::vector<Cut> whole = CutWhole(ORVEX_CODEC_H264_BASELINE, b);
        ASSERT_GT(whole.size(), 4u);
        // The first frames are enough: their bytes alone, as a stream.
        const size_t nFrames = whole.size() < 6 ? whole.size() : 6;
        b.resize(whole[nFrames - 1].nStart + whole[nFrames - 1].nSize);
        whole = CutWhole(ORVEX_CODEC_H264_BASELINE, b);
        size_t nUnitsMax = 0;
        for (const Cut& c : whole) nUnitsMax = c.nUnits > nUnitsMax ? c.nUnits : nUnitsMax;
        EXPECT_GT(nUnitsMax, 1u);
        EXPECT_EQ(CutStingy(ORVEX_CODEC_H264_BASELINE, b), whole);
        std::vector<uint64_t> aSplits;
        for (const Cut& c : whole)
            for (uint64_t d = 0; d < 200; ++d) {
                if (c.nStart + d < b.size()) aSplits.push_back(c.nStart + d);
                if (c.nStart >= d) aSplits.push_back(c.nStart - d);
            }
        for (uint64_t at = 0; at < b.size(); at += 997) aSplits.push_back(at);
        for (uint64_t nSplit : aSplits) ASSERT_EQ(CutSplit(ORVEX_CODEC_H264_BASELINE, b, nSplit), whole) << nSplit;
    }
    if (nRun == 0) GTEST_SKIP() << "the H.264 conformance streams are absent";
}

// Small fixtures of the edges, every split of each.
TEST(FrameCutterEdges, TableOfStreams) {
    const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x0A, 0xF8, 0x41, 0xA2};
    const Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
    const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x00, 0x11};
    auto cat = [](std::initializer_list<Bytes> l) {
        Bytes o;
        for (const Bytes& x : l) o.insert(o.end(), x.begin(), x.end());
        return o;
    };
    struct Case {
        const char* szWhat;
        int32_t nCodec;
        Bytes b;
        size_t nFrames;
        uint32_t nStrayFirst; // "Invalid Frame type" units of the first frame
        uint64_t nLastSize;
    } aCases[] = {
        // A unit whose start code begins 5 bytes or less before the end stays in the frame before.
        {"unit in the last bytes", ORVEX_CODEC_H264_BASELINE, cat({sps, pps, idr, {0, 0, 1, 0x09, 0x10}}), 1, 0, 36},
        {"two frames", ORVEX_CODEC_H264_BASELINE, cat({sps, pps, idr, {0, 0, 1, 0x09, 0x10, 0xAA}, idr}), 2, 0, 18},
        {"a stray unit in front", ORVEX_CODEC_H264_BASELINE, cat({{0, 0, 1, 0x13, 0x55}, sps, pps, idr}), 1, 1, 36},
        {"one unit, in the last bytes", ORVEX_CODEC_H264_BASELINE, {0, 0, 1, 0x65, 0x88, 0x84}, 1, 0, 6},
        {"H.265 unit in the last bytes", ORVEX_CODEC_HEVC,
         {0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 1, 0x26, 0x01, 0xAF, 0x11, 0x22, 0, 0, 1, 0x28, 0x01}, 1, 0, 19},
        {"JPEG pictures", ORVEX_CODEC_JPEG, {0xFF, 0xD8, 1, 2, 0xFF, 0xD9, 0xFF, 0xD8, 3, 4, 0xFF, 0xD9}, 2, 0, 6},
        {"JPEG: FF FF D8 is no marker", ORVEX_CODEC_JPEG, {0xFF, 0xD8, 0xFF, 0xFF, 0xD8, 7, 0xFF, 0xD9}, 1, 0, 8},
        // A camera's EXIF thumbnail is a JPEG picture inside an APP1 segment:
        // its FF D8 begins no frame (it once split the picture in two).
        {"JPEG: a thumbnail in an application segment", ORVEX_CODEC_JPEG,
         {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9, 0xFF, 0xDA, 0x00, 0x02, 0x11,
          0xFF, 0xD9, 0xFF, 0xD8, 0x33, 0xFF, 0xD9},
         2, 0, 5},
        // A segment that runs past the stream is no segment: the search goes on byte by byte.
        {"JPEG: a segment longer than the stream", ORVEX_CODEC_JPEG,
         {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 0x01, 0xFF, 0xD8, 0x02, 0xFF, 0xD9}, 2, 0, 5},
        {"ADTS", ORVEX_CODEC_AAC, {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0xAA, 0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0xBB}, 2, 0, 8},
        {"G.711", ORVEX_CODEC_ULAW, Bytes(2500, 0x7F), 3, 0, 452},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szWhat);
        const std::vector<Cut> whole = CutWhole(c.nCodec, c.b);
        ASSERT_EQ(whole.size(), c.nFrames);
        EXPECT_EQ(whole.front().nStray, c.nStrayFirst);
        EXPECT_EQ(whole.back().nSize, c.nLastSize);
        EXPECT_EQ(CutStingy(c.nCodec, c.b), whole);
        for (uint64_t nSplit = 0; nSplit <= c.b.size(); ++nSplit)
            ASSERT_EQ(CutSplit(c.nCodec, c.b, nSplit), whole) << nSplit;
    }
}

// A stream whose bytes end before its length (a file that shrank): the frame
// runs to the length, as the front end then reports a failed read.
TEST(FrameCutterEdges, BytesEndBeforeTheLength) {
    const Bytes b = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x00, 0x11};
    auto c = std::make_unique<FrameCutter>();
    auto f = std::make_unique<CutFrame>();
    FrameCutterReset(c.get(), CodecRowOf(ORVEX_CODEC_H264_BASELINE), b.size() + 100);
    FrameCutterBegin(c.get(), 0);
    size_t nWant = 0;
    ASSERT_EQ(FrameCutterCut(c.get(), b.data(), b.size(), true, f.get(), &nWant), CutStatus::Frame);
    EXPECT_EQ(f->nSize, b.size() + 100);
    EXPECT_EQ(f->nUnits, 1u);
    EXPECT_TRUE(f->bSync);
}

} // namespace
