// The fragmented layout in memory: a host whose file is a byte vector, the
// refusals of the layout, and memory that does not grow with the recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core.h"
#include "ingest_fixture.h"

namespace {

using ingest_test::AlignedBuffer;
using ingest_test::Be32;
using ingest_test::Be64;
using ingest_test::Bytes;

// The file of the host, written where the core says.
struct MemoryFile {
    Bytes aData;
    // One past the highest byte written. It is kept up even when bKeep is false, so a long run can
    // still report its file length.
    uint64_t nEnd = 0;
    uint32_t nPatches = 0;
    bool bKeep = true; // false: only the length is kept (long runs)

    // Writes may land anywhere: past the end the vector grows and a gap is filled with zeros,
    // inside it the old bytes are replaced. A patch of earlier bytes leaves nEnd alone.
    void Put(uint64_t nPos, const uint8_t* p, uint32_t n) {
        if (bKeep) {
            if (aData.size() < nPos + n) aData.resize(nPos + n);
            std::memcpy(aData.data() + nPos, p, n);
        }
        if (nPos + n > nEnd) nEnd = nPos + n;
    }
    // The core's way to place bytes itself; pHost is the MemoryFile that Params() hands over as
    // OpenParams::pHost.
    static int WriteAt(void* pHost, uint64_t nPos, const uint8_t* p, uint32_t n) {
        auto* f = static_cast<MemoryFile*>(pHost);
        ++f->nPatches;
        f->Put(nPos, p, n);
        return 0;
    }
    static int ReadAt(void* pHost, uint64_t nPos, uint8_t* p, uint32_t n) {
        auto* f = static_cast<MemoryFile*>(pHost);
        if (!f->bKeep) {
            // Long runs keep no bytes: the index cannot be read back.
            return -1;
        }
        // A range that runs past the stored bytes fails as a whole; there are no short reads.
        if (nPos + n > f->aData.size()) return -1;
        std::memcpy(p, f->aData.data() + nPos, n);
        return 0;
    }
};

// A Motion JPEG + AAC recording at 30 fps and 48 kHz, synthetic frames.
struct Recording {
    // Goes into both the estimate and the open parameters, so a test has to change it, like
    // bFinalize, before Open().
    uint32_t nFragmentMs = 1000;
    uint8_t bFinalize = 0;
    MemoryFile file;
    AlignedBuffer work, moov;
    Instance* h = nullptr;
    uint32_t nVideo = 0, nAudio = 0;
    VideoParams stVideo{30000, 64, 48, 0, 0, 0, 0};
    AudioParams stAudio{0, 0, 48000, 0};
    CodecConfig stAac{};
    Bytes aOut = Bytes(1 << 16);
    // Where the next piece goes when the core gives no position of its own.
    uint64_t nFilePos = 0;
    // Largest nWorkUsed seen after a successful Write.
    uint32_t nWorkHigh = 0;

    EstimateResult Estimate() const {
        // The entries carry rates in thousandths and no sample counts: 30000 is 30 pictures a
        // second, and 48000 * 1000 / 1024 = 46875 is 46.875 AAC frames of 1024 samples. The length
        // of the recording is not an input.
        EstimateEntry v{0, 0, 0, 0, 30000};
        EstimateEntry a{0, 0, 0, 0, 48000 * 1000 / 1024};
        const EstimateEntry* pp[2] = {&v, &a};
        EstimateInput in{2, pp, nFragmentMs};
        EstimateResult r{};
        EXPECT_EQ(MUX_OK, Orvex_EstimateBuffSize(&in, &r));
        return r;
    }

