// The muxer core driven by a fuzzed sequence of calls: an open with fuzzed
// settings and buffer sizes, registrations, user data and writes of fuzzed
// frames into fuzzed output areas, then a close with fuzzed buffers.
//
// Besides the sanitizers it checks what the core promises its caller:
//  - nothing is written outside the lent areas (guard bytes in front, the
//    areas end where their allocation ends) and the input is never written;
//  - a call that fails leaves the instance as it was: the sequence runs a
//    second time without the calls that failed, and every call must give the
//    same result and the close the same bytes (times masked);
//  - the write descriptors stay inside their areas and the close's pieces do
//    not overlap;
//  - a successful close gives a file whose box tree parses to its end with
//    every size consistent and every chunk inside mdat;
//  - each track's ctts and edit list agree with the composition offsets and
//    durations of its accepted writes: a video track whose offsets differ
//    gets ctts runs (summing to its sample count) of the offsets shifted so
//    the smallest is 0, and an edit starting at its earliest presentation
//    time (HEVC: of the pictures a decoder outputs, so not of the RASL
//    pictures of a CRA that starts the stream or follows an end of
//    sequence); every other track no ctts and an edit from 0.
//
// Input layout (little-endian; reads past the end give zero):
//   open flags u8: 1 moov-first, 2 systems mode, 4 movie user data,
//     8 brands, 0x10 raw sizes, 0x20 matrix, 0x40 user-data pointer missing
//   [user data: len u8, bytes] [brands: major 4, minor u32, count u8, 4 each]
//   [matrix: u u32, v u32, bad u8]
//   sizes: raw (work u32, moov u32) or estimate (entries u8, per entry
//     frames i16 and flags u8; work slack u16, moov slack u16)
//   close: flags u8, output size u8, output offset u8, systems size u16,
//     systems offset u8, systems bytes in u8
//   then operations until the input ends:
//     0 register: kind u8, codec u8, flags u8, a0 u32, a1..a4 u16, a5 u8,
//       a6 u8, c0 u8, c1 u16, [user data len u8, bytes], [hint ud len, bytes]
//     1 write: stream u8, length u16, in offset u8, out mode u8, out delta
//       i8, out offset u8, info flags u8, [gap u8], [shrink u8], [eits u32],
//       duration u16, [duration high u32], [composition offset: i16 with
//       flag 0x40, else i32 with flag 0x80], result length in u8, null mask
//       u8, frame bytes
//     2 user data: stream u8, target u8, length u8, bytes
//     3 estimate: entries u8, per entry frames u32 and flags u8
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "orvex_muxer.h"

