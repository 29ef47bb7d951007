// Orvex_LibClose: final headers, both layouts, the moov-first filler and the
// systems-mode command samples.
#include <memory>

#include "box_fixture.h"
#include "ingest_fixture.h"

using namespace ingest_test;

namespace {

struct CloseOutcome {
    uint32_t nStatus;
    FileWriteDesc stMoov{}, stOut{}, stSystems{};
    Bytes aOut;     // the output area's bytes to write
    Bytes aSystems; // the systems buffer's bytes to write
    Bytes aMoov;    // the moov buffer's bytes to write
};

CloseOutcome Close(Muxer& m, uint32_t nOutRoom = 16, uint32_t nSystemsRoom = 256, uint32_t nSystemsUsed = 0) {
    CloseOutcome o{};
    Bytes out(nOutRoom + 4, 0xEE), sys(nSystemsRoom + 4, 0xEE);
    BufDesc stOut{out.data(), 4, nOutRoom + 4}, stSys{sys.data(), 4, nSystemsRoom + 4};
    o.stSystems.nLength = nSystemsUsed;
    CloseRequest r{&o.stMoov, &stOut, &o.stOut, &stSys, &o.stSystems};
    o.nStatus = Orvex_LibClose(&r, &m.h);
    o.aOut.assign(out.begin() + 4, out.begin() + 4 + std::min(o.stOut.nLength, nOutRoom));
    o.aSystems.assign(sys.begin() + 4, sys.begin() + 4 + std::min(o.stSystems.nLength, nSystemsRoom));
    o.aMoov.assign(m.moov.data(), m.moov.data() + std::min(o.stMoov.nLength, m.moov.nSize));
    return o;
}

Bytes Cat2(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

const Bytes kFree8 = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
Bytes Mdat32(uint32_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 'm', 'd', 'a', 't'}; }

// The worked layout: media-first, one video stream of 1000 and 500 bytes.
TEST(Close, MediaFirstLayout) {
    Muxer m;
    const uint32_t id = m.Video();
    ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(1000, 1), 40, 1).nStatus);
    ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(500, 2)).nStatus);
    Instance* const hBefore = m.h;
    const CloseOutcome o = Close(m);
    ASSERT_STATUS(MUX_OK, o.nStatus);
    EXPECT_EQ(m.h, nullptr);
    EXPECT_NE(hBefore, nullptr);
    EXPECT_EQ(o.stOut.nLength, 16u);
    EXPECT_EQ(o.stOut.bAbsolute, 1u);
    EXPECT_EQ(o.stOut.nPosition, 20u);
    EXPECT_EQ(o.aOut, Cat2(kFree8, Mdat32(1508)));
    EXPECT_EQ(o.stMoov.bAbsolute, 1u);
    EXPECT_EQ(o.stMoov.nPosition, 1536u);
    ASSERT_GE(o.aMoov.size(), 8u);
    EXPECT_EQ(Be32(o.aMoov.data()), o.stMoov.nLength);
    EXPECT_EQ(std::string(o.aMoov.begin() + 4, o.aMoov.begin() + 8), "moov");
}

// The close reads the clock once: mvhd, tkhd and mdhd carry that one second
// as creation and modification time.
TEST(Close, MovieTimesAreOneReadingOfTheClock) {
    Muxer m;
    const uint32_t id = m.Video();
    ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(1000, 1), 40, 1).nStatus);
    const uint64_t nBefore = GetTime1904();
    const CloseOutcome o = Close(m);
    const uint64_t nAfter = GetTime1904();
    ASSERT_STATUS(MUX_OK, o.nStatus);
    ASSERT_LE(nAfter, 0xFFFFFFFFull) << "version 1 from 2040 on";
    std::vector<uint64_t> times;
    for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{
             {"moov", "mvhd"}, {"moov", "trak", "tkhd"}, {"moov", "trak", "mdia", "mdhd"}}) {
        const std::vector<boxtest::Box> hits = boxtest::FindAll(o.aMoov, path);
        ASSERT_EQ(hits.size(), 1u) << path.back();
        const uint8_t* p = o.aMoov.data() + hits[0].Body();
        EXPECT_EQ(Be32(p + 4), Be32(p + 8)) << path.back() << ": creation and modification";
        times.push_back(Be32(p + 4));
    }
    EXPECT_GE(times[0], nBefore);
    EXPECT_LE(times[0], nAfter);
    EXPECT_EQ(times, std::vector<uint64_t>(3, times[0]));
}