    // Points into this object (work, moov, file), so the buffers must be allocated first and the
    // Recording must stay where it is while the instance is open. The refusal tests take these
    // parameters and change single fields.
    OpenParams Params() {
        OpenParams p{};
        p.pWorkAreaBuffer = work.data();
        p.nWorkAreaSize = work.nSize;
        p.pMoovBuffer = moov.data();
        p.nMoovBufferSize = moov.nSize;
        const uint32_t unity[9] = ORVEX_UNITY_MATRIX;
        std::memcpy(p.anMatrix, unity, sizeof unity);
        p.nFragmentMs = nFragmentMs;
        p.bFinalize = bFinalize;
        p.pHost = &file;
        p.pfnWriteAt = MemoryFile::WriteAt;
        p.pfnReadAt = MemoryFile::ReadAt;
        return p;
    }

    // Sizes the buffers from the estimate alone, so each recording also checks that the estimate
    // is enough. Video is registered before audio. The function returns void because the ASSERT
    // macros need that.
    void Open() {
        const EstimateResult r = Estimate();
        work = AlignedBuffer(r.nWorkAreaSize);
        moov = AlignedBuffer(r.nMoovBufferSize);
        OpenParams p = Params();
        h = Orvex_LibOpen(&p);
        ASSERT_NE(nullptr, h);
        StreamDesc v{};
        v.nKind = ORVEX_KIND_VIDEO;
        v.pKindParams = &stVideo;
        v.nCodec = ORVEX_CODEC_JPEG;
        RegisterRequest rv{&nVideo, &v};
        ASSERT_EQ(MUX_OK, Orvex_RegisterStream(h, &rv));
        stAac.nProfile = 1;
        stAac.nChannels = 1;
        StreamDesc a{};
        a.nKind = ORVEX_KIND_AUDIO;
        a.pKindParams = &stAudio;
        a.nCodec = ORVEX_CODEC_AAC;
        a.pCodecConfig = &stAac;
        RegisterRequest ra{&nAudio, &a};
        ASSERT_EQ(MUX_OK, Orvex_RegisterStream(h, &ra));
    }

    uint32_t Write(uint32_t nStream, const Bytes& frame, uint32_t nDuration, uint32_t nType) {
        BufDesc in{const_cast<uint8_t*>(frame.data()), 0, static_cast<uint32_t>(frame.size())};
        BufDesc out{aOut.data(), 0, static_cast<uint32_t>(aOut.size())};
        SampleInfo si{};
        si.nSize = static_cast<uint32_t>(frame.size());
        si.nDurationMs = nDuration;
        si.nFrameType = nType;
        FileWriteDesc res{};
        WriteRequest req{nStream, &in, &out, &si, &res};
        const uint32_t st = Orvex_Write(h, &req);
        if (st != MUX_OK) return st;
        // An absolute result names its own file position, any other is appended at nFilePos.
        // Either way nFilePos moves to the end of this piece, so the next relative one follows it.
        const uint64_t at = res.bAbsolute ? res.nPosition : nFilePos;
        file.Put(at, aOut.data(), res.nLength);
        nFilePos = at + res.nLength;
        const uint32_t nUsed = CtxOf(h)->nWorkUsed;
        if (nUsed > nWorkHigh) nWorkHigh = nUsed;
        return MUX_OK;
    }

    // Video and audio interleaved by time, in milliseconds; every 30th
    // picture a sync sample.
    void Record(uint64_t nSeconds) {
        Bytes jpeg(600, 0x11), adts(180, 0x22);
        // Only the ADTS sync bytes are set; the rest of the frame is filler.
        adts[0] = 0xFF;
        adts[1] = 0xF1;
        uint64_t nVideoMs = 0, nAudioSamples = 0;
        for (uint64_t i = 0; i < nSeconds * 30; ++i) {
            // End times come from the picture index, not from adding up a rounded 33 ms. They run
            // 33, 66, 100, so the durations are 33, 33, 34 and every 30 pictures make exactly 1000
            // ms.
            const uint64_t nEnd = (i + 1) * 1000 / 30;
            ASSERT_EQ(MUX_OK, Write(nVideo, jpeg, static_cast<uint32_t>(nEnd - nVideoMs), i % 30 == 0 ? 1 : 2));
            nVideoMs = nEnd;
            // Audio catches up until its next frame would start at or after the picture's end.
            // Frames start at 0, 21, 42, 64 ms, so the first picture, ending at 33, is followed by
            // two of them. The last audio frame may therefore end after the video.
            while (nAudioSamples * 1000 / 48000 < nVideoMs) {
                const uint64_t a0 = nAudioSamples * 1000 / 48000, a1 = (nAudioSamples + 1024) * 1000 / 48000;
                ASSERT_EQ(MUX_OK, Write(nAudio, adts, static_cast<uint32_t>(a1 - a0), 0));
                nAudioSamples += 1024;
            }
        }
    }

