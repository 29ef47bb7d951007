// Orvex_Write: leading boxes, payload rules, sample records, hinting, the moov
// budget and failed writes that leave no trace.
#include "codec_row.h"
#include "ingest_fixture.h"

using namespace ingest_test;

namespace {

// The fixture's brands: major "isom", which its one compatible brand repeats.
const Bytes kFtypFixture = {0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'};
// An empty free box, then an mdat header whose size of 8 counts the header alone although samples
// follow it. Behind the 20-byte ftyp these 16 bytes make the 36 leading bytes that the tests below
// add.
const Bytes kFreeMdat8 = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 8, 'm', 'd', 'a', 't'};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// SPS NAL unit with the given profile_idc, constraint flags and level_idc.
Bytes Sps(uint8_t profile, uint8_t compat, uint8_t level) { return {0x67, profile, compat, level, 0xAC, 0xD9, 0x40}; }
// The low five bits of the first byte give the H.264 unit type: 0x67 is 7 (SPS), 0x68 is 8 (PPS),
// 0x65 is 5 (IDR slice) and 0x41 is 1 (another slice).
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const Bytes kSlice = {0x41, 0x9A, 0x02};

// Annex B frame: 4-byte start code before the first unit, 3-byte ones after.
Bytes AnnexB(std::initializer_list<Bytes> units) {
    Bytes out;
    bool first = true;
    // Units go in as they are, with no emulation prevention added, so a unit given here must not
    // hold 0, 0, 1 itself or it would be split in two.
    for (const Bytes& u : units) {
        if (first) out.push_back(0);
        first = false;
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Snapshot of the whole work area, taken before and after a refused write to show that nothing was
// recorded. stOut is blanked because it is only the cursor over the caller's output and may differ
// without harm.
Bytes WorkState(Muxer& m) {
    Bytes b(m.work.data(), m.work.data() + m.work.nSize);
    // BufCtx lies directly behind Instance at the start of the area. If that layout changes, this
    // offset has to follow, or the wrong bytes are blanked.
    const size_t at = sizeof(Instance) + offsetof(BufCtx, stOut);
    std::fill(b.begin() + at, b.begin() + at + sizeof(Cursor), 0);
    return b;
}

// The first write puts the leading boxes before its payload, the next adds payload only: 36 + 1000
// = 1036 bytes, then 500. bAbsolute stays 0, so the caller just appends both.
TEST(Write, FirstWriteMediaFirst) {
    Muxer m;
    const uint32_t id = m.Video();
    const Bytes a(1000, 0x11), b(500, 0x22);
    WriteOutcome o = m.Write(id, a, 40, 1);
    ASSERT_STATUS(MUX_OK, o.nStatus);
    EXPECT_EQ(o.stResult.nLength, 1036u);
    EXPECT_EQ(o.stResult.bAbsolute, 0u);
    EXPECT_EQ(o.stResult.nPosition, 0u);
    EXPECT_EQ(o.aOut, Cat({kFtypFixture, kFreeMdat8, a}));
    EXPECT_EQ(m.Ctx()->nFtypSize, 20u);
    EXPECT_EQ(m.h->bFirstWrite, 0);
    o = m.Write(id, b);
    ASSERT_STATUS(MUX_OK, o.nStatus);
    EXPECT_EQ(o.stResult.nLength, 500u);
    EXPECT_EQ(o.stResult.bAbsolute, 0u);
    EXPECT_EQ(o.aOut, b);
    const StreamRecord* s = FindStream(m.h, id);
    // Offsets count from the start of the file, not of the mdat: 20 + 16 = 36, then 36 + 1000 =
    // 1036.
    EXPECT_EQ(Samples(s), (std::vector<std::pair<uint64_t, uint32_t>>{{36, 1000}, {1036, 500}}));
    EXPECT_EQ(m.h->nFileOffset, 1536u);
    // Sample bytes only; the file offset of 1536 has the 36 leading bytes on top.
    EXPECT_EQ(m.Ctx()->nMdatPayload, 1500u);
    // A plain sample, with no hint and no change of composition offset, sets aside 16 bytes of the
    // later moov, hence 2 * 16.
    EXPECT_EQ(m.h->nMoovBudget, 32u);
}

TEST(Write, FirstWriteMoovFirst) {
    // The false holds back the open, so that stOpen can be changed before Open reads it.
    Muxer m(1 << 16, 4096, false);
    m.stOpen.bMoovFirst = 1;
    ASSERT_NE(m.Open(), nullptr);
    const uint32_t id = m.Audio();
    const Bytes a(160, 0x7F);
    WriteOutcome o = m.Write(id, a);
    ASSERT_STATUS(MUX_OK, o.nStatus);
    EXPECT_EQ(o.stResult.bAbsolute, 1u);
    // The first 4096 bytes, the size of the moov budget, stay free, so the first write asks for an
    // absolute position and its output carries no ftyp. The second goes on from there. The samples
    // lie at 4096 + 16 = 4112 and 4112 + 160 = 4272.
    EXPECT_EQ(o.stResult.nPosition, 4096u);
    EXPECT_EQ(o.aOut, Cat({kFreeMdat8, a}));
    o = m.Write(id, a);
    ASSERT_STATUS(MUX_OK, o.nStatus);
    EXPECT_EQ(o.stResult.bAbsolute, 0u);
    EXPECT_EQ(o.stResult.nPosition, 0u);
    EXPECT_EQ(Samples(FindStream(m.h, id)), (std::vector<std::pair<uint64_t, uint32_t>>{{4112, 160}, {4272, 160}}));
    EXPECT_EQ(m.h->nFileOffset, 4432u);
}

TEST(Write, FirstWriteWithThreeBrands) {
    Muxer m(1 << 16, 4096, false);
    const char* brands[] = {"isom", "avc1", "mp41"};
    m.stOpen.nCompatBrands = 3;
    m.stOpen.ppCompatBrands = brands;
    std::memcpy(m.stOpen.acMajorBrand, "isom", 4);
    m.stOpen.nMinorVersion = 512;
    ASSERT_NE(m.Open(), nullptr);
    const WriteOutcome o = m.Write(m.Video(), Bytes(10, 1));
    ASSERT_STATUS(MUX_OK, o.nStatus);
    // Box header 8, major brand 4, minor version 4 and three brands of 4 make 28 bytes. 512 is
    // 0x200, stored high byte first as 0, 0, 2, 0. The first sample then starts at 28 + 16 = 44.
    const Bytes ftyp = {0, 0, 0, 28, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0,
                        'i', 's', 'o', 'm', 'a', 'v', 'c', '1', 'm', 'p', '4', '1'};
    EXPECT_EQ(o.aOut, Cat({ftyp, kFreeMdat8, Bytes(10, 1)}));
    EXPECT_EQ(FindStream(m.h, 1)->pFirstSample->nOffset, 44u);
}

// One frame as the caller hands it in, with either the sample it must become or the status that
// refuses it. nKind is 0 for video and 1 for audio.
struct PayloadCase {
    const char* szName;
    int32_t nKind;
    int32_t nCodec;
    Bytes aFrame;
    uint32_t nExpected;
    Bytes aSample; // the sample as stored, on success
};

TEST(Write, PayloadRules) {
    const Bytes jpeg = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
    const Bytes adts7 = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F, 0xFC}; // protection_absent 1
    const Bytes adts9 = {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0xAB, 0xCD}; // CRC follows
    const Bytes raw = {0x21, 0x10, 0x05};
    // The low bit of the second ADTS byte sets the header length: 0xF1 drops 7 bytes, 0xF0 drops
    // 9. A frame exactly as long as its header becomes a sample of size 0, and one byte less is
    // refused. For H.264 each start code gives way to a length, and zeros around a unit are not
    // part of it; a frame in which no unit is found fails.
    const PayloadCase aCases[] = {
        {"MJPEG A copied", 0, ORVEX_CODEC_MJPEG_A, jpeg, MUX_OK, jpeg},
        {"MJPEG B copied", 0, ORVEX_CODEC_MJPEG_B, jpeg, MUX_OK, jpeg},
        {"JPEG copied", 0, ORVEX_CODEC_JPEG, jpeg, MUX_OK, jpeg},
        {"u-law copied", 1, ORVEX_CODEC_ULAW, Bytes(160, 0xFF), MUX_OK, Bytes(160, 0xFF)},
        {"A-law copied", 1, ORVEX_CODEC_ALAW, Bytes(80, 0xD5), MUX_OK, Bytes(80, 0xD5)},
        {"AAC 7-byte header dropped", 1, ORVEX_CODEC_AAC, Cat({adts7, raw}), MUX_OK, raw},
        {"AAC 9-byte header (CRC) dropped", 1, ORVEX_CODEC_AAC, Cat({adts9, raw}), MUX_OK, raw},
        {"HE-AAC header dropped", 1, ORVEX_CODEC_AAC_SBR, Cat({adts7, raw}), MUX_OK, raw},
        {"AAC header only gives an empty sample", 1, ORVEX_CODEC_AAC, adts7, MUX_OK, {}},
        {"AAC CRC header only gives an empty sample", 1, ORVEX_CODEC_AAC, adts9, MUX_OK, {}},
        {"AAC shorter than 7 bytes", 1, ORVEX_CODEC_AAC, {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x7F}, MUX_ERR_OUTBUF, {}},
        {"AAC CRC frame shorter than 9 bytes", 1, ORVEX_CODEC_AAC, {0xFF, 0xF0, 0x50, 0x80, 0x01, 0x7F, 0xFC, 0xAB}, MUX_ERR_OUTBUF, {}},
        {"AAC of one byte", 1, ORVEX_CODEC_AAC, {0xFF}, MUX_ERR_OUTBUF, {}},
        {"H.264 four- and three-byte start codes", 0, ORVEX_CODEC_H264_BASELINE,
         AnnexB({Sps(66, 0xC0, 30), kPps, kIdr}), MUX_OK, LengthPrefixed({Sps(66, 0xC0, 30), kPps, kIdr})},
        {"H.264 leading and trailing zeros", 0, ORVEX_CODEC_H264_MAIN,
         Cat({{0, 0, 0, 0, 0, 1}, kSlice, {0, 0, 0}}), MUX_OK, LengthPrefixed({kSlice})},
        {"H.264 without a start code", 0, ORVEX_CODEC_H264_MAIN, kSlice, MUX_FAIL, {}},
        {"H.264 start codes without units", 0, ORVEX_CODEC_H264_MAIN, {0, 0, 0, 1, 0, 0, 1}, MUX_FAIL, {}},
        {"MPEG-4 Visual first frame without headers", 0, ORVEX_CODEC_MP4V, {0, 0, 1, 0xB6, 0x11, 0x22}, MUX_ERR_PARAM, {}},
        {"MPEG-4 Visual first frame without a VOP", 0, ORVEX_CODEC_MP4V, {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5}, MUX_FAIL, {}},
    };
    for (const auto& c : aCases) {
        Muxer m;
        const uint32_t nLead = m.Video(ORVEX_CODEC_MJPEG_A);
        ASSERT_STATUS(MUX_OK, m.Write(nLead, Bytes(4, 0xFF)).nStatus); // leading boxes out of the way
        uint32_t id = 0;
        ASSERT_STATUS(MUX_OK, m.Register(c.nKind, c.nCodec, false, &id)) << c.szName;
        const WriteOutcome o = m.Write(id, c.aFrame);
        EXPECT_STATUS(c.nExpected, o.nStatus) << c.szName;
        // The actual status is tested as well as the expected one, because after a refused first
        // frame the stream has no last sample to read a size from.
        if (c.nExpected == MUX_OK && o.nStatus == MUX_OK) {
            EXPECT_EQ(o.aOut, c.aSample) << c.szName;
            EXPECT_EQ(FindStream(m.h, id)->pLastSample->nSize, c.aSample.size()) << c.szName;
        }
    }
}

TEST(Write, Mp4vConfigurationFromTheFirstFrame) {
    Muxer m;
    const uint32_t id = m.Video(ORVEX_CODEC_MP4V);
    // VOS (5 bytes), VO (5), VOL header start (8): 18 bytes of headers, then a VOP.
    const Bytes headers = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x20, 0x00, 0xC4, 0x88, 0xBA};
    const Bytes vop = {0, 0, 1, 0xB6, 0x10, 0x20, 0x30};
    WriteOutcome o = m.Write(id, Cat({headers, vop}));
    ASSERT_STATUS(MUX_OK, o.nStatus);
    // The 18 header bytes go to the configuration and not into the sample, so the 36 leading bytes
    // are followed by the VOP alone.
    EXPECT_EQ(Bytes(o.aOut.begin() + 36, o.aOut.end()), vop);
    const Mp4vConfig* cfg = FindStream(m.h, id)->pMp4vConfig;
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->nLength, 18);
    EXPECT_EQ(Bytes(cfg->pData, cfg->pData + 18), headers);
    // Later frames are stored whole and must start with a VOS, GOV or VOP code.
    for (uint8_t code : {0xB0, 0xB3, 0xB6}) {
        // With a configuration already held, nothing is cut off: even the frame that starts with
        // 0xB0 comes out whole.
        const Bytes f = {0, 0, 1, code, 0x55};
        o = m.Write(id, f);
        ASSERT_STATUS(MUX_OK, o.nStatus);
        EXPECT_EQ(o.aOut, f);
    }
    EXPECT_STATUS(MUX_FAIL, m.Write(id, {0, 0, 1, 0xB5, 0x55}).nStatus);
    EXPECT_STATUS(MUX_FAIL, m.Write(id, {0, 1, 0xB6}).nStatus);
    // The first frame and the three accepted ones. The frame starting with 0xB5 and the one
    // without a full start code add no record.
    EXPECT_EQ(FindStream(m.h, id)->nSampleCount, 4u);
}

