// Hand-built instances, streams and samples for the moov-tree tests. Everything lives in the fixture; addresses stay stable.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "boxes/boxes.h"
#include "core.h"
#include "ingest.h"

namespace moovtest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOk = MUX_OK;
constexpr uint32_t kMoovBuf = MUX_ERR_MOOVBUF;
constexpr uint32_t kParam = MUX_ERR_PARAM;
constexpr uint32_t kFail = MUX_FAIL;

// 2040-02-06 06:28:16 UTC is 2^32 s after 1904; one second earlier still fits.
constexpr uint64_t kLastV0Time = 0xFFFFFFFFull;
constexpr uint64_t kFirstV1Time = 0x100000000ull;
constexpr uint64_t kSomeTime = 0xE1234567ull; // a 2023 date

constexpr uint64_t kTenSeconds = 0xA00000; // 10 s in 2^-20 s units

using boxtest::Be;
using boxtest::Box;
using boxtest::Children;
using boxtest::Types;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}
inline Bytes U32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline Bytes U64(uint64_t v) { return Cat({U32(uint32_t(v >> 32)), U32(uint32_t(v))}); }
inline Bytes Str(const char* s, size_t n) { return Bytes(s, s + n); }
inline Bytes Type(const char* t) { return Str(t, 4); }

// A copy of *w with the clock at nNow; lives until the next call.
inline const WriterCtx* Clocked(const WriterCtx* w, uint64_t nNow) {
    static thread_local WriterCtx st;
    st = *w;
    st.nNow = nNow;
    return &st;
}

// Unity matrix as the session layer passes it.
constexpr uint32_t kUnity[9] = ORVEX_UNITY_MATRIX;

// An instance with its buffer context and configuration, and stream records
// built by hand. The moov buffer has guard bytes behind the cursor's capacity.
// A recorded H.264 description of profile 66 (constraints C0, level 30)
// over the given SPS and PPS bytes, its SPS fields read as the ingest reads them.
inline AvcParamSets RecordedAvc(Bytes& abSps, Bytes& abPps) {
    AvcParamSets a{};
    a.nProfile = 0x42;
    a.nCompat = 0xC0;
    a.nLevel = 0x1E;
    a.nSpsLength = static_cast<uint32_t>(abSps.size());
    a.pSps = abSps.data();
    a.nPpsLength = static_cast<uint32_t>(abPps.size());
    a.pPps = abPps.data();
    RecordAvcSps(&a);
    return a;
}

struct MoovFixture {
    static constexpr uint32_t kGuard = 64;
    static constexpr uint8_t kCanary = 0xEE;

