// Counters and cutters of the front end on small byte fixtures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "OrvexApp.h"
#include "app_test_util.h"
#include "scan.h"

namespace {

using Bytes = std::vector<uint8_t>;
using apptest::CaptureStdout;
using apptest::CountOccurrences;
using apptest::TempDir;

// The edge tests place their patterns around these two sizes. They are defined here on their own,
// so if the scanners change theirs and these stay, the tests still run but their patterns no
// longer fall on the edges they are built for.
constexpr size_t kChunk = 128u << 10; // one read of the scanners
constexpr size_t kWindow = 4u << 20; // the cutting window before it grows

// Joins the parts in the order given; an empty part adds nothing. The frame fixtures rely on this
// to keep a frame's size equal to the sum of its units.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The default byte is neither 00, 01 nor FF, so padding can form neither a start code nor a JPEG
// marker.
Bytes Fill(size_t n, uint8_t v = 0xAA) { return Bytes(n, v); }

// NAL units with a four- or three-byte start code; payload bytes never form a
// start code.
Bytes Nal4(uint8_t header, Bytes payload = {0x88, 0x84, 0x21}) {
    // Five bytes of start code and header plus the payload, so the default unit is 8 bytes long;
    // Nal3 gives 7.
    return Cat({{0, 0, 0, 1, header}, payload});
}
Bytes Nal3(uint8_t header, Bytes payload = {0x88, 0x84, 0x21}) {
    return Cat({{0, 0, 1, header}, payload});
}
// Slices: the byte after the header has its top bit set when first_mb_in_slice is 0.
Bytes FirstSlice4(uint8_t header) { return Nal4(header, {0x88, 0x84, 0x21, 0x40}); }
// The payload starts with 0x40, binary 0100 0000. Its top bit is clear, so the slice continues the
// current picture, whereas 0x88, binary 1000 1000, starts a new one.
Bytes LaterSlice4(uint8_t header) { return Nal4(header, {0x40, 0x84, 0x21, 0x40}); }
Bytes FirstSlice3(uint8_t header) { return Nal3(header, {0x88, 0x84, 0x21, 0x40}); }
Bytes LaterSlice3(uint8_t header) { return Nal3(header, {0x40, 0x84, 0x21, 0x40}); }

// Result of one CutVideo run: one size for each call of the cutter, in file order, and the text
// the cutter printed meanwhile, which the H.264 cases search for error lines.
struct Cut {
    std::vector<uint32_t> anSizes;
    std::string sOut;
};

// Runs the video loop's cutting over a file and returns the frame sizes.
// Problems are collected while standard output is captured and reported after.
Cut CutVideo(const std::string& path, uint16_t nCodec, bool bWholeFile = true) {
    Cut cut;
    // Holds the first problem only. The loop stops as soon as it is set, which also keeps a cutter
    // that makes no progress from looping forever.
    std::string problem;
    cut.sOut = CaptureStdout([&] {
        RelateddataHandle h;
        // The handle must start zeroed: scanning begins at nScanPos 0 and the window has no buffer
        // yet.
        memset(&h, 0, sizeof h);
        stMediaFrame f{};
        memset(&f, 0, sizeof f);
        h.nVideoCodec = nCodec;
        h.pVideoFile = fopen(path.c_str(), "rb");
        if (!h.pVideoFile) {
            problem = "cannot open " + path;
            return;
        }
        h.nVideoFileLen = GetFileLength(h.pVideoFile);
        // PutDataInBuffer picks the stream to cut from this global, so it has to be set before the
        // first call. It is put back to none after the loop so that the choice does not leak into
        // later tests.
        gnCurrentStream = kCurStreamVideo;
        uint64_t nExpectStart = 0;
        // Stops once five or fewer bytes remain, so a last picture of six bytes is still cut while
        // a shorter tail is left over.
        while (h.nScanPos + 5 < h.nVideoFileLen && problem.empty()) {
            // The checks run in this order for each frame: the call succeeds, the frame starts
            // where the previous one ended, and it has a size that leads exactly to the new scan
            // position. Together they prove that the frames cover the file without gaps or
            // overlaps.
            if (PutDataInBuffer(&h, &f) != 0) problem = "cut failed";
            else if (h.nFrameStart != nExpectStart) problem = "frame does not start where the last ended";
            else if (f.nSize == 0 || h.nScanPos != h.nFrameStart + f.nSize) problem = "no progress";
            nExpectStart = h.nScanPos;
            cut.anSizes.push_back(f.nSize);
        }
        // Callers whose input may end in a tail too short to be cut pass false for bWholeFile,
        // since the scan then rightly stops before the end.
        if (bWholeFile && problem.empty() && h.nScanPos != h.nVideoFileLen) problem = "last frame does not end on the last byte";
        gnCurrentStream = kCurStreamNone;
        fclose(h.pVideoFile);
        WindowRelease(&h.stVideoWin);
    });
    EXPECT_EQ(problem, "");
    return cut;
}

// Turns expected frames into the size list that CutVideo returns, so a test can state its frames
// once and compare directly.
std::vector<uint32_t> Sizes(std::initializer_list<Bytes> frames) {
    std::vector<uint32_t> out;
    for (const Bytes& b : frames) out.push_back(static_cast<uint32_t>(b.size()));
    return out;
}

// ---- Counters ----------------------------------------------------------------

struct CountCase {
    // Both counters run over the same bytes, so each case also checks that one format's patterns
    // are not counted as the other's.
    const char* szName;
    Bytes bytes;
    uint64_t nH264;
    uint64_t nJpeg;
};

TEST(Counters, CountStartCodesAndSoiMarkers) {
    // The JPEG counts follow from an FF always being taken together with the byte after it. FF FF
    // D8 is read as FF FF, then D8, and gives 0; FF FF FF D8 is read as FF FF, then FF D8, and
    // gives 1.
    const CountCase cases[] = {
        {"empty", {}, 0, 0},
        {"sps pps idr", Cat({Nal4(0x67), Nal4(0x68), Nal4(0x65)}), 3, 0},
        {"three-byte codes count", Cat({Nal3(0x65), Nal3(0x41)}), 2, 0},
        {"extra zero in front", {0, 0, 0, 0, 1}, 1, 0},
        {"back to back", {0, 0, 0, 1, 0, 0, 0, 1}, 2, 0},
        {"01 without zeros", {0x01, 0x00, 0x01, 0x55, 0x01}, 0, 0},
        {"two jpeg pictures", {0xFF, 0xD8, 1, 2, 0xFF, 0xD9, 0xFF, 0xD8, 3, 0xFF, 0xD9}, 0, 2},
        {"ff taken with the ff before", {0xFF, 0xFF, 0xD8}, 0, 0},
        {"ff ff ff d8", {0xFF, 0xFF, 0xFF, 0xD8}, 0, 1},
        {"ff at the end", {0x11, 0xFF}, 0, 0},
    };
    TempDir dir;
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string path = dir.Write("in.bin", c.bytes);
        uint64_t n264 = 0, nJpeg = 0;
        const std::string out = CaptureStdout([&] {
            n264 = GetH264FrameCount(path.c_str());
            nJpeg = GetMJPEGFrameCount(path.c_str());
        });
        EXPECT_EQ(n264, c.nH264);
        EXPECT_EQ(nJpeg, c.nJpeg);
        // The path and the space before the line break are part of the expected text, so a change
        // to the log format fails here.
        EXPECT_NE(out.find("INFO: Frame count in " + path + " is: " + std::to_string(c.nH264) + " \n"),
                  std::string::npos)
            << out;
    }
}