TEST(Write, Mp4vConfigurationLongerThan255BytesIsRefused) {
    Muxer m;
    const uint32_t id = m.Video(ORVEX_CODEC_MP4V);
    Bytes f = {0, 0, 1, 0xB0, 0x01};
    // Puts the VOP code at byte 256, so the headers before it are one byte over the limit.
    f.resize(256, 0x80);
    f.insert(f.end(), {0, 0, 1, 0xB6, 0x10});
    EXPECT_STATUS(MUX_ERR_PARAM, m.Write(id, f).nStatus);
    EXPECT_EQ(FindStream(m.h, id)->pMp4vConfig, nullptr);
}

TEST(Write, H264ParameterSetsAndProfile) {
    Muxer m;
    const uint32_t id = m.Video(ORVEX_CODEC_H264_BASELINE);
    ASSERT_STATUS(MUX_OK, m.Write(id, AnnexB({kSlice})).nStatus);
    // The record exists from the first frame on, with or without an SPS, and later frames fill it
    // in place. That is why this pointer can be read again after each of the writes below.
    const AvcParamSets* a = FindStream(m.h, id)->pAvcParamSets;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pSps, nullptr);
    EXPECT_EQ(a->nProfile, 66); // no SPS yet: the codec's profile at level 1
    EXPECT_EQ(a->nCompat, 0);
    EXPECT_EQ(a->nLevel, 1);

    // The sets are found by unit type, not by position: an access unit delimiter (0x09) comes
    // before them and an SEI unit (0x06) after. Profile, compatibility and level are bytes 1 to 3
    // of the SPS, so 100, 0 and 40 replace the defaults.
    ASSERT_STATUS(MUX_OK, m.Write(id, AnnexB({{0x09, 0x10}, Sps(100, 0, 40), kPps, {0x06, 5, 1, 0x80}, kIdr})).nStatus);
    ASSERT_EQ(a->nSpsLength, 7u);
    EXPECT_EQ(Bytes(a->pSps, a->pSps + a->nSpsLength), Sps(100, 0, 40));
    EXPECT_EQ(Bytes(a->pPps, a->pPps + a->nPpsLength), kPps);
    EXPECT_EQ(a->nProfile, 100);
    EXPECT_EQ(a->nCompat, 0);
    EXPECT_EQ(a->nLevel, 40);

    // Later parameter sets are not copied again.
    const Bytes pps2 = {0x68, 0x01};
    // Profile, flags, level and PPS all differ from the ones held, so a second copy would show in
    // the checks.
    ASSERT_STATUS(MUX_OK, m.Write(id, AnnexB({Sps(77, 0x40, 31), pps2, kIdr})).nStatus);
    EXPECT_EQ(Bytes(a->pSps, a->pSps + a->nSpsLength), Sps(100, 0, 40));
    EXPECT_EQ(Bytes(a->pPps, a->pPps + a->nPpsLength), kPps);
    EXPECT_EQ(a->nProfile, 100);

    // A PPS is kept even if no SPS came with it. The profile then still follows the codec, 77 for
    // main where baseline gave 66.
    Muxer main;
    const uint32_t nMain = main.Video(ORVEX_CODEC_H264_MAIN);
    ASSERT_STATUS(MUX_OK, main.Write(nMain, AnnexB({kPps, kSlice})).nStatus);
    EXPECT_EQ(FindStream(main.h, nMain)->pAvcParamSets->nProfile, 77);
    EXPECT_NE(FindStream(main.h, nMain)->pAvcParamSets->pPps, nullptr);
}

