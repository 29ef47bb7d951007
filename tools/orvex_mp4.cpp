// orvex-mp4: the command line over Create_MP4. Linked with the static twin of
// libOrvex_App for Create_MP4_Run, which hands over the log lines and the
// progress instead of printing them.
#include "create_mp4_run.h"
#include "interrupts.h"
#include "orvex_mp4_console.h"
#include "orvex_mp4_probe.h"
#include "video_timestamps.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef ORVEX_VERSION
// Fallback for a build that defines no version; --version then prints "orvex-mp4 unknown".
#define ORVEX_VERSION "unknown"
#endif

namespace {

using namespace orvex_cli;
using Clock = std::chrono::steady_clock;

// Returns the exit status 1, so a caller can report and leave in one statement with "return
// Fail(...)". The text goes to stderr because stdout may carry the --print list or the library's
// lines.
int Fail(const std::string& reason) {
    std::fprintf(stderr, "orvex-mp4: %s\n", reason.c_str());
    return 1;
}

std::string Mib(uint64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1024.0 * 1024.0));
    return buf;
}

// The switch is at exactly 1 MiB: 1536 bytes give "1.5 KiB", 1048575 give "1024.0 KiB" and 1048576
// give "1.0 MiB".
std::string FileSize(uint64_t n) {
    if (n >= (1u << 20)) return Mib(n);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024.0);
    return buf;
}

// ---- Output file ------------------------------------------------------------

// True to go on; false (after saying why) when the existing output stays.
bool MayReplace(const std::string& path, const CliOptions& opts) {
    if (!PathExists(path.c_str())) return true;
    // The option has three states. When the command line settled nothing, it equals neither true
    // nor false, both tests fall through and the user is asked.
    if (opts.bOverwrite == true) return true;
    if (opts.bOverwrite == false) {
        Fail(path + " already exists; not overwritten (-n)");
        return false;
    }
    // With input from a pipe or a file nobody can answer, and reading would block or eat data
    // meant for something else, so the run is refused instead.
    if (!StdinIsTerminal()) {
        Fail(path + " already exists; give -y to overwrite it");
        return false;
    }
    std::fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path.c_str());
    std::fflush(stderr);
    std::string answer;
    // An int, not a char, so that EOF stays distinct from a byte of value 0xFF.
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') answer.push_back(static_cast<char>(c));
    // An empty answer, end of input and any spelling other than these four count as no.
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes") return true;
    // At end of input no Enter was echoed, so the cursor still stands behind the question and the
    // message needs a new line.
    if (c == EOF) std::fputc('\n', stderr);
    Fail(path + " not overwritten");
    return false;
}

// After a failed run: what is under the output name now.
std::string OutputAfterFailure(const std::string& path, const FileStamp& before) {
    // Compares the stamp main took before the run with the one now, which separates three cases:
    // no file, the old file untouched, and a file this run changed.
    const FileStamp now = StampOf(path.c_str());
    if (!now.bExists) return path + " was not written";
    if (SameStamp(before, now)) return path + " was not written; the file there is the one from before";
    return path + " holds only what was muxed before the failure";
}

// ---- What the written file holds ---------------------------------------------

struct TrackSummary {
    // Four characters plus a closing zero, so that Summary can compare it with strcmp.
    char aHandler[5] = {0};
    uint32_t nTimescale = 0;
    uint64_t nDuration = 0;
    uint32_t nSamples = 0;
    // Stays 0 when no sample entry was long enough to read; Summary then leaves the channels out.
    uint16_t nChannels = 0;
    uint32_t nTrackId = 0;
};

// The bytes are widened before the shift, because a byte promotes to a signed int and a high bit
// shifted by 24 would not fit. The caller must have checked that four bytes are there.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// Calls fn(type, body, body size) for each box in [p, p + n).
template <typename Fn>
void ForEachBox(const uint8_t* p, size_t n, Fn fn) {
    size_t at = 0;
    while (at + 8 <= n) {
        // The size field counts the header too: a box of size 24 with the short header has a
        // 16-byte body. Size 1 means that a 64-bit size follows the type, and size 0 means that
        // the box runs to the end of the enclosing range.
        uint64_t nSize = Be32(p + at);
        size_t nHead = 8;
        if (nSize == 1 && at + 16 <= n) {
            nSize = Be64(p + at + 8);
            nHead = 16;
        } else if (nSize == 0) {
            nSize = n - at;
        }
        // A size below the header would make the body length wrap around, and for size 0 to 7
        // could stall or misalign the walk; a size beyond the range would hand fn bytes outside
        // the buffer. Either ends the walk, and boxes already reported stand. A 64-bit size cut
        // off by the end of the range also lands here, as 1 is less than 8.
        if (nSize < nHead || nSize > n - at) return;
        fn(std::string(reinterpret_cast<const char*>(p + at + 4), 4), p + at + nHead, size_t(nSize) - nHead);
        at += size_t(nSize);
    }
}

