// Movie box family: moov, mvhd, iods and the 1904 clock.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "moov_test_fixture.h"

using namespace moovtest;

namespace {

using V = std::vector<std::string>;

// The matrix in its stored form, nine 32-bit values and thus 36 bytes, for comparison with the
// movie header.
Bytes UnityMatrix() {
    Bytes m;
    for (uint32_t v : kUnity) m = Cat({m, U32(v)});
    return m;
}

// The systems-mode instance: scene (1) and OD (2) streams, then video 201 and
// audio 101, each given a few samples.
struct SystemsMovie : MoovFixture {
    StreamRecord *pScene, *pOd, *pVideo, *pAudio;
    explicit SystemsMovie(int32_t nAudioCodec = ORVEX_CODEC_AAC, uint32_t nCapacity = 1 << 16)
        : MoovFixture(nCapacity) {
        stInst.bSystemsMode = 1;
        // The order of these calls is the order of the stream list and so of the trak boxes. The
        // IDs are deliberately not ascending, as 201 comes before 101, so a test can tell list
        // order from sorting.
        pScene = AddSystem(1, ORVEX_KIND_SCENE);
        pOd = AddSystem(2, ORVEX_KIND_OD);
        pVideo = AddVideo(201, 30000, 320, 240, ORVEX_CODEC_H264_BASELINE);
        pAudio = AddAudio(101, nAudioCodec, 8000);
        // The mask is read only after the four streams exist, so both system streams get the value
        // the instance holds at that point.
        pOd->nKindMask = pScene->nKindMask = stInst.nKindMask;
        // The runs lie end to end in the file: 20 bytes at 48, 30 at 68, then three samples of 500
        // from 98. The video run's result is the offset at which the audio begins.
        AddRun(pScene, 48, 1, 20, 0);
        AddRun(pOd, 68, 1, 30, 0);
        uint64_t off = AddRun(pVideo, 98, 3, 500, 33);
        AddRun(pAudio, off, 5, 160, 20);
    }
};

std::vector<Box> MoovChildren(const MoovFixture& f, uint32_t nStart = 0) {
    const std::vector<Box> top = Children(f.Buf(), nStart, f.Pos());
    // If the output is not exactly one moov, the list comes back empty. The caller's comparison of
    // types then fails instead of reading beyond the box.
    if (top.size() != 1 || top[0].sType != "moov") return {};
    return Children(f.Buf(), nStart + 8, nStart + top[0].nSize);
}

// track_ID of the tkhd inside a trak (version 0).
uint32_t TrackId(const MoovFixture& f, const Box& trak) {
    // The 8 skips the trak header. The 20 covers the tkhd's own header of 8, version and flags of
    // 4 and two times of 4 each. It holds only if tkhd is the first child, and version 1 would
    // move the field by 8.
    return uint32_t(Be(f.Buf() + trak.nOffset + 8 + 20, 4));
}

TEST(MovieBoxClock, SecondsSince1904) {
    // The clock may tick during the call, so the result is held between two readings and not
    // compared with one. 2082844800 is the number of seconds from 1904 to 1970: 24107 days of
    // 86400.
    const time_t before = time(nullptr);
    const uint64_t t = GetTime1904();
    const time_t after = time(nullptr);
    EXPECT_GE(t, uint64_t(before) + 2082844800u);
    EXPECT_LE(t, uint64_t(after) + 2082844800u);
}

TEST(MovieBoxMvhd, GoldenInBothVersions) {
    MoovFixture f;
    StreamRecord* a = f.AddAudio(1);
    a->nDuration = kTenSeconds;
    ASSERT_EQ(WriteMvhdBox(f.W(kSomeTime), &f.stInst), kOk);
    // The part behind the duration is the same in both versions: 80 bytes, which end in
    // next_track_ID, here 2 because the only track has ID 1.
    const Bytes tail = Cat({U32(0x00010000), {0x01, 0x00}, Bytes(10, 0), UnityMatrix(),
                            Bytes(24, 0), U32(2)});
    EXPECT_EQ(f.Written(), Cat({U32(108), Type("mvhd"), U32(0), U32(0xE1234567), U32(0xE1234567),
                                U32(600), U32(6000), tail}));

    MoovFixture g;
    // The shift by 52 is 2^32 s in units of 2^-20 s, and at 600 movie units per second that
    // becomes 600 << 32. Both times and the duration grow by 4 bytes, so 108 becomes 120.
    g.AddAudio(1)->nDuration = 1ull << 52; // 2^32 s: needs the 64-bit field
    ASSERT_EQ(WriteMvhdBox(g.W(kFirstV1Time), &g.stInst), kOk);
    EXPECT_EQ(g.Written(), Cat({U32(120), Type("mvhd"), U32(0x01000000), U64(kFirstV1Time),
                                U64(kFirstV1Time), U32(600), U64(600ull << 32), tail}));

    MoovFixture h;
    h.AddAudio(1);
    ASSERT_EQ(WriteMvhdBox(h.W(kLastV0Time), &h.stInst), kOk);
    EXPECT_EQ(h.Pos(), 108u);
}

// Before 2040 each header takes version 1 exactly when its own duration does
// not fit 32 bits: 2^32 ms and a bit is 2576980380 movie units (mvhd, tkhd
// and elst stay version 0) but 0x100000005 ms in the mdhd.
TEST(MovieBoxMoov, Version1ForADurationPast32Bits) {
    struct Case {
        const char* szName;
        uint64_t nDuration; // 2^-20 s
        uint64_t nMovieUnits, nMs;
    };
    // The middle row separates the two timescales. 4294967301 ms is too large for 32 bits, while
    // at 0.6 units per millisecond it is only 2576980380 movie units.
    const Case aCases[] = {
        {"10 s", kTenSeconds, 6000, 10000},
        {"2^32 ms and a bit", (0x100000005ull << 20) / 1000 + 1, 2576980380u, 0x100000005ull},
        {"2^32 s", 1ull << 52, 600ull << 32, 1000ull << 32},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        StreamRecord* s = f.AddAudio(1);
        f.AddRun(s, 48, 1, 300, 20);
        s->nDuration = c.nDuration;
        uint32_t nLength = 0;
        ASSERT_EQ(WriteMoovBox(f.W(kSomeTime), &f.stInst, &nLength), kOk);
        struct Field {
            std::vector<std::string> path;
            // In mvhd and mdhd the duration follows two times and the timescale, 12 bytes or 20
            // with wide times. In tkhd a track ID and a reserved word come between, which gives 16
            // or 24. In elst only the entry count precedes it, so the offset is 4 in both
            // versions.
            uint32_t nAt0, nAt1; // of the duration behind version and flags, in version 0 and 1
            uint64_t nWant;
        };
        const Field aFields[] = {
            {{"moov", "mvhd"}, 12, 20, c.nMovieUnits},
            {{"moov", "trak", "tkhd"}, 16, 24, c.nMovieUnits},
            {{"moov", "trak", "edts", "elst"}, 4, 4, c.nMovieUnits},
            {{"moov", "trak", "mdia", "mdhd"}, 12, 20, c.nMs},
        };
        for (const Field& fd : aFields) {
            SCOPED_TRACE(fd.path.back());
            const std::vector<Box> hits = boxtest::FindAll(f.Buf(), 0, f.Pos(), fd.path);
            ASSERT_EQ(hits.size(), 1u);
            const uint8_t* p = f.Buf() + hits[0].Body();
            // The expected version is derived for each box from its own value, so one tree may mix
            // versions. The first byte then decides both the offset and the width of the read
            // below.
            EXPECT_EQ(p[0], fd.nWant > 0xFFFFFFFFull ? 1 : 0) << "version";
            const uint32_t at = 4 + (p[0] ? fd.nAt1 : fd.nAt0);
            EXPECT_EQ(Be(p + at, p[0] ? 8 : 4), fd.nWant);
            // elst holds no creation time, so it is left out of this check.
            if (p[0] == 1 && fd.path.back() != "elst") { EXPECT_EQ(Be(p + 4, 8), kSomeTime) << "creation_time"; }
        }
    }
}

TEST(MovieBoxMvhd, DurationIsTheLongestOfAllStreams) {
    struct Case {
        const char* szName;
        uint64_t aDurations[3]; // video, its hint, audio
        uint32_t nWant;
    };
    const Case cases[] = {
        {"video longest", {kTenSeconds, 0, kTenSeconds / 2}, 6000},
        {"audio longest", {kTenSeconds / 2, 0, kTenSeconds}, 6000},
        {"hint stream counts", {kTenSeconds / 2, kTenSeconds, 0}, 6000},
        {"1 s and a little", {0x100400, 0, 0}, 600},
        {"nothing written", {0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        StreamRecord* v = f.AddVideo(1);
        StreamRecord* h = f.AddHint(v, 2);
        StreamRecord* a = f.AddAudio(3); // no samples, still counted
        v->nDuration = c.aDurations[0];
        h->nDuration = c.aDurations[1];
        a->nDuration = c.aDurations[2];
        ASSERT_EQ(WriteMvhdBox(f.W(kSomeTime), &f.stInst), kOk);
        // Offset 24 is the duration in a version 0 box that starts at 0, and 104 is the last word
        // of its 108 bytes. A little over one second is 600.59 units and is cut to 600.
        EXPECT_EQ(Be(f.Buf() + 24, 4), c.nWant);
        // The audio stream has ID 3 and no samples, yet the next free ID must be above it.
        EXPECT_EQ(Be(f.Buf() + 104, 4), 4u); // next_track_ID
    }
}

TEST(MovieBoxIods, SystemsModeGolden) {
    SystemsMovie f;
    ASSERT_EQ(WriteIodsBox(f.W(), &f.stInst), kOk);
    // The size 0x21 counts all 33 bytes, and 0x13 the 19 bytes that follow it. Byte 18 is the
    // audio level, 0x29 for the fixture's default AAC; the next test varies it.
    const Bytes want{0x00, 0x00, 0x00, 0x21, 'i',  'o',  'd',  's',  0x00, 0x00, 0x00,
                     0x00, 0x10, 0x13, 0x00, 0x4F, 0x01, 0x01, 0x29, 0xFE, 0x01, 0x0E,
                     0x04, 0x00, 0x00, 0x00, 0x01, 0x0E, 0x04, 0x00, 0x00, 0x00, 0x02};
    EXPECT_EQ(f.Written(), want);
}

TEST(MovieBoxIods, AudioProfileLevel) {
    struct Case {
        const char* szName;
        int32_t aAudio[2]; // codecs of up to two audio streams, -1 for none
        uint8_t nWant;
    };
    const Case cases[] = {
        // 0xFF: no audio capability required.
        {"no audio", {-1, -1}, 0xFF},
        {"AAC", {ORVEX_CODEC_AAC, -1}, 0x29},
        {"HE-AAC", {ORVEX_CODEC_AAC_SBR, -1}, 0x2C},
        // Registration refuses G.711 in systems mode; a record that has it
        // still names no MPEG-4 audio.
        {"G.711 u-law", {ORVEX_CODEC_ULAW, -1}, 0xFF},
        {"G.711 A-law", {ORVEX_CODEC_ALAW, -1}, 0xFF},
        {"the last MPEG-4 audio stream decides", {ORVEX_CODEC_AAC_SBR, ORVEX_CODEC_AAC}, 0x29},
        {"a later G.711 stream changes nothing", {ORVEX_CODEC_AAC, ORVEX_CODEC_ULAW}, 0x29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        f.stInst.bSystemsMode = 1;
        f.AddSystem(1, ORVEX_KIND_SCENE);
        f.AddSystem(2, ORVEX_KIND_OD);
        f.AddVideo(201);
        // The streams are added in table order, so the second codec is the later one in the list.
        // That order is what the last two cases depend on.
        for (int32_t codec : c.aAudio)
            if (codec >= 0) f.AddAudio(101, codec, 8000);
        ASSERT_EQ(WriteIodsBox(f.W(), &f.stInst), kOk);
        ASSERT_EQ(f.Pos(), 33u);
        EXPECT_EQ(f.Buf()[18], c.nWant);
    }
}

TEST(MovieBoxMoov, SystemsModeTree) {
    SystemsMovie f;
    uint32_t nLength = 0;
    ASSERT_EQ(WriteMoovBox(f.W(kSomeTime), &f.stInst, &nLength), kOk);
    EXPECT_EQ(nLength, f.Pos());
    EXPECT_EQ(Be(f.Buf(), 4), nLength);
    const std::vector<Box> kids = MoovChildren(f);
    ASSERT_EQ(Types(kids), (V{"mvhd", "iods", "trak", "trak", "trak", "trak"}));
    std::vector<uint32_t> ids;
    // The index starts at 2 to pass over mvhd and iods. The IDs must come out in the order of
    // registration, not sorted.
    for (size_t i = 2; i < kids.size(); ++i) ids.push_back(TrackId(f, kids[i]));
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 201, 101}));
    // next_track_ID above every track ID in use, not the stream count + 1 (5).
    EXPECT_EQ(Be(f.Buf() + kids[0].nOffset + 104, 4), 202u);
}

TEST(MovieBoxMoov, StreamsWithoutSamplesGetNoTrakButCount) {
    MoovFixture f;
    StreamRecord* v = f.AddVideo(1);
    f.AddAudio(2); // registered, never written
    f.AddRun(v, 48, 3, 900);
    // The configuration keeps only a pointer to this blob, so the blob has to outlive the call to
    // WriteMoovBox.
    Blob note{3, reinterpret_cast<const uint8_t*>("(c)")};
    f.stConfig.bUserData = 1;
    f.stConfig.pUserData = &note;
    uint32_t nLength = 0;
    ASSERT_EQ(WriteMoovBox(f.W(kSomeTime), &f.stInst, &nLength), kOk);
    const std::vector<Box> kids = MoovChildren(f);
    ASSERT_EQ(Types(kids), (V{"mvhd", "trak", "udta"})); // no iods outside systems mode
    EXPECT_EQ(TrackId(f, kids[1]), 1u);
    // Stream 2 has no trak but its ID stays reserved, so the next one is 3 and not 2.
    EXPECT_EQ(Be(f.Buf() + kids[0].nOffset + 104, 4), 3u); // next_track_ID
}

TEST(MovieBoxMoov, BehindAnFtypInTheSameBuffer) {
    MoovFixture f;
    f.AddRun(f.AddAudio(1, ORVEX_CODEC_ULAW, 8000), 48, 2, 160, 20);
    // Only the position is moved, and the 24 bytes are not filled in. The reported length must
    // exclude them, and the size must be patched at the start of the moov rather than at the start
    // of the buffer.
    f.stCtx.stMoov.nPos = 24; // moov-first: ftyp ahead of it
    uint32_t nLength = 0;
    ASSERT_EQ(WriteMoovBox(f.W(kSomeTime), &f.stInst, &nLength), kOk);
    EXPECT_EQ(nLength, f.Pos() - 24);
    EXPECT_EQ(Be(f.Buf() + 24, 4), nLength);
    EXPECT_EQ(Types(MoovChildren(f, 24)), (V{"mvhd", "trak"}));
}

TEST(MovieBoxMoov, Version1TreeAfter2040) {
    MoovFixture f;
    f.AddRun(f.AddVideo(1), 48, 2, 900);
    uint32_t nLength = 0;
    ASSERT_EQ(WriteMoovBox(f.W(kFirstV1Time), &f.stInst, &nLength), kOk);
    const std::vector<Box> kids = MoovChildren(f);
    ASSERT_EQ(Types(kids), (V{"mvhd", "trak"}));
    // The late clock alone puts these boxes in version 1, although the durations are short. This
    // includes the edit list, which stores no time: its edts is 44 bytes, 8 more than in version
    // 0, as two of its fields widen.
    EXPECT_EQ(kids[0].nSize, 120u);
    const std::vector<Box> trak = Children(f.Buf(), kids[1].nOffset + 8, kids[1].nOffset + kids[1].nSize);
    ASSERT_GE(trak.size(), 3u);
    EXPECT_EQ(trak[0].nSize, 104u); // tkhd
    EXPECT_EQ(trak[1].nSize, 44u);  // edts
    const std::vector<Box> mdia = Children(f.Buf(), trak[2].nOffset + 8, trak[2].nOffset + trak[2].nSize);
    ASSERT_GE(mdia.size(), 1u);
    EXPECT_EQ(mdia[0].nSize, 44u); // mdhd
}

TEST(MovieBoxMoov, BufferEndsAtTheFirstTrak) {
    struct Case {
        const char* szName;
        uint32_t nCapacity;
        uint32_t nStatus;
    };
    // The status depends on where the space runs out. If not even the trak header fits, the result
    // is kMoovBuf; once it is written, a tkhd of 92 bytes that meets only 50 gives kFail. In both
    // cases the moov is closed over what was written.
    const Case cases[] = {
        {"room for moov and mvhd only", 8 + 108, kMoovBuf},
        {"room for the trak header but not its tkhd", 8 + 108 + 8 + 50, kFail},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f(c.nCapacity);
        f.AddRun(f.AddVideo(1), 48, 2, 900);
        uint32_t nLength = 0;
        EXPECT_EQ(WriteMoovBox(f.W(kSomeTime), &f.stInst, &nLength), c.nStatus);
        EXPECT_EQ(nLength, f.Pos()); // the bytes actually written
        EXPECT_EQ(Be(f.Buf(), 4), nLength);
        EXPECT_TRUE(f.GuardIntact());
    }
}

TEST(MovieBoxMoov, FailingMvhdLeavesTheLengthAlone) {
    MoovFixture f(8 + 100);
    f.AddRun(f.AddVideo(1), 48, 2, 900);
    // A failing mvhd ends the call earlier than a failing trak: neither the length nor the size of
    // the moov is stored. The odd starting value proves that the length was not touched, and the
    // size field still holds its initial 0.
    uint32_t nLength = 0xABCD;
    EXPECT_EQ(WriteMoovBox(f.W(kSomeTime), &f.stInst, &nLength), kMoovBuf);
    EXPECT_EQ(nLength, 0xABCDu);
    EXPECT_EQ(Be(f.Buf(), 4), 0u); // size not patched
}

TEST(MovieBoxMoov, MissingArgumentsWriteNothing) {
    MoovFixture f;
    uint32_t nLength = 0;
    EXPECT_EQ(WriteMoovBox(nullptr, &f.stInst, &nLength), kParam);
    EXPECT_EQ(WriteMoovBox(f.W(), nullptr, &nLength), kParam);
    EXPECT_EQ(WriteMoovBox(f.W(), &f.stInst, nullptr), kParam);
    EXPECT_EQ(WriteMvhdBox(f.W(), nullptr), kParam);
    EXPECT_EQ(WriteIodsBox(f.W(), nullptr), kParam);
    // The missing configuration is tried on a copy of the context, which leaves the fixture's own
    // intact for the position check at the end.
    WriterCtx stNoConfig = *f.W();
    stNoConfig.pConfig = nullptr;
    EXPECT_EQ(WriteMoovBox(&stNoConfig, &f.stInst, &nLength), kParam);
    EXPECT_EQ(f.Pos(), 0u);
}

TEST(MovieBox, TooSmallBufferNeverWritesPastIt) {
    auto mvhd = [](MoovFixture& f, Instance* p) {
        return WriteMvhdBox(f.W(kSomeTime), p);
    };
    auto iods = [](MoovFixture& f, Instance* p) { return WriteIodsBox(f.W(), p); };
    auto single = [](MoovFixture& f) {
        f.AddAudio(1);
        return &f.stInst;
    };
    // iods describes the scene and object descriptor streams, so its setup needs systems mode and
    // both of them. For mvhd a single audio stream is enough.
    auto systems = [](MoovFixture& f) {
        f.stInst.bSystemsMode = 1;
        f.AddSystem(1, ORVEX_KIND_SCENE);
        f.AddSystem(2, ORVEX_KIND_OD);
        f.AddAudio(101);
        return &f.stInst;
    };
    {
        SCOPED_TRACE("mvhd");
        CapacitySweep(single, mvhd, 108);
    }
    {
        SCOPED_TRACE("iods");
        CapacitySweep(systems, iods, 33);
    }
}

TEST(MovieBox, MoovTooSmallNeverWritesPastIt) {
    auto make = [](MoovFixture& f) {
        f.stInst.bSystemsMode = 1;
        StreamRecord* sd = f.AddSystem(1, ORVEX_KIND_SCENE);
        StreamRecord* od = f.AddSystem(2, ORVEX_KIND_OD);
        StreamRecord* a = f.AddAudio(101, ORVEX_CODEC_AAC, 16000);
        // Both masks are set as in SystemsMovie, and the runs below are again laid end to end from
        // offset 48.
        od->nKindMask = sd->nKindMask = f.stInst.nKindMask;
        f.AddRun(sd, 48, 1, 20, 0);
        f.AddRun(od, 68, 1, 30, 0);
        f.AddRun(a, 98, 4, 300, 64);
        return &f.stInst;
    };
    // The length of a complete moov is measured in a block of its own, so the reference fixture is
    // gone before the sweep begins.
    uint32_t nFull = 0;
    {
        MoovFixture ref;
        uint32_t nLength = 0;
        Instance* p = make(ref);
        ASSERT_EQ(WriteMoovBox(ref.W(kSomeTime), p, &nLength), kOk);
        nFull = nLength;
    }
    CapacitySweep(
        make,
        [](MoovFixture& f, Instance* p) {
            // This value serves as a mark for "not stored". The length is left alone when the
            // failure comes before the first trak, so it is compared with the write position only
            // if it has changed.
            uint32_t nLength = 0xFFFFFFFF;
            const uint32_t st = WriteMoovBox(f.W(kSomeTime), p, &nLength);
            if (nLength != 0xFFFFFFFF) { EXPECT_EQ(nLength, f.Pos()); }
            return st;
        },
        nFull, true);
}

} // namespace
