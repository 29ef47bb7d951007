// Input checks of the front end.
#include "input_check.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "adts.h"
#include "annexb_coding.h"
#include "codec_row.h"
#include "create_mp4_run.h"
#include "jpeg.h"
#include "log.h"
#include "orvex_muxer.h"
#include "output_file.h"
#include "platform.h"
#include "startcode.h"

namespace {

constexpr size_t kScanBlock = 128u << 10;
constexpr size_t kJpegHeadBytes = 1u << 20; // a first picture's header segments lie well within this

// One block of the file; true at the first picture behind the parameter sets
// the coding needs (codec_row.h: ScanUnitForPicture).
bool ScanForPicture(const CodecRow* pRow, const uint8_t* p, size_t n, PictureScan* pScan) {
    AnnexBUnit u;
    for (size_t at = 0; AnnexBNextUnit(p, n, at, &u); at = u.nEnd) {
        const size_t q = u.nHeader;
        if (q >= n) return false;
        if (ScanUnitForPicture(pRow, pScan, p + q, n - q, u.nEnd - q)) return true;
    }
    return false;
}

// Reads the file up to its first decodable picture (at once for a real
// stream; the whole file when there is none).
bool AnnexBFileHasPicture(FILE* pFile, const CodecRow* pRow) {
    constexpr size_t kCarry = 512; // a parameter set split between two blocks is read whole again
    uint8_t* pBuf = static_cast<uint8_t*>(malloc(kScanBlock + kCarry));
    if (!pBuf) return true; // cannot tell: the feeding checks the first frame
    PictureScan sScan = {false, false, false};
    bool bFound = false;
    size_t nCarry = 0;
    size_t n;
    while (!bFound && (n = fread(pBuf + nCarry, 1, kScanBlock, pFile)) > 0) {
        const size_t nAll = nCarry + n;
        bFound = ScanForPicture(pRow, pBuf, nAll, &sScan);
        nCarry = nAll < kCarry ? nAll : kCarry;
        memmove(pBuf, pBuf + nAll - nCarry, nCarry);
    }
    free(pBuf);
    return bFound;
}

} // namespace

int CheckVideoInput(const char* szPath, int32_t nWidth, int32_t nHeight, int32_t nFrameRate) {
    PlatformFileInfo st;
    if (szPath && szPath[0] != '\0' && PlatformStat(szPath, &st) && !st.bRegular) {
        APP_ERROR("Video file is not a regular file!");
        return -1;
    }
    if (szPath && szPath[0] != '\0') {
        // A file that is missing, unreadable or named outside the ANSI code
        // page says so, not that it holds no frames.
        FILE* pFile = fopen(szPath, "rb");
        if (!pFile) {
            // The reason as perror puts it on standard error, or to the caller's sink.
            if (gpRunOptions && gpRunOptions->pfnLine)
                OrvexLogPrintf("ERROR: Cannot open file: %s\n", strerror(errno));
            else
                perror("ERROR: Cannot open file");
            APP_ERROR("Video file cannot be opened!");
            return -1;
        }
        fclose(pFile);
    }
    const auto bOut = [](int32_t n, int32_t nMax) { return n != 0 && (n < 1 || n > nMax); };
    if (bOut(nWidth, kMaxVideoDimension) || bOut(nHeight, kMaxVideoDimension)) {
        APP_ERROR("Video width and height must lie in 1-65535!");
        return -1;
    }
    if (bOut(nFrameRate, kMaxVideoFrameRate)) {
        APP_ERROR("Video frame rate must lie in 1-1000000 (frames per second x 1000)!");
        return -1;
    }
    return 0;
}

int CheckAudioInput(const char* szPath) {
    PlatformFileInfo st;
    if (szPath && szPath[0] != '\0' && PlatformStat(szPath, &st) && !st.bRegular) {
        APP_ERROR("Audio file is not a regular file!");
        return -1;
    }
    return 0;
}