// A fragment's samples and their durations, added to the tracks it names.
void ReadFragment(const uint8_t* p, size_t n, std::vector<TrackSummary>* pTracks) {
    ForEachBox(p, n, [&](const std::string& type, const uint8_t* b, size_t m) {
        if (type != "traf") return;
        // Set by the traf's tfhd and forgotten at the next traf. A trun that comes before its
        // tfhd, or names a track that moov did not list, is passed over.
        TrackSummary* t = nullptr;
        ForEachBox(b, m, [&](const std::string& kind, const uint8_t* c, size_t k) {
            if (kind == "tfhd" && k >= 8) {
                for (TrackSummary& x : *pTracks)
                    if (x.nTrackId == Be32(c + 4)) t = &x;
            } else if (kind == "trun" && k >= 8 && t) {
                // The first word of such a box is one byte of version and 24 bits of flags; the
                // mask drops the version.
                const uint32_t nFlags = Be32(c) & 0xFFFFFF, nCount = Be32(c + 4);
                // The sample records start behind the flags and the count (8 bytes) and two
                // optional words: the data offset (flag 0x1) and the first sample's flags (flag
                // 0x4).
                size_t at = 8 + (nFlags & 1 ? 4 : 0) + (nFlags & 4 ? 4 : 0);
                // Each record has up to four 32-bit fields, one per flag bit 8 to 11: duration,
                // size, flags, composition offset. Flags 0x301 thus give records that start at
                // byte 12 and are 8 bytes long.
                const size_t nEach = 4 * ((nFlags >> 8 & 1) + (nFlags >> 9 & 1) + (nFlags >> 10 & 1) + (nFlags >> 11 & 1));
                t->nSamples += nCount;
                // The duration is the first field of a record, so it sits right at the record's
                // start. The bound on the box size stops a count that promises more records than
                // the box holds.
                for (uint32_t i = 0; i < nCount && (nFlags & 0x100) && at + 4 <= k; ++i, at += nEach)
                    t->nDuration += Be32(c + at);
            }
        });
    });
}

// Fills one summary from boxes at several depths of a trak. Boxes that are missing or too short
// leave their fields at the defaults.
void ReadTrack(const uint8_t* p, size_t n, TrackSummary* t) {
    ForEachBox(p, n, [&](const std::string& type, const uint8_t* b, size_t m) {
        if (type == "tkhd" && m >= 16) {
            t->nTrackId = Be32(b + (b[0] == 1 ? 20 : 12));
        } else if (type == "mdia" || type == "minf" || type == "stbl") {
            // These three are plain containers, so the same walk goes down into them with the same
            // summary.
            ReadTrack(b, m, t);
        } else if (type == "mdhd" && m >= 24) {
            // Version 1 stores the two dates before the timescale in 64 bits instead of 32, which
            // moves the timescale from byte 12 to 20 and the duration from 16 to 24, where it is
            // 64 bits wide as well.
            const bool bV1 = b[0] == 1 && m >= 36;
            t->nTimescale = Be32(b + (bV1 ? 20 : 12));
            t->nDuration = bV1 ? Be64(b + 24) : Be32(b + 16);
        } else if (type == "hdlr" && m >= 12) {
            // The handler type follows the version word and one reserved word; "vide" and "soun"
            // are the values Summary looks for.
            std::memcpy(t->aHandler, b + 8, 4);
        } else if (type == "stsz" && m >= 12) {
            // The sample count is the third word, behind the version and the common sample size.
            // In a fragmented file ReadFragment adds to this number.
            t->nSamples = Be32(b + 8);
        } else if (type == "stsd" && m >= 8 + 26) {
            // 8 bytes of version and entry count precede the first sample entry. In an audio entry
            // the channel count stands 24 bytes in: 8 of box header, 8 common to all entries and 8
            // reserved.
            t->nChannels = static_cast<uint16_t>((b[8 + 24] << 8) | b[8 + 25]); // audio entries only
        }
    });
}

// Calls fn(type, offset, header bytes, size) for each top-level box of the
// file at path, until fn returns false.
template <typename Fn>
void ForEachTopBox(FILE* f, Fn fn) {
    uint64_t at = 0;
    uint8_t h[16];
    // Seeks for each box, since fn may have read from the file. When fn is called the position is
    // right behind the header, and the callers count on that to read the body without a seek of
    // their own.
    while (fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(h, 1, 8, f) == 8) {
        uint64_t nSize = Be32(h);
        uint64_t nHead = 8;
        if (nSize == 1) {
            if (std::fread(h + 8, 1, 8, f) != 8) break;
            nSize = Be64(h + 8);
            nHead = 16;
        }
        // Size 0, a last box that runs to the end of the file, ends the walk here too, unlike in
        // ForEachBox.
        if (nSize < nHead) break;
        if (!fn(h + 4, nHead, nSize)) break;
        at += nSize;
    }
}

// The body of an MP4's moov box; empty when there is none.
std::vector<uint8_t> ReadMoov(const std::string& path) {
    std::vector<uint8_t> moov;
    // Closes the file on each way out; the deleter is not called for a null pointer, so a failed
    // open needs no special care.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return moov;
    ForEachTopBox(f.get(), [&](const uint8_t* pType, uint64_t nHead, uint64_t nSize) {
        if (std::memcmp(pType, "moov", 4) != 0) return true;
        // The size comes from the file, so it is capped at 256 MiB before memory is reserved for
        // it. A larger moov is treated like a missing one.
        if (nSize - nHead > (256u << 20)) return false;
        moov.resize(static_cast<size_t>(nSize - nHead));
        // A short read empties the buffer, so callers get a whole moov body or nothing, not a part
        // padded with zeros.
        if (std::fread(moov.data(), 1, moov.size(), f.get()) != moov.size()) moov.clear();
        return false;
    });
    return moov;
}

