// HEVC through the core: libx265 streams cut into access units, presentation
// offsets from the HEVC picture order reader, muxed as codec ORVEX_CODEC_HEVC
// and judged by ffprobe (hvc1, profile, level, presentation times) and ffmpeg
// (the decode equals the raw stream's); the hvcC record against the SPS, the
// parameter sets left out of hvc1 samples, hev1 when a stream changes them,
// and failed writes that leave no parameter set behind.
#include <filesystem>
#include <memory>

#include "hevc.h"
#include "hevc_picture_order.h"
#include "mux_judge.h"

using namespace ingest_test;

namespace {

namespace fs = std::filesystem;

struct Unit {
    size_t nAt, nLength; // the unit from its header, in the stream
};

std::vector<Unit> SplitUnits(const Bytes& b) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < b.size(); ++i)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Unit> v;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t e = k + 1 < starts.size() ? starts[k + 1] - 3 : b.size();
        while (e > starts[k] && b[e - 1] == 0) --e;
        if (e > starts[k]) v.push_back({starts[k], e - starts[k]});
    }
    return v;
}

// Access units with 4-byte start codes, as the front end hands them over.
std::vector<Bytes> AccessUnits(const Bytes& b) {
    std::vector<Bytes> aus;
    bool bPicture = false;
    for (const Unit& u : SplitUnits(b)) {
        const uint8_t* p = b.data() + u.nAt;
        if (aus.empty() || (bPicture && HevcStartsAccessUnit(p, static_cast<uint32_t>(u.nLength)))) {
            aus.emplace_back();
            bPicture = false;
        }
        aus.back().insert(aus.back().end(), {0, 0, 0, 1});
        aus.back().insert(aus.back().end(), p, p + u.nLength);
        bPicture = bPicture || HevcIsVcl(HevcNalType(p));
    }
    return aus;
}

// Types of the units of a length-prefixed sample.
std::vector<uint8_t> SampleTypes(const Bytes& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 4 < s.size();) {
        const uint32_t n = Be32(&s[i]);
        v.push_back(HevcNalType(&s[i + 4]));
        i += 4 + n;
    }
    return v;
}

uint8_t FirstVclType(const Bytes& au) {
    for (const Unit& u : SplitUnits(au))
        if (HevcIsVcl(HevcNalType(&au[u.nAt]))) return HevcNalType(&au[u.nAt]);
    return 0xFF;
}

// Frames with the offsets of the HEVC picture order reader; IRAP pictures
// are sync samples.
std::vector<Frame> Frames(const std::vector<Bytes>& aus, uint32_t nDurationMs) {
    std::unique_ptr<HevcPictureOrder> po(new HevcPictureOrder);
    HevcPictureOrderReset(po.get());
    std::vector<int32_t> offsets;
    for (size_t k = 0; k < aus.size(); ++k) {
        for (const Unit& u : SplitUnits(aus[k]))
            HevcPictureOrderAddNal(po.get(), &aus[k][u.nAt], static_cast<uint32_t>(u.nLength));
        HevcPictureOrderEndFrame(po.get(), uint64_t{nDurationMs} * k);
        int32_t d;
        while (HevcPictureOrderTakeReady(po.get(), &d)) offsets.push_back(d);
    }
    HevcPictureOrderFlush(po.get());
    int32_t d;
    while (HevcPictureOrderTakeReady(po.get(), &d)) offsets.push_back(d);
    EXPECT_EQ(offsets.size(), aus.size());
    std::vector<Frame> v;
    for (size_t k = 0; k < aus.size() && k < offsets.size(); ++k)
        v.push_back({aus[k], nDurationMs, offsets[k], HevcIsIrap(FirstVclType(aus[k])) ? 1u : 2u});
    return v;
}

