// Create_MP4's messages and results, and the session's states, refusals,
// timing and frame classification.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "Orvex.h"
#include "OrvexApp.h"
#include "app_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;
using apptest::CaptureStdout;
using apptest::CountOccurrences;
using apptest::HasLine;
using apptest::TempDir;

// A tiny H.264 stream: SPS, PPS, IDR slice, two P slices (bytes are not
// decodable, only well-formed for cutting and classification).
const Bytes kH264 = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x40, 0x7B, 0x20,
                     0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
                     0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x40, 0x55, 0x66,
                     0, 0, 0, 1, 0x41, 0x9A, 0x21, 0x40, 0x55, 0x66,
                     0, 0, 0, 1, 0x41, 0x9A, 0x22, 0x40, 0x55, 0x66, 0x77};
// One whole ADTS frame: a 7-byte header and 6 payload bytes. Its length field, spread over bytes 3
// to 5, reads (0 << 11) | (0x01 << 3) | (0xBF >> 5) = 13, the size of the array, so keep the two
// in step when editing. Bytes 2 and 3 say AAC LC, 44100 Hz, two channels.
const Bytes kAdts = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0xBF, 0xFC, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};

// The fifteen arguments of Create_MP4.
struct Args {
    int nVideoFlag = 1;
    std::string video;
    const char* szVideoFormat = "H264";
    // The frame rate is in thousandths of a frame per second, so 30000 means 30. A frame count of
    // 0 is accepted with video flag 1, where the frames are counted from the file, but ends a run
    // with flag 2.
    int nWidth = 320, nHeight = 240, nFrameRate = 30000, nFrameCount = 0;
    int nAudioFlag = 1;
    std::string audio;
    const char* szAudioFormat = "AAC_LC";
    int nSampleRate = 44100, nAudioFrameCount = 100, nAudioLength = 0;
    std::string out;
    int nFactor = 0;
    // A std::string cannot stand for a null pointer, so these switches make Call pass nullptr for
    // a name whatever the string holds.
    bool bNullVideoName = false, bNullAudioName = false, bNullOut = false;

    int Call() const {
        return Create_MP4(nVideoFlag, bNullVideoName ? nullptr : video.c_str(), szVideoFormat, nWidth, nHeight,
                          nFrameRate, nFrameCount, nAudioFlag, bNullAudioName ? nullptr : audio.c_str(),
                          szAudioFormat, nSampleRate, nAudioFrameCount, nAudioLength,
                          bNullOut ? nullptr : out.c_str(), nFactor);
    }
};

// Gives each test valid input files and an output path of its own. A test takes Valid(), spoils
// the field it is about and calls, so the failure it sees comes from that field.
class CreateMp4Test : public ::testing::Test {
  protected:
    void SetUp() override {
        m_video = m_dir.Write("in.h264", kH264);
        m_audio = m_dir.Write("in.aac", kAdts);
        m_out = m_dir.Path("out.mp4");
    }
    Args Valid() const {
        Args a;
        a.video = m_video;
        a.audio = m_audio;
        a.out = m_out;
        return a;
    }
    // Looks only at the final output path; a session that is still running writes under a
    // temporary name and does not show up here.
    bool OutExists() const { return access(m_out.c_str(), F_OK) == 0; }

    TempDir m_dir;
    std::string m_video, m_audio, m_out;
};

// One row of the argument table: modify spoils a valid argument set and gets the directory so that
// it can also write its own input files. The level, source and text name one log line that must
// appear; bFileAfter says whether the output path exists once the call has returned.
struct MessageCase {
    const char* szName;
    std::function<void(Args&, const TempDir&)> modify;
    const char* szLevel;
    const char* szSource;
    const char* szText;
    // True in the rows where the session was started before the failure, false where the run
    // stopped at the checks, in Init or in opening the output.
    bool bFileAfter;
};

