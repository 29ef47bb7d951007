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

StreamRecord* Video(MoovFixture& f) { return f.AddVideo(1); }
StreamRecord* Audio(MoovFixture& f) { return f.AddAudio(1, ORVEX_CODEC_ULAW, 8000); }
StreamRecord* Scene(MoovFixture& f) { return f.AddSystem(1, ORVEX_KIND_SCENE); }
StreamRecord* Od(MoovFixture& f) { return f.AddSystem(2, ORVEX_KIND_OD); }
StreamRecord* VideoHint(MoovFixture& f) { return f.AddHint(f.AddVideo(1), 2); }
StreamRecord* AudioHint(MoovFixture& f) { return f.AddHint(f.AddAudio(1), 2); }

TEST(MediaBoxMdhd, FieldsInBothVersions) {
    struct Case {
        const char* szName;
        uint64_t nNow;
        uint64_t nDuration;
        Bytes want;
    };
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
        std::string sName; // with its NUL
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
    const Case cases[] = {
        {"vmhd", WriteVmhdBox, Video, Cat({U32(20), Type("vmhd"), U32(1), Bytes(8, 0)})},
        {"smhd", WriteSmhdBox, Audio, Cat({U32(16), Type("smhd"), U32(0), Bytes(4, 0)})},
        {"nmhd", WriteNmhdBox, Od, Cat({U32(12), Type("nmhd"), U32(0)})},
        {"hmhd of a video hint track, bit rates 0 at registration", WriteHmhdBox, VideoHint,
         Cat({U32(28), Type("hmhd"), U32(0), {0x05, 0xC0, 0x05, 0xC0}, U32(128000), U32(128000),
              U32(0)})},
        {"hmhd of an audio hint track", WriteHmhdBox,
         [](MoovFixture& f) {
             StreamRecord* h = AudioHint(f);
             f.aAudio.back().nMaxBitrate = 96000;
             f.aAudio.back().nAvgBitrate = 64000;
             return h;
         },
         Cat({U32(28), Type("hmhd"), U32(0), {0x05, 0xC0, 0x05, 0xC0}, U32(96000), U32(64000),
              U32(0)})},
        {"hmhd over a stream of another kind", WriteHmhdBox,
         [](MoovFixture& f) { return f.AddHint(Scene(f), 2); },
         Cat({U32(28), Type("hmhd"), U32(0), {0x05, 0xC0, 0x05, 0xC0}, U32(0), U32(0), U32(0)})},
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
        f.AddSample(s, 48, 100, 40);
        const uint32_t st = WriteMinfBox(f.W(), s);
        const std::vector<Box> top = Children(f.Buf(), 0, f.Pos());
        ASSERT_EQ(Types(top), std::vector<std::string>{"minf"});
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
        uint32_t nSize;
    };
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
    ASSERT_EQ(WriteMdiaBox(ref.W(kSomeTime), make(ref)), kOk);
    CapacitySweep(
        make, [](MoovFixture& f, StreamRecord* s) { return WriteMdiaBox(f.W(kSomeTime), s); },
        ref.Pos(), true);
}

} // namespace
