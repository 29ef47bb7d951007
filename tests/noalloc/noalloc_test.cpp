// The muxer core never calls the heap. The allocator's entry points (malloc,
// calloc, realloc, free, posix_memalign, aligned_alloc, memalign, every
// operator new and delete) are defined here and forward to glibc; while a
// flag is set around the core's calls, each call is counted. Under
// AddressSanitizer, whose allocator must stay in place, its malloc and free
// hooks count instead. Each case runs a whole cycle: estimate, open,
// registration, user data, writes (one of them refused for a short output
// area), close.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "orvex_muxer.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The inner #if stands
// on its own because a preprocessor without __has_feature could not parse the call in one
// condition with defined().
#define NOALLOC_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NOALLOC_ASAN 1
#endif
#endif

namespace {

// volatile makes every set and read of the flag really happen, even where a compiler assumes that
// malloc and free touch no variable of the program.
volatile bool gCounting = false;
size_t gCalls = 0;
// Points at a string literal, so remembering the first caller needs no memory of its own.
const char* gFirst = nullptr;

// Runs inside the allocator's entry points, so it must not allocate: that would call back into
// them. Only the first name is kept; later calls just raise the count.
inline void Note(const char* what) {
    if (!gCounting) return;
    if (gCalls++ == 0) gFirst = what;
}

// Counts the heap calls made while it lives.
struct CountScope {
    // Clears the results before raising the flag. Scopes must not nest: an inner one would wipe
    // the outer count and, on leaving, stop the counting for both.
    CountScope() {
        gCalls = 0;
        gFirst = nullptr;
        gCounting = true;
    }
    // Lowers the flag only. gCalls and gFirst keep their values, so they can be read after the
    // scope until the next one starts.
    ~CountScope() { gCounting = false; }
};

} // namespace

#ifdef NOALLOC_ASAN
// Declared here: not every toolchain ships the header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
namespace {
void MallocHook(const volatile void*, size_t) { Note("allocation"); }
void FreeHook(const volatile void*) { Note("free"); }
// Initialising this constant is what installs the hooks, during start-up and ahead of the tests.
// The flag is still down then, so nothing is counted until a CountScope opens.
const int kHooked = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
} // namespace
#else
extern "C" {
// glibc's own names for its allocator. The replacements below must forward to these, since calling
// malloc from inside malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

// A definition in the program takes precedence over the C library's, so calls made by the code
// linked with the test arrive here too.
void* malloc(size_t n) {
    Note("malloc");
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    Note("calloc");
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    Note("realloc");
    return __libc_realloc(p, n);
}
void free(void* p) {
    // Freeing null does nothing, so it does not count as a heap call.
    if (p) Note("free");
    __libc_free(p);
}
int posix_memalign(void** pp, size_t align, size_t n) {
    Note("posix_memalign");
    // The alignment must be a power of two no smaller than a pointer. 64 & 63 is 0 and passes; 48
    // & 47 is 32 and is refused. Errors come back as the return value, and *pp is left as it was.
    if (align < sizeof(void*) || (align & (align - 1))) return EINVAL;
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *pp = p;
    return 0;
}
void* aligned_alloc(size_t align, size_t n) {
    Note("aligned_alloc");
    return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) {
    Note("memalign");
    return __libc_memalign(align, n);
}
}

