// Track box family: trak, tkhd, edts/elst, tref, and the track timescale.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "moov_test_fixture.h"

using namespace moovtest;

namespace {

using Make = std::function<StreamRecord*(MoovFixture&)>;

StreamRecord* Vga(MoovFixture& f) { return f.AddVideo(1, 30000, 640, 480); }
StreamRecord* Avc(MoovFixture& f) {
    return f.AddVideo(1, 25000, 320, 240, ORVEX_CODEC_H264_BASELINE);
}
StreamRecord* Aac(MoovFixture& f) { return f.AddAudio(1, ORVEX_CODEC_AAC, 44100); }
StreamRecord* Ulaw(MoovFixture& f) { return f.AddAudio(1, ORVEX_CODEC_ULAW, 8000); }
StreamRecord* Scene(MoovFixture& f) { return f.AddSystem(1, ORVEX_KIND_SCENE); }
StreamRecord* Od(MoovFixture& f) { return f.AddSystem(2, ORVEX_KIND_OD); }
StreamRecord* AvcHint(MoovFixture& f) { return f.AddHint(Avc(f), 2); }
StreamRecord* AacHint(MoovFixture& f) { return f.AddHint(Aac(f), 2); }

Bytes UnityMatrix() {
    Bytes m;
    for (uint32_t v : kUnity) m = Cat({m, U32(v)});
    return m;
}

// Durations in the records count 2^20 units a second, while the header wants movie units of 1/600
// second, so ten seconds become 6000. Width and height are 16.16 fixed point: 640 is 0x0280,
// stored as 0x02800000.
TEST(TrackBoxTkhd, VideoGoldenVersion0) {
    MoovFixture f;
    StreamRecord* s = Vga(f);
    s->nStreamId = 3;
    s->nDuration = kTenSeconds;
    ASSERT_EQ(WriteTkhdBox(f.W(kSomeTime), s), kOk);
    const Bytes want = Cat({U32(92), Type("tkhd"), U32(0x00000007), U32(0xE1234567),
                            U32(0xE1234567), U32(3), U32(0), U32(6000), Bytes(8, 0),
                            {0, 0, 0, 0, 0, 0, 0, 0}, // layer, alternate_group, volume, reserved
                            UnityMatrix(), U32(0x02800000), U32(0x01E00000)});
    EXPECT_EQ(f.Written(), want);
}

// Version 1 widens the two times and the duration from 4 to 8 bytes each: 92 + 3 * 4 = 104. The
// duration needs it here as well, since 600 * 2^32 does not fit 32 bits. Volume 0x0100 is 1.0 in
// 8.8 fixed point.
TEST(TrackBoxTkhd, Version1After2040) {
    MoovFixture f;
    StreamRecord* s = Aac(f);
    s->nDuration = 1ull << 52; // 2^32 s: 600 * 2^32 movie units
    ASSERT_EQ(WriteTkhdBox(f.W(kFirstV1Time + 1), s), kOk);
    const Bytes want = Cat({U32(104), Type("tkhd"), U32(0x01000007), U64(kFirstV1Time + 1),
                            U64(kFirstV1Time + 1), U32(1), U32(0), U64(600ull << 32),
                            Bytes(8, 0), {0, 0, 0, 0, 0x01, 0x00, 0, 0}, UnityMatrix(), U32(0),
                            U32(0)});
    EXPECT_EQ(f.Written(), want);
}

// Hint tracks get flags 0, no volume and no size, even when the track they describe has them.
TEST(TrackBoxTkhd, FlagsVolumeAndSizePerTrack) {
    struct Case {
        const char* szName;
        Make make;
        uint32_t nFlags, nVolume, nWidth, nHeight;
    };
    const Case cases[] = {
        {"audio", Aac, 7, 0x0100, 0, 0},
        {"video 640x480", Vga, 7, 0, 0x02800000, 0x01E00000},
        {"hint of video", [](MoovFixture& f) { return f.AddHint(Vga(f), 2); }, 0, 0, 0, 0},
        {"hint of audio", AacHint, 0, 0, 0, 0},
        {"scene description", Scene, 7, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        ASSERT_EQ(WriteTkhdBox(f.W(kSomeTime), c.make(f)), kOk);
        // The fixed offsets below hold for the 92-byte version 0 layout: volume at 44, behind
        // layer and alternate_group, then the 36-byte matrix from 48 to 83, just before the width
        // at 84.
        ASSERT_EQ(f.Pos(), 92u);
        const uint8_t* p = f.Buf();
        EXPECT_EQ(Be(p + 8, 4), c.nFlags); // version 0
        EXPECT_EQ(Be(p + 44, 2), c.nVolume);
        EXPECT_EQ(Be(p + 84, 4), c.nWidth);
        EXPECT_EQ(Be(p + 88, 4), c.nHeight);
    }
}

// The duration is 6000 in both halves; the clock alone moves the box to version 1, where duration
// and media time grow to 8 bytes each and both box sizes rise by 8. The last value is a media rate
// of 1.0 in 16.16.
TEST(TrackBoxEdts, OneEntryOverTheWholeTrack) {
    MoovFixture f;
    StreamRecord* s = Aac(f);
    s->nDuration = kTenSeconds;
    ASSERT_EQ(WriteEdtsBox(f.W(kSomeTime), s), kOk);
    EXPECT_EQ(f.Written(), Cat({U32(36), Type("edts"), U32(28), Type("elst"), U32(0), U32(1),
                                U32(6000), U32(0), U32(0x00010000)}));

    MoovFixture g;
    StreamRecord* t = Aac(g);
    t->nDuration = kTenSeconds;
    ASSERT_EQ(WriteEdtsBox(g.W(kFirstV1Time), t), kOk);
    EXPECT_EQ(g.Written(), Cat({U32(44), Type("edts"), U32(36), Type("elst"), U32(0x01000000),
                                U32(1), U64(6000), U64(0), U32(0x00010000)}));
}

// With reordered pictures the entry starts at the earliest presentation time
// after the shift (ms, the media timescale), so the first picture shows at 0.
TEST(TrackBoxEdts, MediaTimeIsTheFirstPresentedPicture) {
    struct Case {
        const char* szName;
        std::vector<uint32_t> durations;
        std::vector<int32_t> offsets;
        uint64_t nMediaTime;
    };
    // The shift subtracts the smallest offset, also when it is positive: a constant 120 becomes 0
    // and presentation starts at 0. For the leading picture, offsets 40, -40, 0 become 80, 0, 40;
    // with decode times 0, 40, 80 the pictures show at 80, 40, 120, and the minimum is 40.
    const Case cases[] = {
        {"no offsets", {40, 40, 40}, {0, 0, 0}, 0},
        {"constant offset", {40, 40, 40}, {120, 120, 120}, 0},
        // I0 P4 B2 B1 B3: shifted 80 200 80 0 40, shown at 80 240 160 120 200.
        {"b-pyramid", {40, 40, 40, 40, 40}, {0, 120, 0, -80, -40}, 80},
        // The first decoded picture is shown second.
        {"leading picture", {40, 40, 40}, {40, -40, 0}, 40},
        // Decode times 0, 10, 40: shifted 80, 0, 20, shown at 80, 10, 60.
        {"uneven durations", {10, 30, 40}, {60, -20, 0}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        // Both clocks are run because the media time takes 4 bytes in version 0 and 8 bytes in
        // version 1.
        for (uint64_t nNow : {kSomeTime, kFirstV1Time}) {
            MoovFixture f;
            StreamRecord* s = Avc(f);
            for (size_t i = 0; i < c.durations.size(); ++i) f.AddSample(s, 48 + 100 * i, 100, c.durations[i]);
            f.SetCompositionOffsets(s, c.offsets);
            s->nDuration = kTenSeconds;
            ASSERT_EQ(WriteEdtsBox(f.W(nNow), s), kOk);
            const Bytes want = nNow == kSomeTime
                                   ? Cat({U32(36), Type("edts"), U32(28), Type("elst"), U32(0), U32(1),
                                          U32(6000), U32(uint32_t(c.nMediaTime)), U32(0x00010000)})
                                   : Cat({U32(44), Type("edts"), U32(36), Type("elst"), U32(0x01000000),
                                          U32(1), U64(6000), U64(c.nMediaTime), U32(0x00010000)});
            EXPECT_EQ(f.Written(), want);
        }
    }
}

// Hint tracks and audio keep media time 0 whatever their records carry.
TEST(TrackBoxEdts, OnlyVideoTracksStartLater) {
    MoovFixture f;
    StreamRecord* v = Avc(f);
    f.AddRun(v, 48, 2, 100, 40);
    // Offsets 40 and -40 shift to 80 and 0; at decode times 0 and 40 the pictures show at 80 and
    // 40, so the video entry starts at 40.
    f.SetCompositionOffsets(v, {40, -40});
    StreamRecord* h = f.AddHint(v, 2);
    f.AddRun(h, 400, 2, 60, 40);
    f.SetCompositionOffsets(h, {40, -40});
    StreamRecord* a = f.AddAudio(3);
    f.AddRun(a, 600, 2, 60, 23);
    f.SetCompositionOffsets(a, {40, -40});
    for (StreamRecord* s : {v, h, a}) {
        // The three boxes go one behind the other into the same buffer, so each is read relative
        // to its own start. Media time lies at 28, behind two box headers (16), version and flags
        // (4), entry count (4) and duration (4).
        const uint32_t at = f.Pos();
        ASSERT_EQ(WriteEdtsBox(f.W(kSomeTime), s), kOk);
        EXPECT_EQ(Be(f.Buf() + at + 28, 4), s == v ? 40u : 0u) << s->nStreamId;
    }
}

TEST(TrackBoxTref, HintAndMpodReferences) {
    struct Case {
        const char* szName;
        Make make;
        Bytes want;
    };
    // The low four bits of nKindMask lead to a reference to track 201, the high four to track 101.
    // With both set, 201 comes first and the single mpod box holds two ids, 4 bytes more.
    auto od = [](uint8_t mask) {
        return [mask](MoovFixture& f) {
            StreamRecord* s = Od(f);
            s->nKindMask = mask;
            return s;
        };
    };
    const Case cases[] = {
        {"hint", [](MoovFixture& f) { return f.AddHint(f.AddAudio(5), 6); },
         Cat({U32(20), Type("tref"), U32(12), Type("hint"), U32(5)})},
        {"mpod, video only", od(0x0F), Cat({U32(20), Type("tref"), U32(12), Type("mpod"), U32(201)})},
        {"mpod, audio only", od(0xF0), Cat({U32(20), Type("tref"), U32(12), Type("mpod"), U32(101)})},
        {"mpod, both", od(0xFF),
         Cat({U32(24), Type("tref"), U32(16), Type("mpod"), U32(201), U32(101)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        ASSERT_EQ(WriteTrefBox(f.W(), c.make(f)), kOk);
        EXPECT_EQ(f.Written(), c.want);
    }
    // A track that refers to nothing gets no tref.
    for (Make m : {Make(Vga), Make(Aac), Make(Scene)}) {
        MoovFixture f;
        // The refusal is reported as kParam. ChildrenPerTrack expects kOk for a trak without
        // references, so the trak writer must not pass this status on.
        EXPECT_EQ(WriteTrefBox(f.W(), m(f)), kParam);
        EXPECT_EQ(f.Pos(), 0u);
    }
}

// Children of the one trak written at the start of the fixture's buffer.
std::vector<std::string> TrakChildren(MoovFixture& f) {
    // The trak has to start at offset 0. Anything else yields a marker string that matches no
    // expected list, so the comparison fails with a readable message. Children start at 8, behind
    // the trak header.
    const std::vector<Box> top = Children(f.Buf(), 0, f.Pos());
    if (top.size() != 1 || top[0].sType != "trak") return {"(no trak)"};
    return Types(Children(f.Buf(), 8, top[0].nSize));
}

TEST(TrackBoxTrak, ChildrenPerTrack) {
    using V = std::vector<std::string>;
    // Declared outside the loop because the stream parameters keep a pointer to it, so it has to
    // outlive the write. The length 3 leaves out the terminating zero.
    Blob note{3, reinterpret_cast<const uint8_t*>("(c)")};
    struct Case {
        const char* szName;
        Make make;
        V children;
    };
    // The hint track has a udta although the test attaches no user data, while the media tracks
    // get one just when it is attached. A tref appears for the object descriptor and hint tracks,
    // which refer to others.
    const Case cases[] = {
        {"video", Vga, {"tkhd", "edts", "mdia"}},
        {"audio", Ulaw, {"tkhd", "edts", "mdia"}},
        {"scene description", Scene, {"tkhd", "edts", "mdia"}},
        {"object descriptors", Od, {"tkhd", "edts", "tref", "mdia"}},
        {"hint", AvcHint, {"tkhd", "edts", "tref", "mdia", "udta"}},
        {"media track with user data",
         [&note](MoovFixture& f) {
             StreamRecord* s = Ulaw(f);
             s->pParams->bUserData = 1;
             s->pParams->pUserData = &note;
             return s;
         },
         {"tkhd", "edts", "mdia", "udta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        StreamRecord* s = c.make(f);
        f.AddRun(s, 48, 3, 200, 40);
        s->nDuration = kTenSeconds;
        const uint32_t st = WriteTrakBox(f.W(kSomeTime), s);
        const V kids = TrakChildren(f);
        EXPECT_EQ(st, kOk);
        EXPECT_EQ(kids, c.children);
    }
}

// Half of the 92 tkhd bytes fit, so the shortage arises inside a child and has to make the whole
// trak fail.
TEST(TrackBoxTrak, TrackHeaderThatDoesNotFitFails) {
    // Room for the trak header and half a tkhd.
    MoovFixture f(8 + 46);
    StreamRecord* s = Vga(f);
    f.AddSample(s, 48, 100);
    EXPECT_EQ(WriteTrakBox(f.W(kSomeTime), s), kFail);
    EXPECT_EQ(TrakChildren(f), std::vector<std::string>{"tkhd"}); // incomplete, nothing after
    EXPECT_EQ(Be(f.Buf(), 4), f.Pos());                     // size still patched
    EXPECT_TRUE(f.GuardIntact());
}

TEST(TrackBox, MissingArgumentsWriteNothing) {
    MoovFixture f;
    // A hint track has a reference to write, so kParam from WriteTrefBox below comes from the null
    // argument and not from a track that refers to nothing.
    StreamRecord* s = AvcHint(f);
    WriterCtx stNoConfig = *f.W();
    stNoConfig.pConfig = nullptr;
    EXPECT_EQ(WriteTrakBox(nullptr, s), kParam);
    EXPECT_EQ(WriteTrakBox(&stNoConfig, s), kParam);
    EXPECT_EQ(WriteTrakBox(f.W(), nullptr), kParam);
    EXPECT_EQ(WriteTkhdBox(nullptr, s), kParam);
    EXPECT_EQ(WriteTkhdBox(f.W(), nullptr), kParam);
    EXPECT_EQ(WriteTkhdBox(&stNoConfig, s), kParam);
    EXPECT_EQ(WriteEdtsBox(nullptr, s), kParam);
    EXPECT_EQ(WriteEdtsBox(f.W(), nullptr), kParam);
    EXPECT_EQ(WriteTrefBox(nullptr, s), kParam);
    EXPECT_EQ(WriteTrefBox(f.W(), nullptr), kParam);
    EXPECT_EQ(f.Pos(), 0u);
}

TEST(TrackBox, TooSmallBufferNeverWritesPastIt) {
    struct Case {
        const char* szName;
        std::function<uint32_t(const WriterCtx*, StreamRecord*)> w;
        Make make;
        uint32_t nSize;
    };
    // Clocked sets the time for each tkhd and edts writer because the time picks the version and
    // with it the size. The sizes are exact full lengths: 92 or 104 for tkhd, 36 or 44 for edts,
    // and for tref 20 with one id or 24 with two.
    const Case cases[] = {
        {"tkhd v0", [](const WriterCtx* w, StreamRecord* s) { return WriteTkhdBox(Clocked(w, kSomeTime), s); },
         Vga, 92},
        {"tkhd v1",
         [](const WriterCtx* w, StreamRecord* s) { return WriteTkhdBox(Clocked(w, kFirstV1Time), s); }, Vga,
         104},
        {"edts v0", [](const WriterCtx* w, StreamRecord* s) { return WriteEdtsBox(Clocked(w, kSomeTime), s); }, Aac,
         36},
        {"edts v1", [](const WriterCtx* w, StreamRecord* s) { return WriteEdtsBox(Clocked(w, kFirstV1Time), s); },
         Aac, 44},
        {"tref hint", WriteTrefBox, AacHint, 20},
        {"tref mpod", WriteTrefBox,
         [](MoovFixture& f) {
             StreamRecord* s = Od(f);
             s->nKindMask = 0xFF;
             return s;
         },
         24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        CapacitySweep(c.make, [&](MoovFixture& f, StreamRecord* s) { return c.w(f.W(), s); },
                      c.nSize);
    }
}

TEST(TrackBox, TrakTooSmallNeverWritesPastIt) {
    for (Make make : {Make(Ulaw), Make(AvcHint)}) {
        auto build = [&make](MoovFixture& f) {
            StreamRecord* s = make(f);
            f.AddRun(s, 48, 3, 200, 40);
            return s;
        };
        auto write = [](MoovFixture& f, StreamRecord* s) {
            return WriteTrakBox(f.W(kSomeTime), s);
        };
        // The length of a trak depends on its stream and samples, so a complete run measures it
        // first and the sweep takes that as the full size.
        MoovFixture ref;
        ASSERT_EQ(write(ref, build(ref)), kOk);
        CapacitySweep(build, write, ref.Pos(), true);
    }
}

} // namespace
