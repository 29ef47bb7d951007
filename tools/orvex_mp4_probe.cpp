/*
 * Turns command-line words into the argument set for one mux run, and judges input files by their
 * leading bytes. ParseCommandLine fills a CliOptions whose untouched fields stay empty;
 * ResolveArgs then copies the given values into CreateArgs and reads missing ones from the streams
 * themselves. Two constant tables drive both the parsing and the help text. CheckInput stands
 * apart from that path: it names a file's kind from its signature and refuses one that does not
 * suit its flag. Failures are handed back to the caller, with the user's message in pError where
 * there is one; nothing here prints or writes a file.
 */
#include "orvex_mp4_probe.h"

#include "orvex_mp4_console.h"

#include "adts.h"
#include "annexb_coding.h"
#include "codec_row.h"
#include "frame_cutter.h"
#include "hevc.h"
#include "jpeg.h"
#include "orvex_muxer.h"
#include "sps.h"
#include "startcode.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace orvex_cli {
namespace {

// Picks the check a value goes through. Text, VideoFormat, AudioFormat and Timing belong to rows
// with a pText target and reach TakeValue; the others belong to rows with a pNumber target and
// reach TakeNumber.
enum class ValueKind { Text, VideoFormat, AudioFormat, Timing, Positive, NonNegative, AnyInt, Rate };

struct FlagSpec {
    const char* szName;
    const char* szAlias; // nullptr when there is none
    const char* szMetavar;
    ValueKind eKind;
    // Exactly one of pText and pNumber is set in a row. ParseCommandLine tests pText and otherwise
    // uses pNumber unchecked, so a row with neither would dereference a null member pointer.
    std::optional<std::string> CliOptions::*pText;
    std::optional<int> CliOptions::*pNumber;
    const char* szHelp;
};

// A new row here is enough for the option to be parsed, named in error messages and listed in the
// help; rows appear in the help in this order. The value then still has to be carried from
// CliOptions into CreateArgs by the resolving functions.
constexpr FlagSpec kFlags[] = {
    {"--video", nullptr, "FILE", ValueKind::Text, &CliOptions::szVideoFileName, nullptr,
     "raw video: H.264 or H.265 Annex B, or Motion JPEG"},
    {"--video-format", nullptr, "H264|H265|MJPEG", ValueKind::VideoFormat, &CliOptions::szVideoFormat, nullptr,
     "default: from the first bytes of the file"},
    {"--width", nullptr, "N", ValueKind::Positive, nullptr, &CliOptions::nVideoWidth,
     "default: from the SPS (cropping applied) or the JPEG SOF"},
    {"--height", nullptr, "N", ValueKind::Positive, nullptr, &CliOptions::nVideoHeight,
     "default: from the SPS (cropping applied) or the JPEG SOF"},
    {"--fps", nullptr, "RATE", ValueKind::Rate, nullptr, &CliOptions::nVideoFrameRate,
     "25, 29.97, 30000/1001 ...; default: the SPS's VUI timing"},
    {"--video-frames", nullptr, "N", ValueKind::NonNegative, nullptr, &CliOptions::nVideoFrameCount,
     "frame count, used only with a --video-flag other than 0 and 1"},
    {"--video-flag", nullptr, "N", ValueKind::AnyInt, nullptr, &CliOptions::nVideoFlag,
     "raw video flag; default 1 with --video, else 0"},
    {"--audio", nullptr, "FILE", ValueKind::Text, &CliOptions::szAudioFileName, nullptr,
     "raw audio: AAC-LC in ADTS frames, or headerless G.711"},
    {"--audio-format", nullptr, "AAC_LC|ULAW|ALAW", ValueKind::AudioFormat, &CliOptions::szAudioFormat, nullptr,
     "default: AAC_LC when the file starts with an ADTS header"},
    {"--sample-rate", nullptr, "HZ", ValueKind::Positive, nullptr, &CliOptions::nAudioSampleRate,
     "default: from the first ADTS header"},
    {"--audio-frames", nullptr, "N", ValueKind::Positive, nullptr, &CliOptions::nAudioFrameCount,
     "default: counted in the file (ADTS frames, 1024-byte G.711 frames)"},
    {"--audio-length", nullptr, "N", ValueKind::NonNegative, nullptr, &CliOptions::nAudioLength,
     "audio length, used only with an --audio-flag other than 0 and 1"},
    {"--audio-flag", nullptr, "N", ValueKind::AnyInt, nullptr, &CliOptions::nAudioFlag,
     "raw audio flag; default 1 with --audio, else 0"},
    {"--output", "-o", "OUT.mp4", ValueKind::Text, &CliOptions::szOutputFileName, nullptr,
     "the MP4 file to create (the name must contain \".mp4\")"},
    {"--frame-count-factor", nullptr, "N", ValueKind::AnyInt, nullptr, &CliOptions::nFrameCountFactor,
     "multiplier of the counted video frames for buffer sizing; 0 or less: 100"},
    {"--timing", nullptr, "exact|ms", ValueKind::Timing, &CliOptions::szTiming, nullptr,
     "exact (default): timescales that hold the frame and sample rates; ms: Create_MP4's milliseconds"},
    {"--timestamps", nullptr, "FILE", ValueKind::Text, &CliOptions::szTimestampsFile, nullptr,
     "per-frame video times: \"# timestamp format v2\", then one time in ms per frame in"
     " presentation order (the --fps default is then their average rate)"},
    {"--print-timestamps", nullptr, "IN.mp4", ValueKind::Text, &CliOptions::szPrintTimestamps, nullptr,
     "print the video track's times of IN.mp4 as such a list, and nothing else"},
    {"--fragment", nullptr, "SECONDS", ValueKind::Text, &CliOptions::szFragment, nullptr,
     "fragmented MP4 for recording: fragments of about SECONDS (0.1 to 3600), playable while written "
     "and, after a crash, up to the last complete fragment"},
};

// Linear search by long name or alias. The alias is tested for null first because a string_view
// cannot be compared with a null char pointer. The result points into the constant table, so it
// stays valid for the whole run.
const FlagSpec* FindFlag(std::string_view name) {
    for (const FlagSpec& f : kFlags)
        if (name == f.szName || (f.szAlias && name == f.szAlias)) return &f;
    return nullptr;
}

// Flags without a value.
struct SwitchSpec {
    const char* szName;
    const char* szAlias;
    // The table's lambdas capture nothing and so convert to plain function pointers. They run in
    // command-line order, which makes the last of two opposing switches win: "-y -n" ends with
    // bOverwrite false.
    void (*pfnSet)(CliOptions*);
    const char* szHelp;
};

constexpr SwitchSpec kSwitches[] = {
    {"--overwrite", "-y", [](CliOptions* o) { o->bOverwrite = true; }, "replace an existing output file"},
    {"--no-overwrite", "-n", [](CliOptions* o) { o->bOverwrite = false; },
     "never replace an existing output file (no question asked)"},
    {"--verbose", "-v", [](CliOptions* o) { o->eVerbosity = Verbosity::Verbose; },
     "show the plan and Create_MP4's own log lines as they come"},
    {"--quiet", "-q", [](CliOptions* o) { o->eVerbosity = Verbosity::Quiet; },
     "print nothing on success (errors still go to stderr)"},
    {"--finalize", nullptr, [](CliOptions* o) { o->bFinalize = true; },
     "with --fragment: finish the recording as a normal MP4 (full moov at the end, no sample moved)"},
};

const SwitchSpec* FindSwitch(std::string_view name) {
    for (const SwitchSpec& f : kSwitches)
        if (name == f.szName || (f.szAlias && name == f.szAlias)) return &f;
    return nullptr;
}

bool IsHelp(std::string_view a) { return a == "--help" || a == "-h"; }

// Changes ASCII letters only and ignores the locale, so format names compare the same everywhere.
std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

// The whole text must be one int: "12x" fails because parsing stops before the end, and an
// out-of-range number fails through ec. A leading minus is accepted, a leading plus or space is
// not, as from_chars defines it.
std::optional<int> ParseInt(std::string_view s) {
    int v = 0;
    if (s.empty()) return std::nullopt;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Whole decimal digits only; false on anything else or overflow past limit.
bool ParseDigits(std::string_view s, uint64_t limit, uint64_t* out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps v at or below limit before the next multiplication by
        // ten, so the sum cannot wrap for the limits used here, which are at most 1000000000. On
        // failure *out keeps its old value.
        if (v > limit) return false;
    }
    *out = v;
    return true;
}

// Returns the spelling that the rest of the code compares against exactly. Format names may come
// in any case, and two synonyms are folded: "aac" becomes "AAC_LC" and "mulaw" becomes "ULAW".
// Timing words must match as written, and plain text passes through unchanged.
std::optional<std::string> TakeValue(const FlagSpec& f, std::string_view value, std::string* pError) {
    switch (f.eKind) {
    case ValueKind::VideoFormat: {
        std::string u = Upper(value);
        if (u == "H264" || u == "H265" || u == "MJPEG") return u;
        *pError = std::string(f.szName) + ": \"" + std::string(value) + "\" is not H264, H265 or MJPEG";
        return std::nullopt;
    }
    case ValueKind::Timing: {
        if (value == "exact" || value == "ms") return std::string(value);
        *pError = std::string(f.szName) + ": \"" + std::string(value) + "\" is not exact or ms";
        return std::nullopt;
    }
    case ValueKind::AudioFormat: {
        std::string u = Upper(value);
        if (u == "AAC") u = "AAC_LC";
        if (u == "MULAW") u = "ULAW";
        if (u == "AAC_LC" || u == "ULAW" || u == "ALAW") return u;
        *pError = std::string(f.szName) + ": \"" + std::string(value) + "\" is not AAC_LC, ULAW or ALAW";
        return std::nullopt;
    }
    default:
        return std::string(value);
    }
}

// An empty v after the switch means the value was refused, and want completes the shared message.
// *out is written only on success.
bool TakeNumber(const FlagSpec& f, std::string_view value, int* out, std::string* pError) {
    std::optional<int> v;
    const char* want = "an integer";
    switch (f.eKind) {
    case ValueKind::Rate:
        v = ParseFrameRate(value);
        // A rate that parses but is too high gets its own message, since the general "is not a
        // frame rate" text would mislead. The comparison is in thousandths of a frame per second,
        // the unit ParseFrameRate returns.
        if (v && *v > kMaxFrameRate) {
            *pError = std::string(f.szName) + ": \"" + std::string(value) +
                      "\" is too fast: frames would last less than a millisecond, the MP4's time unit "
                      "(at most 1000 fps)";
            return false;
        }
        want = "a frame rate above 0 such as 25, 29.97 or 30000/1001";
        break;
    case ValueKind::Positive:
        v = ParseInt(value);
        // Dropping the value sends an out-of-range number down the same error path as text that is
        // no number at all.
        if (v && *v <= 0) v.reset();
        want = "a whole number above 0";
        break;
    case ValueKind::NonNegative:
        v = ParseInt(value);
        if (v && *v < 0) v.reset();
        want = "a whole number, 0 or more";
        break;
    default:
        v = ParseInt(value);
        break;
    }
    if (!v) {
        *pError = std::string(f.szName) + ": \"" + std::string(value) + "\" is not " + want;
        return false;
    }
    *out = *v;
    return true;
}

// Prints a rate held in thousandths: 25000 gives "25", 29970 gives "29.970" and then "29.97". The
// remainder is padded to three digits, so 25005 gives "25.005" and not "25.5".
std::string FormatRate(int nRate) {
    char buf[32];
    if (nRate % 1000 == 0) {
        std::snprintf(buf, sizeof buf, "%d", nRate / 1000);
    } else {
        std::snprintf(buf, sizeof buf, "%d.%03d", nRate / 1000, nRate % 1000);
        // The remainder is not zero in this branch, so a nonzero digit stops the stripping before
        // it can reach the decimal point.
        std::string s(buf);
        while (s.back() == '0') s.pop_back();
        return s;
    }
    return buf;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never leads to
// fclose on null.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Reads at most nMax bytes from the start of path.
bool ReadHead(const std::string& path, size_t nMax, std::vector<uint8_t>* pOut, std::string* pReason) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        *pReason = std::strerror(errno);
        return false;
    }
    // The buffer is sized for the full request and then cut to what fread delivered. A file
    // shorter than nMax is therefore no error, and the vector's size tells callers how many bytes
    // are real.
    pOut->resize(nMax);
    size_t n = std::fread(pOut->data(), 1, nMax, f.get());
    if (std::ferror(f.get())) {
        *pReason = "read error";
        return false;
    }
    pOut->resize(n);
    return true;
}

