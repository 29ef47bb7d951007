// Create_MP4 under faults: output writes that fail (a full device, a file
// system that fills up), inputs that shrink or stop reading during the run,
// overlapping calls, and a thousand calls in one process.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OrvexApp.h"
#include "app_test_util.h"

// ---- Input fault hook -----------------------------------------------------------
// The library reads its inputs with fopen/fread; this binary interposes both.
// When armed for a path, the read that passes a given offset of the file
// opened for the given time truncates the file (or makes the read fail), so a
// run sees its input shrink or break at a known point, after it measured it.
namespace {
enum class Fault { None, Truncate, ReadError, CloseError, WriteBudget, Hold };
struct FaultPlan {
    std::string path;
    int nOpen = 0;            // which fopen of the path carries the fault (1 = first)
    long nAtOffset = 0;       // the first read at or past this offset triggers
    off_t nTruncateTo = 0;
    Fault kind = Fault::None;
    int nOpensSeen = 0;
    FILE* pArmed = nullptr;
    bool bFired = false;
    long nBudget = 0;         // WriteBudget: bytes the device takes before it is full
};
FaultPlan g_plan;
// Hold: the first read of the armed file waits here (1 waiting) until the test
// releases it (2).
std::atomic<int> g_hold{0};

using FopenFn = FILE* (*)(const char*, const char*);
using FreadFn = size_t (*)(void*, size_t, size_t, FILE*);
using FcloseFn = int (*)(FILE*);
using FwriteFn = size_t (*)(const void*, size_t, size_t, FILE*);

FILE* WatchOpen(FILE* f, const char* path) {
    if (f && g_plan.kind != Fault::None && g_plan.path == path && ++g_plan.nOpensSeen == g_plan.nOpen)
        g_plan.pArmed = f;
    return f;
}
} // namespace

// The output is written under a temporary name beside it, "<output>.orvex-XXXXXX",
// opened with open and fdopen: that stream is the output's.
extern "C" FILE* fdopen(int fd, const char* mode) {
    using FdopenFn = FILE* (*)(int, const char*);
    static FdopenFn real = reinterpret_cast<FdopenFn>(dlsym(RTLD_NEXT, "fdopen"));
    FILE* f = real(fd, mode);
    char szLink[64];
    char szTarget[4096];
    snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(szLink, szTarget, sizeof szTarget - 1);
    if (f && n > 0 && !g_plan.path.empty()) {
        szTarget[n] = '\0';
        if (std::string(szTarget).rfind(g_plan.path + ".orvex-", 0) == 0) WatchOpen(f, g_plan.path.c_str());
    }
    return f;
}

extern "C" FILE* fopen(const char* path, const char* mode) {
    static FopenFn real = reinterpret_cast<FopenFn>(dlsym(RTLD_NEXT, "fopen"));
    return WatchOpen(real(path, mode), path);
}
extern "C" FILE* fopen64(const char* path, const char* mode) {
    static FopenFn real = reinterpret_cast<FopenFn>(dlsym(RTLD_NEXT, "fopen64"));
    return WatchOpen(real(path, mode), path);
}
// A close that reports a failed write-back, as network file systems do.
extern "C" int fclose(FILE* f) {
    static FcloseFn real = reinterpret_cast<FcloseFn>(dlsym(RTLD_NEXT, "fclose"));
    const int r = real(f);
    if (f && f == g_plan.pArmed && g_plan.kind == Fault::CloseError) {
        g_plan.pArmed = nullptr;
        g_plan.bFired = true;
        errno = EIO;
        return EOF;
    }
    return r;
}