// The source separates two layers: OrvexApp lines come from the front end, Orvex lines from the
// library below it. Texts ending in \\n expect a backslash and the letter n in the log, not a line
// break.
TEST_F(CreateMp4Test, ArgumentErrors) {
    // One character more than the longest name taken; LongestNamesAreAccepted covers the other
    // side of the limit at 255.
    const std::string longPath(256, 'p');
    const MessageCase cases[] = {
        {"upper-case extension", [](Args& a, const TempDir& d) { a.out = d.Path("out.MP4"); }, "ERROR",
         "OrvexApp", "MP4 output format is wrong!", false},
        {"other extension", [](Args& a, const TempDir& d) { a.out = d.Path("out.mov"); }, "ERROR", "OrvexApp",
         "MP4 output format is wrong!", false},
        {"null output name", [](Args& a, const TempDir&) { a.bNullOut = true; }, "ERROR", "OrvexApp",
         "MP4 output format is wrong!", false},
        {"lower-case video format", [](Args& a, const TempDir&) { a.szVideoFormat = "h264"; }, "ERROR",
         "OrvexApp", "No Video format found!", false},
        {"video format with a blank", [](Args& a, const TempDir&) { a.szVideoFormat = "H264 "; }, "ERROR",
         "OrvexApp", "No Video format found!", false},
        {"null video format", [](Args& a, const TempDir&) { a.szVideoFormat = nullptr; }, "ERROR", "OrvexApp",
         "No Video format found!", false},
        {"null video name", [](Args& a, const TempDir&) { a.bNullVideoName = true; }, "ERROR", "OrvexApp",
         "Video file name is wrong!", false},
        {"empty video name", [](Args& a, const TempDir&) { a.video = ""; }, "ERROR", "OrvexApp",
         "Video file name is wrong!", false},
        {"zero height", [](Args& a, const TempDir&) { a.nHeight = 0; }, "ERROR", "OrvexApp",
         "Video height width or framerate is wrong!", false},
        {"zero frame rate", [](Args& a, const TempDir&) { a.nFrameRate = 0; }, "ERROR", "OrvexApp",
         "Video height width or framerate is wrong!", false},
        {"missing video file", [](Args& a, const TempDir& d) { a.video = d.Path("nothing.h264"); }, "ERROR",
         "OrvexApp", "Video file cannot be opened!", false},
        {"video without start codes", [](Args& a, const TempDir& d) { a.video = d.Write("x.h264", Bytes(50, 7)); },
         "ERROR", "OrvexApp", "Video Frame count is wrong!", false},
        {"mjpeg without soi",
         [](Args& a, const TempDir& d) {
             a.szVideoFormat = "MJPEG";
             // FF D8 does occur here, at offset 1, but directly behind another FF. The row expects
             // that not to count as the start of a picture, so no frame is found.
             a.video = d.Write("x.mjpeg", {0xFF, 0xFF, 0xD8, 0x00});
         },
         "ERROR", "OrvexApp", "Video Frame count is wrong!", false},
        {"lower-case audio format", [](Args& a, const TempDir&) { a.szAudioFormat = "ulaw"; }, "ERROR",
         "OrvexApp", "No Audio format found!", false},
        {"null audio name", [](Args& a, const TempDir&) { a.bNullAudioName = true; }, "ERROR", "OrvexApp",
         "Audio file name is wrong!", false},
        {"zero sample rate", [](Args& a, const TempDir&) { a.nSampleRate = 0; }, "ERROR", "OrvexApp",
         "Audio sample rate is wrong!", false},
        {"missing audio file", [](Args& a, const TempDir& d) { a.audio = d.Path("nothing.aac"); }, "ERROR",
         "OrvexApp", "Audio file length is wrong!", false},
        {"empty audio file", [](Args& a, const TempDir& d) { a.audio = d.Write("e.aac", {}); }, "ERROR",
         "OrvexApp", "Audio file length is wrong!", false},
        {"video name too long", [&](Args& a, const TempDir&) { a.video = longPath; }, "ERROR", "OrvexApp",
         "Video file name is too long!", false},
        {"video format too long", [](Args& a, const TempDir&) { a.szVideoFormat = "H264H264H264"; }, "ERROR",
         "OrvexApp", "Video format name is too long!", false},
        {"output name too long", [&](Args& a, const TempDir&) { a.out = longPath + ".mp4"; }, "ERROR",
         "OrvexApp", "Output file name is too long!", false},
        {"audio name too long", [&](Args& a, const TempDir&) { a.audio = longPath; }, "ERROR", "OrvexApp",
         "Audio file name is too long!", false},
        {"audio format too long", [](Args& a, const TempDir&) { a.szAudioFormat = "AAC_LCAAC_LC"; }, "ERROR",
         "OrvexApp", "Audio format name is too long!", false},
        {"output in a missing directory", [](Args& a, const TempDir& d) { a.out = d.Path("no/out.mp4"); },
         "ERROR", "Orvex", "MP4 output file open failure.\\n", false},
        {"both flags 0",
         [](Args& a, const TempDir&) {
             // With neither stream enabled the run still starts and passes its loop; it fails only
             // when the library is closed, which is why a file is left behind.
             a.nVideoFlag = 0;
             a.nAudioFlag = 0;
         },
         "ERROR", "Orvex", " Orvex_LibClose() failed nReturnVal : 83886082 \\n", true},
        {"flag 2: unknown video format fails Init",
         [](Args& a, const TempDir&) {
             // Flag 2 gets past the front end's own format check, so the bad name travels on to
             // Init. The message therefore comes from Orvex and ends in a full stop instead of an
             // exclamation mark. No file exists yet, as Init comes before Start.
             a.nVideoFlag = 2;
             a.szVideoFormat = "mjpeg";
         },
         "ERROR", "Orvex", "No Video format found.", false},
        {"flag 2: unknown audio format fails Init",
         [](Args& a, const TempDir&) {
             a.nAudioFlag = 2;
             a.szAudioFormat = "ulaw";
         },
         "ERROR", "Orvex", "No Audio format found.", false},
        {"flag 2: no frame count", [](Args& a, const TempDir&) { a.nVideoFlag = 2; }, "ERROR", "OrvexApp",
         "Video height is wrong.\\n", true},
        {"flag 2: no audio frame count",
         [](Args& a, const TempDir&) {
             // The audio file is fine here; only the count is 0. Flag 2 takes the count from the
             // caller, and the run has already started when it is refused, so the output exists.
             a.nAudioFlag = 2;
             a.nAudioFrameCount = 0;
         },
         "ERROR", "OrvexApp", "Audio samplerate or framecount is wrong.\\n", true},
        // With video, the audio frame count is the caller's: only GetFormat checks it.
        {"flag 1 with video: no audio frame count", [](Args& a, const TempDir&) { a.nAudioFrameCount = 0; },
         "ERROR", "OrvexApp", "Audio samplerate or framecount is wrong.\\n", true},
        {"flag 2: missing video file",
         [](Args& a, const TempDir& d) {
             a.nVideoFlag = 2;
             // Needed to reach the missing file: with a count of 0 the run would end earlier with
             // the message of the row "flag 2: no frame count".
             a.nFrameCount = 10;
             a.video = d.Path("nothing.h264");
         },
         "ERROR", "OrvexApp", "Null Pointer @RelateddataHandle->pVideoFile", true},
        {"flag 2: missing audio file",
         [](Args& a, const TempDir& d) {
             // The default audio frame count of 100 stays in place, so the count check passes and
             // the missing file is what ends the run.
             a.nAudioFlag = 2;
             a.audio = d.Path("nothing.aac");
         },
         "ERROR", "OrvexApp", "Null Pointer @RelateddataHandle->pAudioFile", true},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // An output left by the previous row would make the bFileAfter check below meaningless.
        unlink(m_out.c_str());
        Args a = Valid();
        c.modify(a, m_dir);
        int r = 0;
        const std::string out = CaptureStdout([&] { r = a.Call(); });
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(HasLine(out, c.szLevel, c.szSource, c.szText)) << out;
        // Looks at a.out and not m_out, because several rows change the output name. In the
        // null-name row a.out still holds the normal path, which must stay unused.
        EXPECT_EQ(access(a.out.c_str(), F_OK) == 0, c.bFileAfter);
        EXPECT_EQ(pMP4_Relateddata, nullptr); // nothing of the session outlives the call
    }
}

