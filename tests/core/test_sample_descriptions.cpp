// Sample descriptions (stsd and its entries), avcC, esds with the
// AudioSpecificConfig, and the udta/cprt user-data box: golden bytes, the
// refusals, and capacity sweeps that prove no writer passes its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core.h"
#include "ingest.h"
#include "boxes/sample_descriptions.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes Cc(const char* s) { return Bytes(s, s + std::strlen(s)); }
Bytes U16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes U32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Real parameter sets from libx264 (Annex B units without start code).
const Bytes kSpsBaseline = {0x67, 0x42, 0xC0, 0x0D, 0xD9, 0x01, 0x41, 0xFB, 0x01, 0x10, 0x00, 0x00,
                            0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0xF1, 0x42, 0xA4, 0x80};
const Bytes kSpsHigh = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10,
                        0x00, 0x00, 0x3E, 0x90, 0x00, 0x0E, 0xA6, 0x00, 0xF1, 0x83, 0x19, 0x60};
const Bytes kSpsHigh10 = {0x67, 0x6E, 0x00, 0x0A, 0xA6, 0xCD, 0x94, 0x2C, 0x4E, 0xC0, 0x44, 0x00, 0x00,
                          0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0x78, 0x3C, 0x48, 0x96, 0x58};
const Bytes kSpsHigh422 = {0x67, 0x7A, 0x00, 0x1F, 0xB6, 0xCD, 0x94, 0x0A, 0x42, 0xFE, 0x22, 0x2F, 0x01, 0x10,
                           0x00, 0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x06, 0x40, 0xF1, 0x83, 0x19, 0x60};
const Bytes kSpsHigh444 = {0x67, 0xF4, 0x00, 0x28, 0x91, 0x9B, 0x28, 0x0F, 0x00, 0x44, 0xF7, 0x17, 0x80, 0x88,
                           0x00, 0x00, 0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x01, 0x80, 0x78, 0xC1, 0x8C, 0xB0};
const Bytes kSpsGray = {0x67, 0x64, 0x00, 0x0A, 0xF3, 0x65, 0x0A, 0x11, 0xE5, 0x8D, 0xC0, 0x5B, 0x20, 0x00,
                        0x00, 0x03, 0x00, 0x20, 0x00, 0x00, 0x03, 0x02, 0x81, 0xE2, 0x44, 0xB2, 0xC0};
const Bytes kPps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};

// One track's records, wired together the way registration and ingestion
// leave them. Not copyable: the records point at each other.
struct Track {
    VideoParams stVideo{};
    AudioParams stAudio{};
    CodecConfig stConfig{};
    StreamParams stParams{};
    AvcParamSets stAvc{};
    Mp4vConfig stMp4v{};
    StreamRecord stRecord{};
    // the hint track of this stream
    HintInfo stHint{};
    StreamRecord stHintRecord{};
    Bytes aSps, aPps, aMp4v;

    Track() = default;
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    StreamRecord* Media() { return &stRecord; }
    StreamRecord* Hint() {
        stHint.pMediaStream = &stRecord;
        stHintRecord.nStreamId = stRecord.nStreamId + 1;
        stHintRecord.pHintInfo = &stHint;
        return &stHintRecord;
    }
};

std::unique_ptr<Track> MakeVideo(int32_t nCodec, uint32_t nWidth = 320, uint32_t nHeight = 240) {
    auto t = std::make_unique<Track>();
    t->stVideo = VideoParams{30000, nWidth, nHeight, 128000, 128000, 24, 1};
    t->stParams.nKind = ORVEX_KIND_VIDEO;
    t->stParams.nCodec = nCodec;
    t->stParams.pKindParams = &t->stVideo;
    t->stRecord.nStreamId = 1;
    t->stRecord.pParams = &t->stParams;
    return t;
}

std::unique_ptr<Track> MakeH264(const Bytes& aSps, const Bytes& aPps) {
    auto t = MakeVideo(ORVEX_CODEC_H264_BASELINE);
    t->aSps = aSps;
    t->aPps = aPps;
    // what ingestion records: SPS bytes 1-3, or 66/77, 0, 1 without an SPS
    t->stAvc.nProfile = aSps.size() > 3 ? aSps[1] : 66;
    t->stAvc.nCompat = aSps.size() > 3 ? aSps[2] : 0;
    t->stAvc.nLevel = aSps.size() > 3 ? aSps[3] : 1;
    t->stAvc.nSpsLength = static_cast<uint32_t>(t->aSps.size());
    t->stAvc.pSps = t->aSps.empty() ? nullptr : t->aSps.data();
    t->stAvc.nPpsLength = static_cast<uint32_t>(t->aPps.size());
    t->stAvc.pPps = t->aPps.empty() ? nullptr : t->aPps.data();
    RecordAvcSps(&t->stAvc);
    t->stRecord.pAvcParamSets = &t->stAvc;
    return t;
}

std::unique_ptr<Track> MakeMp4v(size_t nConfig) {
    auto t = MakeVideo(ORVEX_CODEC_MP4V, 176, 144);
    for (size_t i = 0; i < nConfig; ++i) t->aMp4v.push_back(static_cast<uint8_t>(i * 7 + 1));
    t->stMp4v.nLength = static_cast<uint8_t>(nConfig);
    t->stMp4v.pData = t->aMp4v.data();
    t->stRecord.pMp4vConfig = &t->stMp4v;
    return t;
}

