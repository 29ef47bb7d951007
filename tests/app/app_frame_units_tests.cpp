// The frame descriptors the front end hands the session: each must describe
// the bytes it comes with (its NAL units, sync and slice flags, the count of
// units it reports as invalid), also when the picture order holds frames
// back and hands them on after later frames were cut (B-frames). Streams from
// libx264 and libx265, some edited so that frames differ in their units; the
// judge splits the bytes handed to the session on its own.
//
// This binary is linked with --wrap for PutData: every frame the front end
// hands the session passes through RecordFrame first.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "OrvexApp.h"
#include "app_test_util.h"
#include "media_frame.h"

#ifndef UNITS_MEDIA_DIR
#define UNITS_MEDIA_DIR "/tmp"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

struct SeenFrame {
    Bytes bytes;
    std::vector<FrameUnit> units;
    uint8_t bUnitsTruncated;
    uint8_t bSync;
    uint8_t bHasSlice;
    uint32_t nInvalidUnits;
};
std::vector<SeenFrame> g_seen;

void RecordFrame(const stMediaFrame* f) {
    if (f->nStreamType != 0 || !f->pWriteBuffer) return;
    SeenFrame s;
    s.bytes.assign(f->pWriteBuffer, f->pWriteBuffer + f->nSize);
    const uint32_t n = f->nUnits < kMaxFrameUnits ? f->nUnits : kMaxFrameUnits;
    s.units.assign(f->aUnits, f->aUnits + n);
    s.bUnitsTruncated = f->bUnitsTruncated;
    s.bSync = f->bSync;
    s.bHasSlice = f->bHasSlice;
    s.nInvalidUnits = f->nInvalidUnits;
    g_seen.push_back(std::move(s));
}

} // namespace

extern "C" int __real__Z7PutDataPP12stMediaFrame(stMediaFrame** ppFrame);
extern "C" int __wrap__Z7PutDataPP12stMediaFrame(stMediaFrame** ppFrame) {
    if (ppFrame && *ppFrame) RecordFrame(*ppFrame);
    return __real__Z7PutDataPP12stMediaFrame(ppFrame);
}

namespace {

struct Unit {
    uint32_t nOffset; // of the header byte
    uint32_t nLength; // up to the next start code, its leading zero included
};

// The units behind 00 00 01 start codes, as a frame lists them.
std::vector<Unit> SplitUnits(const Bytes& b) {
    std::vector<Unit> v;
    for (size_t i = 0; i + 2 < b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        const size_t nEnd = i > 0 && b[i - 1] == 0 ? i - 1 : i;
        if (!v.empty()) v.back().nLength = static_cast<uint32_t>(nEnd - v.back().nOffset);
        if (i + 3 < b.size()) v.push_back({static_cast<uint32_t>(i + 3), 0});
        i += 2;
    }
    if (!v.empty()) v.back().nLength = static_cast<uint32_t>(b.size() - v.back().nOffset);
    return v;
}

struct Expected {
    bool bSync, bHasSlice;
    uint32_t nInvalid;
};

// The first slice decides the flags; units in front of it that are no slice
// and no unit a stream may carry there are invalid (so is any unit with the
// forbidden bit set).
Expected Classify(const Bytes& b, const std::vector<Unit>& units, bool bHevc) {
    Expected e{false, false, 0};
    for (const Unit& u : units) {
        const uint8_t h = b[u.nOffset];
        const unsigned t = bHevc ? (h >> 1) & 0x3Fu : h & 0x1Fu;
        const bool bSlice = bHevc ? t <= 9 || (t >= 16 && t <= 21) : t == 1 || t == 5;
        const bool bPlain = bHevc ? t >= 32 && t <= 40 : t >= 6 && t <= 13;
        if (h & 0x80u) {
            ++e.nInvalid;
        } else if (bSlice) {
            e.bHasSlice = true;
            e.bSync = bHevc ? t >= 16 && t <= 23 : t == 5;
            break;
        } else if (!bPlain) {
            ++e.nInvalid;
        }
    }
    return e;
}

// Every third access unit gets a unit of a reserved type behind its
// delimiter (H.264 type 0): frames then differ in their units and in the
// count of invalid ones.
Bytes AddReservedUnits(const Bytes& in) {
    Bytes out;
    int nAud = 0;
    size_t nCopied = 0;
    for (const Unit& u : SplitUnits(in)) {
        if ((in[u.nOffset] & 0x1F) != 9) continue;
        if (nAud++ % 3 != 1) continue;
        const size_t nEnd = u.nOffset + u.nLength;
        out.insert(out.end(), in.begin() + nCopied, in.begin() + nEnd);
        out.insert(out.end(), {0, 0, 0, 1, 0x00, 0xA5, 0x5A, 0x80});
        nCopied = nEnd;
    }
    out.insert(out.end(), in.begin() + nCopied, in.end());
    return out;
}

bool HaveEncoder(const char* szName) {
    const std::string cmd = std::string("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ") + szName;
    return system(cmd.c_str()) == 0;
}

struct StreamCase {
    const char* szName;
    const char* szEncoder;
    const char* szArgs; // after -c:v ENCODER
    int nFrames;
    bool bReservedUnits; // AddReservedUnits (H.264 with delimiters)
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.szName; }

const StreamCase kStreams[] = {
    {"h264_bframes_aud_reserved", "libx264", "-bf 3 -x264-params b-pyramid=normal:b-adapt=0:aud=1", 60, true},
    {"h264_bframes_slices", "libx264", "-bf 2 -x264-params slices=3:b-adapt=0:keyint=20", 50, false},
    {"h264_deep_bframes", "libx264", "-bf 8 -x264-params b-pyramid=normal:b-adapt=0:aud=1", 40, true},
    {"h264_no_bframes", "libx264", "-bf 0 -x264-params aud=1", 30, true},
    {"h265_bframes", "libx265", "-x265-params bframes=4:b-pyramid=1:aud=1:keyint=24:log-level=error", 50, false},
};

class FrameUnits : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FrameUnits, EachFrameHandedOnDescribesItsOwnBytes) {
    const StreamCase& c = GetParam();
    if (!HaveEncoder(c.szEncoder)) GTEST_SKIP() << "ffmpeg with " << c.szEncoder << " not installed";
    const bool bHevc = std::string(c.szEncoder) == "libx265";
    const std::string base = std::string(UNITS_MEDIA_DIR) + "/" + c.szName;
    const std::string raw = base + (bHevc ? ".raw.h265" : ".raw.h264");
    const std::string cmd = "mkdir -p '" UNITS_MEDIA_DIR "' && ffmpeg -v error -y -f lavfi -i testsrc2=size=160x128:rate=25 -frames:v " +
                            std::to_string(c.nFrames) + " -c:v " + c.szEncoder + " " + c.szArgs + " '" + raw + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    Bytes stream = apptest::ReadFile(raw);
    ASSERT_FALSE(stream.empty());
    if (c.bReservedUnits) stream = AddReservedUnits(stream);
    apptest::TempDir dir;
    const std::string in = dir.Write(bHevc ? "in.h265" : "in.h264", stream);
    const std::string out = dir.Path("out.mp4");

