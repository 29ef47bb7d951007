/*
 * Gives the fuzz targets throwaway file storage and a structural check of finished MP4 files. The
 * scratch directory is made on first use and its path kept in one process-wide string, which the
 * exit handler reads to delete the tree. The box walk is recursive and reports through a
 * BoxTreeResult: the first error stops it, while chunk offsets and time-field positions gather on
 * the way. Those positions then let a caller blank the times before comparing two files.
 */
#include "fuzz_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace fuzz {

namespace {

std::string gScratch;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS keeps the
// walk from following symbolic links out of the tree.
void RemoveScratch() {
    if (!gScratch.empty()) nftw(gScratch.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

bool IsOneOf(const char* t, const char* const* list) {
    for (; *list; ++list)
        if (memcmp(t, *list, 4) == 0) return true;
    return false;
}

// Boxes whose body is nothing but child boxes. stsd and dref are left out because a version and an
// entry count come before their children.
constexpr const char* kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf",
                                       "edts", "udta", "tref", "hnti", "hinf", nullptr};

// Keeps the first error: once bOk is false, later calls change nothing. The type points into file
// bytes with no terminator, hence the %.4s.
void Error(BoxTreeResult* r, const char* what, const char* type, uint64_t at) {
    if (!r->bOk) return;
    r->bOk = false;
    char buf[160];
    snprintf(buf, sizeof buf, "%s: box '%.4s' at %llu", what, type ? type : "????",
             static_cast<unsigned long long>(at));
    r->sError = buf;
}

// Expected size of a table or header box from its version and entry count;
// 0 when the box has no fixed form.
uint64_t ExpectedSize(const char* t, const uint8_t* body, uint64_t nBody) {
    if (nBody < 4) return 0;
    const uint8_t v = body[0];
    // A count cut off by the end of the body yields 2^56 - 1, so the computed size matches no real
    // box, yet 20 times that still fits in 64 bits.
    auto count = [&](uint64_t at) -> uint64_t { return nBody >= at + 4 ? Be32(body + at) : ~0ull >> 8; };
    if (!memcmp(t, "mvhd", 4)) return v == 1 ? 120 : 108;
    if (!memcmp(t, "tkhd", 4)) return v == 1 ? 104 : 92;
    if (!memcmp(t, "mdhd", 4)) return v == 1 ? 44 : 32;
    // The 16 is 8 bytes of header, 4 of version and flags and 4 of count; an stts with 3 entries
    // must be 16 + 8 * 3 = 40 bytes.
    if (!memcmp(t, "stts", 4) || !memcmp(t, "ctts", 4)) return 16 + 8 * count(4);
    if (!memcmp(t, "stsc", 4)) return 16 + 12 * count(4);
    if (!memcmp(t, "stco", 4) || !memcmp(t, "stss", 4)) return 16 + 4 * count(4);
    if (!memcmp(t, "co64", 4)) return 16 + 8 * count(4);
    if (!memcmp(t, "elst", 4)) return 16 + (v == 1 ? 20 : 12) * count(4);
    if (!memcmp(t, "stsz", 4)) {
        if (nBody < 12) return 8 + 12;
        // A nonzero common sample size means no per-sample table follows, whatever the count says.
        return 20 + (Be32(body + 4) == 0 ? 4 * count(8) : 0);
    }
    return 0;
}

} // namespace

const std::string& ScratchDir() {
    if (gScratch.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvex-fuzz-XXXXXX";
        // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        gScratch = buf.data();
        atexit(RemoveScratch);
    }
    return gScratch;
}

std::string ScratchPath(const char* name) { return ScratchDir() + "/" + name; }

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose runs first so the file is closed even after a short write; its result counts because
    // buffered bytes may fail only at that flush.
    return fclose(f) == 0 && ok;
}

std::vector<uint8_t> ReadFile(const std::string& path, bool* pExists) {
    std::vector<uint8_t> v;
    FILE* f = fopen(path.c_str(), "rb");
    if (pExists) *pExists = f != nullptr;
    if (!f) return v;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
    fclose(f);
    return v;
}