// For AAC nFirst/nSecond are the ADTS profile and the channels; for G.711
// the channels and the samples per frame.
std::unique_ptr<Track> MakeAudio(int32_t nCodec, uint32_t nRate, uint32_t nFirst, uint32_t nSecond) {
    auto t = std::make_unique<Track>();
    t->stAudio = AudioParams{128000, 128000, nRate, 16};
    t->stConfig.nProfile = nFirst;
    t->stConfig.nChannels = nSecond;
    t->stParams.nKind = ORVEX_KIND_AUDIO;
    t->stParams.nCodec = nCodec;
    t->stParams.pKindParams = &t->stAudio;
    t->stParams.pCodecConfig = &t->stConfig;
    t->stRecord.nStreamId = 3;
    t->stRecord.pParams = &t->stParams;
    return t;
}

std::unique_ptr<Track> MakeSystems(int32_t nKind, uint32_t nStreamId) {
    auto t = std::make_unique<Track>();
    t->stParams.nKind = nKind;
    t->stParams.nCodec = nKind == ORVEX_KIND_SCENE ? ORVEX_CODEC_SCENE : ORVEX_CODEC_OD;
    t->stRecord.nStreamId = nStreamId;
    t->stRecord.pParams = &t->stParams;
    return t;
}

using Writer = uint32_t (*)(const WriterCtx*, StreamRecord*);

// The writers' context of a bare cursor: no work area, no configuration.
WriterCtx On(Cursor* c) { return WriterCtx{c, nullptr, nullptr, 0}; }

struct Written {
    Bytes aBytes;
    uint32_t nStatus;
};

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xEE;

// Runs a writer on a cursor of nCapacity bytes followed by guard bytes; the
// guard must come back untouched and the position within the capacity.
Written WriteWith(Writer fn, StreamRecord* s, uint32_t nCapacity = 4096, uint32_t nStartPos = 0) {
    Bytes aBuf(nCapacity + kGuard, kGuardByte);
    Cursor c{aBuf.data(), nCapacity, nStartPos, MUX_ERR_MOOVBUF};
    const WriterCtx w = On(&c);
    const uint32_t nStatus = fn(&w, s);
    for (size_t i = nCapacity; i < aBuf.size(); ++i)
        if (aBuf[i] != kGuardByte) {
            ADD_FAILURE() << "byte " << i << " written past a capacity of " << nCapacity;
            break;
        }
    EXPECT_LE(c.nPos, nCapacity);
    return {Bytes(aBuf.begin() + nStartPos, aBuf.begin() + c.nPos), nStatus};
}

Written RunUserData(const Blob* pBlob, uint32_t nCapacity = 4096) {
    Bytes aBuf(nCapacity + kGuard, kGuardByte);
    Cursor c{aBuf.data(), nCapacity, 0, MUX_ERR_MOOVBUF};
    const WriterCtx w = On(&c);
    const uint32_t nStatus = WriteUserDataBox(&w, pBlob);
    for (size_t i = nCapacity; i < aBuf.size(); ++i)
        if (aBuf[i] != kGuardByte) {
            ADD_FAILURE() << "byte " << i << " written past a capacity of " << nCapacity;
            break;
        }
    EXPECT_LE(c.nPos, nCapacity);
    return {Bytes(aBuf.begin(), aBuf.begin() + c.nPos), nStatus};
}

std::string Hex(const Bytes& b) {
    std::string s;
    char ac[4];
    for (uint8_t x : b) {
        std::snprintf(ac, sizeof ac, "%02X ", x);
        s += ac;
    }
    return s;
}

#define EXPECT_BYTES(actual, ...) EXPECT_EQ(Hex(actual), Hex(__VA_ARGS__))

uint32_t Be32At(const Bytes& b, size_t i) {
    return uint32_t(b[i]) << 24 | uint32_t(b[i + 1]) << 16 | uint32_t(b[i + 2]) << 8 | b[i + 3];
}

// The 86 fixed bytes of a visual entry of 320x240 (size and type first).
Bytes VisualEntryHead(uint32_t nSize, const char* szType, uint32_t nWidth = 320, uint32_t nHeight = 240) {
    return U32(nSize) + Cc(szType) + Zeros(6) + U16(1) /* data_reference_index */ + Zeros(16) +
           U16(nWidth) + U16(nHeight) + U32(0x00480000) + U32(0x00480000) + U32(0) +
           U16(1) /* frame_count */ + Zeros(32) /* compressorname */ + U16(0x0018) + U16(0xFFFF);
}

// ---- stsd and avc1/avcC ------------------------------------------------------

TEST(SampleDescriptions, StsdWithAvc1AndAvcC) {
    auto t = MakeH264(kSpsBaseline, kPps);
    const Bytes aAvcC = U32(49) + Cc("avcC") +
                        Bytes{0x01, 0x42, 0xC0, 0x0D, // version, profile, compatibility, level from the SPS
                              0xFF,                   // 4-byte lengths
                              0xE1} +                 // one SPS
                        U16(24) + kSpsBaseline + Bytes{0x01} /* one PPS */ + U16(6) + kPps;
    const Bytes aExpected = U32(16 + 86 + 49) + Cc("stsd") + U32(0) /* version, flags */ +
                            U32(1) /* entry_count */ + VisualEntryHead(86 + 49, "avc1") + aAvcC;
    Written w = WriteWith(WriteStsdBox, t->Media());
    EXPECT_EQ(w.nStatus, MUX_OK);
    EXPECT_BYTES(w.aBytes, aExpected);
}