// A device that is full after a given number of bytes.
extern "C" size_t fwrite(const void* p, size_t size, size_t n, FILE* f) {
    static FwriteFn real = reinterpret_cast<FwriteFn>(dlsym(RTLD_NEXT, "fwrite"));
    if (f == g_plan.pArmed && g_plan.kind == Fault::WriteBudget && size == 1) {
        const long nTake = n < static_cast<size_t>(g_plan.nBudget) ? static_cast<long>(n) : g_plan.nBudget;
        const size_t nDone = nTake > 0 ? real(p, 1, static_cast<size_t>(nTake), f) : 0;
        g_plan.nBudget -= static_cast<long>(nDone);
        if (nDone < n) {
            g_plan.bFired = true;
            errno = ENOSPC;
        }
        return nDone;
    }
    return real(p, size, n, f);
}

extern "C" size_t fread(void* p, size_t size, size_t n, FILE* f) {
    static FreadFn real = reinterpret_cast<FreadFn>(dlsym(RTLD_NEXT, "fread"));
    if (f && f == g_plan.pArmed && g_plan.kind == Fault::Hold && !g_plan.bFired) {
        g_plan.bFired = true;
        g_hold = 1;
        while (g_hold.load() != 2) usleep(200);
    }
    if (f && f == g_plan.pArmed && !g_plan.bFired && ftello(f) >= g_plan.nAtOffset) {
        g_plan.bFired = true;
        if (g_plan.kind == Fault::ReadError) {
            g_plan.pArmed = f; // every later read of this handle fails too
            errno = EIO;
            return 0;
        }
        if (truncate(g_plan.path.c_str(), g_plan.nTruncateTo) != 0) perror("truncate");
    }
    if (f && f == g_plan.pArmed && g_plan.bFired && g_plan.kind == Fault::ReadError) {
        errno = EIO;
        return 0;
    }
    return real(p, size, n, f);
}

namespace {

using Bytes = std::vector<uint8_t>;
using apptest::CaptureStdout;
using apptest::CountOccurrences;
using apptest::HasLine;
using apptest::TempDir;

// An Annex B stream of nFrames pictures, each an IDR or P slice of nSliceBytes
// random non-zero bytes (no start code inside); SPS and PPS in front.
Bytes MakeH264(int nFrames, size_t nSliceBytes) {
    std::mt19937 rng(7);
    Bytes b = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x01, 0x40, 0x7B, 0x20, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    for (int i = 0; i < nFrames; ++i) {
        const uint8_t hdr[] = {0, 0, 0, 1, static_cast<uint8_t>(i % 10 == 0 ? 0x65 : 0x41), 0x88};
        b.insert(b.end(), hdr, hdr + sizeof hdr);
        for (size_t k = 0; k < nSliceBytes; ++k) b.push_back(static_cast<uint8_t>(1 + rng() % 255));
    }
    return b;
}

// ADTS frames of nFrames x nBytes (44100 Hz, mono, no CRC).
Bytes MakeAdts(int nFrames, uint32_t nBytes) {
    Bytes b;
    for (int i = 0; i < nFrames; ++i) {
        const uint8_t hdr[] = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x40 | (nBytes >> 11)),
                               static_cast<uint8_t>(nBytes >> 3), static_cast<uint8_t>(((nBytes & 7) << 5) | 0x1F),
                               0xFC};
        b.insert(b.end(), hdr, hdr + sizeof hdr);
        for (uint32_t k = 7; k < nBytes; ++k) b.push_back(static_cast<uint8_t>(0x21 + k % 7));
    }
    return b;
}

struct Call {
    std::string video, audio, out;
    const char* szVideoFormat = "H264";
    const char* szAudioFormat = "AAC_LC";
    int nSampleRate = 44100;
    int Run() const {
        return Create_MP4(video.empty() ? 0 : 1, video.c_str(), szVideoFormat, 320, 240, 30000, 0,
                          audio.empty() ? 0 : 1, audio.c_str(), szAudioFormat, nSampleRate, 100, 0, out.c_str(), 0);
    }
};