void SilenceStdout() {
    // Text already buffered must reach the old output before the descriptor is replaced.
    fflush(stdout);
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

void CheckBoxes(const std::vector<uint8_t>& file, uint64_t nBegin, uint64_t nEnd, bool bAllowPad,
                BoxTreeResult* r, int nDepth) {
    uint64_t pos = nBegin;
    if (nDepth > 16) return Error(r, "nesting too deep", nullptr, pos);
    while (r->bOk && pos < nEnd) {
        const uint64_t left = nEnd - pos;
        if (left < 8) {
            bool zeros = true;
            for (uint64_t i = pos; i < nEnd; ++i) zeros = zeros && file[i] == 0;
            if (!(bAllowPad && nDepth == 0 && zeros)) Error(r, "bytes left that hold no box", nullptr, pos);
            return;
        }
        const uint8_t* p = file.data() + pos;
        const char* type = reinterpret_cast<const char*>(p + 4);
        uint64_t size = Be32(p);
        uint64_t header = 8;
        if (size == 1) {
            if (left < 16) return Error(r, "large size cut short", type, pos);
            size = Be64(p + 8);
            header = 16;
        } else if (size == 0) {
            return Error(r, "box of size 0", type, pos);
        }
        // A smaller size would make the body length below wrap around.
        if (size < header) return Error(r, "size below its header", type, pos);
        // Comparing with the bytes left, instead of adding size to pos, cannot overflow on a huge
        // 64-bit size.
        if (size > left) return Error(r, "box runs past its parent", type, pos);
        if (nDepth == 0) r->aTop.push_back({std::string(type, 4), pos, size});

        const uint8_t* body = p + header;
        const uint64_t nBody = size - header;
        if (IsOneOf(type, kContainers)) {
            CheckBoxes(file, pos + header, pos + size, false, r, nDepth + 1);
        } else if (!memcmp(type, "stsd", 4) || !memcmp(type, "dref", 4)) {
            if (nBody < 8) return Error(r, "entry list cut short", type, pos);
            const uint32_t n = Be32(body + 4);
            // A separate result lets an inner error be reported again with this box's type and
            // position. Chunk offsets and time fields found below here are not passed on.
            BoxTreeResult sub;
            CheckBoxes(file, pos + header + 8, pos + size, false, &sub, nDepth + 1);
            if (!sub.bOk) return Error(r, sub.sError.c_str(), type, pos);
            // Count the entries: walk the first level again.
            uint64_t q = pos + header + 8, k = 0;
            while (q < pos + size) {
                q += Be32(file.data() + q);
                ++k;
            }
            if (k != n) return Error(r, "entry count differs from the entries", type, pos);
        } else {
            const uint64_t want = ExpectedSize(type, body, nBody);
            if (want && want != size) return Error(r, "size differs from its version and count", type, pos);
            if (!memcmp(type, "stco", 4) || !memcmp(type, "co64", 4)) {
                const uint32_t n = Be32(body + 4);
                // The third letter tells the two apart: 'c' in stco, '6' in co64.
                const unsigned w = type[2] == '6' ? 8 : 4;
                for (uint32_t i = 0; i < n; ++i) {
                    const uint8_t* e = body + 8 + uint64_t(i) * w;
                    r->aChunkOffsets.push_back(w == 8 ? Be64(e) : Be32(e));
                }
            }
            // Both times follow the version and flags, 4 bytes each, or 8 each in version 1.
            if (!memcmp(type, "mvhd", 4) || !memcmp(type, "tkhd", 4) || !memcmp(type, "mdhd", 4))
                r->aTimeFields.push_back({pos + header + 4, body[0] == 1 ? 16u : 8u});
        }
        pos += size;
    }
}

BoxTreeResult CheckFile(const std::vector<uint8_t>& file, uint64_t nSplit) {
    BoxTreeResult r;
    // Split in two, a box that crosses nSplit fails as running past its parent, and only the first
    // range may end in padding.
    if (nSplit && nSplit <= file.size()) {
        CheckBoxes(file, 0, nSplit, true, &r);
        CheckBoxes(file, nSplit, file.size(), false, &r);
    } else {
        CheckBoxes(file, 0, file.size(), false, &r);
    }
    return r;
}

void MaskTimes(std::vector<uint8_t>* pFile, const BoxTreeResult& tree) {
    for (const auto& f : tree.aTimeFields)
        if (f.first + f.second <= pFile->size()) memset(pFile->data() + f.first, 0, f.second);
}

} // namespace fuzz