namespace {

using fuzz::Lent;

constexpr uint32_t kMaxArea = 2u << 20;
constexpr size_t kMaxOps = 200;
constexpr uint64_t kMaxFile = 64u << 20;

bool IsStatus(uint32_t s) { return (s & ~7u) == MUX_OK && s != 0x5000007u; }

struct OpenSpec {
    uint8_t nFlags = 0;
    std::vector<uint8_t> aMovieUd;
    char acBrand[4] = {0, 0, 0, 0};
    uint32_t nMinor = 0;
    std::vector<std::string> aCompat;
    uint32_t nU = 0, nV = 0;
    uint8_t nBadMatrix = 0;
    uint32_t nWork = 0, nMoov = 0;
    uint8_t nCloseFlags = 0;
    uint32_t nCloseOut = 16, nCloseOff = 0, nSysSize = 64, nSysOff = 0, nSysLenIn = 0;
    uint32_t nFragmentMs = 0; // flag 0x80: the fragmented layout
};

enum OpType { kRegister = 0, kWrite = 1, kUserData = 2, kEstimate = 3 };

struct Op {
    OpType eType;
    // register
    int32_t nKind = 0, nCodec = 0;
    uint8_t nRegFlags = 0;
    VideoParams stVideo{};
    AudioParams stAudio{};
    CodecConfig stConfig{};
    std::vector<uint8_t> aUd, aHintUd;
    bool bIgnored = false; // a registration after writes began: not made
    // write
    uint8_t nSel = 0;
    std::vector<uint8_t> aFrame;
    uint32_t nInOff = 0, nOutSize = 0, nOutOff = 0, nShrink = 0, nResLenIn = 0;
    uint8_t nNullMask = 0;
    SampleInfo stInfo{};
    // user data
    uint32_t nTarget = 0;
};

void ParseOpen(fuzz::Reader& in, OpenSpec* o) {
    o->nFlags = in.U8();
    // Short fragments, so that a few samples already make several; no byte
    // of its own, so any input turns fragmented by this one bit.
    if (o->nFlags & 0x80) o->nFragmentMs = 40;
    if (o->nFlags & 4) o->aMovieUd = in.Bytes(in.U8());
    if (o->nFlags & 8) {
        for (char& c : o->acBrand) c = static_cast<char>(in.U8());
        o->nMinor = in.U32();
        const uint8_t n = in.U8() % 4;
        for (uint8_t i = 0; i < n; ++i) {
            std::string b;
            for (int k = 0; k < 4; ++k) b.push_back(static_cast<char>(in.U8()));
            o->aCompat.push_back(b);
        }
    }
    if (o->nFlags & 0x20) {
        o->nU = in.U32();
        o->nV = in.U32();
        o->nBadMatrix = in.U8();
    }
    if (o->nFlags & 0x10) {
        o->nWork = in.U32() % kMaxArea;
        o->nMoov = in.U32() % kMaxArea;
    } else {
        const uint8_t n = in.U8() % 5;
        EstimateEntry entries[4];
        const EstimateEntry* ptrs[4];
        for (uint8_t i = 0; i < n; ++i) {
            entries[i].nFrames = static_cast<int16_t>(in.U16());
            const uint8_t f = in.U8();
            entries[i].bHint = f & 1;
            entries[i].bConstDuration = (f >> 1) & 1;
            entries[i].bConstSize = (f >> 2) & 1;
            entries[i].nSamplesPerKs = (f >> 3) * 4000u;
            ptrs[i] = &entries[i];
        }
        EstimateInput ei{n, ptrs, o->nFragmentMs};
        EstimateResult er{};
        const uint32_t s = Orvex_EstimateBuffSize(&ei, &er);
        FUZZ_CHECK(s == MUX_OK);
        FUZZ_CHECK(er.nWorkAreaSize % 4 == 0 && er.nMoovBufferSize % 4 == 0);
        const uint32_t slackW = in.U16(), slackM = in.U16();
        auto fit = [](uint32_t v, uint32_t slack) {
            v = v > slack ? v - slack : 0;
            return v < kMaxArea ? v : kMaxArea;
        };
        o->nWork = fit(er.nWorkAreaSize, slackW);
        o->nMoov = fit(er.nMoovBufferSize, slackM);
    }
    o->nCloseFlags = in.U8();
    const uint8_t b = in.U8();
    o->nCloseOut = b < 0x20 ? b : 16 + (b & 0x1F);
    o->nCloseOff = in.U8() % 8;
    const uint16_t sys = in.U16();
    o->nSysSize = sys ? sys : 64;
    o->nSysOff = in.U8() % 8;
    const uint8_t li = in.U8();
    o->nSysLenIn = li < 0xE0 ? 0 : li & 0x1F;
}

void ParseOps(fuzz::Reader& in, std::vector<Op>* ops) {
    bool bWriting = false;
    while (!in.Empty() && ops->size() < kMaxOps) {
        Op op{};
        op.eType = static_cast<OpType>(in.U8() % 4);
        if (op.eType == kRegister) {
            const uint8_t k = in.U8(), c = in.U8();
            op.nKind = k < 0xF8 ? (k & 1) : static_cast<int32_t>(k) - 0xFA;
            op.nCodec = c < 0xF0 ? c % 10 : static_cast<int32_t>(c) - 0xF2;
            op.nRegFlags = in.U8();
            const uint32_t a0 = in.U32();
            const uint16_t a1 = in.U16(), a2 = in.U16(), a3 = in.U16(), a4 = in.U16();
            const uint8_t a5 = in.U8(), a6 = in.U8();
            const uint8_t c0 = in.U8();
            const uint16_t c1 = in.U16();
            op.stVideo = VideoParams{a0, a1, a2, a3 * 16u, a4 * 16u, a5, a6};
            op.stAudio = AudioParams{a3 * 16u, a4 * 16u, a0, a5};
            op.stConfig.nProfile = c0;
            op.stConfig.nChannels = c1;
            if (op.nRegFlags & 0x04) op.aUd = in.Bytes(in.U8());
            if (op.nRegFlags & 0x40) op.aHintUd = in.Bytes(in.U8());
            op.bIgnored = bWriting;
        } else if (op.eType == kWrite) {
            bWriting = true;
            op.nSel = in.U8();
            const uint16_t len = in.U16();
            op.nInOff = in.U8() % 16;
            const uint8_t mode = in.U8();
            const int8_t delta = static_cast<int8_t>(in.U8());
            op.nOutOff = in.U8() % 16;
            const uint8_t f = in.U8();
            op.stInfo.nFrameType = f & 1;
            op.stInfo.bEvent = (f >> 1) & 1;
            if (f & 4) op.stInfo.nGapCount = in.U8();
            if (f & 8) op.nShrink = in.U8();
            if (f & 0x10) op.stInfo.nEitsValue = in.U32();
            op.stInfo.nDurationMs = in.U16();
            if (f & 0x20) op.stInfo.nDurationMs |= static_cast<uint64_t>(in.U32()) << 16;
            if (f & 0x40)
                op.stInfo.nCompositionOffsetMs = static_cast<int16_t>(in.U16());
            else if (f & 0x80)
                op.stInfo.nCompositionOffsetMs = static_cast<int32_t>(in.U32());
            op.nResLenIn = in.U8();
            op.nNullMask = in.U8();
            op.aFrame = in.Bytes(len);
            const int64_t want = (mode & 0x80) ? (mode & 0x3F)
                                               : static_cast<int64_t>(op.aFrame.size()) + 64 + 4 * delta;
            op.nOutSize = want < 0 ? 0 : static_cast<uint32_t>(want);
            const uint32_t sz = static_cast<uint32_t>(op.aFrame.size());
            op.stInfo.nSize = op.nShrink < sz ? sz - op.nShrink : 0;
        } else if (op.eType == kUserData) {
            op.nSel = in.U8();
            op.nTarget = in.U8();
            op.aUd = in.Bytes(in.U8());
        } else {
            // An estimate with raw frame counts: entries u8, then per entry
            // frames u32 and flags u8 (kept in aUd).
            const uint8_t n = in.U8() % 5;
            op.nSel = n;
            op.aUd = in.Bytes(5u * n);
        }
        ops->push_back(std::move(op));
    }
}

// A file built from the write descriptors, as the caller builds it.
struct FileImage {
    std::vector<uint8_t> aBytes;
    uint64_t nCursor = 0;
    void Put(const FileWriteDesc& d, const uint8_t* src) {
        const uint64_t pos = d.bAbsolute ? d.nPosition : nCursor;
        FUZZ_CHECK(pos + d.nLength <= kMaxFile, "write far past any plausible file end");
        if (aBytes.size() < pos + d.nLength) aBytes.resize(pos + d.nLength);
        if (d.nLength) memcpy(aBytes.data() + pos, src, d.nLength);
        nCursor = pos + d.nLength;
    }
};

// What the accepted writes of one stream ask of its track's timing.
struct TrackTiming {
    int32_t nKind = -1;
    int32_t nCodec = -1;
    std::vector<std::pair<uint32_t, int32_t>> aSamples; // duration (low 32 bits), offset
    std::vector<bool> aNotOutput;                       // HEVC RASL pictures a decoder skips
    // HEVC: whether RASL pictures are output after the last IRAP picture
    bool bPictureSeen = false, bAfterEos = false, bNoRaslOutput = false;
};

// HEVC frame as the decoder sees it: the type of its first slice segment and
// whether it carries an end of sequence; true when the frame is a RASL
// picture that is not output.
bool HevcNotOutput(TrackTiming* t, const std::vector<uint8_t>& f) {
    int nFirstVcl = -1;
    bool bEos = false;
    // Units begin behind each 00 00 01 and end at the next, trailing zeros
    // not counted; a unit shorter than its two-byte header is passed over.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < f.size(); ++i)
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t nEnd = k + 1 < starts.size() ? starts[k + 1] - 3 : f.size();
        while (nEnd > starts[k] && f[nEnd - 1] == 0) --nEnd;
        if (nEnd < starts[k] + 2) continue;
        const int nType = (f[starts[k]] >> 1) & 0x3F;
        if (nType < 32 && nFirstVcl < 0) nFirstVcl = nType;
        if (nType == 36) bEos = true;
    }
    bool bSkipped = false;
    if (nFirstVcl >= 0) {
        if (nFirstVcl >= 16 && nFirstVcl <= 23)
            t->bNoRaslOutput = nFirstVcl != 21 || !t->bPictureSeen || t->bAfterEos;
        else if (!t->bPictureSeen)
            t->bNoRaslOutput = true;
        bSkipped = (nFirstVcl == 8 || nFirstVcl == 9) && t->bNoRaslOutput;
        t->bPictureSeen = true;
        t->bAfterEos = false;
    }
    if (bEos) t->bAfterEos = true;
    return bSkipped;
}