// Each three-byte start code makes the sample one byte longer than the frame;
// the room check counts that before anything is written.
TEST(Write, H264RoomIncludesTheGrowth) {
    const Bytes frame = AnnexB({Sps(66, 0, 30), kPps, kIdr}); // one 4-byte, two 3-byte start codes
    // A 4-byte length replaces each start code, so the 4-byte one costs nothing and each 3-byte
    // one adds a byte. Here 4 + 7 + 3 + 4 + 3 + 6 = 27 bytes become 29, and a first write needs 36
    // + 29 = 65.
    const uint32_t L = static_cast<uint32_t>(frame.size()) + 2;
    for (uint32_t room : {36 + L - 1, 36 + L}) {
        Muxer m;
        const uint32_t id = m.Video(ORVEX_CODEC_H264_BASELINE);
        const WriteOutcome o = m.Write(id, frame, 40, 1, room);
        if (room < 36 + L) {
            EXPECT_STATUS(MUX_ERR_OUTBUF, o.nStatus);
            // The leading boxes are still owed: a refused write does not count as the first one.
            EXPECT_EQ(m.h->bFirstWrite, 1);
        } else {
            ASSERT_STATUS(MUX_OK, o.nStatus);
            EXPECT_EQ(o.stResult.nLength, 36 + L);
            EXPECT_EQ(FindStream(m.h, id)->pFirstSample->nSize, L);
        }
    }
}

