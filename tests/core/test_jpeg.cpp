// The walk to a JPEG picture's end of image, over small pictures that show
// each rule: segments stepped over whole, the entropy-coded data with its
// stuffed bytes and restart markers, cut-off and malformed pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codec/jpeg.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(JpegImageEnd, TableOfPictures) {
    // SOF0: length 11, precision 8, height 0x0010, width 0x0020, one component.
    const Bytes sof = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x11, 0x00};
    const Bytes sos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    auto cat = [](std::initializer_list<Bytes> l) {
        Bytes o;
        for (const Bytes& x : l) o.insert(o.end(), x.begin(), x.end());
        return o;
    };
    const Bytes soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
    struct Case {
        const char* szWhat;
        Bytes b;
        int nResult;
        size_t nEnd;
        uint32_t nWidth, nHeight;
    } aCases[] = {
        {"a whole picture, bytes behind it", cat({soi, sof, sos, {0x12, 0x34}, eoi, {0xAA, 0xBB}}), 1, 29, 32, 16},
        // The thumbnail's FF D9 lies inside APP1, which is stepped over whole.
        {"a thumbnail in APP1", cat({soi, {0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9}, sof, sos, eoi}),
         1, 37, 32, 16},
        {"stuffed FF 00 and a restart marker in the scan",
         cat({soi, sof, sos, {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD9, 0x00}}), 1, 34, 32, 16},
        {"fill bytes before a marker", cat({soi, {0xFF, 0xFF}, sof, sos, {0x01}, eoi}), 1, 30, 32, 16},
        {"no frame header", cat({soi, sos, {0x01}, eoi}), 1, 15, 0, 0},
        {"cut off in the scan", cat({soi, sof, sos, {0x12, 0x34}}), -1, 0, 0, 0},
        {"cut off behind a fill byte", cat({soi, sof, {0xFF}}), -1, 0, 0, 0},
        {"a segment longer than the bytes", cat({soi, {0xFF, 0xE0, 0x40, 0x00, 0x01, 0x02}}), 0, 4, 0, 0},
        {"a length field cut off", cat({soi, sof, {0xFF, 0xC4, 0x00}}), 0, 17, 0, 0},
        {"a length below 2", cat({soi, {0xFF, 0xE0, 0x00, 0x01}, eoi}), 0, 4, 0, 0},
        {"no start of image", cat({sof, eoi}), 0, 0, 0, 0},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.szWhat);
        size_t nEnd = 99;
        uint32_t w = 99, h = 99;
        EXPECT_EQ(JpegFindImageEnd(c.b.data(), c.b.size(), &nEnd, &w, &h), c.nResult);
        if (c.nResult != -1) {
            EXPECT_EQ(nEnd, c.nEnd);
        }
        if (c.nResult == 1) {
            EXPECT_EQ(w, c.nWidth);
            EXPECT_EQ(h, c.nHeight);
        }
    }
}

} // namespace