std::optional<uint64_t> FileLength(const std::string& path) {
    uint64_t nSize = 0;
    if (!RegularFileSize(path.c_str(), &nSize)) return std::nullopt;
    return nSize;
}

// "--width", "--width and --height"
std::string JoinFlags(bool bWidth, bool bHeight) {
    if (bWidth && bHeight) return "--width and --height";
    return bWidth ? "--width" : "--height";
}

// Saturates instead of wrapping: a size or count above INT_MAX becomes INT_MAX, never a negative
// number.
int ClampToInt(uint64_t v) { return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

// Copies the given video values and fills the gaps from the start of the file. Values given by the
// user are never overwritten, even when the stream says otherwise. On false, the argument set may
// be half filled and pError says what was missing.
bool ResolveVideo(const CliOptions& opts, CreateArgs* a, std::string* pError) {
    a->nVideoFlag = opts.nVideoFlag.value_or(opts.szVideoFileName ? 1 : 0);
    a->szVideoFileName = opts.szVideoFileName.value_or("");
    a->nVideoFrameCount = opts.nVideoFrameCount.value_or(0);
    a->szVideoFormat = opts.szVideoFormat.value_or("");
    a->nVideoWidth = opts.nVideoWidth.value_or(0);
    a->nVideoHeight = opts.nVideoHeight.value_or(0);
    a->nVideoFrameRate = opts.nVideoFrameRate.value_or(0);
    // Flag 0 means no video, so nothing further is required or read.
    if (a->nVideoFlag == 0) return true;
    if (!opts.szVideoFileName) {
        *pError = "--video FILE is missing (--video-flag says there is video)";
        return false;
    }
    const std::string& path = a->szVideoFileName;
    // An empty string and 0 can stand for "not given" because the parser refuses an empty format
    // and a width, height or rate of 0.
    const bool bNeedFormat = a->szVideoFormat.empty();
    const bool bNeedWidth = a->nVideoWidth == 0;
    const bool bNeedHeight = a->nVideoHeight == 0;
    const bool bNeedRate = a->nVideoFrameRate == 0;
    // With everything given, the file is not opened here at all.
    if (!bNeedFormat && !bNeedWidth && !bNeedHeight && !bNeedRate) return true;

    std::vector<uint8_t> head;
    std::string reason;
    if (!ReadHead(path, kProbeBytes, &head, &reason)) {
        // The message names the first missing option in this fixed order, so the user learns which
        // value made reading the file necessary.
        const char* first = bNeedFormat ? "--video-format" : bNeedWidth ? "--width" : bNeedHeight ? "--height" : "--fps";
        *pError = std::string(first) + " is missing and " + path + " cannot be read: " + reason;
        return false;
    }
    if (bNeedFormat) {
        switch (DetectVideoKind(head.data(), head.size())) {
        case VideoKind::H264: a->szVideoFormat = "H264"; break;
        case VideoKind::H265: a->szVideoFormat = "H265"; break;
        case VideoKind::Mjpeg: a->szVideoFormat = "MJPEG"; break;
        case VideoKind::Unknown:
            *pError = "--video-format is missing and " + path + " holds neither an Annex B start code nor a JPEG" +
                      " start-of-image marker in its first " + std::to_string(kProbeBytes >> 20) +
                      " MiB; give --video-format H264, H265 or MJPEG";
            return false;
        }
    }
    if (a->szVideoFormat == "H264" || a->szVideoFormat == "H265") {
        if (!bNeedWidth && !bNeedHeight && !bNeedRate) return true;
        VideoProbe probe;
        // The format, given or detected, selects the parser. A wrong --video-format therefore
        // shows up here as a missing parameter set, not as a format error.
        const bool bFound = a->szVideoFormat == "H264" ? ProbeH264(head.data(), head.size(), &probe)
                                                       : ProbeH265(head.data(), head.size(), &probe);
        if (bNeedWidth || bNeedHeight) {
            // Both dimensions must be readable even if just one is missing. The one given on the
            // command line is still kept, because each is assigned under its own test.
            if (!bFound || !probe.bHasSize || probe.nWidth == 0 || probe.nHeight == 0) {
                *pError = JoinFlags(bNeedWidth, bNeedHeight) + " missing and no readable sequence parameter set " +
                          "in the first " + std::to_string(kProbeBytes >> 20) + " MiB of " + path;
                return false;
            }
            if (bNeedWidth) a->nVideoWidth = ClampToInt(probe.nWidth);
            if (bNeedHeight) a->nVideoHeight = ClampToInt(probe.nHeight);
        }
        // With a timestamps file, a stream rate that is absent or too high is no error;
        // nVideoFrameRate stays 0 in that case. This test has to come before the next block, which
        // would turn the same conditions into failures.
        if (bNeedRate && opts.szTimestampsFile && (!bFound || probe.nFrameRate == 0 || probe.nFrameRate > kMaxFrameRate))
            return true; // the times' average rate
        if (bNeedRate) {
            if (!bFound || probe.nFrameRate == 0) {
                *pError = "--fps is missing and " + path +
                          (bFound ? " has no VUI timing in its sequence parameter set"
                                  : " has no readable sequence parameter set") +
                          "; give --fps, e.g. --fps 25 or --fps 29.97";
                return false;
            }
            if (probe.nFrameRate > kMaxFrameRate) {
                *pError = path + " says " + FormatRate(probe.nFrameRate) +
                          " fps in its sequence parameter set: frames would last less than a millisecond, "
                          "the MP4's time unit; give --fps (at most 1000)";
                return false;
            }
            a->nVideoFrameRate = probe.nFrameRate;
        }
        return true;
    }
    // MJPEG
    if (bNeedWidth || bNeedHeight) {
        uint32_t w = 0, h = 0;
        if (!ProbeJpegSize(head.data(), head.size(), &w, &h)) {
            *pError = JoinFlags(bNeedWidth, bNeedHeight) + " missing and no JPEG frame header (SOF) in the first " +
                      std::to_string(kProbeBytes >> 20) + " MiB of " + path;
            return false;
        }
        // A JPEG frame header stores each dimension in 16 bits, so the casts to int cannot
        // overflow.
        if (bNeedWidth) a->nVideoWidth = static_cast<int>(w);
        if (bNeedHeight) a->nVideoHeight = static_cast<int>(h);
    }
    if (bNeedRate && !opts.szTimestampsFile) {
        *pError = "--fps is missing and Motion JPEG carries no frame rate; give --fps, e.g. --fps 25";
        return false;
    }
    return true;
}

// Follows the same scheme as ResolveVideo: copy what was given, stop early if there is no audio or
// no gap, then read the rest from the file. The format must be settled first, since it decides how
// rate and frame count are found.
bool ResolveAudio(const CliOptions& opts, CreateArgs* a, std::string* pError) {
    a->nAudioFlag = opts.nAudioFlag.value_or(opts.szAudioFileName ? 1 : 0);
    a->szAudioFileName = opts.szAudioFileName.value_or("");
    a->szAudioFormat = opts.szAudioFormat.value_or("");
    a->nAudioSampleRate = opts.nAudioSampleRate.value_or(0);
    a->nAudioFrameCount = opts.nAudioFrameCount.value_or(0);
    a->nAudioLength = opts.nAudioLength.value_or(0);
    if (a->nAudioFlag == 0) return true;
    if (!opts.szAudioFileName) {
        *pError = "--audio FILE is missing (--audio-flag says there is audio)";
        return false;
    }
    const std::string& path = a->szAudioFileName;
    const bool bNeedFormat = a->szAudioFormat.empty();
    const bool bNeedRate = a->nAudioSampleRate == 0;
    const bool bNeedFrames = a->nAudioFrameCount == 0;
    if (!bNeedFormat && !bNeedRate && !bNeedFrames) return true;

    std::vector<uint8_t> head;
    std::string reason;
    // Sixteen bytes are enough because only the first ADTS header is parsed here; it takes 7
    // bytes, or 9 with a checksum.
    if (!ReadHead(path, 16, &head, &reason)) {
        const char* first = bNeedFormat ? "--audio-format" : bNeedRate ? "--sample-rate" : "--audio-frames";
        *pError = std::string(first) + " is missing and " + path + " cannot be read: " + reason;
        return false;
    }
    AdtsHeader adts{};
    // Parsed before the format is known because it serves two questions: whether a file without a
    // given format is AAC, and what its sample rate is. For G.711 a false result is normal and is
    // ignored.
    const bool bAdts = ParseAdtsHeader(head.data(), head.size(), &adts);
    if (bNeedFormat) {
        if (!bAdts) {
            *pError = "--audio-format is missing and " + path +
                      " does not begin with an ADTS header; give --audio-format ULAW or ALAW for G.711";
            return false;
        }
        a->szAudioFormat = "AAC_LC";
    }
    const bool bAac = a->szAudioFormat == "AAC_LC";
    if (bNeedRate) {
        if (!bAac) {
            *pError = "--sample-rate is missing and G.711 carries no rate; give --sample-rate, e.g. 8000";
            return false;
        }
        // A header can parse and still give rate 0, when its frequency index is a reserved one.
        // The message tells that case apart from a file that has no header at its start.
        if (!bAdts || adts.nSampleRate == 0) {
            *pError = "--sample-rate is missing and " + path +
                      (bAdts ? " has a reserved sampling frequency index" : " does not begin with an ADTS header");
            return false;
        }
        a->nAudioSampleRate = static_cast<int>(adts.nSampleRate);
    }
    if (bNeedFrames) {
        uint64_t nFrames = 0;
        // AAC frames vary in length and must be walked one by one through the file, while G.711
        // frames have a fixed size and follow from the file length alone. Counting a long AAC file
        // thus costs a pass over it.
        if (bAac) {
            std::optional<uint64_t> n = CountAdtsFrames(path);
            if (!n) {
                *pError = "--audio-frames is missing and " + path + " cannot be read";
                return false;
            }
            nFrames = *n;
        } else {
            std::optional<uint64_t> len = FileLength(path);
            if (!len) {
                *pError = "--audio-frames is missing and " + path + " cannot be measured";
                return false;
            }
            nFrames = CountG711Frames(*len);
        }
        // A count of 0 would look the same as "not given", and there would be nothing to mux, so
        // it ends here with an error.
        if (nFrames == 0) {
            *pError = "--audio-frames is missing and " + path + " holds no complete audio frame";
            return false;
        }
        a->nAudioFrameCount = ClampToInt(nFrames);
    }
    return true;
}

} // namespace