// The tracks of the written MP4, from its moov box and, in the fragmented
// layout, the fragments behind it.
std::vector<TrackSummary> ReadTracks(const std::string& path) {
    std::vector<TrackSummary> tracks;
    const std::vector<uint8_t> moov = ReadMoov(path);
    bool bFragmented = false;
    ForEachBox(moov.data(), moov.size(), [&](const std::string& type, const uint8_t* b, size_t m) {
        // An mvex box announces fragments. Its place among the trak boxes does not matter, because
        // the flag is used after the whole moov has been walked.
        if (type == "mvex") bFragmented = true;
        if (type != "trak") return;
        TrackSummary t;
        ReadTrack(b, m, &t);
        tracks.push_back(t);
    });
    // The file is opened a second time for a fragmented layout alone; otherwise the pointer stays
    // null and the tracks from moov are the result.
    std::unique_ptr<FILE, int (*)(FILE*)> f(bFragmented ? std::fopen(path.c_str(), "rb") : nullptr, std::fclose);
    if (!f) return tracks;
    ForEachTopBox(f.get(), [&](const uint8_t* pType, uint64_t nHead, uint64_t nSize) {
        // Other boxes are stepped over by their size, so the media data is not read, however large
        // it is.
        if (std::memcmp(pType, "moof", 4) != 0) return nSize != 0;
        // A moof above 16 MiB, or one cut short, ends the count; samples from the fragments before
        // it stay in the tracks.
        if (nSize - nHead > (16u << 20)) return false;
        std::vector<uint8_t> moof(static_cast<size_t>(nSize - nHead));
        if (std::fread(moof.data(), 1, moof.size(), f.get()) != moof.size()) return false;
        ReadFragment(moof.data(), moof.size(), &tracks);
        return true;
    });
    return tracks;
}

// ---- Per-frame times ----------------------------------------------------------

struct GivenTimes {
    // Counted in units of 1/nUnitsPerSecond second: with 1000 units, 40 is 40 ms.
    std::vector<int64_t> aTimes;
    uint32_t nUnitsPerSecond = 1000;
};

// The --timestamps list; false with *pError naming the line at fault.
bool ReadGivenTimes(const std::string& path, GivenTimes* pOut, std::string* pError) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    std::string text;
    if (f) {
        char buf[1 << 16];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
    }
    // fread returns 0 both at the end of the file and on an error, so the stream's error flag has
    // to be asked after the loop.
    if (!f || std::ferror(f.get())) {
        *pError = "--timestamps " + path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    TimestampsRead r;
    // Two passes over the same text: this one has no room for times and gives the count, the next
    // one fills the vector sized from it. The result of the second pass is the one examined below.
    ReadTimestampsV2(text.data(), text.size(), nullptr, 0, &r);
    pOut->aTimes.resize(r.nCount);
    ReadTimestampsV2(text.data(), text.size(), pOut->aTimes.data(), pOut->aTimes.size(), &r);
    pOut->nUnitsPerSecond = r.nUnitsPerSecond;
    const std::string where = path + " line " + std::to_string(r.nLine) + ": ";
    auto line = [&]() {
        size_t at = 0;
        for (uint64_t k = 1; k < r.nLine && at != std::string::npos; ++k) at = text.find('\n', at) + 1;
        std::string l = text.substr(at, text.find('\n', at) - at);
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
        // Cut at 40 characters, so that a file that is no list at all does not flood the terminal.
        return l.size() > 40 ? l.substr(0, 40) + "..." : l;
    };
    switch (r.eFault) {
    case kTimestampsNoHeader:
        *pError = "--timestamps " + path + ": the first line is not \"# timestamp format v2\"";
        return false;
    case kTimestampsNotANumber:
        *pError = where + "\"" + line() + "\" is not a time in milliseconds";
        return false;
    case kTimestampsNotRising:
        *pError = where + line() + " ms is not later than the time before it; the times are in presentation order";
        return false;
    default:
        break;
    }
    // A list with a good header but no entries passes the reader, yet main and AverageRate use the
    // first and last time.
    if (pOut->aTimes.empty()) {
        *pError = "--timestamps " + path + " holds no time";
        return false;
    }
    return true;
}

// Frames per second x 1000 over the given times (their first to their last).
int AverageRate(const GivenTimes& t) {
    // n times enclose n - 1 intervals, hence the size less one below. Times 0, 40 and 80 at 1000
    // units per second span 0.08 s, and 2 / 0.08 gives 25 fps, returned as 25000.
    const double fSpan = static_cast<double>(t.aTimes.back() - t.aTimes.front()) / t.nUnitsPerSecond;
    const double fRate = static_cast<double>(t.aTimes.size() - 1) / fSpan * 1000.0 + 0.5;
    // The limits are applied while the value is still a double, since converting one too large for
    // an int is undefined.
    return fRate < 1.0 ? 1 : fRate > kMaxFrameRate ? kMaxFrameRate : static_cast<int>(fRate);
}

struct VideoTimes {
    // Units per second of the times below; ReadVideoTimes accepts no track where it is 0, as
    // Milliseconds divides by it.
    uint32_t nTimescale = 0;
    std::vector<int64_t> aPresent; // presentation times, in track units, in presentation order
};

