// Stream registration, its undo, and user data.
#include "ingest_fixture.h"

using namespace ingest_test;

namespace {

// Collects the ids in link order, without sorting, so a comparison with the result pins the place
// of each record as well as its id: in systems mode 201 comes before 101 because the video stream
// was registered first.
std::vector<uint32_t> Ids(const Instance* h) {
    std::vector<uint32_t> v;
    for (const StreamRecord* s = h->pStreamList; s; s = s->pNext) v.push_back(s->nStreamId);
    return v;
}

// A hinted registration takes two consecutive ids, the media stream first and its hint stream
// right behind it. Video therefore gets 1 and 2, audio 3 and 4, and the caller is told only the
// media id.
TEST(Register, IdsAndHintStreams) {
    Muxer m;
    uint32_t nVideo = 0, nAudio = 0;
    ASSERT_STATUS(MUX_OK, m.Register(ORVEX_KIND_VIDEO, ORVEX_CODEC_H264_BASELINE, true, &nVideo));
    ASSERT_STATUS(MUX_OK, m.Register(ORVEX_KIND_AUDIO, ORVEX_CODEC_AAC, true, &nAudio));
    EXPECT_EQ(nVideo, 1u);
    EXPECT_EQ(nAudio, 3u);
    EXPECT_EQ(Ids(m.h), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(m.h->nStreamCount, 4u);
    // Hint streams count in nStreamCount but not here: four records, two of them media.
    EXPECT_EQ(m.h->nMediaStreamCount, 2);
    // Video contributes 0x0F and audio 0xF0, so one stream of each fills the mask.
    EXPECT_EQ(m.h->nKindMask, 0xFF);

    StreamRecord* v = FindStream(m.h, 1);
    StreamRecord* vh = FindStream(m.h, 2);
    StreamRecord* ah = FindStream(m.h, 4);
    // The pointers are dereferenced below, so a missing record has to end the test here.
    ASSERT_TRUE(v && vh && ah);
    EXPECT_EQ(v->nKindMask, 0x0F);
    // The audio record carries 0xFF and not just audio's 0xF0: the bits of the video stream
    // registered before it are included.
    EXPECT_EQ(FindStream(m.h, 3)->nKindMask, 0xFF);
    EXPECT_EQ(v->pHintInfo, nullptr);
    // A hint record is the mirror image of a media record: no pParams and an empty mask, but a
    // pHintInfo, which the media record lacks.
    EXPECT_EQ(vh->pParams, nullptr);
    EXPECT_EQ(vh->nKindMask, 0);
    ASSERT_NE(vh->pHintInfo, nullptr);
    EXPECT_EQ(vh->pHintInfo->pMediaStream, v);
    // Payload types count up from 96 by media stream, not by record: audio is the third record but
    // the second media stream, so it gets 97.
    EXPECT_EQ(vh->pHintInfo->nPayloadType, 96);
    EXPECT_EQ(ah->pHintInfo->nPayloadType, 97);
    ASSERT_NE(vh->pHintInfo->pStats, nullptr);
    for (uint64_t n : vh->pHintInfo->pStats->anCounter) EXPECT_EQ(n, 0u);
    EXPECT_EQ(FindStream(m.h, 5), nullptr);
}

// The payload type is 96 plus the number of earlier media streams, kept to seven bits. The 34th
// stream gives 96 + 33 = 129, and 129 & 0x7F is 1, which the expected expression writes as 34 -
// 33.
TEST(Register, PayloadTypeWrapsModulo128) {
    // Takes a larger work area than the other tests, since 34 streams are carved from it.
    Muxer m(1 << 20);
    uint32_t id = 0;
    // These streams are not hinted, yet each one advances the payload type that the hinted stream
    // gets afterwards.
    for (int i = 0; i < 33; ++i) ASSERT_STATUS(MUX_OK, m.Register(ORVEX_KIND_AUDIO, ORVEX_CODEC_ULAW, false, &id));
    ASSERT_STATUS(MUX_OK, m.Register(ORVEX_KIND_AUDIO, ORVEX_CODEC_AAC, true, &id)); // the 34th media stream
    // The hint record sits one id above its media stream, hence id + 1.
    EXPECT_EQ(FindStream(m.h, id + 1)->pHintInfo->nPayloadType, (34 - 33) & 0x7F);
}

TEST(Register, SystemsModeIds) {
    // The last argument leaves the instance unopened, because the systems mode flag must be in
    // stOpen before Open() reads it.
    Muxer m(1 << 16, 1 << 16, false);
    m.stOpen.bSystemsMode = 1;
    ASSERT_NE(m.Open(), nullptr);
    uint32_t id = 0;
    // The codec itself is fine, as the next line shows; it is the request for hinting that systems
    // mode refuses.
    EXPECT_STATUS(MUX_ERR_PARAM, m.Register(ORVEX_KIND_VIDEO, ORVEX_CODEC_H264_MAIN, true, &id));
    ASSERT_STATUS(MUX_OK, m.Register(ORVEX_KIND_VIDEO, ORVEX_CODEC_H264_MAIN, false, &id));
    // Video ids start at 201 and audio ids at 101 in this mode. The refused attempts before each
    // success use up no id.
    EXPECT_EQ(id, 201u);
    EXPECT_STATUS(MUX_ERR_PARAM, m.Register(ORVEX_KIND_VIDEO, ORVEX_CODEC_MJPEG_A, false, &id));
    ASSERT_STATUS(MUX_OK, m.Register(ORVEX_KIND_AUDIO, ORVEX_CODEC_AAC, false, &id));
    EXPECT_EQ(id, 101u);
    EXPECT_STATUS(MUX_ERR_PARAM, m.Register(ORVEX_KIND_AUDIO, ORVEX_CODEC_ULAW, false, &id));
    // Opening in systems mode already creates the streams 1 and 2. They count in nStreamCount but
    // not among the media streams.
    EXPECT_EQ(Ids(m.h), (std::vector<uint32_t>{1, 2, 201, 101}));
    EXPECT_EQ(m.h->nStreamCount, 4u);
    EXPECT_EQ(m.h->nMediaStreamCount, 2);
}

// Hinting needs a codec the generator packetises (H.264, HEVC, MPEG-4
// Visual, AAC); systems mode needs one an object descriptor can describe (the
// same set: esds, avcC or hvcC). Anything else is refused at registration, not at every
// write, and leaves no stream behind.
TEST(Register, CodecsThatHintingOrSystemsModeCannotServe) {
    // One flag serves both halves of the test, since hinting and systems mode accept the same
    // codecs.
    struct Case {
        int32_t nKind, nCodec;
        bool bServable;
    };
    const Case cases[] = {
        {ORVEX_KIND_VIDEO, ORVEX_CODEC_H264_BASELINE, true}, {ORVEX_KIND_VIDEO, ORVEX_CODEC_H264_MAIN, true},
        {ORVEX_KIND_VIDEO, ORVEX_CODEC_MP4V, true},          {ORVEX_KIND_VIDEO, ORVEX_CODEC_MJPEG_A, false},
        {ORVEX_KIND_VIDEO, ORVEX_CODEC_MJPEG_B, false},      {ORVEX_KIND_VIDEO, ORVEX_CODEC_JPEG, false},
        {ORVEX_KIND_AUDIO, ORVEX_CODEC_AAC, true},           {ORVEX_KIND_AUDIO, ORVEX_CODEC_AAC_SBR, true},
        {ORVEX_KIND_AUDIO, ORVEX_CODEC_ULAW, false},         {ORVEX_KIND_AUDIO, ORVEX_CODEC_ALAW, false},
        {ORVEX_KIND_VIDEO, ORVEX_CODEC_HEVC, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "codec " << c.nCodec);
        const uint32_t nWant = c.bServable ? MUX_OK : MUX_ERR_PARAM;
        {
            // Each half gets its own instance, so that the stream counts start from a known value
            // for every codec.
            Muxer m;
            uint32_t id = 0;
            EXPECT_STATUS(nWant, m.Register(c.nKind, c.nCodec, true, &id)) << "hinted";
            // A hinted stream adds a media and a hint record; a refusal must add neither, not even
            // the media record alone.
            EXPECT_EQ(m.h->nStreamCount, c.bServable ? 2u : 0u);
            // Unhinted, every codec registers.
            EXPECT_STATUS(MUX_OK, m.Register(c.nKind, c.nCodec, false, &id));
        }
        {
            Muxer m(1 << 16, 1 << 16, false);
            m.stOpen.bSystemsMode = 1;
            ASSERT_NE(m.Open(), nullptr);
            uint32_t id = 0;
            EXPECT_STATUS(nWant, m.Register(c.nKind, c.nCodec, false, &id)) << "systems mode";
            // Two streams exist from the open, so success makes three and a refusal leaves two.
            EXPECT_EQ(m.h->nStreamCount, c.bServable ? 3u : 2u);
            // The two streams made by the open set no kind bits, so the mask stays 0 until a media
            // stream is accepted.
            EXPECT_EQ(m.h->nKindMask, c.bServable ? (c.nKind == ORVEX_KIND_VIDEO ? 0x0F : 0xF0) : 0);
        }
    }
}

// Fields left 0 get defaults in the stored copy: both bitrates 128000, depth 24, one frame per
// sample, 16-bit audio. The values are read after the caller's records have been cleared, so they
// can only come from copies.
TEST(Register, DefaultsAndCopies) {
    Muxer m;
    m.stVideo = VideoParams{25000, 640, 480, 0, 0, 0, 0};
    m.stAudio = AudioParams{0, 0, 44100, 0};
    const uint32_t v = m.Video(ORVEX_CODEC_JPEG);
    m.stAac.nProfile = 1;
    m.stAac.nChannels = 1;
    const uint32_t a = m.Audio(ORVEX_CODEC_AAC_SBR);
    // The caller's records may change afterwards.
    m.stVideo = VideoParams{};
    // If the registration had kept a pointer, the sample rate read below would be 0 and not 44100.
    m.stAudio = AudioParams{};
    m.stAac = CodecConfig{};
    auto* vp = static_cast<const VideoParams*>(FindStream(m.h, v)->pParams->pKindParams);
    EXPECT_EQ(vp->nFrameRate, 25000u);
    EXPECT_EQ(vp->nWidth, 640u);
    EXPECT_EQ(vp->nHeight, 480u);
    EXPECT_EQ(vp->nMaxBitrate, 128000u);
    EXPECT_EQ(vp->nAvgBitrate, 128000u);
    EXPECT_EQ(vp->nDepth, 24);
    EXPECT_EQ(vp->nFramesPerSample, 1u);
    const StreamParams* ap = FindStream(m.h, a)->pParams;
    EXPECT_EQ(ap->nCodec, ORVEX_CODEC_AAC_SBR);
    auto* au = static_cast<const AudioParams*>(ap->pKindParams);
    EXPECT_EQ(au->nSampleRate, 44100u);
    EXPECT_EQ(au->nMaxBitrate, 128000u);
    EXPECT_EQ(au->nAvgBitrate, 128000u);
    EXPECT_EQ(au->nSampleSize, 16);
    ASSERT_NE(ap->pCodecConfig, nullptr);
    EXPECT_EQ(ap->pCodecConfig->nProfile, 1u);
    EXPECT_EQ(ap->pCodecConfig->nChannels, 1u);
    // Codecs other than 6..9 carry no configuration copy.
    EXPECT_EQ(FindStream(m.h, v)->pParams->pCodecConfig, nullptr);
    // The close measures the rates left 0 instead of writing the default.
    for (const StreamParams* p : {static_cast<const StreamParams*>(FindStream(m.h, v)->pParams), ap}) {
        // The stored 128000 alone cannot tell a default from a rate the caller gave. These flags
        // keep that difference for the close.
        EXPECT_EQ(p->bMeasureMaxBitrate, 1);
        EXPECT_EQ(p->bMeasureAvgBitrate, 1);
    }
    // Gives the maximum rate and leaves the average 0. The two flags are set independently, so
    // only the average is to be measured.
    m.stAudio = AudioParams{96000, 0, 48000, 0};
    m.stAac = CodecConfig{{1}, {2}};
    const StreamParams* given = FindStream(m.h, m.Audio(ORVEX_CODEC_AAC))->pParams;
    EXPECT_EQ(given->bMeasureMaxBitrate, 0);
    EXPECT_EQ(given->bMeasureAvgBitrate, 1);
}

// Both payloads, the track's and the hint's, must be copied down to their bytes, not just their
// Blob records.
TEST(Register, UserDataIsCopied) {
    Muxer m;
    uint8_t track[3] = {1, 2, 3}, hint[6] = {9, 8, 7, 6, 5, 4};
    Blob bTrack{3, track}, bHint{6, hint};
    // The 1 marks the hint user data as present; without it the blob would not have to be looked
    // at.
    m.stHint = HintParams{1, &bHint};
    StreamDesc d{};
    d.nKind = ORVEX_KIND_VIDEO;
    d.pKindParams = &m.stVideo;
    d.nCodec = ORVEX_CODEC_H264_MAIN;
    d.bUserData = 1;
    d.pUserData = &bTrack;
    d.bHint = 1;
    d.pHintParams = &m.stHint;
    uint32_t id = 0;
    RegisterRequest r{&id, &d};
    ASSERT_STATUS(MUX_OK, Orvex_RegisterStream(m.h, &r));
    // Overwrites the bytes but leaves the blobs in place, so a copy that shared the caller's pData
    // would now read zeros.
    std::memset(track, 0, 3);
    std::memset(hint, 0, 6);
    const StreamParams* p = FindStream(m.h, id)->pParams;
    ASSERT_EQ(p->bUserData, 1);
    EXPECT_EQ(Bytes(p->pUserData->pData, p->pUserData->pData + p->pUserData->nLength), (Bytes{1, 2, 3}));
    ASSERT_EQ(p->bHint, 1);
    const Blob* h = p->pHintParams->pUserData;
    EXPECT_EQ(Bytes(h->pData, h->pData + h->nLength), (Bytes{9, 8, 7, 6, 5, 4}));
}

// Every case starts from the same valid AAC description and changes it through fMutate, so the
// expected status belongs to that change. The cases that expect MUX_OK record which odd values are
// accepted.
TEST(Register, Refusals) {
    struct Case {
        const char* szName;
        uint32_t nExpected;
        // A plain function pointer, so the lambdas in the table cannot capture and receive all the
        // records they may change as arguments.
        void (*fMutate)(StreamDesc&, VideoParams&, AudioParams&, CodecConfig&, HintParams&);
    };
    // Static, because a lambda without captures can still name it. Its length is 4 while its bytes
    // are null, which must be refused before anything is copied.
    static const Blob kNoBytes{4, nullptr};
    const Case aCases[] = {
        {"kind -1", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.nKind = -1; }},
        {"kind 4", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.nKind = 4; }},
        {"kind 2", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.nKind = 2; }},
        {"kind 3", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.nKind = 3; }},
        {"no kind params", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.pKindParams = nullptr; }},
        {"codec past HEVC", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.nCodec = ORVEX_CODEC_HEVC + 1; }},
        {"codec -1", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.nCodec = -1; }},
        {"AAC without config", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.pCodecConfig = nullptr; }},
        {"user data without blob", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.bUserData = 1; }},
        {"user data without bytes", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.bUserData = 1; d.pUserData = &kNoBytes; }},
        {"hint without params", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, auto&) { d.bHint = 1; d.pHintParams = nullptr; }},
        {"hint user data without blob", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, auto&, HintParams& h) { d.bHint = 1; h.bUserData = 1; }},
        {"zero sample rate", MUX_ERR_PARAM, [](StreamDesc&, auto&, AudioParams& a, auto&, auto&) { a.nSampleRate = 0; }},
        // ADTS profile 0 is AAC Main (object type 1).
        {"AAC profile 0", MUX_OK, [](StreamDesc&, auto&, auto&, CodecConfig& c, auto&) { c.nProfile = 0; }},
        {"AAC channels 0", MUX_ERR_PARAM, [](StreamDesc&, auto&, auto&, CodecConfig& c, auto&) { c.nChannels = 0; }},
        {"G.711 channels 0", MUX_ERR_PARAM, [](StreamDesc& d, auto&, auto&, CodecConfig& c, auto&) { d.nCodec = ORVEX_CODEC_ALAW; c.nG711Channels = 0; }},
        {"video zero rate", MUX_ERR_PARAM, [](StreamDesc& d, VideoParams& v, auto&, auto&, auto&) { d.nKind = 0; d.pKindParams = &v; v.nFrameRate = 0; }},
        {"video zero width", MUX_ERR_PARAM, [](StreamDesc& d, VideoParams& v, auto&, auto&, auto&) { d.nKind = 0; d.pKindParams = &v; v.nWidth = 0; }},
        {"video zero height", MUX_ERR_PARAM, [](StreamDesc& d, VideoParams& v, auto&, auto&, auto&) { d.nKind = 0; d.pKindParams = &v; v.nHeight = 0; }},
        // No codec/kind pairing check: G.711 samples per frame may be 0.
        {"G.711 zero samples per frame", MUX_OK, [](StreamDesc& d, auto&, auto&, CodecConfig& c, auto&) { d.nCodec = ORVEX_CODEC_ULAW; c.nSamplesPerFrame = 0; }},
        {"video kind with an audio codec", MUX_OK, [](StreamDesc& d, VideoParams& v, auto&, auto&, auto&) { d.nKind = 0; d.pKindParams = &v; }},
    };
    for (const auto& c : aCases) {
        Muxer m;
        StreamDesc d{};
        d.nKind = ORVEX_KIND_AUDIO;
        d.pKindParams = &m.stAudio;
        d.nCodec = ORVEX_CODEC_AAC;
        d.pCodecConfig = &m.stAac;
        // Runs after the description is complete, so a case can also replace a pointer or switch
        // the kind to video.
        c.fMutate(d, m.stVideo, m.stAudio, m.stAac, m.stHint);
        // A value no registration here would hand out; finding it unchanged shows that a refusal
        // does not write the caller's id.
        uint32_t id = 77;
        RegisterRequest r{&id, &d};
        // Taken after the open, so the comparison below covers only what the registration itself
        // carves.
        const uint32_t nUsed = m.Ctx()->nWorkUsed;
        EXPECT_STATUS(c.nExpected, Orvex_RegisterStream(m.h, &r)) << c.szName;
        if (c.nExpected != MUX_OK) {
            EXPECT_EQ(id, 77u) << c.szName;
            EXPECT_EQ(m.Ctx()->nWorkUsed, nUsed) << c.szName;
            EXPECT_EQ(m.h->nStreamCount, 0u) << c.szName;
        }
    }
}