std::string UsageText() {
    std::string s =
        "Usage: orvex-mp4 [--video FILE] [--audio FILE] -o OUT.mp4 [options]\n"
        "Muxes a raw H.264 / H.265 / Motion JPEG video file and/or a raw AAC (ADTS) /\n"
        "G.711 audio file into one MP4 through Create_MP4. Values left out are read\n"
        "from the streams where they say them.\n\nOptions:\n";
    for (const FlagSpec& f : kFlags) {
        std::string left = "  ";
        if (f.szAlias) left += std::string(f.szAlias) + ", ";
        left += std::string(f.szName) + " " + f.szMetavar;
        // Help texts start at column 34. A left part of 32 characters, such as the one for
        // --video-format, is padded and keeps a gap of two; at 33, as for --audio-format, the help
        // moves to a line of its own with the same indent.
        if (left.size() < 33) left.resize(34, ' ');
        else left += "\n" + std::string(34, ' ');
        s += left + f.szHelp + "\n";
    }
    for (const SwitchSpec& f : kSwitches) {
        std::string left = std::string("  ") + (f.szAlias ? std::string(f.szAlias) + ", " : "") + f.szName;
        // Switches have no value name and fit the column. resize would cut off a left part longer
        // than 34 characters, so a much longer switch name needs the line break used for the flags
        // above.
        left.resize(34, ' ');
        s += left + f.szHelp + "\n";
    }
    s += "  --version                       print the version\n"
         "  -h, --help                      this text\n"
         "\nAn existing output file is replaced only with -y; on a terminal, without -y\n"
         "or -n, orvex-mp4 asks. By default it prints one summary line when the MP4 is\n"
         "written and, on a failure, the lines that say why (on stderr); on a terminal\n"
         "it shows the progress on stderr.\n"
         "\nThe output is opened for writing before anything is written: a file you may\n"
         "not write, or a symbolic link in a sticky world-writable directory (such as\n"
         "/tmp) owned by neither you nor the directory's owner, is refused. The MP4 is\n"
         "written to OUT.mp4.orvex-XXXXXX beside the output and takes its place when the\n"
         "run ends; an existing output keeps its owner, group and mode (where a rename\n"
         "cannot keep them or its hard links, or the directory is not writable, the\n"
         "finished file is copied into it in place).\n"
         "\nExit status: 0 when the MP4 was written. 1 otherwise: a file that sat at the\n"
         "output path stays as it was and the temporary file is removed; without one,\n"
         "what was muxed before the failure stays under the output name. SIGINT,\n"
         "SIGTERM and SIGHUP remove the temporary file, keep the output path as it was\n"
         "and end the program by the signal (128 + N in a shell).\n"
         "Example: orvex-mp4 --video in.h264 --audio in.aac -o out.mp4\n";
    return s;
}