// A fragmented file's samples of one track: each traf of that track runs on
// from its tfdt (or where the one before ended), sample by sample through its
// truns, with the durations and composition offsets they, its tfhd or the
// trex give. Appends decode time + offset - nMediaTime of each sample.
void ReadFragmentTimes(const std::string& path, uint32_t nTrackId, uint32_t nTrexDuration, int64_t nMediaTime,
                       std::vector<int64_t>* pOut) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return;
    // Lives outside the loop over the fragments, so a traf without a tfdt goes on from the last
    // sample before it.
    int64_t nDecode = 0;
    uint64_t at = 0;
    uint8_t h[16];
    while (fseeko(f.get(), static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(h, 1, 8, f.get()) == 8) {
        uint64_t nSize = Be32(h);
        uint64_t nHead = 8;
        if (nSize == 1) {
            if (std::fread(h + 8, 1, 8, f.get()) != 8) break;
            nSize = Be64(h + 8);
            nHead = 16;
        }
        if (nSize < nHead) break;
        // A moof above 64 MiB is stepped over and the walk goes on with the next box.
        if (std::memcmp(h + 4, "moof", 4) == 0 && nSize - nHead <= (64u << 20)) {
            std::vector<uint8_t> moof(static_cast<size_t>(nSize - nHead));
            if (std::fread(moof.data(), 1, moof.size(), f.get()) != moof.size()) break;
            ForEachBox(moof.data(), moof.size(), [&](const std::string& type, const uint8_t* b, size_t m) {
                if (type != "traf") return;
                // Settled by the tfhd and reset for each traf. The tfdt and trun branches test it,
                // so another track's boxes do not move nDecode.
                bool bOurs = false;
                // Starts again from the trex value in each traf, so a default given by one tfhd
                // does not leak into the next.
                uint32_t nDefault = nTrexDuration;
                ForEachBox(b, m, [&](const std::string& t, const uint8_t* c, size_t k) {
                    if (t == "tfhd" && k >= 8) {
                        bOurs = Be32(c + 4) == nTrackId;
                        const uint32_t nFlags = Be32(c) & 0xFFFFFF;
                        // The default duration sits behind two optional fields, the 8-byte base
                        // data offset (0x1) and the 4-byte description index (0x2). With flags 0xA
                        // it is at byte 12, with 0x8 at byte 8.
                        size_t nAt = 8 + (nFlags & 0x1 ? 8 : 0) + (nFlags & 0x2 ? 4 : 0);
                        if (nFlags & 0x8 && nAt + 4 <= k) nDefault = Be32(c + nAt);
                    } else if (bOurs && t == "tfdt" && k >= 8) {
                        // Version 1 holds a 64-bit decode time, version 0 a 32-bit one. It
                        // replaces the running sum instead of adding to it.
                        nDecode = c[0] == 1 && k >= 12 ? static_cast<int64_t>(Be64(c + 4)) : Be32(c + 4);
                    } else if (bOurs && t == "trun" && k >= 8) {
                        const uint32_t nFlags = Be32(c) & 0xFFFFFF;
                        const uint32_t nCount = Be32(c + 4);
                        size_t nAt = 8 + (nFlags & 0x1 ? 4 : 0) + (nFlags & 0x4 ? 4 : 0);
                        const size_t nEach = 4 * (((nFlags >> 8) & 1) + ((nFlags >> 9) & 1) + ((nFlags >> 10) & 1) +
                                                  ((nFlags >> 11) & 1));
                        // A trun without per-sample fields has nEach 0: nAt then stays put, the
                        // count alone ends the loop, and each sample takes the default duration.
                        for (uint32_t i = 0; i < nCount && nAt + nEach <= k; ++i, nAt += nEach) {
                            size_t nField = nAt;
                            uint32_t nDuration = nDefault;
                            // Fields that are present follow each other without gaps, so nField
                            // moves on by 4 for each flag set. Size and sample flags are skipped
                            // merely to reach the composition offset.
                            if (nFlags & 0x100) nDuration = Be32(c + nField), nField += 4;
                            if (nFlags & 0x200) nField += 4;
                            if (nFlags & 0x400) nField += 4;
                            int64_t nOffset = 0;
                            if (nFlags & 0x800)
                                nOffset = c[0] ? static_cast<int32_t>(Be32(c + nField)) : Be32(c + nField);
                            pOut->push_back(nDecode + nOffset - nMediaTime);
                            nDecode += nDuration;
                        }
                    }
                });
            });
        }
        at += nSize;
    }
}