// stsz gives one size for all exactly when every written sample has it.
TEST(Close, StszFollowsTheWrittenSizes) {
    struct Case {
        const char* szName;
        std::vector<uint32_t> sizes;
        Bytes want; // stsz body after version and flags
    };
    const Bytes kThreeOf100 = {0, 0, 0, 100, 0, 0, 0, 3};
    const Case aCases[] = {
        {"equal", {100, 100, 100}, kThreeOf100},
        {"the last differs", {100, 100, 90}, {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 100, 0, 0, 0, 100, 0, 0, 0, 90}},
        {"the middle one differs", {100, 90, 100}, {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 100, 0, 0, 0, 90, 0, 0, 0, 100}},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szName);
        Muxer m;
        const uint32_t id = m.Video();
        for (uint32_t n : c.sizes) ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(n, 1)).nStatus);
        const CloseOutcome o = Close(m);
        ASSERT_STATUS(MUX_OK, o.nStatus);
        const auto stsz = boxtest::FindAll(o.aMoov, {"moov", "trak", "mdia", "minf", "stbl", "stsz"});
        ASSERT_EQ(stsz.size(), 1u);
        EXPECT_EQ(Bytes(o.aMoov.begin() + stsz[0].Body() + 4, o.aMoov.begin() + stsz[0].End()), c.want);
    }
}

TEST(Close, FinalHeadersAtThe32BitBoundary) {
    for (uint64_t nPayload : {0xFFFFFFF7ull, 0xFFFFFFF8ull}) {
        Muxer m;
        const uint32_t id = m.Video();
        ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(100, 1)).nStatus);
        m.Ctx()->nMdatPayload = nPayload; // as if the rest of the media had been written
        const CloseOutcome o = Close(m);
        ASSERT_EQ(o.stOut.nLength, 16u);
        const Bytes expected = nPayload == 0xFFFFFFF7ull
                                   ? Cat2(kFree8, Mdat32(0xFFFFFFFF))
                                   : Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0x08};
        EXPECT_EQ(o.aOut, expected);
        // The media keeps its place behind the 16 bytes either way.
        EXPECT_EQ(FindStream(reinterpret_cast<Instance*>(m.work.data()), id)->pFirstSample->nOffset, 36u);
        EXPECT_STATUS(MUX_OK, o.nStatus);
        EXPECT_EQ(o.stOut.nPosition, 20u);
    }
}