TEST(SampleDescriptions, AvcCWithoutParameterSets) {
    for (int32_t nCodec : {ORVEX_CODEC_H264_BASELINE, ORVEX_CODEC_H264_MAIN}) {
        auto t = MakeH264({}, {});
        t->stParams.nCodec = nCodec;
        t->stAvc.nProfile = nCodec == ORVEX_CODEC_H264_MAIN ? 77 : 66;
        Written w = WriteWith(WriteAvcCBox, t->Media());
        EXPECT_EQ(w.nStatus, MUX_OK);
        EXPECT_BYTES(w.aBytes, U32(15) + Cc("avcC") + Bytes{0x01, uint8_t(t->stAvc.nProfile), 0x00, 0x01, 0xFF, 0xE0, 0x00});
        // a stream that never recorded the record at all gets the same description
        t->stRecord.pAvcParamSets = nullptr;
        EXPECT_BYTES(WriteWith(WriteAvcCBox, t->Media()).aBytes, w.aBytes);
    }
}

// High-profile records end with chroma format and bit depths read from the
// SPS; other profiles (244 included: ISO/IEC 14496-15 names 100, 110, 122,
// 144) and unreadable SPS units end after the PPS. For the libx264 streams
// these are the records ffmpeg's mp4 muxer writes for the same units.
TEST(SampleDescriptions, AvcCHighProfileExtension) {
    struct Case {
        const char* szName;
        Bytes aSps;
        Bytes aTail; // bytes after the PPS
    };
    const Case kCases[] = {
        {"high 4:2:0 8-bit", kSpsHigh, {0xFD, 0xF8, 0xF8, 0x00}},
        {"high10 4:2:0", kSpsHigh10, {0xFD, 0xFA, 0xFA, 0x00}},
        {"high 4:2:2 10-bit", kSpsHigh422, {0xFE, 0xFA, 0xFA, 0x00}},
        {"high 4:0:0", kSpsGray, {0xFC, 0xF8, 0xF8, 0x00}},
        {"high 4:4:4 predictive (244)", kSpsHigh444, {}},
        {"baseline", kSpsBaseline, {}},
        {"high, SPS cut after its level byte", Bytes(kSpsHigh.begin(), kSpsHigh.begin() + 4), {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szName);
        auto t = MakeH264(c.aSps, kPps);
        Written w = WriteWith(WriteAvcCBox, t->Media());
        EXPECT_EQ(w.nStatus, MUX_OK);
        const Bytes aExpected = U32(uint32_t(8 + 6 + 2 + c.aSps.size() + 1 + 2 + kPps.size() + c.aTail.size())) +
                                Cc("avcC") + Bytes{0x01, c.aSps[1], c.aSps[2], c.aSps[3], 0xFF, 0xE1} +
                                U16(uint32_t(c.aSps.size())) + c.aSps + Bytes{0x01} + U16(6) + kPps + c.aTail;
        EXPECT_BYTES(w.aBytes, aExpected);
    }
}

TEST(SampleDescriptions, AvcCWithSpsOnly) {
    auto t = MakeH264(kSpsBaseline, {});
    Written w = WriteWith(WriteAvcCBox, t->Media());
    EXPECT_EQ(w.nStatus, MUX_OK);
    EXPECT_BYTES(w.aBytes, U32(8 + 6 + 26 + 1) + Cc("avcC") + Bytes{0x01, 0x42, 0xC0, 0x0D, 0xFF, 0xE1} + U16(24) +
                               kSpsBaseline + Bytes{0x00});
}

// ---- the JPEG family and mp4v -----------------------------------------------

TEST(SampleDescriptions, JpegEntriesEndAfterPreDefined) {
    const struct {
        int32_t nCodec;
        const char* szType;
    } kCases[] = {{ORVEX_CODEC_JPEG, "jpeg"}, {ORVEX_CODEC_MJPEG_A, "mjpa"}, {ORVEX_CODEC_MJPEG_B, "mjpb"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szType);
        auto t = MakeVideo(c.nCodec, 1918, 1078);
        Written w = WriteWith(WriteVisualSampleEntry, t->Media());
        EXPECT_EQ(w.nStatus, MUX_OK);
        EXPECT_BYTES(w.aBytes, VisualEntryHead(86, c.szType, 1918, 1078));
    }
}

// Registered zeros come back as orvex_muxer.h's defaults; 32-bit sizes give
// their low 16 bits.
TEST(SampleDescriptions, VisualEntryDefaultsAndWideFields) {
    auto t = MakeVideo(ORVEX_CODEC_JPEG, 0x12345, 0x10002);
    t->stVideo.nDepth = 0;
    t->stVideo.nFramesPerSample = 0;
    Written w = WriteWith(WriteVisualSampleEntry, t->Media());
    EXPECT_EQ(w.nStatus, MUX_OK);
    EXPECT_BYTES(w.aBytes, VisualEntryHead(86, "jpeg", 0x2345, 0x0002));
}

TEST(SampleDescriptions, Mp4vEntryWithEsds) {
    auto t = MakeMp4v(18);
    t->stVideo.nMaxBitrate = 400000;
    t->stVideo.nAvgBitrate = 300000;
    const Bytes aEsds = U32(12 + 2 + 3 + 2 + 13 + 2 + 18 + 3) + Cc("esds") + U32(0) +
                        Bytes{0x03, 2 + 3 + 2 + 13 + 2 + 18 + 3 - 2} + U16(1) /* ES_ID */ + Bytes{0x00} +
                        Bytes{0x04, 13 + 2 + 18, 0x20, 0x11, 0x00, 0x00, 0x00} + U32(400000) + U32(300000) +
                        Bytes{0x05, 18} + t->aMp4v + Bytes{0x06, 0x01, 0x02};
    Written w = WriteWith(WriteVisualSampleEntry, t->Media());
    EXPECT_EQ(w.nStatus, MUX_OK);
    EXPECT_BYTES(w.aBytes, VisualEntryHead(uint32_t(86 + aEsds.size()), "mp4v", 176, 144) + aEsds);
}

// Reads one expandable descriptor header at b[i]; returns the content size.
uint32_t ReadDescriptor(const Bytes& b, size_t* pI, uint8_t nTag) {
    EXPECT_EQ(b.at(*pI), nTag);
    ++*pI;
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const uint8_t x = b.at((*pI)++);
        n = (n << 7) | (x & 0x7F);
        if (!(x & 0x80)) break;
    }
    return n;
}

