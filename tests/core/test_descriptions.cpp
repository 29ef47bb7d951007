// Sample descriptions that follow the H.264 stream: pasp and the tkhd display
// width for non-square pixels, and a further avc1 entry (with stsc pointing
// at it) where the SPS changes the picture size.
#include <algorithm>
#include <string>
#include <vector>

#include "ingest_fixture.h"

using namespace ingest_test;

namespace {

// libx264 parameter sets of a 64x48 picture with VUI aspect_ratio_idc 1
// (square), the same with idc 4 (16:11), and of a 96x64 picture.
const Bytes kSps64x48 = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xd9, 0x44, 0x7b, 0x01, 0x10, 0x00, 0x00,
                         0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x22, 0x59, 0x60};
const Bytes kSps64x48Sar16x11 = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xd9, 0x44, 0x7b, 0x04, 0x10, 0x00, 0x00,
                                 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x22, 0x59, 0x60};
const Bytes kSps96x64 = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xd9, 0x46, 0x26, 0xc0, 0x44, 0x00, 0x00,
                         0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x48, 0x96, 0x58};
const Bytes kPps = {0x68, 0xef, 0x8f, 0xcb};
const Bytes kPps2 = {0x68, 0xee, 0x3c, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9a, 0x24, 0x6c};

Bytes AnnexB(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// The moov box after writing the frames to one H.264 stream and closing.
Bytes MoovOf(Muxer& m, const std::vector<Bytes>& frames) {
    const uint32_t id = m.Video(ORVEX_CODEC_H264_BASELINE);
    for (const Bytes& f : frames) EXPECT_STATUS(MUX_OK, m.Write(id, f, 40, f[4] == 0x67 ? 1 : 2).nStatus);
    Bytes out(16);
    BufDesc stOut{out.data(), 0, 16};
    FileWriteDesc stMoov{}, stOutWrite{};
    CloseRequest cr{&stMoov, &stOut, &stOutWrite, nullptr, nullptr};
    EXPECT_STATUS(MUX_OK, Orvex_LibClose(&cr, &m.h));
    return Bytes(m.moov.data(), m.moov.data() + stMoov.nLength);
}

// Offset of the payload of the first box of the type inside moov (a byte search
// is enough: these types do not occur in the small payloads here).
size_t PayloadOf(const Bytes& moov, const char* type, size_t from = 0) {
    const auto it = std::search(moov.begin() + static_cast<std::ptrdiff_t>(from), moov.end(), type, type + 4);
    return it == moov.end() ? std::string::npos : static_cast<size_t>(it - moov.begin()) + 4;
}

std::vector<uint32_t> Words(const Bytes& moov, size_t at, size_t n) {
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(Be32(&moov[at + 4 * i]));
    return v;
}

} // namespace