// The fragmented layout's file access, into the run's file image. The core's
// own writes leave the position of the next relative write alone.
int FragmentWriteAt(void* pHost, uint64_t nPos, const uint8_t* p, uint32_t n) {
    auto* f = static_cast<FileImage*>(pHost);
    const uint64_t nCursor = f->nCursor;
    f->Put(FileWriteDesc{n, 1, nPos}, p);
    f->nCursor = nCursor;
    return 0;
}
int FragmentReadAt(void* pHost, uint64_t nPos, uint8_t* p, uint32_t n) {
    auto* f = static_cast<FileImage*>(pHost);
    if (nPos > f->aBytes.size() || f->aBytes.size() - nPos < n) return -1;
    memcpy(p, f->aBytes.data() + nPos, n);
    return 0;
}

struct RunResult {
    std::vector<uint32_t> aStatus; // per op; 0 for ops not made
    std::vector<uint32_t> aIds;    // ids returned by successful registrations, in order
    std::map<uint32_t, TrackTiming> mTiming; // by stream id
    bool bOpened = false;
    uint32_t nCloseStatus = 0;
    FileImage stFile;
    uint32_t nMoovSize = 0;
    bool bAnyWrite = false;
};

void CheckOverlap(uint64_t a, uint64_t na, uint64_t b, uint64_t nb) {
    if (na && nb && !(a + na <= b || b + nb <= a)) {
        char msg[128];
        snprintf(msg, sizeof msg, "[%llu, +%llu) and [%llu, +%llu)", static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(na), static_cast<unsigned long long>(b),
                 static_cast<unsigned long long>(nb));
        fuzz::Fail("pieces of the close overlap:", msg);
    }
}