    g_seen.clear();
    int nResult = -1;
    apptest::CaptureStdout([&] {
        nResult = Create_MP4(1, in.c_str(), bHevc ? "H265" : "H264", 160, 128, 25000, 0, 0, "", "", 0, 0, 0,
                             out.c_str(), 0);
    });
    ASSERT_EQ(nResult, 0);
    ASSERT_EQ(g_seen.size(), static_cast<size_t>(c.nFrames));

    // The frames are the stream in decode order, none cut twice or lost.
    Bytes joined;
    for (const SeenFrame& s : g_seen) joined.insert(joined.end(), s.bytes.begin(), s.bytes.end());
    EXPECT_TRUE(joined == stream);

    int nInvalidFrames = 0;
    for (size_t k = 0; k < g_seen.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const SeenFrame& s = g_seen[k];
        const std::vector<Unit> units = SplitUnits(s.bytes);
        ASSERT_LE(units.size(), kMaxFrameUnits);
        EXPECT_EQ(s.bUnitsTruncated, 0);
        ASSERT_EQ(s.units.size(), units.size());
        for (size_t i = 0; i < units.size(); ++i) {
            SCOPED_TRACE("unit " + std::to_string(i));
            EXPECT_EQ(s.units[i].nOffset, units[i].nOffset);
            EXPECT_EQ(s.units[i].nLength, units[i].nLength);
            EXPECT_EQ(s.units[i].nHeader, s.bytes[units[i].nOffset]);
        }
        const Expected e = Classify(s.bytes, units, bHevc);
        EXPECT_EQ(s.bSync, e.bSync ? 1 : 0);
        EXPECT_EQ(s.bHasSlice, e.bHasSlice ? 1 : 0);
        EXPECT_EQ(s.nInvalidUnits, e.nInvalid);
        nInvalidFrames += e.nInvalid != 0;
    }
    // The edited streams mix frames with and without the reserved unit.
    if (c.bReservedUnits) {
        EXPECT_EQ(nInvalidFrames, (c.nFrames + 1) / 3);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameUnits, ::testing::ValuesIn(kStreams),
                         [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.szName); });

} // namespace
