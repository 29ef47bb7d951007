// orvex-mp4's flag parser and stream probes: byte fixtures for the edge
// cases, streams made by ffmpeg (tests/cli/make_media.sh) for the real thing.
#include "orvex_mp4_probe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

using namespace orvex_cli;

namespace {

// The environment variable wins over the compiled-in default, so the same binary can be run
// against another media directory. A variable that is set but empty still counts as set, and Media
// would then build paths that start at the root, such as "/name".
std::string MediaDir() {
    const char* d = std::getenv("CLI_MEDIA_DIR");
    return d ? d : CLI_MEDIA_DIR_DEFAULT;
}

std::string Media(const std::string& name) { return MediaDir() + "/" + name; }

// Puts the running test's name in the path, so tests with different names do not overwrite each
// other's files. It works only inside a running test, because current_test_info() returns null
// outside one. The suite name is not part of the path, and the same name asked for twice within
// one test gives the same file.
std::string ScratchPath(const std::string& name) {
    return std::string(CLI_SCRATCH_DIR) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
           "_" + name;
}

// Truncation matters because CountAdtsFrames rewrites one path in a loop, and a shorter case must
// not keep the tail of a longer one. The stream's destructor closes the file on return, so a probe
// can open it straight away.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads the single number stored in a side file next to the media. A file that is missing or holds
// no number yields 0, so a caller has to rule out 0 before it trusts a comparison.
uint64_t ReadPacketCount(const std::string& name) {
    std::ifstream f(Media(name));
    uint64_t n = 0;
    f >> n;
    return n;
}

// Stands in for main's argument pair. The pointers in ptrs refer to the strings held in args, so
// the object must outlive the parse call, and args must not change once ptrs is filled. A copy
// would still point into the strings of the object it was copied from. Unlike a real argv, ptrs
// has no terminating null pointer, so argc() is the sole bound.
struct Argv {
    std::vector<std::string> args;
    std::vector<const char*> ptrs;
    explicit Argv(std::vector<std::string> list) : args(std::move(list)) {
        // The program name takes slot 0, as in a real argv. It has to go in before the pointers
        // are collected, since inserting at the front moves the strings.
        args.insert(args.begin(), "orvex-mp4");
        for (const std::string& s : args) ptrs.push_back(s.c_str());
    }
    int argc() const { return static_cast<int>(ptrs.size()); }
};

// Parses and resolves; returns the error text, empty on success.
std::string Resolve(std::vector<std::string> list, CreateArgs* out) {
    // Runs the two stages in the order the program depends on: ParseCommandLine fills opts, then
    // ResolveArgs turns opts into the final arguments. The "parse: " prefix tells a test which
    // stage stopped.
    Argv av(list);
    CliOptions opts;
    std::string error;
    if (ParseCommandLine(av.argc(), av.ptrs.data(), &opts, &error) != ParseOutcome::Run) return "parse: " + error;
    // An empty string means success to the callers, so a failure that left no message is given a
    // text of its own. Otherwise it would pass as a success.
    if (!ResolveArgs(opts, out, &error)) return error.empty() ? "failed without a message" : error;
    return "";
}

// Exp-Golomb writer for hand-made parameter sets.
struct BitWriter {
    // Bits fill each byte from the top down, and nBits counts the bits written so far. A new zero
    // byte is added when nBits is a multiple of 8, so the last byte is already zero-padded at any
    // moment.
    std::vector<uint8_t> bytes;
    int nBits = 0;
    void Bit(unsigned b) {
        if (nBits % 8 == 0) bytes.push_back(0);
        if (b) bytes.back() |= static_cast<uint8_t>(0x80 >> (nBits % 8));
        ++nBits;
    }
    // Writes the low n bits of v, highest first. With n equal to 0 it writes nothing, which Ue
    // relies on for the value 0.
    void U(unsigned v, int n) {
        for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1u);
    }
    // Writes v + 1 in binary behind as many zero bits as it has digits after the first. For v =
    // 19, x is 20, binary 10100, and len ends at 4, so the output is 0000 10100. For v = 0, x is 1
    // and len stays 0, so the output is the single bit 1.
    void Ue(unsigned v) {
        unsigned x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        U(0, len);
        U(x, len + 1);
    }
};

// Baseline SPS of a 320x240 picture with no VUI at all.
std::vector<uint8_t> SpsWithoutVui() {
    // The field order is fixed by the H.264 syntax, and a field can decide which ones follow.
    // Profile 66 has no chroma format fields, and picture order count type 2 adds none of its own,
    // so changing either value means writing more fields here. The result is the eight bytes 67 42
    // C0 1E DA 05 07 E4. They hold no two zero bytes in a row, so no emulation prevention byte is
    // needed; other values could make one necessary.
    BitWriter w;
    w.U(0x67, 8); // nal header
    w.U(66, 8);   // profile_idc
    w.U(0xC0, 8); // constraint flags
    w.U(30, 8);   // level_idc
    w.Ue(0);      // seq_parameter_set_id
    w.Ue(0);      // log2_max_frame_num_minus4
    w.Ue(2);      // pic_order_cnt_type
    w.Ue(1);      // max_num_ref_frames
    w.U(0, 1);    // gaps_in_frame_num_value_allowed_flag
    // Sizes are stored in macroblocks of 16 pixels, less one: 19 stands for 20 x 16 = 320 columns,
    // and the 14 below for 15 x 16 = 240 rows. With cropping switched off these are the final
    // picture size.
    w.Ue(19);     // pic_width_in_mbs_minus1
    w.Ue(14);     // pic_height_in_map_units_minus1
    w.U(1, 1);    // frame_mbs_only_flag
    w.U(1, 1);    // direct_8x8_inference_flag
    w.U(0, 1);    // frame_cropping_flag
    w.U(0, 1);    // vui_parameters_present_flag
    w.U(1, 1);    // rbsp_stop_one_bit
    while (w.nBits % 8) w.U(0, 1);
    return w.bytes;
}