// bReplay: skip every op whose status in *pFirst was not MUX_OK.
void Run(const OpenSpec& o, const std::vector<Op>& ops, const RunResult* pFirst, RunResult* r) {
    const bool bMoovFirst = o.nFlags & 1;
    const bool bSystems = o.nFlags & 2;
    Lent work(o.nWork, 0), moov(o.nMoov, 0);

    std::vector<const char*> compat;
    for (const auto& b : o.aCompat) compat.push_back(b.data());
    Blob movieUd{static_cast<uint32_t>(o.aMovieUd.size()), o.aMovieUd.empty() ? nullptr : o.aMovieUd.data()};
    OpenParams op{};
    op.pWorkAreaBuffer = o.nWork ? work.Data() : nullptr;
    op.nWorkAreaSize = o.nWork;
    op.pMoovBuffer = o.nMoov ? moov.Data() : nullptr;
    op.nMoovBufferSize = o.nMoov;
    const uint32_t unity[9] = {0x10000, o.nU, o.nV, 0, 0x10000, 0, (o.nBadMatrix & 1) ? 1u : 0u,
                               (o.nBadMatrix & 2) ? 1u : 0u, (o.nBadMatrix & 4) ? 0u : 0x40000000u};
    memcpy(op.anMatrix, unity, sizeof unity);
    op.bUserData = (o.nFlags & 4) || (o.nFlags & 0x40);
    op.pUserData = (o.nFlags & 0x40) ? nullptr : &movieUd;
    memcpy(op.acMajorBrand, o.acBrand, 4);
    op.nMinorVersion = o.nMinor;
    op.nCompatBrands = static_cast<uint32_t>(compat.size());
    op.ppCompatBrands = compat.empty() ? nullptr : compat.data();
    op.bMoovFirst = bMoovFirst;
    op.bSystemsMode = bSystems;
    op.nFragmentMs = o.nFragmentMs;
    // Close flag 1 without the null-pointer cases (0x80): finished as a normal MP4.
    const bool bFinalize = o.nFragmentMs && (o.nCloseFlags & 0x81) == 0x01;
    op.bFinalize = bFinalize ? 1 : 0;
    op.pHost = &r->stFile;
    op.pfnWriteAt = FragmentWriteAt;
    op.pfnReadAt = FragmentReadAt;

    Instance* h = Orvex_LibOpen(&op);
    work.CheckGuards("work area (open)");
    moov.CheckGuards("moov buffer (open)");
    if (h) FUZZ_CHECK(static_cast<void*>(h) == work.Data(), "handle is not the work area");
    r->bOpened = h != nullptr;
    r->aStatus.assign(ops.size(), 0);
    if (!h) return;
    r->nMoovSize = o.nMoov;

    for (size_t i = 0; i < ops.size(); ++i) {
        const Op& p = ops[i];
        if (p.eType == kRegister && p.bIgnored) continue;
        if (pFirst && pFirst->aStatus[i] != MUX_OK) continue;
        uint32_t s = 0;
        auto idOf = [&](uint8_t sel) -> uint32_t {
            if (sel < 0xF0 && !r->aIds.empty()) return r->aIds[sel % r->aIds.size()];
            return sel - 0xF0u;
        };
        if (p.eType == kEstimate) {
            // Needs no instance; sizes never wrap.
            EstimateEntry e[4]{};
            const EstimateEntry* pe[4];
            const uint16_t n = static_cast<uint16_t>(p.aUd.size() / 5);
            for (uint16_t k = 0; k < n; ++k) {
                const uint8_t* b = p.aUd.data() + 5 * k;
                e[k].nFrames = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24));
                e[k].bHint = b[4] & 1;
                e[k].bConstDuration = (b[4] >> 1) & 1;
                e[k].bConstSize = (b[4] >> 2) & 1;
                pe[k] = &e[k];
            }
            EstimateInput ei{n, pe};
            EstimateResult er{};
            s = Orvex_EstimateBuffSize(&ei, &er);
            FUZZ_CHECK(s == MUX_OK);
            FUZZ_CHECK(er.nWorkAreaSize <= 0xFFFFFFFCu && er.nMoovBufferSize <= 0xFFFFFFFCu);
            FUZZ_CHECK(er.nWorkAreaSize % 4 == 0 && er.nMoovBufferSize % 4 == 0);
            FUZZ_CHECK(Orvex_EstimateBuffSize(nullptr, &er) == MUX_FAIL && Orvex_EstimateBuffSize(&ei, nullptr) == MUX_FAIL);
        } else if (p.eType == kRegister) {
            const uint8_t f = p.nRegFlags;
            Blob ud{static_cast<uint32_t>(p.aUd.size()), p.aUd.empty() ? nullptr : p.aUd.data()};
            Blob hud{static_cast<uint32_t>(p.aHintUd.size()), p.aHintUd.empty() ? nullptr : p.aHintUd.data()};
            HintParams hp{static_cast<uint8_t>((f >> 6) & 1), (f & 0x80) ? nullptr : &hud};
            StreamDesc d{};
            d.nKind = p.nKind;
            d.pKindParams = (f & 1) ? nullptr
                            : p.nKind == 1 ? static_cast<const void*>(&p.stAudio)
                                           : static_cast<const void*>(&p.stVideo);
            d.nCodec = p.nCodec;
            d.pCodecConfig = (f & 2) ? nullptr : &p.stConfig;
            d.bUserData = (f >> 2) & 1;
            d.pUserData = (f & 8) ? nullptr : &ud;
            d.bHint = (f >> 4) & 1;
            d.pHintParams = (f & 0x20) ? nullptr : &hp;
            uint32_t id = 0xDEADBEEF;
            RegisterRequest rq{&id, &d};
            s = Orvex_RegisterStream(h, &rq);
            if (s == MUX_OK) {
                r->aIds.push_back(id);
                r->mTiming[id].nKind = p.nKind;
                r->mTiming[id].nCodec = p.nCodec;
            }
        } else if (p.eType == kUserData) {
            Blob b{static_cast<uint32_t>(p.aUd.size()), p.aUd.empty() ? nullptr : p.aUd.data()};
            UserDataRequest rq{idOf(p.nSel), p.nTarget % 4, (p.nTarget & 0x80) ? nullptr : &b};
            s = Orvex_SetUserData(h, &rq);
        } else {
            const uint32_t frameLen = static_cast<uint32_t>(p.aFrame.size());
            const uint32_t inSize = p.nInOff + (frameLen ? frameLen : 1);
            Lent inBuf(inSize, p.nInOff);
            if (frameLen) memcpy(inBuf.Area(), p.aFrame.data(), frameLen);
            // Fragmented: room for the init segment and a fragment's header
            // room besides the frame.
            const uint32_t nOutSize = p.nOutSize + (o.nFragmentMs ? 8192u : 0u);
            Lent outBuf(p.nOutOff + nOutSize, p.nOutOff);
            BufDesc inDesc{inBuf.Data(), p.nInOff, inSize};
            BufDesc outDesc{outBuf.Data(), p.nOutOff, p.nOutOff + nOutSize};
            const uint8_t m = p.nNullMask;
            if ((m & 0xF0) == 0xE0) {
                if (m & 1) outDesc.pBuf = nullptr;
                if (m & 2) outDesc.nOffset = outDesc.nSize;
                if (m & 4) inDesc.pBuf = nullptr;
                if (m & 8) inDesc.nOffset = inDesc.nSize;
            }
            SampleInfo info = p.stInfo;
            FileWriteDesc res{p.nResLenIn, 0xCCCCCCCC, 0xCCCCCCCCCCCCCCCCull};
            const bool bNulls = (m & 0xF0) == 0xF0;
            WriteRequest rq{idOf(p.nSel), (bNulls && (m & 1)) ? nullptr : &inDesc,
                            (bNulls && (m & 2)) ? nullptr : &outDesc, (bNulls && (m & 4)) ? nullptr : &info,
                            (bNulls && (m & 8)) ? nullptr : &res};
            s = Orvex_Write((m & 0xF0) == 0xD0 ? nullptr : h, &rq);
            inBuf.CheckGuards("input");
            outBuf.CheckGuards("output area");
            if (frameLen)
                FUZZ_CHECK(memcmp(inBuf.Area(), p.aFrame.data(), frameLen) == 0, "the input was written");
            // The systems streams' samples come from the close alone.
            if (bSystems && (rq.nStreamId == 1 || rq.nStreamId == 2))
                FUZZ_CHECK(s != MUX_OK, "a write to a systems stream was taken");
            if (s == MUX_OK) {
                FUZZ_CHECK(res.nLength <= outBuf.AreaSize(), "write result past its area");
                FUZZ_CHECK(res.bAbsolute <= 1);
                r->stFile.Put(res, outBuf.Area());
                r->bAnyWrite = true;
                TrackTiming& t = r->mTiming[rq.nStreamId];
                t.aSamples.emplace_back(static_cast<uint32_t>(info.nDurationMs), info.nCompositionOffsetMs);
                t.aNotOutput.push_back(t.nCodec == ORVEX_CODEC_HEVC && HevcNotOutput(&t, p.aFrame));
            }
        }
        FUZZ_CHECK(IsStatus(s), "not a status code");
        work.CheckGuards("work area");
        moov.CheckGuards("moov buffer");
        r->aStatus[i] = s;
        if (pFirst) {
            FUZZ_CHECK(s == MUX_OK, "a call that succeeded fails once the failed calls are left out");
        }
    }

    // The close.
    const uint8_t cf = o.nCloseFlags;
    const bool bNulls = cf & 0x80;
    Lent outBuf(o.nCloseOff + o.nCloseOut, o.nCloseOff);
    Lent sysBuf(o.nSysOff + o.nSysSize, o.nSysOff);
    BufDesc outDesc{outBuf.Data(), o.nCloseOff, o.nCloseOff + o.nCloseOut};
    BufDesc sysDesc{sysBuf.Data(), o.nSysOff, o.nSysOff + o.nSysSize};
    if (bNulls && (cf & 0x20)) outDesc.nOffset = outDesc.nSize;
    FileWriteDesc moovWrite{0xCCCC, 7, 7}, outWrite{0xCCCC, 7, 7}, sysWrite{o.nSysLenIn, 7, 7};
    CloseRequest cr{(bNulls && (cf & 1)) ? nullptr : &moovWrite, (bNulls && (cf & 2)) ? nullptr : &outDesc,
                    (bNulls && (cf & 4)) ? nullptr : &outWrite, (bNulls && (cf & 8)) ? nullptr : &sysDesc,
                    (bNulls && (cf & 0x10)) ? nullptr : &sysWrite};
    Instance* hh = h;
    const uint32_t s = Orvex_LibClose(&cr, &hh);
    FUZZ_CHECK(IsStatus(s), "close: not a status code");
    work.CheckGuards("work area (close)");
    moov.CheckGuards("moov buffer (close)");
    outBuf.CheckGuards("close output area");
    sysBuf.CheckGuards("systems buffer");
    r->nCloseStatus = s;
    if (s != MUX_OK) {
        FUZZ_CHECK(hh == h, "a failed close cleared the handle");
        return;
    }
    FUZZ_CHECK(hh == nullptr, "a successful close kept the handle");
    FUZZ_CHECK(moovWrite.bAbsolute == 1 && outWrite.bAbsolute == 1);
    if (o.nFragmentMs) {
        // Everything went through the file access: ftyp, moov, fragments
        // (free, moof, mdat) one behind the other, the mfra last; finished,
        // the init moov and the moofs free boxes, a moov last.
        FUZZ_CHECK(moovWrite.nLength == 0 && outWrite.nLength == 0, "fragmented close left bytes to write");
        const std::vector<uint8_t>& f = r->stFile.aBytes;
        std::vector<std::string> kinds;
        uint64_t at = 0;
        while (at + 8 <= f.size()) {
            const uint64_t n = fuzz::Be32(f.data() + at);
            FUZZ_CHECK(n >= 8 && n <= f.size() - at, "fragmented file: a top-level box runs past the end");
            kinds.emplace_back(reinterpret_cast<const char*>(f.data() + at + 4), 4);
            at += n;
        }
        FUZZ_CHECK(at == f.size(), "fragmented file: bytes behind the last box");
        FUZZ_CHECK(kinds.size() >= 3 && kinds[0] == "ftyp" && kinds[1] == (bFinalize ? "free" : "moov") &&
                       kinds.back() == (bFinalize ? "moov" : "mfra"),
                   "fragmented file: not ftyp, moov, fragments, mfra (or finished: ftyp, free, media, moov)");
        for (size_t i = 2; i + 1 < kinds.size(); ++i)
            FUZZ_CHECK(kinds[i] == "free" || kinds[i] == "moof" || kinds[i] == "mdat", "fragmented file: a stray box");
        return;
    }
    FUZZ_CHECK(moovWrite.nLength <= o.nMoov, "moov write past the moov buffer");
    FUZZ_CHECK(outWrite.nLength <= outBuf.AreaSize(), "close output past its area");
    if (bMoovFirst) FUZZ_CHECK(moovWrite.nPosition == 0);
    r->stFile.Put(moovWrite, moov.Data());
    r->stFile.Put(outWrite, outBuf.Area());
    // A systems-mode close without any sample written is not foreseen.
    if (!r->bAnyWrite && bSystems) return;
    CheckOverlap(moovWrite.nPosition, moovWrite.nLength, outWrite.nPosition, outWrite.nLength);
    if (bSystems) {
        FUZZ_CHECK(sysWrite.bAbsolute == 1);
        FUZZ_CHECK(sysWrite.nLength <= sysBuf.AreaSize(), "systems write past its area");
        r->stFile.Put(sysWrite, sysBuf.Area());
        // Bytes already in the systems buffer would land over the media data.
        FUZZ_CHECK(o.nSysLenIn == 0, "close took bytes already in the systems buffer");
        CheckOverlap(moovWrite.nPosition, moovWrite.nLength, sysWrite.nPosition, sysWrite.nLength);
        CheckOverlap(outWrite.nPosition, outWrite.nLength, sysWrite.nPosition, sysWrite.nLength);
    }

    // A second close with the cleared handle is refused.
    if (cf & 0x40) FUZZ_CHECK(Orvex_LibClose(&cr, &hh) == MUX_ERR_PARAM);
}