// Patterns that straddle the boundary between two read blocks count exactly once.
TEST(Counters, PatternsAcrossBlockBoundaries) {
    TempDir dir;
    // The start code begins at kChunk + shift. At shift -2 the block edge falls between the zeros
    // and the 01, at -1 between the two zeros; the other shifts leave the code whole on one side.
    for (int shift = -4; shift <= 2; ++shift) {
        SCOPED_TRACE(shift);
        Bytes b = Fill(kChunk + shift, 0x55);
        Bytes code = {0, 0, 1, 0x65, 0xFF, 0xD8};
        b.insert(b.end(), code.begin(), code.end());
        const std::string path = dir.Write("edge.bin", b);
        uint64_t n264 = 0, nJpeg = 0;
        CaptureStdout([&] {
            n264 = GetH264FrameCount(path.c_str());
            nJpeg = GetMJPEGFrameCount(path.c_str());
        });
        EXPECT_EQ(n264, 1u);
        // The FF lies at an even distance from an odd-length run of 55s or not:
        // 55 bytes are single-byte attempts, so the pair is always seen.
        EXPECT_EQ(nJpeg, 1u);
    }
    // An FF that ends a block takes the first byte of the next one with it.
    Bytes b = Fill(kChunk - 1, 0x55);
    // This FF sits at offset kChunk - 1, the last byte of the first block. It pairs with the FF
    // that opens the next block, which leaves D8 alone, so the count is 0. A scanner that forgot
    // the pending FF at the edge would report 1.
    b.push_back(0xFF);
    b.push_back(0xFF);
    b.push_back(0xD8);
    const std::string path = dir.Write("ff.bin", b);
    // Starts at a value other than the expected 0, so the check passes only if the call really
    // assigned its result.
    uint64_t nJpeg = 7;
    CaptureStdout([&] { nJpeg = GetMJPEGFrameCount(path.c_str()); });
    EXPECT_EQ(nJpeg, 0u);
}

