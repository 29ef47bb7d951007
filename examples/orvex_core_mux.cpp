// orvex_core_mux: muxes raw elementary streams into an MP4 file by driving the
// Orvex muxer core directly through its public header, muxer/orvex_muxer.h,
// with the stream readers of the codec layer. It builds in the tree and
// against an installed tree alike.
//
// It shows everything a host has to do around the core:
//   1. cut the raw input into frames (the core takes one frame per write);
//   2. size the work area and the moov buffer with Orvex_EstimateBuffSize and
//      allocate both zero-filled;
//   3. open an instance, register the streams, write every frame in file order;
//   4. close, and write each returned piece where its FileWriteDesc says.
// The core never touches the file: the host writes every byte the core returns.
//
//   orvex_core_mux [--h264 F | --h265 F | --mjpeg F] [--aac F | --ulaw F | --alaw F]
//                  [options] -o OUT.mp4
// See Usage() for the options.

#include "orvex_muxer.h"
// The stream readers the core shares with its hosts (muxer/codec/, installed
// as include/orvex/codec/).
#include "codec/adts.h"
#include "codec/codec_row.h"
#include "codec/frame_cutter.h"
#include "codec/frame_timing.h"
#include "codec/h264_access_unit.h"
#include "codec/hevc.h"
#include "codec/hevc_picture_order.h"
#include "codec/jpeg.h"
#include "codec/picture_order.h"
#include "codec/sps.h"
#include "codec/startcode.h"
#include "codec/video_timestamps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Input: whole files in memory, frames as spans of them.

struct Frame {
    uint32_t nOffset;      // first byte in the input file
    uint32_t nSize;        // bytes of the frame as the core takes it
    uint32_t nSamples = 0; // audio: PCM samples per channel it decodes to
    bool bSync = false;    // video: H.264 IDR or H.265 IRAP access unit
    // video: presented at the decode time of the frame this many frames
    // later in decode order (earlier when negative)
    int32_t nPresentSlot = 0;
};

bool ReadWholeFile(const char* szPath, std::vector<uint8_t>& aData)
{
    FILE* pFile = std::fopen(szPath, "rb");
    if (!pFile) {
        std::fprintf(stderr, "cannot open %s: %s\n", szPath, std::strerror(errno));
        return false;
    }
    aData.clear();
    uint8_t aChunk[1 << 16];
    size_t nRead;
    while ((nRead = std::fread(aChunk, 1, sizeof aChunk, pFile)) > 0)
        aData.insert(aData.end(), aChunk, aChunk + nRead);
    bool bOk = !std::ferror(pFile);
    std::fclose(pFile);
    // Frame offsets and sizes are 32-bit in the core's records.
    if (bOk && aData.size() > 0xFFFFFFFFu) {
        std::fprintf(stderr, "%s: larger than 4 GiB\n", szPath);
        return false;
    }
    if (!bOk)
        std::fprintf(stderr, "cannot read %s\n", szPath);
    return bOk;
}

// ---------------------------------------------------------------------------
// H.264 and H.265 Annex B: frames from the codec layer's cutter.

// What the stream's first readable SPS says: the profile (H.264), the picture
// size and the frame rate of its VUI timing (H.265: else the VPS's), in frames
// per 1000 s, 0 when it gives none.
struct SpsSize {
    uint32_t nProfileIdc = 0;
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    uint32_t nFrameRate = 0;
};

// Calls fn(pNal, nLength) for each NAL unit of the frame the cutter
// described, from its header: the units it listed, or, where it could not
// list them all (more than kMaxFrameUnits, or units in the stream's last
// bytes), every unit of the frame's bytes.
template <class Fn>
void ForEachUnit(const std::vector<uint8_t>& aData, size_t nAt, const CutFrame& f, Fn fn)
{
    const uint8_t* p = aData.data() + nAt;
    if (!f.bUnitsTruncated && nAt + f.nSize < aData.size()) {
        for (uint32_t i = 0; i < f.nUnits; ++i)
            fn(p + f.aUnits[i].nOffset, f.aUnits[i].nLength);
        return;
    }
    AnnexBUnit u;
    for (size_t at = 0; AnnexBNextUnit(p, f.nSize, at, &u); at = u.nEnd)
        fn(p + u.nHeader, static_cast<uint32_t>(u.nEnd - u.nHeader));
}