// Puts a four-byte start code in front of each unit and copies the unit as it is. Nothing is
// escaped, so a unit passed in must not contain a start code pattern itself.
std::vector<uint8_t> AnnexB(std::initializer_list<std::vector<uint8_t>> units) {
    std::vector<uint8_t> out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// frame rates

TEST(FrameRate, ParsesWholeFractionalAndRatioForms) {
    // Expected values are thousandths of a frame per second, held in an int. 30000/1001 is
    // 29.97003 and becomes 29970, while 29.9995 rounds up to 30000. 0.0004 rounds to zero and is
    // refused like a plain 0. The upper bound is the largest int: 2147483.647 just fits and
    // 2147484 does not. Signs, spaces, units and exponents are refused, as is a point without
    // digits on both sides.
    struct Case {
        const char* text;
        std::optional<int> expected;
    } cases[] = {
        {"25", 25000},         {"30", 30000},          {"29.97", 29970},     {"23.976", 23976},
        {"59.94", 59940},      {"30000/1001", 29970},  {"24000/1001", 23976}, {"60000/1001", 59940},
        {"12.5", 12500},       {"0.5", 500},           {"29.9701", 29970},   {"29.9995", 30000},
        {"0.0004", std::nullopt}, {"0", std::nullopt}, {"0/1", std::nullopt}, {"25/0", std::nullopt},
        {"", std::nullopt},    {"-25", std::nullopt},  {"+25", std::nullopt}, {"25fps", std::nullopt},
        {"25.", std::nullopt}, {".5", std::nullopt},   {"2.5.1", std::nullopt}, {"1e3", std::nullopt},
        {" 25", std::nullopt}, {"2147483.647", 2147483647}, {"2147484", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseFrameRate(c.text), c.expected) << "\"" << c.text << "\"";
}

// One frame lasts two timing units, so the rate is scale / (2 x units). For 1001 and 60000 that is
// 60000 / 2002 = 29.970, giving 29970. The result 0 means that no usable rate exists: a zero in
// either field, a rate that rounds to nothing, or one too large for an int.
TEST(FrameRate, FromVuiTimingRoundsToThousandths) {
    struct Case {
        uint32_t units, scale;
        int expected;
    } cases[] = {
        {1, 50, 25000},    {1001, 60000, 29970}, {1, 60, 30000}, {1001, 48000, 23976},
        {1, 120, 60000},   {0, 50, 0},           {1, 0, 0},      {0xFFFFFFFFu, 1, 0},
        {1, 0xFFFFFFFFu, 0}, // 2147483647.5 fps: does not fit
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrameRateFromTiming(c.units, c.scale), c.expected) << c.units << "/" << c.scale;
}

// command line

TEST(CommandLine, HelpWinsOverEverything) {
    // Help is found even when it follows an unknown option or stands before an option that lacks
    // its value. Either of those would be an error without it.
    const std::vector<std::string> lists[] = {{"--help"}, {"-h"}, {"--bogus", "--help"}, {"--video", "x.h264", "-h", "-o"}};
    for (const auto& list : lists) {
        Argv av(list);
        CliOptions opts;
        std::string error;
        EXPECT_EQ(ParseCommandLine(av.argc(), av.ptrs.data(), &opts, &error), ParseOutcome::Help);
    }
    const std::string usage = UsageText();
    // The space after "--video" and "--audio" is deliberate. Without it the search would be
    // satisfied by "--video-format" or "--audio-format", even if the plain flag were missing from
    // the usage text.
    for (const char* flag : {"--video ", "--video-format", "--width", "--height", "--fps", "--video-frames",
                             "--video-flag", "--audio ", "--audio-format", "--sample-rate", "--audio-frames",
                             "--audio-length", "--audio-flag", "-o, --output", "--frame-count-factor", "--help"})
        EXPECT_NE(usage.find(flag), std::string::npos) << flag;
}

TEST(CommandLine, EveryFlagReachesItsField) {
    // Both spellings are used, "--width=640" and a value in the next argument, and "-1" must be
    // taken as a value although it starts with a dash. The numbers differ from one another, so a
    // value stored in the wrong field shows up. Format names are given in lower case and must
    // arrive in upper case.
    Argv av({"--video", "v.h264", "--video-format", "mjpeg", "--width=640", "--height", "480", "--fps", "29.97",
             "--video-frames", "7", "--video-flag", "2", "--audio", "a.raw", "--audio-format", "ulaw",
             "--sample-rate", "8000", "--audio-frames", "12", "--audio-length", "9000", "--audio-flag", "3",
             "-o", "out.mp4", "--frame-count-factor", "-1"});
    CliOptions o;
    std::string error;
    ASSERT_EQ(ParseCommandLine(av.argc(), av.ptrs.data(), &o, &error), ParseOutcome::Run) << error;
    EXPECT_EQ(o.szVideoFileName, "v.h264");
    EXPECT_EQ(o.szVideoFormat, "MJPEG");
    EXPECT_EQ(o.nVideoWidth, 640);
    EXPECT_EQ(o.nVideoHeight, 480);
    EXPECT_EQ(o.nVideoFrameRate, 29970);
    EXPECT_EQ(o.nVideoFrameCount, 7);
    EXPECT_EQ(o.nVideoFlag, 2);
    EXPECT_EQ(o.szAudioFileName, "a.raw");
    EXPECT_EQ(o.szAudioFormat, "ULAW");
    EXPECT_EQ(o.nAudioSampleRate, 8000);
    EXPECT_EQ(o.nAudioFrameCount, 12);
    EXPECT_EQ(o.nAudioLength, 9000);
    EXPECT_EQ(o.nAudioFlag, 3);
    EXPECT_EQ(o.szOutputFileName, "out.mp4");
    EXPECT_EQ(o.nFrameCountFactor, -1);

    // The raw values travel unchanged: no probing for flags other than 1
    // when everything is given.
    CreateArgs a;
    ASSERT_TRUE(ResolveArgs(o, &a, &error)) << error;
    EXPECT_EQ(a.nVideoFlag, 2);
    EXPECT_EQ(a.nVideoFrameCount, 7);
    EXPECT_EQ(a.nAudioFlag, 3);
    EXPECT_EQ(a.nAudioLength, 9000);
    EXPECT_EQ(a.nFrameCountFactor, -1);
}

TEST(CommandLine, RefusesWithAMessageNamingTheFlag) {
    // The expected text is a substring, so some cases pin just the flag and the quoted value.
    // "--video" followed by "--audio" counts as having no value, while "-5" after "--height" is
    // read as a value and refused for its range. The short "-o" is reported under its long name.
    // An unknown option keeps its "=3" in the message, since it was not recognised as a flag with
    // a value.
    struct Case {
        std::vector<std::string> args;
        const char* expected; // substring of the error
    };
    const Case cases[] = {
        {{"--width"}, "--width needs a value"},
        {{"--video", "--audio", "a.aac"}, "--video needs a value"},
        {{"-o"}, "--output needs a value"},
        {{"--video="}, "--video needs a value"},
        {{"--fps", "abc"}, "--fps: \"abc\" is not a frame rate"},
        {{"--fps", "0"}, "--fps: \"0\""},
        {{"--width", "0"}, "--width: \"0\" is not a whole number above 0"},
        {{"--height", "-5"}, "--height: \"-5\""},
        {{"--width", "12x"}, "--width: \"12x\""},
        {{"--width", "99999999999"}, "--width: \"99999999999\""},
        {{"--sample-rate", "44.1"}, "--sample-rate: \"44.1\""},
        {{"--video-format", "H266"}, "--video-format: \"H266\" is not H264, H265 or MJPEG"},
        {{"--audio-format", "mp3"}, "--audio-format: \"mp3\" is not AAC_LC, ULAW or ALAW"},
        {{"--audio-length", "-1"}, "--audio-length: \"-1\""},
        {{"--bogus", "1"}, "unknown option --bogus"},
        {{"--video-width=3"}, "unknown option --video-width=3"},
        {{"-x"}, "unknown option -x"},
        {{"in.h264"}, "unexpected argument \"in.h264\""},
    };
    for (const Case& c : cases) {
        Argv av(c.args);
        CliOptions opts;
        std::string error;
        EXPECT_EQ(ParseCommandLine(av.argc(), av.ptrs.data(), &opts, &error), ParseOutcome::Error) << c.expected;
        EXPECT_NE(error.find(c.expected), std::string::npos) << "got: " << error;
    }
}

TEST(CommandLine, NegativeNumbersAreValuesAndLastFlagWins) {
    // Repeating a flag is no error, and the later value replaces the earlier one. This also holds
    // across spellings: "--fps 25" gives way to "--fps=30000/1001", which is 29970.
    Argv av({"--frame-count-factor", "-3", "--fps", "25", "--fps=30000/1001", "-o", "a.mp4", "-o", "b.mp4"});
    CliOptions o;
    std::string error;
    ASSERT_EQ(ParseCommandLine(av.argc(), av.ptrs.data(), &o, &error), ParseOutcome::Run) << error;
    EXPECT_EQ(o.nFrameCountFactor, -3);
    EXPECT_EQ(o.nVideoFrameRate, 29970);
    EXPECT_EQ(o.szOutputFileName, "b.mp4");
}

// probes on byte fixtures

TEST(DetectVideoKind, LooksAtTheFirstBytes) {
    // The H.265 cases depend on both header bytes. In 0x40 0x01 the type is 0x40 >> 1 = 32, a VPS,
    // with layer 0 and TemporalId 0. In 0x40 0x09 the second byte gives 0x09 >> 3 = layer 1, so it
    // does not count as H.265. Slice types 19 (0x26) and 21 (0x2A) can open an H.265 stream. A
    // unit that does not pass as H.265 is reported as H264, so that answer is also the fallback
    // after a start code.
    struct Case {
        std::vector<uint8_t> bytes;
        VideoKind expected;
    } cases[] = {
        {{0, 0, 0, 1, 0x67}, VideoKind::H264},
        {{0, 0, 1, 0x67}, VideoKind::H264},
        {{0, 0, 0, 0, 0, 0, 1, 0x09}, VideoKind::H264}, // leading_zero_8bits
        {{0xFF, 0xD8, 0xFF, 0xE0}, VideoKind::Mjpeg},
        {{0, 0, 0, 1, 0x40, 0x01}, VideoKind::H265},       // VPS
        {{0, 0, 1, 0x46, 0x01, 0x50}, VideoKind::H265},    // access unit delimiter
        {{0, 0, 0, 1, 0x26, 0x01, 0xAF}, VideoKind::H265}, // IDR slice first
        {{0, 0, 0, 1, 0x2A, 0x01, 0xAF}, VideoKind::H265}, // CRA slice first
        {{0, 0, 0, 1, 0x26, 0x02, 0xAF}, VideoKind::H264}, // no IRAP slice of TemporalId 1
        {{0, 0, 0, 1, 0x40, 0x09}, VideoKind::H264},       // a VPS of layer 1 is no stream start
        {{0, 1, 0x67}, VideoKind::Unknown},
        {{0, 0, 0, 0}, VideoKind::Unknown},
        {{0x47, 0x40, 0x00}, VideoKind::Unknown}, // an MPEG-TS packet
        {{0xFF}, VideoKind::Unknown},
        {{}, VideoKind::Unknown},
        {{0x12, 0, 0, 0, 1}, VideoKind::Unknown}, // a start code with no unit behind it
        // Bytes in front of the first picture are skipped, as Create_MP4 skips them.
        {{0x12, 0x34, 0, 0, 1, 0x67}, VideoKind::H264},
        {{0x12, 0x34, 0, 0, 0, 1, 0x40, 0x01}, VideoKind::H265},
        {{0x12, 0x00, 0xFF, 0xD8, 0xFF, 0xE0}, VideoKind::Mjpeg},
        {{0xFF, 0xD8, 0xFF, 0xC4, 0, 0, 1, 0x67}, VideoKind::Mjpeg},  // a start code inside the picture
        {{0x12, 0, 0, 1, 0x67, 0xFF, 0xD8}, VideoKind::H264},         // an SOI pair inside a unit
    };
    for (const Case& c : cases)
        EXPECT_EQ(DetectVideoKind(c.bytes.data(), c.bytes.size()), c.expected) << ::testing::PrintToString(c.bytes);
    // 200 junk bytes (no zero among them) in front of an H.265 stream.
    std::vector<uint8_t> junk(200, 0xA5);
    // The start code begins at offset 200, so the search has to go well past the first few bytes
    // and must still tell H.265 from H.264 there.
    for (uint8_t b : {0, 0, 0, 1, 0x40, 0x01, 0x0C}) junk.push_back(b);
    EXPECT_EQ(DetectVideoKind(junk.data(), junk.size()), VideoKind::H265);
}

// The signatures, and what must not be mistaken for them.
TEST(IdentifyInput, NamesTheFileByItsSignature) {
    // Takes ints so that character literals and values above 127 can stand in one braced list
    // without a narrowing error; each is cut to a byte when it is stored.
    auto bytes = [](std::initializer_list<int> l, size_t nPad = 0) {
        std::vector<uint8_t> v;
        for (int b : l) v.push_back(static_cast<uint8_t>(b));
        v.resize(v.size() + nPad, 0x11);
        return v;
    };
    // Copies the text without its terminating null, then pads with zero bytes, so that a short
    // signature such as "ID3" is followed by more data.
    auto text = [](const char* sz, size_t nPad = 8) {
        std::vector<uint8_t> v(sz, sz + std::char_traits<char>::length(sz));
        v.resize(v.size() + nPad, 0);
        return v;
    };
    // Transport stream packets are 188 bytes long, so the sync byte is placed at 0, 188 and 376.
    // The buffer of 400 bytes is just long enough to hold the third one.
    std::vector<uint8_t> ts(400, 0x11), ts1(400, 0x11);
    ts[0] = ts[188] = ts[376] = 0x47;
    ts1[0] = 0x47; // one sync byte alone is no transport stream
    // Several kinds begin with the byte 0xFF and differ in a few bits of the next one. ADTS has
    // both layer bits clear, as in 0xF1 and 0xF9, while MP3 has them set to 01, as in 0xFB. A run
    // of 0xFF bytes is u-law silence and must match neither. RIFF and Matroska files share their
    // first bytes too, and are told apart by the type name further in.
    struct Case {
        const char* szName;
        std::vector<uint8_t> data;
        InputKind expected;
    } cases[] = {
        {"wav", bytes({'R', 'I', 'F', 'F', 0x24, 8, 0, 0, 'W', 'A', 'V', 'E'}), InputKind::Wav},
        {"avi", bytes({'R', 'I', 'F', 'F', 0x24, 8, 0, 0, 'A', 'V', 'I', ' '}), InputKind::Avi},
        {"other riff", bytes({'R', 'I', 'F', 'F', 0x24, 8, 0, 0, 'W', 'E', 'B', 'P'}), InputKind::Riff},
        {"mp4", bytes({0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}), InputKind::Mp4},
        {"mov without ftyp", bytes({0, 0, 0, 0x08, 'w', 'i', 'd', 'e'}), InputKind::Mp4},
        {"mkv", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x82, 0x88, 'm', 'a', 't', 'r'}), InputKind::Matroska},
        {"webm", bytes({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'}), InputKind::WebM},
        {"ts", ts, InputKind::MpegTs},
        {"one ts sync", ts1, InputKind::Unknown},
        {"flac", text("fLaC"), InputKind::Flac},
        {"ogg", text("OggS"), InputKind::Ogg},
        {"mp3 id3", text("ID3"), InputKind::Mp3},
        {"mp3 frame", bytes({0xFF, 0xFB, 0x90, 0x64}), InputKind::Mp3},
        {"adts", bytes({0xFF, 0xF1, 0x50, 0x80}), InputKind::Adts},
        {"adts mpeg-2", bytes({0xFF, 0xF9, 0x50, 0x80}), InputKind::Adts},
        {"jpeg", bytes({0xFF, 0xD8, 0xFF, 0xE0}), InputKind::Jpeg},
        {"g711 silence", bytes({0xFF, 0xFF, 0xFF, 0xFF}), InputKind::Unknown},
        {"g711 a-law silence", bytes({0xD5, 0xD5, 0xD5}), InputKind::Unknown},
        {"h264 sps", bytes({0, 0, 0, 1, 0x67, 0x42}), InputKind::H264},
        {"h264 aud", bytes({0, 0, 0, 1, 0x09, 0xF0}), InputKind::H264},
        {"h264 sei", bytes({0, 0, 1, 0x06, 0x05}), InputKind::H264},
        {"h265 vps", bytes({0, 0, 0, 1, 0x40, 0x01}), InputKind::H265},
        {"h265 sps", bytes({0, 0, 0, 1, 0x42, 0x01}), InputKind::H265},
        {"h265 aud", bytes({0, 0, 1, 0x46, 0x01}), InputKind::H265},
        {"h265 prefix sei", bytes({0, 0, 0, 1, 0x4E, 0x01}), InputKind::H265},
        {"h265 vps of layer 1", bytes({0, 0, 0, 1, 0x40, 0x09}), InputKind::H264},
        {"empty", {}, InputKind::Empty},
        {"text", text("hello world"), InputKind::Unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IdentifyInput(c.data.data(), c.data.size()), c.expected) << c.szName;
}

TEST(CommandLine, SwitchesVersionAndOutputName) {
    struct Case {
        std::vector<std::string> args;
        // Three states are needed: empty means that neither switch was given, which the tool must
        // be able to tell from an explicit "-n", stored as false.
        std::optional<bool> bOverwrite;
        Verbosity eVerbosity;
    } cases[] = {
        {{}, std::nullopt, Verbosity::Normal},
        {{"-y"}, true, Verbosity::Normal},
        {{"--overwrite", "-q"}, true, Verbosity::Quiet},
        {{"-n", "--verbose"}, false, Verbosity::Verbose},
        {{"-y", "--no-overwrite", "-v", "--quiet"}, false, Verbosity::Quiet}, // the last one wins
    };
    for (const Case& c : cases) {
        std::vector<std::string> list = c.args;
        // The file flags come after the switches on purpose. A switch that wrongly took the next
        // argument as its value would swallow "--video", and the file name check below would fail.
        list.insert(list.end(), {"--video", "v.h264", "-o", "out.mp4"});
        Argv av(list);
        CliOptions o;
        std::string error;
        ASSERT_EQ(ParseCommandLine(av.argc(), av.ptrs.data(), &o, &error), ParseOutcome::Run) << error;
        EXPECT_EQ(o.bOverwrite, c.bOverwrite) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.eVerbosity, c.eVerbosity) << ::testing::PrintToString(c.args);
        EXPECT_EQ(o.szVideoFileName, "v.h264");
    }
    // The version request also wins over an unknown option in front of it, as help does.
    Argv version({"--bogus", "--version"});
    CliOptions o;
    std::string error;
    EXPECT_EQ(ParseCommandLine(version.argc(), version.ptrs.data(), &o, &error), ParseOutcome::Version);
    // A known switch is not accepted as a file name, so "--video -y" reports a missing value
    // instead of looking for a file called "-y".
    Argv switchAsValue({"--video", "-y"});
    EXPECT_EQ(ParseCommandLine(switchAsValue.argc(), switchAsValue.ptrs.data(), &o, &error), ParseOutcome::Error);
    EXPECT_NE(error.find("--video needs a value"), std::string::npos) << error;
    // 1000.5 frames per second leaves 0.9995 ms for one frame, which is refused. The message
    // differs from the one for text that is not a rate at all.
    Argv tooFast({"--fps", "1000.5"});
    EXPECT_EQ(ParseCommandLine(tooFast.argc(), tooFast.ptrs.data(), &o, &error), ParseOutcome::Error);
    EXPECT_NE(error.find("less than a millisecond"), std::string::npos) << error;

    // The name needs ".mp4" somewhere, not at its end, so a directory name or a longer suffix will
    // do. The comparison is case-sensitive, and "mp4" without the dot is refused.
    for (const char* sz : {"a.mp4", "dir.mp4/x", "clip.mp4.part", "/tmp/a b.mp4"}) EXPECT_TRUE(CheckOutputName(sz, &error)) << sz;
    for (const char* sz : {"a.MP4", "a.mov", "a.mp", "mp4"}) {
        EXPECT_FALSE(CheckOutputName(sz, &error)) << sz;
        EXPECT_NE(error.find("must contain \".mp4\""), std::string::npos) << error;
    }
}

TEST(ProbeJpegSize, WalksSegmentsToTheFrameHeader) {
    // A segment's length field counts its own two bytes, so the 4 here covers the length and the
    // two data bytes. This is also why a length of 1, used in a case below, cannot be valid.
    const std::vector<uint8_t> app0 = {0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB};
    // Height comes before width in a frame header: 0x00BB is 187 and 0x014D is 333. The length
    // says 17 bytes, but the fixture stops after the component count, so the probe must not demand
    // the whole segment before it reads the size.
    const std::vector<uint8_t> sof = {0x00, 0x11, 8, 0x00, 0xBB, 0x01, 0x4D, 3}; // 333x187
    // push_back rather than insert: g++ 12 warns falsely on small inserts.
    auto jpeg = [&](const std::vector<uint8_t>& head, uint8_t marker, bool withSof = true) {
        std::vector<uint8_t> v = {0xFF, 0xD8};
        for (uint8_t b : head) v.push_back(b);
        if (withSof) {
            v.push_back(0xFF);
            v.push_back(marker);
            for (uint8_t b : sof) v.push_back(b);
        }
        return v;
    };
    // Marker 0xC4 lies among the frame header markers but introduces Huffman tables, so the walk
    // has to step over it. A scan or an end of image before a frame header ends the search without
    // a size, even though a valid header follows in those fixtures.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool found;
    } cases[] = {
        {"baseline after APP0", jpeg(app0, 0xC0), true},
        {"extended", jpeg({}, 0xC1), true},
        {"progressive", jpeg(app0, 0xC2), true},
        {"fill bytes before the marker", jpeg({0xFF, 0xFF}, 0xC0), true},
        {"DHT is not a frame header", jpeg({0xFF, 0xC4, 0x00, 0x02}, 0xC0), true},
        {"bytes before the first SOI", [&] {
             std::vector<uint8_t> v = {0x00, 0x12};
             for (uint8_t b : jpeg(app0, 0xC0)) v.push_back(b);
             return v;
         }(), true},
        {"scan before any frame header", jpeg({0xFF, 0xDA, 0x00, 0x02}, 0xC0), false},
        {"end of image first", jpeg({0xFF, 0xD9}, 0xC0), false},
        {"segment length 1", jpeg({0xFF, 0xE0, 0x00, 0x01}, 0xC0), false},
        {"garbage between segments", jpeg({0x12}, 0xC0), false},
        {"no frame header at all", jpeg(app0, 0xC0, false), false},
        {"APP0 runs past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 0x01}, false},
        {"no SOI", {0xFF, 0xC0, 0x00, 0x11, 8, 0x00, 0xBB, 0x01, 0x4D}, false},
    };
    for (const Case& c : cases) {
        uint32_t w = 0, h = 0;
        ASSERT_EQ(ProbeJpegSize(c.bytes.data(), c.bytes.size(), &w, &h), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(w, 333u) << c.what;
            EXPECT_EQ(h, 187u) << c.what;
        }
    }
    // Every truncation before the width's last byte fails cleanly instead of
    // reading on (the fixture ends one byte after the width).
    const std::vector<uint8_t> good = jpeg(app0, 0xC0);
    // The good fixture has 18 bytes and the width ends at index 16. The longest cut is n = 16,
    // which holds indexes 0 to 15 and so lacks just the low byte of the width.
    for (size_t n = 0; n + 1 < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
        uint32_t w = 0, h = 0;
        EXPECT_FALSE(ProbeJpegSize(cut.data(), cut.size(), &w, &h)) << n;
    }
}

TEST(ProbeH264, FindsTheSpsBehindOtherUnits) {
    const std::vector<uint8_t> aud = {0x09, 0xF0};
    const std::vector<uint8_t> sei = {0x06, 0x05, 0x01, 0x00, 0x80};
    // The delimiter and the SEI come first, so the probe has to pass over units until it meets the
    // SPS, and a PPS follows it. The size must come out as 320 x 240 from the macroblock counts.
    const std::vector<uint8_t> stream = AnnexB({aud, sei, SpsWithoutVui(), {0x68, 0xCE, 0x38, 0x80}});
    VideoProbe probe;
    ASSERT_TRUE(ProbeH264(stream.data(), stream.size(), &probe));
    EXPECT_TRUE(probe.bHasSize);
    EXPECT_EQ(probe.nWidth, 320u);
    EXPECT_EQ(probe.nHeight, 240u);
    EXPECT_EQ(probe.nFrameRate, 0); // no VUI: the stream does not say

    // An IDR slice without a preceding SPS carries no picture size, so the probe has to return
    // false instead of reporting a size of zero.
    const std::vector<uint8_t> noSps = AnnexB({aud, sei, {0x65, 0x88, 0x84}});
    EXPECT_FALSE(ProbeH264(noSps.data(), noSps.size(), &probe));
}

TEST(CountAdtsFrames, WalksFrameLengthsLikeTheCutter) {
    // 7-byte header with aac_frame_length n, padded to n bytes.
    auto frame = [](uint32_t n) {
        // The 13-bit length is spread over three bytes: two bits in the fourth, eight in the
        // fifth, three at the top of the sixth. For n = 371 these are 0x80, 0x2E and 0x7F. The
        // largest length that fits is 8191.
        std::vector<uint8_t> f = {0xFF, 0xF1, 0x50, static_cast<uint8_t>(0x80 | ((n >> 11) & 3)),
                                  static_cast<uint8_t>(n >> 3), static_cast<uint8_t>(((n & 7) << 5) | 0x1F), 0xFC};
        f.resize(std::max<uint32_t>(n, 7), 0x21);
        return f;
    };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    std::vector<uint8_t> truncated = cat({frame(371), frame(200)});
    // Dropping one byte leaves 199 of the second frame's 200, so only the first frame counts.
    truncated.resize(truncated.size() - 1);
    std::vector<uint8_t> big; // crosses the 1 MiB read blocks
    // 400 frames of 8191 bytes make 3276400 bytes, a little over three blocks. A block is 128 x
    // 8192 bytes, so frames do not line up with the block edges and some straddle them.
    for (int i = 0; i < 400; ++i) {
        const std::vector<uint8_t> f = frame(8191);
        big.insert(big.end(), f.begin(), f.end());
    }
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint64_t expected;
    } cases[] = {
        {"three frames", cat({frame(371), frame(300), frame(9)}), 3},
        {"truncated last frame is not fed", truncated, 1},
        {"zero length stops the walk", cat({frame(20), {0xFF, 0xF1, 0x50, 0x80, 0, 0x1F, 0xFC}, frame(20)}), 1},
        {"five bytes are too few for a header", {0xFF, 0xF1, 0x50, 0x80, 0x2E}, 0},
        {"empty file", {}, 0},
        {"largest frames across blocks", big, 400},
    };
    for (const Case& c : cases) {
        // Every case reuses the same file, so each run counts what the WriteFile call just before
        // it stored.
        const std::string path = ScratchPath("adts.aac");
        WriteFile(path, c.bytes);
        EXPECT_EQ(CountAdtsFrames(path), std::optional<uint64_t>(c.expected)) << c.what;
    }
    // A file that cannot be opened gives no value, while an empty file gives the count 0. Callers
    // can thus tell the two apart.
    EXPECT_EQ(CountAdtsFrames(ScratchPath("missing.aac")), std::nullopt);
}

// resolution against streams made by ffmpeg

TEST(ResolveVideo, ReadsSizeAndRateFromTheFirstSps) {
    struct Case {
        const char* file;
        // The rate is in thousandths, as Create_MP4 receives it. Sizes are those after cropping:
        // H.264 codes whole macroblocks, so a width of 1918 is stored as 1920 with two columns cut
        // off. The odd size 321 x 241 is possible because 4:4:4 has no halved chroma planes.
        int width, height, rate;
    } cases[] = {
        {"high_320x240_25.h264", 320, 240, 25000},
        {"main_1918x1078_2997.h264", 1918, 1078, 29970}, // cropped right and bottom
        {"base_1280x720_30.h264", 1280, 720, 30000},
        {"yuv444_321x241_24.h264", 321, 241, 24000},        // 4:4:4 crops in single pixels
        {"interlaced_1920x1080_25.h264", 1920, 1080, 25000}, // field coding: map units of two rows
        {"aud_640x360_60.h264", 640, 360, 60000},           // delimiter in front of the SPS
    };
    for (const Case& c : cases) {
        CreateArgs a;
        ASSERT_EQ(Resolve({"--video", Media(c.file), "-o", "out.mp4"}, &a), "") << c.file;
        EXPECT_EQ(a.nVideoFlag, 1);
        EXPECT_EQ(a.szVideoFormat, "H264") << c.file;
        EXPECT_EQ(a.nVideoWidth, c.width) << c.file;
        EXPECT_EQ(a.nVideoHeight, c.height) << c.file;
        EXPECT_EQ(a.nVideoFrameRate, c.rate) << c.file;
        EXPECT_EQ(a.nVideoFrameCount, 0) << "Create_MP4 counts the frames itself";
    }
}

// H.265: the format from the first NAL header, the size from the SPS with its
// conformance window, the rate from the VUI timing.
TEST(ResolveVideo, ReadsH265SizeAndRate) {
    struct Case {
        const char* file;
        int width, height, rate;
    } cases[] = {
        {"main_1918x1078_2997.h265", 1918, 1078, 29970},
        {"main10_320x240_25.h265", 320, 240, 25000}, // behind an access unit delimiter
    };
    for (const Case& c : cases) {
        CreateArgs a;
        ASSERT_EQ(Resolve({"--video", Media(c.file), "-o", "out.mp4"}, &a), "") << c.file;
        EXPECT_EQ(a.szVideoFormat, "H265") << c.file;
        EXPECT_EQ(a.nVideoWidth, c.width) << c.file;
        EXPECT_EQ(a.nVideoHeight, c.height) << c.file;
        EXPECT_EQ(a.nVideoFrameRate, c.rate) << c.file;
    }
    CreateArgs a;
    EXPECT_EQ(Resolve({"--video", Media("main10_320x240_25.h265"), "--video-format", "h265", "-o", "o.mp4"}, &a), "");
    EXPECT_EQ(a.szVideoFormat, "H265");
    std::string err;
    // CheckInput compares the file's signature with the stated format. An empty format means that
    // none was given, so a raw H.265 stream passes with it. A conflict is refused in both
    // directions, and the message names what the file is as well as what the flag claimed.
    EXPECT_TRUE(CheckInput("--video", Media("main10_320x240_25.h265"), "H265", &err)) << err;
    EXPECT_TRUE(CheckInput("--video", Media("main10_320x240_25.h265"), "", &err)) << err;
    EXPECT_FALSE(CheckInput("--video", Media("main10_320x240_25.h265"), "H264", &err));
    EXPECT_NE(err.find("is a raw H.265 (HEVC) stream, but --video-format says H264"), std::string::npos) << err;
    EXPECT_FALSE(CheckInput("--video", Media("high_320x240_25.h264"), "H265", &err));
    EXPECT_NE(err.find("is a raw H.264 stream, but --video-format says H265"), std::string::npos) << err;
}

TEST(ResolveVideo, GivenValuesWinAndSpareTheRead) {
    CreateArgs a;
    ASSERT_EQ(Resolve({"--video", Media("high_320x240_25.h264"), "--width", "640", "--fps", "50", "-o", "o.mp4"}, &a),
              "");
    // Each value is resolved on its own. The given width of 640 replaces the 320 in the stream,
    // while the height stays at the stream's 240; nothing is scaled to keep the proportions.
    EXPECT_EQ(a.nVideoWidth, 640);
    EXPECT_EQ(a.nVideoHeight, 240);
    EXPECT_EQ(a.nVideoFrameRate, 50000);

    // Everything given: the file is not opened, so Create_MP4 reports on it.
    ASSERT_EQ(Resolve({"--video", "/nonexistent.h264", "--video-format", "H264", "--width", "2", "--height", "2",
                       "--fps", "1", "-o", "o.mp4"},
                      &a),
              "");
    EXPECT_EQ(a.szVideoFileName, "/nonexistent.h264");
}

TEST(ResolveVideo, MotionJpegSizeFromTheFrameHeader) {
    CreateArgs a;
    // The rate has to be given because Motion JPEG carries none. The format and the size still
    // come from the file.
    ASSERT_EQ(Resolve({"--video", Media("mjpeg_333x187.mjpeg"), "--fps", "12.5", "-o", "o.mp4"}, &a), "");
    EXPECT_EQ(a.szVideoFormat, "MJPEG");
    EXPECT_EQ(a.nVideoWidth, 333);
    EXPECT_EQ(a.nVideoHeight, 187);
    EXPECT_EQ(a.nVideoFrameRate, 12500);
}

TEST(ResolveAudio, ReadsRateAndCountsFrames) {
    struct Case {
        const char* file;
        int rate;
    } cases[] = {
        {"aac_44100_stereo", 44100},
        {"aac_8000_mono", 8000},
        {"aac_48000_stereo", 48000},
    };
    for (const Case& c : cases) {
        CreateArgs a;
        const std::string file = std::string(c.file) + ".aac";
        ASSERT_EQ(Resolve({"--audio", Media(file), "-o", "o.mp4"}, &a), "") << c.file;
        EXPECT_EQ(a.nVideoFlag, 0);
        EXPECT_EQ(a.nAudioFlag, 1);
        EXPECT_EQ(a.szAudioFormat, "AAC_LC");
        EXPECT_EQ(a.nAudioSampleRate, c.rate) << c.file;
        // The expected count comes from a separate file, not from the code under test. The check
        // for more than zero stops a missing count file from matching a frame count that is
        // wrongly zero.
        const uint64_t packets = ReadPacketCount(std::string(c.file) + ".packets");
        ASSERT_GT(packets, 0u);
        EXPECT_EQ(static_cast<uint64_t>(a.nAudioFrameCount), packets) << c.file;
    }

    CreateArgs a;
    // G.711 data has no header, so format and rate must both be given. The frame count can still
    // be derived, since it depends on the file's size alone.
    ASSERT_EQ(Resolve({"--audio", Media("ulaw_2500.ulaw"), "--audio-format", "ULAW", "--sample-rate", "8000", "-o",
                       "o.mp4"},
                      &a),
              "");
    EXPECT_EQ(a.nAudioFrameCount, 3); // 1024 + 1024 + 452
}

TEST(ResolveArgs, CommonCaseNeedsOnlyTheFiles) {
    CreateArgs a;
    ASSERT_EQ(Resolve({"--video", Media("high_320x240_25.h264"), "--audio", Media("aac_44100_stereo.aac"), "-o",
                       "out.mp4"},
                      &a),
              "");
    EXPECT_EQ(a.nVideoFlag, 1);
    EXPECT_EQ(a.szVideoFormat, "H264");
    EXPECT_EQ(a.nVideoWidth, 320);
    EXPECT_EQ(a.nVideoHeight, 240);
    EXPECT_EQ(a.nVideoFrameRate, 25000);
    EXPECT_EQ(a.nAudioFlag, 1);
    EXPECT_EQ(a.szAudioFormat, "AAC_LC");
    EXPECT_EQ(a.nAudioSampleRate, 44100);
    EXPECT_EQ(static_cast<uint64_t>(a.nAudioFrameCount), ReadPacketCount("aac_44100_stereo.packets"));
    // Audio length and frame count factor are passed on as 0 when not given. Neither is an error,
    // unlike a missing size or rate.
    EXPECT_EQ(a.nAudioLength, 0);
    EXPECT_EQ(a.szOutputFileName, "out.mp4");
    EXPECT_EQ(a.nFrameCountFactor, 0);
}

TEST(ResolveArgs, ValueNeitherGivenNorFoundNamesTheFlag) {
    const std::string noVui = ScratchPath("novui.h264");
    // Each fixture lacks one particular thing. This one has a size but no timing, so only the rate
    // is reported missing. The next starts like H.264 but has no SPS, so the format is found and
    // the size is not. The text file has no recognisable format, and the empty one yields no audio
    // frames.
    WriteFile(noVui, AnnexB({SpsWithoutVui(), {0x68, 0xCE, 0x38, 0x80}}));
    const std::string noSps = ScratchPath("nosps.h264");
    WriteFile(noSps, AnnexB({{0x09, 0xF0}, {0x65, 0x88, 0x84, 0x00, 0x21}}));
    const std::string text = ScratchPath("text.bin");
    WriteFile(text, {'h', 'e', 'l', 'l', 'o', '\n'});
    const std::string empty = ScratchPath("empty.raw");
    WriteFile(empty, {});
    const std::string mjpeg = Media("mjpeg_333x187.mjpeg");
    const std::string ulaw = Media("ulaw_2500.ulaw");
    const std::string aac = Media("aac_44100_stereo.aac");

    // A stated format overrides detection: the Motion JPEG file declared as H264 is searched for
    // an SPS, so its size goes missing even though its frame header holds one. Audio is resolved
    // as well when the video is complete, and a complete audio track does not hide a missing video
    // rate. Where one of two values is given, the message names just the other.
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {{"--video", Media("high_320x240_25.h264")}, "-o OUT.mp4 is missing"},
        {{"-o", "o.mp4"}, "nothing to mux"},
        {{"--video", noVui, "-o", "o.mp4"}, "--fps is missing"},
        {{"--video", noSps, "-o", "o.mp4"}, "--width and --height missing"},
        {{"--video", noSps, "--width", "64", "-o", "o.mp4"}, "--height missing"},
        {{"--video", noSps, "--width", "64", "--height", "64", "-o", "o.mp4"}, "--fps is missing"},
        {{"--video", text, "-o", "o.mp4"}, "--video-format is missing"},
        {{"--video", mjpeg, "-o", "o.mp4"}, "--fps is missing and Motion JPEG"},
        {{"--video", mjpeg, "--video-format", "H264", "-o", "o.mp4"}, "--width and --height missing"},
        {{"--video", "/nonexistent.h264", "-o", "o.mp4"}, "--video-format is missing and /nonexistent.h264 cannot be read"},
        {{"--video-flag", "1", "-o", "o.mp4"}, "--video FILE is missing"},
        {{"--audio", ulaw, "-o", "o.mp4"}, "--audio-format is missing"},
        {{"--audio", ulaw, "--audio-format", "ALAW", "-o", "o.mp4"}, "--sample-rate is missing and G.711"},
        {{"--audio", text, "--audio-format", "AAC_LC", "-o", "o.mp4"}, "--sample-rate is missing"},
        {{"--audio", text, "--audio-format", "AAC_LC", "--sample-rate", "8000", "-o", "o.mp4"},
         "--audio-frames is missing"},
        {{"--audio", empty, "--audio-format", "ULAW", "--sample-rate", "8000", "-o", "o.mp4"},
         "--audio-frames is missing"},
        {{"--audio", "/nonexistent.aac", "-o", "o.mp4"}, "--audio-format is missing and /nonexistent.aac cannot be read"},
        {{"--audio-flag", "1", "-o", "o.mp4"}, "--audio FILE is missing"},
        {{"--video", Media("high_320x240_25.h264"), "--audio", ulaw, "-o", "o.mp4"}, "--audio-format is missing"},
        {{"--video", mjpeg, "--audio", aac, "-o", "o.mp4"}, "--fps is missing"},
    };
    for (const Case& c : cases) {
        Argv av(c.args);
        CliOptions opts;
        std::string error;
        // Parsing has to succeed first, so that the failure checked below is known to come from
        // ResolveArgs and not from the parser.
        ASSERT_EQ(ParseCommandLine(av.argc(), av.ptrs.data(), &opts, &error), ParseOutcome::Run) << error;
        CreateArgs a;
        EXPECT_FALSE(ResolveArgs(opts, &a, &error)) << c.expected;
        EXPECT_NE(error.find(c.expected), std::string::npos) << "want \"" << c.expected << "\", got: " << error;
    }
}

} // namespace