    // Finds the last nonzero byte of the moov buffer, counting on untouched bytes being zero.
    // Zeros written at the very end of the used part are not counted.
    uint32_t MoovHigh() {
        uint32_t n = moov.nSize;
        while (n > 0 && moov.data()[n - 1] == 0) --n;
        return n;
    }

    // The write descriptors the close fills in are dropped here, so whatever it adds to the file
    // has to arrive through MemoryFile::WriteAt. The handle is passed by address and is null after
    // a successful close.
    uint32_t Close() {
        uint8_t hdr[64];
        BufDesc o{hdr, 0, sizeof hdr};
        FileWriteDesc m{}, w{};
        CloseRequest req{&m, &o, &w, nullptr, nullptr};
        return Orvex_LibClose(&req, &h);
    }
};

// Offsets count from the start of the file. nBody lies behind the 8-byte header, so in a full box
// it points at version and flags and the fields start at nBody + 4.
struct Box {
    std::string sType;
    size_t nStart, nBody, nEnd;
};

// Lists the sibling boxes of a range without descending. A size of 0 means the box reaches the end
// of the range. Any other size below 8, including the 1 that announces a 64-bit size, or one past
// the range ends the walk with the boxes found so far.
std::vector<Box> BoxesIn(const Bytes& d, size_t from, size_t to) {
    std::vector<Box> out;
    while (from + 8 <= to) {
        uint64_t n = Be32(&d[from]);
        if (n == 0) n = to - from;
        if (n < 8 || from + n > to) break;
        out.push_back({std::string(reinterpret_cast<const char*>(&d[from + 4]), 4), from, from + 8, from + size_t(n)});
        from += size_t(n);
    }
    return out;
}

TEST(Fragmented, RecordingHasInitSegmentFragmentsAndIndex) {
    Recording r;
    r.Open();
    r.Record(5);
    ASSERT_EQ(MUX_OK, r.Close());
    EXPECT_EQ(nullptr, r.h);
    const Bytes& d = r.file.aData;
    const std::vector<Box> top = BoxesIn(d, 0, d.size());
    ASSERT_GE(top.size(), 3u);
    EXPECT_EQ("ftyp", top[0].sType);
    EXPECT_EQ("moov", top[1].sType);
    EXPECT_EQ(0, std::memcmp(&d[top[0].nBody], "iso6", 4));
    size_t nMoofs = 0;
    for (const Box& b : top) nMoofs += b.sType == "moof";
    EXPECT_EQ(5u, nMoofs); // one per second: every 30th picture is a sync sample
    ASSERT_EQ("mfra", top.back().sType);
    const std::vector<Box> index = BoxesIn(d, top.back().nBody, top.back().nEnd);
    // One tfra for each of the two tracks, then the mfro.
    ASSERT_EQ(3u, index.size());
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ("tfra", index[t].sType);
        EXPECT_EQ(uint32_t(t + 1), Be32(&d[index[t].nBody + 4]));
        EXPECT_EQ(nMoofs, Be32(&d[index[t].nBody + 12]));
        // The first entry names the first moof.
        EXPECT_EQ(top[3].nStart, Be64(&d[index[t].nBody + 16 + 8]));
    }
    EXPECT_EQ("mfro", index[2].sType);
    // The mfro repeats the size of the whole mfra, header included, which lets a reader find the
    // index from the end of the file.
    EXPECT_EQ(top.back().nEnd - top.back().nStart, Be32(&d[index[2].nBody + 4]));
    // mehd: five seconds in the movie's 600 ticks, and the audio's last
    // frame, which ends a few milliseconds later.
    for (const Box& m : BoxesIn(d, top[1].nBody, top[1].nEnd)) {
        if (m.sType != "mvex") continue;
        const uint64_t nDuration = Be64(&d[BoxesIn(d, m.nBody, m.nEnd)[0].nBody + 4]);
        EXPECT_GE(nDuration, 3000u);
        // The audio may overhang by one frame, at most 22 ms or 13 whole ticks. Here 235 frames
        // end at 5013 ms, about 3007 ticks.
        EXPECT_LT(nDuration, 3000u + 600u * 22 / 1000 + 1);
    }
}