TEST(Write, SampleRecordsAndDurations) {
    Muxer m;
    const uint32_t v = m.Video(ORVEX_CODEC_MJPEG_A);
    const uint32_t a = m.Audio(ORVEX_CODEC_ULAW);
    Bytes in(50, 3), out(200);
    BufDesc stIn{in.data(), 0, 50}, stOut{out.data(), 0, 200};
    SampleInfo si{50, 2, 0x100000021ull, 0xABCDEF0123ull, 1, 1, -7}; // duration: low 32 bits = 33
    FileWriteDesc res{};
    WriteRequest r{v, &stIn, &stOut, &si, &res};
    ASSERT_STATUS(MUX_OK, Orvex_Write(m.h, &r));
    const SampleRecord* s = FindStream(m.h, v)->pFirstSample;
    EXPECT_EQ(s->nEitsValue, 0xABCDEF0123ull);
    EXPECT_EQ(s->nGapCount, 2u);
    EXPECT_EQ(s->nDurationMs, 33u);
    EXPECT_EQ(s->nFrameType, 1u);
    EXPECT_EQ(s->bEvent, 1);
    EXPECT_EQ(s->nRate, 30000u);
    EXPECT_EQ(s->nCompositionOffsetMs, -7);
    // A stream's duration is kept in units of 1/2^20 s with the fraction cut: 34603.008 becomes
    // 34603.
    EXPECT_EQ(FindStream(m.h, v)->nDuration, 34603u); // 33 * 2^20 / 1000

    // The same request now goes to the audio stream, so what differs between the two records comes
    // from the kind of stream. Frame type, event flag and composition offset are dropped for
    // audio, while the duration and nEitsValue are kept.
    r.nStreamId = a;
    ASSERT_STATUS(MUX_OK, Orvex_Write(m.h, &r));
    const SampleRecord* t = FindStream(m.h, a)->pFirstSample;
    EXPECT_EQ(t->nRate, 48000000u);
    EXPECT_EQ(t->nFrameType, 0u); // video only
    EXPECT_EQ(t->bEvent, 0);
    EXPECT_EQ(t->nCompositionOffsetMs, 0); // video only
    EXPECT_EQ(FindStream(m.h, a)->nMinCompositionOffsetMs, 0);
    EXPECT_EQ(t->nDurationMs, 33u);
    EXPECT_EQ(t->nEitsValue, 0xABCDEF0123ull);
    // Both streams share one mdat, so the audio sample starts behind the 50 bytes of the video
    // sample.
    EXPECT_EQ(t->nOffset, 36u + 50u);
    EXPECT_EQ(FindStream(m.h, a)->nDuration, 34603u);
}

TEST(Write, HintedVideo) {
    Muxer m;
    const uint32_t id = m.Video(ORVEX_CODEC_H264_BASELINE, true);
    const Bytes frame = AnnexB({Sps(66, 0xC0, 30), kPps, kIdr});
    const uint32_t L = static_cast<uint32_t>(frame.size()) + 2;
    const WriteOutcome o = m.Write(id, frame, 33, 1);
    ASSERT_STATUS(MUX_OK, o.nStatus);
    // The hint track has the id after its media stream's and gets its sample within the same call.
    // The output is the leading boxes, the media sample and then the hint sample.
    const StreamRecord* hint = FindStream(m.h, id + 1);
    const uint32_t H = hint->pHintInfo->nHintSampleSize;
    ASSERT_GT(H, 0u);
    EXPECT_EQ(o.stResult.nLength, 36 + L + H);
    ASSERT_EQ(hint->nSampleCount, 1u);
    const SampleRecord* hs = hint->pFirstSample;
    EXPECT_EQ(hs->nOffset, 36u + L);
    EXPECT_EQ(hs->nSize, H);
    // The RTP bytes it sends: what the generator counted for trpy.
    EXPECT_EQ(hs->nRtpBytes, hint->pHintInfo->pStats->anCounter[0]);
    // SPS, PPS and IDR go in one STAP-A packet each: header, STAP-A header
    // and the 7-byte SPS make the largest.
    EXPECT_EQ(hint->pHintInfo->nLargestPacket, 12u + 3u + 7u);
    EXPECT_EQ(hs->nFrameType, 1u);
    EXPECT_EQ(hs->bEvent, 1);
    EXPECT_EQ(hs->nDurationMs, 2970u);   // the media's 33 ms on the 90 kHz clock
    EXPECT_EQ(hint->nDuration, 34603u); // 2970 * 2^20 / 90000
    EXPECT_EQ(m.h->nFileOffset, 36u + L + H);
    // Hint samples lie in the mdat too, so their bytes count as payload.
    EXPECT_EQ(m.Ctx()->nMdatPayload, L + H);
    // 16 bytes for the media sample and 16 for the hint sample.
    EXPECT_EQ(m.h->nMoovBudget, 32u);
    // The next media sample follows the hint sample.
    ASSERT_STATUS(MUX_OK, m.Write(id, AnnexB({kSlice}), 33).nStatus);
    EXPECT_EQ(FindStream(m.h, id)->pLastSample->nOffset, 36u + L + H);
}

// A hint track's sample times are the hinted samples' decode times on the
// RTP clock (its media timescale), converted from their running sum so that
// millisecond durations of 44.1 kHz frames do not drift by a tick a frame.
TEST(Write, HintDurationsOnTheRtpClock) {
    struct Case {
        const char* szName;
        bool bVideo;
        uint32_t nRate; // audio sample rate
        std::vector<uint32_t> anMs;
        std::vector<uint32_t> anTicks;
    };
    // At 44.1 kHz the running sums 23, 46, 70 and 93 ms are 1014.3, 2028.6, 3087 and 4101.3 ticks.
    // Cut and subtracted, they give 1014, 1014, 1059 and 1014. Converting 24 ms alone would give
    // 1058 and lose a tick.
    const Case cases[] = {
        {"25 fps video", true, 0, {40, 40, 40}, {3600, 3600, 3600}},
        {"30 fps in ms", true, 0, {33, 33, 34}, {2970, 2970, 3060}},
        {"8 kHz AAC, 128 ms frames", false, 8000, {128, 128}, {1024, 1024}},
        {"44.1 kHz AAC in ms", false, 44100, {23, 23, 24, 23}, {1014, 1014, 1059, 1014}},
    };
    const Bytes adts = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 0x21, 0x10, 0x05};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        Muxer m;
        // Has to be set before Audio registers the stream, since the hint track's timescale is
        // taken from it at that point.
        m.stAudio.nSampleRate = c.nRate;
        const uint32_t id = c.bVideo ? m.Video(ORVEX_CODEC_H264_BASELINE, true) : m.Audio(ORVEX_CODEC_AAC, true);
        const StreamRecord* hint = FindStream(m.h, id + 1);
        EXPECT_EQ(hint->nMediaTimescale, c.bVideo ? 90000u : c.nRate);
        EXPECT_EQ(FindStream(m.h, id)->nMediaTimescale, 1000u);
        uint64_t nTicks = 0, nMs = 0;
        for (uint32_t ms : c.anMs) {
            ASSERT_STATUS(MUX_OK, m.Write(id, c.bVideo ? AnnexB({kSlice}) : adts, ms).nStatus);
            nMs += ms;
        }
        std::vector<uint32_t> got;
        for (const SampleRecord* r = hint->pFirstSample; r; r = r->pNext) {
            // In a hint track's records nDurationMs holds ticks of the RTP clock, in spite of its
            // name.
            got.push_back(r->nDurationMs);
            nTicks += r->nDurationMs;
            EXPECT_EQ(r->nFrameType, 0u);
        }
        EXPECT_EQ(got, c.anTicks);
        const uint32_t nClock = hint->nMediaTimescale;
        // The deltas must add up to the total converted once: 93 ms at 44100 Hz is 4101 = 1014 +
        // 1014 + 1059 + 1014.
        EXPECT_EQ(nTicks, nMs * nClock / 1000);
        EXPECT_EQ(hint->nDuration, (nTicks << 20) / nClock);
    }
}

