// Exact timescales (StreamDesc.nMediaTimescale): the media timeline of a track
// in the caller's unit, and the movie-level durations converted from it; 0
// keeps milliseconds.
#include <algorithm>
#include <string>
#include <vector>

#include "ingest_fixture.h"

using namespace ingest_test;

namespace {

// The first access unit is sent with frame type 1 and each later one uses kNext with type 2, so
// the bytes stay the same from case to case and only durations and offsets vary.
const Bytes kFirst = {0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x1F, 0xAC, 0xD9, 0x40, 0, 0, 0, 1,
                      0x68, 0xEB, 0xE3, 0xCB, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
const Bytes kNext = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x00};

// Both values are in the track's media timescale, not milliseconds, unless that timescale is 0.
struct Written {
    uint32_t nDuration;
    int32_t nOffset;
};

// Trims the result to the length the close reports, so searches in the returned copy can't run
// into unused room of the moov buffer.
Bytes Close(Muxer& m) {
    Bytes out(16);
    BufDesc stOut{out.data(), 0, 16};
    FileWriteDesc stMoov{}, stOutWrite{};
    CloseRequest cr{&stMoov, &stOut, &stOutWrite, nullptr, nullptr};
    EXPECT_STATUS(MUX_OK, Orvex_LibClose(&cr, &m.h));
    return Bytes(m.moov.data(), m.moov.data() + stMoov.nLength);
}

// Payload offset of the first box of the type (unique in a one-track moov).
size_t At(const Bytes& moov, const char* type) {
    // Compares the four type characters only; the literal's terminating zero is left out.
    const auto it = std::search(moov.begin(), moov.end(), type, type + 4);
    EXPECT_NE(it, moov.end()) << type;
    // The match is the type field, so 4 more reaches the version and flags word: a type at byte
    // 100 gives 104.
    return static_cast<size_t>(it - moov.begin()) + 4;
}

// The caller takes n from a known layout or from the box's own entry count.
std::vector<uint32_t> Words(const Bytes& moov, size_t at, size_t n) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(Be32(&moov[at + 4 * i]));
    return v;
}

// Version-0 boxes (the clock stays below 2^32 until 2040): the fields
// after creation and modification time.
uint32_t MdhdTimescale(const Bytes& m) { return Be32(&m[At(m, "mdhd") + 12]); }
// One word past the timescale, which follows version and flags and the two times.
uint32_t MdhdDuration(const Bytes& m) { return Be32(&m[At(m, "mdhd") + 16]); }
uint32_t MvhdDuration(const Bytes& m) { return Be32(&m[At(m, "mvhd") + 16]); }
// At 20 rather than 16 because the track ID and a reserved word come before the duration.
uint32_t TkhdDuration(const Bytes& m) { return Be32(&m[At(m, "tkhd") + 20]); }
// Skips version and flags and the entry count, and reads the first edit only.
std::vector<uint32_t> Elst(const Bytes& m) { return Words(m, At(m, "elst") + 8, 2); } // segment, media_time

} // namespace