int CheckOutputIsNoInput(const char* szOutput, const char* szVideo, const char* szAudio) {
    if (IsSameFile(szOutput, szVideo)) {
        APP_ERROR("Output file is the video input file!");
        return -1;
    }
    if (IsSameFile(szOutput, szAudio)) {
        APP_ERROR("Output file is the audio input file!");
        return -1;
    }
    return 0;
}

// The first NAL unit's header says which coding the stream holds (found
// behind any bytes in front of the first start code, which the cutter skips,
// within the first block); the other one than given is refused, naming what
// was found.
int CheckAnnexBCoding(FILE* pFile, const CodecRow* pRow) {
    uint8_t ab[4096];
    const size_t n = fread(ab, 1, sizeof ab, pFile);
    rewind(pFile);
    size_t nLeft = 0;
    const uint8_t* pNal = AnnexBFirstUnit(ab, n, &nLeft);
    const AnnexBCoding e = pNal ? AnnexBCodingOf(pNal, nLeft) : AnnexBCoding::Unknown;
    if (e == AnnexBCoding::Unknown || e == AnnexBCodingOfRow(pRow)) return 0;
    APP_ERROR("Video file is an %s stream, not %s!", CodecRowOfAnnexB(e)->szName, FormatNameOf(pRow));
    return -1;
}

int CheckVideoHasPicture(const char* szPath, const CodecRow* pRow) {
    FILE* pFile = fopen(szPath, "rb");
    if (!pFile) return 0; // the video loop reports a file it cannot open
    int nResult = 0;
    if (pRow->nNalHeaderBytes) {
        if (CheckAnnexBCoding(pFile, pRow) != 0) {
            nResult = -1;
        } else if (!AnnexBFileHasPicture(pFile, pRow)) {
            APP_ERROR("Video file holds no %s picture (no slice behind %s)!", pRow->szName, PictureNeeds(pRow));
            nResult = -1;
        }
    } else {
        uint8_t* pBuf = static_cast<uint8_t*>(malloc(kJpegHeadBytes));
        if (pBuf) {
            // The first picture begins at the first FF D8 (bytes in front are skipped).
            const size_t n = fread(pBuf, 1, kJpegHeadBytes, pFile);
            const size_t nSoi = FindSoiPair(pBuf, n);
            const int nSof = nSoi < n ? FrameHoldsPicture(pRow, pBuf + nSoi, n - nSoi) : -1;
            if (nSof == 0 || (nSof < 0 && n < kJpegHeadBytes)) {
                APP_ERROR("First JPEG picture has no frame header (SOF)!");
                nResult = -1;
            }
            free(pBuf);
        }
    }
    fclose(pFile);
    return nResult;
}

int AdoptAdtsSampleRate(FILE* pFile, int32_t* pnSampleRate) {
    uint8_t aHeader[7];
    AdtsHeader sHeader;
    _fseeki64(pFile, 0, SEEK_SET);
    const size_t n = fread(aHeader, 1, sizeof aHeader, pFile);
    _fseeki64(pFile, 0, SEEK_SET);
    // Without a header the feeding reports the stream at offset 0.
    if (n != sizeof aHeader || !ParseAdtsHeader(aHeader, n, &sHeader)) return 0;
    if (sHeader.nSampleRate == 0) {
        APP_ERROR("ADTS header has a reserved sampling frequency index (%u)!",
                  static_cast<unsigned>(sHeader.nSampleRateIndex));
        return -1;
    }
    if (static_cast<uint32_t>(*pnSampleRate) != sHeader.nSampleRate) {
        APP_INFO("Audio sample rate %d differs from the ADTS header; %u Hz taken from the header",
                 static_cast<int>(*pnSampleRate), static_cast<unsigned>(sHeader.nSampleRate));
        *pnSampleRate = static_cast<int32_t>(sHeader.nSampleRate);
    }
    return 0;
}
