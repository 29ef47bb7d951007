// Test fixture of the core's instance, registration, write and close tests: an
// instance in heap-backed caller buffers, with helpers that register streams
// and write frames the way a host does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"

namespace ingest_test {

using Bytes = std::vector<uint8_t>;

inline std::string StatusName(uint32_t s) { return Orvex_StatusText(s); }
#define EXPECT_STATUS(expected, actual) EXPECT_EQ(StatusName(expected), StatusName(actual))
#define ASSERT_STATUS(expected, actual) ASSERT_EQ(StatusName(expected), StatusName(actual))

inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// The length-prefixed form of NAL units: 4-byte big-endian length, unit.
inline Bytes LengthPrefixed(const std::vector<Bytes>& units) {
    Bytes out;
    for (const Bytes& u : units) {
        const uint32_t n = static_cast<uint32_t>(u.size());
        out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// 8-aligned, zero-filled caller memory.
struct AlignedBuffer {
    std::vector<uint64_t> aWords;
    uint32_t nSize = 0;
    explicit AlignedBuffer(uint32_t n = 0) : aWords((n + 7) / 8 + 1, 0), nSize(n) {}
    uint8_t* data() { return reinterpret_cast<uint8_t*>(aWords.data()); }
};

inline OpenParams DefaultOpen(AlignedBuffer& work, AlignedBuffer& moov) {
    OpenParams p{};
    p.pWorkAreaBuffer = work.data();
    p.nWorkAreaSize = work.nSize;
    p.pMoovBuffer = moov.data();
    p.nMoovBufferSize = moov.nSize;
    const uint32_t unity[9] = ORVEX_UNITY_MATRIX;
    std::memcpy(p.anMatrix, unity, sizeof unity);
    // Major brand "isom", which the default compatible brand repeats: the
    // 20-byte ftyp the layout figures of these tests count on. The default
    // brands ("mp42", then "isom" and "mp42", 24 bytes) have tests of their own.
    std::memcpy(p.acMajorBrand, "isom", 4);
    return p;
}

struct WriteOutcome {
    uint32_t nStatus;
    FileWriteDesc stResult;
    Bytes aOut; // the first stResult.nLength bytes of the output area on success
};

// One instance with its buffers. Streams registered through the helpers keep
// their descriptions alive in the fixture.
struct Muxer {
    AlignedBuffer work;
    AlignedBuffer moov;
    OpenParams stOpen;
    Instance* h = nullptr;
    VideoParams stVideo{30000, 320, 240, 0, 0, 0, 0};
    AudioParams stAudio{0, 0, 48000, 0};
    CodecConfig stAac{};
    CodecConfig stG711{};
    HintParams stHint{};
    uint32_t nOutCapacity = 1 << 16;
    uint32_t nMediaTimescale = 0; // StreamDesc.nMediaTimescale of the streams registered

    explicit Muxer(uint32_t nWork = 1 << 16, uint32_t nMoov = 1 << 16, bool bOpen = true)
        : work(nWork), moov(nMoov), stOpen(DefaultOpen(work, moov)) {
        stAac.nProfile = 1;
        stAac.nChannels = 2;
        stG711.nG711Channels = 1;
        stG711.nSamplesPerFrame = 160;
        if (bOpen) Open();
    }
    Instance* Open() { return h = Orvex_LibOpen(&stOpen); }
    BufCtx* Ctx() { return CtxOf(h); }

    uint32_t Register(int32_t nKind, int32_t nCodec, bool bHint, uint32_t* pId) {
        StreamDesc d{};
        d.nKind = nKind;
        d.nCodec = nCodec;
        d.pKindParams = nKind == ORVEX_KIND_VIDEO ? static_cast<const void*>(&stVideo)
                                                  : static_cast<const void*>(&stAudio);
        d.pCodecConfig = (nCodec == ORVEX_CODEC_ULAW || nCodec == ORVEX_CODEC_ALAW) ? &stG711 : &stAac;
        d.bHint = bHint ? 1 : 0;
        d.pHintParams = &stHint;
        d.nMediaTimescale = nMediaTimescale;
        RegisterRequest r{pId, &d};
        return Orvex_RegisterStream(h, &r);
    }
    uint32_t Video(int32_t nCodec = ORVEX_CODEC_MJPEG_A, bool bHint = false) {
        uint32_t id = 0;
        EXPECT_STATUS(MUX_OK, Register(ORVEX_KIND_VIDEO, nCodec, bHint, &id));
        return id;
    }
    uint32_t Audio(int32_t nCodec = ORVEX_CODEC_ULAW, bool bHint = false) {
        uint32_t id = 0;
        EXPECT_STATUS(MUX_OK, Register(ORVEX_KIND_AUDIO, nCodec, bHint, &id));
        return id;
    }

    WriteOutcome Write(uint32_t nId, const Bytes& frame, uint32_t nDurationMs = 40, uint32_t nFrameType = 0,
                       uint32_t nOutRoom = 0, int32_t nCompositionOffsetMs = 0) {
        Bytes in = frame.empty() ? Bytes(1, 0) : frame;
        const uint32_t nRoom = nOutRoom ? nOutRoom : nOutCapacity;
        Bytes out(nRoom + 8, 0xEE);
        BufDesc stIn{in.data(), 0, static_cast<uint32_t>(in.size())};
        BufDesc stOut{out.data(), 8, nRoom + 8}; // a non-zero offset, as in a shared media buffer
        SampleInfo si{};
        si.nSize = static_cast<uint32_t>(frame.size());
        si.nDurationMs = nDurationMs;
        si.nFrameType = nFrameType;
        si.bEvent = nFrameType == 1;
        si.nCompositionOffsetMs = nCompositionOffsetMs;
        WriteOutcome o{};
        WriteRequest r{nId, &stIn, &stOut, &si, &o.stResult};
        o.nStatus = Orvex_Write(h, &r);
        if (o.nStatus == MUX_OK) o.aOut.assign(out.begin() + 8, out.begin() + 8 + o.stResult.nLength);
        return o;
    }
};

// Samples of a stream as (offset, size) for comparisons.
inline std::vector<std::pair<uint64_t, uint32_t>> Samples(const StreamRecord* s) {
    std::vector<std::pair<uint64_t, uint32_t>> v;
    for (const SampleRecord* r = s->pFirstSample; r; r = r->pNext) v.emplace_back(r->nOffset, r->nSize);
    return v;
}

} // namespace ingest_test
