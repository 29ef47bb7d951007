// Annex B -> length-prefixed NAL units, byte for byte.
#include <random>

#include "annexb.h"
#include "ingest_fixture.h"

using namespace ingest_test;

namespace {

// Checks the two-pass conversion of start-code delimited NAL units into length-prefixed ones.
// Convert runs MeasureAnnexB for the layout, then WriteLengthPrefixed, which fills the output and
// hands each unit to a visitor; the tests compare both results with expected units. Expectations
// come from a hand-written table, from ReferenceUnits for random frames, or from the units a test
// built its input from. The layout filled by the first pass must reach the second together with
// the same input bytes.
struct Converted {
    uint32_t nStatus;
    Bytes aOut;
    std::vector<Bytes> aUnits; // as handed to the visitor
};

// Visitor that copies each unit into the vector behind pContext. It returns MUX_OK every time, so
// it never ends a conversion early.
uint32_t Collect(void* pContext, const uint8_t* pUnit, uint32_t nLength) {
    static_cast<std::vector<Bytes>*>(pContext)->emplace_back(pUnit, pUnit + nLength);
    return MUX_OK;
}

// A frame that fails to measure comes back with its status and with empty output and units, since
// the writing pass is not run.
Converted Convert(const Bytes& in) {
    Converted c{};
    AnnexBLayout layout;
    c.nStatus = MeasureAnnexB(in.data(), static_cast<uint32_t>(in.size()), &layout);
    if (c.nStatus != MUX_OK) return c;
    // Guard bytes behind the output catch a writer that exceeds its measure.
    c.aOut.assign(layout.nOutLength + 4, 0xEE);
    c.nStatus = WriteLengthPrefixed(in.data(), &layout, c.aOut.data(), Collect, &c.aUnits);
    // The four bytes behind the measured length must still be 0xEE, or the writing pass stored
    // more than the measuring pass announced.
    EXPECT_EQ(Bytes(c.aOut.end() - 4, c.aOut.end()), Bytes(4, 0xEE));
    // Drops the guard bytes so that aOut compares equal to the plain length-prefixed form.
    c.aOut.resize(layout.nOutLength);
    return c;
}

// One table row: the input frame and the units it must yield, or bFail when measuring must refuse
// it.
struct Case {
    const char* szName;
    Bytes aIn;
    std::vector<Bytes> aUnits; // expected units; empty with bFail
    bool bFail = false;
};

// Each row is checked twice over, by output bytes and by the units the visitor saw, so a wrong
// length prefix and a wrong visitor call show up separately.
TEST(AnnexB, ConversionTable) {
    const Case aCases[] = {
        {"four-byte start codes",
         {0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 0, 0, 0, 1, 0x68, 6, 7, 8, 9, 0, 0, 0, 1, 0x65, 0xAA, 0xBB},
         {{0x67, 1, 2, 3, 4, 5}, {0x68, 6, 7, 8, 9}, {0x65, 0xAA, 0xBB}}},
        {"three-byte start codes inside a frame end the unit before",
         {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x06, 4, 0, 0, 1, 0x65, 5, 6},
         {{0x67, 1, 2}, {0x68, 3}, {0x06, 4}, {0x65, 5, 6}}},
        {"a frame may begin with a three-byte start code", {0, 0, 1, 0x65, 0x88}, {{0x65, 0x88}}},
        {"leading zero bytes", {0, 0, 0, 0, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
        {"trailing zero bytes are not part of a unit",
         {0, 0, 1, 0x65, 0xAA, 0, 0, 0, 0, 0, 0, 1, 0x65, 0xBB, 0, 0},
         {{0x65, 0xAA}, {0x65, 0xBB}}},
        {"empty units are dropped", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x65, 0xAA, 0, 0, 1}, {{0x65, 0xAA}}},
        {"a last unit of one byte (end of sequence)", {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x0A}, {{0x65, 0xAA}, {0x0A}}},
        {"a last unit of four bytes", {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1, 0x0C, 1, 2, 3}, {{0x65, 0xAA}, {0x0C, 1, 2, 3}}},
        {"emulation prevention stays in the unit", {0, 0, 1, 0x65, 0, 0, 3, 1, 0, 0, 3, 0, 7}, {{0x65, 0, 0, 3, 1, 0, 0, 3, 0, 7}}},
        {"01 bytes after fewer than two zeros stay", {0, 0, 1, 0x65, 1, 0, 1, 1, 0xFF, 0, 0, 2, 1}, {{0x65, 1, 0, 1, 1, 0xFF, 0, 0, 2, 1}}},
        {"00 00 00 inside a frame ends the unit before (trailing zeros)", {0, 0, 1, 0x65, 9, 0, 0, 0, 0, 0, 1, 0x41, 8}, {{0x65, 9}, {0x41, 8}}},
        {"smallest frame", {0, 0, 1, 0x09}, {{0x09}}},
        {"one byte of data after start codes of both forms", {0, 0, 0, 1, 0x09, 0, 0, 1, 0x0B}, {{0x09}, {0x0B}}},
        {"no start code", {0x65, 0, 0, 0, 1, 0x65}, {}, true},
        {"a single leading zero", {0, 1, 0x65, 0xAA}, {}, true},
        {"00 00 02", {0, 0, 2, 0x65}, {}, true},
        {"zeros only", {0, 0, 0, 0}, {}, true},
        {"too short", {0, 0}, {}, true},
        {"empty", {}, {}, true},
    };
    for (const auto& c : aCases) {
        const Converted r = Convert(c.aIn);
        if (c.bFail) {
            EXPECT_STATUS(MUX_FAIL, r.nStatus) << c.szName;
            continue;
        }
        ASSERT_STATUS(MUX_OK, r.nStatus) << c.szName;
        EXPECT_EQ(r.aOut, LengthPrefixed(c.aUnits)) << c.szName;
        EXPECT_EQ(r.aUnits, c.aUnits) << c.szName;
    }
}

// A frame made up of start codes and zeros is valid but empty: measuring succeeds with no units
// and no output. That differs from the table's "zeros only" row, which has no start code and
// fails.
TEST(AnnexB, StartCodeOnlyFramesHaveNoUnits) {
    for (const Bytes& in : {Bytes{0, 0, 1}, Bytes{0, 0, 0, 1, 0, 0}, Bytes{0, 0, 1, 0, 0, 1}}) {
        AnnexBLayout layout;
        ASSERT_STATUS(MUX_OK, MeasureAnnexB(in.data(), static_cast<uint32_t>(in.size()), &layout));
        EXPECT_EQ(layout.nUnits, 0u);
        EXPECT_EQ(layout.nOutLength, 0u);
    }
}

// Straightforward byte-at-a-time reading of the same rules, as a judge for
// long and random frames.
std::vector<Bytes> ReferenceUnits(const Bytes& in) {
    // Collects the position behind every 00 00 01 first, then cuts the units between them.
    std::vector<Bytes> units;
    std::vector<size_t> starts; // first byte after each 00 00 01
    for (size_t i = 2; i < in.size(); ++i)
        if (in[i] == 1 && in[i - 1] == 0 && in[i - 2] == 0) starts.push_back(i + 1);
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code begins, three bytes before that code's end. In 00
        // 00 01 65 AA 00 00 00 01 the starts are 3 and 9, so the end is 6; stripping the zero at
        // index 5 leaves 65 AA.
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : in.size();
        if (end < starts[k]) end = starts[k];
        while (end > starts[k] && in[end - 1] == 0) --end;
        // Nothing left after stripping means an empty unit, which is dropped: in 00 00 01 00 00 01
        // both starts, 3 and 6, yield none.
        if (end > starts[k]) units.emplace_back(in.begin() + starts[k], in.begin() + end);
    }
    return units;
}

TEST(AnnexB, AgreesWithByteWiseReadingOnRandomFrames) {
    // The fixed seed gives the same frames on every run, so a reported iteration can be
    // reproduced.
    std::mt19937 rng(12345);
    // Few distinct byte values make start codes, zero runs and 01 bytes common.
    const uint8_t alphabet[] = {0, 0, 0, 1, 3, 0x65, 0xFF};
    for (int iter = 0; iter < 2000; ++iter) {
        const size_t n = rng() % 400;
        // The leading start code makes every frame measurable, even when n is 0, so the status is
        // expected to be MUX_OK each time.
        Bytes in = {0, 0, 1};
        for (size_t i = 0; i < n; ++i) in.push_back(alphabet[rng() % sizeof alphabet]);
        const Converted r = Convert(in);
        ASSERT_STATUS(MUX_OK, r.nStatus);
        const auto expected = ReferenceUnits(in);
        ASSERT_EQ(r.aUnits, expected) << "iteration " << iter;
        ASSERT_EQ(r.aOut, LengthPrefixed(expected)) << "iteration " << iter;
    }
}

// More units than the measuring pass keeps: the writing pass resumes the scan.
TEST(AnnexB, FramesWithManyUnits) {
    Bytes in;
    std::vector<Bytes> units;
    for (uint32_t i = 0; i < 3 * kNalCache + 5; ++i) {
        // The index in the unit makes a lost, repeated or swapped unit visible. The closing 0x80
        // keeps a zero index byte from being stripped as trailing zeros.
        const Bytes u = {0x41, uint8_t(i), uint8_t(i >> 8), 0x80};
        // Every second unit gets a four-byte start code, so both forms occur on either side of the
        // cache limit.
        if (i % 2) in.push_back(0);
        in.insert(in.end(), {0, 0, 1});
        in.insert(in.end(), u.begin(), u.end());
        units.push_back(u);
    }
    const Converted r = Convert(in);
    ASSERT_STATUS(MUX_OK, r.nStatus);
    EXPECT_EQ(r.aUnits, units);
    EXPECT_EQ(r.aOut, LengthPrefixed(units));
}

TEST(AnnexB, VisitorStatusStopsTheConversion) {
    const Bytes in = {0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3};
    AnnexBLayout layout;
    ASSERT_STATUS(MUX_OK, MeasureAnnexB(in.data(), static_cast<uint32_t>(in.size()), &layout));
    Bytes out(layout.nOutLength);
    int nCalls = 0;
    // The lambda captures nothing, so that it converts to a plain function pointer; the counter
    // travels through the context argument instead.
    const auto refuseSecond = [](void* p, const uint8_t*, uint32_t) -> uint32_t {
        return ++*static_cast<int*>(p) == 2 ? MUX_ERR_PARAM : MUX_OK;
    };
    EXPECT_STATUS(MUX_ERR_PARAM, WriteLengthPrefixed(in.data(), &layout, out.data(), refuseSecond, &nCalls));
    // The frame has three units, so a count of 2 shows that the third was not visited after the
    // refusal.
    EXPECT_EQ(nCalls, 2);
}

} // namespace
