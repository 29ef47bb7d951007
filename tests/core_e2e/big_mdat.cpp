// Writes an MP4 whose media data runs past 4 GiB, through the public header of
// the muxer core, while keeping the file sparse.
//
// Two streams: Motion JPEG (real images, spread over the file) and G.711
// "filler" frames of zero bytes between them. The filler samples are recorded
// like any other sample, but the program does not write their bytes; it moves
// its file position past them, leaving a hole. A hole reads as zero bytes, the
// very bytes the core placed in the output area, so the file is exactly what
// the core described, at the cost of a few MiB of disk.
//
//   big_mdat IMAGES.mjpeg OUT.mp4 [--moov-first] [--gaps G] [--gap-mib M]
//
// Layout of the media data: image 0, then G times (M MiB of filler, the next
// image), then the remaining images. Prints one line per image:
// "image K offset O size S start_ms T" for the judge to compare with a reader.

#include "orvex_muxer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kFillerBytes = 1u << 20;  // one G.711 filler frame
constexpr uint32_t kFillerMs = kFillerBytes / 8; // at 8000 Hz, one byte per sample

struct Span {
    uint32_t nOffset, nSize;
};

// ffmpeg's Motion JPEG holds no embedded thumbnails, and entropy-coded data
// stuffs every FF, so EOI is the first FF D9 after SOI.
std::vector<Span> CutImages(const std::vector<uint8_t>& a)
{
    std::vector<Span> out;
    size_t i = 0;
    while (i + 1 < a.size()) {
        if (!(a[i] == 0xFF && a[i + 1] == 0xD8)) {
            ++i;
            continue;
        }
        size_t j = i + 2;
        while (j + 1 < a.size() && !(a[j] == 0xFF && a[j + 1] == 0xD9))
            ++j;
        if (j + 1 >= a.size())
            break;
        out.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j + 2 - i)});
        i = j + 2;
    }
    return out;
}

bool PwriteAll(int fd, const uint8_t* p, uint32_t n, uint64_t pos)
{
    while (n) {
        ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(pos));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<uint32_t>(r);
        pos += static_cast<uint64_t>(r);
    }
    return true;
}

