// Create_MP4 over fuzzed video and audio file contents, every format, in a
// scratch directory. A call that reports success must leave an output file
// that reads as a complete box tree.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "OrvexApp.h"
#include "fuzz_util.h"

namespace {

constexpr const char* kVideoFormats[] = {"H264", "MJPEG", "h264", "MJPEG2"};
constexpr const char* kAudioFormats[] = {"AAC_LC", "ULAW", "ALAW", "AAC"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceStdout();
    return 0;
}

// Input: video selector (low bits 1 H264, 2 MJPEG, 3 a name from the table,
// or H265 with bit 6), audio selector, width, height, frame rate, sample
// rate, frame-count factor (i8), audio frame count (i16), video length
// (u32), then the video bytes and the audio bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    const uint8_t v = in.U8();
    const uint8_t a = in.U8();
    // The session's media buffer is 1.5 bytes per pixel: keep it small.
    const int width = in.U16() % 4097;
    const int height = in.U16() % 4097;
    const int frameRate = static_cast<int>(in.U16()) * 10;
    const int sampleRate = in.U16();
    const int factor = static_cast<int8_t>(in.U8());
    const int audioFrames = static_cast<int16_t>(in.U16());
    const uint32_t videoLen = in.U32();
    std::vector<uint8_t> video = in.Bytes(videoLen);
    std::vector<uint8_t> audio = in.Rest();

    const int videoFlag = (v & 3) != 0;
    const char* videoFormat = kVideoFormats[(v >> 2) & 3];
    if ((v & 3) == 2) videoFormat = "MJPEG";
    if ((v & 3) == 1) videoFormat = "H264";
    if ((v & 3) == 3 && (v & 0x40)) videoFormat = "H265";
    const int audioFlag = (a & 3) != 0;
    const char* audioFormat = kAudioFormats[(a >> 2) & 3];
    if ((a & 3) == 1) audioFormat = "AAC_LC";
    else if ((a & 3) == 2) audioFormat = (a & 0x40) ? "ALAW" : "ULAW";

    const std::string videoPath = fuzz::ScratchPath("video.bin");
    const std::string audioPath = fuzz::ScratchPath("audio.bin");
    const std::string outPath = fuzz::ScratchPath("out.mp4");
    FUZZ_CHECK(fuzz::WriteFile(videoPath, video));
    FUZZ_CHECK(fuzz::WriteFile(audioPath, audio));
    unlink(outPath.c_str());

    const int r = Create_MP4(videoFlag, videoPath.c_str(), videoFormat, width, height, frameRate,
                             0, audioFlag, audioPath.c_str(), audioFormat, sampleRate, audioFrames, 0,
                             outPath.c_str(), factor);
    if (getenv("ORVEX_FUZZ_VERBOSE")) fprintf(stderr, "Create_MP4 %s/%s: %d\n", videoFormat, audioFormat, r);
    FUZZ_CHECK(r == 0 || r == -1);
    if (r == 0) {
        bool exists = false;
        const std::vector<uint8_t> out = fuzz::ReadFile(outPath, &exists);
        FUZZ_CHECK(exists, "success without an output file");
        const fuzz::BoxTreeResult tree = fuzz::CheckFile(out);
        if (!tree.bOk) fuzz::Fail("success with a broken box tree:", tree.sError.c_str());
        bool moov = false, mdat = false;
        for (const auto& b : tree.aTop) {
            moov = moov || b.sType == "moov";
            mdat = mdat || b.sType == "mdat";
        }
        FUZZ_CHECK(moov && mdat, "success without moov or mdat");
        for (uint64_t off : tree.aChunkOffsets) FUZZ_CHECK(off <= out.size(), "chunk offset past the file");
    }
    return 0;
}