// A failure is logged at several levels. The table above checks one line for each error; this test
// checks the lines that the callers add as the error passes up through start, stop, Init and
// GetFormat.
TEST_F(CreateMp4Test, FollowUpLines) {
    Args a = Valid();
    a.out = m_dir.Path("no/out.mp4");
    std::string out = CaptureStdout([&] { a.Call(); });
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Failed to Generate MP4File")) << out;
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Error Comes in start")) << out;

    // Start and run succeed with both flags 0, so their INFO lines must appear before the error of
    // the stop step.
    a = Valid();
    a.nVideoFlag = a.nAudioFlag = 0;
    out = CaptureStdout([&] { a.Call(); });
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Library Failed - MP4_MuxDeInit() Failed!!")) << out;
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Error Comes in stop")) << out;
    EXPECT_NE(out.find("Going Into stop\n"), std::string::npos);
    EXPECT_TRUE(HasLine(out, "INFO", "OrvexApp", "Start Done"));
    EXPECT_TRUE(HasLine(out, "INFO", "OrvexApp", "Run Done"));

    a = Valid();
    a.audio = m_dir.Path("nothing.aac");
    out = CaptureStdout([&] { a.Call(); });
    // The words and line breaks are matched as they stand, including the full stop after the last
    // break. This is plain output without level or source, so HasLine does not fit.
    EXPECT_NE(out.find("File name is NULL\n Not able to find length\n."), std::string::npos) << out;

    a = Valid();
    a.nVideoFlag = 2;
    a.szVideoFormat = "mjpeg";
    out = CaptureStdout([&] { a.Call(); });
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Error Comes in Initialization")) << out;

    // The frame count stays 0, so Init and Start succeed and the failure comes from GetFormat.
    a = Valid();
    a.nVideoFlag = 2;
    out = CaptureStdout([&] { a.Call(); });
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Error Comes In GetFormat")) << out;
}