namespace {
// Shared by the throwing forms of operator new. It goes straight to glibc, so one new is counted
// once and not again as malloc. The plain forms pass align 0 and take the malloc branch; only an
// alignment beyond max_align_t, such as 64 where that is 16, needs memalign.
void* NewBlock(size_t n, size_t align, const char* what) {
    Note(what);
    // A size of 0 becomes 1, because operator new must return a usable non-null pointer even then;
    // a null here therefore means that memory ran out.
    void* p = align > alignof(std::max_align_t) ? __libc_memalign(align, n ? n : 1) : __libc_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
// glibc frees blocks from malloc and memalign alike, so every form of delete can end here and
// ignore its size or alignment argument.
void DeleteBlock(void* p) {
    if (p) Note("operator delete");
    __libc_free(p);
}
} // namespace

void* operator new(size_t n) { return NewBlock(n, 0, "operator new"); }
void* operator new[](size_t n) { return NewBlock(n, 0, "operator new[]"); }
// Does not go through NewBlock, which throws when memory runs out: an exception leaving a noexcept
// function would end the program. Here the caller gets null.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    Note("operator new(nothrow)");
    return __libc_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    Note("operator new[](nothrow)");
    return __libc_malloc(n ? n : 1);
}
void* operator new(size_t n, std::align_val_t a) { return NewBlock(n, static_cast<size_t>(a), "operator new(align)"); }
void* operator new[](size_t n, std::align_val_t a) {
    return NewBlock(n, static_cast<size_t>(a), "operator new[](align)");
}
// All these forms are defined because the compiler chooses among them by type and language mode;
// one left to the library's default could slip past DeleteBlock.
void operator delete(void* p) noexcept { DeleteBlock(p); }
void operator delete[](void* p) noexcept { DeleteBlock(p); }
void operator delete(void* p, size_t) noexcept { DeleteBlock(p); }
void operator delete[](void* p, size_t) noexcept { DeleteBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { DeleteBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { DeleteBlock(p); }
void operator delete(void* p, std::align_val_t) noexcept { DeleteBlock(p); }
void operator delete[](void* p, std::align_val_t) noexcept { DeleteBlock(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { DeleteBlock(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { DeleteBlock(p); }
#endif

namespace {

// ---- Frames in the form each codec's payload rule expects -----------------

// Filler without zero bytes, so no start code appears by chance.
void Fill(std::vector<uint8_t>* v, size_t n, uint8_t seed) {
    // The values run from 1 to 254, so 0xff is left out as well as zero and no JPEG marker can
    // appear in the filler. With seed 3 the bytes begin 4, 11, 18.
    for (size_t i = 0; i < n; ++i) v->push_back(static_cast<uint8_t>(((i * 7 + seed) % 254) + 1));
}

void Append(std::vector<uint8_t>* v, std::initializer_list<uint8_t> bytes) { v->insert(v->end(), bytes); }

// x264 baseline parameter sets of a 64x48 picture.
constexpr uint8_t kSps[] = {0x67, 0x42, 0xc0, 0x0a, 0xd9, 0x04, 0x7b, 0x01, 0x10, 0x00, 0x00, 0x03,
                            0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0x40, 0xf1, 0x22, 0x64, 0x80};
constexpr uint8_t kPps[] = {0x68, 0xcb, 0x83, 0xcb, 0x20};

// Three Annex B access units. The low five bits after a start code give the NAL unit type: 0x67 is
// 7 (SPS), 0x68 is 8 (PPS), 0x65 is 5 (IDR slice) and 0x41 is 1 (other slice). The parameter sets
// stand only in the first frame.
std::vector<std::vector<uint8_t>> H264Frames() {
    std::vector<uint8_t> idr = {0, 0, 0, 1};
    idr.insert(idr.end(), std::begin(kSps), std::end(kSps));
    Append(&idr, {0, 0, 0, 1});
    idr.insert(idr.end(), std::begin(kPps), std::end(kPps));
    Append(&idr, {0, 0, 0, 1, 0x65});
    Fill(&idr, 3000, 3); // longer than one RTP packet: fragmented when hinted
    std::vector<uint8_t> p1 = {0, 0, 0, 1, 0x41};
    Fill(&p1, 500, 5);
    std::vector<uint8_t> p2 = {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0, 1, 0x0a}; // ends with end of sequence
    return {idr, p1, p2};
}

// The first frame carries the stream headers ahead of its picture. 00 00 01 b6 opens a picture,
// and the top two bits of the next byte give its type: 0x10 is 00 (intra), 0x50 is 01 (predicted).
std::vector<std::vector<uint8_t>> Mp4vFrames() {
    std::vector<uint8_t> first = {0, 0, 1, 0xb0, 0x01, 0, 0, 1, 0xb5, 0x09, 0, 0, 1, 0x00,
                                  0, 0, 1, 0x20, 0x08, 0xc8, 0x0d, 0x88, 0x8a, 0x04};
    Append(&first, {0, 0, 1, 0xb6, 0x10});
    Fill(&first, 1800, 9);
    std::vector<uint8_t> second = {0, 0, 1, 0xb6, 0x50};
    Fill(&second, 300, 11);
    return {first, second};
}

// Only the start marker ff d8, filler and the end marker ff d9: nothing here could be decoded as a
// picture. The filler grows from 700 to 750 and 800 bytes.
std::vector<std::vector<uint8_t>> JpegFrames() {
    std::vector<std::vector<uint8_t>> frames;
    for (uint8_t k = 0; k < 3; ++k) {
        std::vector<uint8_t> f = {0xff, 0xd8};
        Fill(&f, 700 + 50 * k, k);
        Append(&f, {0xff, 0xd9});
        frames.push_back(f);
    }
    return frames;
}

// AAC LC, 8000 Hz, mono, no CRC.
// An unhinted stream also gets a frame of only a header (an empty sample).
std::vector<std::vector<uint8_t>> AdtsFrames(bool bHint) {
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t len : {107u, 60u, 7u, 200u}) {
        if (bHint && len == 7) continue;
        // The 13-bit frame length counts the 7 header bytes and is spread over three bytes. For
        // 107 they hold 107 >> 11 = 0, 107 >> 3 = 13 and 107 & 7 = 3 in the top three bits; 13 * 8
        // + 3 gives 107 again.
        std::vector<uint8_t> f = {0xff, 0xf1, static_cast<uint8_t>((1 << 6) | (11 << 2)),
                                  static_cast<uint8_t>((1 << 6) | (len >> 11)), static_cast<uint8_t>(len >> 3),
                                  static_cast<uint8_t>(((len & 7) << 5) | 0x1f), 0xfc};
        // For a length of 7 this adds nothing, which leaves the header alone.
        Fill(&f, len - 7, static_cast<uint8_t>(len));
        frames.push_back(f);
    }
    return frames;
}

std::vector<std::vector<uint8_t>> G711Frames() {
    std::vector<std::vector<uint8_t>> frames(3);
    // G.711 takes one byte per sample, so 160 bytes are the 160 samples per frame set in the codec
    // configuration. The last frame is short, with 64.
    for (size_t k = 0; k < frames.size(); ++k) Fill(&frames[k], k == 2 ? 64 : 160, static_cast<uint8_t>(k));
    return frames;
}

std::vector<std::vector<uint8_t>> FramesOf(int codec, bool bHint) {
    switch (codec) {
    case ORVEX_CODEC_H264_BASELINE:
    case ORVEX_CODEC_H264_MAIN: return H264Frames();
    case ORVEX_CODEC_MP4V: return Mp4vFrames();
    case ORVEX_CODEC_AAC:
    case ORVEX_CODEC_AAC_SBR: return AdtsFrames(bHint);
    case ORVEX_CODEC_ULAW:
    case ORVEX_CODEC_ALAW: return G711Frames();
    default: return JpegFrames();
    }
}

// Relies on the order of the codec constants: the audio codecs must form one unbroken range from
// AAC to ALAW.
bool IsAudio(int codec) { return codec >= ORVEX_CODEC_AAC && codec <= ORVEX_CODEC_ALAW; }

// ---- One cycle ---------------------------------------------------------------

struct Case {
    std::string sName;
    std::vector<int> anCodecs; // one stream each
    bool bHint;
    bool bSystems;
    bool bMoovFirst;
    // Switches the user data of the movie, the tracks and the hints together, and the later
    // Orvex_SetUserData calls.
    bool bUserData;
};

// googletest prints the parameter of a failing case with this; without it the output would be a
// dump of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.sName; }

// Everything the core reads, made before the counting starts.
struct Inputs {
    // Indexed by stream, then frame, then byte.
    std::vector<std::vector<std::vector<uint8_t>>> aaFrames;
    std::vector<VideoParams> aVideo;
    std::vector<AudioParams> aAudio;
    std::vector<CodecConfig> aConfig;
    // The descriptions point into the vectors above and at the blobs below, so those must not be
    // resized or moved once the descriptions are filled in.
    std::vector<StreamDesc> aDesc;
    std::vector<EstimateEntry> aEntries;
    std::vector<const EstimateEntry*> apEntries;
    HintParams stHint{};
    Blob stMovieUd{}, stTrackUd{}, stHintUd{}, stLater{};
};

class NoAlloc : public ::testing::TestWithParam<Case> {};

// The counting itself works: C and C++ allocations inside a scope are seen.
TEST(NoAllocCounter, SeesEveryKindOfAllocation) {
    // Reading the function through a volatile pointer keeps the compiler from dropping the malloc
    // and free pair as having no effect.
    void* (*volatile pMalloc)(size_t) = malloc;
    size_t seen[4] = {};
    {
        CountScope count;
        void* p = pMalloc(16);
        free(p);
        seen[0] = gCalls;
    }
    {
        CountScope count;
        // 100 characters do not fit in the string's internal buffer, so the text needs a heap
        // block besides the object itself.
        auto* q = new std::string(100, 'x');
        delete q;
        seen[1] = gCalls;
    }
    {
        CountScope count;
        std::vector<int> v(1000);
        seen[2] = gCalls;
    }
    {
        CountScope count;
        void* p = nullptr;
        if (posix_memalign(&p, 64, 128) == 0) free(p);
        seen[3] = gCalls;
    }
    // Only a lower bound: it is enough to show that the counter is alive, without which a count of
    // zero in the cycle test would prove nothing.
    for (size_t s : seen) EXPECT_GE(s, 1u);
}

// Runs in three stages: everything that may allocate is prepared, the whole cycle runs inside one
// CountScope, then the results are judged. Code added to the counted block must not allocate, or
// the core gets the blame.
TEST_P(NoAlloc, FullCycleCallsNoAllocator) {
    const Case& c = GetParam();
    static const uint8_t kMovieUd[] = "(c) movie";
    static const uint8_t kTrackUd[] = "(c) track";
    static const uint8_t kHintUd[] = "(c) hint";
    static const uint8_t kLater[] = "(c) set later";

    Inputs in;
    const size_t n = c.anCodecs.size();
    in.aVideo.resize(n);
    in.aAudio.resize(n);
    in.aConfig.resize(n);
    in.aDesc.resize(n);
    in.aEntries.resize(n);
    // The terminating zero is left out: "(c) movie" gives 9 bytes, not 10.
    in.stMovieUd = {sizeof kMovieUd - 1, kMovieUd};
    in.stTrackUd = {sizeof kTrackUd - 1, kTrackUd};
    in.stHintUd = {sizeof kHintUd - 1, kHintUd};
    in.stLater = {sizeof kLater - 1, kLater};
    in.stHint = {static_cast<uint8_t>(c.bUserData), &in.stHintUd};
    size_t nMaxFrame = 0;
    for (size_t i = 0; i < n; ++i) {
        const int codec = c.anCodecs[i];
        in.aaFrames.push_back(FramesOf(codec, c.bHint));
        for (const auto& f : in.aaFrames.back()) nMaxFrame = std::max(nMaxFrame, f.size());
        in.aVideo[i] = VideoParams{25000, 64, 48, 0, 0, 0, 0};
        in.aAudio[i] = AudioParams{0, 0, 8000, 0};
        // These values repeat what the ADTS headers of AdtsFrames say: profile 1, one channel.
        if (codec == ORVEX_CODEC_AAC || codec == ORVEX_CODEC_AAC_SBR) {
            in.aConfig[i].nProfile = 1;
            in.aConfig[i].nChannels = 1;
        } else {
            in.aConfig[i].nG711Channels = 1;
            in.aConfig[i].nSamplesPerFrame = 160;
        }
        StreamDesc& d = in.aDesc[i];
        d.nKind = IsAudio(codec) ? ORVEX_KIND_AUDIO : ORVEX_KIND_VIDEO;
        // The cast gives both arms a common type; pointers to two unrelated structs could not
        // stand in one conditional.
        d.pKindParams = IsAudio(codec) ? static_cast<const void*>(&in.aAudio[i]) : &in.aVideo[i];
        d.nCodec = codec;
        d.pCodecConfig = &in.aConfig[i];
        d.bUserData = c.bUserData;
        d.pUserData = &in.stTrackUd;
        d.bHint = c.bHint;
        d.pHintParams = &in.stHint;
        in.aEntries[i] = EstimateEntry{static_cast<int32_t>(in.aaFrames.back().size()), c.bHint, 0, 0};
        // Safe to keep these addresses because aEntries got its full size before the loop.
        in.apEntries.push_back(&in.aEntries[i]);
    }
    const EstimateInput est{static_cast<uint16_t>(n), in.apEntries.data()};

    // The buffers: sized with the estimate (run once uncounted to learn the sizes).
    EstimateResult sizes{};
    ASSERT_EQ(Orvex_EstimateBuffSize(&est, &sizes), static_cast<uint32_t>(MUX_OK));
    // uint64_t elements give the work area 8-byte alignment. The size is rounded up: 100 bytes
    // become 13 words, or 104 bytes, while the core is still told 100.
    std::vector<uint64_t> work((sizes.nWorkAreaSize + 7) / 8, 0);
    std::vector<uint8_t> moov(sizes.nMoovBufferSize, 0);
    std::vector<uint8_t> out(nMaxFrame + 8192, 0);
    std::vector<uint8_t> tiny(8, 0);
    std::vector<uint8_t> closeOut(64, 0), systems(256, 0);
    // One flat list in the order stream, then frame. The write loop's k counts in that same order,
    // so both loops must change together.
    std::vector<std::vector<uint8_t>> inputCopies;
    for (const auto& frames : in.aaFrames)
        for (const auto& f : frames) inputCopies.push_back(f);

    OpenParams op{};
    op.pWorkAreaBuffer = work.data();
    op.nWorkAreaSize = sizes.nWorkAreaSize;
    op.pMoovBuffer = moov.data();
    op.nMoovBufferSize = sizes.nMoovBufferSize;
    // The macro is a brace list, which can initialise an array but not be assigned to one; hence
    // the copy by way of a local.
    const uint32_t unity[9] = ORVEX_UNITY_MATRIX;
    memcpy(op.anMatrix, unity, sizeof unity);
    op.bUserData = c.bUserData;
    op.pUserData = &in.stMovieUd;
    op.bMoovFirst = c.bMoovFirst;
    op.bSystemsMode = c.bSystems;

    std::vector<uint32_t> ids(n, 0);
    std::vector<RegisterRequest> regs(n);
    for (size_t i = 0; i < n; ++i) regs[i] = RegisterRequest{&ids[i], &in.aDesc[i]};

    // Statuses are kept and judged after the counting: a failing EXPECT allocates.
    std::vector<uint32_t> statuses;
    // Reserved so that push_back never grows the vector while counting. The largest case needs 22
    // entries: 1 estimate, 5 registrations, 2 user data calls and 14 writes.
    statuses.reserve(64);
    uint32_t refused = 0, closeStatus = 0;
    Instance* h = nullptr;
    bool opened = false;
    {
        CountScope count;
        EstimateResult again{};
        statuses.push_back(Orvex_EstimateBuffSize(&est, &again));
        h = Orvex_LibOpen(&op);
        // Kept apart from h, which is expected to be null again after the close and then no longer
        // tells whether the open worked.
        opened = h != nullptr;
        if (h) {
            for (auto& r : regs) statuses.push_back(Orvex_RegisterStream(h, &r));
            if (c.bUserData) {
                UserDataRequest movie{0, 0, &in.stLater};
                UserDataRequest track{ids[0], 1, &in.stLater};
                statuses.push_back(Orvex_SetUserData(h, &movie));
                statuses.push_back(Orvex_SetUserData(h, &track));
            }
            size_t k = 0;
            bool bTried = false;
            for (size_t i = 0; i < n; ++i) {
                for (size_t j = 0; j < in.aaFrames[i].size(); ++j, ++k) {
                    std::vector<uint8_t>& frame = inputCopies[k];
                    BufDesc inDesc{frame.data(), 0, static_cast<uint32_t>(frame.size())};
                    BufDesc outDesc{out.data(), 0, static_cast<uint32_t>(out.size())};
                    // Offsets that differ: video tracks get ctts and a later edit.
                    const int32_t nOffset = static_cast<int32_t>(j % 3) * 40 - 40;
                    SampleInfo info{static_cast<uint32_t>(frame.size()), 0, 40, 0, j == 0 ? 1u : 0u, 0, nOffset};
                    FileWriteDesc res{};
                    // Happens once per case, at the second frame of the first stream. The same
                    // frame is then written with the full-size area and must succeed, so a refusal
                    // may not spoil the instance for what follows.
                    if (!bTried && j == 1) {
                        // A refused write: the output area is too small.
                        BufDesc small{tiny.data(), 0, static_cast<uint32_t>(tiny.size())};
                        WriteRequest bad{ids[i], &inDesc, &small, &info, &res};
                        refused = Orvex_Write(h, &bad);
                        bTried = true;
                    }
                    WriteRequest w{ids[i], &inDesc, &outDesc, &info, &res};
                    statuses.push_back(Orvex_Write(h, &w));
                }
            }
            FileWriteDesc moovWrite{}, outWrite{}, sysWrite{};
            BufDesc closeDesc{closeOut.data(), 0, static_cast<uint32_t>(closeOut.size())};
            BufDesc sysDesc{systems.data(), 0, static_cast<uint32_t>(systems.size())};
            CloseRequest cr{&moovWrite, &closeDesc, &outWrite, &sysDesc, &sysWrite};
            closeStatus = Orvex_LibClose(&cr, &h);
            (void)Orvex_StatusText(closeStatus);
        }
    }
    // Read once the scope has closed; the string built next may allocate and would otherwise count
    // itself.
    const size_t calls = gCalls;
    const std::string first = gFirst ? gFirst : "";

    // Stops here if the open failed, since the remaining checks would only report calls that were
    // never made.
    ASSERT_TRUE(opened);
    for (size_t i = 0; i < statuses.size(); ++i)
        EXPECT_EQ(statuses[i], static_cast<uint32_t>(MUX_OK)) << "call " << i << ": " << Orvex_StatusText(statuses[i]);
    EXPECT_EQ(refused, static_cast<uint32_t>(MUX_ERR_OUTBUF));
    EXPECT_EQ(closeStatus, static_cast<uint32_t>(MUX_OK)) << Orvex_StatusText(closeStatus);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(calls, 0u) << "the core called the allocator " << calls << " times, first: " << first;
}

std::vector<Case> Cases() {
    // Indexed by codec value in the loop below, so the names must follow the order of the codec
    // constants up to ORVEX_CODEC_ALAW.
    const char* names[] = {"H264Baseline", "H264Main", "Mp4v", "MjpegA", "MjpegB",
                           "Jpeg",         "Aac",      "AacSbr", "Ulaw", "Alaw"};
    std::vector<Case> v;
    for (int layout = 0; layout < 2; ++layout) {
        const std::string suffix = layout ? "MoovFirst" : "MediaFirst";
        for (int codec = 0; codec <= ORVEX_CODEC_ALAW; ++codec)
            v.push_back({std::string(names[codec]) + suffix, {codec}, false, false, layout == 1, false});
        // Every hinted codec in one file, with user data everywhere.
        v.push_back({"HintedWithUserData" + suffix,
                     {ORVEX_CODEC_H264_BASELINE, ORVEX_CODEC_H264_MAIN, ORVEX_CODEC_MP4V, ORVEX_CODEC_AAC,
                      ORVEX_CODEC_AAC_SBR},
                     true, false, layout == 1, true});
        v.push_back({"SystemsH264Aac" + suffix, {ORVEX_CODEC_H264_MAIN, ORVEX_CODEC_AAC}, false, true, layout == 1,
                     false});
        v.push_back({"SystemsMp4vAacSbr" + suffix, {ORVEX_CODEC_MP4V, ORVEX_CODEC_AAC_SBR}, false, true,
                     layout == 1, false});
    }
    return v;
}

// googletest accepts only letters, digits and underscores in these names and wants each one
// unique; the layout suffix keeps the two runs of a codec apart.
INSTANTIATE_TEST_SUITE_P(Core, NoAlloc, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.sName; });

} // namespace
