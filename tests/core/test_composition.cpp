// Composition offsets from Orvex_Write to the closed file: ctts, the edit
// list's start, the moov budget against the estimate, and ffprobe/ffmpeg as
// judges of a libx264 stream with B-frames.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "mux_judge.h"

using namespace ingest_test;

namespace {

Muxed MuxVideo(const std::vector<Frame>& frames, int32_t nCodec = ORVEX_CODEC_MJPEG_A, bool bHint = false) {
    Muxer m(1 << 20, 1 << 16);
    const uint32_t id = m.Video(nCodec, bHint);
    std::vector<std::pair<uint32_t, Frame>> v;
    for (const Frame& f : frames) v.emplace_back(id, f);
    return WriteAndClose(m, v);
}

using boxtest::Box;
using boxtest::FindAll;

const std::vector<std::string> kStbl = {"moov", "trak", "mdia", "minf", "stbl"};
std::vector<std::string> StblChild(const char* t) {
    std::vector<std::string> p = kStbl;
    p.push_back(t);
    return p;
}

// (count, value) entries of the first track's stts or ctts; empty when absent.
std::vector<std::pair<uint32_t, uint32_t>> Runs(const Bytes& file, const char* type) {
    std::vector<std::pair<uint32_t, uint32_t>> v;
    const auto boxes = FindAll(file, StblChild(type));
    if (boxes.empty()) return v;
    const uint8_t* p = file.data() + boxes[0].Body();
    EXPECT_EQ(Be32(p), 0u) << type << ": version 0, flags 0";
    const uint32_t n = Be32(p + 4);
    EXPECT_EQ(boxes[0].BodySize(), 8u + 8u * n) << type;
    for (uint32_t i = 0; i < n && 16 + 8 * i <= boxes[0].BodySize(); ++i)
        v.emplace_back(Be32(p + 8 + 8 * i), Be32(p + 12 + 8 * i));
    return v;
}

// media_time of the first track's single edit.
int64_t MediaTime(const Bytes& file) {
    const auto elst = FindAll(file, {"moov", "trak", "edts", "elst"});
    if (elst.empty()) return -1;
    const uint8_t* p = file.data() + elst[0].Body();
    return p[0] == 1 ? static_cast<int64_t>(Be64(p + 16)) : static_cast<int32_t>(Be32(p + 12));
}

// The moov with the creation and modification times of mvhd, tkhd and mdhd
// zeroed, so two runs compare equal across a second boundary.
Bytes MaskedMoov(const Muxed& r) {
    Bytes moov(r.aFile.begin() + static_cast<std::ptrdiff_t>(r.nMoovAt),
               r.aFile.begin() + static_cast<std::ptrdiff_t>(r.nMoovAt + r.nMoovLength));
    for (const auto& path : std::vector<std::vector<std::string>>{
             {"moov", "mvhd"}, {"moov", "trak", "tkhd"}, {"moov", "trak", "mdia", "mdhd"}})
        for (const Box& box : FindAll(moov, path)) {
            const uint32_t at = box.Body();
            const size_t n = moov[at] == 1 ? 16 : 8;
            std::fill(moov.begin() + static_cast<std::ptrdiff_t>(at + 4),
                      moov.begin() + static_cast<std::ptrdiff_t>(at + 4 + n), 0);
        }
    return moov;
}

// H.264 access units: the first with SPS and PPS ahead of an IDR slice, the
// others one non-IDR slice each.
void MakeH264(std::vector<Frame>* frames) {
    for (size_t i = 0; i < frames->size(); ++i) {
        const uint8_t b = uint8_t(i);
        (*frames)[i].aData = i == 0 ? Bytes{0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0xAC, 0xD9, 0x40, 0, 0, 0, 1,
                                            0x68, 0xEB, 0xE3, 0xCB, 0, 0, 0, 1, 0x65, 0x88, 0x84, b}
                                    : Bytes{0, 0, 0, 1, 0x41, 0x9A, 0x02, b};
    }
}

std::vector<Frame> Frames(const std::vector<int32_t>& offsets, uint32_t nDurationMs = 40) {
    std::vector<Frame> v;
    for (size_t i = 0; i < offsets.size(); ++i)
        v.push_back({Bytes(100 + i, uint8_t(i)), nDurationMs, offsets[i], i == 0 ? 1u : 0u});
    return v;
}

// 25 fps, -bf 3 with b-pyramid: decode order I0 P4 B2 B1 B3 P8 B6 B5 B7, each
// picture shown at the decode time of the picture holding its display rank.
const std::vector<int32_t> kPyramid = {0, 120, 0, -80, -40, 120, 0, -80, -40};

TEST(Composition, ReorderedStreamGetsCttsAndAShiftedEditList) {
    const Muxed r = MuxVideo(Frames(kPyramid));
    ASSERT_STATUS(MUX_OK, r.nCloseStatus);
    // Shifted by 80: 80 200 80 0 40 200 80 0 40, shown at 80 240 160 120 200
    // 400 320 280 360; the edit starts at the first shown, 80.
    EXPECT_EQ(Runs(r.aFile, "ctts"), (std::vector<std::pair<uint32_t, uint32_t>>{
                                         {1, 80}, {1, 200}, {1, 80}, {1, 0}, {1, 40}, {1, 200}, {1, 80}, {1, 0}, {1, 40}}));
    EXPECT_EQ(MediaTime(r.aFile), 80);
    EXPECT_EQ(Runs(r.aFile, "stts"), (std::vector<std::pair<uint32_t, uint32_t>>{{9, 40}}));
    // ctts sits right behind stts.
    const auto stbl = FindAll(r.aFile, kStbl);
    ASSERT_EQ(stbl.size(), 1u);
    std::vector<std::string> kids;
    for (const Box& b : boxtest::Children(r.aFile.data(), stbl[0].Body(), stbl[0].End())) kids.push_back(b.sType);
    EXPECT_EQ(kids, (std::vector<std::string>{"stsd", "stts", "ctts", "stsc", "stsz", "stco", "stss", "evnt", "eits"}));
}

// Without reordering nothing changes: no ctts, media time 0, and a constant
// offset gives the very moov of a stream without offsets.
TEST(Composition, WithoutReorderingTheMoovIsUnchanged) {
    const std::vector<int32_t> zeros(9, 0), constant(9, 120);
    for (bool bHint : {false, true}) {
        SCOPED_TRACE(bHint ? "hinted H.264" : "Motion JPEG");
        const int32_t nCodec = bHint ? ORVEX_CODEC_H264_MAIN : ORVEX_CODEC_MJPEG_A;
        auto frames = [&](const std::vector<int32_t>& o) {
            std::vector<Frame> v = Frames(o);
            if (bHint) MakeH264(&v);
            return v;
        };
        const Muxed a = MuxVideo(frames(zeros), nCodec, bHint);
        const Muxed b = MuxVideo(frames(constant), nCodec, bHint);
        ASSERT_STATUS(MUX_OK, a.nCloseStatus);
        ASSERT_STATUS(MUX_OK, b.nCloseStatus);
        for (const Muxed* m : {&a, &b}) {
            EXPECT_TRUE(FindAll(m->aFile, StblChild("ctts")).empty());
            EXPECT_EQ(MediaTime(m->aFile), 0);
        }
        // The hint packets of the constant offset carry it in rtpo (the RTP
        // timestamps move by it), so the hinted files differ in their hint
        // samples; the Motion JPEG ones are the same file.
        if (!bHint) {
            EXPECT_EQ(MaskedMoov(a), MaskedMoov(b));
            EXPECT_EQ(a.aFile.size(), b.aFile.size());
        }
    }
    // The hint track of a reordered stream gets neither ctts nor a later start.
    std::vector<Frame> v = Frames(kPyramid);
    MakeH264(&v);
    const Muxed h = MuxVideo(v, ORVEX_CODEC_H264_MAIN, true);
    ASSERT_STATUS(MUX_OK, h.nCloseStatus);
    EXPECT_EQ(FindAll(h.aFile, StblChild("ctts")).size(), 1u);
    const auto elst = FindAll(h.aFile, {"moov", "trak", "edts", "elst"});
    ASSERT_EQ(elst.size(), 2u);
    EXPECT_EQ(Be32(h.aFile.data() + elst[0].Body() + 12), 80u);
    EXPECT_EQ(Be32(h.aFile.data() + elst[1].Body() + 12), 0u);
}

// Only frame type 1 marks a sync sample; a type past 16 bits is not one.
TEST(Composition, FrameTypePastSixteenBitsIsNoSyncSample) {
    std::vector<Frame> v = Frames({0, 0, 0, 0});
    v[0].nFrameType = 1;
    v[1].nFrameType = 0x10001;
    v[2].nFrameType = 0xFFFF;
    v[3].nFrameType = 1;
    const Muxed r = MuxVideo(v);
    ASSERT_STATUS(MUX_OK, r.nCloseStatus);
    const auto stss = FindAll(r.aFile, StblChild("stss"));
    ASSERT_EQ(stss.size(), 1u);
    const uint8_t* p = r.aFile.data() + stss[0].Body();
    ASSERT_EQ(Be32(p + 4), 2u);
    EXPECT_EQ(Be32(p + 8), 1u);
    EXPECT_EQ(Be32(p + 12), 4u);
}

// Buffers sized by the estimate hold the tables of a reordered stream in the
// worst layout (every sample its own chunk, a sync sample, of its own size
// and duration, offsets changing at every sample): the writes are taken and
// the close succeeds.
TEST(Composition, EstimatedBuffersHoldTheWorstReorderedStream) {
    constexpr int32_t n = 300;
    EstimateEntry video{n, 0, 0, 0}, audio{n, 0, 0, 0};
    const EstimateEntry* entries[] = {&video, &audio};
    EstimateInput in{2, entries};
    EstimateResult est{};
    ASSERT_STATUS(MUX_OK, Orvex_EstimateBuffSize(&in, &est));
    Muxer m(est.nWorkAreaSize, est.nMoovBufferSize);
    ASSERT_NE(m.h, nullptr);
    const uint32_t v = m.Video(), a = m.Audio();
    std::vector<std::pair<uint32_t, Frame>> frames;
    for (int32_t i = 0; i < n; ++i) {
        frames.push_back({v, {Bytes(50 + i, 1), uint32_t(30 + i % 7), (i % 2) ? -40 - i : 80 + i, 1}});
        frames.push_back({a, {Bytes(160 + i % 3, 2), uint32_t(20 + i % 3), 0, 0}});
    }
    const Muxed r = WriteAndClose(m, frames);
    EXPECT_STATUS(MUX_OK, r.nCloseStatus);
    EXPECT_EQ(Runs(r.aFile, "ctts").size(), size_t(n));
}

// ---- Judged by ffprobe and ffmpeg ---------------------------------------------

// Access units of an Annex B stream with access unit delimiters: each starts
// at a delimiter, except that the first one takes everything before the
// second delimiter (x264 puts its SEI ahead of the first).
std::vector<Bytes> CutAtDelimiters(const Bytes& s) {
    std::vector<size_t> cuts = {0};
    bool bFirst = true;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9) {
            if (!bFirst) cuts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            bFirst = false;
        }
    }
    std::vector<Bytes> v;
    for (size_t k = 0; k < cuts.size(); ++k)
        v.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(cuts[k]),
                       k + 1 < cuts.size() ? s.begin() + static_cast<std::ptrdiff_t>(cuts[k + 1]) : s.end());
    return v;
}

