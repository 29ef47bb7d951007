// SDP text, Base64, hinf and the hint track's udta.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core.h"
#include "hint/rtp_hint.h"
#include "moov_test_fixture.h"
#include "hint/sdp.h"
#include "boxes/sample_descriptions.h"

namespace {

using Bytes = std::vector<uint8_t>;

using moovtest::Be;
using boxtest::Box;
using boxtest::Children;

// A hint stream over a media stream, with a moov cursor and a work area.
struct SdpFixture {
    // The buffers keep their full 8192 bytes in each test. A test that needs less room lowers
    // nSize or nWorkSize instead, so the bytes behind the limit still belong to the array and can
    // be inspected.
    alignas(8) uint8_t aWork[8192] = {};
    alignas(8) uint8_t aMoov[8192] = {};
    BufCtx stCtx{};
    VideoParams stVideo{25000, 320, 240, 128000, 128000, 24, 1};
    AudioParams stAudio{128000, 128000, 44100, 16};
    CodecConfig stCodec{};
    HintParams stHintParams{};
    Blob stHintBlob{};
    StreamParams stParams{};
    StreamRecord stMedia{}, stHint{};
    HintInfo stInfo{};
    HintStats stStats{};
    AvcParamSets stAvc{};
    Mp4vConfig stMp4v{};
    Bytes abSps{0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
    Bytes abPps{0x68, 0xCE, 0x3C, 0x80};
    Bytes abMp4v{0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x09};

    // Wires the records together: stHint reaches stMedia through stInfo, and stMedia reaches the
    // codec settings through stParams. The pointers lead to members of this same object, so a
    // copied fixture would still refer to the original. Tests change the members in place after
    // construction.
    explicit SdpFixture(int32_t nCodec, uint8_t nPt = 96) {
        stParams.nCodec = nCodec;
        // Codecs 6 to 9 count as audio here. pKindParams is an untyped pointer, so the kind and
        // the struct it points to have to be chosen together.
        stParams.nKind = (nCodec >= 6 && nCodec <= 9) ? 1 : 0;
        stParams.pKindParams = stParams.nKind ? static_cast<void*>(&stAudio) : static_cast<void*>(&stVideo);
        stCodec.nProfile = 1;
        stCodec.nChannels = 2;
        stParams.pCodecConfig = &stCodec;
        stParams.bHint = 1;
        stParams.pHintParams = &stHintParams;
        stMedia.nStreamId = 1;
        stMedia.pParams = &stParams;
        stAvc = moovtest::RecordedAvc(abSps, abPps);
        stMedia.pAvcParamSets = &stAvc;
        stMp4v.nLength = static_cast<uint8_t>(abMp4v.size());
        stMp4v.pData = abMp4v.data();
        stMedia.pMp4vConfig = &stMp4v;
        stHint.nStreamId = 2;
        stHint.pHintInfo = &stInfo;
        stInfo.pMediaStream = &stMedia;
        stInfo.pStats = &stStats;
        stInfo.nPayloadType = nPt;
        // The cursor starts at position 0 and carries the status that the writers return when the
        // moov buffer runs out, which MoovBufferTooSmall relies on.
        stCtx.stMoov = Cursor{aMoov, sizeof(aMoov), 0, MUX_ERR_MOOVBUF};
        stCtx.pWorkArea = aWork;
        stCtx.nWorkSize = sizeof(aWork);
    }

    WriterCtx stWriter{};
    // Refills the one stWriter on each call, so the returned pointer stays valid as long as the
    // fixture and earlier results refer to the same object.
    const WriterCtx* W() {
        stWriter = WriterCtx{&stCtx.stMoov, &stCtx, nullptr, 0};
        return &stWriter;
    }

    // Copies the text out of the work area on success and leaves *pText alone on failure. The
    // terminating zero sits at index nLength and is not counted in it.
    uint32_t Build(std::string* pText) {
        SdpText sdp{};
        const uint32_t s = BuildSdpText(&stHint, &sdp, &stCtx);
        if (s == MUX_OK) {
            EXPECT_EQ(sdp.pText[sdp.nLength], '\0');
            *pText = std::string(sdp.pText, static_cast<size_t>(sdp.nLength));
        }
        return s;
    }
};

// Uses EXPECT because a fatal ASSERT needs a function returning void. After a failed build the
// caller goes on with an empty string.
std::string Sdp(SdpFixture& f) {
    std::string text;
    EXPECT_EQ(f.Build(&text), static_cast<uint32_t>(MUX_OK));
    return text;
}

TEST(Sdp, TextPerCodec) {
    {
        SdpFixture f(ORVEX_CODEC_H264_BASELINE);
        // The trackID is the hint stream's id, 2. The profile-level-id is bytes 1 to 3 of abSps,
        // 42 C0 1E. Ten SPS bytes give 16 Base64 characters and four PPS bytes give 8, both ending
        // in two padding signs.
        EXPECT_EQ(Sdp(f), "m=video 0 RTP/AVP 96\r\n"
                          "a=control:trackID=2\r\n"
                          "a=rtpmap:96 H264/90000\r\n"
                          "a=fmtp:96 profile-level-id=42c01e; sprop-parameter-sets=Z0LAHtkAoEf+yA==,aM48gA==; "
                          "packetization-mode=1\r\n");
    }
    {
        SdpFixture f(ORVEX_CODEC_MP4V, 97);
        // The esid is the media stream's id, 1, unlike the trackID, which is the hint stream's.
        // The config value is the ten bytes of abMp4v in lower-case hex.
        EXPECT_EQ(Sdp(f), "m=video 0 RTP/AVP 97\r\n"
                          "a=control:trackID=2\r\n"
                          "a=rtpmap:97 MP4V-ES/90000\r\n"
                          "a=mpeg4-esid:1\r\n"
                          "a=fmtp:97 profile-level-id=1; config=000001b001000001b509;\r\n");
    }
    {
        SdpFixture f(ORVEX_CODEC_AAC);
        // The long run of spaces before config is part of the expected text, so the comparison
        // fails if it is shortened.
        EXPECT_EQ(Sdp(f), "m=audio 0 RTP/AVP 96\r\n"
                          "a=control:trackID=2\r\n"
                          "a=rtpmap:96 mpeg4-generic/44100/2\r\n"
                          "a=mpeg4-esid:1\r\n"
                          "a=fmtp:96 streamtype=5; profile-level-id=41; mode=AAC-hbr;                               "
                          "config=1210;SizeLength=13; IndexLength=3; IndexDeltaLength=3;\r\n");
    }
}

// profile-level-id is the MPEG-4 audio profile-and-level indication the
// file's iods gives the stream (RFC 3640), not the object type.
TEST(Sdp, AacProfileLevelIsTheIodsOne) {
    struct Case {
        int32_t nCodec;
        uint32_t nProfile;
        const char* szWant;
    };
    const Case cases[] = {
        {ORVEX_CODEC_AAC, 1, " profile-level-id=41; "},     // AAC Profile L2 (0x29)
        {ORVEX_CODEC_AAC, 0, " profile-level-id=41; "},     // AAC Main: the same indication
        {ORVEX_CODEC_AAC_SBR, 1, " profile-level-id=44; "}, // High Efficiency AAC Profile L2 (0x2C)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWant);
        SdpFixture f(c.nCodec);
        f.stCodec.nProfile = c.nProfile;
        const std::string text = Sdp(f);
        EXPECT_NE(text.find(c.szWant), std::string::npos) << text;
        // 17 is the length of "profile-level-id=". stoul stops at the semicolon, so the decimal
        // number in the text is compared directly with what AudioProfileLevel returns.
        EXPECT_EQ(static_cast<uint32_t>(std::stoul(text.substr(text.find("profile-level-id=") + 17))),
                  AudioProfileLevel(c.nCodec));
    }
}

TEST(Sdp, AacConfigIsTheAudioSpecificConfig) {
    struct Case {
        int32_t nCodec;
        uint32_t nProfile, nRate, nChannels;
        const char* szConfig;
    };
    // The bits are 5 for the object type (nProfile + 1), 4 for the rate index, 4 for the channels
    // and 3 zeros. For 44100 Hz stereo, 00010 0100 0010 000 is 1210. With index 15 the 24-bit rate
    // follows the index and the total is 40 bits; going from 50000 to 50001 sets the top bit of
    // the last byte, so 10 becomes 90.
    const Case cases[] = {
        {ORVEX_CODEC_AAC, 1, 44100, 2, "config=1210;"},
        {ORVEX_CODEC_AAC, 1, 48000, 1, "config=1188;"},
        {ORVEX_CODEC_AAC_SBR, 1, 44100, 2, "config=1210;"}, // no SBR extension in the SDP
        {ORVEX_CODEC_AAC, 0, 96000, 2, "config=0810;"},     // AAC Main keeps its leading zero
        {ORVEX_CODEC_AAC, 1, 7350, 1, "config=1608;"},
        // 50000 Hz is not in the table: index 15 and the 24-bit rate.
        {ORVEX_CODEC_AAC, 1, 50000, 2, "config=178061a810;"},
        {ORVEX_CODEC_AAC, 1, 50001, 2, "config=178061a890;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szConfig);
        SdpFixture f(c.nCodec);
        f.stCodec.nProfile = c.nProfile;
        f.stCodec.nChannels = c.nChannels;
        f.stAudio.nSampleRate = c.nRate;
        const std::string text = Sdp(f);
        EXPECT_NE(text.find(c.szConfig), std::string::npos) << text;
        // Including the line end in the search makes the channel count the last thing on the
        // rtpmap line.
        EXPECT_NE(text.find("mpeg4-generic/" + std::to_string(c.nRate) + "/" + std::to_string(c.nChannels) + "\r\n"),
                  std::string::npos);
    }
}

TEST(Sdp, EveryLineEndsInCrLf) {
    // These are codecs that yield a text; Refusals covers others that do not.
    for (int32_t codec : {0, 1, 2, 6, 7}) {
        SCOPED_TRACE(codec);
        SdpFixture f(codec);
        const std::string text = Sdp(f);
        // substr throws if its start lies past the end, so a text shorter than two characters has
        // to stop the test here.
        ASSERT_GE(text.size(), 2u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
        for (size_t i = 0; i < text.size(); ++i) {
            // Reading text[i + 1] is defined even at the last character, where std::string yields
            // a zero, so a lone CR at the end fails the check.
            if (text[i] == '\r') { EXPECT_EQ(text[i + 1], '\n') << i; }
            if (text[i] == '\n') { EXPECT_EQ(text[i - 1], '\r') << i; }
        }
    }
}

TEST(Sdp, TextAreaIsCarvedToFit) {
    // Parameter sets whose Base64 form alone is far beyond 1024 characters.
    SdpFixture f(ORVEX_CODEC_H264_MAIN);
    // Growing the vector can move its storage, so pSps and nSpsLength are set again below. 1500
    // bytes become 2000 Base64 characters, which is where the bound on nLength comes from.
    f.abSps.assign(1500, 0x5A);
    f.abSps[0] = 0x67;
    f.stAvc.pSps = f.abSps.data();
    f.stAvc.nSpsLength = 1500;
    SdpText sdp{};
    ASSERT_EQ(BuildSdpText(&f.stHint, &sdp, &f.stCtx), static_cast<uint32_t>(MUX_OK));
    EXPECT_GT(sdp.nLength, 2000);
    // The work area is charged for the text and its terminating zero, rounded up to a multiple of
    // four, and not for any larger provisional size.
    EXPECT_EQ(f.stCtx.nWorkUsed, RoundUp4(static_cast<uint32_t>(sdp.nLength) + 1));
    const uint32_t nNeed = f.stCtx.nWorkUsed;

    // Just enough room, and one byte less.
    for (uint32_t nFree : {nNeed + 1, nNeed}) {
        // Free space equal to nNeed is refused and one byte more is accepted, so the builder wants
        // strictly more room than it finally keeps.
        SdpFixture g(ORVEX_CODEC_H264_MAIN);
        // Copies the pointers, not the bytes: g reads the SPS held by f, which has to outlive it.
        g.stAvc = f.stAvc;
        // A non-zero start shows that the limit applies to the space still free, not to the whole
        // area.
        g.stCtx.nWorkUsed = 100;
        g.stCtx.nWorkSize = 100 + nFree;
        SdpText t{};
        EXPECT_EQ(BuildSdpText(&g.stHint, &t, &g.stCtx),
                  static_cast<uint32_t>(nFree > nNeed ? MUX_OK : MUX_ERR_WORKAREA));
        // A refused build must give back what it took, leaving the mark where it was.
        if (nFree == nNeed) { EXPECT_EQ(g.stCtx.nWorkUsed, 100u); }
    }
}

TEST(Sdp, Refusals) {
    std::string text;
    {
        SdpFixture f(ORVEX_CODEC_H264_BASELINE);
        f.stAvc.pSps = nullptr;
        EXPECT_EQ(f.Build(&text), static_cast<uint32_t>(MUX_ERR_PARAM));
        // The failure comes without any work area staying claimed.
        EXPECT_EQ(f.stCtx.nWorkUsed, 0u);
    }
    {
        SdpFixture f(ORVEX_CODEC_H264_BASELINE);
        f.stAvc.pPps = nullptr;
        EXPECT_EQ(f.Build(&text), static_cast<uint32_t>(MUX_ERR_PARAM));
    }
    // The parameters are well formed but these codecs have no SDP form, hence MUX_FAIL and not
    // MUX_ERR_PARAM.
    for (int32_t codec : {3, 5, 8, 9}) {
        SdpFixture f(codec);
        EXPECT_EQ(f.Build(&text), static_cast<uint32_t>(MUX_FAIL));
    }
    SdpFixture f(ORVEX_CODEC_AAC);
    SdpText sdp{};
    EXPECT_EQ(BuildSdpText(nullptr, &sdp, &f.stCtx), static_cast<uint32_t>(MUX_ERR_PARAM));
    EXPECT_EQ(BuildSdpText(&f.stHint, nullptr, &f.stCtx), static_cast<uint32_t>(MUX_ERR_PARAM));
    EXPECT_EQ(BuildSdpText(&f.stHint, &sdp, nullptr), static_cast<uint32_t>(MUX_ERR_PARAM));
    // stMedia is a valid stream record but has no pHintInfo, so it cannot serve as the hint
    // stream.
    EXPECT_EQ(BuildSdpText(&f.stMedia, &sdp, &f.stCtx), static_cast<uint32_t>(MUX_ERR_PARAM));
}

TEST(Base64, Rfc4648Vectors) {
    // FF FE FD brings in the slash of the alphabet. 00 10 83 splits into the 6-bit values 0, 1, 2,
    // 3, thus ABCD; its length is given explicitly because the literal starts with a zero byte.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE\xFD", "//79"},
        {std::string("\x00\x10\x83", 3), "ABCD"},
    };
    for (const auto& [in, out] : vectors) {
        SCOPED_TRACE(out);
        char area[32];
        // Three bytes include the terminator, so the area holds a proper string even when the
        // empty input appends nothing.
        std::memcpy(area, "ab", 3);
        SdpText sdp{2, area, sizeof(area)};
        ASSERT_EQ(AppendBase64(static_cast<uint32_t>(in.size()), reinterpret_cast<const uint8_t*>(in.data()), &sdp,
                               area + 2),
                  static_cast<uint32_t>(MUX_OK));
        EXPECT_EQ(sdp.nLength, static_cast<int32_t>(2 + out.size()));
        // Building the string from the bare pointer stops at the first zero, so this also checks
        // that the result is terminated.
        EXPECT_EQ(std::string(area), "ab" + out);
    }
}

TEST(Base64, RefusesBadArgumentsAndShortAreas) {
    char area[8] = {};
    const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    SdpText sdp{0, area, sizeof(area)};
    EXPECT_EQ(AppendBase64(3, nullptr, &sdp, area), static_cast<uint32_t>(MUX_ERR_PARAM));
    EXPECT_EQ(AppendBase64(3, data, nullptr, area), static_cast<uint32_t>(MUX_ERR_PARAM));
    EXPECT_EQ(AppendBase64(3, data, &sdp, nullptr), static_cast<uint32_t>(MUX_ERR_PARAM));
    // The write position has to be the end of the current text, pText + nLength. With nLength 0
    // only area itself qualifies.
    EXPECT_EQ(AppendBase64(3, data, &sdp, area + 1), static_cast<uint32_t>(MUX_ERR_PARAM));
    // 8 characters plus the terminating zero do not fit into 8 bytes.
    EXPECT_EQ(AppendBase64(6, data, &sdp, area), static_cast<uint32_t>(MUX_ERR_WORKAREA));
    EXPECT_EQ(sdp.nLength, 0);
    // Five and four bytes are padded to 8 characters as well and fail the same way. Three bytes
    // need 4 characters and the zero, 5 in all, and fit.
    EXPECT_EQ(AppendBase64(5, data, &sdp, area), static_cast<uint32_t>(MUX_ERR_WORKAREA));
    EXPECT_EQ(AppendBase64(4, data, &sdp, area), static_cast<uint32_t>(MUX_ERR_WORKAREA));
    EXPECT_EQ(AppendBase64(3, data, &sdp, area), static_cast<uint32_t>(MUX_OK));
}

TEST(Hinf, CountersAndPayt) {
    SdpFixture f(ORVEX_CODEC_AAC, 97);
    f.stAudio.nSampleRate = 48000;
    // The low digit tells the counters apart, and the non-zero upper half shows whether all 64
    // bits are written.
    for (int i = 0; i < 5; ++i) f.stStats.anCounter[i] = 0x0102030405060700ull + static_cast<uint64_t>(i);
    Cursor* c = &f.stCtx.stMoov;
    ASSERT_EQ(WriteHinfBox(f.W(), &f.stHint), static_cast<uint32_t>(MUX_OK));
    // 8 bytes of hinf header, five 16-byte counter boxes and a payt of 34: header 8, payload type
    // 4, length byte 1 and 21 characters.
    ASSERT_EQ(c->nPos, 8u + 5 * 16 + 34);
    EXPECT_EQ(Be(f.aMoov, 4), c->nPos);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(f.aMoov + 4), 4), "hinf");
    const std::vector<Box> kids = Children(f.aMoov, 8, c->nPos);
    ASSERT_EQ(kids.size(), 6u);
    const char* types[] = {"trpy", "nump", "tpyl", "dmed", "dimm", "payt"};
    // Maps each box, in file order, to the index of the counter it must carry.
    const int counter[] = {kStatTotalBytes, kStatPackets, kStatPayloadBytes, kStatMediaBytes, kStatImmediateBytes};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(kids[i].sType, types[i]);
        EXPECT_EQ(kids[i].nSize, 16u);
        const uint8_t* v = f.aMoov + kids[i].nOffset + 8;
        EXPECT_EQ((static_cast<uint64_t>(Be(v, 4)) << 32) | Be(v + 4, 4), f.stStats.anCounter[counter[i]]);
    }
    const Box& payt = kids[5];
    EXPECT_EQ(payt.sType, "payt");
    EXPECT_EQ(payt.nSize, 34u);
    const uint8_t* p = f.aMoov + payt.nOffset + 8;
    EXPECT_EQ(Be(p, 4), 97u);
    EXPECT_EQ(p[4], 21);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 5), 21), "mpeg4-generic/48000/2");
}