// Children of the box body [nFrom, nTo): (type, body start, body end).
struct Child {
    std::string sType;
    uint64_t nBody, nEnd;
};
std::vector<Child> ChildrenOf(const std::vector<uint8_t>& f, uint64_t nFrom, uint64_t nTo) {
    std::vector<Child> v;
    for (uint64_t at = nFrom; at + 8 <= nTo;) {
        uint64_t n = fuzz::Be32(f.data() + at), h = 8;
        if (n == 1 && at + 16 <= nTo) {
            n = fuzz::Be64(f.data() + at + 8);
            h = 16;
        }
        if (n < h || n > nTo - at) break; // the tree check reports it
        v.push_back({std::string(reinterpret_cast<const char*>(f.data() + at + 4), 4), at + h, at + n});
        at += n;
    }
    return v;
}
// Points into v: keep v alive while the result is used.
const Child* ChildOf(const std::vector<Child>& v, const char* type) {
    for (const Child& c : v)
        if (c.sType == type) return &c;
    return nullptr;
}

// One trak against the writes of its stream.
void CheckTrackTiming(const std::vector<uint8_t>& f, const Child& trak, const RunResult& r) {
    const auto kids = ChildrenOf(f, trak.nBody, trak.nEnd);
    const Child* tkhd = ChildOf(kids, "tkhd");
    const Child* edts = ChildOf(kids, "edts");
    const Child* mdia = ChildOf(kids, "mdia");
    FUZZ_CHECK(tkhd && mdia, "trak without tkhd or mdia");
    const uint8_t* th = f.data() + tkhd->nBody;
    const uint32_t nId = fuzz::Be32(th + (th[0] == 1 ? 20 : 12));
    const auto mdiaKids = ChildrenOf(f, mdia->nBody, mdia->nEnd);
    const Child* minf = ChildOf(mdiaKids, "minf");
    FUZZ_CHECK(minf != nullptr, "mdia without minf");
    const auto minfKids = ChildrenOf(f, minf->nBody, minf->nEnd);
    const Child* stbl = ChildOf(minfKids, "stbl");
    FUZZ_CHECK(stbl != nullptr, "minf without stbl");
    const auto tables = ChildrenOf(f, stbl->nBody, stbl->nEnd);
    const Child* stsz = ChildOf(tables, "stsz");
    const Child* ctts = ChildOf(tables, "ctts");
    FUZZ_CHECK(stsz && stsz->nEnd - stsz->nBody >= 12, "stbl without stsz");
    const uint32_t nSamples = fuzz::Be32(f.data() + stsz->nBody + 8);

    // Expected: the stream's accepted writes, if it is a video stream.
    const auto it = r.mTiming.find(nId);
    const bool bVideo = it != r.mTiming.end() && it->second.nKind == 0;
    int64_t nMin = 0, nMax = 0, nEarliest = 0;
    std::vector<std::pair<uint32_t, uint32_t>> want; // ctts runs
    if (bVideo && !it->second.aSamples.empty()) {
        const auto& v = it->second.aSamples;
        FUZZ_CHECK(v.size() == nSamples, "video track's sample count differs from its writes");
        int64_t nDecode = 0;
        nMin = nMax = v[0].second;
        nEarliest = v[0].second;
        bool bOutputSeen = false;
        for (size_t k = 0; k < v.size(); ++k) {
            const auto& [d, o] = v[k];
            nMin = o < nMin ? o : nMin;
            nMax = o > nMax ? o : nMax;
            if (!it->second.aNotOutput[k] && (!bOutputSeen || nDecode + o < nEarliest)) {
                nEarliest = nDecode + o;
                bOutputSeen = true;
            }
            nDecode += d;
        }
        FUZZ_CHECK(nMax - nMin <= 0x7FFFFFFF, "offsets spread past 2^31 - 1 were taken");
        if (nMin != nMax)
            for (const auto& [d, o] : v) {
                const uint32_t shifted = static_cast<uint32_t>(o - nMin);
                if (!want.empty() && want.back().second == shifted)
                    ++want.back().first;
                else
                    want.emplace_back(1, shifted);
            }
    }
    if (want.empty()) {
        FUZZ_CHECK(ctts == nullptr, "ctts in a track without differing offsets");
    } else {
        FUZZ_CHECK(ctts != nullptr, "no ctts for a video track whose offsets differ");
        const uint8_t* c = f.data() + ctts->nBody;
        FUZZ_CHECK(ctts->nEnd - ctts->nBody >= 8 && fuzz::Be32(c) == 0, "ctts not version 0, flags 0");
        const uint32_t n = fuzz::Be32(c + 4);
        FUZZ_CHECK(ctts->nEnd - ctts->nBody == 8 + 8ull * n, "ctts size and entry count disagree");
        uint64_t nSum = 0;
        for (uint32_t i = 0; i < n; ++i) nSum += fuzz::Be32(c + 8 + 8 * i);
        FUZZ_CHECK(nSum == nSamples, "ctts entries do not sum to the sample count");
        FUZZ_CHECK(n == want.size(), "ctts runs differ from the offsets written");
        for (uint32_t i = 0; i < n; ++i) {
            FUZZ_CHECK(fuzz::Be32(c + 8 + 8 * i) == want[i].first, "ctts run length");
            FUZZ_CHECK(fuzz::Be32(c + 12 + 8 * i) == want[i].second, "ctts shifted offset");
        }
    }

    // The edit starts at the earliest presentation time after the shift.
    FUZZ_CHECK(edts != nullptr, "trak without edts");
    const auto edtsKids = ChildrenOf(f, edts->nBody, edts->nEnd);
    const Child* elst = ChildOf(edtsKids, "elst");
    FUZZ_CHECK(elst != nullptr, "edts without elst");
    const uint8_t* e = f.data() + elst->nBody;
    const uint64_t nMediaTime = e[0] == 1 ? fuzz::Be64(e + 16) : fuzz::Be32(e + 12);
    const uint64_t nWant = want.empty() ? 0 : static_cast<uint64_t>(nEarliest - nMin);
    FUZZ_CHECK(nMediaTime == nWant, "edit list media_time is not the earliest presentation time");
}

