// The codec layer's bounded readers and every caller of each, over arbitrary
// bytes: one entry per reader, picked by the first input byte.
//   0  Annex B start codes and NAL units: the codec layer's unit walk, the
//      core's NAL scanner, the codec rows' picture checks, orvex-mp4's format
//      detection and SPS probes. All must list the same units.
//   1  ADTS headers: the header reader, the frame check, the front end's
//      configuration comparison, the frame walk of the cutters.
//   2  JPEG markers: the start-of-image search and the frame header walk, the
//      front end's check and orvex-mp4's size probe, which must agree.
#include <cstdint>
#include <cstring>
#include <vector>

#include "adts.h"
#include "annexb.h"
#include "annexb_coding.h"
#include "codec_row.h"
#include "fuzz_util.h"
#include "hevc.h"
#include "input_check.h"
#include "jpeg.h"
#include "orvex_mp4_probe.h"
#include "orvex_muxer.h"
#include "startcode.h"

namespace {

size_t NaiveStartCode(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 2 < n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
    return n;
}

void FuzzAnnexB(const uint8_t* p, size_t n) {
    FUZZ_CHECK(FindStartCode(p, n) == NaiveStartCode(p, n));
    // The walk: units in order, inside the bytes, each behind its 00 00 01.
    std::vector<AnnexBUnit> units;
    AnnexBUnit u;
    bool bSlice = false, bHevcSlice = false;
    for (size_t at = 0; AnnexBNextUnit(p, n, at, &u); at = u.nEnd) {
        FUZZ_CHECK(u.nStart >= at && u.nHeader <= u.nEnd && u.nEnd <= n);
        FUZZ_CHECK(u.nHeader - u.nStart == 3 || (u.nHeader - u.nStart == 4 && p[u.nStart] == 0));
        FUZZ_CHECK(p[u.nHeader - 1] == 1 && p[u.nHeader - 2] == 0 && p[u.nHeader - 3] == 0);
        FUZZ_CHECK(NaiveStartCode(p + u.nHeader, u.nEnd - u.nHeader) == u.nEnd - u.nHeader);
        if (!units.empty()) FUZZ_CHECK(units.back().nEnd == u.nStart);
        if (!bSlice && u.nHeader < n && !(p[u.nHeader] & 0x80) && (p[u.nHeader] & 0x1F) >= 1 && (p[u.nHeader] & 0x1F) <= 5)
            bSlice = true;
        if (!bHevcSlice && u.nHeader + 1 < n && !(p[u.nHeader] & 0x80) && HevcIsSlice(HevcNalType(p + u.nHeader)))
            bHevcSlice = true;
        units.push_back(u);
    }
    FUZZ_CHECK((FrameHoldsPicture(CodecRowOf(ORVEX_CODEC_H264_BASELINE), p, n) == 1) == bSlice);
    FUZZ_CHECK((FrameHoldsPicture(CodecRowOf(ORVEX_CODEC_HEVC), p, n) == 1) == bHevcSlice);

    // The core lists the same units, less their trailing zero bytes and the
    // empty ones, for a frame that begins with its start code.
    AnnexBScanner sc;
    const bool bBegins = AnnexBBeginsWithStartCode(p, n);
    if (p && n <= UINT32_MAX && AnnexBBegin(&sc, p, static_cast<uint32_t>(n)) == MUX_OK) {
        FUZZ_CHECK(bBegins);
        NalUnit nal;
        size_t k = 0;
        while (AnnexBNext(&sc, &nal)) {
            size_t nEnd = 0;
            while (k < units.size()) {
                nEnd = units[k].nEnd;
                while (nEnd > units[k].nHeader && p[nEnd - 1] == 0) --nEnd;
                if (nEnd > units[k].nHeader) break;
                ++k;
            }
            FUZZ_CHECK(k < units.size());
            FUZZ_CHECK(nal.nStart == units[k].nHeader && nal.nStart + nal.nLength == nEnd);
            ++k;
        }
    }

    size_t nLeft = 0;
    const uint8_t* pNal = AnnexBFirstUnit(p, n, &nLeft);
    FUZZ_CHECK(pNal == (units.empty() || units[0].nHeader >= n ? nullptr : p + units[0].nHeader));
    if (pNal) FUZZ_CHECK(static_cast<size_t>(pNal - p) + nLeft == n);
    const orvex_cli::VideoKind eKind = orvex_cli::DetectVideoKind(p, n);
    if (eKind == orvex_cli::VideoKind::H264 || eKind == orvex_cli::VideoKind::H265) FUZZ_CHECK(pNal != nullptr);
    if (eKind == orvex_cli::VideoKind::Unknown) FUZZ_CHECK(!pNal && FindSoiPair(p, n) == n);
    orvex_cli::VideoProbe probe;
    if (orvex_cli::ProbeH264(p, n, &probe)) FUZZ_CHECK(!units.empty());
    if (orvex_cli::ProbeH265(p, n, &probe)) FUZZ_CHECK(!units.empty());
    (void)orvex_cli::IdentifyInput(p, n);
}

void FuzzAdts(const uint8_t* p, size_t n) {
    AdtsHeader h;
    const bool bParsed = ParseAdtsHeader(p, n, &h);
    if (IsAdtsFrame(p, n)) {
        FUZZ_CHECK(bParsed && h.nHeaderLength <= n);
        FUZZ_CHECK(AdtsHeaderLength(p[1]) == h.nHeaderLength);
    }
    if (bParsed) {
        FUZZ_CHECK(h.nFrameLength == AdtsFrameLength(p + 3) && h.nFrameLength < 8192);
        FUZZ_CHECK(h.nSampleRate == kAdtsSampleRates[h.nSampleRateIndex]);
        FUZZ_CHECK(AdtsSameConfig(p, p));
    }
    // Every frame the bytes hold, as the cutters walk them; each against the first.
    for (size_t at = 0; at + kAdtsMinHeaderLength <= n;) {
        AdtsHeader f;
        if (!IsAdtsFrame(p + at, n - at) || !ParseAdtsHeader(p + at, n - at, &f) ||
            f.nFrameLength < f.nHeaderLength || f.nFrameLength > n - at)
            break;
        FUZZ_CHECK(AdtsSameConfig(p, p + at) == AdtsSameConfig(p + at, p));
        at += f.nFrameLength;
    }
}

void FuzzJpeg(const uint8_t* p, size_t n) {
    const size_t nSoi = FindSoiPair(p, n);
    FUZZ_CHECK(nSoi <= n);
    if (nSoi < n) FUZZ_CHECK(p[nSoi] == 0xFF && p[nSoi + 1] == 0xD8);
    for (size_t i = 0; i + 1 < nSoi && i < n; ++i) FUZZ_CHECK(!(p[i] == 0xFF && p[i + 1] == 0xD8));
    uint32_t w = 0, h = 0;
    const int nHeader = JpegReadFrameHeader(p, n, &w, &h);
    FUZZ_CHECK(nHeader >= -1 && nHeader <= 1);
    if (nHeader != 1) FUZZ_CHECK(w == 0 && h == 0);
    FUZZ_CHECK(FrameHoldsPicture(CodecRowOf(ORVEX_CODEC_JPEG), p, n) == nHeader);
    uint32_t pw = 0, ph = 0;
    const bool bProbe = orvex_cli::ProbeJpegSize(p, n, &pw, &ph);
    if (nSoi < n) {
        uint32_t sw = 0, sh = 0;
        const int nAtSoi = JpegReadFrameHeader(p + nSoi, n - nSoi, &sw, &sh);
        FUZZ_CHECK(bProbe == (nAtSoi == 1 && sw && sh));
        if (bProbe) FUZZ_CHECK(pw == sw && ph == sh);
    } else {
        FUZZ_CHECK(!bProbe);
    }
    // The walk to the end of the picture, as the example host cuts its images.
    size_t nEnd = 0;
    const int nImage = JpegFindImageEnd(p, n, &nEnd, &w, &h);
    FUZZ_CHECK(nImage >= -1 && nImage <= 1);
    if (nImage == 1) FUZZ_CHECK(nEnd >= 4 && nEnd <= n && p[nEnd - 2] == 0xFF && p[nEnd - 1] == 0xD9);
    if (nImage == 0 && n >= 2 && p[0] == 0xFF && p[1] == 0xD8) FUZZ_CHECK(nEnd > 2 && nEnd <= n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Exact-size copy of the rest, so any read past it traps.
    std::vector<uint8_t> owned(data + 1, data + size);
    const uint8_t* p = owned.empty() ? nullptr : owned.data();
    const size_t n = owned.size();
    switch (data[0] % 3) {
    case 0: FuzzAnnexB(p, n); break;
    case 1: FuzzAdts(p, n); break;
    default: FuzzJpeg(p, n); break;
    }
    return 0;
}