Muxed MuxHevc(const std::vector<Frame>& frames, uint32_t nWidth, uint32_t nHeight, uint32_t nRate) {
    Muxer m(1 << 22, 1 << 20);
    m.stVideo.nWidth = nWidth;
    m.stVideo.nHeight = nHeight;
    m.stVideo.nFrameRate = nRate;
    m.nOutCapacity = 1 << 21;
    const uint32_t id = m.Video(ORVEX_CODEC_HEVC);
    std::vector<std::pair<uint32_t, Frame>> v;
    for (const Frame& f : frames) v.emplace_back(id, f);
    return WriteAndClose(m, v);
}

void Save(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Body of the first box of that type anywhere in the bytes (a plain search:
// the moov of these files holds no media bytes).
size_t FindBox(const Bytes& b, const char* type, size_t from = 0) {
    for (size_t i = from + 4; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], type, 4) == 0) return i + 4;
    return 0;
}

std::string Probe(const std::string& path, const std::string& entries) {
    int st = 0;
    return Capture("ffprobe -v error -select_streams v:0 -show_entries " + entries + " -of default=nw=1 '" + path + "'", &st);
}

fs::path MediaDir() {
    const fs::path dir = fs::absolute("hevc_media");
    fs::create_directories(dir);
    return dir;
}

bool MakeStream(const std::string& path, const std::string& input, const std::string& args, int nFrames) {
    int st = 0;
    Capture("ffmpeg -v error -y -f lavfi -i " + input + " -frames:v " + std::to_string(nFrames) + " -c:v libx265 " +
                args + ":log-level=error -f hevc '" + path + "' 2>&1",
            &st);
    return st == 0;
}

struct StreamCase {
    const char* szName;
    const char* szInput;
    const char* szArgs;
    int nFrames;
    uint32_t nWidth, nHeight, nRate;
    bool bReorders;
    bool bCutAtSecondIrap; // starts with a CRA whose RASL pictures are not output
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.szName; }

constexpr const char* kSmall = "testsrc2=size=320x240:rate=30";
const StreamCase kCases[] = {
    {"main_b_pyramid", kSmall, "-x265-params bframes=4:b-pyramid=1:keyint=20", 45, 320, 240, 30000, true, false},
    {"open_gop_cut_at_cra", kSmall, "-x265-params bframes=3:open-gop=1:keyint=20:min-keyint=20:scenecut=0", 50, 320, 240, 30000, true, true},
    {"main10", kSmall, "-pix_fmt yuv420p10le -x265-params bframes=3", 30, 320, 240, 30000, true, false},
    {"slices_aud_headers", kSmall, "-x265-params slices=3:aud=1:repeat-headers=1:keyint=10", 30, 320, 240, 30000, true, false},
    {"no_bframes", kSmall, "-x265-params bframes=0", 30, 320, 240, 30000, false, false},
    {"hd_2997", "testsrc2=size=1920x1080:rate=30000/1001", "-preset ultrafast -x265-params bframes=3", 10, 1920, 1080, 29970, true, false},
};

class HevcFile : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HevcFile, DecodesAsTheRawStreamInDisplayOrder) {
    ORVEX_NEEDS_FFMPEG();
    const StreamCase& c = GetParam();
    const fs::path dir = MediaDir();
    const std::string raw = (dir / (std::string(c.szName) + ".265")).string();
    const std::string ours = (dir / (std::string(c.szName) + ".mp4")).string();
    ASSERT_TRUE(MakeStream(raw, c.szInput, c.szArgs, c.nFrames)) << "ffmpeg with libx265";
    Bytes stream = ReadAll(raw);
    std::vector<Bytes> aus = AccessUnits(stream);
    if (c.bCutAtSecondIrap) {
        size_t k = 1;
        while (k < aus.size() && !HevcIsIrap(FirstVclType(aus[k]))) ++k;
        ASSERT_LT(k, aus.size());
        aus.erase(aus.begin(), aus.begin() + static_cast<std::ptrdiff_t>(k));
        Bytes cut;
        for (const Bytes& au : aus) cut.insert(cut.end(), au.begin(), au.end());
        Save(raw, cut);
        ASSERT_EQ(FirstVclType(aus[0]), kHevcNalCra);
    }
    const uint32_t nDur = c.nRate == 30000 ? 33 : 33;
    const std::vector<Frame> frames = Frames(aus, nDur);
    const Muxed r = MuxHevc(frames, c.nWidth, c.nHeight, c.nRate);
    ASSERT_STATUS(MUX_OK, r.nCloseStatus);
    Save(ours, r.aFile);

