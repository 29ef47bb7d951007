// Media box family: mdia, mdhd, hdlr, minf, vmhd/smhd/hmhd/nmhd, dinf.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "moov_test_fixture.h"

using namespace moovtest;

namespace {

using Writer = uint32_t (*)(const WriterCtx*, StreamRecord*);
using Make = std::function<StreamRecord*(MoovFixture&)>;

// These factories let the case tables name a kind of track without a fixture at hand. Each test
// calls them on its own fixture, and the stream belongs to that fixture.
StreamRecord* Video(MoovFixture& f) { return f.AddVideo(1); }
StreamRecord* Audio(MoovFixture& f) { return f.AddAudio(1, ORVEX_CODEC_ULAW, 8000); }
StreamRecord* Scene(MoovFixture& f) { return f.AddSystem(1, ORVEX_KIND_SCENE); }
StreamRecord* Od(MoovFixture& f) { return f.AddSystem(2, ORVEX_KIND_OD); }
// A hint stream refers to the stream it hints, so the media stream is added first under ID 1 and
// the hint gets ID 2.
StreamRecord* VideoHint(MoovFixture& f) { return f.AddHint(f.AddVideo(1), 2); }
StreamRecord* AudioHint(MoovFixture& f) { return f.AddHint(f.AddAudio(1), 2); }

TEST(MediaBoxMdhd, FieldsInBothVersions) {
    struct Case {
        const char* szName;
        uint64_t nNow;
        // In units of 2^-20 s, the resolution streams accumulate in. 0x100400 is one second and
        // 1024 units, or 1000.98 ms.
        uint64_t nDuration;
        Bytes want;
    };
    // Version 1 is needed as soon as the time or the duration in milliseconds exceeds 32 bits. It
    // widens three fields by 4 bytes each, which takes the box from 32 to 44 bytes. In the long
    // durations the division rounds down, and the + 1 makes up for it: without it the conversion
    // back to milliseconds would give 0x100000004.
    const Case cases[] = {
        {"10 s", kSomeTime, kTenSeconds,
         Cat({U32(32), Type("mdhd"), U32(0), U32(0xE1234567), U32(0xE1234567), U32(1000),
              U32(10000), {0x55, 0xC4, 0, 0}})},
        {"1 s plus 1024 units truncates to 1000 ms", kSomeTime, 0x100400,
         Cat({U32(32), Type("mdhd"), U32(0), U32(0xE1234567), U32(0xE1234567), U32(1000),
              U32(1000), {0x55, 0xC4, 0, 0}})},
        {"last second of version 0", kLastV0Time, 0,
         Cat({U32(32), Type("mdhd"), U32(0), U32(0xFFFFFFFF), U32(0xFFFFFFFF), U32(1000), U32(0),
              {0x55, 0xC4, 0, 0}})},
        {"version 1 from 2040-02-06 06:28:16", kFirstV1Time, kTenSeconds,
         Cat({U32(44), Type("mdhd"), U32(0x01000000), U64(kFirstV1Time), U64(kFirstV1Time),
              U32(1000), U64(10000), {0x55, 0xC4, 0, 0}})},
        // 2^32 ms and a bit: version 1 before 2040 too, rather than a wrapped 5 ms.
        {"long duration before 2040", kSomeTime, (0x100000005ull << 20) / 1000 + 1,
         Cat({U32(44), Type("mdhd"), U32(0x01000000), U64(kSomeTime), U64(kSomeTime), U32(1000),
              U64(0x100000005ull), {0x55, 0xC4, 0, 0}})},
        {"long duration, version 1", kFirstV1Time + 7, (0x100000005ull << 20) / 1000 + 1,
         Cat({U32(44), Type("mdhd"), U32(0x01000000), U64(kFirstV1Time + 7), U64(kFirstV1Time + 7),
              U32(1000), U64(0x100000005ull), {0x55, 0xC4, 0, 0}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        // Video and audio must give the same bytes. The audio stream is registered at 8000 Hz, yet
        // its header keeps the timescale of 1000.
        for (Make make : {Make(Video), Make(Audio)}) {
            MoovFixture f;
            StreamRecord* s = make(f);
            s->nDuration = c.nDuration;
            ASSERT_EQ(WriteMdhdBox(f.W(c.nNow), s), kOk);
            EXPECT_EQ(f.Written(), c.want);
        }
    }
}

// A hint track's timeline is its RTP clock, the tims of its sample entry:
// 90 kHz for video, the sample rate for audio; the duration is exact in it.
TEST(MediaBoxMdhd, HintTrackOnTheRtpClock) {
    struct Case {
        const char* szName;
        Make make;
        uint32_t nTimescale; // 0: as registration leaves it
        uint64_t nTicks;
        uint32_t nWantScale;
    };
    const Case cases[] = {
        {"video hint, 3 s", Make(VideoHint), 0, 270000, 90000},
        {"audio hint at the fixture's rate", Make(AudioHint), 0, 44100 * 3 + 1, 44100},
        {"as registered: 8 kHz", Make(AudioHint), 8000, 1024 * 75, 8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        StreamRecord* s = c.make(f);
        if (c.nTimescale) {
            s->nMediaTimescale = c.nTimescale;
        }
        // The division drops the fraction, so the writer has to round when it converts back. For
        // 76800 ticks at 8000 Hz the exact value is 10066329.6 and 10066329 is stored. That is
        // 76799.995 ticks, which truncation would turn into 76799. The millisecond timeline of
        // media tracks does truncate.
        s->nDuration = (c.nTicks << 20) / c.nWantScale; // as the write accumulates it
        ASSERT_EQ(WriteMdhdBox(f.W(kSomeTime), s), kOk);
        EXPECT_EQ(f.Written(), Cat({U32(32), Type("mdhd"), U32(0), U32(0xE1234567), U32(0xE1234567),
                                    U32(c.nWantScale), U32(static_cast<uint32_t>(c.nTicks)), {0x55, 0xC4, 0, 0}}));
    }
}

TEST(MediaBoxHdlr, HandlerPerTrack) {
    struct Case {
        Make make;
        const char* szType;
        // The explicit length in the table, one more than the visible characters, is what makes
        // std::string take in the literal's NUL.
        std::string sName; // with its NUL
        // The fixed part is 32 bytes: box header 8, version and flags 4, a zero word 4, handler
        // type 4 and 12 reserved. "Hint Media handler" with its NUL adds 19, which gives 51.
        uint32_t nSize;
    };
    const Case cases[] = {
        {VideoHint, "hint", std::string("Hint Media handler", 19), 51},
        {AudioHint, "hint", std::string("Hint Media handler", 19), 51},
        {Audio, "soun", std::string("Sound Media Handler", 20), 52},
        {Video, "vide", std::string("Video Media handler", 20), 52},
        {Scene, "sdsm", std::string("Scene Media handler", 20), 52},
        {Od, "odsm", std::string("OD Media Handler", 17), 49},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szType);
        MoovFixture f;
        ASSERT_EQ(WriteHdlrBox(f.W(), c.make(f)), kOk);
        const Bytes want = Cat({U32(c.nSize), Type("hdlr"), U32(0), U32(0), Type(c.szType),
                                Bytes(12, 0), Str(c.sName.data(), c.sName.size())});
        EXPECT_EQ(f.Written(), want);
    }
}

TEST(MediaBoxHeaders, GoldenBytes) {
    struct Case {
        const char* szName;
        Writer w;
        Make make;
        Bytes want;
    };
    // The word behind each type holds version and flags together, so U32(1) for vmhd means version
    // 0 with flag 1. In dinf the same flag on the "url " entry says that the media is in this very
    // file. Its sizes nest as 12 + 16 = 28 for dref and 28 + 8 = 36 for dinf.
    const Case cases[] = {
        {"vmhd", WriteVmhdBox, Video, Cat({U32(20), Type("vmhd"), U32(1), Bytes(8, 0)})},
        {"smhd", WriteSmhdBox, Audio, Cat({U32(16), Type("smhd"), U32(0), Bytes(4, 0)})},
        {"nmhd", WriteNmhdBox, Od, Cat({U32(12), Type("nmhd"), U32(0)})},
        {"dinf", WriteDinfBox, Video,
         Cat({U32(36), Type("dinf"), U32(28), Type("dref"), U32(0), U32(1), U32(12), Type("url "),
              U32(1)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        ASSERT_EQ(c.w(f.W(), c.make(f)), kOk);
        EXPECT_EQ(f.Written(), c.want);
    }
}

// A hint stream with one sample per entry: (RTP bytes, duration on its
// 90 kHz clock).
StreamRecord* HintWithSamples(MoovFixture& f, const std::vector<std::pair<uint32_t, uint32_t>>& samples) {
    StreamRecord* h = VideoHint(f);
    h->nMediaTimescale = 90000;
    // The sample size stays at 100 while the RTP byte count varies. A rate computed from the wrong
    // field would therefore show, and the largest sample is 100 in each case.
    for (const auto& [nBytes, nTicks] : samples) f.AddSample(h, 0, 100, nTicks)->nRtpBytes = nBytes;
    return h;
}

std::vector<std::pair<uint32_t, uint32_t>> Repeat(uint32_t n, uint32_t nBytes, uint32_t nTicks) {
    return std::vector<std::pair<uint32_t, uint32_t>>(n, {nBytes, nTicks});
}

// The bit rates of a track from its samples: the average over its duration
// and the most bits in any one-second window, never below the average.
TEST(TrackRates, AverageAndOneSecondPeak) {
    struct Case {
        const char* szName;
        std::vector<std::pair<uint32_t, uint32_t>> samples;
        uint32_t nAvg, nMax;
    };
    // 3600 ticks of the 90 kHz clock are 1/25 s, so 50 samples last 2 s and a one-second window
    // holds 25 of them.
    auto burst = Repeat(50, 100, 3600); // 2 s at 25 fps
    for (int i = 20; i < 25; ++i) burst[i].first = 10000;
    auto late = Repeat(50, 100, 3600);
    late.back().first = 20000; // the last second holds it
    // The constant case is 50 * 1000 * 8 bits over 2 s, or 200000. Where the track is shorter than
    // a second, 40000 bits in 0.5 s average 80000, and the peak is raised to match. Without a
    // duration the bits themselves are the rate, 100 * 8 = 800, which avoids a division by zero. A
    // sample that starts exactly one second after another falls outside its window.
    const Case cases[] = {
        {"constant", Repeat(50, 1000, 3600), 200000, 200000},
        // 45 x 100 + 5 x 10000 bytes over 2 s; one second holds the burst
        // and 20 small samples.
        {"burst", burst, 218000, (5 * 10000 + 20 * 100) * 8},
        {"peak at the end", late, (49 * 100 + 20000) * 8 / 2, (24 * 100 + 20000) * 8},
        // 0.5 s: the average over it is above any second's bits.
        {"shorter than a second", Repeat(5, 1000, 9000), 80000, 80000},
        {"no duration at all", Repeat(1, 100, 0), 800, 800},
        // Samples a second apart never share a window.
        {"one per second", {{1000, 90000}, {3000, 90000}, {2000, 90000}}, 16000, 24000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        const TrackRates r = MeasureTrackRates(HintWithSamples(f, c.samples));
        EXPECT_EQ(r.nAvgBitrate, c.nAvg);
        EXPECT_EQ(r.nMaxBitrate, c.nMax);
        EXPECT_EQ(r.nLargestSample, 100u);
    }
    // A media track counts its samples' bytes on its millisecond timeline.
    MoovFixture f;
    StreamRecord* a = Audio(f);
    // Ten samples of 300 bytes and one of 900, each 100 ms long, make 1100 ms. The average is 3900
    // * 8 * 1000 / 1100 = 28363, rounded down. The best second is the last ten samples, 3600 * 8 =
    // 28800.
    f.AddRun(a, 0, 10, 300, 100);
    f.AddSample(a, 0, 900, 100);
    const TrackRates r = MeasureTrackRates(a);
    EXPECT_EQ(r.nAvgBitrate, (10 * 300 + 900) * 8 * 1000 / 1100);
    EXPECT_EQ(r.nMaxBitrate, (9 * 300 + 900) * 8);
    EXPECT_EQ(r.nLargestSample, 900u);
}

// hmhd holds what the hint track's packets are: the largest and the average
// PDU (RTP header included) as the generator counted them, and the measured
// bit rates, whatever the hinted stream was registered with.
TEST(MediaBoxHeaders, HmhdFromThePackets) {
    MoovFixture f;
    StreamRecord* h = HintWithSamples(f, Repeat(50, 1000, 3600));
    // The registered rate is set to a value that differs from the measured 200000, so a writer
    // that copied it would fail the comparison.
    f.aVideo.back().nMaxBitrate = 128000; // as registration stores a 0
    // The sizes are 16-bit fields: 1289 is 0x0509, and the average 50000 / 166 is cut to 301, or
    // 0x012D.
    h->pHintInfo->nLargestPacket = 1289;
    h->pHintInfo->pStats->anCounter[2] = 166; // nump
    h->pHintInfo->pStats->anCounter[0] = 50000; // trpy: 301.2 per packet
    ASSERT_EQ(WriteHmhdBox(f.W(), h), kOk);
    EXPECT_EQ(f.Written(), Cat({U32(28), Type("hmhd"), U32(0), {0x05, 0x09, 0x01, 0x2D}, U32(200000), U32(200000),
                                U32(0)}));
    // No packets at all: zero sizes and rates.
    MoovFixture g;
    // The packet count is 0 here, so the average must not be divided out. Without samples the
    // rates are 0 as well.
    StreamRecord* e = VideoHint(g);
    ASSERT_EQ(WriteHmhdBox(g.W(), e), kOk);
    EXPECT_EQ(g.Written(), Cat({U32(28), Type("hmhd"), U32(0), U32(0), U32(0), U32(0), U32(0)}));
}

TEST(MediaBoxMinf, MediaHeaderPerTrack) {
    struct Case {
        const char* szName;
        Make make;
        const char* szHeader;
    };
    const Case cases[] = {
        {"video", Video, "vmhd"},         {"audio", Audio, "smhd"},
        {"scene", Scene, "nmhd"},         {"object descriptors", Od, "nmhd"},
        {"video hint", VideoHint, "hmhd"}, {"audio hint", AudioHint, "hmhd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        StreamRecord* s = c.make(f);
        // One sample gives the sample table something to describe.
        f.AddSample(s, 48, 100, 40);
        const uint32_t st = WriteMinfBox(f.W(), s);
        const std::vector<Box> top = Children(f.Buf(), 0, f.Pos());
        ASSERT_EQ(Types(top), std::vector<std::string>{"minf"});
        // The walk starts at 8, behind the minf header, and ends at the box's own size, so it also
        // relies on that size having been patched.
        const std::vector<std::string> kids = Types(Children(f.Buf(), 8, top[0].nSize));
        ASSERT_GE(kids.size(), 3u);
        EXPECT_EQ(kids[0], c.szHeader);
        EXPECT_EQ(kids[1], "dinf");
        EXPECT_EQ(kids[2], "stbl");
        EXPECT_EQ(st, kOk);
    }
}

TEST(MediaBoxMinf, KindWithoutMediaHeaderIsUnsupported) {
    MoovFixture f;
    StreamRecord* s = Video(f);
    // The kind is changed in the parameter record the stream was just given, since the factories
    // offer no such kind. The writer has by then emitted the minf header and must still set its
    // size to 8, so the buffer remains a well-formed sequence of boxes.
    f.aParams.back().nKind = 4;
    EXPECT_EQ(WriteMinfBox(f.W(), s), static_cast<uint32_t>(MUX_ERR_UNSUPPORTED));
    EXPECT_EQ(f.Written(), Cat({U32(8), Type("minf")})); // closed, nothing inside
}

TEST(MediaBoxMdia, ChildrenAndTheMediaHeaderRule) {
    MoovFixture f;
    StreamRecord* s = Audio(f);
    f.AddSample(s, 48, 160, 20);
    s->nDuration = kTenSeconds;
    WriteMdiaBox(f.W(kSomeTime), s);
    const std::vector<Box> top = Children(f.Buf(), 0, f.Pos());
    ASSERT_EQ(Types(top), std::vector<std::string>{"mdia"});
    EXPECT_EQ(Types(Children(f.Buf(), 8, top[0].nSize)),
              (std::vector<std::string>{"mdhd", "hdlr", "minf"}));

    // Room for the mdia header and part of mdhd: MUX_FAIL, nothing else, and
    // the mdia size still patched.
    MoovFixture g(8 + 20);
    StreamRecord* t = Audio(g);
    g.AddSample(t, 48, 160, 20);
    EXPECT_EQ(WriteMdiaBox(g.W(kSomeTime), t), kFail);
    // With the size equal to the write position, the truncated output still parses as one box,
    // which the next check relies on.
    EXPECT_EQ(Be(g.Buf(), 4), g.Pos());
    EXPECT_EQ(Types(Children(g.Buf(), 0, g.Pos())), std::vector<std::string>{"mdia"});
    EXPECT_TRUE(g.GuardIntact());
}

TEST(MediaBox, MissingArgumentsWriteNothing) {
    const Writer writers[] = {WriteMdiaBox, WriteMdhdBox, WriteHdlrBox, WriteMinfBox,
                              WriteVmhdBox, WriteSmhdBox, WriteHmhdBox, WriteNmhdBox,
                              WriteDinfBox};
    for (Writer w : writers) {
        MoovFixture f;
        // A video hint stream carries hint data too, so even the hmhd writer lacks nothing but the
        // argument under test.
        StreamRecord* s = VideoHint(f);
        EXPECT_EQ(w(nullptr, s), kParam);
        EXPECT_EQ(w(f.W(), nullptr), kParam);
        EXPECT_EQ(f.Pos(), 0u);
    }
}

TEST(MediaBox, TooSmallBufferNeverWritesPastIt) {
    struct Case {
        const char* szName;
        std::function<uint32_t(const WriterCtx*, StreamRecord*)> w;
        Make make;
        // The exact size of the complete box. A writer that grows or shrinks a box needs this
        // number changed along with the golden bytes.
        uint32_t nSize;
    };
    // mdhd appears twice because its size depends on the clock: Clocked supplies a time of version
    // 0 for 32 bytes and one of version 1 for 44.
    const Case cases[] = {
        {"mdhd v0", [](const WriterCtx* w, StreamRecord* s) { return WriteMdhdBox(Clocked(w, kSomeTime), s); },
         Audio, 32},
        {"mdhd v1", [](const WriterCtx* w, StreamRecord* s) { return WriteMdhdBox(Clocked(w, kFirstV1Time), s); },
         Audio, 44},
        {"hdlr", WriteHdlrBox, Od, 49},
        {"vmhd", WriteVmhdBox, Video, 20},
        {"hmhd", WriteHmhdBox, VideoHint, 28},
        {"nmhd", WriteNmhdBox, Scene, 12},
        {"dinf", WriteDinfBox, Video, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        CapacitySweep(c.make, [&](MoovFixture& f, StreamRecord* s) { return c.w(f.W(), s); },
                      c.nSize);
    }
}

TEST(MediaBox, MdiaTooSmallNeverWritesPastIt) {
    auto make = [](MoovFixture& f) {
        StreamRecord* s = Audio(f);
        f.AddRun(s, 48, 4, 160, 20);
        return s;
    };
    MoovFixture ref;
    // The size of a whole mdia depends on its sample tables, so it is measured on an ample buffer
    // first and not written as a literal. The clock must be the same in both runs, or the mdhd
    // version and with it the size could differ.
    ASSERT_EQ(WriteMdiaBox(ref.W(kSomeTime), make(ref)), kOk);
    CapacitySweep(
        make, [](MoovFixture& f, StreamRecord* s) { return WriteMdiaBox(f.W(kSomeTime), s); },
        ref.Pos(), true);
}

} // namespace
