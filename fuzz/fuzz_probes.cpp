// The stream probes: the H.264 SPS reader, the HEVC parameter set readers and
// access-unit rule, the ADTS header reader and the header probes of
// orvex-mp4, over arbitrary bytes. The first input byte picks how
// the rest is handed over, so one corpus serves all of them.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "adts.h"
#include "fuzz_util.h"
#include "hevc.h"
#include "orvex_mp4_probe.h"
#include "sps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    // Exact-size copy of the rest, so any read past it traps.
    const size_t n = size - 1;
    std::vector<uint8_t> owned(data + 1, data + size);
    const uint8_t* p = owned.empty() ? nullptr : owned.data();

    SpsInfo sps;
    memset(&sps, 0xCC, sizeof sps);
    if (ParseSps(p, static_cast<uint32_t>(n), &sps)) {
        FUZZ_CHECK(n >= 1);
        FUZZ_CHECK(sps.bHasSize <= 1 && sps.bTimingInfoPresent <= 1);
        if (sps.bTimingInfoPresent)
            (void)orvex_cli::FrameRateFromTiming(sps.nNumUnitsInTick, sps.nTimeScale);
    }
    // An SPS as it lies in a stream, after a start code.
    if (n > 4 && sel & 1) {
        SpsInfo s2;
        (void)ParseSps(p + 4, static_cast<uint32_t>(n - 4), &s2);
    }

    // HEVC: the bytes as one NAL unit from its header.
    HevcVpsInfo vps;
    if (ParseHevcVps(p, static_cast<uint32_t>(n), &vps)) {
        FUZZ_CHECK(vps.nMaxSubLayersMinus1 < 7 && vps.nVpsId < 16);
        (void)HevcFrameRate1000(vps.bTimingInfoPresent, vps.nNumUnitsInTick, vps.nTimeScale);
    }
    HevcSpsInfo hsps;
    if (ParseHevcSps(p, static_cast<uint32_t>(n), &hsps)) {
        FUZZ_CHECK(hsps.nWidth > 0 && hsps.nWidth <= hsps.nCodedWidth);
        FUZZ_CHECK(hsps.nHeight > 0 && hsps.nHeight <= hsps.nCodedHeight);
        FUZZ_CHECK(hsps.nLog2MaxPocLsb >= 4 && hsps.nLog2MaxPocLsb <= 16 && hsps.nSpsId < 16);
        FUZZ_CHECK(hsps.nMaxNumReorderPics <= hsps.nMaxDecPicBufferingMinus1 && hsps.nMinSpatialSegmentationIdc < 4096);
        (void)HevcFrameRate1000(hsps.bTimingInfoPresent, hsps.nNumUnitsInTick, hsps.nTimeScale);
        HevcPpsInfo pps{};
        HevcSliceStart sl;
        (void)ParseHevcSliceStart(p, static_cast<uint32_t>(n), pps, hsps, &sl);
    }
    HevcPpsInfo hpps;
    if (ParseHevcPps(p, static_cast<uint32_t>(n), &hpps)) FUZZ_CHECK(hpps.nPpsId < 64 && hpps.nSpsId < 16);
    uint32_t nPpsId;
    if (HevcSlicePpsId(p, static_cast<uint32_t>(n), &nPpsId)) FUZZ_CHECK(nPpsId < 64);
    (void)HevcStartsAccessUnit(p, static_cast<uint32_t>(n));

    AdtsHeader adts;
    if (ParseAdtsHeader(p, n, &adts)) {
        FUZZ_CHECK(n >= 7);
        FUZZ_CHECK(adts.nHeaderLength == 7 || adts.nHeaderLength == 9);
        FUZZ_CHECK(adts.nSampleRateIndex < 16 && adts.nChannelConfig < 8 && adts.nFrameLength < 8192);
    }
    // Every ADTS header the bytes hold, as the cutters walk them.
    for (size_t at = 0; at + 7 <= n;) {
        if (!ParseAdtsHeader(p + at, n - at, &adts) || adts.nFrameLength == 0) break;
        at += adts.nFrameLength;
    }

    (void)orvex_cli::DetectVideoKind(p, n);
    orvex_cli::VideoProbe probe;
    if (orvex_cli::ProbeH264(p, n, &probe)) FUZZ_CHECK(n >= 5);
    uint32_t w = 0, h = 0;
    (void)orvex_cli::ProbeJpegSize(p, n, &w, &h);

    const std::string_view text(reinterpret_cast<const char*>(p), n);
    if (auto r = orvex_cli::ParseFrameRate(text)) FUZZ_CHECK(*r > 0);

    // The command line: the bytes split at NULs into arguments.
    if (sel & 2) {
        std::vector<std::string> args{"orvex-mp4"};
        std::string cur;
        for (size_t i = 0; i < n && args.size() < 64; ++i) {
            if (p[i] == 0) {
                args.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(static_cast<char>(p[i]));
            }
        }
        args.push_back(cur);
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        orvex_cli::CliOptions opts;
        std::string err;
        (void)orvex_cli::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), &opts, &err);
    }
    return 0;
}