    // The entry and what ffprobe reads from it
    const std::string ref = Probe(raw, "stream=profile,level,width,height");
    EXPECT_EQ(Probe(ours, "stream=profile,level,width,height"), ref);
    EXPECT_NE(Probe(ours, "stream=codec_tag_string").find("hvc1"), std::string::npos);

    // Every sample in the file: no parameter set left in an hvc1 sample
    const Bytes moov(r.aFile.begin() + static_cast<std::ptrdiff_t>(r.nMoovAt),
                     r.aFile.begin() + static_cast<std::ptrdiff_t>(r.nMoovAt + r.nMoovLength));
    // ctts exactly when the stream reorders; a sync sample per IRAP picture
    EXPECT_EQ(FindBox(moov, "ctts") != 0, c.bReorders);
    size_t nIrap = 0;
    for (const Frame& f : frames) nIrap += f.nFrameType == 1;
    const size_t stss = FindBox(moov, "stss");
    ASSERT_NE(stss, 0u);
    EXPECT_EQ(Be32(&moov[stss + 4]), nIrap);

    // Presentation times: every picture a decoder outputs once, in display
    // order, the first at 0; pictures it does not output before that.
    const std::vector<Packet> got = Packets(ours);
    ASSERT_EQ(got.size(), frames.size());
    std::vector<int64_t> shown;
    size_t nNotOutput = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const bool bRasl = HevcIsRasl(FirstVclType(frames[i].aData));
        if (c.bCutAtSecondIrap && bRasl && got[i].nPtsMs < 0) {
            ++nNotOutput;
            continue;
        }
        shown.push_back(got[i].nPtsMs);
    }
    EXPECT_EQ(nNotOutput > 0, c.bCutAtSecondIrap);
    std::sort(shown.begin(), shown.end());
    for (size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], int64_t(nDur * i)) << "display rank " << i;

    const std::vector<std::string> want = FrameHashes(raw);
    EXPECT_EQ(want.size(), shown.size());
    EXPECT_EQ(FrameHashes(ours), want);
}

INSTANTIATE_TEST_SUITE_P(Libx265, HevcFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.szName); });