// A missing instance, request, id pointer or description gives MUX_FAIL, whereas a null inside the
// description, as in the Refusals cases, gives MUX_ERR_PARAM. Callers can tell the two apart.
TEST(Register, NullArgumentsFail) {
    Muxer m;
    StreamDesc d{};
    d.pKindParams = &m.stVideo;
    uint32_t id = 0;
    RegisterRequest r{&id, &d};
    EXPECT_STATUS(MUX_FAIL, Orvex_RegisterStream(nullptr, &r));
    EXPECT_STATUS(MUX_FAIL, Orvex_RegisterStream(m.h, nullptr));
    RegisterRequest noId{nullptr, &d}, noDesc{&id, nullptr};
    EXPECT_STATUS(MUX_FAIL, Orvex_RegisterStream(m.h, &noId));
    EXPECT_STATUS(MUX_FAIL, Orvex_RegisterStream(m.h, &noDesc));
}

// A registration that runs out of work area at any of its carves is undone as
// a whole: the work area is byte for byte as before, and the next stream that
// fits still gets the next id.
TEST(Register, FailedRegistrationLeavesNoTrace) {
    // The same ten bytes serve as track and as hint user data, so the hinted registration has
    // several separate carves that can fail.
    uint8_t udta[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    Blob blob{10, udta};
    // Used for the probe and for every trial, so the size measured once holds for all of them.
    const auto hinted = [&](Muxer& m, uint32_t* pId) {
        m.stHint = HintParams{1, &blob};
        StreamDesc d{};
        d.nKind = ORVEX_KIND_AUDIO;
        d.pKindParams = &m.stAudio;
        d.nCodec = ORVEX_CODEC_AAC;
        d.pCodecConfig = &m.stAac;
        d.bUserData = 1;
        d.pUserData = &blob;
        d.bHint = 1;
        d.pHintParams = &m.stHint;
        RegisterRequest r{pId, &d};
        return Orvex_RegisterStream(m.h, &r);
    };
    // How much the first stream and the hinted one need.
    Muxer probe;
    // The trials repeat this first stream, which makes nAfterFirst the common starting point.
    probe.Video();
    const uint32_t nAfterFirst = probe.Ctx()->nWorkUsed;
    uint32_t id = 0;
    ASSERT_STATUS(MUX_OK, hinted(probe, &id));
    // The bytes carved for the hinted stream, with its parameters, configuration, both payloads
    // and hint records together.
    const uint32_t nNeed = probe.Ctx()->nWorkUsed - nAfterFirst;
    ASSERT_GT(nNeed, 0u);
    // Measures an unhinted stream in the same position, behind a first video stream, for the
    // follow-up registration in the loop.
    Muxer small;
    small.Video();
    const uint32_t nSmallFrom = small.Ctx()->nWorkUsed;
    small.Audio(ORVEX_CODEC_ULAW);
    const uint32_t nSmall = small.Ctx()->nWorkUsed - nSmallFrom;

    int nFailures = 0;
    for (uint32_t nSpare = 0; nSpare <= nNeed; ++nSpare) {
        // The extra byte is needed because the area must stay larger than what is used: with
        // nSpare = nNeed - 1 the area is exactly nAfterFirst + nNeed bytes, and that still has to
        // fail.
        Muxer m(nAfterFirst + 1 + nSpare);
        ASSERT_EQ(m.Video(), 1u);
        // Copies the whole area and not just the used part, so bytes written beyond nWorkUsed and
        // left behind would show as well.
        const Bytes before(m.work.data(), m.work.data() + m.work.nSize);
        id = 55;
        const uint32_t nStatus = hinted(m, &id);
        if (nSpare < nNeed) {
            ++nFailures;
            EXPECT_STATUS(MUX_ERR_WORKAREA, nStatus) << nSpare;
            EXPECT_EQ(id, 55u);
            EXPECT_EQ(Bytes(m.work.data(), m.work.data() + m.work.nSize), before) << nSpare;
            EXPECT_EQ(m.h->nStreamCount, 1u);
            EXPECT_EQ(m.h->nMediaStreamCount, 1);
            EXPECT_EQ(m.h->nKindMask, 0x0F);
            EXPECT_EQ(m.h->pStreamList->pNext, nullptr);
            // Something smaller still fits and takes id 2.
            if (nSpare > nSmall) {
                // nSmall selects the trials with room for the smaller stream. Its id 2 shows that
                // the undone registration gave its ids back.
                uint32_t nNext = 0;
                EXPECT_STATUS(MUX_OK, m.Register(ORVEX_KIND_AUDIO, ORVEX_CODEC_ULAW, false, &nNext)) << nSpare;
                EXPECT_EQ(nNext, 2u);
            }
        } else {
            EXPECT_STATUS(MUX_OK, nStatus);
            EXPECT_EQ(id, 2u);
            // With nSpare equal to nNeed the last carve fits, and the media and hint records
            // follow the first stream.
            EXPECT_EQ(Ids(m.h), (std::vector<uint32_t>{1, 2, 3}));
        }
    }
    EXPECT_EQ(nFailures, static_cast<int>(nNeed));
}

// ---- User data ---------------------------------------------------------------

struct UserDataFixture : Muxer {
    // Two media streams: nPlain has no hint stream, while nHinted has one under the id that
    // follows it, so three streams exist in all.
    uint32_t nPlain = 0, nHinted = 0;
    UserDataFixture() : Muxer(1 << 14) {
        nPlain = Video(ORVEX_CODEC_MJPEG_A);
        nHinted = Audio(ORVEX_CODEC_AAC, true);
    }
    // The blob points into b and lives only for this call. An empty b gives a length of 0, which
    // the Refusals test relies on.
    uint32_t Set(uint32_t nId, uint32_t nTarget, const Bytes& b) {
        Blob blob{static_cast<uint32_t>(b.size()), b.data()};
        UserDataRequest r{nId, nTarget, &blob};
        return Orvex_SetUserData(h, &r);
    }
};

// Reads through b without a check, so the tests call it only where a payload has been stored.
Bytes BlobBytes(const Blob* b) { return Bytes(b->pData, b->pData + b->nLength); }

// The target selects what the id refers to: 0 is the movie and takes stream id 0, 1 is the
// stream's own user data, 2 that of its hint stream.
TEST(UserData, TargetsAndReplacement) {
    UserDataFixture f;
    EXPECT_STATUS(MUX_OK, f.Set(0, 0, {1, 2}));
    EXPECT_EQ(f.h->pConfig->bUserData, 1);
    EXPECT_EQ(BlobBytes(f.h->pConfig->pUserData), (Bytes{1, 2}));
    const Blob* pMovieBlob = f.h->pConfig->pUserData;
    EXPECT_STATUS(MUX_OK, f.Set(0, 0, {3, 4, 5}));
    EXPECT_EQ(f.h->pConfig->pUserData, pMovieBlob); // the record is reused
    EXPECT_EQ(BlobBytes(f.h->pConfig->pUserData), (Bytes{3, 4, 5}));

    EXPECT_STATUS(MUX_OK, f.Set(f.nPlain, 1, {6}));
    const StreamParams* p = FindStream(f.h, f.nPlain)->pParams;
    EXPECT_EQ(p->bUserData, 1);
    EXPECT_EQ(BlobBytes(p->pUserData), Bytes{6});

    EXPECT_STATUS(MUX_OK, f.Set(f.nHinted, 2, {7, 7}));
    // Target 2 is addressed by the media stream's id, and its payload lands in that stream's
    // pHintParams, not in the hint record.
    const HintParams* hp = FindStream(f.h, f.nHinted)->pParams->pHintParams;
    EXPECT_EQ(hp->bUserData, 1);
    EXPECT_EQ(BlobBytes(hp->pUserData), (Bytes{7, 7}));
}

TEST(UserData, Refusals) {
    UserDataFixture f;
    // Compared twice: after the unknown target, which succeeds without storing, and after all the
    // refusals.
    const uint32_t nUsed = f.Ctx()->nWorkUsed;
    EXPECT_STATUS(MUX_OK, f.Set(f.nPlain, 7, {1})); // unknown target: nothing stored
    EXPECT_EQ(f.Ctx()->nWorkUsed, nUsed);
    EXPECT_STATUS(MUX_FAIL, f.Set(f.nPlain, 2, {1})); // not hinted
    EXPECT_STATUS(MUX_ERR_PARAM, f.Set(f.nHinted + 1, 1, {1})); // a hint stream
    EXPECT_STATUS(MUX_ERR_PARAM, f.Set(9, 0, {1}));              // above the stream count, even for the movie
    EXPECT_STATUS(MUX_ERR_PARAM, f.Set(0, 1, {1}));              // names no stream
    EXPECT_STATUS(MUX_ERR_PARAM, f.Set(0, 0, {}));
    Blob noBytes{3, nullptr};
    UserDataRequest r{0, 0, &noBytes};
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_SetUserData(f.h, &r));
    r.pBlob = nullptr;
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_SetUserData(f.h, &r));
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_SetUserData(f.h, nullptr));
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_SetUserData(nullptr, &r));
    EXPECT_EQ(f.Ctx()->nWorkUsed, nUsed);
    EXPECT_EQ(FindStream(f.h, f.nPlain)->pParams->bUserData, 0);
}

