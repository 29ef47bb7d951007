// ftyp, free and mdat headers at either cursor.
#include "ingest_fixture.h"

using namespace ingest_test;

namespace {

// An instance whose output cursor points at a buffer of the given room.
struct TopLevel : Muxer {
    // Holds the writer's room followed by 8 guard bytes, so that a write just past the room lands
    // in owned memory and shows.
    Bytes aOut;
    explicit TopLevel(uint32_t nRoom = 64) : Muxer(4096, 64), aOut(nRoom + 8, 0xEE) { Point(nRoom); }
    // The refill comes first because assign may move the buffer, whose address the cursor takes.
    // The cursor knows nRoom but not the guard bytes, and carries the status for running out of
    // space.
    void Point(uint32_t nRoom) {
        aOut.assign(nRoom + 8, 0xEE);
        Ctx()->stOut = Cursor{aOut.data(), nRoom, 0, static_cast<uint32_t>(MUX_ERR_OUTBUF)};
    }
    Bytes Written() { return Bytes(aOut.begin(), aOut.begin() + Ctx()->stOut.nPos); }
    // nRoom must be the value last given to Point: with room 20, bytes 20 to 27 must still hold
    // 0xEE.
    bool GuardIntact(uint32_t nRoom) {
        for (size_t i = nRoom; i < aOut.size(); ++i)
            if (aOut[i] != 0xEE) return false;
        return true;
    }
};

// The default brands: major "mp42", compatible "isom" and the major brand
// repeated, as ISO/IEC 14496-12 asks.
TEST(TopLevel, FtypDefault) {
    Muxer m(4096, 64, false);
    // An all-zero major brand selects the default mp42. It is set before Open, like the other
    // fields of stOpen.
    std::memset(m.stOpen.acMajorBrand, 0, 4);
    ASSERT_NE(m.Open(), nullptr);
    uint32_t nSize = 0;
    ASSERT_STATUS(MUX_OK, WriteFtypBox(m.h, kSelMoov, &nSize));
    // Header 8, major brand 4, minor version 4 and two compatible brands of 4 bytes each give 24.
    EXPECT_EQ(nSize, 24u);
    EXPECT_EQ(Bytes(m.moov.data(), m.moov.data() + 24),
              (Bytes{0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '2'}));
}

// A list that holds the major brand anywhere is written as given.
TEST(TopLevel, FtypListWithTheMajorBrandStays) {
    Muxer m(4096, 64, false);
    // The major brand sits second, so checking just the first entry would add it again. The box
    // stays at 16 + 3 * 4 = 28 bytes.
    const char* brands[] = {"iso2", "mp42", "avc1"};
    m.stOpen.nCompatBrands = 3;
    m.stOpen.ppCompatBrands = brands;
    std::memcpy(m.stOpen.acMajorBrand, "mp42", 4);
    ASSERT_NE(m.Open(), nullptr);
    uint32_t nSize = 0;
    ASSERT_STATUS(MUX_OK, WriteFtypBox(m.h, kSelMoov, &nSize));
    EXPECT_EQ(Bytes(m.moov.data(), m.moov.data() + nSize),
              (Bytes{0, 0, 0, 28, 'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0, 0, 0, 0,
                     'i', 's', 'o', '2', 'm', 'p', '4', '2', 'a', 'v', 'c', '1'}));
}

TEST(TopLevel, FtypThreeBrandsAtTheMoovCursor) {
    Muxer m(4096, 64, false);
    const char* brands[] = {"isom", "iso2", "mp41"};
    m.stOpen.nCompatBrands = 3;
    m.stOpen.ppCompatBrands = brands;
    std::memcpy(m.stOpen.acMajorBrand, "M4A ", 4);
    m.stOpen.nMinorVersion = 0x01020304;
    ASSERT_NE(m.Open(), nullptr);
    uint32_t nSize = 0;
    ASSERT_STATUS(MUX_OK, WriteFtypBox(m.h, kSelMoov, &nSize));
    // The list lacks the major brand: it is added behind the caller's three.
    EXPECT_EQ(nSize, 32u);
    EXPECT_EQ(m.Ctx()->stMoov.nPos, 32u);
    EXPECT_EQ(Bytes(m.moov.data(), m.moov.data() + 32),
              (Bytes{0, 0, 0, 32, 'f', 't', 'y', 'p', 'M', '4', 'A', ' ', 1, 2, 3, 4,
                     'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'm', 'p', '4', '1', 'M', '4', 'A', ' '}));
}

TEST(TopLevel, FreeHeader) {
    TopLevel t;
    // The size argument covers the whole box: 3076 is 0x0C04, yet just the 8 header bytes are
    // written.
    ASSERT_STATUS(MUX_OK, WriteFreeHeader(t.h, kSelOut, 3076));
    EXPECT_EQ(t.Written(), (Bytes{0, 0, 0x0C, 0x04, 'f', 'r', 'e', 'e'}));
    // Selectors 0 and 3 give MUX_FAIL, while null pointers give MUX_ERR_PARAM.
    EXPECT_STATUS(MUX_FAIL, WriteFreeHeader(t.h, 0, 8));
    EXPECT_STATUS(MUX_FAIL, WriteFreeHeader(t.h, 3, 8));
    EXPECT_STATUS(MUX_ERR_PARAM, WriteFreeHeader(nullptr, kSelOut, 8));
    uint32_t n = 0;
    EXPECT_STATUS(MUX_FAIL, WriteFtypBox(t.h, 3, &n));
    EXPECT_STATUS(MUX_ERR_PARAM, WriteFtypBox(t.h, kSelOut, nullptr));
    EXPECT_STATUS(MUX_ERR_PARAM, WriteFtypBox(nullptr, kSelOut, &n));
    EXPECT_STATUS(MUX_ERR_PARAM, WriteMdatHeader(nullptr));
    // Still the 8 bytes of the first header: none of the refused calls moved the cursor.
    EXPECT_EQ(t.Ctx()->stOut.nPos, 8u);
}

TEST(TopLevel, MdatHeaderAtThe32BitBoundary) {
    struct Case {
        uint64_t nPayload;
        Bytes aHeader;
    };
    // 0xFFFFFFF7 + 8 is 0xFFFFFFFF, the largest size 32 bits hold. One byte more sets the size
    // field to 1 and puts a 64-bit size behind the type, which counts the longer 16-byte header:
    // 0xFFFFFFF8 + 16 = 0x100000008.
    const Case aCases[] = {
        {0, {0, 0, 0, 8, 'm', 'd', 'a', 't'}},
        {1500, {0, 0, 0x05, 0xE4, 'm', 'd', 'a', 't'}},
        {0xFFFFFFF7ull, {0xFF, 0xFF, 0xFF, 0xFF, 'm', 'd', 'a', 't'}},
        {0xFFFFFFF8ull, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0, 0, 0, 0x08}},
        {0x123456789ull, {0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 1, 0x23, 0x45, 0x67, 0x99}},
    };
    for (const auto& c : aCases) {
        TopLevel t;
        t.Ctx()->nMdatPayload = c.nPayload;
        ASSERT_STATUS(MUX_OK, WriteMdatHeader(t.h)) << c.nPayload;
        EXPECT_EQ(t.Written(), c.aHeader) << c.nPayload;
    }
}

// Every room short of a writer's size reports the output shortage and never
// writes past the room.
TEST(TopLevel, ShortRoomSweep) {
    struct Writer {
        const char* szName;
        uint32_t nSize;
        uint64_t nPayload;
        uint32_t (*fWrite)(Instance*);
    };
    // The two mdat rows differ by payload, which decides between the 8-byte and the 16-byte
    // header.
    const Writer aWriters[] = {
        {"ftyp", 20, 0, [](Instance* h) { uint32_t n = 0; return WriteFtypBox(h, kSelOut, &n); }},
        {"free", 8, 0, [](Instance* h) { return WriteFreeHeader(h, kSelOut, 8); }},
        {"mdat", 8, 0, [](Instance* h) { return WriteMdatHeader(h); }},
        {"mdat large", 16, 0xFFFFFFF8ull, [](Instance* h) { return WriteMdatHeader(h); }},
    };
    for (const auto& w : aWriters) {
        for (uint32_t nRoom = 0; nRoom <= w.nSize; ++nRoom) {
            // A new instance per room starts at position 0. The loop includes nSize itself, where
            // the writer must succeed with nothing to spare.
            TopLevel t(nRoom);
            t.Ctx()->nMdatPayload = w.nPayload;
            const uint32_t nStatus = w.fWrite(t.h);
            EXPECT_STATUS(nRoom < w.nSize ? MUX_ERR_OUTBUF : MUX_OK, nStatus) << w.szName << " room " << nRoom;
            EXPECT_TRUE(t.GuardIntact(nRoom)) << w.szName << " room " << nRoom;
            EXPECT_LE(t.Ctx()->stOut.nPos, nRoom);
        }
    }
}

} // namespace