// The hvcC record holds what the first SPS says, lengthSizeMinusOne 3 and the
// three parameter set arrays complete; the samples hold none of them, the
// copies repeated at every IRAP picture included.
TEST(HevcEntry, HvcCFromTheFirstSpsAndSamplesWithoutParameterSets) {
    ORVEX_NEEDS_FFMPEG();
    const std::string raw = (MediaDir() / "entry.265").string();
    ASSERT_TRUE(MakeStream(raw, "testsrc2=size=200x120:rate=25", "-pix_fmt yuv420p10le -x265-params keyint=5:repeat-headers=1", 12));
    const Bytes stream = ReadAll(raw);
    const std::vector<Bytes> aus = AccessUnits(stream);
    HevcSpsInfo sps{};
    Bytes vps, spsUnit, pps;
    for (const Unit& u : SplitUnits(stream)) {
        const uint8_t* p = &stream[u.nAt];
        Bytes b(p, p + u.nLength);
        if (HevcNalType(p) == kHevcNalVps && vps.empty()) vps = b;
        if (HevcNalType(p) == kHevcNalSps && spsUnit.empty()) spsUnit = b;
        if (HevcNalType(p) == kHevcNalPps && pps.empty()) pps = b;
    }
    ASSERT_TRUE(ParseHevcSps(spsUnit.data(), static_cast<uint32_t>(spsUnit.size()), &sps));

    Muxer m(1 << 20, 1 << 16);
    m.stVideo.nWidth = 200;
    m.stVideo.nHeight = 120;
    m.nOutCapacity = 1 << 20;
    const uint32_t id = m.Video(ORVEX_CODEC_HEVC);
    size_t nSetsSeen = 0;
    for (const Bytes& au : aus) {
        for (const Unit& u : SplitUnits(au)) nSetsSeen += HevcNalType(&au[u.nAt]) >= 32 && HevcNalType(&au[u.nAt]) <= 34;
        const WriteOutcome o = m.Write(id, au, 40, 1);
        ASSERT_STATUS(MUX_OK, o.nStatus);
        const size_t nLead = o.aOut.size() > 36 && std::memcmp(&o.aOut[4], "ftyp", 4) == 0 ? 36 : 0;
        for (uint8_t t : SampleTypes(Bytes(o.aOut.begin() + static_cast<std::ptrdiff_t>(nLead), o.aOut.end())))
            EXPECT_TRUE(t < 32 || t > 34) << "parameter set of type " << int(t) << " in a sample";
    }
    EXPECT_GE(nSetsSeen, 3u * 3u) << "the stream repeats its headers";
    StreamRecord* s = FindStream(m.h, id);
    ASSERT_TRUE(s && s->pHevcParamSets);
    EXPECT_EQ(s->pHevcParamSets->bChanged, 0);

    Bytes out(16), sys(64);
    BufDesc stOut{out.data(), 0, 16}, stSys{sys.data(), 0, 64};
    FileWriteDesc stMoov{}, stOutWrite{}, stSysWrite{};
    CloseRequest cr{&stMoov, &stOut, &stOutWrite, &stSys, &stSysWrite};
    ASSERT_STATUS(MUX_OK, Orvex_LibClose(&cr, &m.h));
    const Bytes moov(m.moov.data(), m.moov.data() + stMoov.nLength);
    ASSERT_NE(FindBox(moov, "hvc1"), 0u);
    EXPECT_EQ(FindBox(moov, "hev1"), 0u);
    const size_t h = FindBox(moov, "hvcC");
    ASSERT_NE(h, 0u);
    const uint8_t* c = &moov[h];
    EXPECT_EQ(c[0], 1);                                           // configurationVersion
    EXPECT_EQ(c[1], (sps.stPtl.nProfileSpace << 6) | (sps.stPtl.bTier << 5) | sps.stPtl.nProfileIdc);
    EXPECT_EQ(c[1] & 0x1F, 2) << "Main 10";
    EXPECT_EQ(Be32(c + 2), sps.stPtl.nCompatFlags);
    EXPECT_EQ((uint64_t(Be32(c + 6)) << 16) | (c[10] << 8) | c[11], sps.stPtl.nConstraintFlags);
    EXPECT_EQ(c[12], sps.stPtl.nLevelIdc);
    EXPECT_EQ(((c[13] << 8) | c[14]) & 0x0FFF, sps.nMinSpatialSegmentationIdc);
    EXPECT_EQ(c[16], 0xFC | 1);       // chroma 4:2:0
    EXPECT_EQ(c[17], 0xF8 | 2);       // luma 10 bits
    EXPECT_EQ(c[18], 0xF8 | 2);       // chroma 10 bits
    EXPECT_EQ(c[21] & 3, 3);          // lengthSizeMinusOne
    EXPECT_EQ((c[21] >> 3) & 7, sps.nMaxSubLayersMinus1 + 1);
    EXPECT_EQ(c[22], 3);              // numOfArrays
    size_t at = 23;
    for (const Bytes* want : {&vps, &spsUnit, &pps}) {
        EXPECT_EQ(c[at], 0x80 | HevcNalType(want->data())) << "array_completeness 1";
        EXPECT_EQ((c[at + 1] << 8) | c[at + 2], 1);
        const uint32_t n = (c[at + 3] << 8) | c[at + 4];
        EXPECT_EQ(Bytes(c + at + 5, c + at + 5 + n), *want);
        at += 5 + n;
    }
    EXPECT_EQ(at + 8, Be32(c - 8)) << "the box ends with the arrays";
}

