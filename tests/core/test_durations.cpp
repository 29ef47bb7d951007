// Track and movie durations against the time-to-sample table: the headers must
// not end before the last sample does, however the per-sample times divide.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "boxes/boxes.h"
#include "ingest_fixture.h"

namespace {

using namespace ingest_test;

struct Durations {
    uint64_t nMvhd, nTkhd, nElst, nMdhd, nStts;
};

// Muxes one stream with the given sample durations and reads the headers back.
Durations MuxAndRead(int32_t nKind, const std::vector<uint32_t>& ms) {
    Muxer m(4 << 20, 1 << 20);
    const uint32_t id = nKind == ORVEX_KIND_VIDEO ? m.Video(ORVEX_CODEC_JPEG) : m.Audio(ORVEX_CODEC_ULAW);
    for (uint32_t d : ms) EXPECT_STATUS(MUX_OK, m.Write(id, Bytes(100, 0x55), d).nStatus);

    uint8_t out[16];
    BufDesc stOut{out, 0, sizeof out};
    FileWriteDesc moovWrite{}, outWrite{};
    CloseRequest req{&moovWrite, &stOut, &outWrite, nullptr, nullptr};
    Instance* h = m.h;
    EXPECT_STATUS(MUX_OK, Orvex_LibClose(&req, &h));

    const uint8_t* b = m.moov.data();
    // The first box along the path, header included; null when there is none.
    auto find = [&](const std::vector<std::string>& path) -> const uint8_t* {
        const std::vector<boxtest::Box> hits = boxtest::FindAll(b, 0, moovWrite.nLength, path);
        return hits.empty() ? nullptr : b + hits[0].nOffset;
    };
    const uint8_t* mvhd = find({"moov", "mvhd"});
    const uint8_t* tkhd = find({"moov", "trak", "tkhd"});
    const uint8_t* elst = find({"moov", "trak", "edts", "elst"});
    const uint8_t* mdhd = find({"moov", "trak", "mdia", "mdhd"});
    const uint8_t* stts = find({"moov", "trak", "mdia", "minf", "stbl", "stts"});
    EXPECT_TRUE(mvhd && tkhd && elst && mdhd && stts);
    if (!(mvhd && tkhd && elst && mdhd && stts)) return {};
    Durations d{};
    // Version 0 layouts: full header (12), then the fields.
    d.nMvhd = Be32(mvhd + 12 + 12);
    d.nTkhd = Be32(tkhd + 12 + 16);
    d.nElst = Be32(elst + 12 + 4);
    d.nMdhd = Be32(mdhd + 12 + 12);
    const uint32_t entries = Be32(stts + 12);
    for (uint32_t i = 0; i < entries; ++i)
        d.nStts += uint64_t(Be32(stts + 16 + 8 * i)) * Be32(stts + 20 + 8 * i);
    return d;
}

struct Case {
    const char* name;
    int32_t nKind;
    std::vector<uint32_t> ms;
};

std::vector<uint32_t> Repeat(std::vector<uint32_t> pattern, size_t n) {
    std::vector<uint32_t> v;
    while (v.size() < n) v.insert(v.end(), pattern.begin(), pattern.end());
    v.resize(n);
    return v;
}

class TrackDurations : public ::testing::TestWithParam<Case> {};

TEST_P(TrackDurations, HeadersCoverEverySample) {
    const Case& c = GetParam();
    const uint64_t nTotalMs = std::accumulate(c.ms.begin(), c.ms.end(), uint64_t{0});
    const Durations d = MuxAndRead(c.nKind, c.ms);
    EXPECT_EQ(d.nStts, nTotalMs);
    EXPECT_EQ(d.nMdhd, nTotalMs) << "media duration in ms";
    // Movie timescale 600: the whole ticks the samples fill.
    EXPECT_EQ(d.nTkhd, nTotalMs * 600 / 1000);
    EXPECT_EQ(d.nElst, nTotalMs * 600 / 1000);
    EXPECT_EQ(d.nMvhd, nTotalMs * 600 / 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, TrackDurations,
    ::testing::Values(Case{"video_25fps_one_second", ORVEX_KIND_VIDEO, Repeat({40}, 25)},
                      Case{"video_25fps_long", ORVEX_KIND_VIDEO, Repeat({40}, 30000)},
                      Case{"video_30fps", ORVEX_KIND_VIDEO, Repeat({33, 33, 34}, 300)},
                      Case{"video_29_97fps", ORVEX_KIND_VIDEO, Repeat({33, 33, 34, 33, 34}, 1001)},
                      Case{"aac_44100", ORVEX_KIND_AUDIO, Repeat({23, 23, 24}, 431)},
                      Case{"g711_8000", ORVEX_KIND_AUDIO, Repeat({128}, 250)},
                      Case{"single_sample", ORVEX_KIND_AUDIO, {1}}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Stream durations of days in fine clocks: the conversion equals the exact
// (d + 1) * scale / 2^20 where that product no longer fits 64 bits.
TEST(ScaleDuration, LongStreamsInFineClocksDoNotWrap) {
    const uint64_t kSecond = 1ull << 20;
    struct {
        uint64_t nDuration;
        uint32_t nScale;
    } cases[] = {
        {1, 1000},                      // a sample of one unit
        {40 * kSecond / 1000, 1000},    // 40 ms
        {kSecond * 3600, 600},          // an hour, movie clock
        {kSecond * 60 * 3600, 90000},   // 60 hours, RTP clock: past 2^64 before the split
        {kSecond * 200 * 3600 + 12345, 30000},
        {(1ull << 62) + 777, 1000},
        {(1ull << 63), 48000},
    };
    for (const auto& c : cases) {
        const unsigned __int128 exact = (static_cast<unsigned __int128>(c.nDuration) + 1) * c.nScale >> 20;
        EXPECT_EQ(boxes::ScaleDuration(c.nDuration, c.nScale), static_cast<uint64_t>(exact))
            << c.nDuration << " units at " << c.nScale;
    }
    EXPECT_EQ(boxes::ScaleDuration(0, 90000), 0u);
}

} // namespace