long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The top-level box types of an MP4 file, as far as they parse.
std::string TopLevelBoxes(const std::string& path) {
    std::string kinds;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return kinds;
    uint8_t h[16];
    while (fread(h, 1, 8, f) == 8) {
        uint64_t n = (uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        kinds += std::string(reinterpret_cast<char*>(h + 4), 4) + " ";
        if (n == 1) {
            if (fread(h + 8, 1, 8, f) != 8) break;
            n = 0;
            for (int i = 8; i < 16; ++i) n = (n << 8) | h[i];
            if (fseeko(f, static_cast<off_t>(n) - 16, SEEK_CUR) != 0) break;
        } else if (n < 8 || fseeko(f, static_cast<off_t>(n) - 8, SEEK_CUR) != 0) {
            break;
        }
    }
    fclose(f);
    return kinds;
}

class RobustTest : public ::testing::Test {
  protected:
    void TearDown() override { g_plan = FaultPlan(); }
    TempDir m_dir;
};

// ---- Output write faults ------------------------------------------------------------

TEST_F(RobustTest, OutputOnAFullDeviceFailsAtTheClose) {
    // Small inputs: every byte waits in the output buffer until the close.
    Call c;
    c.video = m_dir.Write("v.h264", MakeH264(12, 300));
    c.audio = m_dir.Write("a.aac", MakeAdts(10, 200));
    c.out = m_dir.Path("full.mp4");
    ASSERT_EQ(symlink("/dev/full", c.out.c_str()), 0);
    int r = 0;
    const std::string out = CaptureStdout([&] { r = c.Run(); });
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "fwrite() failed with 0 bytes!!")) << out;
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Output file is incomplete: a write failed, the file is not finished"));
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Library Failed - MP4_MuxDeInit() Failed!!"));
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Error Comes in stop"));
    EXPECT_NE(out.find("Going Into stop\n"), std::string::npos);
    EXPECT_EQ(out.find("Stop Done"), std::string::npos);
    EXPECT_EQ(out.find("Orvex_LibClose() failed"), std::string::npos) << "the close is not asked for";
}

TEST_F(RobustTest, OutputOnAFullDeviceEndsTheFeedingAtTheFirstFailedWrite) {
    // Some 6 MB of video: the output buffer spills during the video loop.
    Call c;
    c.video = m_dir.Write("v.h264", MakeH264(300, 20000));
    c.audio = m_dir.Write("a.aac", MakeAdts(10, 200));
    c.out = m_dir.Path("full.mp4");
    ASSERT_EQ(symlink("/dev/full", c.out.c_str()), 0);
    int r = 0;
    const std::string out = CaptureStdout([&] { r = c.Run(); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(CountOccurrences(out, "fwrite() failed with 0 bytes!!"), 1) << out;
    // The video loop ends at the failed write, the audio loop at its first frame.
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Failed to Get Media Frame for Video"));
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Output file write failed before; no more frames are taken"));
    EXPECT_EQ(CountOccurrences(out, "Putting data in File Failed\n"), 2);
    EXPECT_EQ(out.find("All data is feed to library."), std::string::npos);
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Error Comes in stop"));
    EXPECT_EQ(out.find("Stop Done"), std::string::npos);
}

TEST_F(RobustTest, FailedCloseOfTheOutputFailsTheCall) {
    Call c;
    c.video = m_dir.Write("v.h264", MakeH264(12, 300));
    c.out = m_dir.Path("out.mp4");
    g_plan.path = c.out;
    g_plan.nOpen = 1;
    g_plan.kind = Fault::CloseError;
    int r = 0;
    const std::string out = CaptureStdout([&] { r = c.Run(); });
    EXPECT_TRUE(g_plan.bFired);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "fclose() failed on the output file")) << out;
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Free Allocated Memory Failed!!"));
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Error Comes in stop"));
    EXPECT_EQ(out.find("Stop Done"), std::string::npos);
    EXPECT_EQ(CountOccurrences(out, "fclose() failed"), 1) << "the handle is closed once";
}