// The presentation times of an MP4's video track, as players show them: decode
// times from stts (or the fragments), plus ctts, less the edit list's media time.
bool ReadVideoTimes(const std::string& path, VideoTimes* pOut, std::string* pError) {
    const std::vector<uint8_t> moov = ReadMoov(path);
    if (moov.empty()) {
        *pError = path + " has no readable moov box";
        return false;
    }
    bool bFound = false;
    uint32_t nVideoTrackId = 0;
    int64_t nVideoMediaTime = 0;
    ForEachBox(moov.data(), moov.size(), [&](const std::string& type, const uint8_t* b, size_t m) {
        // The first usable video track wins; later ones are ignored.
        if (type != "trak" || bFound) return;
        std::string handler;
        uint32_t nTimescale = 0;
        uint32_t nTrackId = 0;
        int64_t nMediaTime = 0;
        std::vector<std::pair<uint32_t, uint32_t>> stts, ctts;
        uint8_t nCttsVersion = 0;
        // A std::function, because a lambda has no name by which it could call itself. The
        // variables it fills are declared per trak, so one track's tables cannot mix with
        // another's.
        std::function<void(const uint8_t*, size_t)> walk = [&](const uint8_t* p, size_t n) {
            ForEachBox(p, n, [&](const std::string& t, const uint8_t* c, size_t k) {
                if (t == "mdia" || t == "minf" || t == "stbl" || t == "edts") {
                    walk(c, k);
                } else if (t == "hdlr" && k >= 12) {
                    handler.assign(reinterpret_cast<const char*>(c + 8), 4);
                } else if (t == "tkhd" && k >= 24) {
                    nTrackId = Be32(c + (c[0] == 1 ? 20 : 12));
                } else if (t == "mdhd" && k >= 24) {
                    nTimescale = Be32(c + (c[0] == 1 ? 20 : 12));
                } else if (t == "elst" && k >= 8 && Be32(c + 4) >= 1) {
                    // Reads the first edit alone. Its media time follows the edit's duration: at
                    // byte 16 with 64-bit fields (version 1), at byte 12 with 32-bit fields
                    // (version 0).
                    nMediaTime = c[0] == 1 && k >= 24 ? static_cast<int64_t>(Be64(c + 16))
                                                      : k >= 16 ? static_cast<int32_t>(Be32(c + 12)) : 0;
                } else if ((t == "stts" || t == "ctts") && k >= 8) {
                    // Both tables have one layout, a run count and then pairs of sample count and
                    // value, so one loop reads either. It stops at the end of the box if the run
                    // count claims more.
                    auto& runs = t == "stts" ? stts : ctts;
                    if (t == "ctts") nCttsVersion = c[0];
                    const uint32_t nRuns = Be32(c + 4);
                    for (uint32_t i = 0; i < nRuns && 8 + 8 * (i + 1) <= k; ++i)
                        runs.emplace_back(Be32(c + 8 + 8 * i), Be32(c + 12 + 8 * i));
                }
            });
        };
        walk(b, m);
        // Returning before bFound is set lets the search go on with the next trak.
        if (handler != "vide" || nTimescale == 0) return;
        bFound = true;
        pOut->nTimescale = nTimescale;
        nVideoTrackId = nTrackId;
        nVideoMediaTime = nMediaTime;
        int64_t nDecode = 0;
        size_t nCtts = 0;
        // Samples left in the current ctts run, which is walked in step with stts. Take stts (3 x
        // 512), ctts (1 x 512), (1 x 1024), (1 x 0) and media time 512: decode times 0, 512, 1024
        // become 0, 1024, 512. Empty runs are skipped, and once the table is used up, or when
        // there is none, the offset is 0.
        uint32_t nCttsLeft = ctts.empty() ? 0 : ctts[0].first;
        for (const auto& run : stts) {
            for (uint32_t i = 0; i < run.first; ++i) {
                int64_t nOffset = 0;
                while (nCtts < ctts.size() && nCttsLeft == 0 && ++nCtts < ctts.size()) nCttsLeft = ctts[nCtts].first;
                if (nCtts < ctts.size() && nCttsLeft > 0) {
                    nOffset = nCttsVersion ? static_cast<int32_t>(ctts[nCtts].second) : ctts[nCtts].second;
                    --nCttsLeft;
                }
                pOut->aPresent.push_back(nDecode + nOffset - nMediaTime);
                nDecode += run.second;
            }
        }
    });
    if (!bFound) {
        *pError = path + " has no video track";
        return false;
    }
    if (pOut->aPresent.empty()) { // a fragmented file: the samples are in its moofs
        // moov is walked again because mvex may stand before the trak, and the video track's id is
        // known just now. The trex default duration is the fourth word of its body.
        uint32_t nTrexDuration = 0;
        ForEachBox(moov.data(), moov.size(), [&](const std::string& type, const uint8_t* b, size_t m) {
            if (type != "mvex") return;
            ForEachBox(b, m, [&](const std::string& t, const uint8_t* c, size_t k) {
                if (t == "trex" && k >= 16 && Be32(c + 4) == nVideoTrackId) nTrexDuration = Be32(c + 12);
            });
        });
        ReadFragmentTimes(path, nVideoTrackId, nTrexDuration, nVideoMediaTime, &pOut->aPresent);
    }
    // The samples were collected in decode order. With reordered frames that differs from the
    // order of presentation, which the list promises.
    std::sort(pOut->aPresent.begin(), pOut->aPresent.end());
    return true;
}

// A time in track units as milliseconds, to the nanosecond, without trailing zeros.
std::string Milliseconds(int64_t nUnits, uint32_t nTimescale) {
    const bool bNegative = nUnits < 0;
    // Units times 10^9 soon leave 64 bits: at 90000 units per second a signed 64-bit product would
    // overflow after some 28 hours.
    const unsigned __int128 u = static_cast<unsigned __int128>(bNegative ? -nUnits : nUnits);
    // Adding half the timescale rounds to the nearest nanosecond: 1001 units at 30000 per second
    // become 33366667 ns, printed as "33.366667".
    const uint64_t nNs = static_cast<uint64_t>((u * 1000000000u + nTimescale / 2) / nTimescale);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%llu.%06llu", bNegative ? "-" : "", static_cast<unsigned long long>(nNs / 1000000),
                  static_cast<unsigned long long>(nNs % 1000000));
    std::string s = buf;
    while (s.back() == '0') s.pop_back();
    // The zeros are stripped down to the point at most, so whole numbers keep theirs: "100.000000"
    // turns into "100." and then "100".
    if (s.back() == '.') s.pop_back();
    return s;
}