// A hinted sample whose duration does not fit a 32-bit delta on the RTP
// clock is refused and leaves no trace.
TEST(Write, HintDurationPastThirtyTwoBitsIsRefused) {
    Muxer m;
    const uint32_t id = m.Video(ORVEX_CODEC_H264_BASELINE, true);
    const Bytes before = WorkState(m);
    EXPECT_STATUS(MUX_ERR_PARAM, m.Write(id, AnnexB({kSlice}), 47721859).nStatus); // > 2^32 / 90 ms
    EXPECT_EQ(WorkState(m), before);
    // 47721858 * 90 = 4294967220 still fits below 2^32 = 4294967296; the millisecond more that was
    // refused gives 4294967310.
    EXPECT_STATUS(MUX_OK, m.Write(id, AnnexB({kSlice}), 47721858).nStatus);
}

// The codec row says which units stay in the samples; the core's ingest
// places them so: H.264 keeps every unit, H.265 leaves out the parameter
// sets its hvc1 entry holds, the first access unit's as a repeated one's.
TEST(Write, SamplesKeepTheUnitsTheirCodecRowNames) {
    auto hex = [](const char* sz) {
        Bytes b;
        // Takes two digits at a time and tests the first before the second, so an empty or
        // odd-length string ends without a read past its terminator. A lone last digit is dropped.
        for (; sz[0] && sz[1]; sz += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(sz, 2), nullptr, 16)));
        return b;
    };
    // libx265 parameter sets of a 64x64 stream, and an IDR slice segment
    const Bytes vps = hex("40010c01ffff0408000003009e0800000300001e959809");
    const Bytes sps = hex("4201010408000003009e0800000300001e90041020b2cacd24995e02dc080800100000030010000003019080");
    const Bytes pps = hex("4401c172860c4224");
    const Bytes idr = {0x26, 0x01, 0xAF, 0x80};
    struct Case {
        int32_t nCodec;
        std::vector<Bytes> aSets;
        Bytes aSlice;
    } const aCases[] = {
        {ORVEX_CODEC_H264_BASELINE, {Sps(66, 0xC0, 30), kPps}, kIdr},
        {ORVEX_CODEC_H264_MAIN, {Sps(77, 0x40, 31), kPps}, kIdr},
        {ORVEX_CODEC_HEVC, {vps, sps, pps}, idr},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.nCodec);
        const CodecRow* pRow = CodecRowOf(c.nCodec);
        ASSERT_NE(pRow, nullptr);
        // A row whose samples are whole frames has no units to keep or leave out, so such a codec
        // does not belong in this table.
        ASSERT_NE(pRow->eSampleUnits, SampleUnits::Frame);
        std::vector<Bytes> units = c.aSets;
        units.push_back(c.aSlice);
        Bytes frame;
        for (const Bytes& u : units) frame = Cat({frame, {0, 0, 0, 1}, u});
        // The expected sample is built from the codec row itself, so the row and the ingest cannot
        // drift apart unnoticed: sets and slice for EveryUnit, otherwise the slice alone.
        const Bytes want = pRow->eSampleUnits == SampleUnits::EveryUnit ? LengthPrefixed(units)
                                                                         : LengthPrefixed({c.aSlice});
        Muxer m;
        const uint32_t id = m.Video(c.nCodec);
        // Written twice because the first access unit also supplies the parameter sets for the
        // sample entry, while the second only repeats them. Both must give the same sample.
        for (int i = 0; i < 2; ++i) {
            const WriteOutcome o = m.Write(id, frame, 40, 1);
            ASSERT_STATUS(MUX_OK, o.nStatus);
            // Cut from the end of the output, because the first write has the leading boxes in
            // front of its sample and the second has none.
            const Bytes sample(o.aOut.end() - static_cast<std::ptrdiff_t>(FindStream(m.h, id)->pLastSample->nSize),
                               o.aOut.end());
            EXPECT_EQ(sample, want) << "write " << i;
        }
    }
}

TEST(Write, MoovBudget) {
    for (bool bHint : {false, true}) {
        Muxer m(1 << 16, 100);
        const uint32_t id = bHint ? m.Audio(ORVEX_CODEC_AAC, true) : m.Audio(ORVEX_CODEC_ULAW);
        const Bytes frame = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 0x21, 0x10, 0x05};
        // Of a budget of 100, six samples at 16 bytes take 96 and a seventh would need 112. With a
        // hint sample beside each one a write costs 32, so three take 96 and a fourth would need
        // 128.
        const int nFits = bHint ? 3 : 6;
        for (int i = 0; i < nFits; ++i) ASSERT_STATUS(MUX_OK, m.Write(id, frame).nStatus) << i;
        const Bytes before = WorkState(m);
        EXPECT_STATUS(MUX_ERR_MOOVBUF, m.Write(id, frame).nStatus);
        EXPECT_EQ(WorkState(m), before) << "hinted " << bHint;
    }
}

// Each change of composition offset starts a ctts run (8 bytes); the first
// change also brings the box (16) and the run before it (8).
TEST(Write, MoovBudgetCountsCompositionOffsetRuns) {
    struct Step {
        int32_t nOffset;
        uint32_t nBudget;
    };
    // The third write costs 16 for the sample, 16 for the box, 8 for the run of zeros before it
    // and 8 for its own run: 32 + 48 = 80. After that a change costs 16 + 8 = 24, as from 96 to
    // 120, and a repeated offset just 16.
    const Step aSteps[] = {{0, 16}, {0, 32}, {40, 80}, {40, 96}, {-40, 120}, {-40, 136}, {0, 160}};
    Muxer m;
    const uint32_t id = m.Video();
    for (const Step& st : aSteps) {
        ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(10, 1), 40, 0, 0, st.nOffset).nStatus) << st.nOffset;
        EXPECT_EQ(m.h->nMoovBudget, st.nBudget) << st.nOffset;
    }

    // A constant offset, or one on audio, costs nothing.
    Muxer c;
    const uint32_t v = c.Video(), a = c.Audio();
    for (int i = 0; i < 3; ++i) ASSERT_STATUS(MUX_OK, c.Write(v, Bytes(10, 1), 40, 0, 0, 80).nStatus);
    for (int32_t o : {0, 40, -40}) ASSERT_STATUS(MUX_OK, c.Write(a, Bytes(160, 1), 20, 0, 0, o).nStatus);
    // Six samples at 16 bytes. The video offset of 80 is not 0 but never changes, so it is one run
    // and needs no entry in the budget.
    EXPECT_EQ(c.h->nMoovBudget, 96u);

    // The refusal comes at the write that needs the entry; the same offset
    // again still fits.
    Muxer r(1 << 16, 100);
    const uint32_t w = r.Video();
    for (int32_t o : {0, 40, 40}) ASSERT_STATUS(MUX_OK, r.Write(w, Bytes(10, 1), 40, 0, 0, o).nStatus);
    EXPECT_STATUS(MUX_ERR_MOOVBUF, r.Write(w, Bytes(10, 1), 40, 0, 0, 0).nStatus);
    EXPECT_STATUS(MUX_OK, r.Write(w, Bytes(10, 1), 40, 0, 0, 40).nStatus);
    EXPECT_EQ(r.h->nMoovBudget, 96u);
}

