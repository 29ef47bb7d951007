// Helpers shared by the fuzz targets: a byte reader over the fuzzer's input,
// guarded exact-size buffers, a scratch directory, and an MP4 box-tree checker.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVEX_FUZZ_ASAN 1
#endif
#endif

namespace fuzz {

// Prints the broken promise and aborts, so the fuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, const char* detail = "") {
    fprintf(stderr, "PROMISE BROKEN: %s %s\n", what, detail);
    fflush(stderr);
    abort();
}

#define FUZZ_CHECK(cond, ...)                                            \
    do {                                                                 \
        if (!(cond)) ::fuzz::Fail(#cond, "" __VA_ARGS__);                \
    } while (0)

// Reads little pieces off the input; past its end every read gives zero.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool Empty() const { return pos_ >= n_; }
    size_t Left() const { return pos_ < n_ ? n_ - pos_ : 0; }
    uint8_t U8() { return pos_ < n_ ? p_[pos_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
    // Up to n bytes (fewer at the end of the input).
    std::vector<uint8_t> Bytes(size_t n) {
        if (n > Left()) n = Left();
        std::vector<uint8_t> v(p_ + pos_, p_ + pos_ + n);
        pos_ += n;
        return v;
    }
    std::vector<uint8_t> Rest() { return Bytes(Left()); }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// A buffer lent to the code under test: an exact-size heap block whose first
// nOffset bytes (and a front guard) must stay untouched. Under ASan the block
// ends exactly at the lent size so a byte past it traps at once; otherwise a
// rear guard is checked after each call.
class Lent {
public:
    static constexpr size_t kFront = 16;
#ifdef ORVEX_FUZZ_ASAN
    static constexpr size_t kRear = 0;
#else
    static constexpr size_t kRear = 16;
#endif
    static constexpr uint8_t kGuard = 0xA5;

    Lent() = default;
    // nSize bytes from Data(); [0, nOffset) is not lent. Zero-filled (the core
    // wants zero-filled work areas).
    Lent(uint32_t nSize, uint32_t nOffset) { Reset(nSize, nOffset); }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { free(base_); }

    void Reset(uint32_t nSize, uint32_t nOffset) {
        free(base_);
        size_ = nSize;
        offset_ = nOffset < nSize ? nOffset : nSize;
        base_ = static_cast<uint8_t*>(calloc(kFront + size_ + kRear, 1));
        if (!base_) abort();
        memset(base_, kGuard, kFront + offset_);
        memset(base_ + kFront + size_, kGuard, kRear);
    }
    uint8_t* Data() const { return base_ + kFront; }
    uint32_t Size() const { return size_; }
    uint32_t Offset() const { return offset_; }
    uint8_t* Area() const { return Data() + offset_; }
    uint32_t AreaSize() const { return size_ - offset_; }
    // Aborts when a byte outside the lent part changed.
    void CheckGuards(const char* name) const {
        for (size_t i = 0; i < kFront + offset_; ++i)
            if (base_[i] != kGuard) Fail("write in front of the lent area", name);
        for (size_t i = 0; i < kRear; ++i)
            if (base_[kFront + size_ + i] != kGuard) Fail("write past the lent area", name);
    }

private:
    uint8_t* base_ = nullptr;
    uint32_t size_ = 0;
    uint32_t offset_ = 0;
};

// A private scratch directory for the life of the process (one per fuzzing
// worker), removed at exit.
const std::string& ScratchDir();
std::string ScratchPath(const char* name);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& data);
std::vector<uint8_t> ReadFile(const std::string& path, bool* pExists = nullptr);
// Sends the libraries' traces on standard output to /dev/null.
void SilenceStdout();

// ---- MP4 box tree -----------------------------------------------------------

inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

struct BoxTreeResult {
    bool bOk = true;
    std::string sError;
    // Top-level boxes in file order: type, start, size.
    struct Top {
        std::string sType;
        uint64_t nStart;
        uint64_t nSize;
    };
    std::vector<Top> aTop;
    // Chunk offsets read from every stco/co64.
    std::vector<uint64_t> aChunkOffsets;
    // Creation and modification times of mvhd, tkhd and mdhd: start, length.
    std::vector<std::pair<uint64_t, uint32_t>> aTimeFields;
};

// Walks [nBegin, nEnd) of the file as a sequence of boxes, descending into the
// containers and checking every size against its parent and, for the table
// boxes, against their entry counts. At the top level (nDepth 0) the boxes
// are recorded in aTop, and with bAllowPad up to 7 zero bytes may end the
// range (the moov-first reserve when no free box fits).
void CheckBoxes(const std::vector<uint8_t>& file, uint64_t nBegin, uint64_t nEnd, bool bAllowPad,
                BoxTreeResult* pOut, int nDepth = 0);
// The whole file as a box tree; nSplit, when not 0, is the end of a
// moov-first reserve, checked as a range of its own.
BoxTreeResult CheckFile(const std::vector<uint8_t>& file, uint64_t nSplit = 0);
// Zeroes the time fields found by CheckFile, so two files made at different
// moments compare equal.
void MaskTimes(std::vector<uint8_t>* pFile, const BoxTreeResult& tree);

} // namespace fuzz