// Each case writes its frames, closes, and compares the media values in the caller's unit and the
// movie values at 600. For the B-frames, decode times 0, 1000, 2000 plus offsets 1000, 2000, 0
// present at 1000, 3000, 2000; the earliest, 1000, is where the edit starts, and 3000 * 600 /
// 25000 gives 72.
TEST(ExactTiming, VideoTracksCarryTheCallersTimescale) {
    const struct {
        const char* szName;
        uint32_t nTimescale; // 0: milliseconds
        std::vector<Written> aFrames;
        // Equal neighbours share one run, so 33, 34, 33 needs three pairs while 300 equal frames
        // need one.
        std::vector<uint32_t> aStts; // count, delta ...
        std::vector<uint32_t> aCtts; // empty: no box
        uint32_t nMediaDuration;
        uint32_t nMovieDuration; // mvhd, tkhd and the edit's segment, at 600
        uint32_t nMediaTime;     // the edit's start
    } cases[] = {
        // 300 frames at 30000/1001: 10.01 s exactly.
        {"29.97 fps", 30000, std::vector<Written>(300, {1001, 0}), {300, 1001}, {}, 300300, 6006, 0},
        // Milliseconds alternate 33/34 and the file is 9.999 s long.
        {"milliseconds", 0, {{33, 0}, {34, 0}, {33, 0}}, {1, 33, 1, 34, 1, 33}, {}, 100, 60, 0},
        // I P B at 25 fps in a 25000 timescale: the offsets are frames of 1000.
        {"B-frames", 25000, {{1000, 1000}, {1000, 2000}, {1000, 0}}, {3, 1000}, {1, 1000, 1, 2000, 1, 0}, 3000, 72, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        Muxer m(1 << 20, 1 << 16);
        // Has to be set before the track is registered, as registration is where the timescale is
        // accepted or refused.
        m.nMediaTimescale = c.nTimescale;
        const uint32_t id = m.Video(ORVEX_CODEC_H264_MAIN);
        for (size_t i = 0; i < c.aFrames.size(); ++i)
            ASSERT_STATUS(MUX_OK, m.Write(id, i ? kNext : kFirst, c.aFrames[i].nDuration, i ? 2 : 1, 0,
                                          c.aFrames[i].nOffset).nStatus);
        const Bytes moov = Close(m);
        EXPECT_EQ(MdhdTimescale(moov), c.nTimescale ? c.nTimescale : 1000u);
        EXPECT_EQ(MdhdDuration(moov), c.nMediaDuration);
        const size_t stts = At(moov, "stts");
        // The entry count is doubled because each entry is two words; comparing the whole table
        // also catches a surplus run.
        EXPECT_EQ(Words(moov, stts + 8, Be32(&moov[stts + 4]) * 2), c.aStts);
        const auto ctts = std::search(moov.begin(), moov.end(), "ctts", "ctts" + 4);
        if (c.aCtts.empty()) {
            EXPECT_EQ(ctts, moov.end());
        } else {
            const size_t at = At(moov, "ctts");
            EXPECT_EQ(Words(moov, at + 8, Be32(&moov[at + 4]) * 2), c.aCtts);
        }
        EXPECT_EQ(MvhdDuration(moov), c.nMovieDuration);
        EXPECT_EQ(TkhdDuration(moov), c.nMovieDuration);
        EXPECT_EQ(Elst(moov), (std::vector<uint32_t>{c.nMovieDuration, c.nMediaTime}));
    }
}

// With the timescale equal to the sample rate, one unit is one audio sample, so the media duration
// is the plain sum: 1024 + 1024 + 512 = 2560, and 2560 * 600 / 8000 = 192.
TEST(ExactTiming, AudioTracksCountSamples) {
    const struct {
        const char* szName;
        int32_t nCodec;
        uint32_t nRate;
        std::vector<uint32_t> aDurations;
        uint32_t nMovieDuration;
    } cases[] = {
        {"AAC at 44100", ORVEX_CODEC_AAC, 44100, std::vector<uint32_t>(431, 1024), 6005}, // 441344 samples: 6004.68 ticks, rounded up
        {"G.711 at 8000, a short last frame", ORVEX_CODEC_ULAW, 8000, {1024, 1024, 512}, 192}, // 0.32 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        Muxer m(1 << 20, 1 << 16);
        m.stAudio.nSampleRate = c.nRate;
        m.nMediaTimescale = c.nRate;
        const uint32_t id = m.Audio(c.nCodec);
        uint32_t nSum = 0;
        for (uint32_t d : c.aDurations) {
            // G.711 carries one byte per sample, so its payload length matches d; the AAC payload
            // is the same for each write and its duration comes from the argument alone.
            const Bytes frame = c.nCodec == ORVEX_CODEC_AAC ? Bytes{0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x21, 0x10}
                                                            : Bytes(d, 0x7F);
            ASSERT_STATUS(MUX_OK, m.Write(id, frame, d).nStatus);
            nSum += d;
        }
        const Bytes moov = Close(m);
        EXPECT_EQ(MdhdTimescale(moov), c.nRate);
        EXPECT_EQ(MdhdDuration(moov), nSum);
        EXPECT_EQ(MvhdDuration(moov), c.nMovieDuration);
        // Checks the first run only; the 512 frame falls outside it and is covered by the media
        // duration.
        EXPECT_EQ(Words(moov, At(moov, "stts") + 8, 2), (std::vector<uint32_t>{c.nCodec == ORVEX_CODEC_AAC ? 431u : 2u, 1024}));
    }
}

// Pins both sides of the limit: 1048576 is refused and 1048575 accepted, at registration and
// before any sample is written.
TEST(ExactTiming, TimescalesPast20BitsAreRefused) {
    for (const uint32_t nScale : {1u << 20, 0xFFFFFFFFu}) {
        Muxer m;
        m.nMediaTimescale = nScale;
        uint32_t id = 0;
        EXPECT_STATUS(MUX_ERR_PARAM, m.Register(ORVEX_KIND_VIDEO, ORVEX_CODEC_H264_MAIN, false, &id));
    }
    Muxer m;
    m.nMediaTimescale = (1u << 20) - 1;
    uint32_t id = 0;
    EXPECT_STATUS(MUX_OK, m.Register(ORVEX_KIND_VIDEO, ORVEX_CODEC_H264_MAIN, false, &id));
}
