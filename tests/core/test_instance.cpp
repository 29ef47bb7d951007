// Instance open, the work-area arena, the buffer estimate and status names.
#include <climits>

#include "ingest_fixture.h"

using namespace ingest_test;

namespace {

// ---- Arena -------------------------------------------------------------------

TEST(Arena, CarveNeedsOneByteMoreThanAsked) {
    // The context is filled by hand with 144 bytes already in use, so the test runs Carve alone,
    // without an open. With a size of 208 a request for 64 would end exactly at the limit. The
    // carve test is strict, so this returns null and leaves nWorkUsed at 144.
    alignas(8) uint8_t area[256] = {};
    BufCtx c{};
    c.pWorkArea = area;
    c.nWorkUsed = 144;
    c.nWorkSize = 144 + 64;
    EXPECT_EQ(Carve(&c, 64), nullptr);
    EXPECT_EQ(c.nWorkUsed, 144u);
    // One more byte of size turns the same request into a success. The result is the base plus the
    // old nWorkUsed, and the one byte left over can never be handed out.
    c.nWorkSize = 144 + 65;
    EXPECT_EQ(Carve(&c, 64), area + 144);
    EXPECT_EQ(c.nWorkSize - c.nWorkUsed, 1u);
}

// A size of 5 is charged as 8, the next multiple of four, while a size of 0 yields null instead of
// an empty block. The second carve starts at the base, which shows that the refused one consumed
// nothing. ReleaseTo takes an absolute fill level, not a number of bytes to give back.
TEST(Arena, CarveRoundedRoundsToFourAndRefusesZero) {
    alignas(8) uint8_t area[64] = {};
    BufCtx c{};
    c.pWorkArea = area;
    c.nWorkSize = 64;
    EXPECT_EQ(CarveRounded(&c, 0), nullptr);
    EXPECT_EQ(CarveRounded(&c, 5), area);
    EXPECT_EQ(c.nWorkUsed, 8u);
    ReleaseTo(&c, 0);
    EXPECT_EQ(c.nWorkUsed, 0u);
}

// ---- Estimate ----------------------------------------------------------------

struct EstimateCase {
    const char* szName;
    // Each entry gives the frame count, then flags for hinted, constant duration and constant
    // size, in the order the case names use them.
    std::vector<EstimateEntry> aEntries;
    uint32_t nWork;
    uint32_t nMoov;
};

TEST(Estimate, Figures) {
    // The literals in the table are worked out for a 48-byte sample record. If the record changes
    // size, this assertion stops the test before the figures mislead.
    const int64_t kS = sizeof(SampleRecord);
    ASSERT_EQ(kS, 48);
    // The base is 25600, and each frame adds 48, so 100 frames give 30400. A hinted stream adds
    // another 48 per frame and 10240 once: 25600 + 9600 + 10240 = 45440. Constant duration and
    // size together take 12 bytes off the moov figure for each frame after the first, 30400 - 12 *
    // 99 = 29212. With 0 frames the count less one is -1, so constant duration adds 8 instead.
    const EstimateCase aCases[] = {
        {"no entries", {}, 25600, 25600},
        {"100 frames", {{100, 0, 0, 0}}, 30400, 30400},
        {"100 frames hinted", {{100, 1, 0, 0}}, 45440, 45440},
        {"100 frames constant duration and size", {{100, 0, 1, 1}}, 30400, 29212},
        {"0 frames constant duration", {{0, 0, 1, 0}}, 25600, 25608},
        {"300 + 470 frames, both hinted", {{300, 1, 0, 0}, {470, 1, 0, 0}}, 120000, 120000},
        // 48 * 89477951 + 25600 = 0xFFFFFFD0, still representable.
        {"just below 2^32", {{89477951, 0, 0, 0}}, 0xFFFFFFD0u, 0xFFFFFFD0u},
        // One frame more reaches 2^32 exactly, which a 32-bit sum wraps to 0.
        {"reaching 2^32 saturates", {{89477952, 0, 0, 0}}, 0xFFFFFFFCu, 0xFFFFFFFCu},
        {"largest counts, hinted", {{INT32_MAX, 1, 0, 0}, {INT32_MAX, 1, 0, 0}}, 0xFFFFFFFCu, 0xFFFFFFFCu},
        // The savings bring the moov figure back below the limit.
        {"work saturates, moov does not", {{89477952, 0, 1, 1}}, 0xFFFFFFFCu, 25600 + 48 * 89477952ull - 12 * 89477951ull},
    };
    for (const auto& c : aCases) {
        // The estimate takes an array of pointers, so this one is built from the case's entries.
        // It points into aCases and is valid only while that array lives.
        std::vector<const EstimateEntry*> pp;
        for (const auto& e : c.aEntries) pp.push_back(&e);
        EstimateInput in{static_cast<uint16_t>(pp.size()), pp.data()};
        // The result starts at 1 and 1, so a figure that the call left unwritten would not match
        // the expected value.
        EstimateResult r{1, 1};
        EXPECT_STATUS(MUX_OK, Orvex_EstimateBuffSize(&in, &r)) << c.szName;
        EXPECT_EQ(r.nWorkAreaSize, c.nWork) << c.szName;
        EXPECT_EQ(r.nMoovBufferSize, c.nMoov) << c.szName;
    }
}

TEST(Estimate, ManyEntriesNeverWrap) {
    // 65535 is the largest count the 16-bit nStreams can carry. Each entry needs about 2.06 *
    // 10^11 bytes and the sum is about 1.35 * 10^16, far past 32 bits but well inside 64. Both
    // figures must stop at 0xFFFFFFFC, the highest multiple of four in 32 bits.
    std::vector<EstimateEntry> a(65535, EstimateEntry{INT32_MAX, 1, 0, 0});
    std::vector<const EstimateEntry*> pp;
    for (const auto& e : a) pp.push_back(&e);
    EstimateInput in{65535, pp.data()};
    EstimateResult r{};
    EXPECT_STATUS(MUX_OK, Orvex_EstimateBuffSize(&in, &r));
    EXPECT_EQ(r.nWorkAreaSize, 0xFFFFFFFCu);
    EXPECT_EQ(r.nMoovBufferSize, 0xFFFFFFFCu);
}

TEST(Estimate, NullArgumentsFail) {
    // A count of 0 is valid in itself, as the "no entries" case shows, so the first two calls fail
    // only for the null argument. With a count of 1, first the missing list and then a null
    // pointer inside the list must be refused.
    EstimateInput in{0, nullptr};
    EstimateResult r{};
    EXPECT_STATUS(MUX_FAIL, Orvex_EstimateBuffSize(nullptr, &r));
    EXPECT_STATUS(MUX_FAIL, Orvex_EstimateBuffSize(&in, nullptr));
    in.nStreams = 1;
    EXPECT_STATUS(MUX_FAIL, Orvex_EstimateBuffSize(&in, &r));
    const EstimateEntry* pNull = nullptr;
    in.ppEntries = &pNull;
    EXPECT_STATUS(MUX_FAIL, Orvex_EstimateBuffSize(&in, &r));
}

// The estimate is meant to be enough: a stream of n frames of its figures
// takes n writes and a close.
TEST(Estimate, FiguresCarryTheFramesTheyWereMadeFor) {
    const EstimateEntry v{200, 1, 0, 0}, a{300, 0, 0, 0};
    const EstimateEntry* pp[] = {&v, &a};
    EstimateInput in{2, pp};
    EstimateResult r{};
    ASSERT_STATUS(MUX_OK, Orvex_EstimateBuffSize(&in, &r));
    // Both buffers get exactly the estimated sizes, with no margin. For the work area that is
    // 25600 + 200 * 96 + 10240 + 300 * 48 = 69440 bytes.
    Muxer m(r.nWorkAreaSize, r.nMoovBufferSize);
    ASSERT_NE(m.h, nullptr);
    const uint32_t nVideo = m.Video(ORVEX_CODEC_H264_MAIN, true);
    const uint32_t nAudio = m.Audio(ORVEX_CODEC_ULAW);
    const Bytes idr = {0, 0, 0, 1, 0x67, 0x4D, 0x00, 0x1E, 0xAA, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84};
    // Each write is asserted, and the index in the message tells at which frame the buffers proved
    // too small.
    for (int i = 0; i < 200; ++i) ASSERT_STATUS(MUX_OK, m.Write(nVideo, idr, 33, 1).nStatus) << i;
    for (int i = 0; i < 300; ++i) ASSERT_STATUS(MUX_OK, m.Write(nAudio, Bytes(160, 0x55), 20).nStatus) << i;
    EXPECT_LT(m.Ctx()->nWorkUsed, r.nWorkAreaSize);
}

// ---- Open --------------------------------------------------------------------

TEST(Open, HandleIsTheWorkAreaAndStateStartsClean) {
    Muxer m(4096, 512);
    // The instance sits at the start of the caller's work area and the context directly behind it.
    // Nothing is allocated for them, so the handle is valid only as long as the caller keeps that
    // buffer.
    ASSERT_EQ(static_cast<void*>(m.h), static_cast<void*>(m.work.data()));
    BufCtx* c = m.Ctx();
    EXPECT_EQ(reinterpret_cast<uint8_t*>(c), m.work.data() + sizeof(Instance));
    // pWorkArea is the start of the whole area, not the first byte behind the two records, so
    // nWorkUsed counts them too.
    EXPECT_EQ(c->pWorkArea, m.work.data());
    EXPECT_EQ(c->nWorkSize, 4096u);
    EXPECT_EQ(c->stMoov.pBuf, m.moov.data());
    EXPECT_EQ(c->stMoov.nSize, 512u);
    EXPECT_EQ(c->stMoov.nPos, 0u);
    // Each buffer record carries the status that reports its own shortage, which lets the moov and
    // output buffers share code and still fail with different codes.
    EXPECT_STATUS(MUX_ERR_MOOVBUF, c->stMoov.nShortage);
    EXPECT_STATUS(MUX_ERR_OUTBUF, c->stOut.nShortage);
    EXPECT_EQ(c->nMdatPayload, 0u);
    EXPECT_EQ(c->nFtypSize, 0u);
    EXPECT_EQ(m.h->bFirstWrite, 1);
    EXPECT_EQ(m.h->nStreamCount, 0u);
    EXPECT_EQ(m.h->pStreamList, nullptr);
    EXPECT_EQ(m.h->bSystemsMode, 0);
    const MovieConfig* cfg = m.h->pConfig;
    // The movie configuration is the first block carved behind the charge for instance and
    // context.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(cfg), m.work.data() + kInstanceCharge);
    EXPECT_EQ(cfg->pMoovBuffer, m.moov.data());
    EXPECT_EQ(cfg->nMoovBufferSize, 512u);
    // The last matrix entry is 1.0 in 2.30 fixed point, unlike the 16.16 used for the scale
    // entries.
    EXPECT_EQ(cfg->anMatrix[8], 0x40000000u);
    // The fixture's major brand, repeated by the default compatible brand.
    EXPECT_EQ(std::string(cfg->acMajorBrand, 4), "isom");
    ASSERT_EQ(cfg->nCompatBrands, 1u);
    EXPECT_EQ(std::string(cfg->ppCompatBrands[0], 4), "isom");
}

TEST(Open, Refusals) {
    // Every case spoils an otherwise valid parameter record in one respect, so a null handle can
    // be traced to a single check.
    struct Case {
        const char* szName;
        void (*fMutate)(OpenParams&);
    };
    // One blob has bytes but no length, the other a length but no bytes, so each trips only one of
    // the two tests on user data. They are static because the captureless lambdas below can refer
    // to them only with static storage.
    static const Blob kEmpty{0, reinterpret_cast<const uint8_t*>("x")};
    static const Blob kNoData{4, nullptr};
    const Case aCases[] = {
        {"null work area", [](OpenParams& p) { p.pWorkAreaBuffer = nullptr; }},
        {"zero work size", [](OpenParams& p) { p.nWorkAreaSize = 0; }},
        {"null moov buffer", [](OpenParams& p) { p.pMoovBuffer = nullptr; }},
        {"zero moov size", [](OpenParams& p) { p.nMoovBufferSize = 0; }},
        {"work area not 8-aligned", [](OpenParams& p) { p.pWorkAreaBuffer = static_cast<uint8_t*>(p.pWorkAreaBuffer) + 4; }},
        {"work area below 144", [](OpenParams& p) { p.nWorkAreaSize = 143; }},
        {"user data without blob", [](OpenParams& p) { p.bUserData = 1; }},
        {"user data of length 0", [](OpenParams& p) { p.bUserData = 1; p.pUserData = &kEmpty; }},
        {"user data without bytes", [](OpenParams& p) { p.bUserData = 1; p.pUserData = &kNoData; }},
        {"matrix x", [](OpenParams& p) { p.anMatrix[6] = 1; }},
        {"matrix y", [](OpenParams& p) { p.anMatrix[7] = 1; }},
        {"matrix w", [](OpenParams& p) { p.anMatrix[8] = 0x00010000; }},
        {"brand count without brands", [](OpenParams& p) { p.nCompatBrands = 2; }},
        {"a null brand", [](OpenParams& p) {
             // The array must be static: the lambda only stores its address, and Open reads it
             // after the lambda has returned.
             static const char* const brands[] = {"isom", nullptr};
             p.nCompatBrands = 2;
             p.ppCompatBrands = brands;
         }},
    };
    for (const auto& c : aCases) {
        // A fresh muxer for each case keeps one case's change out of the next. The false holds
        // back the open, so that stOpen can still be altered before Open is called.
        Muxer m(4096, 512, false);
        c.fMutate(m.stOpen);
        EXPECT_EQ(m.Open(), nullptr) << c.szName;
    }
    EXPECT_EQ(Orvex_LibOpen(nullptr), nullptr);
}

TEST(Open, MatrixUAndVAreFree) {
    Muxer m(4096, 512, false);
    // Entries 2 and 5 may hold other values, whereas 6, 7 and 8 are checked in Refusals.
    m.stOpen.anMatrix[2] = 7;
    m.stOpen.anMatrix[5] = 9;
    EXPECT_NE(m.Open(), nullptr);
}

// The records are larger than their 32-bit charges on a 64-bit build, so the
// smallest work area follows from the real sizes: instance and context, the
// movie configuration, one brand pointer, one 4-byte brand and the byte the
// strict carve test leaves free.
TEST(Open, SmallestWorkArea) {
    // Since both sizes are multiples of 8, no padding falls between the blocks, and the plain sum
    // below is exact. If this stopped holding, the expected size would need rounding terms.
    static_assert(sizeof(MovieConfig) % 8 == 0 && kInstanceCharge % 8 == 0);
    const uint32_t nSmallest = kInstanceCharge + sizeof(MovieConfig) + sizeof(char*) + 4 + 1;
    {
        Muxer m(nSmallest, 64, false);
        ASSERT_NE(m.Open(), nullptr);
        EXPECT_EQ(m.Ctx()->nWorkSize - m.Ctx()->nWorkUsed, 1u);
    }
    Muxer m(nSmallest - 1, 64, false);
    EXPECT_EQ(m.Open(), nullptr);
}

TEST(Open, CopiesBrandsAndUserData) {
    Muxer m(4096, 512, false);
    // Brands are four characters without a closing NUL, so they are copied and compared with an
    // explicit length of 4 throughout.
    char a[4] = {'a', 'v', 'c', '1'}, b[4] = {'i', 's', 'o', '2'}, major[4] = {'M', '4', 'V', ' '};
    const char* brands[] = {a, b};
    uint8_t udta[5] = {1, 2, 3, 4, 5};
    Blob blob{5, udta};
    m.stOpen.nCompatBrands = 2;
    m.stOpen.ppCompatBrands = brands;
    std::memcpy(m.stOpen.acMajorBrand, major, 4);
    m.stOpen.nMinorVersion = 0x200;
    m.stOpen.bUserData = 1;
    m.stOpen.pUserData = &blob;
    m.stOpen.bMoovFirst = 1;
    ASSERT_NE(m.Open(), nullptr);
    // The caller's records may go away after the open.
    std::memset(a, 0, 4);
    std::memset(b, 0, 4);
    std::memset(udta, 0, 5);
    const MovieConfig* cfg = m.h->pConfig;
    EXPECT_EQ(std::string(cfg->acMajorBrand, 4), "M4V ");
    EXPECT_EQ(cfg->nMinorVersion, 0x200u);
    ASSERT_EQ(cfg->nCompatBrands, 3u); // the major brand added behind the caller's two
    EXPECT_EQ(std::string(cfg->ppCompatBrands[0], 4), "avc1");
    EXPECT_EQ(std::string(cfg->ppCompatBrands[1], 4), "iso2");
    EXPECT_EQ(std::string(cfg->ppCompatBrands[2], 4), "M4V ");
    ASSERT_EQ(cfg->bUserData, 1);
    ASSERT_EQ(cfg->pUserData->nLength, 5u);
    EXPECT_EQ(Bytes(cfg->pUserData->pData, cfg->pUserData->pData + 5), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(cfg->bMoovFirst, 1);
    // Equal contents alone do not prove ownership. The addresses must also lie in the used part of
    // the work area, where a later carve cannot overwrite them.
    for (const uint8_t* p : {reinterpret_cast<const uint8_t*>(cfg->ppCompatBrands[1]), cfg->pUserData->pData}) {
        EXPECT_GE(p, m.work.data());
        EXPECT_LT(p, m.work.data() + m.Ctx()->nWorkUsed);
    }
}

TEST(Open, TooSmallForTheCopiesFails) {
    // 104 is a multiple of 8, so the blocks carved around the user data need no padding and the
    // sum at the end has no rounding term.
    uint8_t udta[104] = {};
    Blob blob{104, udta};
    // Find the size that just fits, then check one byte less fails.
    uint32_t nFits = 0;
    // The search climbs from 144 and stops at the first size that opens, so every smaller size in
    // the range has already been refused. Should none fit below 1024, nFits stays 0 and the
    // assertion after the loop reports it.
    for (uint32_t n = 144; n < 1024 && !nFits; ++n) {
        Muxer m(n, 64, false);
        m.stOpen.bUserData = 1;
        m.stOpen.pUserData = &blob;
        if (m.Open()) nFits = n;
    }
    ASSERT_GT(nFits, 0u);
    EXPECT_EQ(nFits, kInstanceCharge + sizeof(MovieConfig) + sizeof(Blob) + 104 + sizeof(char*) + 4 + 1);
}

TEST(Open, SystemsModeCreatesSceneAndObjectDescriptorStreams) {
    Muxer m(4096, 512, false);
    m.stOpen.bSystemsMode = 1;
    ASSERT_NE(m.Open(), nullptr);
    EXPECT_EQ(m.h->bSystemsMode, 1);
    // The two system streams count in nStreamCount but not in nMediaStreamCount. They take the IDs
    // 1 and 2 and head the list in that order, so a caller's streams follow them.
    EXPECT_EQ(m.h->nStreamCount, 2u);
    EXPECT_EQ(m.h->nMediaStreamCount, 0);
    const StreamRecord* a = m.h->pStreamList;
    ASSERT_NE(a, nullptr);
    const StreamRecord* b = a->pNext;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pNext, nullptr);
    EXPECT_EQ(a->nStreamId, 1u);
    EXPECT_EQ(b->nStreamId, 2u);
    EXPECT_EQ(a->pParams->nKind, ORVEX_KIND_SCENE);
    EXPECT_EQ(a->pParams->nCodec, ORVEX_CODEC_SCENE);
    EXPECT_EQ(b->pParams->nKind, ORVEX_KIND_OD);
    EXPECT_EQ(b->pParams->nCodec, ORVEX_CODEC_OD);
    for (const StreamRecord* s : {a, b}) {
        EXPECT_EQ(s->nSampleCount, 0u);
        EXPECT_EQ(s->nDuration, 0u);
        EXPECT_EQ(s->pHintInfo, nullptr);
        EXPECT_EQ(s->nKindMask, 0);
        EXPECT_EQ(s->pParams->pKindParams, nullptr);
    }
}

TEST(Open, SystemsModeNeedsRoomForItsStreams) {
    // The brand copy ends 4 bytes off an 8 boundary; the stream records are
    // carved 8-aligned.
    const uint32_t nPlain = (kInstanceCharge + sizeof(MovieConfig) + sizeof(char*) + 4 + 7) & ~7u;
    // Each of the two streams takes a stream record and a parameter record. One byte on top of the
    // sum opens, while the bare sum fails because of the strict carve test.
    const uint32_t nStreams = 2 * (sizeof(StreamRecord) + sizeof(StreamParams));
    Muxer ok(nPlain + nStreams + 1, 64, false);
    ok.stOpen.bSystemsMode = 1;
    EXPECT_NE(ok.Open(), nullptr);
    Muxer tight(nPlain + nStreams, 64, false);
    tight.stOpen.bSystemsMode = 1;
    EXPECT_EQ(tight.Open(), nullptr);
}

TEST(Status, Names) {
    EXPECT_STREQ(Orvex_StatusText(MUX_OK), "MUX_OK");
    EXPECT_STREQ(Orvex_StatusText(MUX_ERR_OUTBUF), "MUX_ERR_OUTBUF");
    EXPECT_STREQ(Orvex_StatusText(MUX_ERR_WORKAREA), "MUX_ERR_WORKAREA");
    // A value that matches no status still yields a text, not null, so callers can print the
    // result without a check.
    EXPECT_STREQ(Orvex_StatusText(MUX_OK | 0x10), "unknown status");
}

} // namespace