// Moov-first: ftyp, moov and a free box fill the reserved region exactly.
TEST(Close, MoovFirstFiller) {
    const auto make = [](uint32_t nMoovSize) {
        auto m = std::make_unique<Muxer>(1 << 16, nMoovSize, false);
        m->stOpen.bMoovFirst = 1;
        EXPECT_NE(m->Open(), nullptr);
        const uint32_t id = m->Audio();
        EXPECT_STATUS(MUX_OK, m->Write(id, Bytes(160, 1)).nStatus);
        EXPECT_STATUS(MUX_OK, m->Write(id, Bytes(160, 2)).nStatus);
        std::memset(m->moov.data(), 0xEE, nMoovSize);
        return m;
    };
    auto big = make(4096);
    const CloseOutcome o = Close(*big);
    ASSERT_STATUS(MUX_OK, o.nStatus);
    const Bytes& mv = o.aMoov;
    ASSERT_GE(mv.size(), 28u);
    EXPECT_EQ(Bytes(mv.begin(), mv.begin() + 20),
              (Bytes{0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'}));
    const uint32_t nMoov = Be32(&mv[20]);
    EXPECT_EQ(std::string(mv.begin() + 24, mv.begin() + 28), "moov");
    ASSERT_EQ(o.stMoov.nLength, 20 + nMoov + 8);
    // The free box's size reaches to the end of the reserve; its body is the
    // gap in the file, never written.
    const uint32_t r = 4096 - 20 - nMoov;
    EXPECT_EQ(Bytes(mv.begin() + 20 + nMoov, mv.end()),
              (Bytes{uint8_t(r >> 24), uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r), 'f', 'r', 'e', 'e'}));
    EXPECT_EQ(big->moov.data()[o.stMoov.nLength], 0xEE);
    EXPECT_EQ(o.stMoov.bAbsolute, 1u);
    EXPECT_EQ(o.stMoov.nPosition, 0u);
    EXPECT_EQ(o.stOut.bAbsolute, 1u);
    EXPECT_EQ(o.stOut.nPosition, 4096u);
    EXPECT_EQ(o.aOut, Cat2(kFree8, Mdat32(328)));

    // Reserves that leave 5, 8 and 0 bytes behind the moov box.
    for (uint32_t nLeft : {5u, 8u, 0u}) {
        auto m = make(20 + nMoov + nLeft);
        const CloseOutcome t = Close(*m);
        ASSERT_STATUS(MUX_OK, t.nStatus) << nLeft;
        EXPECT_EQ(Be32(&t.aMoov[20]), nMoov) << "the moov box does not depend on the reserve";
        const Bytes tail(t.aMoov.begin() + 20 + nMoov, t.aMoov.end());
        if (nLeft == 5) {
            EXPECT_EQ(t.stMoov.nLength, 20 + nMoov + 5);
            EXPECT_EQ(tail, Bytes(5, 0));
        } else if (nLeft == 8) {
            EXPECT_EQ(tail, kFree8);
        } else {
            EXPECT_TRUE(tail.empty());
        }
        EXPECT_EQ(t.stOut.nPosition, 20 + nMoov + nLeft);
    }
}

TEST(Close, Refusals) {
    Muxer m;
    const uint32_t id = m.Video();
    ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(10, 1)).nStatus);
    Bytes out(32);
    BufDesc stOut{out.data(), 0, 32}, bad{out.data(), 32, 32}, none{nullptr, 0, 32};
    FileWriteDesc a{}, b{};
    const CloseRequest good{&a, &stOut, &b, nullptr, nullptr};
    const CloseRequest aBad[] = {
        {nullptr, &stOut, &b, nullptr, nullptr},
        {&a, nullptr, &b, nullptr, nullptr},
        {&a, &stOut, nullptr, nullptr, nullptr},
        {&a, &bad, &b, nullptr, nullptr},
        {&a, &none, &b, nullptr, nullptr},
    };
    for (const auto& r : aBad) EXPECT_STATUS(MUX_ERR_PARAM, Orvex_LibClose(&r, &m.h));
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_LibClose(nullptr, &m.h));
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_LibClose(&good, nullptr));
    Instance* hNull = nullptr;
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_LibClose(&good, &hNull));
    EXPECT_NE(m.h, nullptr);

    // Final headers that do not fit.
    BufDesc tight{out.data(), 0, 15};
    const CloseRequest shortOut{&a, &tight, &b, nullptr, nullptr};
    EXPECT_STATUS(MUX_ERR_OUTBUF, Orvex_LibClose(&shortOut, &m.h));
    EXPECT_NE(m.h, nullptr);

    ASSERT_STATUS(MUX_OK, Orvex_LibClose(&good, &m.h));
    EXPECT_EQ(m.h, nullptr);
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_LibClose(&good, &m.h)); // second close
}

TEST(Close, MoovThatDoesNotFitKeepsTheHandle) {
    Muxer m(1 << 16, 40); // room for the budget of two samples, not for a moov box
    const uint32_t id = m.Video();
    ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(10, 1)).nStatus);
    const CloseOutcome o = Close(m);
    EXPECT_NE(o.nStatus, static_cast<uint32_t>(MUX_OK));
    EXPECT_NE(m.h, nullptr);
    EXPECT_LE(m.Ctx()->stMoov.nPos, 40u);
}