// Works in three passes, so help wins over version and both win over any error elsewhere on the
// line. pOut is reset first and filled from left to right; a repeated option keeps its last value.
// After Error, pOut may hold the options read before the bad one.
ParseOutcome ParseCommandLine(int argc, const char* const* argv, CliOptions* pOut, std::string* pError) {
    *pOut = CliOptions{};
    for (int i = 1; i < argc; ++i)
        if (IsHelp(argv[i])) return ParseOutcome::Help;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--version") return ParseOutcome::Version;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Switches match on the whole word only. "--verbose=1" is thus no switch, and it ends as
        // an unknown option because no flag has that name either.
        if (const SwitchSpec* sw = FindSwitch(arg)) {
            sw->pfnSet(pOut);
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> inlineValue;
        if (arg.size() > 2 && arg.substr(0, 2) == "--") {
            // The split is at the first equals sign, so "--video=a=b.h264" gives the name
            // "--video" and the value "a=b.h264". Short aliases are not split: "-o=x" is looked up
            // as it stands and fails.
            size_t eq = arg.find('=');
            if (eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
            }
        }
        const FlagSpec* f = FindFlag(name);
        if (!f) {
            *pError = (arg.size() > 1 && arg[0] == '-') ? "unknown option " + std::string(arg)
                                                        : "unexpected argument \"" + std::string(arg) + "\"";
            return ParseOutcome::Error;
        }
        std::string_view value;
        // An inline value is taken whatever it begins with, which makes "--video=--odd.h264" the
        // way to pass a file name that starts with two dashes.
        if (inlineValue) {
            value = *inlineValue;
        } else {
            // A following flag is not taken as this one's value.
            if (i + 1 >= argc || FindFlag(argv[i + 1]) || FindSwitch(argv[i + 1]) ||
                std::string_view(argv[i + 1]).substr(0, 2) == "--") {
                *pError = std::string(f->szName) + " needs a value (" + f->szMetavar + ")";
                return ParseOutcome::Error;
            }
            // Advancing i consumes the value, so the loop does not read it as an option. A single
            // dash is let through unless the word is a known option, so "--video-flag -1" works.
            value = argv[++i];
        }
        if (f->pText) {
            // Empty text is refused because an empty string later means "not given". Numbers need
            // no such test: an empty one fails to parse in TakeNumber.
            if (value.empty()) {
                *pError = std::string(f->szName) + " needs a value (" + f->szMetavar + ")";
                return ParseOutcome::Error;
            }
            std::optional<std::string> v = TakeValue(*f, value, pError);
            if (!v) return ParseOutcome::Error;
            pOut->*(f->pText) = std::move(*v);
        } else {
            int v = 0;
            if (!TakeNumber(*f, value, &v, pError)) return ParseOutcome::Error;
            pOut->*(f->pNumber) = v;
        }
    }
    return ParseOutcome::Run;
}