// Configurations past 104 bytes push the ES_Descriptor to 128 bytes and
// beyond: sizes switch to the two-byte form exactly where needed, and every
// size still covers exactly its descriptor's bytes.
TEST(SampleDescriptions, LongMp4vConfigUsesMultiByteSizes) {
    for (size_t nConfig : {1u, 104u, 105u, 113u, 114u, 126u, 127u, 128u, 255u}) {
        SCOPED_TRACE(nConfig);
        auto t = MakeMp4v(nConfig);
        Written w = WriteWith(WriteEsdsBox, t->Media());
        ASSERT_EQ(w.nStatus, MUX_OK);
        const Bytes& b = w.aBytes;
        EXPECT_EQ(Be32At(b, 0), b.size());
        size_t i = 12;
        const uint32_t nEs = ReadDescriptor(b, &i, 0x03);
        EXPECT_EQ(i + nEs, b.size());
        EXPECT_EQ(b[i] << 8 | b[i + 1], 1);
        i += 3;
        const uint32_t nDcd = ReadDescriptor(b, &i, 0x04);
        const size_t nDcdEnd = i + nDcd;
        i += 13;
        const uint32_t nDsi = ReadDescriptor(b, &i, 0x05);
        EXPECT_EQ(nDsi, nConfig);
        EXPECT_EQ(Bytes(b.begin() + i, b.begin() + i + nDsi), t->aMp4v);
        i += nDsi;
        EXPECT_EQ(i, nDcdEnd);
        EXPECT_BYTES(Bytes(b.begin() + i, b.end()), (Bytes{0x06, 0x01, 0x02}));
        // one size byte as long as the content stays below 128
        EXPECT_EQ(b[13] & 0x80, nEs >= 128 ? 0x80 : 0x00);
    }
}

// ---- audio entries -------------------------------------------------------------

Bytes AudioEntryHead(uint32_t nSize, const char* szType, uint32_t nChannels, uint32_t nRate) {
    return U32(nSize) + Cc(szType) + Zeros(6) + U16(1) + Zeros(8) + U16(nChannels) + U16(16) /* samplesize */ +
           U16(0) + U16(0) + U32(nRate << 16);
}

// Bit rates the caller left 0 are measured at the close: the average over
// the track, the most in any one second, and the largest sample as
// bufferSizeDB. A rate the caller gave is written as given.
TEST(SampleDescriptions, EsdsMeasuresTheBitratesLeftZero) {
    struct Case {
        const char* szName;
        bool bMeasureMax, bMeasureAvg;
        uint32_t nMax, nAvg, nBuffer;
    };
    // 20 frames of 250 bytes and one of 1000, 50 ms each: 1.05 s, and one
    // second holds 19 small ones and the large one.
    const uint32_t nAvg = (20 * 250 + 1000) * 8 * 1000 / 1050, nMax = (19 * 250 + 1000) * 8;
    const Case cases[] = {
        {"both left 0", true, true, nMax, nAvg, 1000},
        {"max given", false, true, 192000, nAvg, 1000},
        {"avg given", true, false, nMax, 64000, 1000},
        {"both given", false, false, 192000, 64000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        auto t = MakeAudio(ORVEX_CODEC_AAC, 44100, 1, 2);
        t->stAudio.nMaxBitrate = 192000;
        t->stAudio.nAvgBitrate = 64000;
        t->stParams.bMeasureMaxBitrate = c.bMeasureMax;
        t->stParams.bMeasureAvgBitrate = c.bMeasureAvg;
        std::vector<SampleRecord> samples(21);
        for (size_t i = 0; i < samples.size(); ++i) {
            samples[i].nSize = i == 10 ? 1000 : 250;
            samples[i].nDurationMs = 50;
            if (i) samples[i - 1].pNext = &samples[i];
        }
        t->stRecord.pFirstSample = &samples[0];
        t->stRecord.pLastSample = &samples.back();
        t->stRecord.nSampleCount = 21;
        Written w = WriteWith(WriteEsdsBox, t->Media());
        EXPECT_EQ(w.nStatus, MUX_OK);
        const Bytes want = U32(39) + Cc("esds") + U32(0) +
                           Bytes{0x03, 25, 0x00, 0x03, 0x00, 0x04, 17, 0x40, 0x15, uint8_t(c.nBuffer >> 16),
                                 uint8_t(c.nBuffer >> 8), uint8_t(c.nBuffer)} +
                           U32(c.nMax) + U32(c.nAvg) + Bytes{0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02};
        EXPECT_BYTES(w.aBytes, want);
    }
}

TEST(SampleDescriptions, G711Entries) {
    // G.711's configuration is channels first, samples per frame second
    const struct {
        int32_t nCodec;
        const char* szType;
        uint32_t nChannels;
    } kCases[] = {{ORVEX_CODEC_ULAW, "ulaw", 1}, {ORVEX_CODEC_ALAW, "alaw", 2}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szType);
        auto t = MakeAudio(c.nCodec, 8000, c.nChannels, 160);
        Written w = WriteWith(WriteStsdBox, t->Media());
        EXPECT_EQ(w.nStatus, MUX_OK);
        EXPECT_BYTES(w.aBytes, U32(16 + 36) + Cc("stsd") + U32(0) + U32(1) + AudioEntryHead(36, c.szType, c.nChannels, 8000));
    }
}