TEST(Hinf, VideoRtpmapUses90kHz) {
    const std::pair<int32_t, std::string> cases[] = {{ORVEX_CODEC_H264_BASELINE, "H264/90000"},
                                                      {ORVEX_CODEC_MP4V, "MP4V-ES/90000"}};
    for (const auto& [codec, rtpmap] : cases) {
        SdpFixture f(codec);
        ASSERT_EQ(WriteHinfBox(f.W(), &f.stHint), static_cast<uint32_t>(MUX_OK));
        const uint8_t* payt = f.aMoov + 8 + 5 * 16;
        // 13 is the box header, the 4-byte payload type and the length byte. "H264/90000" has 10
        // characters, so that box takes 23 bytes.
        EXPECT_EQ(Be(payt, 4), 13 + rtpmap.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(payt + 13), rtpmap.size()), rtpmap);
    }
}

// The hint track's udta and its children in order, with their contents.
TEST(TrackUserData, HintTrackOrder) {
    for (bool withCprt : {false, true}) {
        SCOPED_TRACE(withCprt);
        SdpFixture f(ORVEX_CODEC_H264_BASELINE);
        const uint8_t note[] = {'(', 'c', ')', ' ', 'x'};
        if (withCprt) {
            f.stHintBlob = Blob{sizeof(note), note};
            f.stHintParams = HintParams{1, &f.stHintBlob};
        }
        Cursor* c = &f.stCtx.stMoov;
        // A non-zero start catches sizes computed from the buffer's beginning instead of the box's
        // own.
        c->nPos = 20; // somewhere inside a trak
        ASSERT_EQ(WriteTrackUserDataBox(f.W(), &f.stHint), static_cast<uint32_t>(MUX_OK));
        const std::vector<Box> top = Children(f.aMoov, 20, c->nPos);
        ASSERT_EQ(top.size(), 1u);
        EXPECT_EQ(top[0].sType, "udta");
        // The children begin after the 8-byte udta header, at 20 + 8.
        const std::vector<Box> kids = Children(f.aMoov, 28, top[0].End());
        std::vector<std::string> types;
        for (const Box& b : kids) types.push_back(b.sType);
        EXPECT_EQ(types, withCprt ? (std::vector<std::string>{"cprt", "hnti", "hinf"})
                                  : (std::vector<std::string>{"hnti", "hinf"}));
        // 14 is the box header, 4 bytes of version and flags and 2 of language. With the 5-byte
        // note and its zero the box has 20 bytes.
        if (withCprt) { EXPECT_EQ(kids[0].nSize, 14u + sizeof(note) + 1); } // and the terminator
        const Box& hnti = kids[withCprt ? 1 : 0];
        const std::vector<Box> sdp = Children(f.aMoov, hnti.Body(), hnti.End());
        ASSERT_EQ(sdp.size(), 1u);
        EXPECT_EQ(sdp[0].sType, "sdp ");
        const std::string text(reinterpret_cast<const char*>(f.aMoov + sdp[0].nOffset + 8), sdp[0].nSize - 8);
        std::string expected;
        // A fresh fixture supplies the expected text, independent of the state the writer left in
        // f.
        SdpFixture g(ORVEX_CODEC_H264_BASELINE);
        ASSERT_EQ(g.Build(&expected), static_cast<uint32_t>(MUX_OK));
        EXPECT_EQ(text, expected); // exactly the text, no terminating zero
    }
}