// Size of the last top-level box of a file.
long LastBoxSize(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    long nLast = -1;
    uint8_t h[8];
    while (f && fread(h, 1, 8, f) == 8) {
        nLast = (long(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        if (nLast < 8 || fseeko(f, nLast - 8, SEEK_CUR) != 0) break;
    }
    if (f) fclose(f);
    return nLast;
}

// The device fills up exactly at each write of the close: the media, the
// moov, and the final header (written over its placeholder, 16 bytes).
TEST_F(RobustTest, DeviceFullAtEachWriteOfTheClose) {
    Call c;
    c.video = m_dir.Write("v.h264", MakeH264(30, 400));
    c.audio = m_dir.Write("a.aac", MakeAdts(20, 200));
    c.out = m_dir.Path("ref.mp4");
    int r = 0;
    CaptureStdout([&] { r = c.Run(); });
    ASSERT_EQ(r, 0);
    const long nFile = FileSize(c.out), nMoov = LastBoxSize(c.out);
    ASSERT_GT(nMoov, 0);
    struct Case {
        const char* szName;
        long nBudget;
        const char* szLevel;
        const char* szLine;
    } cases[] = {
        {"media", nFile - nMoov - 100, "ERROR", "fwrite() failed with %d bytes!!"},
        {"moov", nFile - nMoov + 10, "INFO", " fwrite() failed with 10 bytes!! \\n"},
        {"final header", nFile + 5, "ERROR", " fwrite() failed with 5 bytes!! \\n"},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.szName);
        c.out = m_dir.Path(std::string(k.szName) + ".mp4");
        g_plan = FaultPlan();
        g_plan.path = c.out;
        g_plan.nOpen = 1;
        g_plan.kind = Fault::WriteBudget;
        g_plan.nBudget = k.nBudget;
        const std::string out = CaptureStdout([&] { r = c.Run(); });
        EXPECT_TRUE(g_plan.bFired);
        EXPECT_EQ(r, -1);
        const std::string line = k.szLine[0] == 'f'
                                     ? "fwrite() failed with " + std::to_string(k.nBudget) + " bytes!!"
                                     : std::string(k.szLine);
        EXPECT_TRUE(HasLine(out, k.szLevel, "Orvex", line)) << line << "\n" << out;
        EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Library Failed - MP4_MuxDeInit() Failed!!"));
        EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Error Comes in stop"));
        EXPECT_EQ(out.find("Stop Done"), std::string::npos);
    }
}

// A file system of 2 MiB that fills up during the run.
TEST_F(RobustTest, FileSystemFillingUpMidway) {
    const std::string mnt = m_dir.Path("small");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string p;
        ~Unmount() { umount(p.c_str()); }
    } unmount{mnt};
    Call c;
    c.video = m_dir.Write("v.h264", MakeH264(300, 20000));
    c.audio = m_dir.Write("a.aac", MakeAdts(50, 300));
    c.out = mnt + "/out.mp4";
    int r = 0;
    const std::string out = CaptureStdout([&] { r = c.Run(); });
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Output file write failed before; no more frames are taken")) << out;
    EXPECT_TRUE(HasLine(out, "ERROR", "Orvex", "Output file is incomplete: a write failed, the file is not finished"));
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Error Comes in stop"));
    const long n = FileSize(c.out);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 2L << 20);
    EXPECT_EQ(TopLevelBoxes(c.out).find("moov"), std::string::npos) << "no moov over missing media";

    // The next call in the same process, with room, is whole.
    unlink(c.out.c_str());
    Call small = c;
    small.video = m_dir.Write("small.h264", MakeH264(20, 2000));
    EXPECT_NE(CaptureStdout([&] { r = small.Run(); }).find("Exit Done"), std::string::npos);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(TopLevelBoxes(small.out), "ftyp free mdat moov ");
}

// ---- Inputs that shrink or stop reading ------------------------------------------------

struct InputFaultCase {
    const char* szName;
    bool bVideo;            // the fault hits the video file (else the audio file)
    const char* szAudioFormat;
    Fault kind;
    std::vector<std::string> plainLines; // plain lines that must appear
    const char* szErrorLine;              // a framed OrvexApp ERROR line, or null
};

