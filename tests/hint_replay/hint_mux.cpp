// hint_mux: builds a hinted MP4 through the muxer's public header alone.
//
//   hint_mux [--h264 F | --hevc F | --m4v F] [--aac F] [--fps N] [--offsets F] [--moov-first] -o OUT.mp4
//
// Every given stream is registered with an RTP hint track; frames of all
// streams are written interleaved by start time. Video frames last 1000/fps ms,
// AAC frames 1024 samples (the sample rate should make that whole milliseconds).
// --offsets names a text file with one signed composition offset in ms per
// video frame, in decode order (presentation minus decode time).
#include "orvex_muxer.h"
#include "hevc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One coded picture or one ADTS frame. For H.264 and HEVC, abData holds rewritten 4-byte start
// codes; MPEG-4 Visual and ADTS bytes are copied from the input unchanged. nOffsetMs stays 0
// unless --offsets is given.
struct Frame {
    Bytes abData; // as the core takes it
    bool bSync = false;
    int32_t nOffsetMs = 0;
};

// nNext is the write loop's cursor into aFrames. The extra entry in anStartMs is the end time of
// the last frame, so each duration is the difference of two neighbours.
struct Stream {
    std::vector<Frame> aFrames;
    std::vector<uint64_t> anStartMs; // one more than frames
    uint32_t nStreamId = 0;
    size_t nNext = 0;
    StreamDesc stDesc{};
};

// Appends to out, so callers pass an empty vector.
bool ReadFile(const std::string& path, Bytes& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

// Start-code positions (3- and 4-byte forms) with the offset of the byte after them.
struct Unit {
    size_t nBegin, nEnd; // payload after the start code
};
// Searching for 00 00 01 finds both start-code forms. In 00 00 00 01 65 88 00 00 00 01 41 the
// matches at 1 and 7 give payload starts 4 and 10. The first unit ends at 7 and is trimmed to 6,
// which drops the extra zero of the second start code.
std::vector<Unit> SplitStartCodes(const Bytes& d) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            starts.push_back(i + 3);
            // Together with the loop's increment this resumes at the first payload byte.
            i += 2;
        }
    std::vector<Unit> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        while (end > starts[k] && d[end - 1] == 0) --end; // zero_byte of the next start code, trailing zeros
        units.push_back({starts[k], end});
    }
    return units;
}

// H.264 Annex B into access units, every NAL unit behind a 4-byte start code.
std::vector<Frame> CutH264(const Bytes& d) {
    std::vector<Frame> frames;
    Frame cur;
    bool bHasSlice = false;
    for (const Unit& u : SplitStartCodes(d)) {
        if (u.nEnd <= u.nBegin) continue;
        const uint8_t type = d[u.nBegin] & 0x1F;
        const bool bSlice = type == 1 || type == 5;
        // first_mb_in_slice follows the one-byte header as an Exp-Golomb code, in which 0 is the
        // single bit 1. A set top bit therefore means the slice begins at macroblock 0, which
        // starts a new picture.
        const bool bFirstSlice = bSlice && u.nEnd > u.nBegin + 1 && (d[u.nBegin + 1] & 0x80);
        // Only a unit that comes after a slice can close the frame, so parameter sets stay with
        // the picture they precede. Types 7, 8, 5, 1, with both slices starting at macroblock 0,
        // become the frames {7, 8, 5} and {1}.
        if (bHasSlice && (bFirstSlice || type == 6 || type == 7 || type == 8 || type == 9)) {
            frames.push_back(cur);
            cur = Frame{};
            bHasSlice = false;
        }
        cur.abData.insert(cur.abData.end(), {0, 0, 0, 1});
        cur.abData.insert(cur.abData.end(), d.begin() + static_cast<long>(u.nBegin), d.begin() + static_cast<long>(u.nEnd));
        bHasSlice |= bSlice;
        cur.bSync |= type == 5;
    }
    // Units after the last picture that contain no slice are dropped here.
    if (bHasSlice) frames.push_back(cur);
    return frames;
}