    Bytes abMoov;
    std::vector<uint64_t> aWork; // 8-aligned work area
    BufCtx stCtx{};
    MovieConfig stConfig{};
    Instance stInst{};
    std::deque<StreamRecord> aStreams;
    std::deque<StreamParams> aParams;
    std::deque<VideoParams> aVideo;
    std::deque<AudioParams> aAudio;
    std::deque<CodecConfig> aCodec;
    std::deque<HintInfo> aHintInfo;
    std::deque<HintStats> aHintStats;
    std::deque<HintParams> aHintParams;
    std::deque<SampleRecord> aSamples;
    std::deque<AvcParamSets> aAvc;
    Bytes abSps{0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
    Bytes abPps{0x68, 0xCE, 0x3C, 0x80};

    explicit MoovFixture(uint32_t nCapacity = 1 << 16) : aWork(4096) {
        std::memcpy(stConfig.anMatrix, kUnity, sizeof(kUnity));
        stCtx.pWorkArea = reinterpret_cast<uint8_t*>(aWork.data());
        stCtx.nWorkSize = static_cast<uint32_t>(aWork.size() * 8);
        stInst.pConfig = &stConfig;
        stInst.pBufCtx = &stCtx;
        SetCapacity(nCapacity);
    }

    void SetCapacity(uint32_t n) {
        abMoov.assign(n + kGuard, kCanary);
        stCtx.stMoov = Cursor{abMoov.data(), n, 0, MUX_ERR_MOOVBUF};
    }
    Cursor* Moov() { return &stCtx.stMoov; }
    // The writers' context over this fixture's moov cursor, with the clock at nNow.
    WriterCtx stWriter{};
    const WriterCtx* W(uint64_t nNow = GetTime1904()) {
        stWriter = MoovWriterOf(&stInst, nNow);
        return &stWriter;
    }
    uint32_t Pos() const { return stCtx.stMoov.nPos; }
    Bytes Written() const { return Bytes(abMoov.begin(), abMoov.begin() + Pos()); }
    const uint8_t* Buf() const { return abMoov.data(); }
    // True when nothing was stored past the cursor's capacity.
    bool GuardIntact() const {
        for (size_t i = stCtx.stMoov.nSize; i < abMoov.size(); ++i)
            if (abMoov[i] != kCanary) return false;
        return stCtx.stMoov.nPos <= stCtx.stMoov.nSize;
    }

    StreamRecord* Append(uint32_t nId) {
        aStreams.emplace_back();
        StreamRecord* s = &aStreams.back();
        s->nStreamId = nId;
        StreamRecord** pp = &stInst.pStreamList;
        while (*pp) pp = &(*pp)->pNext;
        *pp = s;
        ++stInst.nStreamCount;
        return s;
    }

    StreamParams* NewParams(int32_t nKind, int32_t nCodec) {
        aParams.emplace_back();
        StreamParams* p = &aParams.back();
        p->nKind = nKind;
        p->nCodec = nCodec;
        return p;
    }

    StreamRecord* AddVideo(uint32_t nId, uint32_t nFrameRate = 30000, uint32_t nW = 640,
                           uint32_t nH = 480, int32_t nCodec = ORVEX_CODEC_JPEG) {
        aVideo.push_back(VideoParams{nFrameRate, nW, nH, 128000, 128000, 24, 1});
        StreamParams* p = NewParams(ORVEX_KIND_VIDEO, nCodec);
        p->pKindParams = &aVideo.back();
        StreamRecord* s = Append(nId);
        s->pParams = p;
        if (nCodec == ORVEX_CODEC_H264_BASELINE || nCodec == ORVEX_CODEC_H264_MAIN) {
            aAvc.push_back(RecordedAvc(abSps, abPps));
            s->pAvcParamSets = &aAvc.back();
        }
        stInst.nKindMask |= kVideoMask;
        s->nKindMask = stInst.nKindMask;
        return s;
    }

    StreamRecord* AddAudio(uint32_t nId, int32_t nCodec = ORVEX_CODEC_AAC,
                           uint32_t nRate = 44100) {
        aAudio.push_back(AudioParams{128000, 128000, nRate, 16});
        StreamParams* p = NewParams(ORVEX_KIND_AUDIO, nCodec);
        p->pKindParams = &aAudio.back();
        CodecConfig cc{};
        if (nCodec == ORVEX_CODEC_AAC || nCodec == ORVEX_CODEC_AAC_SBR) {
            cc.nProfile = 1;
            cc.nChannels = 2;
        } else {
            cc.nG711Channels = 1;
            cc.nSamplesPerFrame = 160;
        }
        aCodec.push_back(cc);
        p->pCodecConfig = &aCodec.back();
        StreamRecord* s = Append(nId);
        s->pParams = p;
        stInst.nKindMask |= kAudioMask;
        s->nKindMask = stInst.nKindMask;
        return s;
    }

    // Scene-description (kind 2) or object-descriptor (kind 3) stream.
    StreamRecord* AddSystem(uint32_t nId, int32_t nKind) {
        StreamParams* p =
            NewParams(nKind, nKind == ORVEX_KIND_SCENE ? ORVEX_CODEC_SCENE : ORVEX_CODEC_OD);
        StreamRecord* s = Append(nId);
        s->pParams = p;
        return s;
    }

    // A hint stream behind pMedia.
    StreamRecord* AddHint(StreamRecord* pMedia, uint32_t nId, uint8_t nPt = 96) {
        aHintStats.emplace_back();
        aHintParams.emplace_back();
        HintInfo stInfo{};
        stInfo.pMediaStream = pMedia;
        stInfo.pStats = &aHintStats.back();
        stInfo.nPayloadType = nPt;
        aHintInfo.push_back(stInfo);
        if (pMedia->pParams) {
            pMedia->pParams->bHint = 1;
            pMedia->pParams->pHintParams = &aHintParams.back();
        }
        StreamRecord* s = Append(nId);
        s->pHintInfo = &aHintInfo.back();
        return s;
    }

    SampleRecord* AddSample(StreamRecord* s, uint64_t nOffset, uint32_t nSize,
                            uint32_t nDurationMs = 33, uint32_t nFrameType = 0,
                            uint8_t bEvent = 0, uint64_t nEits = 0) {
        aSamples.emplace_back();
        SampleRecord* r = &aSamples.back();
        r->nOffset = nOffset;
        r->nSize = nSize;
        r->nDurationMs = nDurationMs;
        r->nFrameType = nFrameType;
        r->bEvent = bEvent;
        r->nEitsValue = nEits;
        // The list and its size bookkeeping as Orvex_Write keeps them.
        if (s->pLastSample) {
            s->pLastSample->pNext = r;
            if (nSize != s->pFirstSample->nSize) s->bConstantSize = 0;
        } else {
            s->pFirstSample = r;
            s->bConstantSize = 1;
        }
        s->pLastSample = r;
        ++s->nSampleCount;
        return r;
    }

    // Gives the stream's samples these composition offsets, in list order, and
    // keeps the stream record's offset range and earliest presentation time
    // as the writes would have.
    void SetCompositionOffsets(StreamRecord* s, const std::vector<int32_t>& offsets) {
        SampleRecord* r = s->pFirstSample;
        uint64_t nDecode = 0;
        for (size_t i = 0; i < offsets.size() && r; ++i, r = r->pNext) {
            const int32_t o = offsets[i];
            r->nCompositionOffsetMs = o;
            const int64_t nPresent = static_cast<int64_t>(nDecode) + o;
            if (i == 0 || o < s->nMinCompositionOffsetMs) s->nMinCompositionOffsetMs = o;
            if (i == 0 || o > s->nMaxCompositionOffsetMs) s->nMaxCompositionOffsetMs = o;
            if (i == 0 || nPresent < s->nEarliestCompositionMs) s->nEarliestCompositionMs = nPresent;
            nDecode += r->nDurationMs;
        }
        s->nDecodeTimeMs = nDecode;
    }

    // n samples back to back from nOffset; returns the offset behind the last.
    uint64_t AddRun(StreamRecord* s, uint64_t nOffset, uint32_t n, uint32_t nSize,
                    uint32_t nDurationMs = 33) {
        for (uint32_t i = 0; i < n; ++i, nOffset += nSize) AddSample(s, nOffset, nSize, nDurationMs);
        return nOffset;
    }
};

// Runs `write` at every capacity below the box's full size: each must report
// a shortage (or, where `bFailAllowed`, MUX_FAIL) and store nothing past the
// capacity. The full-size run must succeed and produce nFullSize bytes.
template <typename Make, typename Write>
void CapacitySweep(Make make, Write write, uint32_t nFullSize, bool bFailAllowed = false) {
    {
        MoovFixture f(nFullSize);
        auto* s = make(f);
        EXPECT_EQ(write(f, s), kOk);
        EXPECT_EQ(f.Pos(), nFullSize);
        EXPECT_TRUE(f.GuardIntact());
    }
    for (uint32_t cap = 0; cap < nFullSize; ++cap) {
        SCOPED_TRACE("capacity " + std::to_string(cap));
        MoovFixture f(cap);
        auto* s = make(f);
        const uint32_t st = write(f, s);
        if (bFailAllowed && st == kFail) {
            EXPECT_GT(cap, 0u);
        } else {
            EXPECT_EQ(st, kMoovBuf);
        }
        EXPECT_TRUE(f.GuardIntact());
    }
}

} // namespace moovtest