TEST(SampleDescriptions, Mp4aEntryWithEsdsGolden) {
    auto t = MakeAudio(ORVEX_CODEC_AAC, 44100, 1, 2);
    t->stAudio.nMaxBitrate = 192000;
    t->stAudio.nAvgBitrate = 0; // defaults to 128000
    const Bytes aEsds = U32(39) + Cc("esds") + U32(0) +
                        Bytes{0x03, 25, 0x00, 0x03 /* ES_ID = stream id */, 0x00,  //
                              0x04, 17, 0x40, 0x15, 0x00, 0x00, 0x00} +
                        U32(192000) + U32(128000) + Bytes{0x05, 0x02, 0x12, 0x10, 0x06, 0x01, 0x02};
    Written w = WriteWith(WriteAudioSampleEntry, t->Media());
    EXPECT_EQ(w.nStatus, MUX_OK);
    EXPECT_BYTES(w.aBytes, AudioEntryHead(36 + 39, "mp4a", 2, 44100) + aEsds);
}

// The AudioSpecificConfig as it lands in the esds, for the forms that matter.
TEST(SampleDescriptions, AudioSpecificConfigForms) {
    struct Case {
        const char* szName;
        int32_t nCodec;
        uint32_t nProfile, nRate, nChannels;
        Bytes aAsc;
    };
    const Case kCases[] = {
        {"44100 stereo LC", ORVEX_CODEC_AAC, 1, 44100, 2, {0x12, 0x10}},
        {"44100 stereo LC with SBR", ORVEX_CODEC_AAC_SBR, 1, 44100, 2, {0x12, 0x10, 0x56, 0xE5, 0x88}},
        {"48000 mono LC", ORVEX_CODEC_AAC, 1, 48000, 1, {0x11, 0x88}},
        {"48000 mono LC with SBR at 96000 (index 0)", ORVEX_CODEC_AAC_SBR, 1, 48000, 1, {0x11, 0x88, 0x56, 0xE5, 0x80}},
        {"8000 mono LC", ORVEX_CODEC_AAC, 1, 8000, 1, {0x15, 0x88}},
        {"7350 5.1 LC", ORVEX_CODEC_AAC, 1, 7350, 6, {0x16, 0x30}},
        {"96000 stereo LC", ORVEX_CODEC_AAC, 1, 96000, 2, {0x10, 0x10}},
        {"44100 stereo Main", ORVEX_CODEC_AAC, 0, 44100, 2, {0x0A, 0x10}},
        // 50000 Hz is not in the table: index 15 and the rate in 24 bits
        {"50000 stereo LC (escape)", ORVEX_CODEC_AAC, 1, 50000, 2, {0x17, 0x80, 0x61, 0xA8, 0x10}},
        // 2 x 64000 = 128000 is not in the table: the SBR part escapes
        {"64000 stereo SBR (escaped extension)", ORVEX_CODEC_AAC_SBR, 1, 64000, 2,
         {0x11, 0x10, 0x56, 0xE5, 0xF8, 0x0F, 0xA0, 0x00}},
        // both escape: 50000 and 100000 Hz
        {"50000 mono SBR (both escaped)", ORVEX_CODEC_AAC_SBR, 1, 50000, 1,
         {0x17, 0x80, 0x61, 0xA8, 0x08, 0x56, 0xE5, 0xF8, 0x0C, 0x35, 0x00}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szName);
        auto t = MakeAudio(c.nCodec, c.nRate, c.nProfile, c.nChannels);
        Written w = WriteWith(WriteEsdsBox, t->Media());
        EXPECT_EQ(w.nStatus, MUX_OK);
        const uint8_t n = uint8_t(c.aAsc.size());
        const Bytes aExpected = U32(12 + 2 + 3 + 2 + 13 + 2 + n + 3) + Cc("esds") + U32(0) +
                                Bytes{0x03, uint8_t(3 + 2 + 13 + 2 + n + 3), 0x00, 0x03, 0x00,
                                      0x04, uint8_t(13 + 2 + n), 0x40, 0x15, 0x00, 0x00, 0x00} +
                                U32(128000) + U32(128000) + Bytes{0x05, n} + c.aAsc + Bytes{0x06, 0x01, 0x02};
        EXPECT_BYTES(w.aBytes, aExpected);
    }
}

// Above 65535 Hz the 16.16 samplerate field holds the largest integer division
// of the rate that fits (the AudioSpecificConfig carries the rate itself);
// below, the rate as it is.
TEST(SampleDescriptions, SampleEntryRateFitsItsSixteenBits) {
    const struct {
        uint32_t nRate, nField;
        uint8_t nIndexByte0, nIndexByte1; // AudioSpecificConfig, stereo LC
    } cases[] = {
        {96000, 48000u << 16, 0x10, 0x10},
        {88200, 44100u << 16, 0x10, 0x90},
        {64000, 64000u << 16, 0x11, 0x10},
        {65535, 65535u << 16, 0x17, 0x80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nRate);
        auto t = MakeAudio(ORVEX_CODEC_AAC, c.nRate, 1, 2);
        Written w = WriteWith(WriteAudioSampleEntry, t->Media());
        EXPECT_EQ(w.nStatus, MUX_OK);
        EXPECT_EQ(Be32At(w.aBytes, 32), c.nField);
        if (c.nRate != 65535) {
            EXPECT_BYTES(Bytes(w.aBytes.end() - 5, w.aBytes.end() - 3), (Bytes{c.nIndexByte0, c.nIndexByte1}));
        }
    }
}