// HEVC Annex B into access units by the boundary rule of the codec layer,
// every NAL unit behind a 4-byte start code.
std::vector<Frame> CutHevc(const Bytes& d) {
    std::vector<Frame> frames;
    bool bPicture = false;
    for (const Unit& u : SplitStartCodes(d)) {
        // The HEVC NAL header is two bytes long, so anything shorter cannot be classified.
        if (u.nEnd < u.nBegin + 2) continue;
        const uint8_t* p = d.data() + u.nBegin;
        const uint32_t n = static_cast<uint32_t>(u.nEnd - u.nBegin);
        // The boundary rule is consulted only once the current frame holds a VCL unit. Leading
        // parameter sets and the first slice segment after them therefore share a frame.
        if (frames.empty() || (bPicture && HevcStartsAccessUnit(p, n))) {
            frames.emplace_back();
            bPicture = false;
        }
        Frame& cur = frames.back();
        cur.abData.insert(cur.abData.end(), {0, 0, 0, 1});
        cur.abData.insert(cur.abData.end(), p, p + n);
        // Updated after the boundary test, so a unit that opens a frame counts towards the new
        // one.
        bPicture |= HevcIsVcl(HevcNalType(p));
        cur.bSync |= HevcIsIrap(HevcNalType(p));
    }
    return frames;
}

// MPEG-4 Visual elementary stream into frames: a frame ends before the first
// visual object sequence, GOV or VOP start code that follows its VOP.
std::vector<Frame> CutM4v(const Bytes& d) {
    std::vector<Frame> frames;
    size_t begin = 0;
    bool bHasVop = false;
    // Start codes are kept in the frames, and headers ahead of a VOP belong to it. The codes B0,
    // 20, B6, B6, B3, B6 give three frames: {B0, 20, B6}, {B6} and {B3, B6}.
    for (size_t i = 0; i + 4 <= d.size(); ++i) {
        if (!(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)) continue;
        const uint8_t code = d[i + 3];
        if (bHasVop && (code == 0xB0 || code == 0xB3 || code == 0xB6)) {
            frames.push_back(Frame{Bytes(d.begin() + static_cast<long>(begin), d.begin() + static_cast<long>(i)), false});
            begin = i;
            bHasVop = false;
        }
        // Set after the cut, because the VOP that ends one frame is also the VOP of the next.
        if (code == 0xB6) bHasVop = true;
        i += 3;
    }
    if (bHasVop) frames.push_back(Frame{Bytes(d.begin() + static_cast<long>(begin), d.end()), false});
    for (Frame& f : frames)
        for (size_t i = 0; i + 4 < f.abData.size(); ++i)
            if (f.abData[i] == 0 && f.abData[i + 1] == 0 && f.abData[i + 2] == 1 && f.abData[i + 3] == 0xB6) {
                // The VOP coding type is the top two bits after the start code: 0x10 gives 0, an
                // I-VOP, while 0x50 gives 1, a P-VOP.
                f.bSync = (f.abData[i + 4] >> 6) == 0; // I-VOP
                break;
            }
    return frames;
}

// One signed integer per line; false on anything else.
bool ReadOffsets(const std::string& path, std::vector<int32_t>& out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char line[64];
    bool ok = true;
    while (ok && std::fgets(line, sizeof line, f)) {
        char* end = nullptr;
        const long v = std::strtol(line, &end, 10);
        // A blank line fails because strtol consumes nothing, and "40 ms" fails on the space after
        // the number. Accepting the terminator allows a last line without a newline. The range is
        // checked before the value is narrowed to 32 bits.
        ok = end != line && (*end == '\n' || *end == '\0') && v >= INT32_MIN && v <= INT32_MAX;
        out.push_back(static_cast<int32_t>(v));
    }
    std::fclose(f);
    return ok;
}