TEST(Close, SystemsModeRefusesMissingSystemsBuffer) {
    Muxer m(1 << 16, 1 << 16, false);
    m.stOpen.bSystemsMode = 1;
    ASSERT_NE(m.Open(), nullptr);
    Bytes out(32);
    BufDesc stOut{out.data(), 0, 32};
    FileWriteDesc a{}, b{}, c{};
    const CloseRequest noBuf{&a, &stOut, &b, nullptr, &c}, noWrite{&a, &stOut, &b, &stOut, nullptr};
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_LibClose(&noBuf, &m.h));
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_LibClose(&noWrite, &m.h));
}

// ---- Systems mode ------------------------------------------------------------

struct SystemsCase {
    const char* szName;
    bool bVideo, bAudio;
    Bytes aScene, aOd;
};

// Systems mode takes only streams an object descriptor can describe: an
// H.264 frame whose sample has n bytes, and an ADTS frame whose sample has n.
Bytes H264Frame(uint32_t n) {
    Bytes b = {0, 0, 0, 1, 0x65};
    b.resize(n, 1);
    return b;
}
Bytes AacFrame(uint32_t n) {
    Bytes b = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC};
    b.resize(7 + n, 2);
    return b;
}

TEST(Close, SystemsModeCommandSamples) {
    const Bytes sceneVideo = {0xC0, 0x10, 0x12, 0x61, 0x04, 0x1F, 0xC0, 0x00, 0x00, 0x1F,
                              0xC0, 0x00, 0x00, 0x44, 0x28, 0x22, 0x82, 0x9F, 0x80};
    const Bytes sceneAudio = {0xC0, 0x10, 0x12, 0x81, 0x93, 0x02, 0xA0, 0x57, 0xC0};
    const Bytes sceneBoth = {0xC0, 0x10, 0x12, 0x81, 0x93, 0x02, 0xA0, 0x57, 0x26, 0x10, 0x41, 0xFC,
                             0x00, 0x00, 0x01, 0xFC, 0x00, 0x00, 0x04, 0x42, 0x82, 0x28, 0x29, 0xF8};
    const Bytes odVideo = {0x01, 0x08, 0x11, 0x06, 0x05, 0x1F, 0x0F, 0x02, 0x00, 0x01};
    const Bytes odAudio = {0x01, 0x08, 0x11, 0x06, 0x02, 0x9F, 0x0F, 0x02, 0x00, 0x01};
    const Bytes odBoth = {0x01, 0x10, 0x11, 0x06, 0x05, 0x1F, 0x0F, 0x02, 0x00,
                          0x01, 0x11, 0x06, 0x02, 0x9F, 0x0F, 0x02, 0x00, 0x02};
    const SystemsCase aCases[] = {
        {"video only", true, false, sceneVideo, odVideo},
        {"audio only", false, true, sceneAudio, odAudio},
        {"video and audio", true, true, sceneBoth, odBoth},
    };
    for (const auto& c : aCases) {
        Muxer m(1 << 16, 1 << 16, false);
        m.stOpen.bSystemsMode = 1;
        ASSERT_NE(m.Open(), nullptr);
        uint64_t nMedia = 0;
        if (c.bVideo) {
            ASSERT_EQ(m.Video(ORVEX_CODEC_H264_MAIN), 201u);
            ASSERT_STATUS(MUX_OK, m.Write(201, H264Frame(300), 40, 1).nStatus);
            nMedia += 300;
        }
        if (c.bAudio) {
            ASSERT_EQ(m.Audio(ORVEX_CODEC_AAC), 101u);
            ASSERT_STATUS(MUX_OK, m.Write(101, AacFrame(160)).nStatus);
            nMedia += 160;
        }
        const uint64_t nMediaEnd = m.h->nFileOffset;
        Instance* const h = m.h;
        const CloseOutcome o = Close(m);
        ASSERT_STATUS(MUX_OK, o.nStatus) << c.szName;
        const uint32_t nCommands = static_cast<uint32_t>(c.aScene.size() + c.aOd.size());
        EXPECT_EQ(o.aSystems, Cat2(c.aScene, c.aOd)) << c.szName;
        EXPECT_EQ(o.stSystems.nLength, nCommands);
        EXPECT_EQ(o.stSystems.bAbsolute, 1u);
        EXPECT_EQ(o.stSystems.nPosition, nMediaEnd) << c.szName;
        EXPECT_EQ(o.stMoov.nPosition, nMediaEnd + nCommands);
        EXPECT_EQ(o.aOut, Cat2(kFree8, Mdat32(static_cast<uint32_t>(nMedia + nCommands + 8)))) << c.szName;

        const StreamRecord* scene = FindStream(h, 1);
        const StreamRecord* od = FindStream(h, 2);
        const uint8_t nMask = (c.bVideo ? 0x0F : 0) | (c.bAudio ? 0xF0 : 0);
        for (const StreamRecord* s : {scene, od}) {
            ASSERT_EQ(s->nSampleCount, 1u) << c.szName;
            EXPECT_EQ(s->nDuration, 1u << 20);
            EXPECT_EQ(s->nKindMask, nMask);
            EXPECT_EQ(s->pFirstSample->nRate, 1000u);
            EXPECT_EQ(s->pFirstSample->nDurationMs, 1000u); // stts agrees with the one-second mdhd
        }
        EXPECT_EQ(Samples(scene), (std::vector<std::pair<uint64_t, uint32_t>>{{nMediaEnd, uint32_t(c.aScene.size())}}));
        EXPECT_EQ(Samples(od), (std::vector<std::pair<uint64_t, uint32_t>>{
                                   {nMediaEnd + c.aScene.size(), uint32_t(c.aOd.size())}}));
    }
}