TEST(Counters, UnreadableFileCountsZeroReadOnlyFileIsRead) {
    TempDir dir;
    uint64_t n = 9;
    const std::string missing = dir.Path("missing.h264");
    std::string out = CaptureStdout([&] { n = GetH264FrameCount(missing.c_str()); });
    EXPECT_EQ(n, 0u);
    // A file that cannot be opened still gets its count line, with 0, so a caller cannot tell it
    // from an empty file by this line or by the returned count.
    EXPECT_NE(out.find("INFO: Frame count in " + missing + " is: 0 \n"), std::string::npos);

    const std::string ro = dir.Write("ro.h264", Cat({Nal4(0x67), Nal4(0x65)}));
    // Without write permission, an open mode that also asks for writing would fail for an ordinary
    // user, and the count would then be 0 instead of 2.
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    CaptureStdout([&] { n = GetH264FrameCount(ro.c_str()); });
    EXPECT_EQ(n, 2u);
}

TEST(Counters, FileLengthIgnoresPosition) {
    TempDir dir;
    FILE* f = fopen(dir.Write("len.bin", Fill(1000)).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Moves off the start first, so that a length measured from the current position would show up
    // as 700 instead of 1000.
    fseek(f, 300, SEEK_SET);
    EXPECT_EQ(GetFileLength(f), 1000u);
    // The call leaves the file at its beginning rather than at the earlier position 300, so a
    // caller that needs its old position must restore it.
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
    FILE* e = fopen(dir.Write("empty.bin", {}).c_str(), "rb");
    EXPECT_EQ(GetFileLength(e), 0u);
    fclose(e);
}

// ---- H.264 cutter ----------------------------------------------------------------

struct H264Case {
    const char* szName;
    std::vector<Bytes> frames; // the expected frames, concatenated into the file
    // How often the exact line about an invalid frame type must appear in the output; the unit
    // that causes it still stays in the frame.
    int nInvalidLines;
};

TEST(H264Cutter, FramesAreAccessUnits) {
    // Keeps the last picture's start code away from the end of the file, where the cutter begins
    // no new frame: in the last case the final 00 00 00 01 41 stays in the frame before it.
    const Bytes tail = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    // The unit type is the low five bits of the header, so 0x67 is 7, 0x65 is 5 and 0x41 is 1.
    // Once a frame holds a slice, a first slice, parameter set, SEI, delimiter or prefix unit
    // opens the next frame, while later slices and the other types used here stay. Before any
    // slice, those units gather in front of the picture they belong to.
    const H264Case cases[] = {
        {"sps pps idr | p",
         {Cat({Nal4(0x67), Nal4(0x68), FirstSlice4(0x65)}), Cat({FirstSlice4(0x41), tail})},
         0},
        {"libx264: three-byte sei and idr",
         {Cat({Nal4(0x67), Nal4(0x68), Nal3(0x06), FirstSlice3(0x65)}), Cat({FirstSlice4(0x41), tail})},
         0},
        {"only three-byte start codes",
         {Cat({Nal3(0x67), Nal3(0x68), FirstSlice3(0x65)}), Cat({FirstSlice3(0x41)}),
          Cat({FirstSlice3(0x41), tail})},
         0},
        {"delimiter before every picture",
         {Cat({Nal4(0x09, {0x10}), Nal4(0x67), Nal4(0x68), FirstSlice4(0x65)}),
          Cat({Nal4(0x09, {0x30}), FirstSlice4(0x41)}), Cat({Nal4(0x09, {0x30}), FirstSlice4(0x41), tail})},
         0},
        {"four slices, four-byte codes",
         {Cat({Nal4(0x67), Nal4(0x68), FirstSlice4(0x65), LaterSlice4(0x65), LaterSlice4(0x65),
               LaterSlice4(0x65)}),
          Cat({FirstSlice4(0x41), LaterSlice4(0x41), LaterSlice4(0x41), LaterSlice4(0x41), tail})},
         0},
        {"four slices, three-byte codes",
         {Cat({Nal4(0x67), Nal4(0x68), FirstSlice3(0x65), LaterSlice3(0x65), LaterSlice3(0x65),
               LaterSlice3(0x65)}),
          Cat({FirstSlice3(0x41), LaterSlice3(0x41), LaterSlice3(0x41), LaterSlice3(0x41), tail})},
         0},
        {"sei, sps, pps after a slice begin a new frame",
         {Cat({FirstSlice4(0x65)}), Cat({Nal4(0x06), FirstSlice4(0x41)}),
          Cat({Nal4(0x67), Nal4(0x68), FirstSlice4(0x65), tail})},
         0},
        {"end of sequence, filler, partitions stay in the frame",
         {Cat({Nal4(0x67), FirstSlice4(0x65), Nal4(0x0C, {0xFF, 0xFF}), Nal4(0x0A, {}), Nal4(0x02),
               Nal4(0x13)}),
          Cat({FirstSlice4(0x41), Nal4(0x0B, {}), tail})},
         0},
        {"prefix unit begins an access unit",
         {Cat({FirstSlice4(0x65)}), Cat({Nal4(0x0E), FirstSlice4(0x41), tail})},
         1},
        {"invalid types before the first slice print and stay",
         {Cat({Nal4(0x00), Nal4(0x02), Nal4(0x1F), Nal4(0x0A, {}), FirstSlice4(0x65), tail})},
         3},
        {"garbage in front belongs to the first frame",
         {Cat({Fill(10, 0x77), Nal4(0x67), FirstSlice4(0x65)}), Cat({FirstSlice4(0x41), tail})},
         0},
        {"a trailing zero stays, the zero in front of 00 00 01 goes with it",
         {Cat({FirstSlice4(0x65), {0x00}}), Cat({Nal4(0x09, {0x10}), FirstSlice4(0x41), tail})},
         0},
        {"no start code at all", {Fill(64, 0x42)}, 0},
        {"a start code within the last six bytes stays in the frame",
         {Cat({FirstSlice4(0x65), {0, 0, 0, 1, 0x41}})},
         0},
    };
    TempDir dir;
    for (const H264Case& c : cases) {
        SCOPED_TRACE(c.szName);
        Bytes file;
        std::vector<uint32_t> expect;
        // File and expected sizes are built from the same list, so every boundary between entries
        // is exactly where the cutter has to cut.
        for (const Bytes& fr : c.frames) {
            file.insert(file.end(), fr.begin(), fr.end());
            expect.push_back(static_cast<uint32_t>(fr.size()));
        }
        Cut cut = CutVideo(dir.Write("v.h264", file), 0);
        EXPECT_EQ(cut.anSizes, expect);
        EXPECT_EQ(CountOccurrences(cut.sOut, "ERROR :Invalid Frame type\n"), c.nInvalidLines) << cut.sOut;
    }
}

// Frames larger than the read window, and boundaries on every side of a block edge.
TEST(H264Cutter, WindowEdgesAndGrowth) {
    TempDir dir;
    const Bytes head = Cat({Nal4(0x67), Nal4(0x68)});
    // These edges are the end of the first read, the end of a later read, and the end of the
    // window at its starting size.
    for (size_t edge : {kChunk, 3 * kChunk, kWindow})
    for (int shift = -8; shift <= 4; ++shift) {
        SCOPED_TRACE(shift);
        // The head is 16 bytes and the slice before its padding 9, so the subtraction makes this
        // frame exactly edge + shift bytes long and the next one starts there. Shifts -2 and -1
        // split its three-byte start code, -3 puts the header on the edge, and -4 the slice byte
        // that tells a first slice from a later one.
        Bytes first = Cat({head, FirstSlice4(0x65), Fill(edge + shift - head.size() - 9)});
        Bytes second = Cat({FirstSlice3(0x41), LaterSlice3(0x41)});
        Bytes third = Cat({FirstSlice4(0x41), Fill(20)});
        Cut cut = CutVideo(dir.Write("edge.h264", Cat({first, second, third})), 0);
        EXPECT_EQ(cut.anSizes, Sizes({first, second, third}));
    }
    // More than three windows long, so the end of the frame can only be found after the window has
    // grown.
    Bytes big = Cat({head, FirstSlice4(0x65), Fill(3 * kWindow + 12345)});
    Bytes small = Cat({FirstSlice4(0x41), Fill(100)});
    // Small and big frames alternate, so growth is tried from a start other than 0, followed by a
    // small frame, and again with a big frame that runs to the end of the file.
    Cut cut = CutVideo(dir.Write("big.h264", Cat({small, big, small, big})), 0);
    EXPECT_EQ(cut.anSizes, Sizes({small, big, small, big}));
}

// Frames waiting for their presentation times are read from the window later,
// after the cutter has moved on by several window sizes.
TEST(Window, KeepsWaitingFramesResidentAcrossGrowth) {
    TempDir dir;
    Bytes file(3 * kWindow + 777);
    // Each byte depends on its position, so the comparison below notices data that was shifted or
    // read from the wrong offset, which a constant fill would hide.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    FILE* f = fopen(dir.Write("keep.bin", file).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    InputWindow w;
    memset(&w, 0, sizeof w);
    size_t nAvail = 0;
    // The same window serves all three rounds. From the second on, the first fetch has to go back
    // from near the end of the file to nKeep, and the last start lies three bytes before the end
    // of the initial window size.
    for (uint64_t nKeep : {uint64_t{0}, uint64_t{5}, uint64_t{kWindow - 3}}) {
        SCOPED_TRACE(nKeep);
        ASSERT_TRUE(WindowFetch(f, &w, nKeep, 16, &nAvail));
        // The mark is set only after the bytes at nKeep have been fetched. From then on,
        // everything from nKeepFrom up to the newest fetch has to stay readable.
        w.bKeep = 1;
        w.nKeepFrom = nKeep;
        // Each fetch reaches past the next start, as the cutter's do.
        constexpr size_t kStep = kChunk / 3 + 11;
        for (uint64_t nAt = nKeep; nAt + kStep + 1000 < file.size(); nAt += kStep) {
            ASSERT_TRUE(WindowFetch(f, &w, nAt, kStep + 1000, &nAvail));
            ASSERT_GE(nAvail, kStep + 1000);
            // Compares the whole kept range and not just the newest bytes, and asks WindowAt for
            // the address again after each fetch instead of reusing an older pointer.
            ASSERT_EQ(memcmp(WindowAt(&w, nKeep), file.data() + nKeep, static_cast<size_t>(nAt + kStep + 1000 - nKeep)), 0);
        }
        // Lifts the mark, so the next round may start elsewhere without the window still having to
        // hold this round's range.
        w.bKeep = 0;
    }
    // Without the mark the window stays small.
    WindowRelease(&w);
    // The window is used again right after its release, so WindowRelease has to leave it in a
    // state from which WindowFetch can start over.
    ASSERT_TRUE(WindowFetch(f, &w, 0, 16, &nAvail));
    for (uint64_t nAt = 0; nAt + 2000 < file.size(); nAt += 1000)
        ASSERT_TRUE(WindowFetch(f, &w, nAt, 2000, &nAvail));
    // The file is a little over 12 MiB and the limit is 8 MiB, so a window that kept everything it
    // had read would fail here.
    EXPECT_LE(w.nCap, 2 * kWindow);
    fclose(f);
    WindowRelease(&w);
}

// The cutter lists every unit of a frame (header byte, offset from the frame's
// first byte, length up to the start code of the next unit with its leading
// zero), so neither the picture-order reader nor the session scans it again.
TEST(H264Cutter, ListsTheUnitsOfEachFrame) {
    TempDir dir;
    // The units differ in payload length and in start code length, so an offset or length taken
    // from a neighbouring unit does not match by chance.
    const Bytes sps = Nal4(0x67, {1, 2, 3}), pps = Nal3(0x68, {4}), sei = Nal4(0x06, {5});
    const Bytes idr = FirstSlice4(0x65), idr2 = LaterSlice3(0x65), p1 = FirstSlice4(0x41);
    const Bytes file = Cat({sps, pps, sei, idr, idr2, p1, Fill(6, 0x11)});
    RelateddataHandle h;
    memset(&h, 0, sizeof h);
    stMediaFrame fr{};
    h.nVideoCodec = 0;
    h.pVideoFile = fopen(dir.Write("units.h264", file).c_str(), "rb");
    ASSERT_NE(h.pVideoFile, nullptr);
    h.nVideoFileLen = GetFileLength(h.pVideoFile);
    gnCurrentStream = kCurStreamVideo;
    using U = std::vector<std::tuple<uint32_t, uint32_t, uint8_t>>;
    // Copies the list out of the frame. The same frame object goes into the next PutDataInBuffer
    // call, so the first list must be saved before that call.
    auto units = [&] {
        U u;
        for (uint32_t i = 0; i < fr.nUnits; ++i) u.emplace_back(fr.aUnits[i].nOffset, fr.aUnits[i].nLength, fr.aUnits[i].nHeader);
        return u;
    };
    ASSERT_EQ(PutDataInBuffer(&h, &fr), 0);
    const U first = units();
    // The first frame holds the IDR slices and is a sync point; the second holds only a 0x41
    // slice, so it has a slice but is not one.
    EXPECT_TRUE(fr.bSync);
    ASSERT_EQ(PutDataInBuffer(&h, &fr), 0);
    const U second = units();
    EXPECT_FALSE(fr.bSync);
    EXPECT_TRUE(fr.bHasSlice);
    gnCurrentStream = kCurStreamNone;
    fclose(h.pVideoFile);
    WindowRelease(&h.stVideoWin);
    // Offsets at which the units after the first start, here a=8, b=13, c=19, d=28 and e=36 in a
    // file of 51 bytes. The pps has a three-byte code, so its header is at 8 + 3 = 11 and its
    // length is 13 - 8 - 3 = 2: lengths count the header byte but not the start code. The P slice
    // gets 51 - 36 - 4 = 11, which includes the six fill bytes.
    const uint32_t a = sps.size(), b = a + pps.size(), c = b + sei.size(), d = c + idr.size();
    const uint32_t e = d + idr2.size(), n = file.size();
    EXPECT_EQ(first, (U{{4, a - 4, 0x67}, {a + 3, b - a - 3, 0x68}, {b + 4, c - b - 4, 0x06},
                        {c + 4, d - c - 4, 0x65}, {d + 3, e - d - 3, 0x65}}));
    EXPECT_EQ(second, (U{{4, n - e - 4, 0x41}})); // the last frame runs to the end
}

// ---- Motion JPEG cutter -------------------------------------------------------------

TEST(MjpegCutter, PicturesFromSoiToSoi) {
    const Bytes pic1 = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
    const Bytes pic2 = {0xFF, 0xD8, 0x10, 0xFF, 0xFF, 0xD8, 0x20, 0xFF, 0xD9}; // FF FF D8 is no boundary
    // An SOI ends a frame only when the frame already contains one, so bytes in front of the first
    // SOI join the first picture, and a file without any SOI is a single frame.
    const struct {
        const char* szName;
        std::vector<Bytes> frames;
    } cases[] = {
        {"two pictures", {pic1, pic2}},
        {"bytes in front belong to the first", {Cat({{0x00, 0x11, 0x22}, pic1}), pic2}},
        {"soi as the last two bytes is past the bound", {Cat({pic1, {0xFF, 0xD8}})}},
        {"a last picture of six bytes", {pic1, {0xFF, 0xD8, 0x00, 0x00, 0xFF, 0xD9}}},
        {"no soi", {Fill(40, 0x12)}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        Bytes file;
        std::vector<uint32_t> expect;
        for (const Bytes& fr : c.frames) {
            file.insert(file.end(), fr.begin(), fr.end());
            expect.push_back(static_cast<uint32_t>(fr.size()));
        }
        EXPECT_EQ(CutVideo(dir.Write("v.mjpeg", file), 5).anSizes, expect);
    }
    for (size_t edge : {kChunk, kWindow})
    for (int shift = -3; shift <= 2; ++shift) {
        SCOPED_TRACE(shift);
        // The next picture's SOI starts at edge + shift; at shift -1 its FF is the last byte
        // before the edge and its D8 the first byte after it.
        Bytes first = Cat({pic1, Fill(edge + shift - pic1.size(), 0x33)});
        Cut cut = CutVideo(dir.Write("edge.mjpeg", Cat({first, pic2, pic1})), 5);
        EXPECT_EQ(cut.anSizes, Sizes({first, pic2, pic1}));
    }
}

// ---- Audio cutters ------------------------------------------------------------------

std::vector<uint32_t> MeasureAudio(const std::string& path, uint16_t nCodec, std::string* pOut) {
    std::vector<uint32_t> sizes;
    *pOut = CaptureStdout([&] {
        RelateddataHandle h;
        memset(&h, 0, sizeof h);
        stMediaFrame f{};
        memset(&f, 0, sizeof f);
        h.nAudioCodec = nCodec;
        h.pAudioFile = fopen(path.c_str(), "rb");
        // Inside the lambda this ends only the lambda. The size list then returns empty, so the
        // caller's comparison fails as well.
        ASSERT_NE(h.pAudioFile, nullptr);
        gnCurrentStream = kCurStreamAudio;
        // The bound ends the test if a cutter never reports size 0; the fixtures need at most four
        // calls.
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(PutDataInBuffer(&h, &f), 0);
            sizes.push_back(f.nSize);
            if (f.nSize == 0) break;
            // Unlike the video scan, the audio cutter leaves advancing to its caller. Without this
            // step every call would measure the same frame again.
            h.nAudioOffset += f.nSize;
        }
        gnCurrentStream = kCurStreamNone;
        fclose(h.pAudioFile);
        WindowRelease(&h.stAudioWin);
    });
    return sizes;
}

TEST(AudioCutters, AdtsFrameLength) {
    TempDir dir;
    // The ADTS length has 13 bits: the low two of byte 3, all of byte 4 and the top three of byte
    // 5. Here that is 0, 0x2E << 3 = 368 and 0x7F >> 5 = 3, so 371 bytes including the 7-byte
    // header.
    Bytes frame = Cat({{0xFF, 0xF1, 0x50, 0x80, 0x2E, 0x7F, 0xFC}, Fill(371 - 7)});
    std::string out;
    // The file ends in four bytes of a further header, too few to hold the length, and the cutter
    // answers with size 0 and success rather than an error.
    EXPECT_EQ(MeasureAudio(dir.Write("a.aac", Cat({frame, frame, {0xFF, 0xF1, 0x50, 0x80}})), 6, &out),
              (std::vector<uint32_t>{371, 371, 0}));
}

TEST(AudioCutters, G711FramesOf1024) {
    TempDir dir;
    std::string out;
    // 2500 bytes give two full frames and a rest of 452; the short rest is still delivered before
    // the size 0 that marks the end.
    EXPECT_EQ(MeasureAudio(dir.Write("a.ulaw", Fill(2500, 0xFF)), 8, &out),
              (std::vector<uint32_t>{1024, 1024, 452, 0}));
    // Reaching the end of the file is no error.
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}

TEST(Cutter, RefusesNullArgumentsAndCutsNothingWithoutSelection) {
    RelateddataHandle h;
    memset(&h, 0, sizeof h);
    stMediaFrame f{};
    memset(&f, 0, sizeof f);
    // A leftover size that the call without a selected stream must overwrite, so the final 0
    // cannot come from the initialisation.
    f.nSize = 77;
    int r = 0;
    std::string out = CaptureStdout([&] { r = PutDataInBuffer(nullptr, &f); });
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(apptest::HasLine(out, "ERROR", "OrvexApp", "NULL Pointer Found In Main PutDataInBuffer"))
        << out;
    // With no stream selected the call succeeds and reports size 0, so callers have to look at the
    // size as well as the return value.
    gnCurrentStream = kCurStreamNone;
    EXPECT_EQ(PutDataInBuffer(&h, &f), 0);
    EXPECT_EQ(f.nSize, 0u);
}

} // namespace