// Finished as a normal MP4: the media data stays where the fragments put it,
// the fragment headers are free boxes, a complete moov follows.
TEST(Fragmented, FinalizeKeepsTheMediaDataAndAddsTheTables) {
    // Both get the same input and differ only in bFinalize, so the fragmented file serves as the
    // reference for the finished one.
    Recording frag, fin;
    fin.bFinalize = 1;
    for (Recording* r : {&frag, &fin}) {
        r->Open();
        r->Record(4);
        ASSERT_EQ(MUX_OK, r->Close());
    }
    const Bytes& a = frag.file.aData;
    const Bytes& b = fin.file.aData;
    const std::vector<Box> ta = BoxesIn(a, 0, a.size()), tb = BoxesIn(b, 0, b.size());
    ASSERT_EQ("moov", tb.back().sType);
    size_t nMdat = 0;
    for (size_t i = 0; i < tb.size(); ++i) {
        EXPECT_NE("moof", tb[i].sType);
        if (tb[i].sType != "mdat") continue;
        ++nMdat;
        ASSERT_LT(i, ta.size());
        // Box i is compared with box i, so the finished file must keep the box sequence as well as
        // the offsets. The compared bytes include the mdat header.
        EXPECT_EQ(ta[i].nStart, tb[i].nStart);
        EXPECT_TRUE(std::equal(a.begin() + long(ta[i].nStart), a.begin() + long(ta[i].nEnd), b.begin() + long(tb[i].nStart)));
    }
    EXPECT_EQ(4u, nMdat);
    EXPECT_EQ("free", tb[1].sType); // the init segment's moov
    // Each trak's stsz counts its samples: 120 pictures, 188 AAC frames.
    std::vector<uint32_t> counts;
    // Walks down from the final moov with a stack. The tracks come out in no promised order, so
    // only the sum of the counts is checked. The 188th audio frame starts at 3989 ms, just before
    // the pictures end at 4000.
    std::vector<Box> stack = {tb.back()};
    while (!stack.empty()) {
        const Box box = stack.back();
        stack.pop_back();
        for (const Box& k : BoxesIn(b, box.nBody, box.nEnd)) {
            if (k.sType == "trak" || k.sType == "mdia" || k.sType == "minf" || k.sType == "stbl") stack.push_back(k);
            if (k.sType == "stsz") counts.push_back(Be32(&b[k.nBody + 8]));
        }
    }
    ASSERT_EQ(2u, counts.size());
    EXPECT_EQ(120u + 188u, counts[0] + counts[1]);
}