// Builds the whole list before writing, so a file that cannot be read leaves stdout empty.
int PrintTimestamps(const std::string& path) {
    VideoTimes t;
    std::string error;
    if (!ReadVideoTimes(path, &t, &error)) return Fail(error);
    std::string out = "# timestamp format v2\n";
    for (int64_t v : t.aPresent) out += Milliseconds(v, t.nTimescale) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Buffered output may fail as late as the flush, for instance on a full disk; checking it here
    // makes that show in the exit status.
    return std::fflush(stdout) == 0 ? 0 : Fail("cannot write the list");
}

// "2.04 s"; from a minute on "1:02:03" (h:mm:ss) or "2:03" (m:ss).
std::string Seconds(double s) {
    char buf[48];
    if (s < 60.0) {
        std::snprintf(buf, sizeof buf, "%.2f s", s);
        return buf;
    }
    // Rounded before the hour test, so 3599.6 s prints as "1:00:00" and not "60:00".
    const uint64_t n = static_cast<uint64_t>(s + 0.5);
    if (n >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02u:%02u", static_cast<unsigned long long>(n / 3600),
                      static_cast<unsigned>(n / 60 % 60), static_cast<unsigned>(n % 60));
    else
        std::snprintf(buf, sizeof buf, "%u:%02u", static_cast<unsigned>(n / 60), static_cast<unsigned>(n % 60));
    return buf;
}

// tracks with codec, size, rate, frames, duration; output size; time taken
std::string Summary(const CreateArgs& a, double fSeconds, const std::string* pTimesFile) {
    // Reads the finished file back, so frame counts and durations are those in its boxes, not
    // those asked for.
    const std::vector<TrackSummary> tracks = ReadTracks(a.szOutputFileName);
    // Gives a pointer into tracks, or null if the file has no such track; the uses below allow for
    // null.
    auto find = [&](const char* szHandler) -> const TrackSummary* {
        for (const TrackSummary& t : tracks)
            if (std::strcmp(t.aHandler, szHandler) == 0) return &t;
        return nullptr;
    };
    auto frames = [](const TrackSummary* t) {
        if (!t) return std::string();
        std::string s = ", " + std::to_string(t->nSamples) + " frames";
        if (t->nTimescale) s += ", " + Seconds(static_cast<double>(t->nDuration) / t->nTimescale);
        return s;
    };
    std::string s = "wrote " + a.szOutputFileName;
    uint64_t nSize = 0;
    if (PathSize(a.szOutputFileName.c_str(), &nSize)) s += " (" + FileSize(nSize) + ")";
    s += " in " + Seconds(fSeconds) + ":";
    if (a.nVideoFlag != 0 && pTimesFile) {
        // The rate the frames really came at: frames over the track's duration.
        const TrackSummary* t = find("vide");
        // Stays 0 when the track or its timescale is missing. The test on fSpan further down
        // therefore also keeps t from being used while null.
        const double fSpan = t && t->nTimescale ? static_cast<double>(t->nDuration) / t->nTimescale : 0.0;
        char buf[160];
        std::snprintf(buf, sizeof buf, " video %s %dx%d, times from %s, %.3f fps on average", a.szVideoFormat.c_str(),
                      a.nVideoWidth, a.nVideoHeight, pTimesFile->c_str(), fSpan > 0 ? t->nSamples / fSpan : 0.0);
        s += buf + frames(t);
    } else if (a.nVideoFlag != 0) {
        char buf[96];
        // Three significant digits, as the rate is a nominal one: 12500 prints as "12.5" and 29970
        // as "30".
        std::snprintf(buf, sizeof buf, " video %s %dx%d %.3g fps", a.szVideoFormat.c_str(), a.nVideoWidth,
                      a.nVideoHeight, a.nVideoFrameRate / 1000.0);
        s += buf + frames(find("vide"));
    }
    if (a.nAudioFlag != 0) {
        const TrackSummary* t = find("soun");
        if (a.nVideoFlag != 0) s += ";";
        s += " audio " + a.szAudioFormat + " " + std::to_string(a.nAudioSampleRate) + " Hz";
        if (t && t->nChannels) s += t->nChannels == 1 ? " mono" : t->nChannels == 2 ? " stereo"
                                                                  : " " + std::to_string(t->nChannels) + " ch";
        s += frames(t);
    }
    return s;
}

// ---- The run: log lines and progress -----------------------------------------

struct RunView {
    // State of one run, shared by OnLine, OnProgress and main; the library hands it back to the
    // callbacks as pUser.
    Verbosity eVerbosity;
    bool bProgress;             // stderr is a terminal and not -q
    // Library lines held back unless the run is verbose; main prints the telling ones if the run
    // fails.
    std::vector<std::string> aLines;
    Clock::time_point tStart;
    Clock::time_point tLastDraw;
    bool bDrawn = false;        // a progress line stands on stderr
    uint64_t nDone = 0, nTotal = 0;
};