// A stream whose parameter sets change (here a second sequence at another
// size) gets hev1 with incomplete arrays and keeps its parameter sets in the
// samples from the change on; ffmpeg decodes it as the raw stream.
TEST(HevcEntry, ChangedParameterSetsGiveHev1WithSetsInBand) {
    ORVEX_NEEDS_FFMPEG();
    const fs::path dir = MediaDir();
    const std::string a = (dir / "size_a.265").string(), b = (dir / "size_b.265").string();
    const std::string raw = (dir / "size_change.265").string(), ours = (dir / "size_change.mp4").string();
    ASSERT_TRUE(MakeStream(a, "testsrc2=size=320x240:rate=25", "-x265-params bframes=2", 10));
    ASSERT_TRUE(MakeStream(b, "testsrc2=size=176x144:rate=25", "-x265-params bframes=2", 10));
    Bytes joined = ReadAll(a);
    const Bytes second = ReadAll(b);
    joined.insert(joined.end(), second.begin(), second.end());
    Save(raw, joined);
    const std::vector<Bytes> aus = AccessUnits(joined);
    ASSERT_EQ(aus.size(), 20u);
    const std::vector<Frame> frames = Frames(aus, 40);
    const Muxed r = MuxHevc(frames, 320, 240, 25000);
    ASSERT_STATUS(MUX_OK, r.nCloseStatus);
    Save(ours, r.aFile);
    const Bytes moov(r.aFile.begin() + static_cast<std::ptrdiff_t>(r.nMoovAt), r.aFile.end());
    EXPECT_NE(FindBox(moov, "hev1"), 0u);
    EXPECT_EQ(FindBox(moov, "hvc1"), 0u);
    const size_t h = FindBox(moov, "hvcC");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(moov[h + 23] & 0x80, 0) << "array_completeness 0";
    const std::vector<std::string> want = FrameHashes(raw);
    EXPECT_EQ(want.size(), 20u);
    EXPECT_EQ(FrameHashes(ours), want);
}

// A write that fails (an output area too small) records none of the
// parameter sets of its access unit: the next write records them once.
TEST(HevcEntry, FailedWriteLeavesNoParameterSet) {
    ORVEX_NEEDS_FFMPEG();
    const std::string raw = (MediaDir() / "failed.265").string();
    ASSERT_TRUE(MakeStream(raw, "testsrc2=size=64x64:rate=25", "-x265-params bframes=0", 3));
    const std::vector<Bytes> aus = AccessUnits(ReadAll(raw));
    Muxer m(1 << 18, 1 << 16);
    const uint32_t id = m.Video(ORVEX_CODEC_HEVC);
    const uint32_t nMark = m.Ctx()->nWorkUsed;
    EXPECT_STATUS(MUX_ERR_OUTBUF, m.Write(id, aus[0], 40, 1, 64).nStatus);
    EXPECT_EQ(m.Ctx()->nWorkUsed, nMark);
    EXPECT_EQ(m.h->nMoovBudget, 0u);
    // the output room suffices for the sample but the moov budget of its sets does not
    Muxer tight(1 << 18, 60);
    const uint32_t tid = tight.Video(ORVEX_CODEC_HEVC);
    const WriteOutcome o = tight.Write(tid, aus[0], 40, 1);
    ASSERT_STATUS(MUX_OK, o.nStatus);
    StreamRecord* ts = FindStream(tight.h, tid);
    EXPECT_EQ(ts->pHevcParamSets->bChanged, 1) << "sets without room for the entry stay in the sample";

    ASSERT_STATUS(MUX_OK, m.Write(id, aus[0], 40, 1).nStatus);
    StreamRecord* s = FindStream(m.h, id);
    size_t n = 0;
    for (const HevcParamSet* e = s->pHevcParamSets->pFirst; e; e = e->pNext) ++n;
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(s->pHevcParamSets->pLast->pNext, nullptr);
}