// libx264 with three B-frames in a pyramid, two GOPs of 20. ffmpeg's own MP4
// of it gives each picture's presentation time; the same pictures, cut from
// its Annex B form and written with offsets in this system's convention
// (presentation minus decode time, the first picture 0, so B-frames come out
// negative), must give ffprobe the same presentation times: pts = dts +
// offset - shift, the first picture at 0, every picture once in display
// order. ffmpeg must decode the same pictures as from the raw stream.
TEST(Composition, FfprobeShowsThePresentationOrderOfX264BFrames) {
    ORVEX_NEEDS_FFMPEG();
    namespace fs = std::filesystem;
    const fs::path dir = fs::absolute("composition_media");
    fs::create_directories(dir);
    const std::string ref = (dir / "ref.mp4").string(), raw = (dir / "ref.h264").string(),
                      ours = (dir / "ours.mp4").string();
    int st = 0;
    Capture("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -frames:v 40 -c:v libx264 "
            "-preset veryfast -pix_fmt yuv420p -bf 3 "
            "-x264-params b-pyramid=normal:b-adapt=0:aud=1:keyint=20:min-keyint=20:scenecut=0:threads=1 '" +
                ref + "' 2>&1",
            &st);
    ASSERT_EQ(st, 0) << "ffmpeg with libx264";
    Capture("ffmpeg -v error -y -i '" + ref + "' -c copy -bsf:v h264_mp4toannexb -f h264 '" + raw + "' 2>&1", &st);
    ASSERT_EQ(st, 0);

    const std::vector<Packet> refPackets = Packets(ref);
    const std::vector<Bytes> units = CutAtDelimiters(ReadAll(raw));
    ASSERT_EQ(units.size(), 40u);
    ASSERT_EQ(refPackets.size(), units.size());

    std::vector<Frame> frames;
    const int64_t nFirst = refPackets[0].nPtsMs - refPackets[0].nDtsMs;
    for (size_t i = 0; i < units.size(); ++i) {
        const Packet& p = refPackets[i];
        frames.push_back({units[i], 40, static_cast<int32_t>(p.nPtsMs - p.nDtsMs - nFirst), p.bKey ? 1u : 0u});
    }
    const int32_t nShift = std::min_element(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
                               return a.nOffsetMs < b.nOffsetMs;
                           })->nOffsetMs;
    ASSERT_LT(nShift, 0) << "no B-frame shown before the picture decoded ahead of it";

    const Muxed r = MuxVideo(frames, ORVEX_CODEC_H264_MAIN);
    ASSERT_STATUS(MUX_OK, r.nCloseStatus);
    {
        std::ofstream f(ours, std::ios::binary);
        f.write(reinterpret_cast<const char*>(r.aFile.data()), static_cast<std::streamsize>(r.aFile.size()));
    }

    const std::vector<Packet> got = Packets(ours);
    ASSERT_EQ(got.size(), frames.size());
    std::vector<int64_t> shown;
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("picture " + std::to_string(i));
        EXPECT_EQ(got[i].nPtsMs, got[i].nDtsMs + frames[i].nOffsetMs - nShift);
        EXPECT_EQ(got[i].nPtsMs, refPackets[i].nPtsMs);
        EXPECT_EQ(got[i].bKey, refPackets[i].bKey);
        shown.push_back(got[i].nPtsMs);
    }
    EXPECT_EQ(got[0].nPtsMs, 0);
    std::sort(shown.begin(), shown.end());
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], int64_t(40 * i)) << "display rank " << i;

    const std::vector<std::string> want = FrameHashes(raw);
    EXPECT_EQ(want.size(), 40u);
    EXPECT_EQ(FrameHashes(ours), want);
}

} // namespace
