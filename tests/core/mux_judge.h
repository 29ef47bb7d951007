// Files assembled from Orvex_Write and Orvex_LibClose the way a host writes
// them, and ffprobe/ffmpeg as judges of them: the composition and HEVC tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ingest_fixture.h"

// ffmpeg and ffprobe, the judges, are programs of the Linux side: the
// Windows build of these tests (under wine) leaves the cases that need them
// to the Linux build of the same tests.
#if defined(_WIN32)
#define ORVEX_NEEDS_FFMPEG() GTEST_SKIP() << "needs ffmpeg, which the Linux build of this test runs"
#else
#define ORVEX_NEEDS_FFMPEG() static_cast<void>(0)
#endif

namespace ingest_test {

// Assembles a finished file in memory from a fixture's writes and its close, and reads finished
// files back through external tools. WriteAndClose sends the frames through Muxer::Write, places
// each piece with PutAt, and adds the moov box and the final headers once the close has succeeded.
// Packets and FrameHashes run ffprobe and ffmpeg through Capture and parse the text line by line.
// They take a path, so the bytes in Muxed must be on disk before either is called.
struct Frame {
    Bytes aData;
    uint32_t nDurationMs;
    int32_t nOffsetMs;
    uint32_t nFrameType;
};

struct Muxed {
    uint32_t nCloseStatus = 0;
    Bytes aFile;
    uint64_t nMoovAt = 0;
    uint32_t nMoovLength = 0;
};

// Grows the file with zero bytes when the piece ends behind it, and overwrites what is already
// there otherwise. The close relies on the overwriting: its final headers land inside the file, in
// front of the media.
inline void PutAt(Bytes* f, uint64_t at, const uint8_t* p, uint32_t n) {
    if (f->size() < at + n) f->resize(at + n);
    std::copy(p, p + n, f->begin() + static_cast<std::ptrdiff_t>(at));
}

// Writes the frames (all to stream id, in order) and closes, assembling the
// file the way a host does.
inline Muxed WriteAndClose(Muxer& m, const std::vector<std::pair<uint32_t, Frame>>& frames) {
    Muxed r;
    uint64_t nCursor = 0;
    for (const auto& [id, f] : frames) {
        const WriteOutcome o = m.Write(id, f.aData, f.nDurationMs, f.nFrameType, 0, f.nOffsetMs);
        EXPECT_STATUS(MUX_OK, o.nStatus);
        // A failed write leaves nCursor alone, so the next relative piece closes up to the last
        // good one.
        if (o.nStatus != MUX_OK) continue;
        // A relative piece goes behind the previous piece, which need not be the end of the file.
        const uint64_t at = o.stResult.bAbsolute ? o.stResult.nPosition : nCursor;
        PutAt(&r.aFile, at, o.aOut.data(), o.stResult.nLength);
        nCursor = at + o.stResult.nLength;
    }
    Bytes out(16), sys(64);
    BufDesc stOut{out.data(), 0, 16}, stSys{sys.data(), 0, 64};
    FileWriteDesc stMoov{}, stOutWrite{}, stSysWrite{};
    CloseRequest cr{&stMoov, &stOut, &stOutWrite, &stSys, &stSysWrite};
    r.nCloseStatus = Orvex_LibClose(&cr, &m.h);
    // After a failed close aFile holds only the written pieces and the moov fields stay 0, so
    // callers check nCloseStatus first.
    if (r.nCloseStatus != MUX_OK) return r;
    PutAt(&r.aFile, stMoov.nPosition, m.moov.data(), stMoov.nLength);
    PutAt(&r.aFile, stOutWrite.nPosition, out.data(), stOutWrite.nLength);
    r.nMoovAt = stMoov.nPosition;
    r.nMoovLength = stMoov.nLength;
    return r;
}

// Returns the command's standard output. *pStatus is the pclose status, 0 for a clean exit, or -1
// when the pipe could not be opened.
inline std::string Capture(const std::string& cmd, int* pStatus) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *pStatus = -1;
        return out;
    }
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    *pStatus = pclose(p);
    return out;
}

struct Packet {
    int64_t nPtsMs, nDtsMs;
    bool bKey;
};

// Rounds instead of truncating, so a product just under a whole millisecond does not lose one:
// "0.033333" gives 33.
inline int64_t Ms(const std::string& s) { return std::llround(std::stod(s) * 1000); }

// ffprobe's packets of the first video stream, in file (decode) order.
inline std::vector<Packet> Packets(const std::string& path) {
    int st = 0;
    const std::string out = Capture("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time,flags "
                                    "-of csv=p=0 '" + path + "'", &st);
    EXPECT_EQ(st, 0) << path;
    std::vector<Packet> v;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream cells(line);
        std::string c;
        while (std::getline(cells, c, ',')) f.push_back(c);
        // Ms would throw on "N/A", so such a row is recorded as a failure and skipped.
        if (f.size() < 3 || f[0] == "N/A" || f[1] == "N/A") {
            ADD_FAILURE() << "packet without times: " << line;
            continue;
        }
        v.push_back({Ms(f[0]), Ms(f[1]), f[2].find('K') != std::string::npos});
    }
    return v;
}

inline std::vector<std::string> FrameHashes(const std::string& path) {
    int st = 0;
    const std::string out =
        Capture("ffmpeg -v error -i '" + path + "' -map 0:v:0 -fps_mode passthrough -f framemd5 -", &st);
    EXPECT_EQ(st, 0) << path;
    std::vector<std::string> v;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last comma-separated field of a framemd5 line.
        v.push_back(line.substr(line.rfind(',') + 1));
    }
    return v;
}

inline Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace ingest_test