// Returns the rate in thousandths, from a fraction or a decimal number. Signs, spaces, exponents,
// ".5" and "25." are refused, because each part must consist of at least one digit and nothing
// else.
std::optional<int> ParseFrameRate(std::string_view text) {
    uint64_t nResult = 0;
    const size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        uint64_t num = 0, den = 0;
        if (!ParseDigits(text.substr(0, slash), 1000000000ull, &num) ||
            !ParseDigits(text.substr(slash + 1), 1000000000ull, &den) || den == 0)
            return std::nullopt;
        // Adding half the divisor rounds to the nearest thousandth: 30000/1001 gives 30000500 /
        // 1001 = 29970. With both parts limited to 1000000000, the product stays far below the
        // 64-bit limit.
        nResult = (num * 1000 + den / 2) / den;
    } else {
        const size_t dot = text.find('.');
        std::string_view whole = text.substr(0, dot);
        std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        uint64_t ip = 0, fp = 0, scale = 1;
        // The limit on the whole part is 2147484, just over what fits in an int as thousandths. It
        // bounds the 64-bit arithmetic below, and the exact range check follows at the end.
        if (!ParseDigits(whole, INT_MAX / 1000 + 1, &ip)) return std::nullopt;
        if (dot != std::string_view::npos) {
            if (frac.empty()) return std::nullopt;
            // Nine digits decide the rounding to thousandths; the rest must still be digits.
            for (char c : frac)
                if (c < '0' || c > '9') return std::nullopt;
            std::string_view kept = frac.substr(0, 9);
            if (!ParseDigits(kept, 999999999ull, &fp)) return std::nullopt;
            for (size_t k = 0; k < kept.size(); ++k) scale *= 10;
        }
        // For "29.97", ip is 29, fp is 97 and scale is 100, so (2997 * 1000 + 50) / 100 = 29970.
        // At nine decimals the largest intermediate value is about 2.1e18, which still fits in 64
        // bits.
        nResult = ((ip * scale + fp) * 1000 + scale / 2) / scale;
    }
    // Very small rates round to 0, as 0.0004 does, and are refused here because 0 means "no rate"
    // to the callers.
    if (nResult == 0 || nResult > static_cast<uint64_t>(INT_MAX)) return std::nullopt;
    return static_cast<int>(nResult);
}

// Checks that need no file come first, then video, then audio. pArgs is reset at the start and is
// complete only when true is returned.
bool ResolveArgs(const CliOptions& opts, CreateArgs* pArgs, std::string* pError) {
    *pArgs = CreateArgs{};
    if (!opts.szOutputFileName) {
        *pError = "-o OUT.mp4 is missing";
        return false;
    }
    // A lone --video-flag or --audio-flag gets past this test on purpose of the more exact
    // message: ResolveVideo or ResolveAudio then says which file is missing.
    if (!opts.szVideoFileName && !opts.szAudioFileName && !opts.nVideoFlag && !opts.nAudioFlag) {
        *pError = "nothing to mux: give --video FILE and/or --audio FILE";
        return false;
    }
    pArgs->szOutputFileName = *opts.szOutputFileName;
    pArgs->nFrameCountFactor = opts.nFrameCountFactor.value_or(0);
    pArgs->bExactTiming = opts.szTiming.value_or("exact") == "exact";
    if (opts.szFragment) {
        char* pEnd = nullptr;
        const double f = std::strtod(opts.szFragment->c_str(), &pEnd);
        // *pEnd catches trailing text such as "2s". The range test is written as a negation so
        // that NaN, for which every comparison is false, is refused too.
        if (opts.szFragment->empty() || !pEnd || *pEnd || !(f >= 0.1 && f <= 3600.0)) {
            *pError = "--fragment takes seconds from 0.1 to 3600";
            return false;
        }
        // Rounds to the nearest millisecond: 2.5 gives 2500. The upper bound of 3600 seconds gives
        // 3600000, well within 32 bits.
        pArgs->nFragmentMs = static_cast<uint32_t>(f * 1000.0 + 0.5);
    }
    if (opts.bFinalize && !opts.szFragment) {
        *pError = "--finalize finishes a fragmented recording: give --fragment SECONDS too";
        return false;
    }
    pArgs->bFinalize = opts.bFinalize;
    // The second call runs only if the first succeeds, so pError holds the video problem when both
    // streams have one.
    return ResolveVideo(opts, pArgs, pError) && ResolveAudio(opts, pArgs, pError);
}

// Expects resolved arguments. A stream whose flag is 0 is left out, and the comma appears only
// when both are present.
std::string DescribeArgs(const CreateArgs& a) {
    std::string s;
    if (a.nVideoFlag != 0)
        s += "video " + a.szVideoFormat + " " + std::to_string(a.nVideoWidth) + "x" +
             std::to_string(a.nVideoHeight) + " at " + FormatRate(a.nVideoFrameRate) + " fps (" +
             a.szVideoFileName + ")";
    if (a.nAudioFlag != 0) {
        if (!s.empty()) s += ", ";
        s += "audio " + a.szAudioFormat + " " + std::to_string(a.nAudioSampleRate) + " Hz, " +
             std::to_string(a.nAudioFrameCount) + " frames (" + a.szAudioFileName + ")";
    }
    return s + " -> " + a.szOutputFileName;
}