// What the close needs of a video stream's offsets, kept write by write:
// the range, the decode time so far and the earliest decode time + offset.
TEST(Write, CompositionOffsetsTrackedPerVideoStream) {
    struct Step {
        uint32_t nDurationMs;
        int32_t nOffset;
        int32_t nMin, nMax;
        uint64_t nDecode;
        int64_t nEarliest;
    };
    // The first sample sets the range to 80..80 instead of widening one that starts at 0. The
    // earliest time uses the decode time before the sample's own duration is added: the third
    // sample decodes at 80 and shows at 80 - 60 = 20, the fifth at 140 - 130 = 10. The last shows
    // at 180 and changes nothing but the decode time.
    const Step aSteps[] = {
        {40, 80, 80, 80, 40, 80},      {40, 120, 80, 120, 80, 80},    {20, -60, -60, 120, 100, 20},
        {40, -80, -80, 120, 140, 20}, {40, -130, -130, 120, 180, 10}, {40, 0, -130, 120, 220, 10},
    };
    Muxer m;
    const uint32_t id = m.Video();
    const StreamRecord* s = FindStream(m.h, id);
    for (const Step& st : aSteps) {
        SCOPED_TRACE(st.nOffset);
        ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(10, 1), st.nDurationMs, 0, 0, st.nOffset).nStatus);
        EXPECT_EQ(s->nMinCompositionOffsetMs, st.nMin);
        EXPECT_EQ(s->nMaxCompositionOffsetMs, st.nMax);
        EXPECT_EQ(s->nDecodeTimeMs, st.nDecode);
        EXPECT_EQ(s->nEarliestCompositionMs, st.nEarliest);
    }

    // Offsets on audio are not recorded; a hinted video stream's hint track
    // carries them in its records but keeps no range (it gets no ctts).
    Muxer a;
    const uint32_t nAudio = a.Audio();
    ASSERT_STATUS(MUX_OK, a.Write(nAudio, Bytes(160, 1), 20, 0, 0, -500).nStatus);
    ASSERT_STATUS(MUX_OK, a.Write(nAudio, Bytes(160, 1), 20, 0, 0, 500).nStatus);
    const StreamRecord* t = FindStream(a.h, nAudio);
    EXPECT_EQ(t->nMinCompositionOffsetMs, 0);
    EXPECT_EQ(t->nMaxCompositionOffsetMs, 0);
    EXPECT_EQ(t->nEarliestCompositionMs, 0);
    EXPECT_EQ(t->pLastSample->nCompositionOffsetMs, 0);

    Muxer h;
    const uint32_t nHinted = h.Video(ORVEX_CODEC_H264_MAIN, true);
    const Bytes frame = AnnexB({Sps(77, 0x40, 31), kPps, kIdr});
    ASSERT_STATUS(MUX_OK, h.Write(nHinted, frame, 40, 1, 0, 0).nStatus);
    ASSERT_STATUS(MUX_OK, h.Write(nHinted, frame, 40, 0, 0, -40).nStatus);
    EXPECT_EQ(FindStream(h.h, nHinted)->nMinCompositionOffsetMs, -40);
    const StreamRecord* hint = FindStream(h.h, nHinted + 1);
    EXPECT_EQ(hint->pLastSample->nCompositionOffsetMs, -40);
    EXPECT_EQ(hint->nMinCompositionOffsetMs, 0);
}

// ctts and the version-0 media_time are read as signed 32-bit fields, so the
// offsets of one track may spread over 2^31 - 1 ms at most.
TEST(Write, OffsetSpreadPastTheSigned32BitFieldIsRefused) {
    Muxer m;
    const uint32_t id = m.Video();
    ASSERT_STATUS(MUX_OK, m.Write(id, Bytes(10, 1), 40, 0, 0, INT32_MIN).nStatus);
    // From INT32_MIN to 0 is 2^31, one too many, and to -1 is exactly 2^31 - 1. The -1 passes only
    // if the refused 0 has not widened the range.
    EXPECT_STATUS(MUX_ERR_PARAM, m.Write(id, Bytes(10, 1), 40, 0, 0, 0).nStatus);
    EXPECT_STATUS(MUX_OK, m.Write(id, Bytes(10, 1), 40, 0, 0, -1).nStatus);
    EXPECT_STATUS(MUX_ERR_PARAM, m.Write(id, Bytes(10, 1), 40, 0, 0, INT32_MAX).nStatus);
    // Counts the two accepted samples, INT32_MIN and -1; the refusals on either side of the second
    // left no record.
    EXPECT_EQ(FindStream(m.h, id)->nSampleCount, 2u);
    // Audio ignores offsets, however wide.
    const uint32_t a = m.Audio();
    EXPECT_STATUS(MUX_OK, m.Write(a, Bytes(160, 1), 20, 0, 0, INT32_MIN).nStatus);
    EXPECT_STATUS(MUX_OK, m.Write(a, Bytes(160, 1), 20, 0, 0, INT32_MAX).nStatus);
}