// Memory does not grow with the recording: a day and a minute at the same
// fragment duration and rates need the same buffers, and use the same.
TEST(Fragmented, DayLongRecordingUsesWhatAMinuteUses) {
    Recording minute, day;
    const EstimateResult a = minute.Estimate(), b = day.Estimate();
    EXPECT_EQ(a.nWorkAreaSize, b.nWorkAreaSize);
    EXPECT_EQ(a.nMoovBufferSize, b.nMoovBufferSize);
    minute.Open();
    minute.Record(60);
    // Set before Open() so that no byte is ever stored: a day is 2,592,000 pictures of 600 bytes,
    // over 1.5 GB before any audio.
    day.file.bKeep = false;
    day.Open();
    day.Record(24 * 3600);
    EXPECT_EQ(minute.nWorkHigh, day.nWorkHigh);
    // Read before the minute is closed, so the marks cover recording only.
    EXPECT_EQ(minute.MoovHigh(), day.MoovHigh());
    std::printf("work area %u bytes (high-water %u), moov buffer %u bytes (high-water %u), for one minute and for "
                "24 hours alike; 24 h file %llu bytes\n",
                a.nWorkAreaSize, day.nWorkHigh, a.nMoovBufferSize, day.MoovHigh(),
                static_cast<unsigned long long>(day.file.nEnd));
    EXPECT_EQ(MUX_OK, minute.Close());
}

TEST(Fragmented, LayoutRefusesWhatFragmentsCannotCarry) {
    struct Case {
        const char* szName;
        uint8_t bHint, bSystems, bMoovFirst;
    };
    for (const Case& c : {Case{"hint track", 1, 0, 0}, Case{"systems mode", 0, 1, 0}, Case{"moov first", 0, 0, 1}}) {
        Recording r;
        const EstimateResult e = r.Estimate();
        r.work = AlignedBuffer(e.nWorkAreaSize);
        r.moov = AlignedBuffer(e.nMoovBufferSize);
        OpenParams p = r.Params();
        p.bSystemsMode = c.bSystems;
        p.bMoovFirst = c.bMoovFirst;
        // The open itself succeeds in all three cases; the refusal comes when the stream is
        // registered.
        Instance* h = Orvex_LibOpen(&p);
        ASSERT_NE(nullptr, h) << c.szName;
        HintParams hp{};
        StreamDesc d{};
        d.nKind = ORVEX_KIND_AUDIO;
        d.pKindParams = &r.stAudio;
        d.nCodec = ORVEX_CODEC_AAC;
        r.stAac.nChannels = 1;
        d.pCodecConfig = &r.stAac;
        d.bHint = c.bHint;
        // Set in every case; bHint alone asks for the hint track.
        d.pHintParams = &hp;
        uint32_t nId = 0;
        RegisterRequest req{&nId, &d};
        EXPECT_EQ(uint32_t(MUX_ERR_PARAM), Orvex_RegisterStream(h, &req)) << c.szName;
    }
    // Without the host's file access there is no fragmented layout.
    Recording r;
    const EstimateResult e = r.Estimate();
    r.work = AlignedBuffer(e.nWorkAreaSize);
    r.moov = AlignedBuffer(e.nMoovBufferSize);
    OpenParams p = r.Params();
    // The write callback stays in place: a missing read callback is enough for the open to fail.
    p.pfnReadAt = nullptr;
    EXPECT_EQ(nullptr, Orvex_LibOpen(&p));
}

TEST(Fragmented, UserDataAndStreamsComeBeforeTheInitSegment) {
    Recording r;
    r.Open();
    r.Record(1);
    const uint8_t note[] = "note";
    Blob b{4, note};
    UserDataRequest u{0, 0, &b};
    EXPECT_EQ(uint32_t(MUX_ERR_PARAM), Orvex_SetUserData(r.h, &u));
    StreamDesc d{};
    d.nKind = ORVEX_KIND_AUDIO;
    d.pKindParams = &r.stAudio;
    d.nCodec = ORVEX_CODEC_AAC;
    // The same audio description that Open() registered successfully, so what differs is that
    // samples have been written since.
    d.pCodecConfig = &r.stAac;
    uint32_t nId = 0;
    RegisterRequest req{&nId, &d};
    EXPECT_EQ(uint32_t(MUX_ERR_PARAM), Orvex_RegisterStream(r.h, &req));
    // The two refused calls must leave the instance able to close normally.
    EXPECT_EQ(MUX_OK, r.Close());
}

} // namespace