struct AdtsInfo {
    uint32_t nRate = 0, nProfile = 0, nChannels = 0;
};

// Frames keep their ADTS headers. One malformed header discards the whole result, so the caller
// sees an empty list. info is overwritten by each frame and ends with the values of the last one.
std::vector<Frame> CutAdts(const Bytes& d, AdtsInfo& info) {
    static const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    std::vector<Frame> frames;
    for (size_t at = 0; at + 7 <= d.size();) {
        const uint8_t* p = d.data() + at;
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0 || !(p[1] & 1)) return {}; // CRC-less ADTS only
        // The 13-bit length spans three bytes and includes the header. With low bits 0 in p[3],
        // 0x2E in p[4] and 0xFF in p[5], it is 368 + 7 = 375.
        const uint32_t len = (static_cast<uint32_t>(p[3] & 3) << 11) | (static_cast<uint32_t>(p[4]) << 3) | (p[5] >> 5);
        // The lower bound also guarantees that the loop advances.
        if (len < 7 || at + len > d.size()) return {};
        const uint32_t idx = (p[2] >> 2) & 0xF;
        if (idx > 12) return {};
        info.nRate = rates[idx];
        // ADTS stores the audio object type minus one, so AAC LC appears as 1.
        info.nProfile = p[2] >> 6;
        info.nChannels = ((p[2] & 1u) << 2) | (p[3] >> 6);
        frames.push_back(Frame{Bytes(p, p + len), false});
        at += len;
    }
    return frames;
}

struct Output {
    FILE* f = nullptr;
    uint64_t nEnd = 0; // where a relative write goes
    bool Put(const FileWriteDesc& w, const uint8_t* p) {
        // An absolute write also moves nEnd. After a 4-byte write at position 40, the next
        // relative write goes to 44, so results must be applied in the order the muxer returns
        // them.
        const uint64_t pos = w.bAbsolute == 1 ? w.nPosition : nEnd;
        if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0) return false;
        if (w.nLength && std::fwrite(p, 1, w.nLength, f) != w.nLength) return false;
        nEnd = pos + w.nLength;
        return true;
    }
};