// Bytes already in the systems buffer would land in front of the scene sample,
// over the end of the media data (the mdat counts only the samples): refused.
TEST(Close, SystemsBytesAlreadyInTheBufferAreRefused) {
    Muxer m(1 << 16, 1 << 16, false);
    m.stOpen.bSystemsMode = 1;
    ASSERT_NE(m.Open(), nullptr);
    m.Audio(ORVEX_CODEC_AAC);
    ASSERT_STATUS(MUX_OK, m.Write(101, AacFrame(160)).nStatus);
    EXPECT_STATUS(MUX_ERR_PARAM, Close(m, 16, 256, 5).nStatus);
    EXPECT_NE(m.h, nullptr);
    EXPECT_STATUS(MUX_OK, Close(m).nStatus);
}

TEST(Close, SystemsBufferTooSmallFails) {
    Muxer m(1 << 16, 1 << 16, false);
    m.stOpen.bSystemsMode = 1;
    ASSERT_NE(m.Open(), nullptr);
    m.Audio(ORVEX_CODEC_AAC);
    ASSERT_STATUS(MUX_OK, m.Write(101, AacFrame(160)).nStatus);
    EXPECT_STATUS(MUX_FAIL, Close(m, 16, 12).nStatus); // the scene sample fits, the OD one does not
    EXPECT_NE(m.h, nullptr);
}

// A systems-mode instance closed before any media write: the leading boxes
// land in the systems buffer, in front of the command samples, and every
// descriptor still points at a consistent place.
TEST(Close, SystemsModeWithoutMediaWrites) {
    Muxer m(1 << 16, 1 << 16, false);
    m.stOpen.bSystemsMode = 1;
    ASSERT_NE(m.Open(), nullptr);
    const CloseOutcome o = Close(m);
    ASSERT_STATUS(MUX_OK, o.nStatus);
    EXPECT_EQ(o.stSystems.nLength, 36u + 24u + 18u);
    EXPECT_EQ(o.stSystems.nPosition, 0u);
    EXPECT_EQ(std::string(o.aSystems.begin() + 4, o.aSystems.begin() + 8), "ftyp");
    EXPECT_EQ(o.stOut.nPosition, 20u);
    EXPECT_EQ(o.aOut, Cat2(kFree8, Mdat32(8 + 42)));
    EXPECT_EQ(o.stMoov.nPosition, 36u + 42u);
}