void DrawProgress(RunView* v) {
    const double fElapsed = std::chrono::duration<double>(Clock::now() - v->tStart).count();
    // A total of 0 counts as finished, which avoids a division by zero.
    const double fPercent = v->nTotal ? 100.0 * static_cast<double>(v->nDone) / static_cast<double>(v->nTotal) : 100.0;
    std::string s = "\r" + std::to_string(static_cast<int>(fPercent)) + "%  " + Mib(v->nDone) + " of " + Mib(v->nTotal);
    // In the first 50 ms, or with nothing done yet, a rate would be wild or zero, and the time
    // left is divided by it.
    if (fElapsed > 0.05 && v->nDone > 0) {
        const double fRate = static_cast<double>(v->nDone) / fElapsed;
        const double fLeft = static_cast<double>(v->nTotal - v->nDone) / fRate;
        char buf[64];
        // The time left is in minutes and seconds without hours: 75 s show as "1:15", 7200 s as
        // "120:00".
        std::snprintf(buf, sizeof buf, "  %.1f MiB/s  %d:%02d left", fRate / (1024.0 * 1024.0),
                      static_cast<int>(fLeft) / 60, static_cast<int>(fLeft) % 60);
        s += buf;
    }
    // Erases to the end of the line, because the new text may be shorter than the one it
    // overwrites.
    s += "\x1b[K";
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
    v->bDrawn = true;
    v->tLastDraw = Clock::now();
}

// Ends the progress line so that what follows starts on a line of its own.
void EndProgress(RunView* v) {
    // Does nothing unless a progress line stands, so callers need not know whether one was drawn.
    if (!v->bDrawn) return;
    std::fputc('\n', stderr);
    v->bDrawn = false;
}

void OnProgress(void* pUser, uint64_t nDone, uint64_t nTotal) {
    RunView* v = static_cast<RunView*>(pUser);
    // Stored before any early return, since DrawProgress takes its numbers from the view. The
    // library's total replaces the one main guessed from the file sizes.
    v->nDone = nDone;
    v->nTotal = nTotal;
    if (!v->bProgress) return;
    // The first report at once, the last one always, the others five times a second.
    if (v->bDrawn && nDone < nTotal && Clock::now() - v->tLastDraw < std::chrono::milliseconds(200)) return;
    DrawProgress(v);
}

void OnLine(void* pUser, const char* szLine) {
    RunView* v = static_cast<RunView*>(pUser);
    if (v->eVerbosity == Verbosity::Verbose) {
        if (v->bDrawn) { // the line takes the progress line's place; the next report draws it again
            std::fputs("\r\x1b[K", stderr);
            v->bDrawn = false;
        }
        // The lines bring their own line end, and fputs adds none. The flush keeps them in order
        // with what goes to stderr.
        std::fputs(szLine, stdout);
        std::fflush(stdout);
        return;
    }
    // Stored as a string of its own, so nothing depends on szLine after the callback returns.
    v->aLines.emplace_back(szLine);
}