// A run that ends early keeps what was fed: the video samples behind the
// leading boxes, and no moov.
TEST_F(CreateMp4Test, EarlyEndKeepsTheMediaWritten) {
    Args a = Valid();
    // Flag 2 skips the front end's length check of the audio file. The run thus starts and feeds
    // video before the missing file ends it, where flag 1 would have stopped with no output at
    // all.
    a.nAudioFlag = 2;
    a.audio = m_dir.Path("nothing.aac");
    CaptureStdout([&] { EXPECT_EQ(a.Call(), -1); });
    FILE* f = fopen(m_out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t head[64] = {};
    const size_t n = fread(head, 1, sizeof head, f);
    fseek(f, 0, SEEK_END);
    const long nSize = ftell(f);
    fclose(f);
    // 40 bytes cover the 24 of ftyp plus the 8-byte headers of free and mdat. A box type follows
    // its 4-byte size, hence offsets 4, 24 + 4 = 28 and 32 + 4 = 36.
    ASSERT_GE(n, 40u);
    EXPECT_EQ(memcmp(head + 4, "ftyp", 4), 0);
    // ftyp: mp42, then isom and mp42 (24 bytes); free; mdat.
    EXPECT_EQ(memcmp(head + 28, "free", 4), 0);
    EXPECT_EQ(memcmp(head + 36, "mdat", 4), 0);
    // The three slices with their start codes take 11 + 10 + 11 = 32 of the stream's 53 bytes, so
    // a file with all of them goes past 40 + 30.
    EXPECT_GT(nSize, 40 + 30); // the samples of the five-unit stream
}

// A path of exactly 255 characters is taken (and then simply not found).
TEST_F(CreateMp4Test, LongestNamesAreAccepted) {
    Args a = Valid();
    // The slash and 254 letters make 255 characters.
    a.video = "/" + std::string(254, 'v');
    const std::string out = CaptureStdout([&] { EXPECT_EQ(a.Call(), -1); });
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Video file cannot be opened!")) << out;
    EXPECT_EQ(CountOccurrences(out, "too long"), 0);
}

// The results are read from the global gstCreateParams, which keeps the values of the last call
// after Create_MP4 has returned.
TEST_F(CreateMp4Test, FrameCountFactorAndAudioOnlyCount) {
    const struct {
        int nFactor;
        // The stream has five start codes and the expected count is five times the factor: 5 * 3 =
        // 15. Zero and negative factors act as 100, giving 500.
        int64_t nExpect;
    } cases[] = {{0, 500}, {-4, 500}, {3, 15}};
    for (const auto& c : cases) {
        Args a = Valid();
        a.nFactor = c.nFactor;
        CaptureStdout([&] { a.Call(); });
        EXPECT_EQ(gstCreateParams.nVideoFrameCount, c.nExpect); // five start codes
    }
    Args a = Valid();
    a.nVideoFlag = 0;
    CaptureStdout([&] { a.Call(); });
    // Without video the caller's count of 100 is replaced by the size of the audio file in bytes,
    // 13 here, which serves as an upper bound on the frames. Length and count are then the same
    // number.
    EXPECT_EQ(gstCreateParams.nAudioFrameCount, static_cast<int32_t>(kAdts.size()));
    EXPECT_EQ(gstCreateParams.nAudioLength, static_cast<int64_t>(kAdts.size()));
}

// The channel setting has three bits: the lowest bit of b2 on top, then the two highest of b3.
// 0x51, 0x80 gives (1 << 2) | 2 = 6. A setting of 0, as in 0x50, 0x00, is expected to yield one
// channel.
TEST_F(CreateMp4Test, AacChannelsAndProfileFromFirstHeader) {
    const struct {
        uint8_t b2, b3;
        uint8_t nChannels;
        uint8_t nProfile; // the two top bits of b2: 0 Main, 1 LC, 3 LTP
    } cases[] = {{0x50, 0x80, 2, 1}, {0x50, 0x40, 1, 1}, {0x50, 0x00, 1, 1}, {0x51, 0x80, 6, 1},
                 {0x10, 0x80, 2, 0}, {0xD0, 0x40, 1, 3}};
    for (const auto& c : cases) {
        Bytes adts = kAdts;
        adts[2] = c.b2;
        // The values used for b3 leave its two lowest bits at 0. Those belong to the frame length,
        // which so stays at 13 and still matches the file.
        adts[3] = c.b3;
        Args a = Valid();
        a.audio = m_dir.Write("ch.aac", adts);
        CaptureStdout([&] { a.Call(); });
        EXPECT_EQ(gstCreateParams.nAudioChannels, c.nChannels);
        EXPECT_EQ(gstCreateParams.nAudioProfile, c.nProfile);
    }
}

// ---- Session -----------------------------------------------------------------

class SessionTest : public CreateMp4Test {
  protected:
    // The session is a global record, so one left open would leak into the next test. This also
    // runs after tests that have already ended theirs. The capture keeps the log lines out of the
    // test output.
    void TearDown() override {
        CaptureStdout([] { ReleaseSession(); });
    }
    // The stream settings as the run hands them to Init after its checks.
    void Params(int nVideoFlag, VideoFormat eVideo, int nAudioFlag, AudioFormat eAudio, int nRate = 30000,
                int nSampleRate = 44100) {
        // The flags are folded to 0 or 1, so a flag of 2 is stored as 1. The size and the count of
        // 100 are fixed; a test that needs others changes m_streams after Params and before
        // InitSession.
        m_streams = SessionStreams{static_cast<uint8_t>(nVideoFlag != 0), eVideo, 320, 240, nRate, 100,
                                   static_cast<uint8_t>(nAudioFlag != 0), eAudio, nSampleRate, 1, 1};
    }
    int InitSession() { return Init(&m_streams); }
    // This 100 is the frame count given to Start and is separate from the one in m_streams. Init
    // and Start each log their own, as StatesAreEnforced shows.
    int StartSession() { return Start(m_out.c_str(), 100); }

    SessionStreams m_streams{};
};

TEST_F(SessionTest, StepsWithoutASessionRefuse) {
    // Fatal on purpose: with a session left over, the steps below would act on it instead of
    // refusing.
    ASSERT_EQ(pMP4_Relateddata, nullptr);
    stMediaFrame f{};
    memset(&f, 0, sizeof f);
    // PutData takes the address of a frame pointer, so the pointer needs a variable of its own.
    stMediaFrame* pf = &f;
    const struct {
        const char* szText;
        std::function<int()> step;
    } cases[] = {
        {"NULL FOUND ", [&] { return InitSession(); }},
        {"NULL Pointer Found in Start", [&] { return StartSession(); }},
        {"NULL FOUND IN STOP", [] { return Stop(); }},
        {"Null Pointer Found in PutData", [&] { return PutData(&pf); }},
        {"NULL Found In freememories", [] { return FreeResources(nullptr); }},
        {"NULL Found In Make MP4 File", [&] { return MakeMP4File(nullptr, m_out.c_str()); }},
        {"NULL Pointer Found\\n", [&] { return GetMediaFrame(nullptr, &f); }},
        {"One of the argument of Orvex_PutMediaData() is wrong", [] { return Orvex_PutMediaData(nullptr); }},
        {"One of the argument of Orvex_MuxDeInit() is wrong\\n", [] { return Orvex_MuxDeInit(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szText);
        int r = 0;
        const std::string out = CaptureStdout([&] { r = c.step(); });
        EXPECT_EQ(r, -1);
        EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", c.szText)) << out;
    }
    // Exit stands apart from the table because only its log line is checked, not a result.
    const std::string out = CaptureStdout([] { Exit(); });
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "NULL Pointer Found In Exit")) << out;
}

// Walks one session through its states: allocated, initialised, started. At each stage the steps
// that do not belong there must refuse and leave the session usable for the next one.
TEST_F(SessionTest, StatesAreEnforced) {
    Params(1, VideoFormat::H264, 1, AudioFormat::AacLc);
    stMediaFrame f{};
    memset(&f, 0, sizeof f);
    stMediaFrame* pf = &f;
    std::string out = CaptureStdout([&] {
        // An ASSERT inside a lambda leaves only the lambda, not the test; the pointer check after
        // the capture is what stops the test if there is no session.
        ASSERT_EQ(AllocateSession(), 0);
        EXPECT_EQ(StartSession(), -1);     // not initialised
        EXPECT_EQ(PutData(&pf), -1); // not started
        Exit();                     // not stopped: the record stays
    });
    // Start and PutData give the same refusal, once each.
    EXPECT_EQ(CountOccurrences(out, "] : \"Library is not initialized\""), 2) << out;
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Library is not stopped")) << out;
    ASSERT_NE(pMP4_Relateddata, nullptr);
    EXPECT_FALSE(OutExists());

    out = CaptureStdout([&] {
        EXPECT_EQ(InitSession(), 0);
        // A second Init is refused, yet it does not spoil the first: Start succeeds right after
        // it.
        EXPECT_EQ(InitSession(), -1);
        EXPECT_EQ(StartSession(), 0);
    });
    EXPECT_EQ(pMP4_Relateddata->nState, kStateStarted);
    // Until the session ends the file is written under a temporary name beside
    // the output, which tells where it belongs.
    EXPECT_FALSE(OutExists());
    const std::string szTemp = pMP4_Relateddata->stOutputFile.szTemp;
    // rfind with position 0 can match only at the front, so this tests that the temporary name
    // begins with the output path and the marker.
    EXPECT_EQ(szTemp.rfind(m_out + ".orvex-", 0), 0u) << szTemp;
    EXPECT_EQ(access(szTemp.c_str(), F_OK), 0) << szTemp;
    EXPECT_TRUE(HasLine(out, "INFO", "Orvex", "320 Video Width")) << out;
    EXPECT_TRUE(HasLine(out, "INFO", "Orvex", "100 Video FrameCount")) << out;
    EXPECT_TRUE(HasLine(out, "INFO", "Orvex", "6 Audio Codec")) << out;
    EXPECT_TRUE(HasLine(out, "INFO", "Orvex", "start : No. of frames = 100")) << out;
    EXPECT_TRUE(HasLine(out, "INFO", "Orvex", "start : Enable Hint flag = 0\\n")) << out;

    // A frame of a stream that is not registered (no such type) is ignored.
    f.nStreamType = 7;
    f.pWriteBuffer = const_cast<uint8_t*>(kH264.data());
    f.nSize = static_cast<uint32_t>(kH264.size());
    CaptureStdout([&] { EXPECT_EQ(PutData(&pf), 0); });
    // The ignored frame still returns success, and the streams count as registered after it.
    EXPECT_EQ(pMP4_Relateddata->bStreamsRegistered, 1);
    // Exit refuses in the started state too. The session is still open at this point and is
    // released in TearDown.
    out = CaptureStdout([] { Exit(); });
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Library is not stopped")) << out;

}

TEST_F(SessionTest, FreeResourcesTwiceReleasesNothingTwice) {
    Params(1, VideoFormat::Mjpeg, 0, AudioFormat::Unknown);
    CaptureStdout([&] {
        ASSERT_EQ(AllocateSession(), 0);
        ASSERT_EQ(InitSession(), 0);
        ASSERT_EQ(StartSession(), 0);
    });
    // The record itself must survive both calls, since its fields are read below; FreeResources
    // releases what the record holds.
    MP4_Relateddata* s = pMP4_Relateddata;
    std::string out = CaptureStdout([&] {
        EXPECT_EQ(FreeResources(s), 0);
        EXPECT_EQ(FreeResources(s), 0);
    });
    EXPECT_EQ(CountOccurrences(out, "] : \"Exit : FreeResources\""), 2);
    // The null pointers are what make the second call harmless: it finds nothing left to close or
    // free.
    EXPECT_EQ(s->stWriter.pFile, nullptr);
    EXPECT_EQ(s->stOpenParams.pWorkAreaBuffer, nullptr);
    EXPECT_EQ(s->stOpenParams.pMoovBuffer, nullptr);
    EXPECT_EQ(s->pTrackParams, nullptr);
}

TEST_F(SessionTest, CallbackHandsOutPutData) {
    PutDataFn fn = nullptr;
    const struct {
        int nCount;
        bool bOut;
        int nResult;
        // Null marks a row that must succeed. A count of 0 is such a row and still hands out the
        // function; only a count above 1 or a null target is refused.
        const char* szError;
    } cases[] = {{2, true, 1, " Invalid number of callback asked!"},
                 {1, false, 1, " Invalid pointer passed for callback!"},
                 {1, true, 0, nullptr},
                 {0, true, 0, nullptr}};
    for (const auto& c : cases) {
        // Cleared for each row, so a pointer set by an earlier row cannot pass for this one's.
        fn = nullptr;
        // 9 is neither of the two expected results, so a value that was never assigned shows up.
        int r = 9;
        const std::string out = CaptureStdout([&] { r = getCallbackFns(c.nCount, c.bOut ? &fn : nullptr); });
        EXPECT_EQ(r, c.nResult);
        EXPECT_TRUE(HasLine(out, "INFO", "Orvex", "getCallbackFns \\n")) << out;
        if (c.szError)
            EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", c.szError)) << out;
        else
            EXPECT_EQ(fn, &PutData);
    }
}

// Frame durations in whole milliseconds with the fraction carried, as the
// decode times PutData reports.
TEST_F(SessionTest, Durations) {
    // At 30000 a frame lasts 33.33 ms. Three frames add up to 99, a hair below the true 100, and
    // the fourth takes the carried millisecond: 133. An audio frame has 1024 samples: 1024 / 44100
    // s is 23.22 ms, so the fifth duration is 24, and at 8000 Hz it is exactly 128.
    const struct {
        int nVideoRate;
        AudioFormat eAudio;
        int nSampleRate;
        std::vector<int64_t> video, audio;
    } cases[] = {
        {30000, AudioFormat::AacLc, 44100, {33, 33, 33, 34, 33, 33, 34}, {23, 23, 23, 23, 24}},
        {29970, AudioFormat::Ulaw, 8000, {33, 33, 34, 33}, {128, 128, 128}},
        {25000, AudioFormat::Alaw, 48000, {40, 40, 40}, {21, 21, 22, 21}},
    };
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    // G.711 uses one byte per sample, so 1024 bytes make one frame of 1024 samples.
    Bytes g711(1024, 0x55);
    auto durations = [](int nStreamType, Bytes& frame, size_t n) {
        stMediaFrame f{};
        f.nStreamType = nStreamType;
        f.pWriteBuffer = frame.data();
        f.nSize = static_cast<uint32_t>(frame.size());
        stMediaFrame* pf = &f;
        std::vector<int64_t> got;
        uint64_t nLast = 0;
        // Puts n + 1 frames for n durations, as each duration is the distance between two decode
        // times. PutData writes the time into the frame, and the first one only sets the starting
        // point.
        for (size_t i = 0; i <= n; ++i) {
            int r = 0;
            const std::string out = CaptureStdout([&] { r = PutData(&pf); });
            EXPECT_EQ(r, 0) << out;
            if (i > 0) got.push_back(static_cast<int64_t>(f.nDecodeTimeMs - nLast));
            nLast = f.nDecodeTimeMs;
        }
        return got;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nVideoRate);
        Params(1, VideoFormat::Mjpeg, 1, c.eAudio, c.nVideoRate, c.nSampleRate);
        CaptureStdout([&] {
            // Each row needs a fresh session, otherwise the times and the carried fraction of the
            // previous row would shift its first values.
            ReleaseSession();
            ASSERT_EQ(AllocateSession(), 0);
            ASSERT_EQ(InitSession(), 0);
            ASSERT_EQ(StartSession(), 0);
        });
        EXPECT_EQ(durations(0, jpeg, c.video.size()), c.video);
        Bytes& audio = c.eAudio == AudioFormat::AacLc ? const_cast<Bytes&>(kAdts) : g711;
        EXPECT_EQ(durations(1, audio, c.audio.size()), c.audio);
    }
    // A thousand frames at 30000 stay within a millisecond of the true time.
    Params(1, VideoFormat::Mjpeg, 0, AudioFormat::Unknown);
    // Lifts the 100 set by Params above the 1001 frames that are put below.
    m_streams.nVideoFrameCount = 2000;
    CaptureStdout([&] {
        ReleaseSession();
        ASSERT_EQ(AllocateSession(), 0);
        ASSERT_EQ(InitSession(), 0);
        ASSERT_EQ(StartSession(), 0);
    });
    const std::vector<int64_t> d = durations(0, jpeg, 1000);
    int64_t nSum = 0;
    for (int64_t x : d) nSum += x;
    // 1000 frames at 30 per second last 33333.3 ms. Dropping the fraction each time would give
    // 33000 and fail.
    EXPECT_NEAR(static_cast<double>(nSum), 33333.3, 1.0);
}