TEST(Write, ArgumentRefusals) {
    Muxer m;
    const uint32_t v = m.Video(ORVEX_CODEC_MJPEG_A);
    Bytes in(10, 1), out(100);
    BufDesc stIn{in.data(), 0, 10}, stOut{out.data(), 0, 100};
    SampleInfo si{10, 0, 40, 0, 0, 0, 0};
    FileWriteDesc res{};
    const WriteRequest good{v, &stIn, &stOut, &si, &res};
    // An offset equal to the size leaves 0 bytes to read or to write, and is refused in the same
    // way as a missing buffer.
    BufDesc nullBuf{nullptr, 0, 10}, atEnd{in.data(), 10, 10};
    struct Case {
        const char* szName;
        WriteRequest r;
    };
    // Each row is the good request with one argument spoilt. The video stream has id 1, so 0 and 3
    // lie outside the streams. The hint id is refused because hint samples are made by the write
    // to their media stream.
    const Case aCases[] = {
        {"id above the stream count", {3, &stIn, &stOut, &si, &res}},
        {"id 0", {0, &stIn, &stOut, &si, &res}},
        {"hint stream id", {v + 1, &stIn, &stOut, &si, &res}},
        {"no input", {v, nullptr, &stOut, &si, &res}},
        {"no output", {v, &stIn, nullptr, &si, &res}},
        {"no sample info", {v, &stIn, &stOut, nullptr, &res}},
        {"no result", {v, &stIn, &stOut, &si, nullptr}},
        {"input without buffer", {v, &nullBuf, &stOut, &si, &res}},
        {"input offset at its size", {v, &atEnd, &stOut, &si, &res}},
        {"output without buffer", {v, &stIn, &nullBuf, &si, &res}},
        {"output offset at its size", {v, &stIn, &atEnd, &si, &res}},
    };
    for (const auto& c : aCases) EXPECT_STATUS(MUX_ERR_PARAM, Orvex_Write(m.h, &c.r)) << c.szName;
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_Write(nullptr, &good));
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_Write(m.h, nullptr));
    // Sent last, to show that the refusals came from the spoilt arguments and left the stream fit
    // for use.
    EXPECT_STATUS(MUX_OK, Orvex_Write(m.h, &good));
}

// In systems mode the scene and object-descriptor streams (ids 1 and 2) are
// written by the close only; a caller's write to them would land over the
// leading boxes.
TEST(Write, SystemsStreamsAreNotTheCallersToWrite) {
    Muxer m(1 << 16, 1 << 16, false);
    m.stOpen.bSystemsMode = 1;
    ASSERT_NE(m.Open(), nullptr);
    const uint32_t v = m.Video(ORVEX_CODEC_H264_MAIN);
    for (uint32_t id : {1u, 2u}) EXPECT_STATUS(MUX_ERR_PARAM, m.Write(id, Bytes(10, 1)).nStatus) << id;
    // The refused writes must not use up the first write, or the leading boxes would be missing
    // from the output of the next one.
    EXPECT_EQ(m.h->bFirstWrite, 1);
    EXPECT_STATUS(MUX_OK, m.Write(v, AnnexB({kSlice})).nStatus);
}

// ---- Failed writes leave no trace --------------------------------------------

// Work area just large enough for what `setup` registers plus `nSpare` bytes.
template <typename Setup>
uint32_t WorkAreaFor(Setup setup, uint32_t nSpare) {
    // A muxer with the default area runs the same registrations, and its nWorkUsed is the exact
    // need. This relies on the use not depending on the size of the area, since the real case runs
    // in a smaller one.
    Muxer probe;
    setup(probe);
    return probe.Ctx()->nWorkUsed + nSpare;
}

// One frame that must be refused, with the limits that make it fail and the frames written before
// it. The defaulted members come last so that rows without composition offsets can leave them out.
struct TraceCase {
    const char* szName;
    uint32_t nExpected;
    uint32_t nWork;          // 0: the fixture's default
    uint32_t nMoov;          // 0: the fixture's default
    int32_t nKind, nCodec;
    bool bHint;
    std::vector<Bytes> aGood; // written first
    Bytes aBad;               // the failing frame
    uint32_t nBadRoom;        // 0: plenty
    std::vector<int32_t> aGoodOffsets = {}; // composition offsets of aGood (missing: 0)
    int32_t nBadOffset = 0;
};