std::string Base64(const Bytes& b) {
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
        const uint32_t v = (uint32_t(b[i]) << 16) | (i + 1 < b.size() ? uint32_t(b[i + 1]) << 8 : 0) |
                           (i + 2 < b.size() ? b[i + 2] : 0);
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += i + 1 < b.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < b.size() ? k[v & 63] : '=';
    }
    return out;
}

// A hinted HEVC track: its SDP names H265 on the 90 kHz clock with the first
// SPS's profile, tier and level and every parameter set of the stream.
TEST(HevcHint, SdpCarriesProfileLevelAndParameterSets) {
    ORVEX_NEEDS_FFMPEG();
    const std::string raw = (MediaDir() / "hinted.265").string();
    ASSERT_TRUE(MakeStream(raw, "testsrc2=size=160x96:rate=25", "-pix_fmt yuv420p10le -x265-params bframes=2", 8));
    const Bytes stream = ReadAll(raw);
    Bytes vps, sps, pps;
    for (const Unit& u : SplitUnits(stream)) {
        const uint8_t* p = &stream[u.nAt];
        Bytes* dst = HevcNalType(p) == kHevcNalVps ? &vps : HevcNalType(p) == kHevcNalSps ? &sps
                                                           : HevcNalType(p) == kHevcNalPps ? &pps : nullptr;
        if (dst && dst->empty()) dst->assign(p, p + u.nLength);
    }
    HevcSpsInfo info;
    ASSERT_TRUE(ParseHevcSps(sps.data(), static_cast<uint32_t>(sps.size()), &info));
    const std::vector<Frame> frames = Frames(AccessUnits(stream), 40);
    Muxer m(1 << 20, 1 << 16);
    m.nOutCapacity = 1 << 20;
    const uint32_t id = m.Video(ORVEX_CODEC_HEVC, true);
    std::vector<std::pair<uint32_t, Frame>> v;
    for (const Frame& f : frames) v.emplace_back(id, f);
    const Muxed r = WriteAndClose(m, v);
    ASSERT_STATUS(MUX_OK, r.nCloseStatus);
    const Bytes moov(r.aFile.begin() + static_cast<std::ptrdiff_t>(r.nMoovAt), r.aFile.end());
    const size_t at = FindBox(moov, "sdp ");
    ASSERT_NE(at, 0u);
    const std::string sdp(moov.begin() + static_cast<std::ptrdiff_t>(at),
                          moov.begin() + static_cast<std::ptrdiff_t>(at - 8 + Be32(&moov[at - 8])));
    EXPECT_EQ(sdp, "m=video 0 RTP/AVP 96\r\na=control:trackID=2\r\na=rtpmap:96 H265/90000\r\n"
                   "a=fmtp:96 profile-space=0; profile-id=2; tier-flag=0; level-id=" +
                       std::to_string(info.stPtl.nLevelIdc) + "; sprop-vps=" + Base64(vps) +
                       "; sprop-sps=" + Base64(sps) + "; sprop-pps=" + Base64(pps) + "\r\n");
    const size_t payt = FindBox(moov, "payt");
    ASSERT_NE(payt, 0u);
    EXPECT_EQ(std::string(moov.begin() + static_cast<std::ptrdiff_t>(payt + 5),
                          moov.begin() + static_cast<std::ptrdiff_t>(payt + 5 + moov[payt + 4])),
              "H265/90000");
}

} // namespace