// Cuts an Annex B byte stream into frames with the codec layer's cutter
// (codec/frame_cutter.h), as Create_MP4 cuts them: H.264, one primary coded
// picture with its access unit, or the two access units of a complementary
// field pair; H.265, one access unit. A frame whose first slice is of an IDR
// picture (H.265: IRAP) is a sync sample. The picture-order reader reads each
// frame's units and gives every frame its presentation slot, so B-frames are
// presented in display order. Bytes in front of the first start code are
// skipped; a last frame without a slice is dropped.
bool CutAnnexB(const std::vector<uint8_t>& aData, bool bH264, std::vector<Frame>& aFrames,
               std::optional<SpsSize>& sps)
{
    const char* szName = bH264 ? "H.264" : "H.265";
    AnnexBUnit first;
    if (!AnnexBNextUnit(aData.data(), aData.size(), 0, &first)) {
        std::fprintf(stderr, "%s input: no start code found\n", szName);
        return false;
    }
    auto cutter = std::make_unique<FrameCutter>();
    auto cut = std::make_unique<CutFrame>();
    FrameCutterReset(cutter.get(), CodecRowOf(bH264 ? ORVEX_CODEC_H264_BASELINE : ORVEX_CODEC_HEVC), aData.size());
    // Decode indexes stand for the decode times: the slots come back in frames.
    auto order = std::make_unique<PictureOrder>();
    auto hevcOrder = std::make_unique<HevcPictureOrder>();
    PictureOrderReset(order.get());
    HevcPictureOrderReset(hevcOrder.get());
    uint32_t nVpsRate = 0; // H.265: the latest VPS's timing
    size_t nSlotted = 0;   // frames whose slot is known, in decode order
    auto takeSlots = [&] {
        int32_t nSlot = 0;
        while (nSlotted < aFrames.size() &&
               (bH264 ? PictureOrderTakeReady(order.get(), &nSlot) : HevcPictureOrderTakeReady(hevcOrder.get(), &nSlot)))
            aFrames[nSlotted++].nPresentSlot = nSlot;
    };
    auto readUnit = [&](const uint8_t* p, uint32_t nLen) {
        if (nLen == 0)
            return;
        if (bH264) {
            PictureOrderAddNal(order.get(), p, nLen);
            SpsInfo info;
            if ((p[0] & 0x1F) == 7 && !sps && ParseSps(p, nLen, &info) && info.bHasSize)
                sps = SpsSize{info.nProfileIdc, info.nWidth, info.nHeight,
                              H264FrameRate1000(info.bTimingInfoPresent, info.nNumUnitsInTick, info.nTimeScale)};
            return;
        }
        HevcPictureOrderAddNal(hevcOrder.get(), p, nLen);
        const uint8_t nType = nLen >= 2 ? HevcNalType(p) : 0;
        HevcVpsInfo vps;
        HevcSpsInfo info;
        if (nType == kHevcNalVps && ParseHevcVps(p, nLen, &vps))
            nVpsRate = HevcFrameRate1000(vps.bTimingInfoPresent, vps.nNumUnitsInTick, vps.nTimeScale);
        if (nType == kHevcNalSps && !sps && ParseHevcSps(p, nLen, &info)) {
            const uint32_t nRate = HevcFrameRate1000(info.bTimingInfoPresent, info.nNumUnitsInTick, info.nTimeScale);
            sps = SpsSize{0, info.nWidth, info.nHeight, nRate ? nRate : nVpsRate};
        }
    };
    size_t nAt = first.nStart;
    while (nAt + 5 < aData.size()) {
        FrameCutterBegin(cutter.get(), nAt);
        size_t nWant = 0;
        // Every byte is resident: the cutter never asks for more.
        FrameCutterCut(cutter.get(), aData.data() + nAt, aData.size() - nAt, true, cut.get(), &nWant);
        if (!cut->bHasSlice && nAt + cut->nSize >= aData.size())
            break;
        ForEachUnit(aData, nAt, *cut, readUnit);
        aFrames.push_back({static_cast<uint32_t>(nAt), static_cast<uint32_t>(cut->nSize), 0, cut->bSync != 0});
        if (bH264)
            PictureOrderEndFrame(order.get(), aFrames.size() - 1);
        else
            HevcPictureOrderEndFrame(hevcOrder.get(), aFrames.size() - 1);
        takeSlots();
        nAt += cut->nSize;
    }
    if (nAt < aData.size())
        std::fprintf(stderr, "%s input: %zu bytes after the last picture ignored\n", szName, aData.size() - nAt);
    if (bH264)
        PictureOrderFlush(order.get());
    else
        HevcPictureOrderFlush(hevcOrder.get());
    takeSlots();
    if (aFrames.empty()) {
        std::fprintf(stderr, bH264 ? "H.264 input: no slice found\n" : "H.265 input: no slice segment found\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Motion JPEG: one image from SOI (FF D8) to EOI (FF D9), found by the codec
// layer's walk over its marker segments (an EOI inside an embedded thumbnail
// does not end the image).

bool CutMjpeg(const std::vector<uint8_t>& aData, std::vector<Frame>& aFrames,
              uint32_t& nWidth, uint32_t& nHeight)
{
    const size_t n = aData.size();
    size_t i = 0;
    while (i < n) {
        // Bytes between images (padding) are skipped up to the next SOI.
        i += FindSoiPair(aData.data() + i, n - i);
        if (i + 1 >= n)
            break;
        const size_t nStart = i;
        size_t nEnd = 0;
        uint32_t w = 0, h = 0;
        const int nFound = JpegFindImageEnd(aData.data() + nStart, n - nStart, &nEnd, &w, &h);
        if (nFound < 0) {
            // A cut-off last image is dropped; the images before it stay.
            std::fprintf(stderr, "MJPEG input: image at %zu has no EOI, ignored\n", nStart);
            return !aFrames.empty();
        }
        if (nFound == 0) {
            std::fprintf(stderr, "MJPEG input: bad segment at %zu\n", nStart + nEnd);
            return false;
        }
        if (nWidth == 0 && (w || h)) {
            nWidth = w;
            nHeight = h;
        }
        i = nStart + nEnd;
        // Every JPEG image stands alone; it is left unmarked, and a track
        // without a sync-sample table has every sample as a sync sample.
        aFrames.push_back({static_cast<uint32_t>(nStart), static_cast<uint32_t>(i - nStart), 0, false});
    }
    if (aFrames.empty()) {
        std::fprintf(stderr, "MJPEG input: no image found\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// AAC in ADTS frames (ISO/IEC 13818-7 / 14496-3 1.A.2). The whole frame,
// header included, goes to the core, which strips the header.

struct AdtsInfo {
    uint32_t nProfile = 0; // ADTS profile = audio object type - 1
    uint32_t nSampleRate = 0;
    uint32_t nChannels = 0;
};

bool CutAdts(const std::vector<uint8_t>& aData, std::vector<Frame>& aFrames, AdtsInfo& info)
{
    const size_t n = aData.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t* h = aData.data() + i;
        AdtsHeader adts;
        if (!IsAdtsFrame(h, n - i) || !ParseAdtsHeader(h, n - i, &adts)) {
            std::fprintf(stderr, "ADTS input: no frame header at %zu\n", i);
            return false;
        }
        const uint32_t nLength = adts.nFrameLength;
        if (nLength < adts.nHeaderLength || nLength > n - i || adts.nSampleRate == 0) {
            std::fprintf(stderr, "ADTS input: bad frame header at %zu\n", i);
            return false;
        }
        if (aFrames.empty()) {
            info.nProfile = adts.nProfile;
            info.nSampleRate = adts.nSampleRate;
            info.nChannels = adts.nChannelConfig;
        }
        aFrames.push_back({static_cast<uint32_t>(i), nLength, 1024u * adts.nRawDataBlocks, false});
        i += nLength;
    }
    if (aFrames.empty()) {
        std::fprintf(stderr, "ADTS input: empty\n");
        return false;
    }
    return true;
}

// G.711 has no framing: fixed frames of kG711FrameBytes, the last one shorter.
void CutG711(const std::vector<uint8_t>& aData, uint32_t nChannels, std::vector<Frame>& aFrames)
{
    for (size_t i = 0; i < aData.size(); i += kG711FrameBytes) {
        uint32_t nSize = static_cast<uint32_t>(std::min<size_t>(kG711FrameBytes, aData.size() - i));
        aFrames.push_back({static_cast<uint32_t>(i), nSize, nSize / nChannels, false});
    }
}

// ---------------------------------------------------------------------------
// Timing (frame_timing.h, shared with Create_MP4). Exact, the default: the
// track's timescale holds the rate (30000 with 1001 per frame at 29.97 fps,
// the sample rate with 1024 per AAC frame), so every time is exact. Ms:
// Create_MP4's whole milliseconds, each frame's float duration with the
// remainder carried, so both give a stream the same times to the ms.
// aStart gets one entry per frame and one for the end, in track units;
// nTimescale 0 stands for milliseconds.

void SetVideoTimes(uint32_t nFrameRate, bool bExact, size_t nFrames, std::vector<uint64_t>& aStart,
                   uint32_t& nTimescale)
{
    uint32_t nScale = 0, nDelta = 0;
    nTimescale = bExact && ExactVideoTiming(nFrameRate, &nScale, &nDelta) ? nScale : 0;
    const float fDurationMs = VideoFrameDurationMs(nFrameRate);
    float fRemainder = 0.0f;
    aStart.assign(1, 0);
    for (size_t i = 0; i < nFrames; ++i)
        aStart.push_back(aStart.back() + (nTimescale ? nDelta
                                                     : static_cast<uint64_t>(TakeFrameDuration(fDurationMs, &fRemainder))));
}

void SetAudioTimes(uint32_t nSampleRate, bool bExact, const std::vector<Frame>& aFrames,
                   std::vector<uint64_t>& aStart, uint32_t& nTimescale)
{
    nTimescale = bExact && nSampleRate <= kMaxExactTimescale ? nSampleRate : 0;
    float fRemainder = 0.0f;
    aStart.assign(1, 0);
    for (const Frame& f : aFrames)
        aStart.push_back(aStart.back() +
                         (nTimescale ? f.nSamples
                                     : static_cast<uint64_t>(TakeFrameDuration(
                                           AudioFrameDurationMs(f.nSamples, nSampleRate), &fRemainder))));
}

// Per-frame times from a timestamp list (format v2, milliseconds, presentation
// order): frame slot i starts at the i-th time in the clock that holds them
// (the rate's own clock first, as in Create_MP4's session); the last frame
// lasts as long as the one before it, or one frame at the rate when bAtRate.
// Returns the clock's timescale, 0 after saying what is wrong.
uint32_t SetGivenVideoTimes(const char* szPath, size_t nFrames, uint32_t nFrameRate, bool bAtRate,
                            std::vector<uint64_t>& aStart)
{
    std::vector<uint8_t> aText;
    if (!ReadWholeFile(szPath, aText))
        return 0;
    const char* p = reinterpret_cast<const char*>(aText.data());
    TimestampsRead r;
    ReadTimestampsV2(p, aText.size(), nullptr, 0, &r);
    std::vector<int64_t> aTimes(r.nCount);
    ReadTimestampsV2(p, aText.size(), aTimes.data(), aTimes.size(), &r);
    const unsigned long long nLine = r.nLine;
    switch (r.eFault) {
    case kTimestampsNoHeader:
        std::fprintf(stderr, "%s: the first line is not \"# timestamp format v2\"\n", szPath);
        return 0;
    case kTimestampsNotANumber:
        std::fprintf(stderr, "%s line %llu: not a time in milliseconds\n", szPath, nLine);
        return 0;
    case kTimestampsNotRising:
        std::fprintf(stderr, "%s line %llu: not later than the time before it\n", szPath, nLine);
        return 0;
    default:
        break;
    }
    if (aTimes.size() != nFrames) {
        std::fprintf(stderr, "%s: %zu timestamps given, but the video stream has %zu frames\n", szPath,
                     aTimes.size(), nFrames);
        return 0;
    }
    uint32_t nScale = 0, nDelta = 0;
    if (!ExactVideoTiming(nFrameRate, &nScale, &nDelta))
        nScale = nDelta = 0;
    VideoClock stClock{};
    uint64_t nClash = 0;
    if (!ChooseVideoClock(aTimes.data(), aTimes.size(), r.nUnitsPerSecond, nScale, nDelta, &stClock, &nClash)) {
        std::fprintf(stderr, "%s: timestamps %llu and %llu are too close for a track clock\n", szPath,
                     static_cast<unsigned long long>(nClash), static_cast<unsigned long long>(nClash + 1));
        return 0;
    }
    aStart.resize(nFrames + 1);
    for (size_t i = 0; i < nFrames; ++i)
        aStart[i] = VideoClockTime(&stClock, aTimes[i]);
    const uint64_t nAtRate = std::max<uint64_t>(1, (uint64_t{stClock.nTimescale} * 1000 + nFrameRate / 2) / nFrameRate);
    aStart[nFrames] = aStart[nFrames - 1] + (bAtRate || nFrames == 1 ? nAtRate : aStart[nFrames - 1] - aStart[nFrames - 2]);
    return stClock.nTimescale;
}

// ---------------------------------------------------------------------------
// Output: the host's side of FileWriteDesc. A piece goes at nPosition when
// bAbsolute is 1, else right where the previous piece ended.

// A file that is not finished is removed: without its moov box it would not
// play anyway.
struct OutputFile {
    std::string sPath;
    int fd = -1;
    uint64_t nNext = 0; // where a relative piece goes
    bool bFinished = false;

    ~OutputFile()
    {
        if (fd >= 0)
            ::close(fd);
        if (!bFinished && !sPath.empty())
            ::unlink(sPath.c_str());
    }

    bool Create(const std::string& s)
    {
        fd = ::open(s.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644); // read back by the fragmented close
        if (fd < 0) {
            std::fprintf(stderr, "cannot create %s: %s\n", s.c_str(), std::strerror(errno));
            return false;
        }
        sPath = s;
        return true;
    }

    bool Finish()
    {
        int r = ::close(fd);
        fd = -1;
        if (r != 0) {
            std::perror("close");
            return false;
        }
        bFinished = true;
        return true;
    }

    bool Put(const FileWriteDesc& desc, const uint8_t* pBytes)
    {
        uint64_t nPos = desc.bAbsolute ? desc.nPosition : nNext;
        uint32_t nDone = 0;
        while (nDone < desc.nLength) {
            ssize_t r = ::pwrite(fd, pBytes + nDone, desc.nLength - nDone, static_cast<off_t>(nPos + nDone));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                std::perror("write");
                return false;
            }
            nDone += static_cast<uint32_t>(r);
        }
        nNext = nPos + desc.nLength;
        return true;
    }

    // The core's own writes and reads of the fragmented layout.
    static int WriteAt(void* pHost, uint64_t nPos, const uint8_t* pData, uint32_t nLength)
    {
        auto* self = static_cast<OutputFile*>(pHost);
        const uint64_t nNextKept = self->nNext;
        FileWriteDesc d{nLength, 1, nPos};
        const bool bOk = self->Put(d, pData);
        self->nNext = nNextKept;
        return bOk ? 0 : -1;
    }
    static int ReadAt(void* pHost, uint64_t nPos, uint8_t* pData, uint32_t nLength)
    {
        auto* self = static_cast<OutputFile*>(pHost);
        uint32_t nDone = 0;
        while (nDone < nLength) {
            ssize_t r = ::pread(self->fd, pData + nDone, nLength - nDone, static_cast<off_t>(nPos + nDone));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return -1;
            nDone += static_cast<uint32_t>(r);
        }
        return 0;
    }
};

// Zero-filled heap buffer, as the core requires for its work area and moov
// buffer. calloc's memory is aligned for any type, which the work area needs.
struct ZeroedBuffer {
    std::unique_ptr<uint8_t, decltype(&std::free)> p{nullptr, &std::free};
    uint32_t nSize = 0;

    bool Allocate(uint32_t n)
    {
        p.reset(static_cast<uint8_t*>(std::calloc(n ? n : 1, 1)));
        nSize = n;
        return p != nullptr;
    }
    uint8_t* get() const { return p.get(); }
};

// ---------------------------------------------------------------------------
// Command line.

enum class VideoIn { None, H264, H265, Mjpeg };
enum class AudioIn { None, Aac, Ulaw, Alaw };

struct Options {
    VideoIn eVideo = VideoIn::None;
    AudioIn eAudio = AudioIn::None;
    std::string sVideoPath, sAudioPath, sOutPath;
    double fFps = 0.0; // 0: from the stream's VUI, else 25
    std::string sTimestampsPath; // per-frame video times; empty: the rate times the frames
    bool bExactTiming = true;
    uint32_t nWidth = 0, nHeight = 0;        // 0: from the stream
    uint32_t nSampleRate = 0, nChannels = 0; // 0: from the stream / G.711 defaults
    bool bInterleave = false, bMoovFirst = false, bSystems = false, bHint = false;
    uint32_t nFragmentMs = 0; // --fragment: the fragmented layout
    bool bFinalize = false;   // --finalize: finished as a normal MP4
    // User-data notices (cprt) of the movie, of every media track and of every
    // hint track, handed to the core byte for byte as typed.
    std::optional<std::string> sUdtaMovie, sUdtaTrack, sUdtaHint;
};

void Usage(std::FILE* pTo)
{
    std::fprintf(pTo,
        "usage: orvex_core_mux [--h264 FILE | --h265 FILE | --mjpeg FILE]\n"
        "                      [--aac FILE | --ulaw FILE | --alaw FILE] [options] -o OUT.mp4\n"
        "  --fps N            video frame rate, decimals allowed (default: the SPS's VUI\n"
        "                     timing, H.265 also the VPS's; 25 when the stream has none)\n"
        "  --timing exact|ms  exact (default): track timescales that hold the frame and\n"
        "                     sample rates; ms: Create_MP4's whole milliseconds\n"
        "  --timestamps FILE  per-frame video times: \"# timestamp format v2\", then one time\n"
        "                     in ms per frame in presentation order (the track clock holds them)\n"
        "  --width W --height H   picture size (default: from the SPS or JPEG header)\n"
        "  --sample-rate HZ   audio rate (default: ADTS header; 8000 for G.711)\n"
        "  --channels N       audio channels (default: ADTS header; 1 for G.711)\n"
        "  --interleave       alternate video and audio frames by time\n"
        "                     (default: all video frames, then all audio frames)\n"
        "  --moov-first       put ftyp and moov at the head of the file\n"
        "  --fragment SECONDS fragmented layout: fragments of about SECONDS (decimals\n"
        "                     allowed), playable while written and after a crash;\n"
        "                     interleaves video and audio\n"
        "  --finalize         with --fragment: finish as a normal MP4 (full moov at the\n"
        "                     end, the fragment headers made free; no sample moves)\n"
        "  --systems          MPEG-4 systems mode (iods, scene and OD tracks)\n"
        "  --hint             add an RTP hint track for every stream\n"
        "  --udta-movie TEXT  user-data notice (cprt) of the movie\n"
        "  --udta-track TEXT  user-data notice of every media track\n"
        "  --udta-hint TEXT   user-data notice of every hint track (with --hint)\n"
        "                     (each TEXT goes to the core as typed, without a terminator)\n"
        "  -h, --help         this text\n");
}

bool ParseUnsigned(const char* sz, uint32_t& n)
{
    char* pEnd = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(sz, &pEnd, 10);
    if (errno || !pEnd || *pEnd || v == 0 || v > 0xFFFFFFFFul || sz[0] == '-')
        return false;
    n = static_cast<uint32_t>(v);
    return true;
}

bool ParseOptions(int argc, char** argv, Options& opt)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        bool bOk = true;
        if (a == "--interleave") opt.bInterleave = true;
        else if (a == "--finalize") opt.bFinalize = true;
        else if (a == "--moov-first") opt.bMoovFirst = true;
        else if (a == "--systems") opt.bSystems = true;
        else if (a == "--hint") opt.bHint = true;
        else if (!(v = value())) bOk = false;
        else if (a == "-o") opt.sOutPath = v;
        else if (a == "--timestamps") opt.sTimestampsPath = v;
        else if (a == "--h264") { opt.eVideo = VideoIn::H264; opt.sVideoPath = v; }
        else if (a == "--h265") { opt.eVideo = VideoIn::H265; opt.sVideoPath = v; }
        else if (a == "--timing") {
            bOk = std::strcmp(v, "exact") == 0 || std::strcmp(v, "ms") == 0;
            opt.bExactTiming = std::strcmp(v, "exact") == 0;
        }
        else if (a == "--mjpeg") { opt.eVideo = VideoIn::Mjpeg; opt.sVideoPath = v; }
        else if (a == "--aac") { opt.eAudio = AudioIn::Aac; opt.sAudioPath = v; }
        else if (a == "--ulaw") { opt.eAudio = AudioIn::Ulaw; opt.sAudioPath = v; }
        else if (a == "--alaw") { opt.eAudio = AudioIn::Alaw; opt.sAudioPath = v; }
        else if (a == "--fragment") {
            char* pEnd = nullptr;
            const double f = std::strtod(v, &pEnd);
            bOk = pEnd && !*pEnd && f >= 0.001 && f <= 86400.0;
            opt.nFragmentMs = bOk ? static_cast<uint32_t>(std::lround(f * 1000.0)) : 0;
            opt.bInterleave = true;
        }
        else if (a == "--width") bOk = ParseUnsigned(v, opt.nWidth);
        else if (a == "--height") bOk = ParseUnsigned(v, opt.nHeight);
        else if (a == "--sample-rate") bOk = ParseUnsigned(v, opt.nSampleRate);
        else if (a == "--channels") bOk = ParseUnsigned(v, opt.nChannels);
        else if (a == "--udta-movie" || a == "--udta-track" || a == "--udta-hint") {
            bOk = *v != 0; // the core takes no empty payload
            (a == "--udta-movie" ? opt.sUdtaMovie : a == "--udta-track" ? opt.sUdtaTrack : opt.sUdtaHint) = v;
        }
        else if (a == "--fps") {
            char* pEnd = nullptr;
            opt.fFps = std::strtod(v, &pEnd);
            bOk = pEnd && !*pEnd && opt.fFps >= 0.001 && opt.fFps <= 1000000.0;
        } else bOk = false;
        if (!bOk) {
            std::fprintf(stderr, "bad option or value: %s\n", a.c_str());
            return false;
        }
    }
    if (opt.sOutPath.empty() || (opt.eVideo == VideoIn::None && opt.eAudio == AudioIn::None)) {
        std::fprintf(stderr, "need -o and at least one input\n");
        return false;
    }
    if (opt.sUdtaHint && !opt.bHint) {
        std::fprintf(stderr, "--udta-hint needs --hint\n");
        return false;
    }
    return true;
}

// One stream as the host keeps it: its input, its frames with their times, and
// what the core assigned at registration.
struct Stream {
    const char* szName;
    std::vector<uint8_t> aData;
    std::vector<Frame> aFrames;
    std::vector<uint64_t> aStart; // aFrames.size() + 1 entries, in track units
    bool bVideo;
    uint32_t nTimescale = 0; // of the track; 0: milliseconds
    uint32_t nStreamId = 0;
    size_t nNext = 0; // next frame to write
};

uint64_t Timescale(const Stream& s) { return s.nTimescale ? s.nTimescale : 1000; }

// Whether a's next frame starts before b's, comparing seconds across timescales.
bool StartsBefore(const Stream& a, const Stream& b)
{
    return static_cast<unsigned __int128>(a.aStart[a.nNext]) * Timescale(b) <
           static_cast<unsigned __int128>(b.aStart[b.nNext]) * Timescale(a);
}

int Fail(const char* szWhat, uint32_t nStatus)
{
    std::fprintf(stderr, "%s failed: %s (0x%X)\n", szWhat, Orvex_StatusText(nStatus), nStatus);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        }
    }
    Options opt;
    if (!ParseOptions(argc, argv, opt)) {
        Usage(stderr);
        return 2;
    }

    // --- 1. Read and cut the inputs. ----------------------------------------
    Stream video{"video", {}, {}, {}, true};
    Stream audio{"audio", {}, {}, {}, false};
    VideoParams stVideo{};
    AudioParams stAudio{};
    CodecConfig stAudioConfig{};
    StreamDesc stVideoDesc{};
    StreamDesc stAudioDesc{};
    HintParams stHint{}; // no hint-track user data

    if (opt.eVideo != VideoIn::None) {
        if (!ReadWholeFile(opt.sVideoPath.c_str(), video.aData))
            return 1;
        uint32_t nWidth = 0, nHeight = 0, nStreamRate = 0;
        if (opt.eVideo == VideoIn::H264 || opt.eVideo == VideoIn::H265) {
            std::optional<SpsSize> sps;
            const bool bH264 = opt.eVideo == VideoIn::H264;
            if (!CutAnnexB(video.aData, bH264, video.aFrames, sps))
                return 1;
            if (sps) {
                nWidth = sps->nWidth;
                nHeight = sps->nHeight;
                nStreamRate = sps->nFrameRate;
            }
            // The avcC takes the real profile from the SPS; the codec number
            // only chooses the default when a stream carries no SPS.
            stVideoDesc.nCodec = !bH264                                 ? ORVEX_CODEC_HEVC
                                 : (sps && sps->nProfileIdc == 66) ? ORVEX_CODEC_H264_BASELINE
                                                                   : ORVEX_CODEC_H264_MAIN;
        } else {
            if (!CutMjpeg(video.aData, video.aFrames, nWidth, nHeight))
                return 1;
            stVideoDesc.nCodec = ORVEX_CODEC_JPEG;
        }
        if (opt.nWidth) nWidth = opt.nWidth;
        if (opt.nHeight) nHeight = opt.nHeight;
        if (!nWidth || !nHeight) {
            std::fprintf(stderr, "video size unknown: give --width and --height\n");
            return 1;
        }
        // Past 1000 fps a frame would last under a millisecond.
        if (!opt.fFps && (nStreamRate == 0 || nStreamRate > 1000000)) {
            if (nStreamRate)
                std::fprintf(stderr, "video stream says %.3f fps, more than 1000: 25 taken\n", nStreamRate / 1000.0);
            nStreamRate = 25000;
        }
        stVideo.nFrameRate = opt.fFps ? static_cast<uint32_t>(std::lround(opt.fFps * 1000.0)) : nStreamRate;
        stVideo.nWidth = nWidth;
        stVideo.nHeight = nHeight;
        // Bitrates, depth and frames per sample left 0 take the core's defaults.
        stVideoDesc.nKind = ORVEX_KIND_VIDEO;
        stVideoDesc.pKindParams = &stVideo;
        SetVideoTimes(stVideo.nFrameRate, opt.bExactTiming, video.aFrames.size(), video.aStart, video.nTimescale);
        if (!opt.sTimestampsPath.empty()) {
            video.nTimescale = SetGivenVideoTimes(opt.sTimestampsPath.c_str(), video.aFrames.size(), stVideo.nFrameRate,
                                                  opt.fFps != 0, video.aStart);
            if (!video.nTimescale)
                return 1;
        }
        stVideoDesc.nMediaTimescale = video.nTimescale;
    }

    if (opt.eAudio != AudioIn::None) {
        if (!ReadWholeFile(opt.sAudioPath.c_str(), audio.aData))
            return 1;
        if (opt.eAudio == AudioIn::Aac) {
            AdtsInfo adts;
            if (!CutAdts(audio.aData, audio.aFrames, adts))
                return 1;
            stAudioDesc.nCodec = ORVEX_CODEC_AAC;
            stAudio.nSampleRate = opt.nSampleRate ? opt.nSampleRate : adts.nSampleRate;
            stAudioConfig.nProfile = adts.nProfile;
            stAudioConfig.nChannels = opt.nChannels ? opt.nChannels : adts.nChannels;
        } else {
            uint32_t nChannels = opt.nChannels ? opt.nChannels : 1;
            CutG711(audio.aData, nChannels, audio.aFrames);
            stAudioDesc.nCodec = opt.eAudio == AudioIn::Ulaw ? ORVEX_CODEC_ULAW : ORVEX_CODEC_ALAW;
            stAudio.nSampleRate = opt.nSampleRate ? opt.nSampleRate : 8000;
            stAudioConfig.nG711Channels = nChannels;
            stAudioConfig.nSamplesPerFrame = kG711FrameBytes / nChannels;
        }
        if (audio.aFrames.empty()) {
            std::fprintf(stderr, "audio input is empty\n");
            return 1;
        }
        stAudioDesc.nKind = ORVEX_KIND_AUDIO;
        stAudioDesc.pKindParams = &stAudio;
        stAudioDesc.pCodecConfig = &stAudioConfig;
        SetAudioTimes(stAudio.nSampleRate, opt.bExactTiming, audio.aFrames, audio.aStart, audio.nTimescale);
        stAudioDesc.nMediaTimescale = audio.nTimescale;
    }

    std::vector<Stream*> streams;
    for (Stream* s : {&video, &audio})
        if (!s->aFrames.empty())
            streams.push_back(s);
    if (streams.empty()) {
        std::fprintf(stderr, "no frames in the input\n");
        return 1;
    }
    // A user-data text is a run of bytes to the core; it stores a copy.
    auto blobOf = [](const std::optional<std::string>& s) {
        return Blob{s ? static_cast<uint32_t>(s->size()) : 0u,
                    s ? reinterpret_cast<const uint8_t*>(s->data()) : nullptr};
    };
    const Blob stMovieNote = blobOf(opt.sUdtaMovie), stTrackNote = blobOf(opt.sUdtaTrack),
               stHintNote = blobOf(opt.sUdtaHint);
    if (opt.sUdtaHint) {
        stHint.bUserData = 1;
        stHint.pUserData = &stHintNote;
    }
    for (StreamDesc* d : {&stVideoDesc, &stAudioDesc}) {
        d->bHint = opt.bHint ? 1 : 0;
        d->pHintParams = &stHint;
        if (opt.sUdtaTrack) {
            d->bUserData = 1;
            d->pUserData = &stTrackNote;
        }
    }

    // --- 2. Size and allocate the core's buffers. ----------------------------
    std::vector<EstimateEntry> aEntries;
    for (Stream* s : streams) {
        // Fragmented: samples per 1000 s instead of a count.
        uint32_t nPerKs = s->bVideo ? stVideo.nFrameRate : 0;
        if (!s->bVideo)
            nPerKs = static_cast<uint32_t>(uint64_t{stAudio.nSampleRate} * 1000 /
                                           (stAudioDesc.nCodec == ORVEX_CODEC_AAC ? 1024 : stAudioConfig.nSamplesPerFrame));
        aEntries.push_back({static_cast<int32_t>(s->aFrames.size()), static_cast<uint8_t>(opt.bHint), 0, 0, nPerKs});
    }
    std::vector<const EstimateEntry*> apEntries;
    for (const EstimateEntry& e : aEntries)
        apEntries.push_back(&e);
    EstimateInput stEstimate{static_cast<uint16_t>(apEntries.size()), apEntries.data(), opt.nFragmentMs};
    EstimateResult stSizes{};
    uint32_t nStatus = Orvex_EstimateBuffSize(&stEstimate, &stSizes);
    if (nStatus != MUX_OK)
        return Fail("Orvex_EstimateBuffSize", nStatus);
    if (!stSizes.nWorkAreaSize || !stSizes.nMoovBufferSize) {
        std::fprintf(stderr, "Orvex_EstimateBuffSize gave a zero size\n");
        return 1;
    }
    // The estimate knows nothing of user data: room for each copy and box.
    uint64_t nNotes = 0;
    for (const Blob* b : {&stMovieNote, &stTrackNote, &stHintNote})
        nNotes += (uint64_t{b->nLength} + 32) * (streams.size() + 1);
    if (nNotes + stSizes.nWorkAreaSize > 0xFFFFFFF0u || nNotes + stSizes.nMoovBufferSize > 0xFFFFFFF0u) {
        std::fprintf(stderr, "user data too large\n");
        return 1;
    }
    stSizes.nWorkAreaSize += static_cast<uint32_t>(nNotes);
    stSizes.nMoovBufferSize += static_cast<uint32_t>(nNotes);

    ZeroedBuffer workArea, moovBuffer, outArea, systemsArea;
    // One output area serves every write. It holds the leading boxes of the
    // first write (under 64 bytes), the largest frame, one extra byte per
    // 3-byte start code of H.264 or H.265 (under a third of the frame), and with
    // hinting the frame's hint sample.
    uint32_t nLargest = 0;
    for (Stream* s : streams)
        for (const Frame& f : s->aFrames)
            nLargest = std::max(nLargest, f.nSize);
    uint64_t nOutSize = uint64_t{nLargest} + nLargest / 2 + 4096;
    if (nOutSize > 0xFFFFFFFFu) {
        std::fprintf(stderr, "frame too large\n");
        return 1;
    }
    if (!workArea.Allocate(stSizes.nWorkAreaSize) || !moovBuffer.Allocate(stSizes.nMoovBufferSize) ||
        !outArea.Allocate(static_cast<uint32_t>(nOutSize)) || !systemsArea.Allocate(256)) {
        std::fprintf(stderr, "out of memory\n");
        return 1;
    }

    // --- 3. Open, register, write. --------------------------------------------
    OpenParams stOpen{};
    stOpen.pWorkAreaBuffer = workArea.get();
    stOpen.nWorkAreaSize = workArea.nSize;
    stOpen.pMoovBuffer = moovBuffer.get();
    stOpen.nMoovBufferSize = moovBuffer.nSize;
    const uint32_t anUnity[9] = ORVEX_UNITY_MATRIX;
    std::memcpy(stOpen.anMatrix, anUnity, sizeof anUnity);
    // Brand bytes 0 and no compatible brands: "mp42" with "isom".
    stOpen.bMoovFirst = opt.bMoovFirst ? 1 : 0;
    stOpen.bSystemsMode = opt.bSystems ? 1 : 0;
    if (opt.sUdtaMovie) {
        stOpen.bUserData = 1;
        stOpen.pUserData = &stMovieNote;
    }
    OutputFile out;
    stOpen.nFragmentMs = opt.nFragmentMs;
    stOpen.bFinalize = opt.bFinalize ? 1 : 0;
    stOpen.pHost = &out;
    stOpen.pfnWriteAt = OutputFile::WriteAt;
    stOpen.pfnReadAt = OutputFile::ReadAt;
    Instance* hMux = Orvex_LibOpen(&stOpen);
    if (!hMux) {
        std::fprintf(stderr, "Orvex_LibOpen failed\n");
        return 1;
    }

    for (Stream* s : streams) {
        RegisterRequest stReg{&s->nStreamId, s->bVideo ? &stVideoDesc : &stAudioDesc};
        nStatus = Orvex_RegisterStream(hMux, &stReg);
        if (nStatus != MUX_OK)
            return Fail(s->bVideo ? "registering the video stream" : "registering the audio stream", nStatus);
    }

    if (!out.Create(opt.sOutPath))
        return 1;

    BufDesc stOut{outArea.get(), 0, outArea.nSize};
    for (;;) {
        // Next frame in file order: by default the streams one after the other;
        // interleaved, the frame that starts first (video first on a tie).
        Stream* s = nullptr;
        for (Stream* c : streams) {
            if (c->nNext == c->aFrames.size())
                continue;
            if (!s)
                s = c;
            else if (opt.bInterleave && StartsBefore(*c, *s))
                s = c;
            if (!opt.bInterleave)
                break;
        }
        if (!s)
            break;
        const size_t i = s->nNext++;
        const Frame& f = s->aFrames[i];

        BufDesc stIn{s->aData.data(), f.nOffset, static_cast<uint32_t>(s->aData.size())};
        SampleInfo stInfo{};
        stInfo.nSize = f.nSize;
        stInfo.nDurationMs = s->aStart[i + 1] - s->aStart[i]; // in the track's units
        // Presentation minus decode time: the decode time of the frame whose
        // slot it is shown in, less its own.
        const int64_t nSlot = static_cast<int64_t>(i) + f.nPresentSlot;
        if (f.nPresentSlot != 0 && nSlot >= 0 && static_cast<size_t>(nSlot) < s->aFrames.size())
            stInfo.nCompositionOffsetMs = static_cast<int32_t>(static_cast<int64_t>(s->aStart[nSlot]) -
                                                               static_cast<int64_t>(s->aStart[i]));
        if (s->bVideo && f.bSync) {
            stInfo.nFrameType = 1; // sync sample (stss)
            stInfo.bEvent = 1;     // listed in evnt
        }
        FileWriteDesc stResult{};
        WriteRequest stWrite{s->nStreamId, &stIn, &stOut, &stInfo, &stResult};
        nStatus = Orvex_Write(hMux, &stWrite);
        if (nStatus != MUX_OK) {
            std::fprintf(stderr, "%s frame %zu: ", s->szName, i);
            return Fail("Orvex_Write", nStatus);
        }
        if (!out.Put(stResult, outArea.get()))
            return 1;
    }

    // --- 4. Close and write the final pieces. ----------------------------------
    uint8_t aHeaders[64];
    BufDesc stHeaders{aHeaders, 0, sizeof aHeaders};
    BufDesc stSystems{systemsArea.get(), 0, systemsArea.nSize};
    FileWriteDesc stMoovWrite{}, stHeadersWrite{}, stSystemsWrite{}; // systems nLength 0: buffer empty
    CloseRequest stClose{&stMoovWrite, &stHeaders, &stHeadersWrite, &stSystems, &stSystemsWrite};
    nStatus = Orvex_LibClose(&stClose, &hMux);
    if (nStatus != MUX_OK)
        return Fail("Orvex_LibClose", nStatus);
    // The work area may go now; the moov buffer holds what is still to write.
    if (!out.Put(stMoovWrite, moovBuffer.get()) || !out.Put(stHeadersWrite, aHeaders))
        return 1;
    if (opt.bSystems && !out.Put(stSystemsWrite, systemsArea.get()))
        return 1;
    if (!out.Finish())
        return 1;

    for (Stream* s : streams)
        std::printf("%s: %zu frames, %llu ms, track %u\n", s->szName, s->aFrames.size(),
                    static_cast<unsigned long long>(s->aStart.back() * 1000 / Timescale(*s)), s->nStreamId);
    std::printf("wrote %s (work area %u, moov buffer %u, moov %u bytes)\n", opt.sOutPath.c_str(),
                stSizes.nWorkAreaSize, stSizes.nMoovBufferSize, stMoovWrite.nLength);
    return 0;
}