void CheckTree(const OpenSpec& o, const RunResult& r, fuzz::BoxTreeResult* pTree) {
    const bool bMoovFirst = o.nFlags & 1;
    const std::vector<uint8_t>& file = r.stFile.aBytes;
    *pTree = fuzz::CheckFile(file, bMoovFirst ? r.nMoovSize : 0);
    if (const char* dump = getenv("ORVEX_FUZZ_DUMP")) fuzz::WriteFile(dump, file);
    if (!pTree->bOk) fuzz::Fail("closed file is not a whole box tree:", pTree->sError.c_str());
    int moovs = 0;
    uint64_t mdatBegin = 0, mdatEnd = 0;
    for (const auto& b : pTree->aTop) {
        if (b.sType == "moov") ++moovs;
        if (b.sType == "mdat") {
            mdatBegin = b.nStart + (fuzz::Be32(file.data() + b.nStart) == 1 ? 16 : 8);
            mdatEnd = b.nStart + b.nSize;
        }
    }
    FUZZ_CHECK(moovs == 1, "not exactly one moov");
    FUZZ_CHECK(!pTree->aTop.empty() && pTree->aTop[0].sType == "ftyp", "ftyp does not lead");
    FUZZ_CHECK(mdatEnd != 0, "no mdat");
    for (uint64_t off : pTree->aChunkOffsets)
        FUZZ_CHECK(off >= mdatBegin && off <= mdatEnd, "chunk offset outside mdat");
    for (const auto& b : pTree->aTop) {
        if (b.sType != "moov") continue;
        const uint64_t h = fuzz::Be32(file.data() + b.nStart) == 1 ? 16 : 8;
        for (const Child& c : ChildrenOf(file, b.nStart + h, b.nStart + b.nSize))
            if (c.sType == "trak") CheckTrackTiming(file, c, r);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    OpenSpec o;
    ParseOpen(in, &o);
    std::vector<Op> ops;
    ParseOps(in, &ops);

    RunResult first;
    Run(o, ops, nullptr, &first);
    if (getenv("ORVEX_FUZZ_VERBOSE")) {
        fprintf(stderr, "open %d, ops:", first.bOpened);
        for (size_t i = 0; i < ops.size(); ++i)
            fprintf(stderr, " %d(%u):%s", ops[i].eType, ops[i].nSel, Orvex_StatusText(first.aStatus[i]));
        fprintf(stderr, "\nclose %s, %zu file bytes\n", Orvex_StatusText(first.nCloseStatus), first.stFile.aBytes.size());
    }
    if (!first.bOpened) return 0;

    // The tree is judged where the layout is defined: a systems-mode file
    // needs at least one sample written by the caller.
    fuzz::BoxTreeResult tree1;
    // The fragmented layout is judged by the run itself: a failed write may
    // have closed a fragment, so leaving it out changes the file.
    if (o.nFragmentMs) return 0;
    const bool bJudged =
        first.nCloseStatus == MUX_OK && (first.bAnyWrite || !(o.nFlags & 2));
    if (bJudged) CheckTree(o, first, &tree1);

    RunResult second;
    Run(o, ops, &first, &second);
    FUZZ_CHECK(second.bOpened);
    FUZZ_CHECK(second.aIds == first.aIds, "stream ids differ once the failed calls are left out");
    FUZZ_CHECK(second.nCloseStatus == first.nCloseStatus, "close result differs once the failed calls are left out");
    if (bJudged) {
        fuzz::BoxTreeResult tree2;
        CheckTree(o, second, &tree2);
        std::vector<uint8_t> a = first.stFile.aBytes, b = second.stFile.aBytes;
        fuzz::MaskTimes(&a, tree1);
        fuzz::MaskTimes(&b, tree2);
        FUZZ_CHECK(a == b, "file differs once the failed calls are left out");
    }
    return 0;
}