VideoKind DetectVideoKind(const uint8_t* p, size_t n) {
    if (!p) return VideoKind::Unknown;
    // Bytes in front of the first picture are skipped, as Create_MP4's
    // cutters skip them: what comes first, a start code or a JPEG
    // start-of-image marker, tells the format.
    size_t nLeft = 0;
    const uint8_t* pNal = AnnexBFirstUnit(p, n, &nLeft);
    const size_t nSoi = FindSoiPair(p, n);
    // FindSoiPair reports "not found" as n. pNal points behind the three-byte start code 00 00 01,
    // so subtracting 3 gives the position where that code begins, which is what the marker's
    // offset must be compared with. A marker at 0 with a start code at 500 is Motion JPEG.
    if (nSoi < n && (!pNal || nSoi < static_cast<size_t>(pNal - p) - 3)) return VideoKind::Mjpeg;
    if (!pNal) return VideoKind::Unknown;
    return AnnexBCodingOf(pNal, nLeft) == AnnexBCoding::H265 ? VideoKind::H265 : VideoKind::H264;
}

// A rate too large for an int becomes 0, which callers read as "the stream gives no rate".
int FrameRateFromTiming(uint32_t nNumUnitsInTick, uint32_t nTimeScale) {
    const uint32_t r = H264FrameRate1000(1, nNumUnitsInTick, nTimeScale);
    return r > static_cast<uint32_t>(INT_MAX) ? 0 : static_cast<int>(r);
}

// Walks the units until the first sequence parameter set and lets that one decide: if it does not
// parse, the search ends with false instead of trying a later one. pOut is reset first, so a rate
// of 0 after success means that the set carried no usable timing.
bool ProbeH264(const uint8_t* p, size_t n, VideoProbe* pOut) {
    if (!p || !pOut) return false;
    *pOut = VideoProbe{};
    AnnexBUnit u;
    for (size_t at = 0; AnnexBNextUnit(p, n, at, &u); at = u.nEnd) {
        // The low five bits of an H.264 NAL header are its type, and 7 is the sequence parameter
        // set. The bounds test comes first because a start code at the very end of the buffer
        // leaves no header byte to read.
        if (u.nHeader >= n || (p[u.nHeader] & 0x1F) != 7) continue;
        SpsInfo info{};
        const uint32_t len = static_cast<uint32_t>(std::min<size_t>(u.nEnd - u.nHeader, UINT32_MAX));
        if (!ParseSps(p + u.nHeader, len, &info)) return false;
        pOut->bHasSize = info.bHasSize != 0;
        pOut->nWidth = info.nWidth;
        pOut->nHeight = info.nHeight;
        if (info.bTimingInfoPresent) pOut->nFrameRate = FrameRateFromTiming(info.nNumUnitsInTick, info.nTimeScale);
        return true;
    }
    return false;
}

bool ProbeH265(const uint8_t* p, size_t n, VideoProbe* pOut) {
    if (!p || !pOut) return false;
    *pOut = VideoProbe{};
    // Remembers the rate of the latest readable VPS met before the SPS. Streams send the VPS
    // first, so one pass is enough for the fallback; a VPS behind the first SPS is never looked
    // at.
    uint32_t nVpsRate = 0;
    AnnexBUnit u;
    for (size_t at = 0; AnnexBNextUnit(p, n, at, &u); at = u.nEnd) {
        if (u.nHeader + 1 >= n) continue; // no room for the two header bytes
        const uint8_t* pNal = p + u.nHeader;
        const uint32_t len = static_cast<uint32_t>(std::min<size_t>(u.nEnd - u.nHeader, UINT32_MAX));
        const uint8_t nType = HevcNalType(pNal);
        HevcVpsInfo vps;
        if (nType == kHevcNalVps && ParseHevcVps(pNal, len, &vps))
            nVpsRate = HevcFrameRate1000(vps.bTimingInfoPresent, vps.nNumUnitsInTick, vps.nTimeScale);
        if (nType != kHevcNalSps) continue;
        HevcSpsInfo sps;
        // As with H.264, the first parameter set decides, and an unreadable one ends the probe.
        if (!ParseHevcSps(pNal, len, &sps)) return false;
        pOut->bHasSize = true;
        pOut->nWidth = sps.nWidth;
        pOut->nHeight = sps.nHeight;
        // the SPS's VUI timing, else the VPS's
        const uint32_t nRate = HevcFrameRate1000(sps.bTimingInfoPresent, sps.nNumUnitsInTick, sps.nTimeScale);
        // A zero rate from the SPS covers both missing and unusable timing, and in either case the
        // VPS rate is used. If that is 0 too, the caller sees no rate.
        const uint32_t nPick = nRate ? nRate : nVpsRate;
        pOut->nFrameRate = nPick > static_cast<uint32_t>(INT_MAX) ? 0 : static_cast<int>(nPick);
        return true;
    }
    return false;
}

// The outputs are written only on success, so a caller's values survive a failure. A frame header
// with a zero dimension counts as a failure.
bool ProbeJpegSize(const uint8_t* p, size_t n, uint32_t* pWidth, uint32_t* pHeight) {
    if (!p || !pWidth || !pHeight) return false;
    const size_t nSoi = FindSoiPair(p, n); // bytes in front of the first picture are skipped
    if (nSoi >= n) return false;
    uint32_t w = 0, h = 0;
    if (JpegReadFrameHeader(p + nSoi, n - nSoi, &w, &h) != 1 || w == 0 || h == 0) return false;
    *pWidth = w;
    *pHeight = h;
    return true;
}

