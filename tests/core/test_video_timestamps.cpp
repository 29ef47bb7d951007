// Timestamp lists and the clock of per-frame times: what each list reads as,
// and which clock keeps its times apart and, where the list allows it, constant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/video_timestamps.h"

namespace {

// One list as read. The times before a fault are kept: "4O" on the third line still gives {0}.
struct Parsed {
    TimestampsRead r;
    std::vector<int64_t> times;
};

// Reads the text twice. The first call has no buffer and serves only to learn nCount; the second
// fills a vector of exactly that size and overwrites r.
Parsed Parse(const std::string& text) {
    Parsed p;
    ReadTimestampsV2(text.data(), text.size(), nullptr, 0, &p.r);
    p.times.resize(p.r.nCount);
    ReadTimestampsV2(text.data(), text.size(), p.times.data(), p.times.size(), &p.r);
    return p;
}

struct ReadCase {
    const char* szName;
    std::string text;
    uint8_t eFault;
    uint64_t nLine;
    // 1000, times ten for each decimal of the most precise line, up to 1000000000: 33.367 gives
    // 1000000 and turns 66.7 into 66700. The line at fault counts too: 40.25 is refused but raises
    // the unit to 100000, so 40.5 reads 4050.
    uint32_t nUnits;
    std::vector<int64_t> times;
};

TEST(VideoTimestamps, ReadsListsAndNamesTheLineAtFault) {
    const ReadCase cases[] = {
        {"whole ms", "# timestamp format v2\n0\n40\n80\n", kTimestampsOk, 0, 1000, {0, 40, 80}},
        {"decimals set the unit", "# timestamp format v2\n0\n33.367\n66.7\n", kTimestampsOk, 0, 1000000,
         {0, 33367, 66700}},
        {"comments, blanks, CRLF, spaces", "# timestamp format v2\r\n\r\n# cam 3\r\n 0 \r\n\t20.5\r\n", kTimestampsOk,
         0, 10000, {0, 205}},
        {"byte order mark, old header word, case", "\xEF\xBB\xBF#  Timecode  Format v2\n1\n2\n", kTimestampsOk, 0,
         1000, {1, 2}},
        {"past nanoseconds rounded", "# timestamp format v2\n0\n1.00000049\n1.0000005\n", kTimestampsOk, 0,
         1000000000, {0, 1000000, 1000001}},
        {"negative start", "# timestamp format v2\n-10\n0\n", kTimestampsOk, 0, 1000, {-10, 0}},
        {"no header", "0\n40\n", kTimestampsNoHeader, 1, 1000, {}},
        {"v1 header", "# timestamp format v1\nassume 25\n", kTimestampsNoHeader, 1, 1000, {}},
        {"empty file", "", kTimestampsNoHeader, 1, 1000, {}},
        {"word", "# timestamp format v2\n0\n4O\n", kTimestampsNotANumber, 3, 1000, {0}},
        {"trailing text", "# timestamp format v2\n0\n40 ms\n", kTimestampsNotANumber, 3, 1000, {0}},
        {"lone dot", "# timestamp format v2\n.\n", kTimestampsNotANumber, 2, 1000, {}},
        {"equal", "# timestamp format v2\n0\n40\n40\n", kTimestampsNotRising, 4, 1000, {0, 40}},
        {"falls back", "# timestamp format v2\n0\n40.5\n# x\n40.25\n", kTimestampsNotRising, 5, 100000, {0, 4050}},
        {"first fault wins", "# timestamp format v2\n5\n4\nxx\n", kTimestampsNotRising, 3, 1000, {5}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.szName);
        const Parsed p = Parse(c.text);
        EXPECT_EQ(p.r.eFault, c.eFault);
        EXPECT_EQ(p.r.nLine, c.nLine);
        // Without a header no time is read, so the unit is left unchecked.
        if (c.eFault != kTimestampsNoHeader) {
            EXPECT_EQ(p.r.nUnitsPerSecond, c.nUnits);
        }
        EXPECT_EQ(p.times, c.times);
    }
}

// The times of a list in the clock chosen for it.
struct Clocked {
    bool bOk;
    VideoClock clock;
    std::vector<uint64_t> t;
    uint64_t nClash;
};

// nScale and nDelta are the stream's own rate in ticks per second and ticks per frame, 30000 and
// 1000 for 30 fps; 0 and 0 mean that none is given.
Clocked Clock(const std::vector<int64_t>& times, uint32_t nUnits, uint32_t nScale = 0, uint32_t nDelta = 0) {
    Clocked c{};
    c.bOk = ChooseVideoClock(times.data(), times.size(), nUnits, nScale, nDelta, &c.clock, &c.nClash);
    if (c.bOk)
        for (int64_t v : times) c.t.push_back(VideoClockTime(&c.clock, v));
    return c;
}

// Adding 0.5 and cutting rounds half up, which holds because no time here is negative. Frame 1 of
// 29.97 fps, at 33.3667 ms, gives 33 with no decimals and 33367 with three.
std::vector<int64_t> Rounded(double fPeriodMs, uint32_t nDecimals, int nFrames, int nSkipEvery = 0) {
    std::vector<int64_t> out;
    double scale = 1;
    for (uint32_t i = 0; i < nDecimals; ++i) scale *= 10;
    // The bound is on frames kept, not on k: 90 frames with every tenth left out run up to k = 98.
    for (int k = 0; out.size() < static_cast<size_t>(nFrames); ++k)
        if (!nSkipEvery || k % nSkipEvery != nSkipEvery - 1) out.push_back(static_cast<int64_t>(k * fPeriodMs * scale + 0.5));
    return out;
}

TEST(VideoTimestamps, ConstantRatesInRoundedMillisecondsStayConstant) {
    // 29.97 fps in three decimals, and in whole milliseconds; 25 and 30 in whole ones.
    const struct {
        const char* szName;
        std::vector<int64_t> times;
        uint32_t nUnits, nScale, nPeriod;
    } cases[] = {
        {"29.97 3 decimals", Rounded(1001.0 / 30, 3, 300), 1000000, 30000, 1001},
        {"29.97 whole ms", Rounded(1001.0 / 30, 0, 300), 1000, 30000, 1001},
        {"30 whole ms", Rounded(1000.0 / 30, 0, 300), 1000, 30000, 1000},
        {"25 whole ms", Rounded(40, 0, 300), 1000, 25000, 1000},
        {"59.94 3 decimals", Rounded(1001.0 / 60, 3, 300), 1000000, 60000, 1001},
    };
    // The lists are long enough to part close rates: 29.97 and 30 fps differ by 0.033 ms a frame,
    // which is about 10 ms at frame 299.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        const Clocked k = Clock(c.times, c.nUnits);
        ASSERT_TRUE(k.bOk);
        EXPECT_EQ(k.clock.nTimescale, c.nScale);
        // Stricter than a change of unit: 33 ms is 990 ticks of 1/30000 s, yet frame 1 of 29.97
        // fps must read 1001, so the list's rounding has to vanish.
        for (size_t i = 0; i < k.t.size(); ++i) ASSERT_EQ(k.t[i], i * c.nPeriod) << "frame " << i;
    }
}