// A channel count the 4-bit field cannot carry: the config stops in front of
// the byte that would hold it, the box is still complete, the status MUX_FAIL.
TEST(SampleDescriptions, AacWithoutUsableChannelCount) {
    const struct {
        uint32_t nRate, nChannels;
        Bytes aAsc;
    } kCases[] = {{44100, 0, {0x12}}, {44100, 16, {0x12}}, {50000, 0, {0x17, 0x80, 0x61, 0xA8}}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.nChannels);
        auto t = MakeAudio(ORVEX_CODEC_AAC, c.nRate, 1, c.nChannels);
        Written w = WriteWith(WriteEsdsBox, t->Media());
        EXPECT_EQ(w.nStatus, MUX_FAIL);
        const uint8_t n = uint8_t(c.aAsc.size());
        EXPECT_EQ(Be32At(w.aBytes, 0), w.aBytes.size());
        EXPECT_BYTES(Bytes(w.aBytes.end() - 5 - n, w.aBytes.end()),
                     Bytes{0x05, n} + c.aAsc + Bytes{0x06, 0x01, 0x02});
    }
}

TEST(SampleDescriptions, AudioSpecificConfigRefusesWhatItCannotCarry) {
    uint8_t a[kMaxAudioSpecificConfig];
    uint32_t n = 99;
    EXPECT_EQ(BuildAudioSpecificConfig(30, 44100, 2, false, a, &n), MUX_FAIL); // object type 31 is an escape
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(BuildAudioSpecificConfig(1, 0x1000000, 2, false, a, &n), MUX_FAIL);
    EXPECT_EQ(BuildAudioSpecificConfig(1, 0x800000, 2, true, a, &n), MUX_FAIL); // doubled rate past 24 bits
    EXPECT_EQ(BuildAudioSpecificConfig(1, 0xFFFFFF, 2, false, a, &n), MUX_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(BuildAudioSpecificConfig(29, 44100, 2, false, a, &n), MUX_OK);
    EXPECT_EQ(a[0] >> 3, 30);
}

// ---- systems streams and hint tracks -----------------------------------------

TEST(SampleDescriptions, Mp4sEntriesOfTheSystemsStreams) {
    // the ES_ID is 0 whatever the stream id
    auto tScene = MakeSystems(ORVEX_KIND_SCENE, 1);
    Written w = WriteWith(WriteStsdBox, tScene->Media());
    EXPECT_EQ(w.nStatus, MUX_OK);
    const Bytes aSceneEsds = U32(40) + Cc("esds") + U32(0) +
                             Bytes{0x03, 26, 0x00, 0x00, 0x00,                    //
                                   0x04, 18, 0x02, 0x0D, 0x00, 0x00, 0x00} +      //
                             U32(0) + U32(0) + Bytes{0x05, 0x03, 0x00, 0x00, 0x60, 0x06, 0x01, 0x02};
    EXPECT_BYTES(w.aBytes, U32(16 + 16 + 40) + Cc("stsd") + U32(0) + U32(1) + U32(16 + 40) + Cc("mp4s") + Zeros(6) +
                               U16(1) + aSceneEsds);

    auto tOd = MakeSystems(ORVEX_KIND_OD, 2);
    w = WriteWith(WriteMp4sSampleEntry, tOd->Media());
    EXPECT_EQ(w.nStatus, MUX_OK);
    const Bytes aOdEsds = U32(35) + Cc("esds") + U32(0) +
                          Bytes{0x03, 21, 0x00, 0x00, 0x00,                 //
                                0x04, 13, 0x01, 0x05, 0x00, 0x00, 0x00} +   //
                          U32(0) + U32(0) + Bytes{0x06, 0x01, 0x02};
    EXPECT_BYTES(w.aBytes, U32(16 + 35) + Cc("mp4s") + Zeros(6) + U16(1) + aOdEsds);
}

// The RTP clock: 90 kHz for video, the sample rate for audio.
TEST(SampleDescriptions, RtpEntryWithTims) {
    auto tVideo = MakeH264(kSpsBaseline, kPps);
    auto tAudio = MakeAudio(ORVEX_CODEC_AAC, 44100, 1, 2);
    const struct {
        const char* szName;
        StreamRecord* pHint;
        uint32_t nClock;
    } kCases[] = {{"video", tVideo->Hint(), 90000}, {"audio", tAudio->Hint(), 44100}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        Written w = WriteWith(WriteStsdBox, c.pHint);
        EXPECT_EQ(w.nStatus, MUX_OK);
        EXPECT_BYTES(w.aBytes, U32(16 + 36) + Cc("stsd") + U32(0) + U32(1) +                 //
                                   U32(36) + Cc("rtp ") + Zeros(6) + U16(1) /* dri */ +      //
                                   U16(1) + U16(1) /* versions */ + U32(1472) /* maxpacketsize */ +
                                   U32(12) + Cc("tims") + U32(c.nClock));
    }
}

// ---- refusals --------------------------------------------------------------------

TEST(SampleDescriptions, CodecKindMismatchIsRefusedWithoutWriting) {
    auto tVideoUlaw = MakeVideo(ORVEX_CODEC_ULAW);
    auto tVideoScene = MakeVideo(ORVEX_CODEC_SCENE);
    auto tAudioH264 = MakeAudio(ORVEX_CODEC_H264_BASELINE, 44100, 1, 2);
    auto tAudioOd = MakeAudio(ORVEX_CODEC_OD, 44100, 1, 2);
    for (StreamRecord* s : {tVideoUlaw->Media(), tVideoScene->Media(), tAudioH264->Media(), tAudioOd->Media()}) {
        for (Writer fn : {WriteStsdBox, WriteVisualSampleEntry, WriteAudioSampleEntry}) {
            Written w = WriteWith(fn, s, 4096, 10);
            EXPECT_EQ(w.nStatus, MUX_ERR_PARAM);
            EXPECT_TRUE(w.aBytes.empty());
        }
    }
    // an unknown kind has no entry at all
    auto tOther = MakeSystems(ORVEX_KIND_OD, 2);
    tOther->stParams.nKind = 4;
    Written w = WriteWith(WriteStsdBox, tOther->Media());
    EXPECT_EQ(w.nStatus, MUX_FAIL);
    EXPECT_TRUE(w.aBytes.empty());
    EXPECT_EQ(WriteWith(WriteEsdsBox, tOther->Media()).nStatus, MUX_FAIL);

    // records an entry reads that are missing: refused before the stsd header
    auto tNoParams = MakeVideo(ORVEX_CODEC_JPEG);
    tNoParams->stParams.pKindParams = nullptr;
    auto tNoConfig = MakeAudio(ORVEX_CODEC_ALAW, 8000, 1, 160);
    tNoConfig->stParams.pCodecConfig = nullptr;
    auto tHintOfSystems = MakeSystems(ORVEX_KIND_SCENE, 1);
    for (StreamRecord* s : {tNoParams->Media(), tNoConfig->Media(), tHintOfSystems->Hint()}) {
        Written wMissing = WriteWith(WriteStsdBox, s);
        EXPECT_EQ(wMissing.nStatus, MUX_ERR_PARAM);
        EXPECT_TRUE(wMissing.aBytes.empty());
    }
    // an esds only describes MPEG-4 Visual and AAC among the media codecs
    auto tUlaw = MakeAudio(ORVEX_CODEC_ULAW, 8000, 1, 160);
    auto tAvc = MakeH264(kSpsBaseline, kPps);
    EXPECT_EQ(WriteWith(WriteEsdsBox, tUlaw->Media()).nStatus, MUX_ERR_PARAM);
    EXPECT_EQ(WriteWith(WriteEsdsBox, tAvc->Media()).nStatus, MUX_ERR_PARAM);
}

TEST(SampleDescriptions, NullArgumentsAreRefused) {
    auto t = MakeH264(kSpsBaseline, kPps);
    Bytes aBuf(64);
    Cursor c{aBuf.data(), 64, 0, MUX_ERR_MOOVBUF};
    const WriterCtx w = On(&c);
    for (Writer fn : {WriteStsdBox, WriteRtpSampleEntry, WriteMp4sSampleEntry, WriteAudioSampleEntry,
                      WriteVisualSampleEntry, WriteAvcCBox, WriteEsdsBox}) {
        EXPECT_EQ(fn(nullptr, t->Media()), MUX_ERR_PARAM);
        EXPECT_EQ(fn(&w, nullptr), MUX_ERR_PARAM);
    }
    // an rtp entry needs a hint stream, the others a media stream
    EXPECT_EQ(WriteRtpSampleEntry(&w, t->Media()), MUX_ERR_PARAM);
    EXPECT_EQ(WriteAvcCBox(&w, t->Hint()), MUX_ERR_PARAM);
    EXPECT_EQ(c.nPos, 0u);
    Blob stBlob{0, nullptr};
    EXPECT_EQ(WriteUserDataBox(nullptr, &stBlob), MUX_ERR_PARAM);
    EXPECT_EQ(WriteUserDataBox(&w, nullptr), MUX_ERR_PARAM);
    EXPECT_EQ(c.nPos, 0u);
}

// ---- capacity sweeps -------------------------------------------------------------

// Every capacity short of the full box reports the shortage and never writes
// past the end, whatever box, entry or descriptor it runs out in.
TEST(SampleDescriptions, EveryShortCapacityReportsMoovbuf) {
    auto tAvc = MakeH264(kSpsHigh, kPps);
    auto tAvcNone = MakeH264({}, {});
    auto tMp4v = MakeMp4v(120);
    auto tJpeg = MakeVideo(ORVEX_CODEC_JPEG);
    auto tAac = MakeAudio(ORVEX_CODEC_AAC_SBR, 64000, 1, 2);
    auto tAacEscape = MakeAudio(ORVEX_CODEC_AAC, 50000, 1, 1);
    auto tUlaw = MakeAudio(ORVEX_CODEC_ULAW, 8000, 1, 160);
    auto tScene = MakeSystems(ORVEX_KIND_SCENE, 1);
    auto tOd = MakeSystems(ORVEX_KIND_OD, 2);
    const struct {
        const char* szName;
        Writer fn;
        StreamRecord* s;
    } kCases[] = {
        {"stsd avc1 high", WriteStsdBox, tAvc->Media()},
        {"stsd avc1 without parameter sets", WriteStsdBox, tAvcNone->Media()},
        {"stsd mp4v, long config", WriteStsdBox, tMp4v->Media()},
        {"stsd jpeg", WriteStsdBox, tJpeg->Media()},
        {"stsd mp4a SBR escape", WriteStsdBox, tAac->Media()},
        {"stsd mp4a escape", WriteStsdBox, tAacEscape->Media()},
        {"stsd ulaw", WriteStsdBox, tUlaw->Media()},
        {"stsd mp4s scene", WriteStsdBox, tScene->Media()},
        {"stsd mp4s od", WriteStsdBox, tOd->Media()},
        {"stsd rtp video", WriteStsdBox, tAvc->Hint()},
        {"stsd rtp audio", WriteStsdBox, tAac->Hint()},
        {"avcC", WriteAvcCBox, tAvc->Media()},
        {"esds", WriteEsdsBox, tAac->Media()},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szName);
        Written full = WriteWith(c.fn, c.s);
        ASSERT_EQ(full.nStatus, MUX_OK);
        ASSERT_EQ(Be32At(full.aBytes, 0), full.aBytes.size());
        for (uint32_t nCap = 0; nCap < full.aBytes.size(); ++nCap) {
            Written w = WriteWith(c.fn, c.s, nCap);
            ASSERT_EQ(w.nStatus, MUX_ERR_MOOVBUF) << "capacity " << nCap;
        }
        // the same from a cursor that is already partly used
        for (uint32_t nCap = 100; nCap < 100 + full.aBytes.size(); ++nCap) {
            Written w = WriteWith(c.fn, c.s, nCap, 100);
            ASSERT_EQ(w.nStatus, MUX_ERR_MOOVBUF) << "capacity " << nCap;
        }
        EXPECT_BYTES(WriteWith(c.fn, c.s, uint32_t(full.aBytes.size())).aBytes, full.aBytes);
        // A counting cursor measures what the writer writes, and stores nothing.
        Cursor stCount = CountingCursor();
        const WriterCtx w = On(&stCount);
        EXPECT_EQ(c.fn(&w, c.s), MUX_OK);
        EXPECT_EQ(stCount.nPos, full.aBytes.size());
    }
}