TEST(Descriptions, NonSquarePixelsGetPaspAndADisplayWidth) {
    const struct {
        const char* szName;
        Bytes aSps;
        bool bPasp;
        uint32_t nTkhdWidth; // 16.16
    } cases[] = {
        {"16:11", kSps64x48Sar16x11, true, static_cast<uint32_t>((64ull << 16) * 16 / 11)},
        {"square, said in the VUI", kSps64x48, false, 64u << 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        Muxer m;
        m.stVideo.nWidth = 64;
        m.stVideo.nHeight = 48;
        const Bytes moov = MoovOf(m, {AnnexB({c.aSps, kPps, kIdr}), AnnexB({kSlice})});
        const size_t avc1 = PayloadOf(moov, "avc1");
        ASSERT_NE(avc1, std::string::npos);
        const uint32_t nEntrySize = Be32(&moov[avc1 - 8]);
        const size_t pasp = PayloadOf(moov, "pasp");
        if (c.bPasp) {
            ASSERT_NE(pasp, std::string::npos);
            EXPECT_EQ(Be32(&moov[pasp - 8]), 16u);
            EXPECT_EQ(Words(moov, pasp, 2), (std::vector<uint32_t>{16, 11}));
            EXPECT_EQ(pasp + 8, avc1 - 8 + nEntrySize); // the last child of avc1
        } else {
            EXPECT_EQ(pasp, std::string::npos);
        }
        const size_t tkhd = PayloadOf(moov, "tkhd");
        const uint32_t nTkhdSize = Be32(&moov[tkhd - 8]);
        EXPECT_EQ(Words(moov, tkhd - 8 + nTkhdSize - 8, 2), (std::vector<uint32_t>{c.nTkhdWidth, 48u << 16}));
    }
}

TEST(Descriptions, APictureSizeChangeStartsASecondEntry) {
    Muxer m;
    m.stVideo.nWidth = 64;
    m.stVideo.nHeight = 48;
    const Bytes moov = MoovOf(m, {AnnexB({kSps64x48, kPps, kIdr}), AnnexB({kSlice}),
                                  AnnexB({kSps96x64, kPps2, kIdr}), AnnexB({kSlice}),
                                  // The same SPS again: no new entry.
                                  AnnexB({kSps96x64, kPps2, kIdr}), AnnexB({kSlice})});
    const size_t stsd = PayloadOf(moov, "stsd");
    ASSERT_NE(stsd, std::string::npos);
    EXPECT_EQ(Be32(&moov[stsd + 4]), 2u); // entry_count
    const size_t e1 = PayloadOf(moov, "avc1", stsd), e2 = PayloadOf(moov, "avc1", e1);
    ASSERT_NE(e2, std::string::npos);
    EXPECT_EQ(Be32(&moov[e1 + 24]), (64u << 16) | 48u);  // width, height of the registration
    EXPECT_EQ(Be32(&moov[e2 + 24]), (96u << 16) | 64u);  // from the new SPS
    const size_t c1 = PayloadOf(moov, "avcC", e1), c2 = PayloadOf(moov, "avcC", e2);
    EXPECT_EQ(Bytes(&moov[c1 + 8], &moov[c1 + 8 + kSps64x48.size()]), kSps64x48);
    EXPECT_EQ(Bytes(&moov[c2 + 8], &moov[c2 + 8 + kSps96x64.size()]), kSps96x64);
    EXPECT_EQ(Bytes(&moov[c2 + 8 + kSps96x64.size() + 3], &moov[c2 + 8 + kSps96x64.size() + 3 + kPps2.size()]),
              kPps2);

    // One chunk per entry: the samples lie back to back, but a chunk has one description.
    const size_t stsc = PayloadOf(moov, "stsc");
    ASSERT_EQ(Be32(&moov[stsc + 4]), 2u);
    EXPECT_EQ(Words(moov, stsc + 8, 6), (std::vector<uint32_t>{1, 2, 1, 2, 4, 2}));
    const size_t stco = PayloadOf(moov, "stco");
    EXPECT_EQ(Be32(&moov[stco + 4]), 2u);
}

TEST(Descriptions, AStreamWithoutAChangeKeepsOneEntry) {
    Muxer m;
    m.stVideo.nWidth = 64;
    m.stVideo.nHeight = 48;
    // The second SPS differs from the first only in its VUI.
    const Bytes moov = MoovOf(m, {AnnexB({kSps64x48, kPps, kIdr}), AnnexB({kSlice}),
                                  AnnexB({kSps64x48Sar16x11, kPps, kIdr}), AnnexB({kSlice})});
    const size_t stsd = PayloadOf(moov, "stsd");
    EXPECT_EQ(Be32(&moov[stsd + 4]), 1u);
    EXPECT_EQ(PayloadOf(moov, "avc1", PayloadOf(moov, "avc1")), std::string::npos);
    const size_t stsc = PayloadOf(moov, "stsc");
    EXPECT_EQ(Words(moov, stsc + 4, 4), (std::vector<uint32_t>{1, 1, 4, 1}));
}

// A write that would open the second description but fails leaves the
// stream with one; the next write of the change opens it.
TEST(Descriptions, AFailedWriteOpensNoDescription) {
    Muxer m;
    const uint32_t id = m.Video(ORVEX_CODEC_H264_BASELINE);
    ASSERT_STATUS(MUX_OK, m.Write(id, AnnexB({kSps64x48, kPps, kIdr})).nStatus);
    const Bytes change = AnnexB({kSps96x64, kPps2, kIdr});
    const StreamRecord* s = FindStream(m.h, id);
    const uint32_t nUsed = m.Ctx()->nWorkUsed;
    EXPECT_STATUS(MUX_ERR_OUTBUF, m.Write(id, change, 40, 1, 8).nStatus);
    EXPECT_EQ(s->nAvcDescriptions, 1);
    EXPECT_EQ(s->pAvcParamSets->pNext, nullptr);
    EXPECT_EQ(m.Ctx()->nWorkUsed, nUsed);
    ASSERT_STATUS(MUX_OK, m.Write(id, change).nStatus);
    EXPECT_EQ(s->nAvcDescriptions, 2);
    ASSERT_NE(s->pAvcParamSets->pNext, nullptr);
    EXPECT_EQ(s->pLastSample->nDescription, 1);
    EXPECT_EQ(s->pFirstSample->nDescription, 0);
}

// The charge for a new description is what the close writes for it: its
// avc1 entry (as the entry writer measures it on a counting cursor), an stsc
// entry and a chunk offset, beside the sample's own 16 bytes.
TEST(Descriptions, TheNewEntryIsChargedWhatTheCloseWrites) {
    Muxer m;
    m.stVideo.nWidth = 64;
    m.stVideo.nHeight = 48;
    const uint32_t id = m.Video(ORVEX_CODEC_H264_BASELINE);
    ASSERT_STATUS(MUX_OK, m.Write(id, AnnexB({kSps64x48, kPps, kIdr}), 40, 1).nStatus);
    const uint32_t nBefore = m.h->nMoovBudget;
    ASSERT_STATUS(MUX_OK, m.Write(id, AnnexB({kSps96x64, kPps2, kIdr}), 40, 1).nStatus);
    const uint32_t nCharge = m.h->nMoovBudget - nBefore;
    Bytes out(16);
    BufDesc stOut{out.data(), 0, 16};
    FileWriteDesc stMoov{}, stOutWrite{};
    CloseRequest cr{&stMoov, &stOut, &stOutWrite, nullptr, nullptr};
    ASSERT_STATUS(MUX_OK, Orvex_LibClose(&cr, &m.h));
    const Bytes moov(m.moov.data(), m.moov.data() + stMoov.nLength);
    const size_t e2 = PayloadOf(moov, "avc1", PayloadOf(moov, "avc1"));
    ASSERT_NE(e2, std::string::npos);
    EXPECT_EQ(nCharge, 16u + Be32(&moov[e2 - 8]) + 12u + 8u);
}

// The moov budget charges the new entry: a moov buffer that holds the samples
// but not a second description refuses the write that would need it.
TEST(Descriptions, TheMoovBudgetCountsTheNewEntry) {
    Muxer m(1 << 16, 64);
    const uint32_t id = m.Video(ORVEX_CODEC_H264_BASELINE);
    ASSERT_STATUS(MUX_OK, m.Write(id, AnnexB({kSps64x48, kPps, kIdr})).nStatus);
    EXPECT_STATUS(MUX_ERR_MOOVBUF, m.Write(id, AnnexB({kSps96x64, kPps2, kIdr})).nStatus);
    EXPECT_STATUS(MUX_OK, m.Write(id, AnnexB({kSlice})).nStatus);
}