// Steps from frame to frame by the length each header gives and never loads the whole file. An
// empty result means the file could not be opened, measured or positioned; a file without valid
// frames gives 0 instead.
std::optional<uint64_t> CountAdtsFrames(const std::string& path) {
    const std::optional<uint64_t> len = FileLength(path);
    if (!len) return std::nullopt;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return std::nullopt;
    constexpr size_t kBlock = 1u << 20;
    std::vector<uint8_t> buf(kBlock);
    uint64_t nBufStart = 0, nBufLen = 0, nOffset = 0, nCount = 0;
    auto cutter = std::make_unique<FrameCutter>();
    auto cut = std::make_unique<CutFrame>();
    FrameCutterReset(cutter.get(), CodecRowOf(ORVEX_CODEC_AAC), *len);
    // Six bytes are the least that hold an ADTS frame length, which ends in the sixth byte of the
    // header. Fewer bytes at the end of the file cannot be a frame and are not counted.
    while (nOffset + 6 <= *len) {
        // The block is read again, starting at the current frame, as soon as its first six bytes
        // are not all in memory. With a block covering 0 to 1048576 and a frame at 1048573, the
        // next read starts at 1048573, so no header is split between two blocks.
        if (nOffset < nBufStart || nOffset + 6 > nBufStart + nBufLen) {
            if (fseeko(f.get(), static_cast<off_t>(nOffset), SEEK_SET) != 0) return std::nullopt;
            nBufStart = nOffset;
            nBufLen = std::fread(buf.data(), 1, kBlock, f.get());
            if (nBufLen < 6) break; // the file shrank
        }
        // The frame as Create_MP4's cutter measures it.
        size_t nWant = 0;
        // The cutter is reset once for the file, then told the file offset of each frame before it
        // cuts. The pointer passed next must match that offset, hence the subtraction of
        // nBufStart.
        FrameCutterBegin(cutter.get(), nOffset);
        FrameCutterCut(cutter.get(), buf.data() + (nOffset - nBufStart), static_cast<size_t>(nBufStart + nBufLen - nOffset),
                       true, cut.get(), &nWant);
        const uint64_t nFrameLength = cut->nSize;
        // Size 0 means no frame was recognised, and going on would loop forever at the same
        // offset. A last frame that runs past the end of the file is left out of the count. Either
        // way, the frames counted so far are returned.
        if (nFrameLength == 0 || nOffset + nFrameLength > *len) break;
        ++nCount;
        nOffset += nFrameLength;
    }
    return nCount;
}

// The text may stand anywhere in the path, and case matters: "a.mp4.part" passes, "a.MP4" does
// not.
bool CheckOutputName(const std::string& path, std::string* pError) {
    if (path.find(".mp4") != std::string::npos) return true;
    *pError = "-o " + path + ": the output name must contain \".mp4\" (lower case), e.g. -o out.mp4";
    return false;
}

namespace {

// The length is tested before the comparison, so callers may ask for any offset, even in a buffer
// shorter than the signature.
bool Has(const uint8_t* p, size_t n, size_t at, const char* sz) {
    const size_t len = std::strlen(sz);
    return at + len <= n && std::memcmp(p + at, sz, len) == 0;
}

// In MP4 and QuickTime files a four-byte box size comes first, so the type is looked for at offset
// 4.
bool IsMp4BoxType(const uint8_t* p, size_t n) {
    for (const char* sz : {"ftyp", "moov", "mdat", "free", "wide", "skip", "pnot"})
        if (Has(p, n, 4, sz)) return true;
    return false;
}

// A file that begins as an Annex B stream: the first NAL unit's header tells
// H.265 from H.264 (annexb_coding.h); anything that is not H.265 is taken as
// H.264. Bytes in front of the first start code are not looked past: raw
// G.711 may hold one anywhere.
InputKind AnnexBKind(const uint8_t* p, size_t n) {
    size_t nLeft = 0;
    // Requires the start code at the very beginning, unlike DetectVideoKind, which skips leading
    // bytes. That one runs on a file already given as video, while this one also judges audio.
    const uint8_t* pNal = AnnexBBeginsWithStartCode(p, n) ? AnnexBFirstUnit(p, n, &nLeft) : nullptr;
    if (!pNal) return InputKind::Unknown;
    return AnnexBCodingOf(pNal, nLeft) == AnnexBCoding::H265 ? InputKind::H265 : InputKind::H264;
}

} // namespace

// The order matters: long, distinctive signatures are tested first, two-byte sync patterns later,
// and the Annex B check last. A new kind belongs in front of any looser test that its files could
// also pass.
InputKind IdentifyInput(const uint8_t* p, size_t n) {
    if (!p || n == 0) return InputKind::Empty;
    // RIFF files share their first four bytes, and the form type at offset 8 tells WAV from AVI.
    // Anything else stays a plain RIFF file.
    if (Has(p, n, 0, "RIFF") || Has(p, n, 0, "RIFX") || Has(p, n, 0, "RF64")) {
        if (Has(p, n, 8, "WAVE")) return InputKind::Wav;
        if (Has(p, n, 8, "AVI ")) return InputKind::Avi;
        return InputKind::Riff;
    }
    if (IsMp4BoxType(p, n)) return InputKind::Mp4;
    if (n >= 4 && p[0] == 0x1A && p[1] == 0x45 && p[2] == 0xDF && p[3] == 0xA3) {
        // WebM and Matroska begin with the same four bytes and differ in the document type, a
        // string near the start. Only the first 64 bytes are searched, so that later content
        // cannot match by chance.
        for (size_t i = 4; i + 4 <= n && i < 64; ++i)
            if (Has(p, n, i, "webm")) return InputKind::WebM;
        return InputKind::Matroska;
    }
    if (Has(p, n, 0, "fLaC")) return InputKind::Flac;
    if (Has(p, n, 0, "OggS")) return InputKind::Ogg;
    if (Has(p, n, 0, "ID3")) return InputKind::Mp3;
    // MPEG-TS: a sync byte every 188 bytes (two at least).
    if (p[0] == 0x47 && n > 188 && p[188] == 0x47 && (n <= 376 || p[376] == 0x47)) return InputKind::MpegTs;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xD8) return InputKind::Jpeg;
    // The mask keeps the sync bits and the two layer bits, which are 0 in ADTS. FF F1 gives F0 and
    // matches; FF FB, a common MP3 start, gives F2 and goes on to the next test, which demands a
    // nonzero layer.
    if (n >= 2 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) return InputKind::Adts;
    // An MPEG audio frame header: sync, a layer, a valid bitrate and sampling rate.
    if (n >= 3 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x06) != 0 && (p[2] >> 4) != 15 &&
        ((p[2] >> 2) & 3) != 3)
        return InputKind::Mp3;
    return AnnexBKind(p, n);
}

// The texts are written to follow "FILE is". The switch has no default, so compilers that check
// enum switches can point out a kind without a text; the return after it covers values outside the
// enum.
const char* DescribeInputKind(InputKind e) {
    switch (e) {
    case InputKind::Unknown: return "of no known kind";
    case InputKind::Empty: return "empty";
    case InputKind::H264: return "a raw H.264 stream";
    case InputKind::H265: return "a raw H.265 (HEVC) stream";
    case InputKind::Jpeg: return "Motion JPEG (JPEG pictures)";
    case InputKind::Adts: return "AAC audio in ADTS frames";
    case InputKind::Wav: return "a WAV file";
    case InputKind::Riff: return "a RIFF file";
    case InputKind::Avi: return "an AVI file";
    case InputKind::Mp4: return "an MP4/QuickTime file";
    case InputKind::Matroska: return "a Matroska file";
    case InputKind::WebM: return "a WebM file";
    case InputKind::MpegTs: return "an MPEG transport stream";
    case InputKind::Mp3: return "MP3 (MPEG audio)";
    case InputKind::Flac: return "a FLAC file";
    case InputKind::Ogg: return "an Ogg file";
    }
    return "of no known kind";
}