#ifndef NDEBUG
// A box that declares one size and writes another is named, in debug builds.
TEST(BoxScopeDeathTest, ADeclaredSizeThatDoesNotMatchNamesTheBox) {
    uint8_t aBuf[64];
    Cursor c{aBuf, sizeof aBuf, 0, MUX_ERR_MOOVBUF};
    EXPECT_DEATH(
        {
            const BoxScope b = OpenBox(&c, "tims", 12);
            (void)CloseBox(b, PutU16(&c, 1));
        },
        "box 'tims' declared 12 bytes and wrote 10");
}
#endif

// ---- udta / cprt ---------------------------------------------------------------------

TEST(UserData, UdtaWithCprt) {
    const uint8_t aNotice[] = {'(', 'c', ')', ' ', 'O', 'r', 'v', 'e', 'x', 0x00};
    const Blob stBlob{sizeof aNotice, aNotice};
    Written w = RunUserData(&stBlob);
    EXPECT_EQ(w.nStatus, MUX_OK);
    EXPECT_BYTES(w.aBytes, U32(8 + 14 + 10) + Cc("udta") + U32(14 + 10) + Cc("cprt") + U32(0) +
                               U16(0x55C4) /* "und" */ + Bytes(aNotice, aNotice + sizeof aNotice));
}