// Frame types of H.264 frames: what the cutter found, through PutData in a
// started session.
TEST_F(SessionTest, H264FrameClassification) {
    Params(1, VideoFormat::H264, 0, AudioFormat::Unknown);
    CaptureStdout([&] {
        ASSERT_EQ(AllocateSession(), 0);
        ASSERT_EQ(InitSession(), 0);
        ASSERT_EQ(StartSession(), 0);
    });
    const struct {
        const char* szName;
        Bytes frame;
        // 1 when an IDR slice was found, 2 for another slice, 0 when the frame has no slice.
        uint32_t nType;
        uint8_t bEvent;
        // How often the invalid type line is printed. Types 0 and 14 print one each; so does 0xE5,
        // which has type 5 in its low bits but also the top bit set, which must be 0 in a valid
        // unit.
        int nInvalid;
    } cases[] = {
        {"idr behind parameter sets", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x80}, 1, 1, 0},
        {"non-idr", {0, 0, 0, 1, 0x41, 0x9A, 0x80, 0x11}, 2, 0, 0},
        {"parameter sets only", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0x80}, 0, 0, 0},
        {"extra zero in front", {0, 0, 0, 0, 1, 0x65, 0x88, 0x80}, 1, 1, 0},
        {"three-byte start code", {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65, 0x88, 0x80}, 1, 1, 0},
        {"delimiter and filler are ordinary", {0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x0C, 0xFF, 0, 0, 0, 1, 0x41, 0x9A}, 2, 0, 0},
        {"reserved types print", {0, 0, 0, 1, 0x00, 0x11, 0, 0, 0, 1, 0x0E, 0x11, 0, 0, 0, 1, 0x41, 0x9A}, 2, 0, 2},
        {"a damaged slice passes for none", {0, 0, 0, 1, 0xE5, 0x88, 0x80, 0, 0, 0, 1, 0x41, 0x1A, 0x80}, 2, 0, 1},
        {"an idr slice in the last five bytes", {0, 0, 0, 1, 0x67, 0x42, 0x80, 0x11, 0, 0, 1, 0x65, 0x88}, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // The reader's handle is built by hand from a file that holds just this frame, so the
        // cutter runs without the rest of Create_MP4.
        RelateddataHandle h;
        memset(&h, 0, sizeof h);
        stMediaFrame f{};
        h.nVideoCodec = ORVEX_CODEC_H264_BASELINE;
        h.pVideoFile = fopen(m_dir.Write("one.h264", c.frame).c_str(), "rb");
        ASSERT_NE(h.pVideoFile, nullptr);
        h.nVideoFileLen = GetFileLength(h.pVideoFile);
        // The cutter reads the current stream from this global; it is set back below so that later
        // tests do not inherit it.
        gnCurrentStream = kCurStreamVideo;
        const std::string out = CaptureStdout([&] {
            ASSERT_EQ(PutDataInBuffer(&h, &f), 0);
            // The cutter must return the whole file as one frame. This holds the start code cases
            // together, for example the extra zero in front, which has to be counted in.
            ASSERT_EQ(f.nSize, c.frame.size());
            f.nStreamType = 0;
            // The same frame record goes on to PutData, so whatever the cutter stored in it
            // travels along; only the stream type and the data pointer are set here.
            f.pWriteBuffer = const_cast<uint8_t*>(c.frame.data());
            stMediaFrame* pf = &f;
            PutData(&pf);
        });
        gnCurrentStream = kCurStreamNone;
        fclose(h.pVideoFile);
        WindowRelease(&h.stVideoWin);
        // All rows share one session, and stSampleInfo describes the frame put last, so it must be
        // read before the next row.
        EXPECT_EQ(pMP4_Relateddata->stSampleInfo.nFrameType, c.nType);
        EXPECT_EQ(pMP4_Relateddata->stSampleInfo.bEvent, c.bEvent);
        EXPECT_EQ(CountOccurrences(out, "] : \"Invalid Frame type\\n\""), c.nInvalid) << out;
    }
}