TEST(VideoTimestamps, DroppedFramesLeaveWholePeriods) {
    const Clocked k = Clock(Rounded(1001.0 / 30, 3, 90, 10), 1000000);
    ASSERT_TRUE(k.bOk);
    EXPECT_EQ(k.clock.nTimescale, 30000u);
    EXPECT_EQ(k.t[8], 8u * 1001);
    EXPECT_EQ(k.t[9], 10u * 1001); // the 10th frame is missing
}

TEST(VideoTimestamps, TheStreamsOwnRateIsTriedFirst) {
    // 12 frames of 30 fps in whole ms also sit within half a ms of 29.97's
    // periods; the stream's rate decides.
    const std::vector<int64_t> times = Rounded(1000.0 / 30, 0, 12);
    // Periods of 1000 and of 1001 both go with a timescale of 30000, so only the last time tells
    // them apart: 11000 against 11011.
    EXPECT_EQ(Clock(times, 1000, 30000, 1000).t.back(), 11u * 1000);
    EXPECT_EQ(Clock(times, 1000, 30000, 1000).clock.nTimescale, 30000u);
}

// Times that fit no constant rate stay exact, counted from the first: 1000003 becomes 0 and
// 1029680 becomes 29677. A common factor may go: 315, 690, 985 and 1375 are multiples of 5, so
// 10000 shrinks to 2000 and 315 to 63.
TEST(VideoTimestamps, IrregularTimesKeepTheirDigits) {
    const struct {
        const char* szName;
        std::vector<int64_t> times;
        uint32_t nUnits, nScale;
    } cases[] = {
        {"jitter in whole ms", {0, 31, 69, 98, 137}, 1000, 1000},
        {"jitter in halves", {0, 315, 690, 985, 1375}, 10000, 2000},
        {"jitter in microseconds", {0, 29677, 70141, 102638}, 1000000, 1000000},
        {"late start", {1000003, 1029680, 1070144}, 1000000, 1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        const Clocked k = Clock(c.times, c.nUnits);
        ASSERT_TRUE(k.bOk);
        EXPECT_EQ(k.clock.nTimescale, c.nScale);
        EXPECT_EQ(k.clock.nGrid, 1u);
        // Cross-multiplied to stay exact without a division: 63 * 10000 = 315 * 2000.
        for (size_t i = 0; i < k.t.size(); ++i)
            EXPECT_EQ(k.t[i] * c.nUnits, static_cast<uint64_t>(c.times[i] - c.times[0]) * c.nScale) << "frame " << i;
    }
}

TEST(VideoTimestamps, NanosecondTimesAreRoundedToMicrosecondsUnlessTwoFramesMeet) {
    // 33366001 is about 666 ns short of a 29.97 fps period, too far to be taken for one, and
    // rounds to 33366 microseconds.
    const Clocked k = Clock({0, 33366001, 66733123}, 1000000000);
    ASSERT_TRUE(k.bOk);
    EXPECT_EQ(k.clock.nTimescale, 1000000u);
    EXPECT_EQ(k.t, (std::vector<uint64_t>{0, 33366, 66733}));
    // Within half a nanosecond of 29.97's periods: that clock, exactly.
    EXPECT_EQ(Clock({0, 33366667, 66733333}, 1000000000).t, (std::vector<uint64_t>{0, 1001, 2002}));
    // 1000000 and 1000400 ns both round to 1000 microseconds. Two frames may not share a time, so
    // the choice fails and nClash is the index, from 0, of the later one.
    const Clocked clash = Clock({0, 1000000, 1000400, 2000000}, 1000000000);
    EXPECT_FALSE(clash.bOk);
    EXPECT_EQ(clash.nClash, 2u);
}

TEST(VideoTimestamps, LongGapsTakeACoarserClockThatHoldsThem) {
    // A camera that slept 40 minutes between two frames: 2.4e9 microseconds do
    // not fit a 32-bit duration, tenths of milliseconds do.
    const Clocked k = Clock({0, 33367, 2400000000ll + 17, 2400033384ll}, 1000000);
    ASSERT_TRUE(k.bOk);
    // A tick is 10 microseconds here. The gap of 2399966650 microseconds is past 2^31 - 1, though
    // below 2^32. In the coarser clock 33367 rounds to 3337 and 2400000017 to 240000002.
    EXPECT_EQ(k.clock.nTimescale, 100000u);
    EXPECT_EQ(k.t, (std::vector<uint64_t>{0, 3337, 240000002, 240003338}));
    // A month in whole milliseconds: hundredths of a second.
    const Clocked month = Clock({0, 40, 2592000000ll, 2592000040ll}, 1000);
    ASSERT_TRUE(month.bOk);
    EXPECT_EQ(month.clock.nTimescale, 100u);
    EXPECT_EQ(month.t, (std::vector<uint64_t>{0, 4, 259200000, 259200004}));
}

} // namespace