namespace {

// The vector search agrees with a byte-by-byte search at every position and
// length around its 16-byte steps.
TEST(StartCodeSearch, AgreesWithPlainSearch) {
    // Returns the position of the first 00 00 01, or the buffer's size if there is none, which is
    // also what FindStartCode must return. Writing the bound as i + 2 < size avoids an unsigned
    // underflow for buffers shorter than two bytes.
    auto plain = [](const std::vector<uint8_t>& b) {
        for (size_t i = 0; i + 2 < b.size(); ++i)
            if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
        return b.size();
    };
    // Besides real codes there are near misses and zero runs. For 00 00 00 01 the match is the
    // second zero, since the search looks for the three-byte form.
    const std::vector<std::vector<uint8_t>> patterns = {{0, 0, 1}, {0, 0, 0, 1}, {0, 0, 2, 0, 0, 1}, {0, 0},
                                                        {0, 0, 0, 0, 0}, {0, 1, 0, 0, 3, 0, 0, 1}};
    // Lengths 0 to 48 cover up to three full 16-byte steps and every remainder between them.
    for (size_t n = 0; n <= 48; ++n)
        for (const auto& pat : patterns)
            for (size_t at = 0; at <= n; ++at) {
                std::vector<uint8_t> b(n, 0x5A);
                // Patterns are cut off at the end of the buffer, so an incomplete code there must
                // not match: with n 17 and at 15 only 00 00 fits, and the result is 17.
                for (size_t k = 0; k < pat.size() && at + k < n; ++k) b[at + k] = pat[k];
                ASSERT_EQ(FindStartCode(b.data(), b.size()), plain(b)) << "n " << n << " at " << at;
            }
}

} // namespace

