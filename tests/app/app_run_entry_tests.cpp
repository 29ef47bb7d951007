// Create_MP4_Run, the front end's internal entry: the log lines go to the
// caller's sink instead of standard output, progress is reported in input
// bytes, and the file written is the one Create_MP4 writes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "OrvexApp.h"
#include "app_test_util.h"
#include "create_mp4_run.h"

namespace {

using apptest::CaptureStdout;
using apptest::HasLine;
using apptest::TempDir;

std::string ReadAll(const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
    }
    return s;
}

uint64_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct Recorder {
    std::string lines;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
};

void OnLine(void* pUser, const char* szLine) { static_cast<Recorder*>(pUser)->lines += szLine; }
void OnProgress(void* pUser, uint64_t nDone, uint64_t nTotal) {
    static_cast<Recorder*>(pUser)->progress.emplace_back(nDone, nTotal);
}

struct Call {
    int nVideoFlag = 1;
    std::string video;
    const char* szVideoFormat = "H264";
    int nAudioFlag = 1;
    std::string audio;
    const char* szAudioFormat = "AAC_LC";
    int nSampleRate = 44100;
    std::string out;

    int Run(const CreateMp4Options* pOptions) const {
        return Create_MP4_Run(pOptions, nVideoFlag, video.c_str(), szVideoFormat, 320, 240, 30000, 0, nAudioFlag,
                              audio.c_str(), szAudioFormat, nSampleRate, 100, 0, out.c_str(), 0);
    }
    int RunPlain() const {
        return Create_MP4(nVideoFlag, video.c_str(), szVideoFormat, 320, 240, 30000, 0, nAudioFlag, audio.c_str(),
                          szAudioFormat, nSampleRate, 100, 0, out.c_str(), 0);
    }
};

struct EntryCase {
    const char* szName;
    bool bMissingAudio; // a failing run, with the plain lines of a file that cannot be opened
};

class RunEntryTest : public ::testing::TestWithParam<EntryCase> {
  protected:
    TempDir m_dir;
};

// The sink receives exactly what Create_MP4 prints, nothing reaches standard
// output, and the output file has the same bytes.
TEST_P(RunEntryTest, SinkGetsTheLinesOfCreateMp4) {
    const std::string sample = ORVEX_SAMPLE_DIR;
    Call c;
    c.video = sample + "/sample.h264";
    c.audio = GetParam().bMissingAudio ? m_dir.Path("missing.aac") : sample + "/sample.aac";
    int nPlain = 0, nRun = 0;
    std::string plainOut, runOut;
    Recorder rec;
    // The movie header holds the creation second: both runs within one.
    for (int nTry = 0; nTry < 3; ++nTry) {
        const time_t nStart = time(nullptr);
        c.out = m_dir.Path("plain.mp4");
        plainOut = CaptureStdout([&] { nPlain = c.RunPlain(); });
        rec = Recorder{};
        CreateMp4Options o{&rec, OnLine, nullptr, 0};
        c.out = m_dir.Path("run.mp4");
        runOut = CaptureStdout([&] { nRun = c.Run(&o); });
        if (time(nullptr) == nStart) break;
    }

    EXPECT_EQ(nRun, nPlain);
    EXPECT_EQ(runOut, "") << "with a sink nothing is printed";
    EXPECT_EQ(rec.lines, plainOut);
    EXPECT_EQ(ReadAll(m_dir.Path("run.mp4")), ReadAll(m_dir.Path("plain.mp4")));
    if (GetParam().bMissingAudio) {
        EXPECT_EQ(nRun, -1);
        EXPECT_NE(rec.lines.find("File name is NULL\n Not able to find length\n."), std::string::npos);
        EXPECT_TRUE(HasLine(rec.lines, "ERROR", "OrvexApp", "Audio file length is wrong!")) << rec.lines;
    } else {
        EXPECT_EQ(nRun, 0);
        EXPECT_TRUE(HasLine(rec.lines, "INFO", "OrvexApp", "Exit Done")) << rec.lines;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunEntryTest,
                         ::testing::Values(EntryCase{"Success", false}, EntryCase{"MissingAudio", true}),
                         [](const auto& info) { return std::string(info.param.szName); });

// The perror line of an unreadable video file reaches the sink too, and the
// error says the file cannot be opened.
TEST(RunEntry, UnreadableVideoLineGoesToTheSink) {
    TempDir dir;
    Call c;
    c.video = dir.Path("missing.h264");
    c.nAudioFlag = 0;
    c.out = dir.Path("out.mp4");
    Recorder rec;
    CreateMp4Options o{&rec, OnLine, nullptr, 0};
    EXPECT_EQ(c.Run(&o), -1);
    EXPECT_NE(rec.lines.find("ERROR: Cannot open file: No such file or directory\n"), std::string::npos) << rec.lines;
    EXPECT_TRUE(HasLine(rec.lines, "ERROR", "OrvexApp", "Video file cannot be opened!")) << rec.lines;
    EXPECT_EQ(rec.lines.find("Frame count is wrong"), std::string::npos) << rec.lines;
}

// Progress: at 0 before the first frame, then rising in steps of about
// 1 MiB over both inputs, ending at their total.
TEST(RunEntry, ProgressCountsInputBytes) {
    TempDir dir;
    const std::string sample = ORVEX_SAMPLE_DIR;
    std::vector<uint8_t> g711(5u << 20);
    for (size_t i = 0; i < g711.size(); ++i) g711[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    Call c;
    c.video = sample + "/sample.h264";
    c.audio = dir.Write("a.ulaw", g711);
    c.szAudioFormat = "ULAW";
    c.nSampleRate = 8000;
    c.out = dir.Path("out.mp4");
    Recorder rec;
    CreateMp4Options o{&rec, nullptr, OnProgress, 0};
    int r = 0;
    CaptureStdout([&] { r = c.Run(&o); });
    ASSERT_EQ(r, 0);
    const uint64_t nTotal = SizeOf(c.video) + g711.size();
    ASSERT_GE(rec.progress.size(), 2u);
    EXPECT_EQ(rec.progress.front().first, 0u);
    EXPECT_EQ(rec.progress.back().first, nTotal);
    uint64_t nPrev = 0;
    for (const auto& [nDone, nAll] : rec.progress) {
        EXPECT_EQ(nAll, nTotal);
        EXPECT_GE(nDone, nPrev);
        nPrev = nDone;
    }
    // About one report per MiB: 5 MiB of audio gives 5 or 6, plus the first and the last.
    EXPECT_GE(rec.progress.size(), 6u);
    EXPECT_LE(rec.progress.size(), 9u);
}

} // namespace