// A failed write between good ones changes nothing the close produces.
TEST(Close, FailedWritesDoNotShowInTheClose) {
    Muxer a, b;
    const uint32_t ia = a.Video(), ib = b.Video();
    ASSERT_STATUS(MUX_ERR_OUTBUF, a.Write(ia, Bytes(100, 1), 40, 1, 50).nStatus);
    for (Muxer* m : {&a, &b}) ASSERT_STATUS(MUX_OK, m->Write(1, Bytes(100, 1)).nStatus);
    ASSERT_STATUS(MUX_ERR_OUTBUF, a.Write(ia, Bytes(100, 1), 40, 1, 50).nStatus);
    for (Muxer* m : {&a, &b}) ASSERT_STATUS(MUX_OK, m->Write(1, Bytes(70, 3)).nStatus);
    (void)ib;
    const CloseOutcome oa = Close(a), ob = Close(b);
    ASSERT_STATUS(MUX_OK, oa.nStatus);
    ASSERT_STATUS(MUX_OK, ob.nStatus);
    EXPECT_EQ(oa.aOut, ob.aOut);
    EXPECT_EQ(oa.stOut.nPosition, ob.stOut.nPosition);
    EXPECT_EQ(oa.stMoov.nPosition, ob.stMoov.nPosition);
    EXPECT_EQ(oa.stMoov.nLength, ob.stMoov.nLength);
}

} // namespace

// Without a single successful write nothing was handed out in the media-first
// layout (no ftyp), and the final headers would overwrite the moov at offset
// 0: the close refuses. Moov-first has its own places for both and finishes.
TEST(Close, NothingWrittenRefusedOnlyWhereThePiecesWouldOverlap) {
    {
        Muxer m;
        const uint32_t id = m.Video();
        ASSERT_STATUS(MUX_ERR_OUTBUF, m.Write(id, Bytes(100, 1), 40, 1, 8).nStatus);
        EXPECT_STATUS(MUX_FAIL, Close(m).nStatus);
        EXPECT_NE(m.h, nullptr);
    }
    {
        Muxer m(1 << 16, 4096, false);
        m.stOpen.bMoovFirst = 1;
        ASSERT_NE(m.Open(), nullptr);
        m.Video();
        const CloseOutcome o = Close(m);
        ASSERT_STATUS(MUX_OK, o.nStatus);
        EXPECT_EQ(o.stMoov.nPosition, 0u);
        EXPECT_EQ(o.stOut.nPosition, 4096u);
    }
}

// Buffers sized exactly by the estimate hold a file of one to many tracks of
// a sample each (a debug build also counts the moov against the estimate at
// the close). The allowance was once one per file: 53 such tracks outgrew it
// and their close failed.
TEST(Close, BuffersOfTheEstimateHoldManyTracks) {
    for (uint32_t nTracks : {1u, 8u, 25u, 26u, 64u, 200u}) {
        std::vector<EstimateEntry> aEntries(nTracks);
        std::vector<const EstimateEntry*> apEntries;
        for (EstimateEntry& e : aEntries) {
            e = EstimateEntry{};
            e.nFrames = 1;
            apEntries.push_back(&e);
        }
        EstimateInput in{};
        in.nStreams = nTracks;
        in.ppEntries = apEntries.data();
        EstimateResult r{};
        ASSERT_STATUS(MUX_OK, Orvex_EstimateBuffSize(&in, &r));
        Muxer m(r.nWorkAreaSize, r.nMoovBufferSize);
        ASSERT_NE(m.h, nullptr);
        for (uint32_t i = 0; i < nTracks; ++i) ASSERT_STATUS(MUX_OK, m.Write(m.Video(), Bytes(10, 1)).nStatus) << i;
        EXPECT_STATUS(MUX_OK, Close(m).nStatus) << nTracks;
    }
}

