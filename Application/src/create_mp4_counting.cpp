// Counting: the frames of a video file, by its start codes (Annex B) or its
// start-of-image markers (Motion JPEG), read once in blocks; and file lengths.
#include "OrvexApp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>

#include "create_mp4_run.h"
#include "create_mp4_steps.h"
#include "log.h"
#include "platform.h"
#include "scan.h"

using create_mp4::kAlign;
using create_mp4::kReadChunk;

namespace {

constexpr size_t kScanBlock = kReadChunk; // counters read the file in blocks of this size

FILE* OpenForCount(const char* szPath) {
    FILE* pFile = szPath ? fopen(szPath, "rb") : nullptr;
    if (!pFile) {
        // On standard error as perror puts it, or to the caller's sink.
        if (gpRunOptions && gpRunOptions->pfnLine)
            OrvexLogPrintf("ERROR: Cannot open file: %s\n", strerror(errno));
        else
            perror("ERROR: Cannot open file");
    }
    return pFile;
}

// Every 00 00 01 (alone or behind a further zero) opens a NAL unit and counts.
// pBlock has kAlign bytes in front of the read area, where the last two bytes
// of the previous block are kept, so a code across two blocks counts once (in
// the block that holds its 01).
uint64_t CountStartCodes(FILE* pFile, uint8_t* pBlock) {
    uint64_t nCount = 0;
    uint8_t* pData = pBlock + kAlign;
    pData[-2] = pData[-1] = 0xFF;
    size_t n;
    while ((n = fread(pData, 1, kScanBlock, pFile)) > 0) {
        const uint8_t* p = pData - 2;
        const size_t nScan = n + 2;
        size_t i = 0;
        while ((i += FindStartCode(p + i, nScan - i)) < nScan) {
            ++nCount;
            i += 3;
        }
        const uint8_t nLast = pData[n - 1];
        pData[-2] = n >= 2 ? pData[n - 2] : pData[-1];
        pData[-1] = nLast;
    }
    return nCount;
}

// FF D8 pairs; the byte after an FF is always consumed with it, so FF FF D8
// does not count. Every run of FF bytes begins an attempt (the byte before it
// ends one), so an FF D8 counts exactly when the run of FFs ending at its FF
// has odd length.
uint64_t CountSoiMarkers(FILE* pFile, uint8_t* pBlock) {
    uint64_t nCount = 0;
    uint64_t nTrailFF = 0; // FF bytes that end everything read so far
    size_t n;
    while ((n = fread(pBlock, 1, kScanBlock, pFile)) > 0) {
        if (pBlock[0] == 0xD8 && (nTrailFF & 1)) ++nCount;
        size_t i = 0;
        while ((i += FindSoiPair(pBlock + i, n - i)) < n) {
            const size_t nRun = FFRunEndingAt(pBlock, i);
            const uint64_t nTotal = nRun + (nRun > i ? nTrailFF : 0);
            nCount += nTotal & 1;
            i += 2;
        }
        size_t t = 0;
        while (t < n && pBlock[n - 1 - t] == 0xFF) ++t;
        nTrailFF = t == n ? nTrailFF + n : t;
    }
    return nCount;
}

uint64_t CountFrames(const char* szPath, bool bJpeg) {
    uint64_t nCount = 0;
    if (FILE* pFile = OpenForCount(szPath)) {
        uint8_t* pBlock = static_cast<uint8_t*>(PlatformAlignedAlloc(kAlign, kAlign + kScanBlock));
        if (pBlock) {
            nCount = bJpeg ? CountSoiMarkers(pFile, pBlock + kAlign) : CountStartCodes(pFile, pBlock);
            PlatformAlignedFree(pBlock);
        }
        fclose(pFile);
    }
    OrvexLogPrintf("INFO: Frame count in %s is: %lld \n", szPath ? szPath : "", static_cast<long long>(nCount));
    return nCount;
}

} // namespace

uint64_t GetH264FrameCount(const char* szPath) { return CountFrames(szPath, false); }

uint64_t GetMJPEGFrameCount(const char* szPath) { return CountFrames(szPath, true); }

uint64_t GetFileLength(FILE* pFile) {
    if (!pFile) return 0;
    _fseeki64(pFile, 0, SEEK_END);
    const int64_t nEnd = _ftelli64(pFile);
    _fseeki64(pFile, 0, SEEK_SET);
    const int64_t nStart = _ftelli64(pFile);
    return nEnd > nStart ? static_cast<uint64_t>(nEnd - nStart) : 0;
}