int Die(const char* what, uint32_t status = 0)
{
    if (status)
        std::fprintf(stderr, "%s: %s (0x%X)\n", what, Orvex_StatusText(status), status);
    else
        std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: big_mdat IMAGES.mjpeg OUT.mp4 [--moov-first] [--gaps G] [--gap-mib M]\n");
        return 2;
    }
    bool bMoovFirst = false;
    uint32_t nGaps = 8, nGapMib = 560;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--moov-first")
            bMoovFirst = true;
        else if (a == "--gaps" && i + 1 < argc)
            nGaps = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (a == "--gap-mib" && i + 1 < argc)
            nGapMib = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else
            return 2;
    }

    std::vector<uint8_t> aJpeg;
    if (FILE* f = std::fopen(argv[1], "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            aJpeg.insert(aJpeg.end(), buf, buf + n);
        std::fclose(f);
    } else {
        return Die(argv[1]);
    }
    std::vector<Span> aImages = CutImages(aJpeg);
    if (aImages.size() < nGaps + 1) {
        std::fprintf(stderr, "need at least %u images, have %zu\n", nGaps + 1, aImages.size());
        return 1;
    }
    const uint32_t nFillers = nGaps * nGapMib;

    EstimateEntry stV{static_cast<int32_t>(aImages.size()), 0, 0, 0};
    EstimateEntry stA{static_cast<int32_t>(nFillers), 0, 1, 1};
    const EstimateEntry* apEntries[] = {&stV, &stA};
    EstimateInput stEst{2, apEntries};
    EstimateResult stSizes{};
    if (uint32_t s = Orvex_EstimateBuffSize(&stEst, &stSizes); s != MUX_OK)
        return Die("Orvex_EstimateBuffSize", s);

    std::vector<uint64_t> aWork(stSizes.nWorkAreaSize / 8 + 1, 0); // zero-filled, 8-aligned
    std::vector<uint8_t> aMoov(stSizes.nMoovBufferSize, 0);
    std::vector<uint8_t> aFiller(kFillerBytes, 0);
    std::vector<uint8_t> aOut(kFillerBytes + 4096, 0);

    OpenParams stOpen{};
    stOpen.pWorkAreaBuffer = aWork.data();
    stOpen.nWorkAreaSize = stSizes.nWorkAreaSize;
    stOpen.pMoovBuffer = aMoov.data();
    stOpen.nMoovBufferSize = stSizes.nMoovBufferSize;
    const uint32_t anUnity[9] = ORVEX_UNITY_MATRIX;
    std::memcpy(stOpen.anMatrix, anUnity, sizeof anUnity);
    stOpen.bMoovFirst = bMoovFirst ? 1 : 0;
    Instance* hMux = Orvex_LibOpen(&stOpen);
    if (!hMux)
        return Die("Orvex_LibOpen", MUX_FAIL);

    VideoParams stVideo{};
    stVideo.nFrameRate = 1000; // 1 frame per second; the durations below say more
    stVideo.nWidth = 160;
    stVideo.nHeight = 120;
    AudioParams stAudio{};
    stAudio.nSampleRate = 8000;
    CodecConfig stG711{};
    stG711.nG711Channels = 1;
    stG711.nSamplesPerFrame = kFillerBytes;
    StreamDesc stVDesc{};
    stVDesc.nKind = ORVEX_KIND_VIDEO;
    stVDesc.pKindParams = &stVideo;
    stVDesc.nCodec = ORVEX_CODEC_JPEG;
    StreamDesc stADesc{};
    stADesc.nKind = ORVEX_KIND_AUDIO;
    stADesc.pKindParams = &stAudio;
    stADesc.nCodec = ORVEX_CODEC_ULAW;
    stADesc.pCodecConfig = &stG711;
    uint32_t nVideoId = 0, nAudioId = 0;
    RegisterRequest stRegV{&nVideoId, &stVDesc}, stRegA{&nAudioId, &stADesc};
    if (uint32_t s = Orvex_RegisterStream(hMux, &stRegV); s != MUX_OK)
        return Die("register video", s);
    if (uint32_t s = Orvex_RegisterStream(hMux, &stRegA); s != MUX_OK)
        return Die("register audio", s);

    int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return Die(argv[2]);

    BufDesc stOut{aOut.data(), 0, static_cast<uint32_t>(aOut.size())};
    uint64_t nNext = 0;    // where a relative piece goes
    uint64_t nImageMs = 0; // start time of the next image
    uint64_t nPayloadEnd = 0;

    // One image. It lasts until the next image: over the filler behind it
    // (video and audio times thus follow the file order), 1 s at the end.
    auto writeImage = [&](size_t k, uint32_t nFillersAfter) -> uint32_t {
        BufDesc stIn{aJpeg.data(), aImages[k].nOffset, static_cast<uint32_t>(aJpeg.size())};
        SampleInfo stInfo{};
        stInfo.nSize = aImages[k].nSize;
        stInfo.nDurationMs = nFillersAfter ? uint64_t{nFillersAfter} * kFillerMs : 1000;
        FileWriteDesc stRes{};
        WriteRequest stReq{nVideoId, &stIn, &stOut, &stInfo, &stRes};
        uint32_t s = Orvex_Write(hMux, &stReq);
        if (s != MUX_OK)
            return s;
        uint64_t nPos = stRes.bAbsolute ? stRes.nPosition : nNext;
        if (!PwriteAll(fd, aOut.data(), stRes.nLength, nPos))
            return MUX_FAIL;
        nNext = nPos + stRes.nLength;
        std::printf("image %zu offset %llu size %u start_ms %llu\n", k,
                    static_cast<unsigned long long>(nNext - aImages[k].nSize), aImages[k].nSize,
                    static_cast<unsigned long long>(nImageMs));
        nImageMs += stInfo.nDurationMs;
        return MUX_OK;
    };
    auto writeFiller = [&](bool bCheck) -> uint32_t {
        BufDesc stIn{aFiller.data(), 0, kFillerBytes};
        SampleInfo stInfo{};
        stInfo.nSize = kFillerBytes;
        stInfo.nDurationMs = kFillerMs;
        FileWriteDesc stRes{};
        WriteRequest stReq{nAudioId, &stIn, &stOut, &stInfo, &stRes};
        uint32_t s = Orvex_Write(hMux, &stReq);
        if (s != MUX_OK)
            return s;
        // The hole must stand for exactly the bytes the core produced.
        if (stRes.bAbsolute || stRes.nLength != kFillerBytes)
            return MUX_FAIL;
        if (bCheck)
            for (uint32_t i = 0; i < kFillerBytes; ++i)
                if (aOut[i])
                    return MUX_FAIL;
        nNext += stRes.nLength;
        return MUX_OK;
    };

    uint32_t s = writeImage(0, nGapMib);
    for (uint32_t g = 0; g < nGaps && s == MUX_OK; ++g) {
        for (uint32_t i = 0; i < nGapMib && s == MUX_OK; ++i)
            s = writeFiller(i == 0);
        if (s == MUX_OK)
            s = writeImage(g + 1, g + 1 < nGaps ? nGapMib : 0);
    }
    for (size_t k = nGaps + 1; k < aImages.size() && s == MUX_OK; ++k)
        s = writeImage(k, 0);
    if (s != MUX_OK) {
        ::close(fd);
        return Die("Orvex_Write", s);
    }
    nPayloadEnd = nNext;

    uint8_t aHeaders[64];
    BufDesc stHeaders{aHeaders, 0, sizeof aHeaders};
    FileWriteDesc stMoovW{}, stHeadW{};
    CloseRequest stClose{&stMoovW, &stHeaders, &stHeadW, nullptr, nullptr};
    if (uint32_t c = Orvex_LibClose(&stClose, &hMux); c != MUX_OK) {
        ::close(fd);
        return Die("Orvex_LibClose", c);
    }
    if (!PwriteAll(fd, aMoov.data(), stMoovW.nLength, stMoovW.nPosition) ||
        !PwriteAll(fd, aHeaders, stHeadW.nLength, stHeadW.nPosition) || ::close(fd) != 0)
        return Die(argv[2]);
    std::printf("fillers %u media_end %llu moov_at %llu moov_bytes %u\n", nFillers,
                static_cast<unsigned long long>(nPayloadEnd),
                static_cast<unsigned long long>(stMoovW.nPosition), stMoovW.nLength);
    return 0;
}