TEST_F(RobustTest, InputShrinksOrFailsDuringTheRun) {
    const InputFaultCase cases[] = {
        {"video truncated", true, "AAC_LC", Fault::Truncate, {"VideoStream: fread() failed\n"}, nullptr},
        {"video read error", true, "AAC_LC", Fault::ReadError, {"VideoStream: fread() failed\n"}, nullptr},
        {"AAC truncated", false, "AAC_LC", Fault::Truncate, {}, "Audio file ended before its measured length!"},
        {"G.711 truncated", false, "ULAW", Fault::Truncate, {"fread() failed audio file read\\n"},
         "Audio file ended before its measured length!"},
        {"G.711 read error", false, "ALAW", Fault::ReadError, {}, "Audio file ended before its measured length!"},
    };
    for (const InputFaultCase& k : cases) {
        SCOPED_TRACE(k.szName);
        Call c;
        c.video = m_dir.Write("v.h264", MakeH264(200, 5000));
        const bool bAac = strcmp(k.szAudioFormat, "AAC_LC") == 0;
        c.audio = bAac ? m_dir.Write("a.aac", MakeAdts(3000, 400)) : m_dir.Write("a.g711", Bytes(1200000, 0x55));
        c.szAudioFormat = k.szAudioFormat;
        c.nSampleRate = bAac ? 44100 : 8000;
        c.out = m_dir.Path("out.mp4");
        g_plan = FaultPlan();
        g_plan.path = k.bVideo ? c.video : c.audio;
        // The first open measures (or counts); a video file is opened once
        // before that to see it can be, and once more to find its first
        // picture; the last open feeds.
        g_plan.nOpen = k.bVideo ? 4 : 2;
        g_plan.nAtOffset = 300000;
        g_plan.nTruncateTo = 250001;
        g_plan.kind = k.kind;
        int r = 0;
        const std::string out = CaptureStdout([&] { r = c.Run(); });
        EXPECT_TRUE(g_plan.bFired);
        EXPECT_EQ(r, -1) << out;
        for (const std::string& l : k.plainLines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
        if (k.szErrorLine) {
            EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", k.szErrorLine)) << out;
        }
        // The error is the input's: the file is finished with what was read.
        EXPECT_NE(out.find("Stop Done"), std::string::npos) << out;
        EXPECT_EQ(TopLevelBoxes(c.out), "ftyp free mdat moov ");
        if (!k.bVideo) {
            EXPECT_EQ(out.find("All data is feed to library."), std::string::npos);
        }
    }
}

// ---- Overlapping calls --------------------------------------------------------------

TEST_F(RobustTest, SecondCallWhileOneRunsIsRefused) {
    // The first call is held in its first read of the audio file, so the
    // second call meets it in the middle of its run.
    Call first;
    first.audio = m_dir.Write("a.aac", MakeAdts(10, 200));
    first.out = m_dir.Path("first.mp4");
    g_hold = 0;
    g_plan.path = first.audio;
    g_plan.nOpen = 1;
    g_plan.kind = Fault::Hold;
    std::atomic<int> firstResult{1};
    std::thread t([&] { firstResult = first.Run(); });
    for (int i = 0; i < 20000 && g_hold.load() != 1; ++i) usleep(500);
    ASSERT_EQ(g_hold.load(), 1) << "the first call never read its audio file";

    Call second;
    second.video = m_dir.Write("v.h264", MakeH264(12, 300));
    second.out = m_dir.Path("second.mp4");
    int r = 0;
    const std::string out = CaptureStdout([&] { r = second.Run(); });
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(HasLine(out, "ERROR", "OrvexApp", "Create_MP4 is already running in this process; call refused!"))
        << out;
    EXPECT_EQ(out.find("Frame count"), std::string::npos) << "nothing of the second call ran";
    EXPECT_FALSE(m_dir.Exists("second.mp4"));
    EXPECT_EQ(firstResult.load(), 1) << "the first call is still running";

    g_hold = 2;
    t.join();
    EXPECT_EQ(firstResult.load(), 0);

    // Afterwards calls run again.
    EXPECT_TRUE(CaptureStdout([&] { r = second.Run(); }).find("Exit Done") != std::string::npos);
    EXPECT_EQ(r, 0);
}

// ---- Declared picture sizes ------------------------------------------------------------

long PeakResidentKiB() {
    FILE* f = fopen("/proc/self/status", "r");
    long n = -1;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &n) == 1) break;
    if (f) fclose(f);
    return n;
}

