// Command line and stream probes of orvex-mp4: turns readable flags into the
// fifteen arguments of Create_MP4, reading what the streams say for every
// value that was left out. Everything here is usable without the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex_cli {

// How much of an input the header probes read (SPS, SOF, first ADTS header).
inline constexpr size_t kProbeBytes = 4u << 20;

// Create_MP4 times frames in whole milliseconds: above 1000 fps a frame
// would last less than one (frames per second x 1000).
inline constexpr int kMaxFrameRate = 1000000;

// How much the program says: -q, the default, -v.
enum class Verbosity { Quiet, Normal, Verbose };

// The flags as given; a flag left out stays empty.
struct CliOptions {
    std::optional<std::string> szVideoFileName;
    std::optional<std::string> szVideoFormat; // "H264" or "MJPEG"
    std::optional<int> nVideoWidth;
    std::optional<int> nVideoHeight;
    std::optional<int> nVideoFrameRate; // frames per second x 1000
    std::optional<int> nVideoFrameCount;
    std::optional<int> nVideoFlag;
    std::optional<std::string> szAudioFileName;
    std::optional<std::string> szAudioFormat; // "AAC_LC", "ULAW" or "ALAW"
    std::optional<int> nAudioSampleRate;
    std::optional<int> nAudioFrameCount;
    std::optional<int> nAudioLength;
    std::optional<int> nAudioFlag;
    std::optional<std::string> szOutputFileName;
    std::optional<int> nFrameCountFactor;
    std::optional<std::string> szTiming; // "exact" or "ms"
    // --timestamps: the video's per-frame times (timestamp format v2);
    // --print-timestamps: an MP4 whose video times are printed instead of muxing.
    std::optional<std::string> szTimestampsFile;
    std::optional<std::string> szPrintTimestamps;
    std::optional<std::string> szFragment; // seconds, decimals allowed
    bool bFinalize = false;                // --finalize
    // -y / --overwrite (true), -n / --no-overwrite (false); left out: ask on
    // a terminal, refuse otherwise.
    std::optional<bool> bOverwrite;
    Verbosity eVerbosity = Verbosity::Normal;
};

enum class ParseOutcome { Run, Help, Version, Error };

// Parses argv[1..argc-1]. "--flag value" and "--flag=value" are both taken; a
// flag given twice keeps its last value. On Error, *pError says why.
ParseOutcome ParseCommandLine(int argc, const char* const* argv, CliOptions* pOut, std::string* pError);

std::string UsageText();

// "25", "29.97", "23.976", "30000/1001" -> frames per second x 1000, rounded
// to the nearest integer. Empty for anything else, zero, or a rate that does
// not fit an int.
std::optional<int> ParseFrameRate(std::string_view text);

// The fifteen arguments of Create_MP4, in its order.
struct CreateArgs {
    int nVideoFlag = 0;
    std::string szVideoFileName;
    std::string szVideoFormat;
    int nVideoWidth = 0;
    int nVideoHeight = 0;
    int nVideoFrameRate = 0;
    int nVideoFrameCount = 0;
    int nAudioFlag = 0;
    std::string szAudioFileName;
    std::string szAudioFormat;
    int nAudioSampleRate = 0;
    int nAudioFrameCount = 0;
    int nAudioLength = 0;
    std::string szOutputFileName;
    int nFrameCountFactor = 0;
    // Not one of the fifteen: exact timescales (orvex-mp4's default) or
    // Create_MP4's milliseconds (--timing ms).
    bool bExactTiming = true;
    // --fragment SECONDS: the fragmented layout; 0: one mdat.
    uint32_t nFragmentMs = 0;
    // --finalize: the fragmented recording finished as a normal MP4.
    bool bFinalize = false;
};

// Fills every argument: the flags where given, the streams' own headers where
// not. Reads the inputs only for values that are missing. False with
// *pError naming the flag when a value is neither given nor found.
bool ResolveArgs(const CliOptions& opts, CreateArgs* pArgs, std::string* pError);

// One line describing the resolved streams, for the user.
std::string DescribeArgs(const CreateArgs& args);

// The output name as Create_MP4 takes it: it must contain ".mp4". False
// with *pError saying so.
bool CheckOutputName(const std::string& path, std::string* pError);

// What an input file is, from its first bytes.
enum class InputKind {
    Unknown, Empty,
    H264, H265, Jpeg, Adts,                         // raw streams
    Wav, Riff, Avi, Mp4, Matroska, WebM, MpegTs,    // containers
    Mp3, Flac, Ogg,
};

// Recognises the common containers and codecs by their signatures. Raw
// G.711 has none: headerless audio that matches nothing is Unknown.
InputKind IdentifyInput(const uint8_t* pData, size_t nSize);

// "a WAV file", "a raw H.265 (HEVC) stream", ...
const char* DescribeInputKind(InputKind eKind);

// Checks that an input exists, is a readable regular file and is not empty,
// then whether its first bytes make it something the flag does not take:
// a container, another codec, or a stream of the other kind. szFlag is
// "--video" or "--audio"; szFormat the format given with it ("" when
// none). False with *pError saying what the file is and what to give instead.
bool CheckInput(const char* szFlag, const std::string& path, const std::string& szFormat, std::string* pError);

// Probes over bytes in memory.

enum class VideoKind { Unknown, H264, H265, Mjpeg };

// H264 or H265 (by the first NAL unit's header) when an Annex B start code
// comes first in the data, Mjpeg when a JPEG start-of-image marker does; the
// bytes in front of it are skipped, as Create_MP4 skips them.
VideoKind DetectVideoKind(const uint8_t* pData, size_t nSize);

struct VideoProbe {
    bool bHasSize = false;
    uint32_t nWidth = 0;
    uint32_t nHeight = 0;
    int nFrameRate = 0; // x 1000; 0 when the stream does not say
};

// Reads the first SPS of an Annex B stream. False when there is none or it
// cannot be read.
bool ProbeH264(const uint8_t* pData, size_t nSize, VideoProbe* pOut);
// The same for H.265: size from the first SPS (conformance window applied),
// frame rate from its VUI timing or else the VPS's.
bool ProbeH265(const uint8_t* pData, size_t nSize, VideoProbe* pOut);

// Reads the frame size from the first SOFn segment of the first JPEG picture.
bool ProbeJpegSize(const uint8_t* pData, size_t nSize, uint32_t* pWidth, uint32_t* pHeight);

// time_scale / (2 x num_units_in_tick) frames per second, x 1000, rounded;
// 0 when either value is 0 or the rate does not fit an int.
int FrameRateFromTiming(uint32_t nNumUnitsInTick, uint32_t nTimeScale);

// Probes over files.

// Frames the AAC cutter will feed: the walk over aac_frame_length from the
// start of the file, stopping at a zero length or a frame that runs past the
// end. Reads in large blocks. Empty when the file cannot be read.
std::optional<uint64_t> CountAdtsFrames(const std::string& path);

// G.711 is cut into 1024-byte frames, the last one shorter.
inline uint64_t CountG711Frames(uint64_t nFileLength) { return (nFileLength + 1023) / 1024; }

} // namespace orvex_cli