namespace {

// Mp3 is not in this list, so CheckInput treats it separately when it decides how much a signature
// counts.
bool IsContainer(InputKind e) {
    switch (e) {
    case InputKind::Wav: case InputKind::Riff: case InputKind::Avi: case InputKind::Mp4:
    case InputKind::Matroska: case InputKind::WebM: case InputKind::MpegTs: case InputKind::Ogg:
    case InputKind::Flac:
        return true;
    default:
        return false;
    }
}

bool IsVideoStream(InputKind e) { return e == InputKind::H264 || e == InputKind::H265 || e == InputKind::Jpeg; }

const char kVideoTakes[] = "--video takes raw H.264 or H.265 (Annex B) or Motion JPEG";
const char kAudioTakes[] = "--audio takes raw AAC-LC in ADTS frames or headerless G.711 (u-law, A-law)";

// Starts with a semicolon because it is appended to a sentence that names the file and its kind.
// The sample rate in the second command matches the --sample-rate value suggested after it.
std::string AudioConversion(const std::string& path) {
    return std::string("; ") + kAudioTakes + ". Convert it: ffmpeg -i " + path +
           " -map 0:a:0 -c:a aac -f adts audio.aac, or to G.711: ffmpeg -i " + path +
           " -map 0:a:0 -ar 8000 -ac 1 -c:a pcm_mulaw -f mulaw audio.ulaw (then --audio-format ULAW"
           " --sample-rate 8000)";
}

// What is wrong with giving a file of kind e with --video; "" when nothing.
std::string VideoRefusal(const std::string& path, InputKind e, const std::string& szFormat) {
    // The message is built up front, but an empty string is still what tells the caller that the
    // file is acceptable.
    const std::string what = path + " is " + DescribeInputKind(e);
    switch (e) {
    case InputKind::H265:
        return szFormat == "H264" || szFormat == "MJPEG" ? what + ", but --video-format says " + szFormat : "";
    case InputKind::Adts:
        return what + ", audio: give it with --audio";
    // WAV and FLAC also count as containers, so they must be caught here to get the audio advice
    // rather than the command for extracting video.
    case InputKind::Mp3: case InputKind::Wav: case InputKind::Flac:
        return what + ", audio, not video" + AudioConversion(path);
    case InputKind::H264:
        return szFormat == "MJPEG" || szFormat == "H265" ? what + ", but --video-format says " + szFormat : "";
    case InputKind::Jpeg:
        return szFormat == "H264" || szFormat == "H265" ? what + ", but --video-format says " + szFormat : "";
    default:
        break;
    }
    // Kinds that are neither listed above nor containers fall through to acceptance, among them
    // Unknown. A video file with bytes in front of its first start code is such a case, and it may
    // still be muxed.
    if (IsContainer(e))
        return what + ", a container; " + kVideoTakes + ". Take its video out with: ffmpeg -i " + path +
               " -map 0:v:0 -c:v copy -bsf:v h264_mp4toannexb -f h264 video.h264 (H.264 inside; "
               "-c:v libx264 instead of -c:v copy converts other codecs)";
    return "";
}

// The same for --audio. Headerless G.711 may begin with any bytes: with
// its format given, only signatures that raw audio does not happen to begin
// with count (bStrong).
std::string AudioRefusal(const std::string& path, InputKind e, bool bStrong, const std::string& szFormat) {
    const std::string what = path + " is " + DescribeInputKind(e);
    // This has to come before the other tests: u-law or A-law data that happens to begin with FF
    // F1 looks like ADTS, and the user's stated format must win over that chance match.
    if ((szFormat == "ULAW" || szFormat == "ALAW") && !bStrong) return "";
    // ADTS is accepted with no format given or with AAC_LC. A contradicting G.711 format has
    // already left above unless bStrong is set.
    if (e == InputKind::Adts)
        return szFormat.empty() || szFormat == "AAC_LC" ? "" : what + ", but --audio-format says " + szFormat;
    if (IsVideoStream(e)) return what + ", video: give it with --video";
    if (e == InputKind::Mp3 || e == InputKind::Wav || e == InputKind::Flac) return what + AudioConversion(path);
    if (IsContainer(e)) return what + ", a container" + AudioConversion(path);
    return "";
}

} // namespace

// Refuses a file by what it is before looking at what it holds: open error, directory, not a
// regular file, read error, empty, then its kind. szFlag serves as text in the messages and also
// selects the video or audio rules. An empty szFormat means that the user gave none.
bool CheckInput(const char* szFlag, const std::string& path, const std::string& szFormat, std::string* pError) {
    const std::string where = std::string(szFlag) + " " + path;
    // The farthest byte IdentifyInput tests at a fixed offset is 376, for the transport stream, so
    // this buffer leaves ample room for the start code and header that the Annex B check reads.
    uint8_t aHead[4096];
    const InputHead head = ReadInputHead(path.c_str(), aHead, sizeof aHead);
    if (head.nOpenError != 0) {
        *pError = "cannot read " + where + ": " + std::strerror(head.nOpenError);
        return false;
    }
    if (head.bDirectory) {
        *pError = where + " is a directory, not a file";
        return false;
    }
    if (!head.bRegular) {
        *pError = where + " is not a regular file (a pipe or device cannot be measured)";
        return false;
    }
    const long long nGot = head.nGot;
    // A negative count marks a failed read and must be sorted out before the value is converted to
    // size_t, where it would become a huge length.
    if (nGot < 0) {
        *pError = "cannot read " + where + ": " + std::strerror(head.nReadError);
        return false;
    }
    if (nGot == 0) {
        *pError = where + " is empty";
        return false;
    }
    const InputKind e = IdentifyInput(aHead, static_cast<size_t>(nGot));
    const bool bVideo = std::strcmp(szFlag, "--video") == 0;
    // An "ID3" tag counts as strong evidence, while an MP3 recognised by its frame sync alone does
    // not, since raw G.711 may begin with those few bits. So a file starting FF FB passes with
    // --audio-format ULAW, and one starting with "ID3" is refused.
    const bool bStrong = IsContainer(e) || (e == InputKind::Mp3 && Has(aHead, static_cast<size_t>(nGot), 0, "ID3"));
    const std::string why = bVideo ? VideoRefusal(path, e, szFormat) : AudioRefusal(path, e, bStrong, szFormat);
    if (why.empty()) return true;
    *pError = why + "; nothing written";
    return false;
}

} // namespace orvex_cli