// The output buffer is first sized from width x height; absurd sizes neither
// overflow that product nor make the run resident in gigabytes.
TEST_F(RobustTest, HugeDeclaredPictureSizes) {
    const std::string video = m_dir.Write("v.h264", MakeH264(30, 2000));
    const int sizes[][2] = {{65535, 65535}, {46000, 46000}, {65535, 1}};
    for (const auto& wh : sizes) {
        SCOPED_TRACE(std::to_string(wh[0]) + "x" + std::to_string(wh[1]));
        const std::string out = m_dir.Path("big.mp4");
        FILE* clear = fopen("/proc/self/clear_refs", "w"); // resets the peak
        if (clear) {
            fputs("5", clear);
            fclose(clear);
        }
        const long nBefore = PeakResidentKiB();
        int r = 0;
        CaptureStdout([&] {
            r = Create_MP4(1, video.c_str(), "H264", wh[0], wh[1], 30000, 0, 0, "", "AAC_LC", 0, 0, 0, out.c_str(), 0);
        });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(TopLevelBoxes(out), "ftyp free mdat moov ");
        if (clear && nBefore > 0) {
            EXPECT_LT(PeakResidentKiB() - nBefore, 96 * 1024);
        }
    }
}

// ---- Long runs ----------------------------------------------------------------------

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

size_t HeapInUse() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

TEST_F(RobustTest, ThousandCallsDoNotGrowMemoryOrDescriptors) {
    Call good;
    good.video = m_dir.Write("v.h264", MakeH264(20, 500));
    good.audio = m_dir.Write("a.aac", MakeAdts(20, 200));
    good.out = m_dir.Path("out.mp4");
    Call full = good;
    full.out = m_dir.Path("full.mp4");
    ASSERT_EQ(symlink("/dev/full", full.out.c_str()), 0);
    Call missingDir = good;
    missingDir.out = m_dir.Path("missing/out.mp4");
    Call badAudio = good;
    badAudio.audio = m_dir.Write("bad.aac", Bytes(300, 0)); // aac_frame_length 0
    const Call* mix[] = {&good, &full, &missingDir, &badAudio};

    // Every result of the mix, and the level after a warm-up of stdio and the allocator.
    int aResults[4] = {};
    auto runSome = [&](int n, int from) {
        for (int i = 0; i < n; ++i) {
            const int k = (from + i) % 4;
            const int r = mix[k]->Run();
            if (aResults[k] == 0 || r != 0) aResults[k] = r == 0 ? 2 : r; // 2: succeeded
        }
    };
    fflush(stdout);
    const int saved = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    runSome(40, 0);
    fflush(stdout);
    const size_t nHeap = HeapInUse();
    const int nFds = OpenDescriptors();
    runSome(960, 40);
    fflush(stdout);
    const size_t nHeapAfter = HeapInUse();
    const int nFdsAfter = OpenDescriptors();
    dup2(saved, 1);
    close(saved);
    close(devnull);

    EXPECT_EQ(aResults[0], 2);
    EXPECT_EQ(aResults[1], -1);
    EXPECT_EQ(aResults[2], -1);
    EXPECT_EQ(aResults[3], -1);
    EXPECT_EQ(nFdsAfter, nFds);
    // A leak of a single record per call would be 960 records.
    EXPECT_LE(nHeapAfter, nHeap + 16 * 1024) << nHeap << " -> " << nHeapAfter;
    EXPECT_EQ(TopLevelBoxes(good.out), "ftyp free mdat moov ");
}

} // namespace