// The library's lines that say why a run failed: all but its INFO lines and
// its plain notes on the normal course.
bool ExplainsFailure(const std::string& line) {
    return line.compare(0, 4, "INFO") != 0 && line != "Going Into stop\n" && line != "All data is feed to library.\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("Usage: orvex-mp4 [--video FILE] [--audio FILE] -o OUT.mp4 [options]\n"
                   "Try 'orvex-mp4 --help'.\n", stderr);
        return 1;
    }
    CliOptions opts;
    std::string error;
    switch (ParseCommandLine(argc, argv, &opts, &error)) {
    case ParseOutcome::Help:
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    case ParseOutcome::Version:
        std::printf("orvex-mp4 %s\n", ORVEX_VERSION);
        return 0;
    case ParseOutcome::Error:
        std::fprintf(stderr, "orvex-mp4: %s\nTry 'orvex-mp4 --help'.\n", error.c_str());
        return 1;
    case ParseOutcome::Run:
        break;
    }
    // Works on a finished MP4 and needs no output name or tracks, so it leaves before those are
    // checked.
    if (opts.szPrintTimestamps) return PrintTimestamps(*opts.szPrintTimestamps);
    // Everything that can be told from the command line and the inputs' first
    // bytes is checked before anything is written.
    if (opts.szOutputFileName && !CheckOutputName(*opts.szOutputFileName, &error)) return Fail(error);
    // A file named without a flag counts as wanted; a flag of 0 switches the track off, and its
    // file is then not looked at.
    if (opts.szVideoFileName && opts.nVideoFlag.value_or(1) != 0 &&
        !CheckInput("--video", *opts.szVideoFileName, opts.szVideoFormat.value_or(""), &error))
        return Fail(error);
    if (opts.szAudioFileName && opts.nAudioFlag.value_or(1) != 0 &&
        !CheckInput("--audio", *opts.szAudioFileName, opts.szAudioFormat.value_or(""), &error))
        return Fail(error);
    CreateArgs a;
    if (!ResolveArgs(opts, &a, &error)) return Fail(error);
    // Compares the files, not the spelling of their names, as far as SameFile can tell. A track
    // without a file has an empty name and is passed over.
    for (const std::string* pIn : {&a.szVideoFileName, &a.szAudioFileName})
        if (!pIn->empty() && SameFile(pIn->c_str(), a.szOutputFileName.c_str()))
            return Fail("-o " + a.szOutputFileName + " is the input " + *pIn + "; give another output name");
    // Has to live until Create_MP4_Run returns, as the options point into its vector.
    GivenTimes times;
    const std::string* pTimesFile = opts.szTimestampsFile ? &*opts.szTimestampsFile : nullptr;
    if (pTimesFile) {
        if (a.nVideoFlag == 0) return Fail("--timestamps gives video times: give --video FILE");
        if (!ReadGivenTimes(*pTimesFile, &times, &error)) return Fail(error);
        // 0 means that no rate was settled so far; one given by the user is kept and not replaced
        // by the average.
        if (a.nVideoFrameRate == 0) {
            // A single time spans nothing, so no average can be formed from it.
            if (times.aTimes.size() < 2) return Fail("--timestamps " + *pTimesFile + " holds one time: give --fps");
            a.nVideoFrameRate = AverageRate(times);
        }
    }
    // Asked last, so nobody has to answer for a run that the checks above would refuse.
    if (!MayReplace(a.szOutputFileName, opts)) return 1;

    // Must be taken before the run; OutputAfterFailure needs it to tell an untouched old file from
    // a changed one.
    const FileStamp outBefore = StampOf(a.szOutputFileName.c_str());
    RunView view;
    view.eVerbosity = opts.eVerbosity;
    // The line relies on carriage returns and an escape sequence, which would litter a redirected
    // stderr.
    view.bProgress = opts.eVerbosity != Verbosity::Quiet && StderrIsTerminal();
    if (opts.eVerbosity == Verbosity::Verbose) {
        std::string plan = DescribeArgs(a);
        if (pTimesFile)
            plan += "; video times from " + *pTimesFile + ": " + std::to_string(times.aTimes.size()) + " frames, " +
                    std::to_string(AverageRate(times) / 1000.0).substr(0, 6) + " fps on average";
        std::fprintf(stderr, "orvex-mp4: %s\n", plan.c_str());
    }
    // Set after the overwrite question, so waiting for an answer is not counted, and before the
    // first DrawProgress, which reads it.
    view.tStart = Clock::now();
    // The library reports once it has counted the frames, which takes a while
    // for a large input: the first line is drawn at once.
    uint64_t nSize = 0;
    // The inputs' sizes stand in as the total until the first report brings the library's own.
    if (a.nVideoFlag != 0 && PathSize(a.szVideoFileName.c_str(), &nSize)) view.nTotal += nSize;
    if (a.nAudioFlag != 0 && PathSize(a.szAudioFileName.c_str(), &nSize)) view.nTotal += nSize;
    if (view.bProgress) DrawProgress(&view);
    // Zero-initialised, so without a times file the fields for it stay null and 0.
    CreateMp4Options o{};
    o.pUser = &view;
    o.pfnLine = OnLine;
    o.pfnProgress = OnProgress;
    o.bExactTiming = a.bExactTiming ? 1 : 0;
    // An interrupt removes the library's temporary file before it ends the
    // program, and waits while the file takes the output's place.
    o.pfnTempFile = PlatformGuardTempFile;
    PlatformCatchInterrupts(nullptr);
    if (pTimesFile) {
        o.pVideoTimes = times.aTimes.data();
        o.nVideoTimes = times.aTimes.size();
        o.nVideoTimesPerSecond = times.nUnitsPerSecond;
        // No time follows the last one, so the list cannot tell how long that frame lasts. The
        // test is on opts and not on a, whose rate may be an average computed above.
        o.bLastFrameAtRate = opts.nVideoFrameRate ? 1 : 0;
    }
    o.nFragmentMs = a.nFragmentMs;
    o.bFinalize = a.bFinalize ? 1 : 0;
    const int nResult =
        Create_MP4_Run(&o, a.nVideoFlag, a.szVideoFileName.c_str(), a.szVideoFormat.c_str(), a.nVideoWidth,
                       a.nVideoHeight, a.nVideoFrameRate, a.nVideoFrameCount, a.nAudioFlag, a.szAudioFileName.c_str(),
                       a.szAudioFormat.c_str(), a.nAudioSampleRate, a.nAudioFrameCount, a.nAudioLength,
                       a.szOutputFileName.c_str(), a.nFrameCountFactor);
    // A signal that came while the file took the output's place ends the
    // program now, as it would have then.
    PlatformEndTempGuard();
    // Measured before Summary reads the file back, so that work is not in the figure.
    const double fSeconds = std::chrono::duration<double>(Clock::now() - view.tStart).count();
    std::fflush(stdout);
    // Comes before any message below, which would otherwise be appended to the progress line.
    EndProgress(&view);
    if (nResult != 0) {
        // Empty after a verbose run, whose lines were printed as they came, so nothing appears
        // twice.
        for (const std::string& line : view.aLines)
            if (ExplainsFailure(line)) std::fputs(line.c_str(), stderr);
        return Fail("Create_MP4 failed; " + OutputAfterFailure(a.szOutputFileName, outBefore));
    }
    if (opts.eVerbosity != Verbosity::Quiet) std::fprintf(stderr, "orvex-mp4: %s\n", Summary(a, fSeconds, pTimesFile).c_str());
    return 0;
}