TEST(Write, FailedWritesLeaveNoTrace) {
    const Bytes adts = {0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x7F, 0xFC, 0x21, 0x10, 0x05};
    const Bytes h264 = AnnexB({Sps(77, 0x40, 31), kPps, kIdr});
    const auto mjpeg = [](Muxer& m) { m.Video(ORVEX_CODEC_MJPEG_A); };
    const auto avc = [](Muxer& m) { m.Video(ORVEX_CODEC_H264_MAIN); };
    const uint32_t nAvcSets = sizeof(AvcParamSets);
    // Bytes lost in front of the structure. With 1003 bytes in use, 1003 % 8 = 3 leaves 5 to skip;
    // the outer % 8 turns 8 into 0 when the use is already a multiple.
    const uint32_t nAvcPad = (8 - WorkAreaFor(avc, 0) % 8) % 8; // the arena aligns AvcParamSets
    // Limits are set close to the need. A room of 45 is one short of 36 + 10, and the SPS case
    // leaves 5 bytes for a 7-byte SPS. Moov budgets of 32 and 64 are filled exactly by the good
    // writes. The offset change needs 32 + 16 + 32 = 80 of 64, where the same frame without the
    // change would fit in 48. In the hinted cases the media sample fits and the hint sample behind
    // it does not, so work already done for the first must be taken back.
    const TraceCase aCases[] = {
        {"payload does not fit", MUX_ERR_OUTBUF, 0, 0, 0, ORVEX_CODEC_MJPEG_A, false, {Bytes(10, 1)}, Bytes(100, 2), 99},
        {"leading boxes do not fit", MUX_ERR_OUTBUF, 0, 0, 0, ORVEX_CODEC_MJPEG_A, false, {}, Bytes(1, 2), 30},
        {"first payload does not fit behind the leading boxes", MUX_ERR_OUTBUF, 0, 0, 0, ORVEX_CODEC_MJPEG_A, false, {}, Bytes(10, 2), 45},
        {"no room for a sample record", MUX_ERR_WORKAREA, WorkAreaFor(mjpeg, 2 * 48 + 8 + 1 + 40), 0, 0,
         ORVEX_CODEC_MJPEG_A, false, {Bytes(10, 1), Bytes(10, 1)}, Bytes(10, 2), 0},
        {"moov budget", MUX_ERR_MOOVBUF, 0, 32, 0, ORVEX_CODEC_MJPEG_A, false, {Bytes(10, 1), Bytes(10, 1)}, Bytes(10, 2), 0},
        {"first H.264 frame without start code", MUX_FAIL, 0, 0, 0, ORVEX_CODEC_H264_MAIN, false, {}, kIdr, 0},
        {"H.264 frame without start code", MUX_FAIL, 0, 0, 0, ORVEX_CODEC_H264_MAIN, false, {AnnexB({kSlice})}, kIdr, 0},
        {"no room for the SPS copy", MUX_ERR_PARAM, WorkAreaFor(avc, nAvcPad + nAvcSets + 1 + 4), 0, 0,
         ORVEX_CODEC_H264_MAIN, false, {}, h264, 0},
        {"no room for the PPS copy after the SPS", MUX_ERR_PARAM, WorkAreaFor(avc, nAvcPad + nAvcSets + 8 + 4), 0, 0,
         ORVEX_CODEC_H264_MAIN, false, {}, h264, 0},
        {"H.264 sample does not fit", MUX_ERR_OUTBUF, 0, 0, 0, ORVEX_CODEC_H264_MAIN, false, {h264}, h264,
         static_cast<uint32_t>(h264.size()) + 1},
        {"hinted: hint sample does not fit", MUX_ERR_OUTBUF, 0, 0, 0, ORVEX_CODEC_H264_MAIN, true, {h264}, h264,
         static_cast<uint32_t>(h264.size()) + 2 + 20},
        {"hinted: moov budget", MUX_ERR_MOOVBUF, 0, 64, 0, ORVEX_CODEC_H264_MAIN, true, {h264, h264}, h264, 0},
        {"hinted AAC: moov budget", MUX_ERR_MOOVBUF, 0, 32, 1, ORVEX_CODEC_AAC, true, {adts}, adts, 0},
        {"first MPEG-4 Visual frame without headers", MUX_ERR_PARAM, 0, 0, 0, ORVEX_CODEC_MP4V, false, {}, {0, 0, 1, 0xB6, 1}, 0},
        {"AAC frame shorter than its header", MUX_ERR_OUTBUF, 0, 0, 1, ORVEX_CODEC_AAC, false, {adts}, {0xFF, 0xF1, 0x4C}, 0},
        // Composition offsets: the range, earliest presentation time and
        // decode time the close reads must be untouched too.
        {"offset change beyond the moov budget", MUX_ERR_MOOVBUF, 0, 64, 0, ORVEX_CODEC_MJPEG_A, false,
         {Bytes(10, 1), Bytes(10, 1)}, Bytes(10, 2), 0, {0, 0}, 40},
        {"reordered: payload does not fit", MUX_ERR_OUTBUF, 0, 0, 0, ORVEX_CODEC_MJPEG_A, false,
         {Bytes(10, 1), Bytes(10, 1)}, Bytes(100, 2), 99, {0, 80}, -40},
        {"reordered: first write does not fit", MUX_ERR_OUTBUF, 0, 0, 0, ORVEX_CODEC_MJPEG_A, false,
         {}, Bytes(10, 2), 45, {}, -40},
        {"reordered hinted H.264: hint sample does not fit", MUX_ERR_OUTBUF, 0, 0, 0, ORVEX_CODEC_H264_MAIN, true,
         {h264}, h264, static_cast<uint32_t>(h264.size()) + 2 + 20, {80}, -40},
        {"offsets spread past 2^31 - 1", MUX_ERR_PARAM, 0, 0, 0, ORVEX_CODEC_MJPEG_A, false,
         {Bytes(10, 1)}, Bytes(10, 2), 0, {INT32_MIN}, 0},
    };
    for (const auto& c : aCases) {
        Muxer m(c.nWork ? c.nWork : 1 << 16, c.nMoov ? c.nMoov : 1 << 16);
        ASSERT_NE(m.h, nullptr) << c.szName;
        uint32_t id = 0;
        ASSERT_STATUS(MUX_OK, m.Register(c.nKind, c.nCodec, c.bHint, &id)) << c.szName;
        for (size_t k = 0; k < c.aGood.size(); ++k) {
            // A row may list fewer offsets than good frames; the rest are written with 0.
            const int32_t nOffset = k < c.aGoodOffsets.size() ? c.aGoodOffsets[k] : 0;
            // Asserted, because without these frames the last write could be refused for another
            // reason than the one the row names.
            ASSERT_STATUS(MUX_OK, m.Write(id, c.aGood[k], 40, 0, 0, nOffset).nStatus) << c.szName;
        }
        // Taken after the good writes, so the comparison also covers their records, the moov
        // budget and the offset range, all of which the failing write could disturb.
        const Bytes before = WorkState(m);
        EXPECT_STATUS(c.nExpected, m.Write(id, c.aBad, 40, 1, c.nBadRoom, c.nBadOffset).nStatus) << c.szName;
        // Compares the area byte by byte, so even memory handed out and then given back must read
        // as before.
        EXPECT_EQ(WorkState(m), before) << c.szName;
    }
}

// The instance after a failed write carries on exactly as one that never saw
// it: the same output bytes and the same records.
TEST(Write, LaterWritesIgnoreAFailedOne) {
    const Bytes h264 = AnnexB({Sps(77, 0x40, 31), kPps, kIdr});
    Muxer a, b;
    const uint32_t ia = a.Video(ORVEX_CODEC_H264_MAIN, true);
    const uint32_t ib = b.Video(ORVEX_CODEC_H264_MAIN, true);
    // The leading boxes and the media sample alone need 36 + 29 = 65 bytes, so 60 are too few.
    ASSERT_STATUS(MUX_ERR_OUTBUF, a.Write(ia, h264, 40, 1, 60).nStatus); // the first write, short of room
    ASSERT_STATUS(MUX_OK, a.Write(ia, AnnexB({kSlice})).nStatus);        // emits the leading boxes
    // The slice has no start code, so the frame holds no unit to store.
    EXPECT_STATUS(MUX_FAIL, a.Write(ia, kSlice).nStatus);
    const WriteOutcome oa = a.Write(ia, h264);
    ASSERT_STATUS(MUX_OK, b.Write(ib, AnnexB({kSlice})).nStatus);
    const WriteOutcome ob = b.Write(ib, h264);
    ASSERT_STATUS(MUX_OK, oa.nStatus);
    EXPECT_EQ(oa.aOut, ob.aOut); // same hint sample too: sequence numbers restored
    EXPECT_EQ(Samples(FindStream(a.h, ia)), Samples(FindStream(b.h, ib)));
    EXPECT_EQ(Samples(FindStream(a.h, ia + 1)), Samples(FindStream(b.h, ib + 1)));
    // Equal use of the work area shows that the failures in a did not leave memory taken for
    // samples that were never recorded.
    EXPECT_EQ(a.Ctx()->nWorkUsed, b.Ctx()->nWorkUsed);
    EXPECT_EQ(a.h->nFileOffset, b.h->nFileOffset);
    const HintStats& sa = *FindStream(a.h, ia + 1)->pHintInfo->pStats;
    const HintStats& sb = *FindStream(b.h, ib + 1)->pHintInfo->pStats;
    // The counters sum over the hint samples sent so far, so a refused frame that was still
    // counted would show here even with equal output.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sa.anCounter[i], sb.anCounter[i]) << i;
    EXPECT_EQ(FindStream(a.h, ia + 1)->pHintInfo->nSeqNum, FindStream(b.h, ib + 1)->pHintInfo->nSeqNum);
}

} // namespace