// The notice is a null-terminated string: one the host passed without its
// terminator gets it (a 16-bit one for UTF-16, which starts with a byte order
// mark); one that has it is written as given.
TEST(UserData, CprtNoticeEndsInItsTerminator) {
    struct Case {
        const char* szName;
        Bytes aNotice;
        Bytes aWritten;
    };
    const Case cases[] = {
        {"UTF-8 without", {'(', 'c', ')'}, {'(', 'c', ')', 0}},
        {"UTF-8 with", {'(', 'c', ')', 0}, {'(', 'c', ')', 0}},
        {"a last byte 0xFF is no terminator", {'x', 0xFF}, {'x', 0xFF, 0}},
        {"empty", {}, {0}},
        {"UTF-16 without", {0xFE, 0xFF, 0, 'c'}, {0xFE, 0xFF, 0, 'c', 0, 0}},
        {"UTF-16 with", {0xFE, 0xFF, 0, 'c', 0, 0}, {0xFE, 0xFF, 0, 'c', 0, 0}},
        {"UTF-16 little-endian mark", {0xFF, 0xFE, 'c', 0}, {0xFF, 0xFE, 'c', 0, 0, 0}},
        {"UTF-16 cut in a unit", {0xFE, 0xFF, 0}, {0xFE, 0xFF, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        const Blob stBlob{uint32_t(c.aNotice.size()), c.aNotice.empty() ? nullptr : c.aNotice.data()};
        Written w = RunUserData(&stBlob);
        EXPECT_EQ(w.nStatus, MUX_OK);
        const uint32_t n = uint32_t(c.aWritten.size());
        EXPECT_BYTES(w.aBytes, U32(8 + 14 + n) + Cc("udta") + U32(14 + n) + Cc("cprt") + U32(0) + U16(0x55C4) +
                                   c.aWritten);
    }
    const Blob stBad{3, nullptr};
    EXPECT_EQ(RunUserData(&stBad).nStatus, MUX_ERR_PARAM);
}

TEST(UserData, EveryShortCapacityReportsMoovbuf) {
    Bytes aNotice(300, 'x');
    const Blob stBlob{uint32_t(aNotice.size()), aNotice.data()};
    const size_t nFull = 8 + 14 + aNotice.size() + 1; // and its terminator
    for (uint32_t nCap = 0; nCap < nFull; ++nCap) {
        Written w = RunUserData(&stBlob, nCap);
        ASSERT_EQ(w.nStatus, MUX_ERR_MOOVBUF) << nCap;
        // the notice goes in whole or not at all
        EXPECT_TRUE(w.aBytes.size() < 22 + aNotice.size()) << nCap;
        EXPECT_TRUE(w.aBytes.size() <= 22) << nCap;
    }
    EXPECT_EQ(RunUserData(&stBlob, uint32_t(nFull)).nStatus, MUX_OK);
}

} // namespace