TEST(TrackUserData, MoovBufferTooSmall) {
    SdpFixture ref(ORVEX_CODEC_AAC);
    ASSERT_EQ(WriteTrackUserDataBox(ref.W(), &ref.stHint), static_cast<uint32_t>(MUX_OK));
    // A run with ample room gives the exact size, so the loop can try each smaller one, down to an
    // empty buffer.
    const uint32_t nNeed = ref.stCtx.stMoov.nPos;
    for (uint32_t room = 0; room < nNeed; ++room) {
        SdpFixture f(ORVEX_CODEC_AAC);
        std::memset(f.aMoov, 0xEE, sizeof(f.aMoov));
        f.stCtx.stMoov.nSize = room;
        EXPECT_EQ(WriteTrackUserDataBox(f.W(), &f.stHint), static_cast<uint32_t>(MUX_ERR_MOOVBUF)) << room;
        EXPECT_LE(f.stCtx.stMoov.nPos, room);
        // The 16 bytes behind the limit must keep their fill pattern, which shows that nothing was
        // written past nSize.
        for (uint32_t i = room; i < room + 16; ++i) ASSERT_EQ(f.aMoov[i], 0xEE) << room;
    }
}

TEST(TrackUserData, RefusesMissingArguments) {
    SdpFixture f(ORVEX_CODEC_AAC);
    EXPECT_EQ(WriteTrackUserDataBox(nullptr, &f.stHint), static_cast<uint32_t>(MUX_ERR_PARAM));
    EXPECT_EQ(WriteTrackUserDataBox(f.W(), nullptr), static_cast<uint32_t>(MUX_ERR_PARAM));
    EXPECT_EQ(WriteHinfBox(nullptr, &f.stHint), static_cast<uint32_t>(MUX_ERR_PARAM));
    EXPECT_EQ(WriteHinfBox(f.W(), nullptr), static_cast<uint32_t>(MUX_ERR_PARAM));
    // Refused calls must not move the cursor.
    EXPECT_EQ(f.stCtx.stMoov.nPos, 0u);
}

} // namespace