// The media output buffer grows for a frame that would not fit.
TEST_F(SessionTest, OutputBufferGrowsForLargeFrames) {
    Params(1, VideoFormat::Mjpeg, 0, AudioFormat::Unknown);
    m_streams.nVideoWidth = 8;
    // The buffer follows from the picture size: 8 * 8 * 3 / 2 = 96 bytes, far below the 5000 of
    // the frame. Set after Params, which would put 320 by 240 back.
    m_streams.nVideoHeight = 8; // a buffer of 96 bytes
    CaptureStdout([&] {
        ASSERT_EQ(AllocateSession(), 0);
        ASSERT_EQ(InitSession(), 0);
        ASSERT_EQ(StartSession(), 0);
    });
    Bytes frame(5000, 0x33);
    frame[0] = 0xFF;
    frame[1] = 0xD8;
    stMediaFrame f{};
    f.nStreamType = 0;
    f.pWriteBuffer = frame.data();
    f.nSize = static_cast<uint32_t>(frame.size());
    stMediaFrame* pf = &f;
    std::string out = CaptureStdout([&] {
        EXPECT_EQ(PutData(&pf), 0);
        // The second frame checks that the buffer is still usable after it has grown.
        EXPECT_EQ(PutData(&pf), 0);
        EXPECT_EQ(Stop(), 0);
        Exit();
    });
    EXPECT_EQ(CountOccurrences(out, "Orvex_Write() failed"), 0) << out;
    struct stat st;
    ASSERT_EQ(stat(m_out.c_str(), &st), 0);
    // Both frames must be in the file in full; losing one would leave it near 5000 bytes.
    EXPECT_GT(st.st_size, 2 * 5000);
}

// A frame the core refuses (here H.264 bytes without a start code) fails the
// PutData call with an ERROR line; it is never dropped while the run goes on.
TEST_F(SessionTest, AFrameTheCoreRefusesFailsThePut) {
    Params(1, VideoFormat::H264, 0, AudioFormat::Unknown);
    CaptureStdout([&] {
        ASSERT_EQ(AllocateSession(), 0);
        ASSERT_EQ(InitSession(), 0);
        ASSERT_EQ(StartSession(), 0);
    });
    // Zeros alone never complete a start code, which needs a closing 1.
    Bytes frame(64, 0x00);
    stMediaFrame f{};
    f.nStreamType = 0;
    f.pWriteBuffer = frame.data();
    f.nSize = static_cast<uint32_t>(frame.size());
    stMediaFrame* pf = &f;
    std::string out = CaptureStdout([&] {
        EXPECT_EQ(PutData(&pf), -1);
        // Released inside the capture so that the count below covers the end of the session too:
        // the refusal is reported once, not again on release.
        ReleaseSession();
    });
    EXPECT_EQ(CountOccurrences(out, "The muxer refused a frame of 64 bytes"), 1) << out;
}

} // namespace