TEST(UserData, NoRoomKeepsThePreviousPayload) {
    UserDataFixture f;
    ASSERT_STATUS(MUX_OK, f.Set(f.nPlain, 1, {1, 2, 3}));
    // As long as the whole work area, part of which is already in use, so it can never fit.
    const Bytes big(f.Ctx()->nWorkSize, 0x42);
    EXPECT_STATUS(MUX_FAIL, f.Set(f.nPlain, 1, big));
    EXPECT_EQ(BlobBytes(FindStream(f.h, f.nPlain)->pParams->pUserData), (Bytes{1, 2, 3}));
    // A new record made for the call is given back and the flag cleared.
    const uint32_t nUsed = f.Ctx()->nWorkUsed;
    // This stream has no user data yet, so the call needs a new record before the payload fails to
    // fit. Above, the record already existed and had to keep its old payload.
    EXPECT_STATUS(MUX_FAIL, f.Set(f.nHinted, 1, big));
    EXPECT_EQ(FindStream(f.h, f.nHinted)->pParams->bUserData, 0);
    EXPECT_EQ(f.Ctx()->nWorkUsed, nUsed);
}

TEST(UserData, SystemsModeMediaIds) {
    Muxer m(1 << 14, 1 << 14, false);
    m.stOpen.bSystemsMode = 1;
    ASSERT_NE(m.Open(), nullptr);
    // Here 201 is far above the stream count of 3, yet it must be accepted below. In normal mode
    // an id above the count is refused.
    ASSERT_EQ(m.Video(ORVEX_CODEC_H264_MAIN), 201u);
    const Bytes b = {1};
    Blob blob{1, b.data()};
    UserDataRequest r{201, 1, &blob};
    EXPECT_STATUS(MUX_OK, Orvex_SetUserData(m.h, &r));
    r.nStreamId = 101; // not registered
    EXPECT_STATUS(MUX_ERR_PARAM, Orvex_SetUserData(m.h, &r));
}

} // namespace
