// Sample tables: stts, stsc, stsz, stco/co64, stss, evnt, eits and stbl.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "moov_test_fixture.h"

using namespace moovtest;

namespace {

using Writer = uint32_t (*)(const WriterCtx*, StreamRecord*);

// Header of a version-0, flags-0 full box.
Bytes Full(uint32_t nSize, const char* type) { return Cat({U32(nSize), Type(type), U32(0)}); }

// Samples of the given sizes and durations, back to back from offset 48.
StreamRecord* Contiguous(MoovFixture& f, const std::vector<uint32_t>& sizes,
                         const std::vector<uint32_t>& durations) {
    // Both lists are indexed by the sample count taken from sizes, so durations must be at least
    // as long. Sizes {10, 10, 10} put the samples at 48, 58 and 68, which makes a single chunk.
    StreamRecord* s = f.AddAudio(1);
    uint64_t off = 48;
    for (size_t i = 0; i < sizes.size(); ++i) {
        f.AddSample(s, off, sizes[i], durations[i]);
        off += sizes[i];
    }
    return s;
}

// Samples laid out in chunks of the given lengths, a hole between chunks.
StreamRecord* Chunked(MoovFixture& f, const std::vector<uint32_t>& chunks, uint64_t nStart = 48,
                      uint32_t nSize = 100) {
    StreamRecord* s = f.AddAudio(1);
    uint64_t off = nStart;
    // AddRun hands back the offset just behind the run, and the 7 bytes added there keep the next
    // run from following on, which is what ends a chunk. Chunks {5, 5, 3} of 100-byte samples
    // therefore start at 48, 555 and 1062; tests that work out offsets themselves must use the
    // same 7.
    for (uint32_t n : chunks) off = f.AddRun(s, off, n, nSize) + 7;
    return s;
}

TEST(SampleTableStts, RunsOfEqualConsecutiveDurations) {
    struct Case {
        std::vector<uint32_t> durations;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
    };
    // Only neighbours merge: 33, 33, 34, 33 needs three runs, because joining the last 33 to the
    // first two would change which sample lasts 34. A stream without samples still gets a box,
    // with an entry count of 0.
    const Case cases[] = {
        {{33, 33, 34, 33}, {{2, 33}, {1, 34}, {1, 33}}},
        {{20, 20, 20}, {{3, 20}}},
        {{40}, {{1, 40}}},
        {{}, {}},
        {{10, 11, 10, 11}, {{1, 10}, {1, 11}, {1, 10}, {1, 11}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.durations));
        MoovFixture f;
        // The parentheses matter: they ask for as many tens as there are durations, where braces
        // would be read as a list of two elements. The size itself has no influence on this table.
        StreamRecord* s = Contiguous(f, std::vector<uint32_t>(c.durations.size(), 10), c.durations);
        ASSERT_EQ(WriteSttsBox(f.W(), s), kOk);
        // 16 bytes are the full box header of 12 plus the entry count of 4; each run adds a count
        // and a duration of 4 bytes each. Three runs give 16 + 24 = 40.
        Bytes want = Full(16 + 8 * uint32_t(c.runs.size()), "stts");
        want = Cat({want, U32(uint32_t(c.runs.size()))});
        for (auto [n, d] : c.runs) want = Cat({want, U32(n), U32(d)});
        EXPECT_EQ(f.Written(), want);
    }
}

TEST(SampleTableStts, GapCountsLeaveTheTableInMilliseconds) {
    MoovFixture f;
    StreamRecord* s = Contiguous(f, {10, 10, 10}, {20, 20, 60});
    // The gap count and the rate are set straight on the sample records, since Contiguous passes
    // only offset, size and duration. The expected table is the one the durations alone would
    // give: two samples of 20, then one of 60, with neither value scaled by the rate nor split up
    // by the gap count.
    f.aSamples[2].nGapCount = 2;
    f.aSamples[0].nRate = f.aSamples[1].nRate = f.aSamples[2].nRate = 50000;
    ASSERT_EQ(WriteSttsBox(f.W(), s), kOk);
    EXPECT_EQ(f.Written(), Cat({Full(32, "stts"), U32(2), U32(2), U32(20), U32(1), U32(60)}));
}

// ctts: runs of equal offsets after the shift that makes the smallest 0;
// none at all unless the offsets differ.
TEST(SampleTableCtts, ShiftedRunsOfEqualOffsets) {
    struct Case {
        const char* szName;
        std::vector<int32_t> offsets;
        std::vector<std::pair<uint32_t, uint32_t>> runs; // empty: no box
    };
    // In the b-pyramid row the smallest offset is -80, so 80 is added to each: 0 becomes 80, 120
    // becomes 200, -40 becomes 40, and the last three samples share one run. In the widest row, -1
    // minus INT32_MIN is 0x7FFFFFFF, so the shift must not overflow on the way.
    const Case cases[] = {
        {"all zero", {0, 0, 0, 0}, {}},
        {"constant, not zero", {80, 80, 80}, {}},
        {"one sample", {-40}, {}},
        // 25 fps, -bf 3 with b-pyramid: decode I0 P4 B2 B1 B3 P8 B6 B5 B7,
        // then three pictures shown in decode order.
        {"b-pyramid",
         {0, 120, 0, -80, -40, 120, 0, -80, -40, 0, 0, 0},
         {{1, 80}, {1, 200}, {1, 80}, {1, 0}, {1, 40}, {1, 200}, {1, 80}, {1, 0}, {1, 40}, {3, 80}}},
        {"one B-frame between P-frames", {0, 40, -40, 40, -40, 40, -40}, {{1, 40}, {1, 80}, {1, 0}, {1, 80}, {1, 0}, {1, 80}, {1, 0}}},
        {"runs", {0, -40, -40, 0}, {{1, 40}, {2, 0}, {1, 40}}},
        {"widest spread", {INT32_MIN, -1, -1}, {{1, 0}, {2, 0x7FFFFFFF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        StreamRecord* s = f.AddVideo(1, 25000, 320, 240, ORVEX_CODEC_H264_MAIN);
        f.AddRun(s, 48, uint32_t(c.offsets.size()), 100, 40);
        f.SetCompositionOffsets(s, c.offsets);
        ASSERT_EQ(WriteCttsBox(f.W(), s), kOk);
        // No box means not a single byte, which differs from stts, where an empty table is still
        // written with its header. The expected bytes built below would hold such a header, so
        // these rows have to leave the loop here.
        if (c.runs.empty()) {
            EXPECT_EQ(f.Pos(), 0u);
            continue;
        }
        Bytes want = Cat({Full(16 + 8 * uint32_t(c.runs.size()), "ctts"), U32(uint32_t(c.runs.size()))});
        // The offsets are compared as unsigned values in a version-0 box, which works because the
        // shift leaves none below zero.
        for (auto [n, o] : c.runs) want = Cat({want, U32(n), U32(o)});
        EXPECT_EQ(f.Written(), want);
    }
}

TEST(SampleTableStsz, ConstantSizeDecidedByStts) {
    struct Case {
        std::vector<uint32_t> sizes;
        bool bConstant;
    };
    // The odd size sits in the middle, at the start and at the end in turn, so a comparison that
    // leaves out the first or the last sample is caught. A single sample counts as constant.
    const Case cases[] = {
        {{417, 417, 417, 417}, true},
        {{417}, true},
        {{417, 417, 418, 417}, false},
        {{500, 417, 417}, false},
        {{417, 417, 417, 9}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sizes));
        MoovFixture f;
        StreamRecord* s = Contiguous(f, c.sizes, std::vector<uint32_t>(c.sizes.size(), 23));
        const uint32_t at = f.Pos();
        ASSERT_EQ(WriteStszBox(f.W(), s), kOk);
        const uint32_t n = uint32_t(c.sizes.size());
        Bytes want;
        // With equal sizes the common value goes into sample_size and no table follows, so four
        // samples of 417 take 20 bytes. Otherwise sample_size is 0 and each sample adds 4 bytes,
        // which makes 36 for four.
        if (c.bConstant) {
            want = Cat({Full(20, "stsz"), U32(c.sizes[0]), U32(n)});
        } else {
            want = Cat({Full(20 + 4 * n, "stsz"), U32(0), U32(n)});
            for (uint32_t sz : c.sizes) want = Cat({want, U32(sz)});
        }
        EXPECT_EQ(Bytes(f.Buf() + at, f.Buf() + f.Pos()), want);
    }
}


// sample_size 0 announces a table: all-empty samples must still get one, or a
// reader takes the next box for their sizes.
TEST(SampleTableStsz, AllEmptySamplesGetATableOfZeros) {
    MoovFixture f;
    StreamRecord* s = Contiguous(f, {0, 0, 0}, {23, 23, 23});
    ASSERT_EQ(WriteSttsBox(f.W(), s), kOk);
    // The stts box already lies in the buffer, so the stsz bytes are cut out from this position
    // on. They come to 20 + 3 * 4 = 32.
    const uint32_t at = f.Pos();
    ASSERT_EQ(WriteStszBox(f.W(), s), kOk);
    const Bytes all = f.Written();
    const Bytes stsz(all.begin() + at, all.end());
    EXPECT_EQ(stsz, Cat({Full(32, "stsz"), U32(0), U32(3), U32(0), U32(0), U32(0)}));
}
TEST(SampleTableChunks, StscAndChunkOffsetsAgree) {
    struct Case {
        const char* szName;
        std::vector<uint32_t> chunks;
        std::vector<std::array<uint32_t, 2>> stsc; // first_chunk, samples_per_chunk
    };
    // An entry holds for all chunks until the next entry, so one is due only where the sample
    // count changes. Chunks {2, 3, 3, 2} give entries at chunks 1, 2 and 4; chunk 3 repeats the
    // count of chunk 2 and is left out. Chunk numbers start at 1.
    const Case cases[] = {
        {"one stream written sample after sample", {12}, {{1, 12}}},
        {"interleaved with another stream", {1, 1, 1, 1}, {{1, 1}}},
        {"chunks of 5, 5 and 3", {5, 5, 3}, {{1, 5}, {3, 3}}},
        {"changes back", {2, 3, 3, 2}, {{1, 2}, {2, 3}, {4, 2}}},
        {"no samples", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        StreamRecord* s = Chunked(f, c.chunks);
        ASSERT_EQ(WriteStscBox(f.W(), s), kOk);
        Bytes want = Cat({Full(16 + 12 * uint32_t(c.stsc.size()), "stsc"), U32(uint32_t(c.stsc.size()))});
        // The closing 1 is the sample description index: each chunk refers to the first entry in
        // stsd.
        for (auto [first, n] : c.stsc) want = Cat({want, U32(first), U32(n), U32(1)});
        EXPECT_EQ(f.Written(), want);

        // One offset per chunk: the first sample of each.
        Bytes offs32, offs64;
        // This repeats the layout of Chunked with its default start of 48, sample size of 100 and
        // hole of 7. If those change there, the expected offsets here must change as well.
        uint64_t off = 48;
        for (uint32_t n : c.chunks) {
            offs32 = Cat({offs32, U32(uint32_t(off))});
            offs64 = Cat({offs64, U64(off)});
            off += uint64_t(n) * 100 + 7;
        }
        const uint32_t nChunks = uint32_t(c.chunks.size());
        // The boxes are appended one behind the other in the same buffer, so each comparison
        // begins at the position noted just before its writer runs.
        uint32_t at = f.Pos();
        ASSERT_EQ(WriteStcoBox(f.W(), s), kOk);
        EXPECT_EQ(Bytes(f.Buf() + at, f.Buf() + f.Pos()),
                  Cat({Full(16 + 4 * nChunks, "stco"), U32(nChunks), offs32}));
        at = f.Pos();
        ASSERT_EQ(WriteCo64Box(f.W(), s), kOk);
        EXPECT_EQ(Bytes(f.Buf() + at, f.Buf() + f.Pos()),
                  Cat({Full(16 + 8 * nChunks, "co64"), U32(nChunks), offs64}));
    }
}

TEST(SampleTableChunks, ChunkEndsWhereTheNextSampleDoesNotFollow) {
    // Back to back means offset + size equals the next offset, in 64 bits:
    // an overlap or a sample one byte later starts a new chunk.
    MoovFixture f;
    StreamRecord* s = f.AddAudio(1);
    // 0xFFFFFF00 + 0x100 cut to 32 bits would be 0, and the first two samples would fall into
    // separate chunks. The second ends at 0x10000000A, one byte past the start of the third; the
    // third ends at 0x100000013, one byte short of the fourth.
    f.AddSample(s, 0xFFFFFF00ull, 0x100); // ends at exactly 2^32
    f.AddSample(s, 0x100000000ull, 10);   // same chunk
    f.AddSample(s, 0x100000009ull, 10);   // overlaps: new chunk
    f.AddSample(s, 0x100000014ull, 10);   // one byte gap: new chunk
    ASSERT_EQ(WriteCo64Box(f.W(), s), kOk);
    EXPECT_EQ(f.Written(), Cat({Full(40, "co64"), U32(3), U64(0xFFFFFF00ull), U64(0x100000009ull),
                                U64(0x100000014ull)}));
}

TEST(SampleTableChunks, Co64WhenPayloadOrAnyChunkOffsetNeedsIt) {
    struct Case {
        const char* szName;
        uint64_t nPayload;
        uint64_t nFirstOffset; // of the second chunk; the first is at 48
        bool bCo64;
    };
    // The two limits are not the same. A payload of 0xFFFFFFFF already asks for co64, while a
    // chunk offset of 0xFFFFFFFF is still the largest value a 32-bit entry can hold and stays in
    // stco.
    const Case cases[] = {
        {"payload 0xFFFFFFFE", 0xFFFFFFFEull, 1000, false},
        {"payload 0xFFFFFFFF", 0xFFFFFFFFull, 1000, true},
        {"payload past 4 GiB", 0x123456789ull, 1000, true},
        {"offset exactly 0xFFFFFFFF still fits", 1000, 0xFFFFFFFFull, false},
        {"offset past 4 GiB, small payload", 1000, 0x100000000ull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        StreamRecord* s = f.AddAudio(1);
        f.AddSample(s, 48, 100);
        // The first sample ends at 148 and no row starts the second one there, so it opens a chunk
        // of its own and its offset is one that counts.
        f.AddSample(s, c.nFirstOffset, 100);
        EXPECT_EQ(NeedsCo64(s, c.nPayload), c.bCo64);
    }
    // A sample past 4 GiB inside a chunk that starts below it: the chunk
    // offset itself still fits.
    MoovFixture f;
    StreamRecord* s = f.AddAudio(1);
    // The first sample ends at 0xFFFFFFF0 + 0x20 = 0x100000010, exactly where the second begins,
    // so both share the chunk at 0xFFFFFFF0. The payload of 0x40 is the sum of both sizes and far
    // below its own limit.
    f.AddSample(s, 0xFFFFFFF0ull, 0x20);
    f.AddSample(s, 0x100000010ull, 0x20);
    EXPECT_FALSE(NeedsCo64(s, 0x40));
}

TEST(SampleTableMarks, StssAndEvntListTheMarkedSamples) {
    MoovFixture f;
    StreamRecord* s = f.AddVideo(1, 30000, 640, 480, ORVEX_CODEC_H264_BASELINE);
    for (uint32_t i = 1; i <= 40; ++i) {
        const bool idr = i == 1 || i == 31;
        f.AddSample(s, 48 + 1000 * i, 1000, 33, idr ? 1 : 0, idr ? 1 : 0);
    }
    // The array index counts from 0 but the boxes number samples from 1, so this is sample 5. It
    // must show up in evnt between 1 and 31 and stay out of stss.
    f.aSamples[4].bEvent = 1; // an event that is not a sync sample
    ASSERT_EQ(WriteStssBox(f.W(), s), kOk);
    uint32_t at = f.Pos();
    EXPECT_EQ(f.Written(), Cat({Full(24, "stss"), U32(2), U32(1), U32(31)}));
    ASSERT_EQ(WriteEvntBox(f.W(), s), kOk);
    EXPECT_EQ(Bytes(f.Buf() + at, f.Buf() + f.Pos()),
              Cat({Full(28, "evnt"), U32(3), U32(1), U32(5), U32(31)}));
}

// Leaving stss out has a meaning of its own: by the file format each sample is then a sync sample,
// as suits Motion JPEG. A box with an entry count of 0 would say that there is none.
TEST(SampleTableMarks, NoMarkedSampleWritesNoBox) {
    MoovFixture f;
    StreamRecord* s = f.AddVideo(1); // Motion JPEG: frame type 0
    f.AddRun(s, 48, 5, 900);
    f.aSamples[2].nFrameType = 2; // only 1 marks a sync sample
    EXPECT_EQ(WriteStssBox(f.W(), s), kOk);
    EXPECT_EQ(WriteEvntBox(f.W(), s), kOk);
    EXPECT_EQ(f.Pos(), 0u);
}

TEST(SampleTableEits, OneValuePerSample) {
    MoovFixture f;
    StreamRecord* s = f.AddAudio(1);
    f.AddSample(s, 48, 10, 23, 0, 0, 0);
    // The value has eight different bytes, so swapped or lost halves show up. Samples with the
    // value 0 keep their entry, because the position in the table is what ties a value to its
    // sample: 16 + 3 * 8 = 40 bytes.
    f.AddSample(s, 58, 10, 23, 0, 0, 0x0102030405060708ull);
    f.AddSample(s, 68, 10, 23, 0, 0, 0);
    ASSERT_EQ(WriteEitsBox(f.W(), s), kOk);
    EXPECT_EQ(f.Written(),
              Cat({Full(40, "eits"), U32(3), U64(0), U64(0x0102030405060708ull), U64(0)}));
}

TEST(SampleTable, MissingArgumentsWriteNothing) {
    const Writer writers[] = {WriteStblBox, WriteSttsBox, WriteCttsBox, WriteStscBox, WriteStszBox,
                              WriteStcoBox, WriteCo64Box, WriteStssBox, WriteEvntBox,
                              WriteEitsBox};
    // Each writer gets a new fixture, so a position of 0 at the end speaks for that writer alone.
    for (Writer w : writers) {
        MoovFixture f;
        StreamRecord* s = f.AddAudio(1);
        f.AddSample(s, 48, 10, 23, 1, 1);
        EXPECT_EQ(w(nullptr, s), kParam);
        EXPECT_EQ(w(f.W(), nullptr), kParam);
        EXPECT_EQ(f.Pos(), 0u);
    }
}

TEST(SampleTable, TooSmallBufferNeverWritesPastIt) {
    // Three chunks of 2, 1 and 2 samples; sizes differ; samples 1 and 4 marked.
    auto make = [](MoovFixture& f) {
        StreamRecord* s = f.AddVideo(1, 30000, 640, 480, ORVEX_CODEC_H264_BASELINE);
        f.AddSample(s, 48, 10, 33, 1, 1, 5);
        f.AddSample(s, 58, 11, 33);
        f.AddSample(s, 100, 12, 34);
        f.AddSample(s, 200, 13, 33, 1, 1);
        f.AddSample(s, 213, 14, 33);
        return s;
    };
    struct Case {
        const char* szName;
        Writer w;
        uint32_t nSize;
    };
    // The sizes follow from the samples in make. Durations 33, 33, 34, 33, 33 form three runs;
    // chunks of 2, 1 and 2 samples need three stsc entries, as the count changes each time; five
    // differing sizes force the stsz table; two marked samples give two entries each in stss and
    // evnt.
    const Case cases[] = {
        {"stts", WriteSttsBox, 16 + 3 * 8}, {"stsc", WriteStscBox, 16 + 3 * 12},
        {"stsz", WriteStszBox, 20 + 5 * 4}, {"stco", WriteStcoBox, 16 + 3 * 4},
        {"co64", WriteCo64Box, 16 + 3 * 8}, {"stss", WriteStssBox, 16 + 2 * 4},
        {"evnt", WriteEvntBox, 16 + 2 * 4}, {"eits", WriteEitsBox, 16 + 5 * 8},
        {"ctts", WriteCttsBox, 16 + 4 * 8},
    };
    auto reordered = [&](MoovFixture& f) {
        StreamRecord* s = make(f);
        // Without differing offsets there would be no ctts to test. The smallest is -40, so the
        // shifted values are 40, 120, 0, 0, 40, which form four runs and a box of 16 + 4 * 8 = 48
        // bytes. The other boxes keep their sizes, so all rows can share this stream.
        f.SetCompositionOffsets(s, {0, 80, -40, -40, 0});
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        CapacitySweep(reordered, [&](MoovFixture& f, StreamRecord* s) { return c.w(f.W(), s); },
                      c.nSize);
    }
}

// The moov budget and the debug build's check at the close measure tables
// with their writers on a counting cursor: each must count what it writes and
// store nothing (the entry counts stored behind the entries included).
TEST(SampleTable, CountingCursorMeasuresWhatIsWritten) {
    const Writer writers[] = {WriteStblBox, WriteSttsBox, WriteCttsBox, WriteStscBox, WriteStszBox,
                              WriteStcoBox, WriteCo64Box, WriteStssBox, WriteEvntBox, WriteEitsBox};
    for (Writer w : writers) {
        MoovFixture f;
        StreamRecord* s = f.AddVideo(1, 30000, 640, 480, ORVEX_CODEC_H264_BASELINE);
        // The samples give each of the ten writers something to write: marks for stss and evnt,
        // and differing offsets for ctts. Otherwise a writer could pass by comparing 0 with 0.
        f.AddSample(s, 48, 10, 33, 1, 1, 5);
        f.AddSample(s, 58, 11, 33);
        f.AddSample(s, 100, 12, 34, 1, 1);
        f.SetCompositionOffsets(s, {0, 80, -40});
        ASSERT_EQ(w(f.W(), s), kOk);
        Cursor stCount = CountingCursor();
        // The context is copied so that both runs differ in nothing but the cursor. The fixture's
        // own cursor is left alone by the second run, so its position is still the size of the
        // real output.
        WriterCtx stCounting = *f.W();
        stCounting.pCursor = &stCount;
        EXPECT_EQ(w(&stCounting, s), kOk);
        EXPECT_EQ(stCount.nPos, f.Pos());
    }
}

// ---- stbl -------------------------------------------------------------------

// Children of the one stbl written at the start of the fixture's buffer.
std::vector<std::string> StblChildren(MoovFixture& f, StreamRecord* s, uint32_t* pStatus) {
    *pStatus = WriteStblBox(f.W(), s);
    // The stbl must be the first thing written to this fixture, because parsing starts at offset
    // 0. The writer's status travels through the pointer, as the return value is taken by the list
    // of types.
    const std::vector<Box> top = Children(f.Buf(), 0, f.Pos());
    // Anything other than exactly one stbl gives an empty list. No expected list is empty, so the
    // caller's comparison fails instead of the parser running over unrelated bytes.
    if (top.size() != 1 || top[0].sType != "stbl") return {};
    // stbl is a plain box without version and flags, so its children begin right after the 8 bytes
    // of size and type.
    return Types(Children(f.Buf(), 8, top[0].nSize));
}

TEST(SampleTableStbl, ChildrenPerTrackKind) {
    using V = std::vector<std::string>;
    const V video{"stsd", "stts", "stsc", "stsz", "stco", "stss", "evnt", "eits"};
    const V plain{"stsd", "stts", "stsc", "stsz", "stco", "eits"};
    struct Case {
        const char* szName;
        std::function<StreamRecord*(MoovFixture&)> make;
        V children;
    };
    const Case cases[] = {
        {"H.264 with IDR samples",
         [](MoovFixture& f) {
             StreamRecord* s = f.AddVideo(1, 30000, 640, 480, ORVEX_CODEC_H264_BASELINE);
             f.AddSample(s, 48, 100, 33, 1, 1);
             f.AddSample(s, 148, 100, 33);
             return s;
         },
         video},
        {"Motion JPEG, frame type 0",
         [](MoovFixture& f) {
             StreamRecord* s = f.AddVideo(1);
             f.AddRun(s, 48, 3, 900);
             return s;
         },
         plain},
        {"audio never gets stss",
         [](MoovFixture& f) {
             StreamRecord* s = f.AddAudio(1, ORVEX_CODEC_ULAW, 8000);
             // The sample carries the same marks as the H.264 one above, so it is the kind of
             // track, not a lack of marks, that keeps stss and evnt away.
             f.AddSample(s, 48, 160, 20, 1, 1);
             return s;
         },
         plain},
        {"hint track of a video stream",
         [](MoovFixture& f) {
             StreamRecord* v = f.AddVideo(1, 30000, 640, 480, ORVEX_CODEC_H264_BASELINE);
             f.AddSample(v, 48, 100, 33, 1, 1);
             // The hint track is built from an H.264 stream and its sample is marked too, yet
             // neither stss nor evnt may follow from that. Its data lies right behind the video
             // sample, at 48 + 100 = 148.
             StreamRecord* h = f.AddHint(v, 2);
             f.AddSample(h, 148, 64, 33, 1, 1);
             return h;
         },
         plain},
        {"reordered H.264: ctts right behind stts",
         [](MoovFixture& f) {
             StreamRecord* s = f.AddVideo(1, 30000, 640, 480, ORVEX_CODEC_H264_BASELINE);
             f.AddSample(s, 48, 100, 33, 1, 1);
             f.AddSample(s, 148, 100, 33);
             // The offsets differ, so a ctts is due; shifted by 33 they become 66 and 0.
             f.SetCompositionOffsets(s, {33, -33});
             return s;
         },
         {"stsd", "stts", "ctts", "stsc", "stsz", "stco", "stss", "evnt", "eits"}},
        {"hint track of reordered video: no ctts",
         [](MoovFixture& f) {
             StreamRecord* v = f.AddVideo(1, 30000, 640, 480, ORVEX_CODEC_H264_BASELINE);
             f.AddSample(v, 48, 100, 33, 1, 1);
             f.AddSample(v, 212, 100, 33);
             f.SetCompositionOffsets(v, {33, -33});
             StreamRecord* h = f.AddHint(v, 2);
             f.AddSample(h, 148, 64, 33, 1, 1);
             f.AddSample(h, 312, 64, 33);
             // The hint stream gets differing offsets of its own, so a ctts would appear if the
             // writer looked only at the offsets and not at the kind of track. Video and hint
             // samples alternate in the file: 48, 148, 212, 312.
             f.SetCompositionOffsets(h, {33, -33});
             return h;
         },
         plain},
        {"audio with offsets: no ctts",
         [](MoovFixture& f) {
             StreamRecord* s = f.AddAudio(1, ORVEX_CODEC_ULAW, 8000);
             f.AddRun(s, 48, 2, 160, 20);
             // As with the hint track, the offsets differ and would fill a ctts on a video track.
             f.SetCompositionOffsets(s, {0, 20});
             return s;
         },
         plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        MoovFixture f;
        StreamRecord* s = c.make(f);
        uint32_t st = 0;
        EXPECT_EQ(StblChildren(f, s, &st), c.children);
        EXPECT_EQ(st, kOk);
    }
}

TEST(SampleTableStbl, ChunkOffsetBoxAtThe4GiBThreshold) {
    struct Case {
        uint64_t nPayload;
        uint64_t nOffset;
        const char* szBox;
    };
    const Case cases[] = {
        {0xFFFFFFFEull, 48, "stco"},
        {0xFFFFFFFFull, 48, "co64"},
        {0x10000, 0x100000008ull, "co64"}, // moov-first: offset past 4 GiB first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szBox);
        MoovFixture f;
        // The payload size is only a number in the context, so the 4 GiB limit can be tested
        // without any such data. It has to be set before the writer runs, as the choice between
        // stco and co64 is made from it and the chunk offsets.
        f.stCtx.nMdatPayload = c.nPayload;
        StreamRecord* s = f.AddAudio(1, ORVEX_CODEC_ULAW, 8000);
        f.AddSample(s, c.nOffset, 160, 20);
        uint32_t st = 0;
        const std::vector<std::string> kids = StblChildren(f, s, &st);
        EXPECT_EQ(st, kOk);
        // An audio track has stsd, stts, stsc, stsz, the chunk offset box and eits. The count is
        // asserted first because the next line reads index 4, which a shorter list would not have.
        ASSERT_EQ(kids.size(), 6u);
        EXPECT_EQ(kids[4], c.szBox);
    }
}

TEST(SampleTableStbl, TooSmallBufferNeverWritesPastIt) {
    // The sweep runs once for each layout, since an extra ctts moves the boxes behind it and so
    // changes where a short buffer cuts them off.
    for (bool bReordered : {false, true}) {
        SCOPED_TRACE(bReordered ? "with ctts" : "without ctts");
        auto make = [bReordered](MoovFixture& f) {
            StreamRecord* s = f.AddVideo(1, 30000, 640, 480, ORVEX_CODEC_H264_BASELINE);
            f.AddSample(s, 48, 100, 33, 1, 1);
            f.AddSample(s, 148, 120, 33);
            if (bReordered) f.SetCompositionOffsets(s, {0, 66});
            return s;
        };
        // The size to sweep up to is measured by writing the same stream once with enough room,
        // rather than added up by hand, so it also covers stsd and the stbl header.
        MoovFixture ref;
        ASSERT_EQ(WriteStblBox(ref.W(), make(ref)), kOk);
        CapacitySweep(make, [](MoovFixture& f, StreamRecord* s) { return WriteStblBox(f.W(), s); },
                      ref.Pos());
    }
}

} // namespace