// Returns the exit code 1 so that main can return the call directly; usage errors exit with 2.
int Fail(const char* what, uint32_t status) {
    std::fprintf(stderr, "%s: %s (0x%x)\n", what, Orvex_StatusText(status), status);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string h264, hevc, m4v, aac, offsets, outPath;
    double fps = 25.0;
    bool moovFirst = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the following argument. If there is none it yields an empty string, so a
        // trailing -o is caught by the check for a missing output path.
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--h264") h264 = next();
        else if (a == "--hevc") hevc = next();
        else if (a == "--m4v") m4v = next();
        else if (a == "--aac") aac = next();
        else if (a == "--fps") fps = std::atof(next().c_str());
        else if (a == "--offsets") offsets = next();
        else if (a == "--moov-first") moovFirst = true;
        else if (a == "-o") outPath = next();
        else {
            std::fprintf(stderr,
                         "usage: hint_mux [--h264 F | --hevc F | --m4v F] [--aac F] [--fps N] [--offsets F] [--moov-first] -o OUT\n");
            return 2;
        }
    }
    const int nVideos = !h264.empty() + !hevc.empty() + !m4v.empty();
    if (outPath.empty() || (nVideos == 0 && aac.empty()) || nVideos > 1) {
        std::fprintf(stderr, "need -o and one video and/or one audio input\n");
        return 2;
    }

    // The stream descriptors hold pointers to these structs, and copying a Stream copies only the
    // pointers. They are declared at this level to outlive the blocks that fill them.
    HintParams stHint{};
    VideoParams stVideo{};
    AudioParams stAudio{};
    CodecConfig stAac{};
    std::vector<Stream> streams;
    if (nVideos == 1) {
        Bytes d;
        if (!ReadFile(!h264.empty() ? h264 : !hevc.empty() ? hevc : m4v, d)) return Fail("reading the video", MUX_FAIL);
        Stream s;
        s.aFrames = !h264.empty() ? CutH264(d) : !hevc.empty() ? CutHevc(d) : CutM4v(d);
        if (!offsets.empty()) {
            std::vector<int32_t> an;
            if (!ReadOffsets(offsets, an)) return Fail("reading the offsets", MUX_FAIL);
            // Offsets are matched to frames by index, so the counts must agree exactly.
            if (an.size() != s.aFrames.size()) {
                std::fprintf(stderr, "%zu offsets for %zu video frames\n", an.size(), s.aFrames.size());
                return 1;
            }
            for (size_t i = 0; i < an.size(); ++i) s.aFrames[i].nOffsetMs = an[i];
        }
        const uint32_t frameRate = static_cast<uint32_t>(fps * 1000 + 0.5);
        // Each start is computed from the frame index, so rounding does not accumulate. At 29.97
        // fps frameRate is 29970 and the starts are 0, 33, 66, 100, giving durations of 33, 33 and
        // 34 ms.
        for (size_t i = 0; i <= s.aFrames.size(); ++i) s.anStartMs.push_back(i * 1000000ull / frameRate);
        stVideo = VideoParams{frameRate, 320, 240, 0, 0, 0, 0};
        s.stDesc.nKind = ORVEX_KIND_VIDEO;
        s.stDesc.pKindParams = &stVideo;
        s.stDesc.nCodec = !h264.empty() ? ORVEX_CODEC_H264_BASELINE : !hevc.empty() ? ORVEX_CODEC_HEVC : ORVEX_CODEC_MP4V;
        streams.push_back(s);
    }
    if (!aac.empty()) {
        Bytes d;
        if (!ReadFile(aac, d)) return Fail("reading the audio", MUX_FAIL);
        Stream s;
        AdtsInfo info;
        s.aFrames = CutAdts(d, info);
        // Must precede the start times: with no frames, nRate could still be 0 and would be the
        // divisor below.
        if (s.aFrames.empty()) return Fail("cutting the ADTS stream", MUX_FAIL);
        for (size_t i = 0; i <= s.aFrames.size(); ++i) s.anStartMs.push_back(i * 1024000ull / info.nRate);
        stAudio = AudioParams{0, 0, info.nRate, 0};
        stAac.nProfile = info.nProfile;
        stAac.nChannels = info.nChannels;
        s.stDesc.nKind = ORVEX_KIND_AUDIO;
        s.stDesc.pKindParams = &stAudio;
        s.stDesc.nCodec = ORVEX_CODEC_AAC;
        s.stDesc.pCodecConfig = &stAac;
        streams.push_back(s);
    }
    for (Stream& s : streams) {
        if (s.aFrames.empty()) return Fail("no frames in an input", MUX_FAIL);
        s.stDesc.bHint = 1;
        s.stDesc.pHintParams = &stHint;
    }

    std::vector<EstimateEntry> entries;
    for (const Stream& s : streams) entries.push_back({static_cast<int32_t>(s.aFrames.size()), 1, 0, 0});
    // Addresses are taken only after entries is complete, since growing the vector could move its
    // elements.
    std::vector<const EstimateEntry*> pEntries;
    for (const EstimateEntry& e : entries) pEntries.push_back(&e);
    EstimateInput est{static_cast<uint16_t>(pEntries.size()), pEntries.data()};
    EstimateResult sizes{};
    uint32_t st = Orvex_EstimateBuffSize(&est, &sizes);
    if (st != MUX_OK) return Fail("Orvex_EstimateBuffSize", st);
    // 64-bit elements give the buffers 8-byte alignment, and the extra element covers the
    // remainder: 100 bytes become 13 elements, or 104 bytes.
    std::vector<uint64_t> work(sizes.nWorkAreaSize / 8 + 1), moov(sizes.nMoovBufferSize / 8 + 1);
    size_t largest = 0;
    for (const Stream& s : streams)
        for (const Frame& f : s.aFrames) largest = f.abData.size() > largest ? f.abData.size() : largest;
    Bytes outArea(largest * 2 + 65536);

    OpenParams op{};
    op.pWorkAreaBuffer = work.data();
    op.nWorkAreaSize = sizes.nWorkAreaSize;
    op.pMoovBuffer = moov.data();
    op.nMoovBufferSize = sizes.nMoovBufferSize;
    const uint32_t unity[9] = ORVEX_UNITY_MATRIX;
    std::memcpy(op.anMatrix, unity, sizeof unity);
    op.bMoovFirst = moovFirst ? 1 : 0;
    Instance* mux = Orvex_LibOpen(&op);
    if (!mux) return Fail("Orvex_LibOpen", MUX_FAIL);
    // Iterates by reference because the request points at the stream's own nStreamId, which the
    // write loop later passes back to the muxer.
    for (Stream& s : streams) {
        RegisterRequest reg{&s.nStreamId, &s.stDesc};
        if ((st = Orvex_RegisterStream(mux, &reg)) != MUX_OK) return Fail("Orvex_RegisterStream", st);
    }

    Output out;
    out.f = std::fopen(outPath.c_str(), "wb");
    if (!out.f) return Fail("creating the output", MUX_FAIL);
    BufDesc outDesc{outArea.data(), 0, static_cast<uint32_t>(outArea.size())};
    for (;;) {
        Stream* s = nullptr;
        // Picks the stream whose next frame starts earliest; the strict comparison lets video,
        // added first, win ties. With 25 fps video and 16 kHz AAC the order is V0, A0, V40, A64,
        // V80.
        for (Stream& c : streams)
            if (c.nNext < c.aFrames.size() && (!s || c.anStartMs[c.nNext] < s->anStartMs[s->nNext])) s = &c;
        if (!s) break;
        const size_t i = s->nNext++;
        Frame& f = s->aFrames[i];
        BufDesc in{f.abData.data(), 0, static_cast<uint32_t>(f.abData.size())};
        SampleInfo info{};
        info.nSize = static_cast<uint32_t>(f.abData.size());
        info.nDurationMs = s->anStartMs[i + 1] - s->anStartMs[i];
        info.nFrameType = f.bSync ? 1 : 0;
        info.bEvent = f.bSync ? 1 : 0;
        info.nCompositionOffsetMs = f.nOffsetMs;
        FileWriteDesc res{};
        WriteRequest wr{s->nStreamId, &in, &outDesc, &info, &res};
        if ((st = Orvex_Write(mux, &wr)) != MUX_OK) return Fail("Orvex_Write", st);
        // Every write reuses outArea, so its bytes must reach the file before the next iteration.
        if (!out.Put(res, outArea.data())) return Fail("writing the output", MUX_FAIL);
    }

    uint8_t headers[64];
    BufDesc headersDesc{headers, 0, sizeof headers};
    FileWriteDesc moovWrite{}, headersWrite{};
    CloseRequest cr{&moovWrite, &headersDesc, &headersWrite, nullptr, nullptr};
    if ((st = Orvex_LibClose(&cr, &mux)) != MUX_OK) return Fail("Orvex_LibClose", st);
    // The moov buffer is read after the muxer is closed, so it must stay alive until here. The
    // moov goes out before the headers, because a relative position depends on the write before
    // it.
    if (!out.Put(moovWrite, reinterpret_cast<const uint8_t*>(moov.data())) || !out.Put(headersWrite, headers))
        return Fail("writing the output", MUX_FAIL);
    // fclose flushes buffered data, so a late write error still turns into a failing exit code.
    return std::fclose(out.f) == 0 ? 0 : 1;
}