namespace {

// Motion JPEG scanning agrees with the byte-by-byte attempt rule (an FF takes
// the next byte with it) on streams dense in FF and D8, within a read block
// and across block edges.
TEST(MjpegScan, MatchesTheAttemptRule) {
    auto countRule = [](const Bytes& b) {
        uint64_t n = 0;
        for (size_t i = 0; i < b.size();) {
            if (b[i] == 0xFF) {
                // Adds 1 when the byte after the FF exists and is D8; an FF at the very end adds
                // nothing.
                n += i + 1 < b.size() && b[i + 1] == 0xD8;
                i += 2;
            } else {
                ++i;
            }
        }
        return n;
    };
    auto cutRule = [](const Bytes& b) {
        std::vector<uint32_t> sizes;
        const uint64_t len = b.size();
        // The same bound as the loop in CutVideo. Each frame is at least two bytes long, because a
        // cut needs an earlier SOI in the frame, so start always advances.
        for (uint64_t start = 0; start + 5 < len;) {
            uint64_t end = len, pos = start;
            bool found = false;
            // A marker in the last two bytes is not looked at, so such an SOI stays in the frame
            // before it.
            while (pos + 2 < len) {
                if (b[pos] != 0xFF) {
                    ++pos;
                } else if (b[pos + 1] == 0xD8 && found) {
                    end = pos;
                    break;
                } else {
                    // The first SOI only marks that the frame has its picture. Any pair starting
                    // with FF is skipped whole, so its second byte cannot begin a marker.
                    found = found || b[pos + 1] == 0xD8;
                    pos += 2;
                }
            }
            sizes.push_back(static_cast<uint32_t>(end - start));
            start = end;
        }
        return sizes;
    };
    TempDir dir;
    uint32_t seed = 12345;
    auto next = [&] {
        // A fixed seed makes every run use the same streams, so a failing round can be repeated.
        // The upper 16 bits are returned because the low bits of such a generator repeat after
        // short periods.
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    // Repeated entries set the weights: three in seven bytes are FF and two in seven D8, so pairs
    // and false pairs are frequent.
    const uint8_t alphabet[] = {0xFF, 0xFF, 0xFF, 0xD8, 0xD8, 0x00, 0x12};
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // The first 50 rounds have 6 to 305 bytes; the last 10 have a length from 40 below to 39
        // above one read block.
        size_t n = round < 50 ? 6 + next() % 300 : kChunk - 40 + next() % 80;
        Bytes b(n);
        // In the long rounds all but the last 200 bytes are FF, so whether the run has an even or
        // odd length decides how the random bytes behind it pair up. Losing track of one FF would
        // change the result.
        for (size_t i = 0; i < n; ++i)
            b[i] = (round >= 50 && i < n - 200) ? 0xFF : alphabet[next() % sizeof alphabet];
        const std::string path = dir.Write("r.mjpeg", b);
        uint64_t nCount = 0;
        CaptureStdout([&] { nCount = GetMJPEGFrameCount(path.c_str()); });
        EXPECT_EQ(nCount, countRule(b));
        // (a tail of under six bytes behind the last marker is not cut)
        EXPECT_EQ(CutVideo(path, 5, false).anSizes, cutRule(b));
    }
}

} // namespace
